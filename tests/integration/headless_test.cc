// The real program, headless: run directory, announcements, settings commands, clean stop.

#include <gtest/gtest.h>
#include <signal.h>

#include "program.h"

namespace ruda::testing {
namespace {

TEST(HeadlessTest, PreparesRunDirectoryAnnouncesAndStopsOnSignal) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    TempRunDir dir;
    std::filesystem::create_directories(dir.path() / "temp_plugin" / "old");
    Program ruda({"--headless", "--dir", dir.path().string()});
    ASSERT_TRUE(ruda.WaitForLine("请不要将此程序用于违法用途，网络不是法外之地!!!"));
    const auto lines = ruda.Lines();
    ASSERT_GE(lines.size(), 4u);
    // time, event, receiver, nickname, sender, content
    EXPECT_NE(lines[1].find("\t公告\t\t\t\t频道部分处理并未完善，使用频道请等待!"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(ruda.Stop(signal_number), 0);
    for (const char* sub : {"main", "plugin", "plugin_data"}) {
      EXPECT_TRUE(std::filesystem::is_directory(dir.path() / sub)) << sub;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "temp_plugin"));
  }
}

TEST(HeadlessTest, SettingCommandsReadDefaultsAndWrite) {
  TempRunDir dir;
  const std::string d = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"setting", "get", "日志清理", "--dir", d}, "500\n"},
      {{"setting", "get", "插件重载保护", "--dir", d}, "开启\n"},
      {{"--dir", d, "setting", "get", "openapi", "--section", "endpoints"},
       "https://api.sgroup.qq.com/\n"},
      {{"setting", "set", "日志清理", "12abc", "--dir", d}, ""},
      {{"setting", "get", "日志清理", "--dir", d}, "12abc\n"},
  };
  for (const auto& c : cases) {
    const auto result = RunCommand(c.args);
    EXPECT_EQ(result.status, 0) << c.args[1] << " " << result.err;
    EXPECT_EQ(result.out, c.out) << c.args[2];
  }
  EXPECT_EQ(RunCommand({"setting", "get", "--dir", d}).status, 1);
}

}  // namespace
}  // namespace ruda::testing
