// The real program, headless, ending while something it waits for does not answer: a platform
// endpoint that never replies, a plug-in export that never returns, a plug-in that crashes.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "eventually.h"
#include "fake_platform.h"
#include "platform_run.h"
#include "probe_run.h"
#include "program.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest a SIGTERM may take with nothing hung but the network.
constexpr auto kPromptExit = 2s;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class ShutdownTest : public ProbeRunTest {
 protected:
  void PushGroupMessage() {
    platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                           R"({"id":"M1","content":" hi","author":{"id":"A1",)"
                           R"("member_openid":"A1"},"group_id":"G1","group_openid":"G1"})");
  }
};

TEST_F(ShutdownTest, SigtermEndsPromptlyWhateverPlatformRequestHangs) {
  // Each request the account loading makes before any login: the credential check's token and
  // gateway requests, then the bot information.
  const struct {
    const char* method;
    const char* path;
  } kHanging[] = {{"POST", "/app/getAppAccessToken"}, {"GET", "/gateway"}, {"GET", "/users/@me"}};
  for (const auto& hanging : kHanging) {
    SCOPED_TRACE(hanging.path);
    fake::FakePlatform platform;
    PlatformRunDir dir(platform);
    ASSERT_TRUE(dir.Set("自动登录", "开启"));
    ASSERT_TRUE(dir.AddAccount("4001", "secret", "public"));
    platform.SetReply(hanging.method, hanging.path, fake::Reply{200, "{}", {}, 60s});
    platform.ClearRequests();  // the add's own credential check

    Program ruda(dir.HeadlessArgs(), /*with_stderr=*/true);
    const auto hung = [&] {
      for (const fake::RecordedRequest& request : platform.Requests()) {
        if (request.target == hanging.path) return true;
      }
      return false;
    };
    ASSERT_TRUE(test_support::Eventually(hung));
    const std::size_t requests = platform.Requests().size();

    const auto signalled = Clock::now();
    EXPECT_EQ(ruda.Stop(SIGTERM, 20s), 0) << Joined(ruda.Lines());
    EXPECT_LT(Clock::now() - signalled, kPromptExit);
    // Nothing went on logging in once the close had begun.
    EXPECT_EQ(platform.Requests().size(), requests);
    EXPECT_EQ(platform.ConnectionCount(), 0u);
  }
}

TEST_F(ShutdownTest, AnEventExportThatNeverReturnsDelaysTheExitByTwoSecondsAtMost) {
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  ASSERT_TRUE(dir_.AddAccount("4002", "secret", "public"));
  AddPlugin("probe");
  ::setenv("RUDA_PROBE_BLOCK_MS", "60000", 1);

  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("4002", "在线"));
  PushGroupMessage();
  ASSERT_TRUE(test_support::Eventually([&] { return ProbeLines("Bee_收到群聊消息") == 1; }));

  const auto signalled = Clock::now();
  EXPECT_EQ(ruda.Stop(SIGTERM, 20s), 0);
  // The bounded wait for the export, then the rest of the teardown.
  EXPECT_LT(Clock::now() - signalled, 2s + kPromptExit);
  EXPECT_EQ(ruda.CountLines("有插件仍在处理事件，框架不再等待，直接退出"), 1);
  // The plug-in was still told, and nothing was delivered to it after that.
  EXPECT_EQ(ProbeLines("Bee_插件被禁用"), 1);
  EXPECT_EQ(ProbeLines("Bee_收到群聊消息"), 1);
}

TEST_F(ShutdownTest, APluginThatCrashesLeavesOneLineNamingItAndItsExport) {
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  ASSERT_TRUE(dir_.AddAccount("4003", "secret", "public"));
  AddPlugin("probe");
  ::setenv("RUDA_PROBE_CRASH", "1", 1);

  Program ruda(dir_.HeadlessArgs(), /*with_stderr=*/true);
  ASSERT_TRUE(ruda.WaitForStatus("4003", "在线"));
  PushGroupMessage();
  // The probe records the call before it crashes; waiting for that first tells a lost event
  // apart from a crash that does not end the process.
  ASSERT_TRUE(test_support::Eventually([&] { return ProbeLines("Bee_收到群聊消息") == 1; }, 60s))
      << Joined(ruda.Lines());
  // The process still ends by the signal.
  EXPECT_EQ(ruda.Stop(0, 30s), 128 + SIGSEGV) << Joined(ruda.Lines());
  EXPECT_EQ(
      ruda.CountLines("ruda: fatal signal SIGSEGV in plug-in [ probe ] export Bee_收到群聊消息"),
      1);
}

}  // namespace
}  // namespace ruda::testing
