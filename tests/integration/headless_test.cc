// The real program, headless: run directory, announcements, settings commands, clean stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "program.h"

namespace ruda::testing {
namespace {

// Each signal gets its own fresh run directory, so one stop's leftovers cannot make the next pass
// or fail.
TEST(HeadlessTest, PreparesRunDirectoryAnnouncesAndStopsOnSignal) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    TempRunDir dir;
    // A leftover temp_plugin tree is made beforehand, so the check after the stop shows the host
    // removes it rather than merely never creating it.
    std::filesystem::create_directories(dir.path() / "temp_plugin" / "old");
    Program ruda({"--headless", "--dir", dir.path().string()});
    // The host counts as started once this announcement line appears; Lines() then holds what was
    // printed up to it.
    ASSERT_TRUE(ruda.WaitForLine("请不要将此程序用于违法用途，网络不是法外之地!!!"));
    const auto lines = ruda.Lines();
    // The second line is the other announcement; its receiver, nickname and sender columns are
    // empty, hence the run of tabs in the expected text.
    ASSERT_GE(lines.size(), 4u);
    // time, event, receiver, nickname, sender, content
    EXPECT_NE(lines[1].find("\t公告\t\t\t\t频道部分处理并未完善，使用频道请等待!"),
              std::string::npos)
        << lines[1];
    // Stop sends the signal and returns the exit status; both signals must give a clean 0.
    EXPECT_EQ(ruda.Stop(signal_number), 0);
    for (const char* sub : {"main", "plugin", "plugin_data"}) {
      EXPECT_TRUE(std::filesystem::is_directory(dir.path() / sub)) << sub;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "temp_plugin"));
  }
}

// The first host holds the directory; the second must fail before touching anything in it.
TEST(HeadlessTest, SecondHostIsRefusedBeforeItChangesTheDirectory) {
  TempRunDir dir;
  Program first({"--headless", "--dir", dir.path().string()});
  ASSERT_TRUE(first.WaitForLine("请不要将此程序用于违法用途，网络不是法外之地!!!"));
  // As a working copy of the running host's would be.
  std::filesystem::create_directories(dir.path() / "temp_plugin");
  // If the refused host cleaned temp_plugin as a starting host does, this file would vanish.
  std::ofstream(dir.path() / "temp_plugin" / "copy.so") << "in use";
  // Even with its log file asked for, the second host writes nothing before it is refused.
  const CommandResult second =
      RunCommand({"--headless", "--log-file", "--dir", dir.path().string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another ruda host is already running on"), std::string::npos)
      << second.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "temp_plugin" / "copy.so"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "log"));
  // The refused attempt must not disturb the first host, which still stops with status 0.
  EXPECT_EQ(first.Stop(SIGTERM), 0);
}

TEST(HeadlessTest, SettingCommandsReadDefaultsAndWrite) {
  TempRunDir dir;
  const std::string d = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The cases run in order: defaults are read first, then a write, then a read of it; "12abc"
  // comes back as written, so set stores the text without checking it is a number. The third case
  // puts --dir before the command and reads another section.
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
  // get with no KEY is a usage error.
  EXPECT_EQ(RunCommand({"setting", "get", "--dir", d}).status, 1);
  // A misspelt key is refused either way rather than read as empty or written unread.
  for (const char* verb : {"get", "set"}) {
    std::vector<std::string> args{"setting", verb, "日志清里"};
    // set also gets a value, so the misspelt key is the only fault in both runs.
    if (std::string(verb) == "set") args.push_back("1");
    args.insert(args.end(), {"--dir", d});
    const auto result = RunCommand(args);
    EXPECT_EQ(result.status, 1) << verb;
    EXPECT_NE(result.err.find("unknown key '日志清里'"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << verb;
  }
}

TEST(HeadlessTest, ASettingThatCannotBeWrittenSaysWhy) {
  TempRunDir dir;
  // A folder where the settings file belongs: the write fails, and the message gives the reason.
  std::filesystem::create_directories(dir.path() / "main" / "setting.ini" / "kept");
  const auto result = RunCommand({"setting", "set", "日志清理", "1", "--dir", dir.path().string()});
  EXPECT_EQ(result.status, 1);
  // The expected message uses a full-width colon and the C library's own text for EISDIR, so it
  // matches whatever wording this system gives.
  EXPECT_NE(result.err.find("无法写入 " + (dir.path() / "main" / "setting.ini").string() + "：" +
                            std::strerror(EISDIR)),
            std::string::npos)
      << result.err;
}

TEST(HeadlessTest, MisusedCommandsNameTheWordAtFault) {
  TempRunDir dir;
  const std::string d = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string named;  // what the error must name
  };
  const Case cases[] = {
      {{"frobnicate"}, "'frobnicate'"},
      {{"--verbose"}, "'--verbose'"},
      {{"account", "frob"}, "'frob'"},
      {{"account", "list", "extra"}, "'extra'"},
      {{"account", "remove"}, "APPID"},
      {{"account", "add", "--appid", "1", "--secret", "s", "--bogus", "x"}, "'--bogus'"},
      {{"account", "add", "--appid", "1", "--secret", "s", "--domain", "pub"}, "'pub'"},
      {{"account", "add", "--secret", "s"}, "--appid"},
      {{"plugin", "frob"}, "'frob'"},
      {{"plugin", "list", "extra"}, "'extra'"},
      {{"plugin", "enable"}, "NAME"},
      {{"setting", "frob"}, "'frob'"},
      {{"setting", "set", "自动登陆", "开启"}, "'自动登陆'"},  // misspelt key
      {{"setting", "set", "openapi", "x"}, "'openapi'"},       // not in section "setting"
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // --dir points at an empty directory, so every failure comes from the words themselves.
    args.insert(args.end(), {"--dir", d});
    const CommandResult result = RunCommand(args);
    EXPECT_EQ(result.status, 1) << c.named;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << c.named << ": " << result.err;
  }
  // Even the two refused set commands leave no settings file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "main" / "setting.ini"));
}

TEST(HeadlessTest, EveryFormNeedsAnExistingNamedRunDirectory) {
  TempRunDir dir;
  const auto file = dir.path() / "file";
  std::ofstream(file) << "x";
  const auto missing = dir.path() / "missing";
  // Four forms against two bad directories, eight runs, each of which must fail and give the
  // reason.
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"account", "list"}, std::vector<std::string>{"plugin", "list"},
        std::vector<std::string>{"setting", "get", "日志清理"},
        std::vector<std::string>{"--headless"}}) {
    for (const auto& [where, text] :
         {std::pair{file, "not a directory"}, std::pair{missing, "no such directory"}}) {
      std::vector<std::string> args = form;
      args.insert(args.end(), {"--dir", where.string()});
      const CommandResult result = RunCommand(args);
      EXPECT_EQ(result.status, 1) << form[0];
      EXPECT_NE(result.err.find(text), std::string::npos) << form[0] << ": " << result.err;
    }
  }
  // The missing directory is reported, not created.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Reading commands and usage errors leave a fresh run directory as it is; a write makes the folder
// it writes into.
TEST(HeadlessTest, OnlyAWriteMakesFoldersInAFreshRunDirectory) {
  TempRunDir dir;
  const std::string d = dir.path().string();
  for (const std::vector<std::string>& form : {
           std::vector<std::string>{"status"},
           {"status", "--json"},
           {"account", "list"},
           {"plugin", "list"},
           {"setting", "get", "日志清理"},
           {"account"},
           {"plugin", "frobnicate"},
           {"setting", "set", "only-a-key"},
           {"no-such-command"},
       }) {
    std::vector<std::string> args = form;
    args.insert(args.end(), {"--dir", d});
    // The status is not checked: several forms are usage errors, and only the directory's state
    // matters here.
    RunCommand(args);
    // Checked after each form, so a failure names the form that created something.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()))
        << form[0] << (form.size() > 1 ? " " + form[1] : "");
  }
  // Only this write may create folders; reading back gives the stored value.
  ASSERT_EQ(RunCommand({"setting", "set", "日志清理", "300", "--dir", d}).status, 0);
  EXPECT_EQ(RunCommand({"setting", "get", "日志清理", "--dir", d}).out, "300\n");
}

}  // namespace
}  // namespace ruda::testing
