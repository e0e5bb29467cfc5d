// ruda as a long-running service: platform outages and refusals with and without "掉线重启", and
// what status says about an offline account.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_platform.h"
#include "free_port.h"
#include "platform_run.h"
#include "program.h"
#include "support/json.h"

namespace ruda::testing {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;

class ServiceOutageTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("RUDA_KEEPALIVE_MS", "100", 1); }
  void TearDown() override { ::unsetenv("RUDA_KEEPALIVE_MS"); }

  // A run directory on the platform with auto-login, "掉线重启" as given and these accounts.
  bool Prepare(PlatformRunDir& dir, const std::string& relogin,
               const std::vector<std::string>& appids) {
    bool ok = dir.Set("自动登录", "开启") && dir.Set("掉线重启", relogin);
    for (const std::string& appid : appids) ok = ok && dir.AddAccount(appid, "secret", "public");
    appids_ = appids;
    return ok;
  }
  // The whole platform gone: its port refuses every connection (token, gateway query, gateway).
  void TakePlatformDown() { platform_.reset(); }
  // The platform back on the same port, knowing the same apps.
  void BringPlatformBack() {
    platform_ = std::make_unique<fake::FakePlatform>(fake::FakePlatformOptions{false, port_});
    for (const std::string& appid : appids_) platform_->AddApp(appid, "secret");
  }
  static support::JsonDocument Status(const PlatformRunDir& dir) {
    support::JsonDocument status;
    const CommandResult result = RunCommand({"status", "--json", "--dir", dir.path().string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(status.Parse(result.out)) << result.out;
    return status;
  }

  std::unique_ptr<fake::FakePlatform> platform_ = std::make_unique<fake::FakePlatform>();
  const uint16_t port_ = platform_->port();
  std::vector<std::string> appids_;
};

TEST_F(ServiceOutageTest, WithReloginOnAnOutageLongerThanThreeTriesEndsOnlineByItself) {
  PlatformRunDir dir(*platform_);
  ASSERT_TRUE(Prepare(dir, "开启", {"5001"}));
  Program ruda(dir.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("5001", "在线"));

  TakePlatformDown();
  // Three quick reconnections refused, then whole logins: offline, and saying it goes on.
  ASSERT_TRUE(ruda.WaitForStatus("5001", "离线", 1, 20s));
  EXPECT_TRUE(ruda.WaitForLine("账号 5001 掉线重启已开启，将一直重试直到恢复连接"));
  support::JsonDocument status = Status(dir);
  EXPECT_TRUE(status.GetBool("relogin"));
  EXPECT_FALSE(status.GetBool("accounts[0].online"));
  EXPECT_TRUE(status.GetBool("accounts[0].retrying"));
  EXPECT_FALSE(status.GetText("accounts[0].offline_reason").empty());
  EXPECT_FALSE(status.GetText("accounts[0].since").empty());
  const CommandResult table = RunCommand({"status", "--dir", dir.path().string()});
  EXPECT_NE(table.out.find("\t离线\t"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\t重试中\n"), std::string::npos) << table.out;

  std::this_thread::sleep_for(6s);  // longer than the round's first waits (1, 2, 4 s)
  BringPlatformBack();
  EXPECT_TRUE(ruda.WaitForStatus("5001", "在线", 2, 40s));
  EXPECT_TRUE(Eventually([&] { return Status(dir).GetBool("accounts[0].online"); }, 10s));
  EXPECT_FALSE(Status(dir).GetBool("accounts[0].retrying"));
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

TEST_F(ServiceOutageTest, WithReloginOffTheGiveUpLineSaysHowToTurnItOn) {
  PlatformRunDir dir(*platform_);
  ASSERT_TRUE(Prepare(dir, "关闭", {"5002"}));
  Program ruda(dir.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("5002", "在线"));

  TakePlatformDown();
  ASSERT_TRUE(ruda.WaitForLine("与腾讯服务器连接失败，请重新登录！", 20s));
  EXPECT_TRUE(ruda.WaitForLine("账号 5002 掉线重启未开启，不再重试；开启后掉线会一直重连：ruda setting "
                               "set 掉线重启 开启"));
  ASSERT_TRUE(ruda.WaitForStatus("5002", "离线"));
  support::JsonDocument status = Status(dir);
  EXPECT_FALSE(status.GetBool("relogin"));
  EXPECT_FALSE(status.GetBool("accounts[0].retrying"));
  EXPECT_FALSE(status.GetText("accounts[0].offline_reason").empty());
  const CommandResult table = RunCommand({"status", "--dir", dir.path().string()});
  EXPECT_NE(table.out.find("未重试（掉线重启未开启：ruda setting set 掉线重启 开启）"),
            std::string::npos)
      << table.out;

  BringPlatformBack();
  std::this_thread::sleep_for(4s);  // nothing brings it back
  EXPECT_EQ(ruda.CountStatus("5002", "在线"), 1);
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

TEST_F(ServiceOutageTest, WithReloginOnAStartDuringAnOutageBringsEveryAccountOnline) {
  PlatformRunDir dir(*platform_);
  ASSERT_TRUE(Prepare(dir, "开启", {"5003", "5004"}));
  // The token endpoint refuses: every credential check of the loading fails, and login all stops
  // at the first account.
  TakePlatformDown();
  Program ruda(dir.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForLine("共加载0个插件"));
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(Eventually(
      [&] {
        const support::JsonDocument status = Status(dir);
        return status.GetBool("accounts[0].retrying") && status.GetBool("accounts[1].retrying");
      },
      10s));
  BringPlatformBack();
  EXPECT_TRUE(ruda.WaitForStatus("5003", "在线", 1, 40s));
  EXPECT_TRUE(ruda.WaitForStatus("5004", "在线", 1, 40s));
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

TEST_F(ServiceOutageTest, WithReloginOnARefusedGatewayAtLoginIsRetriedUntilItConnects) {
  // The gateway query fails with an HTTP error once, then names a port where nothing listens
  // twice (a refused connection), then the platform's own gateway.
  const std::string dead = "ws://127.0.0.1:" + std::to_string(test_support::FreePort()) + "/websocket";
  PlatformRunDir dir(*platform_);
  ASSERT_TRUE(Prepare(dir, "开启", {"5005"}));
  platform_->PushReply("GET", "/gateway", fake::Reply{502, "bad gateway", {}, {}});
  for (int i = 0; i < 2; ++i) {
    platform_->PushReply("GET", "/gateway", fake::Reply{200, "{\"url\":\"" + dead + "\"}", {}, {}});
  }
  Program ruda(dir.HeadlessArgs());
  EXPECT_TRUE(ruda.WaitForStatus("5005", "在线", 1, 40s));
  EXPECT_GE(ruda.CountLines("与腾讯服务器通讯失败"), 1);
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ruda::testing
