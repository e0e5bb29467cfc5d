// A plug-in that hangs or crashes costs only its own events: beside it, another plug-in keeps
// getting every event, the hung one shows as stuck and can be disabled, and the one that crashed
// the process stays disabled at the next start until the operator enables it. Isolated in a
// process of its own, a crash or a hang costs only that process, which is restarted, and is
// disabled once it has been restarted too often.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "eventually.h"
#include "probe_results.h"
#include "probe_run.h"
#include "support/ini.h"
#include "support/json.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Eventually;

class PluginFaultsTest : public ProbeRunTest {
 protected:
  void TearDown() override {
    ::unsetenv("RUDA_PROBE_BLOCK_MS_probe");
    ::unsetenv("RUDA_PROBE_CRASH_probe");
    ::unsetenv("RUDA_PROBE_COMMANDS_probe");
    for (const auto& [name, value] : sanitizer_options_) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ProbeRunTest::TearDown();
  }

  // Sanitizer options a test changed, with their values before.
  std::vector<std::pair<std::string, std::string>> sanitizer_options_;

  CommandResult Run(const std::vector<std::string>& words) const {
    std::vector<std::string> args = words;
    args.push_back("--dir");
    args.push_back(dir_.path().string());
    return RunCommand(args);
  }

  // The row of the plug-in in `status --json`; an empty document when it is not listed.
  support::JsonDocument PluginStatus(const std::string& name) const {
    support::JsonDocument status;
    const CommandResult result = Run({"status", "--json"});
    support::JsonDocument row;
    row.Reset();
    if (result.status != 0 || !status.Parse(result.out)) return row;
    for (int n = 0; n < status.Count("plugins"); ++n) {
      const std::string at = "plugins[" + std::to_string(n) + "]";
      if (status.GetText(at + ".name") == name) row.Parse(status.Serialize(at));
    }
    return row;
  }

  // Event calls the plug-in named name recorded.
  int Calls(const std::string& name) const {
    return ProbeLines("{\"plugin\":\"" + name + "\",\"export\":\"Bee_收到群聊消息\"");
  }

  // An account that logs in at start; probe_b first, answering 0, so every event goes on to
  // probe, the one that misbehaves.
  void Prepare(const std::string& appid) {
    ASSERT_TRUE(dir_.Set("自动登录", "开启"));
    ASSERT_TRUE(dir_.AddAccount(appid, "secret", "public"));
    AddPlugin("probe_b");
    AddPlugin("probe");
  }

  // probe runs in a process of its own from its next load on.
  void IsolateProbe() {
    ASSERT_TRUE(
        support::WriteIniValue(dir_.path() / "main" / "plugin.ini", "probe", "isolate", "开启"));
  }

  void PushGroupMessages(int first, int count) {
    for (int n = first; n < first + count; ++n) {
      const std::string id = std::to_string(n);
      platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                             R"({"id":"M)" + id +
                                 R"(","content":"ping","author":{"id":"A1"},)"
                                 R"("group_id":"G1","group_openid":"G1"})");
    }
  }
};

TEST_F(PluginFaultsTest, AHungPluginHoldsOnlyItsShareShowsStuckAndDisableDropsItsQueue) {
  ASSERT_TRUE(dir_.Set("plugin_stuck_seconds", "1"));
  ASSERT_NO_FATAL_FAILURE(Prepare("5001"));
  ::setenv("RUDA_PROBE_BLOCK_MS_probe", "600000", 1);

  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("5001", "在线"));
  PushGroupMessages(0, 20);
  // Nine of the ten event workers at most end up inside probe; the tenth goes on.
  ASSERT_TRUE(Eventually([&] { return Calls("probe_b") == 20; })) << Calls("probe_b");
  ASSERT_TRUE(Eventually([&] { return PluginStatus("probe").GetBool("stuck"); }));
  EXPECT_EQ(Calls("probe"), 9);
  EXPECT_EQ(PluginStatus("probe").GetInt("queued"), 11);
  EXPECT_FALSE(PluginStatus("probe_b").GetBool("stuck"));

  // Stuck, its queue keeps the newest few: the oldest go, counted, with a line.
  PushGroupMessages(20, 40);
  ASSERT_TRUE(Eventually([&] { return Calls("probe_b") == 60; })) << Calls("probe_b");
  ASSERT_TRUE(Eventually([&] { return PluginStatus("probe").GetInt("dropped") == 19; }));
  EXPECT_EQ(PluginStatus("probe").GetInt("queued"), 32);
  // The line follows the count: the drop is counted first, the alarm written after.
  EXPECT_TRUE(ruda.WaitForLine("[ probe ] 的事件处理未返回，排队的事件已满，丢弃了最早的事件"));

  const CommandResult list = Run({"plugin", "list"});
  EXPECT_NE(list.out.find(
                "\t卡住\tprobe\tprobe.so\t关闭\t事件处理超过1秒未返回（排队 32 个，已丢弃 19 个）"),
            std::string::npos)
      << list.out;

  // Disable drops the queue at once; the workers inside the export cannot be taken back.
  EXPECT_EQ(Run({"plugin", "disable", "probe"}).status, 0);
  EXPECT_TRUE(ruda.WaitForLine("[ probe ] 丢弃了 32 个排队的事件"));
  const support::JsonDocument disabled = PluginStatus("probe");
  EXPECT_EQ(disabled.GetInt("queued"), 0);
  EXPECT_EQ(disabled.GetInt("dropped"), 51);
  PushGroupMessages(60, 5);
  EXPECT_TRUE(Eventually([&] { return Calls("probe_b") == 65; })) << Calls("probe_b");
  EXPECT_EQ(Calls("probe"), 9);

  // The teardown does not wait for the hung calls past its bound, and says so.
  EXPECT_EQ(ruda.Stop(SIGTERM, 10s), 0);
  EXPECT_EQ(ruda.CountLines("有插件仍在处理事件，框架不再等待，直接退出"), 1);
}

TEST_F(PluginFaultsTest, APluginThatCrashedTheHostStaysDisabledUntilEnabled) {
  ASSERT_NO_FATAL_FAILURE(Prepare("5002"));
  ::setenv("RUDA_PROBE_CRASH_probe", "1", 1);
  {
    Program ruda(dir_.HeadlessArgs());
    ASSERT_TRUE(ruda.WaitForStatus("5002", "在线"));
    PushGroupMessages(0, 1);
    EXPECT_EQ(ruda.Stop(0, 30s), 128 + SIGSEGV);
  }
  ::unsetenv("RUDA_PROBE_CRASH_probe");
  ASSERT_TRUE(fs::exists(dir_.path() / "main" / "plugin_crash"));

  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("5002", "在线"));
  EXPECT_TRUE(
      ruda.WaitForLine("[ probe ] 上次运行时使框架崩溃，已禁用且没有加载；确认插件无误后，用 "
                       "ruda plugin enable probe 或插件菜单的“启用插件”重新启用"));
  EXPECT_EQ(PluginStatus("probe").GetText("state"), "禁用");
  const int inits = ProbeLines("{\"plugin\":\"probe\",\"export\":\"Bee_初始化\"");
  // The other plug-in goes on.
  PushGroupMessages(1, 1);
  EXPECT_TRUE(Eventually([&] { return Calls("probe_b") == 2; }));
  EXPECT_EQ(Calls("probe"), 1);

  // The operator's word: enabled, loaded, and the mark is gone.
  EXPECT_EQ(Run({"plugin", "enable", "probe"}).status, 0);
  EXPECT_EQ(PluginStatus("probe").GetText("state"), "启用");
  EXPECT_FALSE(fs::exists(dir_.path() / "main" / "plugin_crash"));
  EXPECT_EQ(ProbeLines("{\"plugin\":\"probe\",\"export\":\"Bee_初始化\""), inits + 1);
  PushGroupMessages(2, 1);
  EXPECT_TRUE(Eventually([&] { return Calls("probe") == 2; }));
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

TEST_F(PluginFaultsTest, AnIsolatedPluginThatCrashesIsRestartedUntilItIsDisabled) {
  ASSERT_NO_FATAL_FAILURE(Prepare("5003"));
  ASSERT_NO_FATAL_FAILURE(IsolateProbe());
  ::setenv("RUDA_PROBE_CRASH_probe", "1", 1);
  // In a sanitizer build the child would turn the signal into an exit code of its own.
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS"}) {
    const char* before = std::getenv(name);
    sanitizer_options_.emplace_back(name, before != nullptr ? before : "");
    ::setenv(name, ((before != nullptr ? std::string(before) + ":" : "") + "handle_segv=0").c_str(),
             1);
  }

  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("5003", "在线"));
  const std::string crash = "[ probe ] 的插件进程在 Bee_收到群聊消息 中因信号 SIGSEGV 崩溃";
  // Each event ends the process: a red line, then a restart after a growing pause.
  for (int n = 1; n <= 5; ++n) {
    PushGroupMessages(n, 1);
    ASSERT_TRUE(Eventually([&] { return ruda.CountLines(crash) == n; }))
        << n << "\n"
        << ::testing::PrintToString(ruda.Lines());
    ASSERT_TRUE(Eventually([&] { return ruda.CountLines("[ probe ] 的插件进程已重启") == n; }))
        << n;
    EXPECT_EQ(PluginStatus("probe").GetText("state"), "启用");
  }
  // The sixth end within the minute: no more restarts, the plug-in is disabled.
  PushGroupMessages(6, 1);
  EXPECT_TRUE(ruda.WaitForLine("[ probe ] 的插件进程在60秒内已重启5次仍然结束，插件已禁用"));
  EXPECT_TRUE(Eventually([&] { return PluginStatus("probe").GetText("state") == "禁用"; }));
  EXPECT_EQ(ruda.CountLines(crash), 6);
  EXPECT_EQ(ruda.CountLines("[ probe ] 的插件进程已重启"), 5);
  EXPECT_EQ(Calls("probe"), 6);

  // The host and the other plug-in went on; nothing marks the host as crashed.
  PushGroupMessages(7, 2);
  EXPECT_TRUE(Eventually([&] { return Calls("probe_b") == 8; })) << Calls("probe_b");
  EXPECT_EQ(Calls("probe"), 6);
  EXPECT_FALSE(fs::exists(dir_.path() / "main" / "plugin_crash"));
  EXPECT_EQ(ruda.Stop(SIGTERM, 10s), 0);
  const CommandResult list = Run({"plugin", "list"});
  EXPECT_NE(list.out.find("\t禁用\tprobe\t"), std::string::npos) << list.out;
}

TEST_F(PluginFaultsTest, AnIsolatedPluginPastTheDeadlineHasItsProcessKilledAndRestarted) {
  ASSERT_TRUE(dir_.Set("plugin_stuck_seconds", "1"));
  ASSERT_NO_FATAL_FAILURE(Prepare("5004"));
  ASSERT_NO_FATAL_FAILURE(IsolateProbe());
  ::setenv("RUDA_PROBE_BLOCK_MS_probe", "600000", 1);

  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("5004", "在线"));
  PushGroupMessages(0, 3);
  ASSERT_TRUE(Eventually([&] { return Calls("probe_b") == 3; })) << Calls("probe_b");
  ASSERT_TRUE(Eventually([&] { return Calls("probe") == 3; })) << Calls("probe");
  // One kill for the three hung calls; the calls come back and the process is up again.
  EXPECT_TRUE(
      ruda.WaitForLine("[ probe ] 的 Bee_收到群聊消息 超过1秒未返回，已结束插件进程并重启"));
  EXPECT_TRUE(ruda.WaitForLine("[ probe ] 的插件进程已重启"));
  EXPECT_EQ(ruda.CountLines("因信号"), 0);
  EXPECT_TRUE(Eventually([&] { return !PluginStatus("probe").GetBool("stuck"); }));
  EXPECT_EQ(PluginStatus("probe").GetInt("queued"), 0);

  // The new process takes the next event (and hangs in it again); the other plug-in goes on.
  PushGroupMessages(3, 1);
  EXPECT_TRUE(Eventually([&] { return Calls("probe_b") == 4; }));
  EXPECT_TRUE(Eventually([&] { return Calls("probe") == 4; }));
  EXPECT_EQ(ruda.Stop(SIGTERM, 10s), 0);
}

TEST_F(PluginFaultsTest, AnIsolatedPluginsApiCallReachesThePlatform) {
  ASSERT_NO_FATAL_FAILURE(Prepare("5005"));
  ASSERT_NO_FATAL_FAILURE(IsolateProbe());
  // A group message: from Bee_初始化 (a thread of the process's own) and from each event.
  const std::string command =
      "34%@#bee#@%$PLUGIN_ID%@#bee#@%GRP1%@#bee#@%隔离的插件%@#bee#@%"
      "%@#bee#@%0%@#bee#@%M1";
  ::setenv("RUDA_PROBE_COMMANDS_probe", command.c_str(), 1);
  const auto sends = [&] {
    int count = 0;
    for (const auto& request : platform_.Requests()) {
      count += request.target == "/v2/groups/GRP1/messages" &&
                       request.body.find("\"content\":\"隔离的插件\"") != std::string::npos
                   ? 1
                   : 0;
    }
    return count;
  };

  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("5005", "在线"));
  const int before = sends();
  PushGroupMessages(0, 1);
  EXPECT_TRUE(Eventually([&] { return sends() == before + 1; })) << sends();
  // The command's result (the message's id) came back to the plug-in.
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::string> results = ProbeApiResults(probe_file_);
    return !results.empty() && !results.back().empty();
  }));
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ruda::testing
