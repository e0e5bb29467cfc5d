// ruda dev --script: the simulator and a host started for a plug-in, messages pushed from a script,
// and the plug-in's requests printed after the command that caused them.

#include <gtest/gtest.h>

#include <fstream>

#include "program.h"
#include "support/ini.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;

fs::path Example(const char* name) { return fs::path(RUDA_BINARY_DIR) / "sdk" / name; }

// The run directory ruda dev announced on stderr.
fs::path AnnouncedDir(const std::string& err) {
  const std::string marker = "run directory ";
  const std::size_t at = err.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t start = at + marker.size();
  return err.substr(start, err.find(',', start) - start);
}

class DevTest : public ::testing::Test {
 protected:
  fs::path Script(const std::string& text) {
    const fs::path file = scratch_.path() / "commands.txt";
    std::ofstream(file) << text;
    return file;
  }
  TempRunDir scratch_;
};

TEST_F(DevTest, ScriptPrintsTheEchoPluginsAnswersInOrderAndCleansUp) {
  const CommandResult result =
      RunCommand({"dev", Example("echo.so").string(), "--script",
                  Script("# the three scenes\ngroup 你好\n\nprivate hi there\nchannel ping\n")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string& out = result.out;
  // Each command, then what the plug-in sent for it, pretty-printed, before the next command.
  const std::size_t group = out.find("> group 你好\nPOST /v2/groups/");
  const std::size_t private_chat = out.find("> private hi there\nPOST /v2/users/");
  const std::size_t channel = out.find("> channel ping\nPOST /channels/633950/messages");
  ASSERT_NE(group, std::string::npos) << out;
  ASSERT_NE(private_chat, std::string::npos) << out;
  ASSERT_NE(channel, std::string::npos) << out;
  EXPECT_LT(group, private_chat);
  EXPECT_LT(private_chat, channel);
  EXPECT_NE(out.find("\n  \"content\": \"你好\",\n", group), std::string::npos) << out;
  EXPECT_LT(out.find("\"content\": \"hi there\"", private_chat), channel) << out;
  // A channel message keeps the bot's mention, as the platform sends it; echo sends it back.
  EXPECT_NE(out.find("\"content\": \"<@!", channel), std::string::npos) << out;
  EXPECT_NE(out.find("> ping\"", channel), std::string::npos) << out;
  // Only the plug-in's requests: no token fetch, no gateway query of the host's own.
  EXPECT_EQ(out.find("getAppAccessToken"), std::string::npos) << out;
  EXPECT_EQ(out.find("/gateway"), std::string::npos) << out;

  const fs::path run_dir = AnnouncedDir(result.err);
  ASSERT_FALSE(run_dir.empty()) << result.err;
  EXPECT_FALSE(fs::exists(run_dir));
}

TEST_F(DevTest, AHostThatEndsLeavesItsDirectoryAndLastLines) {
  // The probe crashes in its event export: loaded into the host itself, it ends the host with a
  // fatal signal.
  ::setenv("RUDA_PROBE_CRASH", "1", 1);
  const CommandResult result = RunCommand(
      {"dev", "--in-process", Example("probe.so").string(), "--script", Script("group boom\n")});
  ::unsetenv("RUDA_PROBE_CRASH");
  EXPECT_EQ(result.status, 1);
  // Without --verbose the host's own lines are shown, the fatal-signal line among them.
  EXPECT_NE(result.err.find("fatal signal SIGSEGV"), std::string::npos) << result.err;
  const fs::path run_dir = AnnouncedDir(result.err);
  ASSERT_FALSE(run_dir.empty()) << result.err;
  // The directory the message names is still there to look at.
  EXPECT_NE(result.err.find((run_dir / "log" / "dev-host.txt").string()), std::string::npos)
      << result.err;
  EXPECT_TRUE(fs::exists(run_dir / "log" / "dev-host.txt"));
  std::error_code ignored;
  fs::remove_all(run_dir, ignored);
}

TEST_F(DevTest, KeptDirectoryAndFailuresGiveStatusOne) {
  // Not a plug-in: refused, with the host's reason.
  const fs::path bogus = scratch_.path() / "bogus.so";
  std::ofstream(bogus) << "not a shared object";
  const CommandResult refused = RunCommand({"dev", bogus.string(), "--script", Script("")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("could not be added"), std::string::npos) << refused.err;

  // A directory of one's own is kept, and a second run on it finds the plug-in registered; a line
  // that is not a command fails the script. The plug-in runs isolated unless --in-process says
  // otherwise, each run setting it anew.
  TempRunDir kept;
  for (const bool in_process : {false, true}) {
    std::vector<std::string> words = {"dev",
                                      "--dir",
                                      kept.path().string(),
                                      Example("echo.so").string(),
                                      "--script",
                                      Script("group again\nfrobnicate\n")};
    if (in_process) words.push_back("--in-process");
    const CommandResult result = RunCommand(words);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("POST /v2/groups/"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("unknown command 'frobnicate'"), std::string::npos) << result.err;
    EXPECT_EQ(support::ReadIniValue(kept.path() / "main" / "plugin.ini", "echo", "isolate", ""),
              in_process ? "关闭" : "开启");
  }
  EXPECT_TRUE(fs::exists(kept.path() / "plugin" / "echo.so"));
  EXPECT_TRUE(fs::exists(kept.path() / "log" / "dev-host.txt"));
}

}  // namespace
}  // namespace ruda::testing
