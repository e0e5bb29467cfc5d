#include "ui/headless/console_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace ruda::ui {
namespace {

// Fields are tab-separated; CR, LF, tab and backslash inside a field are written as escapes
// wherever they stand (the scan goes in blocks, so positions across block edges are covered).
TEST(ConsoleViewTest, FieldsAreEscapedWherever) {
  const struct {
    std::string field;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"plain 中文", "plain 中文"},
      {"a\r\nb\tc\\d", "a\\r\\nb\\tc\\\\d"},
      {"\\\\", "\\\\\\\\"},
      {std::string(15, 'x') + "\n" + std::string(16, 'y') + "\t",
       std::string(15, 'x') + "\\n" + std::string(16, 'y') + "\\t"},
      {std::string(40, 'z') + "\r", std::string(40, 'z') + "\\r"},
  };
  for (const auto& c : cases) {
    const log::LogLine line{"事件", c.field, 0, "receiver", "nick\tname", c.field};
    EXPECT_EQ(ConsoleView::Format(line, "12:00:00"),
              "12:00:00\t事件\treceiver\tnick\\tname\t" + c.shown + "\t" + c.shown)
        << c.field;
  }
}

// A line with words of its own for a terminal shows them instead of its content.
TEST(ConsoleViewTest, ATerminalTextTakesThePlaceOfTheContent) {
  log::LogLine line{"插件", "×失败×\r\n[ 双击查看详细错误 ]\r\n{}", 255, "-", "回声", "-"};
  line.console = "×失败×\r\n原因：code 1：no";
  EXPECT_EQ(ConsoleView::Format(line, "12:00:00"),
            "12:00:00\t插件\t-\t回声\t-\t×失败×\\r\\n原因：code 1：no");
}

// A service's console keeps received message texts out of the journal: the withheld events show
// the stand-in, every other line its content; the rest of a withheld line stays.
TEST(ConsoleViewTest, WithheldEventsShowNoContent) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    ConsoleView view(out, false, {"群聊消息", "好友消息"});
    view.Append(log::LogLine{"群聊消息", "secret text", 0, "GRP1", "nick", "A1"}, 1, "12:00:00");
    view.Append(log::LogLine{"框架", "共加载0个插件", 0, "", "", ""}, 2, "12:00:01");
  }
  std::rewind(out);
  std::string written;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
    written.append(buffer, n);
  std::fclose(out);
  EXPECT_EQ(written, "12:00:00\t群聊消息\tGRP1\tnick\tA1\t" +
                         std::string(ConsoleView::kWithheldText) +
                         "\n12:00:01\t框架\t\t\t\t共加载0个插件\n");
}

}  // namespace
}  // namespace ruda::ui
