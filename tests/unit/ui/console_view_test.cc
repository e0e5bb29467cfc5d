#include "ui/headless/console_view.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ruda::ui
