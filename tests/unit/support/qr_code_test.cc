#include "support/qr_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruda::support {
namespace {

// Splits a drawing into lines of characters (each a UTF-8 sequence or a blank).
std::vector<std::vector<std::string>> Cells(const std::string& drawing) {
  std::vector<std::vector<std::string>> lines(1);
  for (std::size_t i = 0; i < drawing.size();) {
    if (drawing[i] == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    const std::size_t length = static_cast<unsigned char>(drawing[i]) < 0x80 ? 1 : 3;
    lines.back().push_back(drawing.substr(i, length));
    i += length;
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(QrCodeTest, HalfBlocksDrawEveryModulePairWithAQuietZone) {
  const std::string url =
      "https://q.qq.com/qqbot/openclaw/connect.html?task_id=0123456789abcdef&source=ruda&_wv=2";
  const std::optional<QrMatrix> matrix = EncodeQr(url);
  ASSERT_TRUE(matrix);
  EXPECT_EQ((matrix->size - 17) % 4, 0);  // a real QR version: 21, 25, 29, ...
  // The three finder patterns' dark corners.
  EXPECT_TRUE(matrix->Dark(0, 0));
  EXPECT_TRUE(matrix->Dark(matrix->size - 1, 0));
  EXPECT_TRUE(matrix->Dark(0, matrix->size - 1));

  const int side = matrix->size + 8;
  const auto lines = Cells(DrawQrForTerminal(*matrix, false));
  ASSERT_EQ(static_cast<int>(lines.size()), (side + 1) / 2);
  for (int row = 0; row < static_cast<int>(lines.size()); ++row) {
    ASSERT_EQ(static_cast<int>(lines[row].size()), side) << row;
    for (int x = 0; x < side; ++x) {
      const bool top = matrix->Dark(x - 4, 2 * row - 4);
      const bool bottom = matrix->Dark(x - 4, 2 * row - 3);
      const std::string expected = top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
      ASSERT_EQ(lines[row][x], expected) << row << "," << x;
    }
  }
  // With colour every line is black on white and ends reset.
  const std::string coloured = DrawQrForTerminal(*matrix, true);
  EXPECT_EQ(coloured.rfind("\x1b[30;107m", 0), 0u);
  EXPECT_NE(coloured.find("\x1b[0m\n"), std::string::npos);

  EXPECT_FALSE(EncodeQr(std::string(5000, 'x')));  // beyond version 40
}

}  // namespace
}  // namespace ruda::support
