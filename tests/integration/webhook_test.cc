// End to end: a signed callback POSTed into the built-in WebHook receiver of the real program
// reaches the probe plug-in through a WebHook account whose relay is the program's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "fake_platform.h"
#include "platform_run.h"
#include "program.h"
#include "webhook_client.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;
using test_support::PostSigned;

// The listener and the relay URL share one loopback port, so the WebHook account's relay is the
// program's own receiver. The probe plug-in is copied in, added and enabled through the command
// line. The program is then started headless, and one callback is posted with a wrong secret and
// one with the right secret. Only the second may reach the probe.
TEST(WebhookTest, ASignedCallbackReachesTheProbeThroughTheBuiltInRelay) {
  fake::FakePlatform platform;
  PlatformRunDir dir(platform);
  const fs::path probe_file = dir.path() / "probe.jsonl";
  ::setenv("RUDA_PROBE_FILE", probe_file.c_str(), 1);
  ::setenv("RUDA_KEEPALIVE_MS", "100", 1);

  // The same port serves as both the receiver's listen address and the host of the relay URL
  // below.
  const std::uint16_t port = test_support::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(dir.Set("自动登录", "开启"));
  ASSERT_TRUE(dir.Set("listen", listen, "webhook"));
  ASSERT_TRUE(dir.Set("webhook", "ws://" + listen + "/ws/"));  // relay scheme 0: custom
  ASSERT_TRUE(dir.AddAccount("3101", "hook-secret", "public", "webhook"));
  fs::create_directories(dir.path() / "plugin");
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "probe.so", dir.path() / "plugin" / "probe.so");
  const std::string d = dir.path().string();
  // Each plug-in command must exit with status 0 before the program starts, or the probe would not
  // be loaded.
  ASSERT_EQ(RunCommand({"plugin", "add", d + "/plugin/probe.so", "--dir", d}).status, 0);
  ASSERT_EQ(RunCommand({"plugin", "enable", "probe", "--dir", d}).status, 0);

  ::setenv("RUDA_PROBE_COMMANDS", "1%@#bee#@%$PLUGIN_ID%@#bee#@%钩子收到了", 1);
  Program ruda(dir.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("3101", "在线"));

  const std::string body =
      R"({"op":0,"id":"GROUP_AT_MESSAGE_CREATE:w1","s":1,"t":"GROUP_AT_MESSAGE_CREATE",)"
      R"("d":{"id":"WH1","content":" 回调 ","author":{"id":"A1","member_openid":"A1"},)"
      R"("group_id":"GRP1","group_openid":"GRP1"}})";
  // The signature made with the wrong secret is refused with 401, and the correctly signed copy of
  // the same body is accepted with 200.
  EXPECT_EQ(PostSigned(port, "3101", "wrong-secret", body).status, 401);
  EXPECT_EQ(PostSigned(port, "3101", "hook-secret", body).status, 200);
  // One line from the probe's init, the second from the delivered message.
  ASSERT_TRUE(ruda.WaitForLines("\t输出日志\t-\tprobe\t-\t钩子收到了", 2));
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);

  // Every group-message line in the probe's file must carry the message id WH1 from the posted
  // body, and exactly one such line may exist.
  int group_messages = 0;
  std::ifstream in(probe_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Bee_收到群聊消息") == std::string::npos) continue;
    ++group_messages;
    EXPECT_NE(line.find("WH1"), std::string::npos) << line;
  }
  EXPECT_EQ(group_messages, 1) << "the refused callback was not delivered";
  // The account's secret must not appear anywhere in the program's output.
  for (const std::string& output : ruda.Lines()) {
    EXPECT_EQ(output.find("hook-secret"), std::string::npos) << output;
  }
  // setenv changes the whole test process, so these variables are removed for the tests that
  // follow.
  for (const char* name : {"RUDA_PROBE_FILE", "RUDA_KEEPALIVE_MS", "RUDA_PROBE_COMMANDS"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace ruda::testing
