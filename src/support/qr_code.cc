/*
 * Encodes text into a QR module matrix through libqrencode and renders that matrix as terminal
 * text. EncodeQr copies the library's module bytes into a QrMatrix and frees the library code;
 * DrawQrForTerminal packs two module rows into each output line.
 */
#include "support/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace ruda::support {
namespace {

struct CodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int kQuietZone = 4;

}  // namespace

std::optional<QrMatrix> EncodeQr(std::string_view text) {
  // The unique_ptr with CodeFree releases the library's code on every return path, including the
  // early nullopt.
  const std::unique_ptr<QRcode, CodeFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) return std::nullopt;
  QrMatrix matrix;
  matrix.size = code->width;
  matrix.modules.resize(static_cast<std::size_t>(code->width) * code->width);
  // libqrencode keeps one byte per module with its lowest bit set for dark; the other bits are
  // dropped.
  for (std::size_t i = 0; i < matrix.modules.size(); ++i) matrix.modules[i] = code->data[i] & 1;
  return matrix;
}

std::string DrawQrForTerminal(const QrMatrix& matrix, bool colour) {
  // Without colour the terminal's foreground is the dark colour.
  const int first = -kQuietZone;
  const int last = matrix.size + kQuietZone;  // exclusive
  std::string out;
  // Rows run from -4 to size+4, two per line; for a 21-module code that is 29 rows in 15 lines,
  // the last line's bottom half lying outside and drawn light.
  for (int y = first; y < last; y += 2) {
    if (colour) out += "\x1b[30;107m";
    for (int x = first; x < last; ++x) {
      const bool top = matrix.Dark(x, y);
      const bool bottom = y + 1 < last && matrix.Dark(x, y + 1);
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    if (colour) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

}  // namespace ruda::support
