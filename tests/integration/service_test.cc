// ruda as a long-running service: platform outages and refusals with and without "掉线重启", and
// what status says about an offline account.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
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
  EXPECT_TRUE(
      ruda.WaitForLine("账号 5002 掉线重启未开启，不再重试；开启后掉线会一直重连：ruda setting "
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
  const std::string dead =
      "ws://127.0.0.1:" + std::to_string(test_support::FreePort()) + "/websocket";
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

// The service's first start on an empty run directory turns both switches on; and the journal
// (its console) gets no message texts unless the setting asks for them.
TEST_F(ServiceOutageTest, AServiceStartsWithBothSwitchesOnAndKeepsMessageTextsOffItsConsole) {
  TempRunDir empty;
  {
    Program ruda({"--service", "--dir", empty.path().string()});
    ASSERT_TRUE(ruda.WaitForLine("共加载0个插件"));
    EXPECT_EQ(ruda.Stop(SIGTERM), 0);
  }
  for (const char* key : {"自动登录", "掉线重启"}) {
    EXPECT_EQ(RunCommand({"setting", "get", key, "--dir", empty.path().string()}).out, "开启\n");
  }

  for (const bool asked : {false, true}) {
    PlatformRunDir dir(*platform_);
    ASSERT_TRUE(dir.AddAccount("5006", "secret", "public"));
    if (asked) {
      ASSERT_TRUE(dir.Set("journal_messages", "开启", "service"));
    }
    Program ruda({"--service", "--dir", dir.path().string()});
    ASSERT_TRUE(ruda.WaitForStatus("5006", "在线"));  // auto-login, written by the start
    platform_->PushDispatch("GROUP_AT_MESSAGE_CREATE",
                            R"({"id":"m1","content":"private words","author":{"id":"A1",)"
                            R"("member_openid":"A1"},"group_id":"G1","group_openid":"G1"})");
    ASSERT_TRUE(ruda.WaitForLine("群聊消息"));
    EXPECT_EQ(ruda.CountLines("private words"), asked ? 1 : 0) << asked;
    EXPECT_EQ(ruda.CountLines("（消息内容未写入）"), asked ? 0 : 1) << asked;
    EXPECT_EQ(ruda.Stop(SIGTERM), 0);
  }
}

// RUDA_DIR names the run directory when --dir does not; an installed copy of the program (no build
// tree above it) defaults to $XDG_DATA_HOME/ruda, which reading commands do not create.
TEST(ServiceRunDirectoryTest, RudaDirAndTheDefaultOfAnInstalledCopy) {
  TempRunDir named, other, home;
  ::setenv("RUDA_DIR", named.path().c_str(), 1);
  EXPECT_EQ(RunCommand({"setting", "set", "日志清理", "123"}).status, 0);
  EXPECT_EQ(RunCommand({"setting", "get", "日志清理", "--dir", other.path().string()}).out,
            "500\n");
  ::unsetenv("RUDA_DIR");
  EXPECT_EQ(RunCommand({"setting", "get", "日志清理", "--dir", named.path().string()}).out,
            "123\n");

  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(ProgramPath(), bin / "ruda");
  const auto data = home.path() / "data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  RunProgram(bin / "ruda", {"status"});
  RunProgram(bin / "ruda", {"account", "list"});
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_EQ(RunProgram(bin / "ruda", {"setting", "set", "日志清理", "77"}).status, 0);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(RunCommand({"setting", "get", "日志清理", "--dir", (data / "ruda").string()}).out,
            "77\n");
}

}  // namespace
}  // namespace ruda::testing
