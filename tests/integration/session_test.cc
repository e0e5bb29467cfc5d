// The real program, headless, logging accounts in against the fake platform: Identify, heartbeats,
// READY, the status lines, a dropped connection resumed, a WebHook relay account, the restart
// after the fourth invalid session, and a gateway that closes every connection right after Hello.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "fake_platform.h"
#include "platform_run.h"
#include "program.h"
#include "support/json.h"

namespace ruda::testing {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;

constexpr char kAnnouncement[] = "请不要将此程序用于违法用途，网络不是法外之地!!!";

struct Frame {
  int op = -1;
  support::JsonDocument doc;
};

std::vector<Frame> ParseFrames(const std::vector<std::string>& texts) {
  std::vector<Frame> frames;
  for (const std::string& text : texts) {
    Frame frame;
    if (frame.doc.Parse(text)) frame.op = frame.doc.GetInt("op");
    frames.push_back(std::move(frame));
  }
  return frames;
}

class HeadlessSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Heartbeats every 100 ms instead of 5 s.
    ::setenv("RUDA_KEEPALIVE_MS", "100", 1);
  }
  void TearDown() override { ::unsetenv("RUDA_KEEPALIVE_MS"); }

  // A host started with auto-login, the settings and one account, once the account is online;
  // nullptr when it did not come online.
  std::unique_ptr<Program> StartOnline(
      PlatformRunDir& dir, const std::string& appid, const std::string& domain,
      const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    bool ready = dir.Set("自动登录", "开启") && dir.AddAccount(appid, "secret", domain);
    for (const auto& [key, value] : settings) ready = ready && dir.Set(key, value);
    if (!ready) return nullptr;
    auto ruda = std::make_unique<Program>(dir.HeadlessArgs());
    if (!ruda->WaitForStatus(appid, "在线")) return nullptr;
    return ruda;
  }

  fake::FakePlatform platform_;
};

TEST_F(HeadlessSessionTest, AutoLoginIdentifiesBeatsAndComesOnline) {
  PlatformRunDir dir(platform_);
  ASSERT_TRUE(dir.Set("自动登录", "开启"));
  ASSERT_TRUE(dir.Set("webhook", platform_.relay_url()));
  ASSERT_TRUE(dir.AddAccount("1001", "public-secret", "public"));
  ASSERT_TRUE(dir.AddAccount("1002", "private-secret", "private"));
  ASSERT_TRUE(dir.AddAccount("1003", "relay-secret", "public", "webhook"));

  Program ruda(dir.HeadlessArgs());
  for (const char* appid : {"1001", "1002", "1003"}) {
    EXPECT_TRUE(ruda.WaitForStatus(appid, "在线")) << appid;
  }
  ASSERT_TRUE(platform_.WaitForConnections(3, 10s));
  // A beat from the relay, which sent no dispatch, and one from a gateway after READY.
  const auto beats_seen = [&] {
    bool zero = false, later = false;
    for (const Frame& frame : ParseFrames(platform_.ReceivedFrames())) {
      if (frame.op != 1) continue;
      zero = zero || frame.doc.Serialize() == R"({"op":1,"d":0})";
      later = later || frame.doc.GetInt("d") >= 1;
    }
    return zero && later;
  };
  EXPECT_TRUE(Eventually(beats_seen));

  // One Identify per gateway account, none from the relay account.
  std::multiset<std::string> intents;
  for (const Frame& frame : ParseFrames(platform_.ReceivedFrames())) {
    if (frame.op != 2) continue;
    intents.insert(frame.doc.GetText("d.intents"));
    EXPECT_EQ(frame.doc.Serialize("d.shard"), "[0,1]");
    EXPECT_TRUE(frame.doc.GetText("d.token").starts_with("QQBot ")) << frame.doc.Serialize();
  }
  EXPECT_EQ(intents, (std::multiset<std::string>{"1057494531", "1863062531"}));

  // A group message reaches every connection, the relay's included, and each account logs it
  // decoded: event, group, sender, content with the bot's mention stripped.
  platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                         R"({"id":"M9","content":" 天气 \u003c3","author":{"id":"U9",)"
                         R"("member_openid":"U9"},"group_id":"G9","group_openid":"G9"})");
  const std::string logged = "\t群聊消息\tG9\t\tU9\t天气 <3";
  EXPECT_TRUE(ruda.WaitForLines(logged, 3, 10s));
  EXPECT_EQ(ruda.CountLines(logged), 3);

  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

TEST_F(HeadlessSessionTest, DroppedConnectionSendsIdentifyThenResumeOfLastReady) {
  PlatformRunDir dir(platform_);
  ASSERT_TRUE(dir.Set("自动登录", "开启"));
  ASSERT_TRUE(dir.AddAccount("2001", "secret", "private"));
  // --debug: every received frame is logged, READY with its session id among them.
  Program ruda(dir.HeadlessArgs({"--debug"}));
  ASSERT_TRUE(ruda.WaitForStatus("2001", "在线"));

  std::string session_id;
  const std::regex session_pattern(R"re("session_id":\s*"([^"]+)")re");
  for (const std::string& line : ruda.Lines()) {
    std::smatch match;
    if (line.find("READY") != std::string::npos &&
        std::regex_search(line, match, session_pattern)) {
      session_id = match[1];
    }
  }
  ASSERT_FALSE(session_id.empty());

  platform_.ClearFrames();
  platform_.DropConnections();
  std::vector<Frame> sent;
  Eventually([&] {
    sent.clear();
    for (Frame& frame : ParseFrames(platform_.ReceivedFrames())) {
      if (frame.op != 1) sent.push_back(std::move(frame));
    }
    return sent.size() >= 2;
  });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].op, 2);
  EXPECT_EQ(sent[0].doc.GetText("d.intents"), "1057494531");
  EXPECT_EQ(sent[1].op, 6);
  EXPECT_EQ(sent[1].doc.GetText("d.session_id"), session_id);
  EXPECT_GE(sent[1].doc.GetInt("d.seq"), 1);
  EXPECT_EQ(sent[1].doc.GetText("d.token"), sent[0].doc.GetText("d.token"));
  // Still online: no offline status and no lost-connection line.
  EXPECT_TRUE(ruda.WaitForLine("RESUMED", 10s));
  EXPECT_EQ(ruda.CountStatus("2001", "离线"), 0);
  EXPECT_EQ(ruda.CountLines("与腾讯服务器连接失败"), 0);
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

TEST_F(HeadlessSessionTest, FourthInvalidSessionRestartsTheProgram) {
  PlatformRunDir dir(platform_);
  ASSERT_TRUE(dir.Set("自动登录", "开启"));
  ASSERT_TRUE(dir.AddAccount("3001", "secret", "public"));
  Program ruda(dir.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("3001", "在线"));
  ASSERT_EQ(ruda.CountLines(kAnnouncement), 1);

  for (int i = 0; i < 3; ++i) platform_.SendInvalidSession();
  // Three are logged and change nothing else.
  ruda.WaitForLines("发送代码有误", 3, 10s);
  ASSERT_EQ(ruda.CountLines("发送代码有误"), 3);
  EXPECT_EQ(ruda.CountLines(kAnnouncement), 1);

  platform_.SendInvalidSession();
  // The same process id runs the program again from its start, and logs in again.
  ruda.WaitForLines(kAnnouncement, 2, 20s);
  EXPECT_EQ(ruda.CountLines(kAnnouncement), 2);
  EXPECT_TRUE(ruda.WaitForStatus("3001", "在线", 2));
  // The old run said why it restarted.
  EXPECT_EQ(ruda.CountLines("账号 3001 第4次收到无效会话（op 9），重启框架"), 1);
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

// When each gateway connection was asked for since `since`.
std::vector<std::chrono::steady_clock::time_point> GatewayUpgrades(
    const fake::FakePlatform& platform, std::chrono::steady_clock::time_point since) {
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const fake::RecordedRequest& request : platform.Requests()) {
    if (request.target.starts_with("/websocket") && request.at >= since) at.push_back(request.at);
  }
  return at;
}

TEST_F(HeadlessSessionTest, AGatewayClosingRightAfterHelloGetsThreeAttemptsThreeSecondsApart) {
  PlatformRunDir dir(platform_);
  const auto ruda = StartOnline(dir, "4001", "public");
  ASSERT_TRUE(ruda);

  platform_.CloseAfterHello(fake::FakePlatform::kPlainClose);
  const auto since = std::chrono::steady_clock::now();
  platform_.DropConnections();
  ASSERT_TRUE(ruda->WaitForLine("与腾讯服务器连接失败，请重新登录！", 15s));
  EXPECT_TRUE(ruda->WaitForStatus("4001", "离线"));
  std::this_thread::sleep_for(4s);  // longer than a wait: nothing follows
  const auto upgrades = GatewayUpgrades(platform_, since);
  ASSERT_EQ(upgrades.size(), 3u);
  for (std::size_t i = 1; i < upgrades.size(); ++i) {
    EXPECT_GE(upgrades[i] - upgrades[i - 1], 2900ms) << i;
    EXPECT_LE(upgrades[i] - upgrades[i - 1], 4500ms) << i;
  }
  EXPECT_EQ(ruda->CountLines("账号 4001 第3次重连"), 1);
  EXPECT_EQ(ruda->CountLines("第4次重连"), 0);
  EXPECT_EQ(ruda->CountLines("与腾讯服务器连接失败，请重新登录！"), 1);
  EXPECT_EQ(ruda->Stop(SIGTERM), 0);
}

TEST_F(HeadlessSessionTest, AGatewayRefusingTheTokenEndsTheRoundAtOnce) {
  PlatformRunDir dir(platform_);
  const auto ruda = StartOnline(dir, "4002", "private");
  ASSERT_TRUE(ruda);

  platform_.CloseAfterHello(4004);
  const auto since = std::chrono::steady_clock::now();
  platform_.DropConnections();
  ASSERT_TRUE(ruda->WaitForLine("与腾讯服务器连接失败，请重新登录！", 10s));
  EXPECT_EQ(ruda->CountLines("账号 4002 被平台拒绝连接（4004 鉴权失败"), 1);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(GatewayUpgrades(platform_, since).size(), 1u);
  EXPECT_EQ(ruda->CountLines("第2次重连"), 0);
  EXPECT_EQ(ruda->Stop(SIGTERM), 0);
}

TEST_F(HeadlessSessionTest, WithReloginOnTheWaitsGrowAndStayBounded) {
  PlatformRunDir dir(platform_);
  const auto ruda = StartOnline(dir, "4003", "public", {{"掉线重启", "开启"}});
  ASSERT_TRUE(ruda);

  platform_.CloseAfterHello(fake::FakePlatform::kPlainClose);
  const auto since = std::chrono::steady_clock::now();
  platform_.DropConnections();
  // Waits of 1, 2, 4, 8 s less up to a fifth: five attempts by 15 s, the sixth not before 24 s.
  std::this_thread::sleep_for(16s);
  const auto upgrades = GatewayUpgrades(platform_, since);
  ASSERT_EQ(upgrades.size(), 5u);
  for (std::size_t i = 1; i < upgrades.size(); ++i) {
    const auto gap = upgrades[i] - upgrades[i - 1];
    const auto step = std::chrono::milliseconds(1000 << (i - 1));
    EXPECT_GE(gap, step * 8 / 10 - 50ms) << i;
    EXPECT_LE(gap, step + 1500ms) << i;
  }
  // Lines for the first attempts only; the round keeps the count.
  EXPECT_EQ(ruda->CountLines("次重连") + ruda->CountLines("掉线重登"), 3);

  platform_.CloseAfterHello(std::nullopt);
  EXPECT_EQ(ruda->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ruda::testing
