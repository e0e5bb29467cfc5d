// An isolated plug-in's process is sandboxed: it reads its own data folder but not main/ (the
// account store), and the host reads and deletes for it only files inside its own folders. An
// in-process plug-in keeps full reach, as it always had.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "eventually.h"
#include "probe_results.h"
#include "probe_run.h"
#include "support/ini.h"
#include "support/json.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;
using test_support::Eventually;

constexpr char kSeparator[] = "%@#bee#@%";

bool KernelHasLandlock() {
  // LANDLOCK_CREATE_RULESET_VERSION: the ABI version, or -1 when the kernel has none.
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u << 0) > 0;
}

class PluginSandboxTest : public ProbeRunTest {
 protected:
  void TearDown() override {
    ::unsetenv("RUDA_PROBE_READ_probe");
    ProbeRunTest::TearDown();
  }

  // The probe added, isolated or not, with an account that logs in at start.
  void Prepare(bool isolated) {
    ASSERT_TRUE(dir_.Set("自动登录", "开启"));
    ASSERT_TRUE(dir_.AddAccount("6001", "secret", "public"));
    AddPlugin("probe");
    ASSERT_TRUE(support::WriteIniValue(dir_.path() / "main" / "plugin.ini", "probe", "isolate",
                                       isolated ? "开启" : "关闭"));
  }

  // What the probe's "read" lines recorded, by path.
  std::map<std::string, std::string> Reads() const {
    std::map<std::string, std::string> reads;
    std::ifstream in(probe_file_);
    for (std::string line; std::getline(in, line);) {
      support::JsonDocument document;
      if (document.Parse(line) && document.GetText("export") == "read") {
        reads[document.GetText("path")] = document.GetText("result");
      }
    }
    return reads;
  }

  fs::path WriteFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
};

TEST_F(PluginSandboxTest, AnIsolatedPluginReadsItsDataFolderButNotTheAccountStore) {
  if (!KernelHasLandlock()) GTEST_SKIP() << "this kernel has no Landlock: file reads are open";
  ASSERT_NO_FATAL_FAILURE(Prepare(true));
  const fs::path accounts = dir_.path() / "main" / "user.json";
  ASSERT_TRUE(fs::exists(accounts));
  const fs::path own = WriteFile(dir_.path() / "plugin_data" / "probe" / "own.txt", "mine");
  ::setenv("RUDA_PROBE_READ_probe", (accounts.string() + "\n" + own.string()).c_str(), 1);

  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(Eventually([&] { return Reads().size() == 2; })) << Reads().size();
  const auto reads = Reads();
  EXPECT_EQ(reads.at(own.string()), "mine");
  EXPECT_EQ(reads.at(accounts.string()), "errno " + std::to_string(EACCES));
  EXPECT_EQ(ruda.CountLines("插件进程的文件访问未受限"), 0);
}

// A video sent with the delete-after-send flag, naming a file in the test's folder: outside the
// probe's data folder and temporary folder. Isolated, the file stays and the send fails with a red
// line giving the reason; in-process, it is sent and deleted as it always was.
class PluginSendReachTest : public PluginSandboxTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PluginSendReachTest, AFileOutsideAnIsolatedPluginsReachIsNeitherSentNorDeleted) {
  const bool isolated = GetParam();
  ASSERT_NO_FATAL_FAILURE(Prepare(isolated));
  const fs::path clip = WriteFile(dir_.path() / "clip.mp4", "small video");
  const std::string command = std::string("35") + kSeparator + "$PLUGIN_ID" + kSeparator + "GRP1" +
                              kSeparator + clip.string() + kSeparator + "1" + kSeparator + "M1";
  ::setenv("RUDA_PROBE_COMMANDS", command.c_str(), 1);

  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("6001", "在线"));
  platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                         R"({"id":"M1","content":"go","author":{"id":"A1","member_openid":"A1"},)"
                         R"("group_id":"GRP1","group_openid":"GRP1"})");
  if (isolated) {
    ASSERT_TRUE(ruda.WaitForLine(clip.string()));
    EXPECT_EQ(ruda.CountLines("拒绝文件"), 1);
    ASSERT_TRUE(Eventually([&] { return ProbeApiResults(probe_file_).size() == 2; }));
    EXPECT_EQ(ProbeApiResults(probe_file_).back(), "");
    EXPECT_EQ(ruda.CountLines("发送成功"), 0);
    EXPECT_TRUE(fs::exists(clip));
  } else {
    ASSERT_TRUE(ruda.WaitForLine("\t发群视频消息\tGRP1\tprobe\t-\t发送成功->"));
    EXPECT_EQ(ruda.CountLines("拒绝文件"), 0);
    EXPECT_FALSE(fs::exists(clip));
  }
}

INSTANTIATE_TEST_SUITE_P(Placement, PluginSendReachTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Isolated" : "InProcess"; });

}  // namespace
}  // namespace ruda::testing
