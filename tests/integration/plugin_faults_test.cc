// A plug-in that hangs or crashes costs only its own events: beside it, another plug-in keeps
// getting every event, the hung one shows as stuck and can be disabled, and the one that crashed
// the process stays disabled at the next start until the operator enables it.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "eventually.h"
#include "probe_run.h"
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
    ProbeRunTest::TearDown();
  }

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

  void PushGroupMessages(int first, int count) {
    for (int n = first; n < first + count; ++n) {
      const std::string id = std::to_string(n);
      platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                             R"({"id":"M)" + id + R"(","content":"ping","author":{"id":"A1"},)"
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
  EXPECT_GE(ruda.CountLines("[ probe ] 的事件处理未返回，排队的事件已满，丢弃了最早的事件"), 1);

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
  EXPECT_TRUE(ruda.WaitForLine("[ probe ] 上次运行时使框架崩溃，已禁用且没有加载；确认插件无误后，用 "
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

}  // namespace
}  // namespace ruda::testing
