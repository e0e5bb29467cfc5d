// End to end: a group message pushed by the fake gateway reaches the probe plug-in in the real
// program, and the probe's API call comes back as a run-log line.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "eventually.h"
#include "fake_platform.h"
#include "platform_run.h"
#include "probe_run.h"
#include "program.h"
#include "support/json.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProbeCall {
  std::string export_name;
  std::vector<std::string> args;
};

std::vector<ProbeCall> ReadProbe(const fs::path& file) {
  std::vector<ProbeCall> calls;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    support::JsonDocument document;
    if (!document.Parse(line)) continue;
    calls.push_back({document.GetText("export"), document.GetTextList("args")});
  }
  return calls;
}

using PluginDeliveryTest = ProbeRunTest;

TEST_F(PluginDeliveryTest, AGroupMessageReachesTheProbeAndItsLogLineComesBack) {
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  ASSERT_TRUE(dir_.AddAccount("3001", "secret", "public"));
  AddPlugin("probe");
  fs::remove(probe_file_);

  ::setenv("RUDA_PROBE_COMMANDS", "1%@#bee#@%$PLUGIN_ID%@#bee#@%探针收到了", 1);
  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("3001", "在线"));
  // time, event, receiver, nickname, sender, content; the first from its Bee_初始化, whose row
  // already names it.
  const std::string logged = "\t输出日志\t-\tprobe\t-\t探针收到了";
  ASSERT_TRUE(ruda.WaitForLine(logged));
  platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                         R"({"id":"M1","content":" 你好 \ud83d\ude00","author":{"id":"A1",)"
                         R"("member_openid":"A1"},"group_id":"GRP1","group_openid":"GRP1"})");
  ASSERT_TRUE(ruda.WaitForLines(logged, 2));
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);

  std::vector<ProbeCall> group;
  std::vector<std::string> exports;
  for (const ProbeCall& call : ReadProbe(probe_file_)) {
    if (call.export_name.starts_with("Bee_")) exports.push_back(call.export_name);  // not "api"
    if (call.export_name == "Bee_收到群聊消息") group.push_back(call);
  }
  ASSERT_EQ(group.size(), 1u);
  const std::vector<std::string>& args = group[0].args;
  ASSERT_EQ(args.size(), 5u);
  support::JsonDocument payload;
  ASSERT_TRUE(payload.Parse(args[0])) << args[0];
  EXPECT_EQ(payload.GetText("plugin_id"), "0_1");
  EXPECT_EQ(payload.GetText("robot_id"), platform_.BotUserId("3001"));
  EXPECT_EQ(payload.GetText("guild_id"), "GRP1");
  EXPECT_EQ(payload.GetText("form_id"), "A1");
  EXPECT_EQ(payload.GetText("msg_id"), "M1");
  EXPECT_EQ(payload.GetText("raw.t"), "GROUP_AT_MESSAGE_CREATE");
  EXPECT_EQ(payload.GetText("raw.d.group_openid"), "GRP1");
  EXPECT_EQ(payload.Count("channel_id"), 0);
  EXPECT_EQ(args[1], "GRP1");
  EXPECT_EQ(args[2], "A1");
  EXPECT_EQ(args[4], "M1");
  EXPECT_EQ(payload.GetText("msg"), args[3]);
  EXPECT_TRUE(args[3].starts_with("你好")) << args[3];

  // Start: init and enabled; teardown: disabled.
  ASSERT_GE(exports.size(), 4u);
  EXPECT_EQ(exports[0], "Bee_初始化");
  EXPECT_EQ(exports[1], "Bee_插件被启用");
  EXPECT_EQ(exports.back(), "Bee_插件被禁用");
}

// --quiet: the message still reaches the plug-in, and the plug-in's own line still shows, but the
// message gets no line of its own.
TEST_F(PluginDeliveryTest, QuietDeliversWithoutAMessageLine) {
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  ASSERT_TRUE(dir_.AddAccount("3002", "secret", "public"));
  AddPlugin("probe");

  ::setenv("RUDA_PROBE_COMMANDS", "1%@#bee#@%$PLUGIN_ID%@#bee#@%安静地收到了", 1);
  Program ruda(dir_.HeadlessArgs({"--quiet"}));
  ASSERT_TRUE(ruda.WaitForStatus("3002", "在线"));
  platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                         R"({"id":"M2","content":"悄悄话","author":{"id":"A2"},)"
                         R"("group_id":"GRP2","group_openid":"GRP2"})");
  ASSERT_TRUE(ruda.WaitForLine("\t输出日志\t-\tprobe\t-\t安静地收到了"));
  EXPECT_EQ(ruda.CountLines("悄悄话"), 0);
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

TEST_F(PluginDeliveryTest, AnEventThatComesWhileThePluginsStillLoadWaitsForThem) {
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  ASSERT_TRUE(dir_.AddAccount("3003", "secret", "public"));
  AddPlugin("probe");

  // The account logs in while the plug-in is still in its Bee_初始化, and then while it is still in
  // its Bee_插件被启用: either way the event reaches it, and only once that has returned.
  for (const char* slow : {"RUDA_PROBE_INIT_MS", "RUDA_PROBE_ENABLE_MS"}) {
    fs::remove(probe_file_);
    ::setenv(slow, "3000", 1);
    Program ruda(dir_.HeadlessArgs());
    ASSERT_TRUE(ruda.WaitForStatus("3003", "在线")) << slow;
    ::unsetenv(slow);
    ASSERT_EQ(ruda.CountLines("共加载"), 0) << slow << ": loaded before the account was online";
    platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                           R"({"id":"M3","content":"早到","author":{"id":"A3"},)"
                           R"("group_id":"GRP3","group_openid":"GRP3"})");
    ASSERT_TRUE(ruda.WaitForLine("共加载")) << slow;
    EXPECT_TRUE(test_support::Eventually([&] { return ProbeLines("Bee_收到群聊消息") == 1; }))
        << slow;
    EXPECT_EQ(ruda.Stop(SIGTERM), 0);
    std::vector<std::string> order;
    for (const ProbeCall& call : ReadProbe(probe_file_)) order.push_back(call.export_name);
    const auto at = [&](std::string_view name) {
      return std::find(order.begin(), order.end(), name) - order.begin();
    };
    ASSERT_LT(at("Bee_收到群聊消息"), static_cast<long>(order.size())) << slow;
    EXPECT_LT(at("Bee_插件被启用"), at("Bee_收到群聊消息")) << slow;
    if (std::string_view(slow) == "RUDA_PROBE_ENABLE_MS") {
      EXPECT_LT(at("Bee_插件被启用/返回"), at("Bee_收到群聊消息"));
    }
  }
}

}  // namespace
}  // namespace ruda::testing
