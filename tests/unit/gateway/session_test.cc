/*
 * Runs the real Session together with a WebSocketClient, a receive WorkerPool, the frame decoder
 * and the token services against a fake platform on 127.0.0.1. One plain test checks the intent
 * masks and frame builders byte for byte. The fixture aims the token and openapi endpoints at the
 * fake, and Start builds the Session with hooks that record messages, status changes and events
 * under lock_. Tests add accounts to the bot table, log in, drop or close connections from the
 * fake side, and poll the outcome with Eventually. They judge it from the captured run-log lines,
 * the frames and requests the fake recorded, and the bot records.
 */
#include "gateway/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "gateway/frame_decoder.h"
#include "gateway/relay.h"
#include "gateway/websocket.h"
#include "support/json.h"
#include "test_support.h"

namespace ruda::gateway {
namespace {

using test_support::CapturingView;
using test_support::Eventually;

using namespace std::chrono_literals;
using accounts::BotRecord;
using accounts::BotText;

// This is only the upper bound for waits on the fake platform; a condition that already holds
// returns at once.
constexpr auto kWait = 10s;  // only a failing test waits this long
// Port 1 on loopback refuses connections, so an attempt aimed here fails quickly with "Connection
// refused", which the failure messages below quote.
constexpr char kDeadAddress[] = "ws://127.0.0.1:1/websocket";

// A gateway query answer naming an address where nothing listens.
fake::Reply DeadGateway() {
  fake::Reply reply;
  reply.body = std::string(R"({"url":")") + kDeadAddress + "\"}";
  return reply;
}

// Holds one frame the platform received. op stays -1 when the text does not parse as JSON.
struct Sent {
  int op;
  support::JsonDocument doc;
};

// The real component, pool, decoder and session against the fake platform on 127.0.0.1.
class SessionTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. platform_ is already listening when settings_ opens
  // main/setting.ini, run_log_ writes into the run directory above main, tokens_ logs through
  // run_log_, and refresher_ is built on tokens_.
  SessionTest()
      : settings_(FreshRunDir() / "main" / "setting.ini"),
        run_log_(settings_.file().parent_path().parent_path(), settings_),
        tokens_(settings_, &run_log_),
        refresher_(tokens_) {
    // Token requests and gateway queries go to the fake platform, so each account's token comes
    // from AddApp.
    settings_.Set("token", platform_.token_url(), support::kEndpointSection);
    settings_.Set("openapi", platform_.base_url(), support::kEndpointSection);
    // Every run-log line reaches view_, which the tests count with view_.Count.
    run_log_.SetView(&view_);
    // The pool decodes received frames on two to four threads. It exists before any session is
    // built.
    support::PoolOptions options;
    options.min_threads = 2;
    options.max_threads = 4;
    options.name = "receive";
    receive_pool_.Create(options);
    ws_ = std::make_unique<WebSocketClient>();
  }

  // The session is stopped first so none of its threads outlive the client, pool or refresher torn
  // down after it. The view is detached last, so no later log line reaches it.
  ~SessionTest() override {
    if (session_) session_->Stop();
    ws_.reset();
    receive_pool_.Destroy();
    refresher_.StopAll();
    session_.reset();
    run_log_.SetView(nullptr);
  }

  // The directory name includes both suite and test names, so each test's settings and run log
  // live apart.
  static std::filesystem::path FreshRunDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::path(::testing::TempDir()) /
               (std::string("session_") + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "main");
    return dir;
  }

  // Fast timing is the default, and tests may pass a variant. Every hook runs on session threads
  // and locks lock_ before touching the recorded vectors.
  void Start(SessionTiming timing = Fast()) {
    SessionHooks hooks;
    hooks.inform_error = [this](std::string_view text, std::string_view title) {
      std::lock_guard lock(lock_);
      told_.push_back(std::string(title) + ":" + std::string(text));
    };
    hooks.open_main_folder = [this] {
      std::lock_guard lock(lock_);
      ++opened_;
    };
    hooks.status_changed = [this](const BotRecord& bot, bool online) {
      std::lock_guard lock(lock_);
      statuses_.push_back(bot.appid + (online ? ":online" : ":offline"));
    };
    // Events are moved out one by one and the batch is then emptied. The hook returns true and
    // ignores the callback argument.
    hooks.pass_events = [this](std::unique_ptr<EventBatch>& batch, std::function<void()>) {
      std::lock_guard lock(lock_);
      for (std::size_t i = 0; i < batch->size(); ++i) events_.push_back(std::move((*batch)[i]));
      batch->Clear();
      return true;
    };
    session_ = std::make_unique<Session>(
        SessionContext{*ws_, bots_, tokens_, refresher_, run_log_, settings_, receive_pool_},
        std::move(hooks), timing);
    session_->Attach();
    ws_->Init();
  }

  // Heartbeats go every 30 ms. A quick reconnection waits a flat 20 ms, since first and longest
  // are equal. The forever schedule starts at 20 ms and doubles to at most 80 ms with jitter 0.2,
  // and attempts 0 puts no cap on the count.
  static SessionTiming Fast() {
    SessionTiming timing;
    timing.keep_alive_ms = 30;
    timing.reconnect.first = timing.reconnect.longest = 20ms;
    timing.retry_forever = Backoff{20ms, 2.0, 80ms, 0.2, 0};
    timing.ready_timeout = 5s;
    timing.attempt_window = 1ms;  // every attempt logged

    return timing;
  }

  // An account in the table; known to the platform unless told otherwise.
  accounts::BotPtr AddBot(const std::string& appid, int domain, int kind = accounts::kKindWebSocket,
                          bool known = true) {
    // The secret is derived from the appid; a relay account's gateway address ends with it (for
    // example "secret-51").
    const std::string secret = "secret-" + appid;
    // Passing known=false keeps the account off the platform, so its token request fails.
    if (known) platform_.AddApp(appid, secret);
    auto bot = std::make_shared<BotRecord>(appid, secret, domain, kind);
    bots_.Append(bot);
    return bot;
  }

  // What the session sent, heartbeats left out unless asked for.
  std::vector<Sent> SentFrames(bool heartbeats = false) const {
    std::vector<Sent> sent;
    for (const std::string& text : platform_.ReceivedFrames()) {
      Sent frame{-1, {}};
      if (frame.doc.Parse(text)) frame.op = frame.doc.GetInt("op");
      if (frame.op != 1 || heartbeats) sent.push_back(std::move(frame));
    }
    return sent;
  }

  std::vector<std::string> Told() const {
    std::lock_guard lock(lock_);
    return told_;
  }
  std::vector<std::string> Statuses() const {
    std::lock_guard lock(lock_);
    return statuses_;
  }

  // LoginNow returning kOk is not enough: online is set later on a session thread, so this polls
  // until the record shows 1.
  bool LoginOnline(int number) {
    if (session_->LoginNow(number) != LoginResult::kOk) return false;
    return Eventually([&] { return bots_.Find(number)->online == 1; });
  }

  // When each WebSocket upgrade to a path starting with `prefix` arrived since `since`.
  std::vector<std::chrono::steady_clock::time_point> Upgrades(
      const std::string& prefix, std::chrono::steady_clock::time_point since) const {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const fake::RecordedRequest& request : platform_.Requests()) {
      if (request.target.starts_with(prefix) && request.at >= since) at.push_back(request.at);
    }
    return at;
  }

  fake::FakePlatform platform_;
  support::Settings settings_;
  CapturingView view_;
  log::RunLog run_log_;
  accounts::BotTable bots_;
  accounts::TokenService tokens_;
  accounts::TokenRefresher refresher_;
  support::WorkerPool receive_pool_;
  std::unique_ptr<WebSocketClient> ws_;
  std::unique_ptr<Session> session_;

  // lock_ is mutable so the const accessors can lock it. It guards the four fields below, which
  // hooks write from session threads.
  mutable std::mutex lock_;
  std::vector<std::string> told_;
  int opened_ = 0;
  std::vector<std::string> statuses_;
  std::vector<Event> events_;
};

// Builds a mask from bit numbers; for example {0, 1, 10} gives 1 + 2 + 1024 = 1027.
std::int64_t BitsOr(std::initializer_list<int> bits) {
  std::int64_t value = 0;
  for (int bit : bits) value |= std::int64_t{1} << bit;
  return value;
}

// The public mask, bits 0, 1, 10, 12, 18, 19, 24 to 27, 29 and 30, sums to 1863062531, the number
// in the expected Identify text. An unknown domain such as -1 gets the public mask.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the heartbeat must write the
// integer exactly.
TEST(SessionFramesTest, FramesAndIntents) {
  EXPECT_EQ(kPrivateIntents, BitsOr({0, 1, 9, 10, 12, 19, 24, 25, 26, 27, 28, 29}));
  EXPECT_EQ(kPublicIntents, BitsOr({0, 1, 10, 12, 18, 19, 24, 25, 26, 27, 29, 30}));
  EXPECT_EQ(IntentsFor(accounts::kDomainPrivate), kPrivateIntents);
  EXPECT_EQ(IntentsFor(accounts::kDomainPublic), kPublicIntents);
  EXPECT_EQ(IntentsFor(-1), kPublicIntents);

  const std::pair<std::string, std::string> cases[] = {
      {IdentifyFrame("t0k", kPublicIntents),
       R"({"op":2,"d":{"token":"QQBot t0k","intents":1863062531,"shard":[0,1]}})"},
      {ResumeFrame("t0k", "s-1", 42),
       R"({"op":6,"d":{"token":"QQBot t0k","session_id":"s-1","seq":42}})"},
      // Before any dispatch: seq 0, still JSON.
      {ResumeFrame("t0k", "", 0), R"({"op":6,"d":{"token":"QQBot t0k","session_id":"","seq":0}})"},
      {HeartbeatFrame(0), R"({"op":1,"d":0})"},
      {HeartbeatFrame(9007199254740993), R"({"op":1,"d":9007199254740993})"},
      // A value that would break the concatenation stays one JSON string.
      {IdentifyFrame(R"(a"b\)", kPrivateIntents),
       R"({"op":2,"d":{"token":"QQBot a\"b\\","intents":1057494531,"shard":[0,1]}})"},
  };
  // Each built frame must equal its expected text exactly, including key order and escaping.
  for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
}

TEST_F(SessionTest, LoginIdentifiesWithTheDomainIntentsAndReadySetsOnline) {
  Start();
  const auto priv = AddBot("11", accounts::kDomainPrivate);
  const auto pub = AddBot("12", accounts::kDomainPublic);
  // The add-account window is open: the connection and READY lines are written.
  session_->flags().login_pending = true;
  ASSERT_TRUE(LoginOnline(1));
  // READY clears login_pending, so the second login writes no connection line and the count stays
  // at 1.
  EXPECT_FALSE(session_->flags().login_pending);
  EXPECT_EQ(view_.Count("连接成功，开始心跳"), 1);
  ASSERT_TRUE(LoginOnline(2));
  EXPECT_EQ(view_.Count("连接成功，开始心跳"), 1);

  // With heartbeats excluded, only one Identify per account is sent, each carrying the intents of
  // its own domain.
  const auto sent = SentFrames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].doc.Serialize(), IdentifyFrame(platform_.CurrentToken("11"), kPrivateIntents));
  EXPECT_EQ(sent[1].doc.Serialize(), IdentifyFrame(platform_.CurrentToken("12"), kPublicIntents));
  // After READY, each account holds a session id, its user id from the platform, a nonzero
  // connection id, and a running token refresher.
  for (const auto& bot : {priv, pub}) {
    EXPECT_FALSE(bot->Text(BotText::kSessionId).empty());
    EXPECT_EQ(bot->Text(BotText::kUserId), platform_.BotUserId(bot->appid));
    EXPECT_NE(bot->connection_id, 0u);
    EXPECT_TRUE(refresher_.Running(bot->id));
  }
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"11:online", "12:online"}));
}

TEST_F(SessionTest, HeartbeatCarriesZeroBeforeAnyDispatchThenTheLastSequence) {
  Start();
  // Connection kind 2 connects to the gateway but never identifies: no dispatch ever comes.
  AddBot("21", accounts::kDomainPublic, 2);
  ASSERT_EQ(session_->LoginNow(1), LoginResult::kOk);
  ASSERT_TRUE(platform_.WaitForFrames(1, kWait));
  // The first heartbeat carries 0 because no dispatch has arrived to set a sequence.
  EXPECT_EQ(platform_.ReceivedFrames()[0], R"({"op":1,"d":0})");
  EXPECT_TRUE(SentFrames().empty());  // no Identify
  EXPECT_EQ(bots_.Find(1)->online, 0);

  session_->TakeOffline(1);
  AddBot("22", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(2));
  // READY is sequence 1, so after these two dispatches last_seq reaches 3.
  platform_.PushDispatch("GUILD_CREATE", R"({"id":"g1","name":"n"})");
  platform_.PushDispatch("GUILD_CREATE", R"({"id":"g2","name":"n"})");
  ASSERT_TRUE(Eventually([&] { return bots_.Find(2)->last_seq >= 3; }));
  // Old frames are cleared so the next heartbeat is compared with the latest sequence.
  platform_.ClearFrames();
  ASSERT_TRUE(platform_.WaitForFrames(1, kWait));
  EXPECT_EQ(platform_.ReceivedFrames()[0], HeartbeatFrame(bots_.Find(2)->last_seq));
}

TEST_F(SessionTest, DropReconnectsWithIdentifyThenResumeOfTheLastReady) {
  Start();
  const auto bot = AddBot("31", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(1));
  platform_.PushDispatch("GUILD_CREATE", R"({"id":"g1","name":"n"})");
  ASSERT_TRUE(Eventually([&] { return bot->last_seq == 2; }));
  const std::string session_id = bot->Text(BotText::kSessionId);
  const std::uint64_t first_connection = bot->connection_id;

  platform_.ClearFrames();
  // The drop starts a reconnection round. The saved session id and sequence 2 go into the Resume,
  // and both frames use the stored token.
  platform_.DropConnections();
  ASSERT_TRUE(Eventually([&] { return SentFrames().size() >= 2; }));
  const auto sent = SentFrames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].doc.Serialize(), IdentifyFrame(bot->Text(BotText::kToken), kPublicIntents));
  EXPECT_EQ(sent[1].doc.Serialize(), ResumeFrame(bot->Text(BotText::kToken), session_id, 2));
  EXPECT_TRUE(platform_.WaitForConnections(1, kWait));
  // The new connection gets a new id, and the status hook fires no second time: the account never
  // went offline.
  EXPECT_NE(bot->connection_id, first_connection);
  EXPECT_NE(bot->connection_id, 0u);
  EXPECT_EQ(bot->online, 1);
  EXPECT_EQ(Statuses(), std::vector<std::string>{"31:online"});
  EXPECT_EQ(view_.Count(kConnectionLostText), 0);
  // The drop and the try are logged, with the account.
  EXPECT_EQ(view_.Count("账号 31 连接断开（1006"), 1);
  EXPECT_EQ(view_.Count("账号 31 第1次重连"), 1);
}

TEST_F(SessionTest, AnOversizedFrameIsLoggedWithItsAccount) {
  Start();
  AddBot("32", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(1));
  // The frame is one byte over 4 MiB (4 * 1024 * 1024 + 1 = 4194305 bytes).
  platform_.PushFrame(std::string(4 * 1024 * 1024 + 1, 'x'));  // the component's bound + 1
  EXPECT_TRUE(Eventually(
      [&] { return view_.Count("账号 32 收到超过大小上限的帧，连接已断开") == 1; }, kWait));
}

TEST_F(SessionTest, TakeOfflineWritesOfflineAndDoesNotReconnect) {
  Start();
  const auto bot = AddBot("41", accounts::kDomainPrivate);
  ASSERT_TRUE(LoginOnline(1));
  // Numbers 0 and 5 match no account, so these calls leave the online account untouched.
  session_->TakeOffline(0);
  session_->TakeOffline(5);
  EXPECT_EQ(bot->online, 1);

  // Taking an account offline clears its connection id and stops its token refresher at once. The
  // offline line is written later.
  session_->TakeOffline(1);
  EXPECT_EQ(bot->online, 0);
  EXPECT_EQ(bot->connection_id, 0u);
  EXPECT_FALSE(refresher_.Running(bot->id));
  ASSERT_TRUE(Eventually([&] { return view_.Count(kOfflineText) == 1; }));
  EXPECT_TRUE(platform_.WaitForConnections(0, kWait));
  // Several reconnection waits later nothing has come back.
  std::this_thread::sleep_for(Fast().reconnect.first * 5);
  EXPECT_EQ(platform_.ConnectionCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return session_->ThreadCount() == 0; }));
  EXPECT_EQ(view_.Count(kConnectionLostText), 0);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"41:online", "41:offline"}));
}

TEST_F(SessionTest, WebHookAccountIsOnlineAtOnceWithoutIdentify) {
  // With a custom relay set, a WebHook account connects to the relay instead of querying the
  // gateway.
  settings_.Set(support::SettingId::kCustomRelay, platform_.relay_url());
  Start();
  const auto bot = AddBot("51", accounts::kDomainPublic, accounts::kKindWebHook);
  ASSERT_EQ(session_->LoginNow(1), LoginResult::kOk);
  // A relay account is online as soon as LoginNow returns; no READY is awaited.
  EXPECT_EQ(bot->online, 1);
  EXPECT_EQ(Statuses(), std::vector<std::string>{"51:online"});
  // The relay address is the custom relay URL followed by the account's secret.
  EXPECT_EQ(bot->Text(BotText::kGateway), platform_.relay_url() + "secret-51");
  ASSERT_TRUE(platform_.WaitForFrames(2, kWait));
  // Every frame sent to the relay, heartbeats included, is a heartbeat with 0: there is no
  // Identify, and no dispatch has set a sequence.
  for (const auto& frame : SentFrames(true)) EXPECT_EQ(frame.doc.Serialize(), HeartbeatFrame(0));

  // Relay frames go through the decoder like gateway frames.
  platform_.PushDispatch("C2C_MESSAGE_CREATE",
                         R"({"id":"m1","content":"hi","author":{"user_openid":"u1","id":"u1"}})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(lock_);
    return !events_.empty();
  }));
  std::lock_guard lock(lock_);
  EXPECT_EQ(events_[0].kind, EventKind::kPrivateMessage);
  EXPECT_EQ(events_[0].bot_id, bot->id);
  EXPECT_EQ(events_[0].msg, "hi");
}

TEST_F(SessionTest, DropWhileLoginPendingGoesOfflineWithTheLostLine) {
  Start();
  const auto bot = AddBot("61", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(1));
  // With the add-account window open, a drop is not retried. The account goes offline and the
  // lost-connection line is written.
  session_->flags().login_pending = true;
  platform_.DropConnections();
  ASSERT_TRUE(Eventually([&] { return view_.Count(kConnectionLostText) == 1; }));
  EXPECT_EQ(bot->online, 0);
  EXPECT_EQ(bot->connection_id, 0u);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"61:online", "61:offline"}));
  std::this_thread::sleep_for(Fast().reconnect.first * 5);
  EXPECT_EQ(platform_.ConnectionCount(), 0u);
}

TEST_F(SessionTest, ClosedConnectionChangesNothingWhenClosingOrItsBotIsGone) {
  Start();
  // The first pass sets the closing flag; the second removes the account from the table. In both,
  // the drop must start no reconnection and leave the record untouched, so online stays 1.
  for (const bool closing : {true, false}) {
    platform_.AddApp("71", "secret-71");
    const auto bot = std::make_shared<BotRecord>("71", "secret-71", 1, 0);
    bots_.Append(bot);
    ASSERT_TRUE(LoginOnline(1));
    if (closing) {
      session_->flags().closing = true;
    } else {
      bots_.RemoveById(bot->id);
    }
    platform_.DropConnections();
    ASSERT_TRUE(Eventually([&] { return ws_->ConnectionCount() == 0; }));
    std::this_thread::sleep_for(Fast().reconnect.first * 5);
    EXPECT_EQ(platform_.ConnectionCount(), 0u) << closing;
    EXPECT_EQ(view_.Count(kOfflineText) + view_.Count(kConnectionLostText), 0) << closing;
    EXPECT_EQ(bot->online, 1) << closing;
    // Resetting the flag and removing the record lets the next pass's new record be found again as
    // number 1.
    session_->flags().closing = false;
    bots_.RemoveById(bot->id);
  }
}

TEST_F(SessionTest, ReplacedConnectionClosingChangesNothing) {
  Start();
  const auto bot = AddBot("81", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(1));
  const std::uint64_t first = bot->connection_id;
  // A second login on a live account replaces its connection. The old one closes without counting
  // as a drop.
  ASSERT_EQ(session_->LoginNow(1), LoginResult::kOk);
  const std::uint64_t second = bot->connection_id;
  EXPECT_NE(second, first);
  ASSERT_TRUE(Eventually([&] { return ws_->ConnectionCount() == 1; }));
  EXPECT_EQ(bot->connection_id, second);
  EXPECT_EQ(bot->online, 1);
  std::this_thread::sleep_for(Fast().reconnect.first * 5);
  EXPECT_EQ(platform_.ConnectionCount(), 1u);
  EXPECT_EQ(view_.Count(kOfflineText) + view_.Count(kConnectionLostText), 0);

  // A replacement that fails leaves the account offline, and the closing old connection starts
  // no reconnection.
  platform_.PushReply("GET", "/gateway", DeadGateway());
  EXPECT_EQ(session_->LoginNow(1), LoginResult::kConnectFailed);
  EXPECT_EQ(bot->connection_id, 0u);
  EXPECT_EQ(bot->online, 0);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"81:online", "81:offline"}));
  EXPECT_TRUE(platform_.WaitForConnections(0, kWait));
  std::this_thread::sleep_for(Fast().reconnect.first * 5);
  EXPECT_EQ(platform_.ConnectionCount(), 0u);
}

TEST_F(SessionTest, FailedReconnectionsGoOfflineAndReloginIsOptIn) {
  for (const bool relogin : {false, true}) {
    SCOPED_TRACE(relogin);
    settings_.Set(support::SettingId::kRelogin, relogin ? "开启" : "关闭");
    // The session is started once. Statuses and the lost-line count therefore accumulate over both
    // passes, which is why the second pass expects two lost lines and all five statuses.
    if (!session_) Start();
    const auto bot = AddBot(relogin ? "92" : "91", accounts::kDomainPublic);
    const int number = bot->bot_number;
    ASSERT_TRUE(LoginOnline(number));
    // The quick attempts use the stored address only.
    bot->SetText(BotText::kGateway, kDeadAddress);
    platform_.DropConnections();
    ASSERT_TRUE(Eventually([&] { return view_.Count(kConnectionLostText) == (relogin ? 2 : 1); }));
    if (!relogin) {
      EXPECT_EQ(bot->online, 0);
      ASSERT_TRUE(Eventually([&] { return session_->ThreadCount() == 0; }));
      EXPECT_EQ(view_.Count("掉线重登"), 0);
      continue;
    }
    // A full login queries the gateway again and comes back online.
    ASSERT_TRUE(Eventually([&] { return bot->online == 1; }));
    EXPECT_EQ(view_.Count("掉线重登：第1次登录"), 1);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"91:online", "91:offline", "92:online",
                                                    "92:offline", "92:online"}));
  }
}

TEST_F(SessionTest, TakeOfflineEndsARelogin) {
  settings_.Set(support::SettingId::kRelogin, "开启");
  Start();
  const auto bot = AddBot("95", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(1));
  bot->SetText(BotText::kGateway, kDeadAddress);
  // SetReply is used here instead of PushReply. The gateway keeps naming the dead address, so the
  // relogin is still failing when the third login line appears.
  platform_.SetReply("GET", "/gateway", DeadGateway());
  platform_.DropConnections();
  ASSERT_TRUE(Eventually([&] { return view_.Count("掉线重登：第3次登录") == 1; }));
  session_->TakeOffline(1);
  ASSERT_TRUE(Eventually([&] { return session_->ThreadCount() == 0; }));
  EXPECT_EQ(bot->online, 0);
}

TEST_F(SessionTest, FailedConnectionTellsTheOperatorByKind) {
  struct Case {
    int kind;
    const char* scheme;
    const char* custom;  // the stored custom relay address
    std::vector<std::string> told;
    int opened;
  };
  // The official relay points at the dead port, so scheme 1 fails with a refused connection.
  const std::string dead_relay = "ws://127.0.0.1:1/ws/";
  settings_.Set("relay_official", dead_relay, support::kEndpointSection);
  // The step that failed, below the message.
  const std::string refused = "\r\n原因：tcp_connect: Connection refused";
  // Gateway accounts and relay accounts without a custom address each show a message that names
  // the refused step. Kind 2 is treated like a relay. With a custom address set, nothing is shown
  // and the main folder opens once. Scheme 2 has no cloud1 address, so its message has no reason
  // line.
  const Case cases[] = {
      {accounts::kKindWebSocket, "0", "", {"登录失败:与腾讯服务器通讯失败" + refused}, 0},
      {accounts::kKindWebHook, "1", "", {"登录失败:与WebHook服务器通讯失败" + refused}, 0},
      {accounts::kKindWebHook, "0", "ws://127.0.0.1:1/ws/", {}, 1},
      {2, "0", "", {"登录失败:与WebHook服务器通讯失败" + refused}, 0},
      // A scheme whose relay has no address fails the same way.
      {accounts::kKindWebHook, "2", "", {"登录失败:与WebHook服务器通讯失败"}, 0},
      {accounts::kKindWebHook, "2", "ws://127.0.0.1:1/ws/", {}, 1},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    settings_.Set(support::SettingId::kRelayScheme, c.scheme);
    settings_.Set(support::SettingId::kCustomRelay, c.custom);
    // Only gateway accounts query /gateway, so the dead reply is queued just for them.
    if (c.kind != accounts::kKindWebHook) {
      platform_.PushReply("GET", "/gateway", DeadGateway());
    }
    // Appids run "100", "101", and so on, by table size, keeping each case's account distinct on
    // the platform.
    const auto bot = AddBot("10" + std::to_string(bots_.Count()), 1, c.kind);
    {
      std::lock_guard lock(lock_);
      told_.clear();
      opened_ = 0;
    }
    EXPECT_EQ(session_->LoginNow(bot->bot_number), LoginResult::kConnectFailed);
    EXPECT_EQ(Told(), c.told);
    std::lock_guard lock(lock_);
    EXPECT_EQ(opened_, c.opened);
    EXPECT_EQ(bot->connection_id, 0u);
  }
}

// The scheme is set before Start, so WebHook accounts use the dead official relay.
TEST_F(SessionTest, LoginAllGoesOnAfterARefusedConnectionAndStopsWithoutAddress) {
  settings_.Set(support::SettingId::kRelayScheme, "1");
  settings_.Set("relay_official", "ws://127.0.0.1:1/ws/", support::kEndpointSection);
  Start();
  const auto first = AddBot("201", accounts::kDomainPublic);
  AddBot("202", accounts::kDomainPublic, accounts::kKindWebHook);  // relay refused
  const auto third = AddBot("203", accounts::kDomainPrivate);
  AddBot("204", accounts::kDomainPrivate, accounts::kKindWebSocket, false);  // no token
  const auto fifth = AddBot("205", accounts::kDomainPrivate);
  session_->LoginAllNow();
  // The refused relay account shows one message but does not stop the run. The unknown account
  // gets no token, and the run stops there: the fifth account is never connected and never gets a
  // token.
  EXPECT_TRUE(Eventually([&] { return first->online == 1 && third->online == 1; }));
  EXPECT_EQ(Told(),
            std::vector<std::string>{
                "登录失败:与WebHook服务器通讯失败\r\n原因：tcp_connect: Connection refused"});
  EXPECT_EQ(fifth->connection_id, 0u);
  EXPECT_EQ(fifth->Text(BotText::kToken), "");
}

TEST_F(SessionTest, AFailedTokenRequestAtStartIsRetriedWhenReloginIsOn) {
  settings_.Set(support::SettingId::kRelogin, "开启");
  Start();
  const auto bot = AddBot("221", accounts::kDomainPublic);
  // One failed token request makes LoginNow return kNoAddress. With relogin on, the retry then
  // succeeds.
  platform_.PushReply("POST", "/app/getAppAccessToken", fake::Reply{500, "{}", {}});
  EXPECT_EQ(session_->LoginNow(1), LoginResult::kNoAddress);
  EXPECT_TRUE(Eventually([&] { return bot->online == 1; }, kWait));
  EXPECT_GE(view_.Count("掉线重登：第1次登录 221"), 1);
}

TEST_F(SessionTest, LoginAllGoesOnAfterARelaySchemeWithoutAddress) {
  settings_.Set(support::SettingId::kRelayScheme,
                "2");  // the first cloud relay, not configured here
  Start();
  const auto relay = AddBot("211", accounts::kDomainPublic, accounts::kKindWebHook);
  const auto gateway = AddBot("212", accounts::kDomainPublic);
  session_->LoginAllNow();
  EXPECT_TRUE(Eventually([&] { return gateway->online == 1; }));
  // The relay account without an address shows the failure message without a reason and writes the
  // no-address line. The gateway account still logs in.
  EXPECT_EQ(Told(), std::vector<std::string>{"登录失败:与WebHook服务器通讯失败"});
  EXPECT_EQ(view_.Count("当前WebHook方案没有配置转发地址"), 1);
  EXPECT_EQ(relay->connection_id, 0u);
}

TEST_F(SessionTest, StopEndsEveryThreadAndRefusesNewOnes) {
  settings_.Set(support::SettingId::kRelogin, "开启");
  Start();
  const auto bot = AddBot("301", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(1));
  bot->SetText(BotText::kGateway, kDeadAddress);
  platform_.SetReply("GET", "/gateway", DeadGateway());
  platform_.DropConnections();
  ASSERT_TRUE(Eventually([&] { return view_.Count("掉线重登") >= 1; }));
  // Stop returns with no threads left, and a Login afterwards starts none.
  session_->Stop();
  EXPECT_EQ(session_->ThreadCount(), 0);
  session_->Login(1);
  EXPECT_EQ(session_->ThreadCount(), 0);
}

TEST_F(SessionTest, AConnectionClosedBeforeReadyIsAFailedAttemptOfTheSameRound) {
  // A plain close and a code worth retrying: three attempts, each after the wait, then offline.
  Start();
  // round counts the lost lines, which accumulate over both codes.
  int round = 0;
  for (const std::uint16_t code : {fake::FakePlatform::kPlainClose, std::uint16_t{4009}}) {
    SCOPED_TRACE(code);
    ++round;
    // The login connection must succeed; only connections made after the drop are closed after the
    // hello, with this round's code.
    platform_.CloseAfterHello(std::nullopt);
    const auto bot = AddBot("50" + std::to_string(code), accounts::kDomainPublic);
    ASSERT_TRUE(LoginOnline(bot->bot_number));
    const std::string appid = bot->appid;
    platform_.CloseAfterHello(code);
    const auto since = std::chrono::steady_clock::now();
    platform_.DropConnections();
    ASSERT_TRUE(Eventually([&] { return view_.Count(kConnectionLostText) == round; }, kWait));
    ASSERT_TRUE(Eventually([&] { return session_->ThreadCount() == 0; }));
    std::this_thread::sleep_for(Fast().reconnect.first * 5);
    const auto upgrades = Upgrades("/websocket", since);
    // The round makes three attempts in all, matching the three attempts of the quick reconnection
    // policy, and each one waits at least 20 ms after the one before.
    ASSERT_EQ(upgrades.size(), 3u);
    for (std::size_t i = 1; i < upgrades.size(); ++i) {
      EXPECT_GE(upgrades[i] - upgrades[i - 1], Fast().reconnect.first);
    }
    for (const char* nth : {"第1次重连", "第2次重连", "第3次重连"}) {
      EXPECT_EQ(view_.Count("账号 " + appid + " " + nth), 1) << nth;
    }
    EXPECT_EQ(view_.Count("第4次重连"), 0);
    EXPECT_EQ(bot->online, 0);
    EXPECT_EQ(bot->connection_id, 0u);
    EXPECT_EQ(Statuses().back(), appid + ":offline");
    bots_.RemoveById(bot->id);
  }
}

TEST_F(SessionTest, ARefusingCloseCodeEndsTheRoundAtOnce) {
  Start();
  const auto bot = AddBot("510", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(1));
  // 4004 is a refusing code: the round ends after its first attempt, with no wait and no second
  // attempt.
  platform_.CloseAfterHello(4004);
  const auto since = std::chrono::steady_clock::now();
  platform_.DropConnections();
  ASSERT_TRUE(Eventually([&] { return view_.Count(kConnectionLostText) == 1; }, kWait));
  EXPECT_EQ(view_.Count("账号 510 被平台拒绝连接（4004 鉴权失败"), 1);
  ASSERT_TRUE(Eventually([&] { return session_->ThreadCount() == 0; }));
  std::this_thread::sleep_for(Fast().reconnect.first * 5);
  EXPECT_EQ(Upgrades("/websocket", since).size(), 1u);
  EXPECT_EQ(view_.Count("第2次重连"), 0);
  EXPECT_EQ(bot->online, 0);
  // The account's last error keeps the refusing code.
  EXPECT_NE(bot->Text(BotText::kLastError).find("4004"), std::string::npos);
  // Given up: the line after says how "掉线重启" would have kept it trying.
  EXPECT_EQ(view_.Count("账号 510 " + std::string(kNotRetryingText)), 1);
  EXPECT_FALSE(session_->Retrying(bot->id));
}

TEST_F(SessionTest, AtLoginARefusalIsNamedAndNotRetried) {
  Start();
  AddBot("515", accounts::kDomainPublic);
  // 4914 is fatal. LoginNow still returns kOk because the socket connected, and the close arrives
  // afterwards.
  platform_.CloseAfterHello(4914);
  EXPECT_EQ(session_->LoginNow(1), LoginResult::kOk);  // connected; the close follows
  ASSERT_TRUE(Eventually([&] { return view_.Count("被平台拒绝连接（4914 机器人已下架") == 1; }));
  std::this_thread::sleep_for(Fast().reconnect.first * 5);
  EXPECT_EQ(view_.Count("重连") + view_.Count("掉线重登"), 0);
  EXPECT_EQ(platform_.ConnectionCount(), 0u);
  // A bot the platform bars is not helped by "掉线重启": no line suggests it.
  EXPECT_EQ(view_.Count(std::string(kNotRetryingText)), 0);
}

TEST_F(SessionTest, WithReloginOnARefusedIdentityIsTriedWithANewTokenAfterGrowingWaits) {
  settings_.Set(support::SettingId::kRelogin, "开启");
  SessionTiming timing = Fast();
  // Jitter 0 makes the waits exact: 40, 80, 160, 320, 320 ms.
  timing.retry_forever = Backoff{40ms, 2.0, 320ms, 0.0, 0};
  Start(timing);
  const auto bot = AddBot("520", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(1));
  platform_.CloseAfterHello(4004);
  const auto since = std::chrono::steady_clock::now();
  platform_.DropConnections();
  ASSERT_TRUE(Eventually([&] { return Upgrades("/websocket", since).size() >= 5; }, kWait));
  EXPECT_TRUE(session_->Retrying(bot->id));
  // Once five attempts are seen, connections are let through so the account recovers and the round
  // ends.
  platform_.CloseAfterHello(std::nullopt);
  ASSERT_TRUE(Eventually([&] { return bot->online == 1 && session_->ThreadCount() == 0; }, kWait));
  EXPECT_FALSE(session_->Retrying(bot->id));

  // The waits grow: the n-th is at least 40 ms doubled n-1 times, at most 320 ms (a loaded machine
  // only lengthens a wait, so each is held to its own lower bound, not to the one before it).
  const auto upgrades = Upgrades("/websocket", since);
  for (std::size_t i = 1; i < upgrades.size(); ++i) {
    // The shift is capped at 4. For i = 1 to 4 the floor is 40, 80, 160, 320 ms, and from i = 5 it
    // is min(640, 320) = 320 ms. The 5 ms slack absorbs timer rounding, and 2 s bounds scheduling
    // delay on a loaded machine.
    const auto least =
        std::min<std::chrono::milliseconds>(40ms * (1 << std::min<std::size_t>(i - 1, 4)), 320ms);
    EXPECT_GE(upgrades[i] - upgrades[i - 1], least - 5ms) << i;
    EXPECT_LE(upgrades[i] - upgrades[i - 1], 320ms + 2s) << i;
  }
  // Every attempt after the refusal fetched a token first.
  std::vector<std::string> order;
  for (const fake::RecordedRequest& request : platform_.Requests()) {
    if (request.at < since) continue;
    if (request.target == "/app/getAppAccessToken") order.push_back("token");
    if (request.target.starts_with("/websocket")) order.push_back("connect");
  }
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "connect");  // the quick attempt with the stored token
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i] == "connect") {
      EXPECT_EQ(order[i - 1], "token") << i;
    }
  }
  // Each refused attempt logs its refusal. The quick-reconnect count never reaches 2 because the
  // refusal ends that round.
  EXPECT_GE(view_.Count("被平台拒绝连接（4004"), 2);
  EXPECT_EQ(view_.Count("第2次重连"), 0);
}

TEST_F(SessionTest, ARelayConnectionIsEstablishedByItsFirstFrame) {
  settings_.Set(support::SettingId::kCustomRelay, platform_.relay_url());
  Start();
  const auto bot = AddBot("530", accounts::kDomainPublic, accounts::kKindWebHook);
  ASSERT_EQ(session_->LoginNow(1), LoginResult::kOk);
  EXPECT_EQ(bot->online, 1);  // at once, as a relay is
  // A heartbeat, answered by the relay: the connection has had its first frame.
  ASSERT_TRUE(Eventually([&] { return platform_.ReceivedFrames().size() >= 2; }, kWait));

  // Its drop is retried at once; the new connections close before any frame, so each later
  // attempt waits.
  platform_.CloseAfterHello(fake::FakePlatform::kPlainClose);
  const auto since = std::chrono::steady_clock::now();
  platform_.DropConnections();
  ASSERT_TRUE(Eventually([&] { return view_.Count(kConnectionLostText) == 1; }, kWait));
  ASSERT_TRUE(Eventually([&] { return session_->ThreadCount() == 0; }));
  const auto upgrades = Upgrades("/ws/", since);
  ASSERT_EQ(upgrades.size(), 3u);
  // The first retry comes within 20 ms of the drop because the dropped connection had had a frame.
  // The later connections close before any frame, so each of them waits.
  EXPECT_LT(upgrades[0] - since, Fast().reconnect.first);
  for (std::size_t i = 1; i < upgrades.size(); ++i) {
    EXPECT_GE(upgrades[i] - upgrades[i - 1], Fast().reconnect.first) << i;
  }
  EXPECT_EQ(bot->online, 0);

  // A login whose relay closes before any frame is a failed login, not the start of a round.
  const auto login = std::chrono::steady_clock::now();
  // The relay closes this login's connection before any frame. That makes it a failed login, so it
  // leaves exactly one upgrade and no round.
  session_->LoginNow(1);
  ASSERT_TRUE(Eventually([&] { return bot->connection_id == 0u && bot->online == 0; }, kWait));
  std::this_thread::sleep_for(Fast().reconnect.first * 5);
  EXPECT_EQ(Upgrades("/ws/", login).size(), 1u);
  EXPECT_EQ(view_.Count("第4次重连") + view_.Count("掉线重登"), 0);
}

TEST_F(SessionTest, AStormOfAttemptsGetsOneLineForTheRoundWithItsCount) {
  settings_.Set(support::SettingId::kRelogin, "开启");
  SessionTiming timing = Fast();
  // Flat 10 ms waits with a one-minute attempt window create a burst of attempts inside a single
  // logging window.
  timing.retry_forever = Backoff{10ms, 1.0, 10ms, 0.0, 0};
  timing.attempt_window = std::chrono::minutes(1);
  Start(timing);
  const auto bot = AddBot("540", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(1));
  platform_.CloseAfterHello(fake::FakePlatform::kPlainClose);
  const auto since = std::chrono::steady_clock::now();
  platform_.DropConnections();
  ASSERT_TRUE(Eventually([&] { return Upgrades("/websocket", since).size() >= 8; }, kWait));
  platform_.CloseAfterHello(std::nullopt);
  ASSERT_TRUE(Eventually([&] { return bot->online == 1 && session_->ThreadCount() == 0; }, kWait));
  const int attempts = static_cast<int>(Upgrades("/websocket", since).size());
  // Only the first three attempts are logged; no later attempt adds a reconnect or relogin line.
  EXPECT_EQ(view_.Count("第1次重连") + view_.Count("第2次重连") + view_.Count("第3次重连"), 3);
  EXPECT_EQ(view_.Count("次重连") + view_.Count("掉线重登"), 3);
  // The recovery line carries the total number of upgrades since the drop, however many went
  // unlogged.
  EXPECT_EQ(view_.Count("账号 540 已恢复连接，本轮共尝试" + std::to_string(attempts) + "次"), 1);
}

TEST_F(SessionTest, FramesAfterTheReceivePoolStoppedAreDroppedWithOneLine) {
  Start();
  const auto bot = AddBot("401", accounts::kDomainPublic);
  ASSERT_TRUE(LoginOnline(1));
  // With the receive pool gone, incoming frames have nowhere to be decoded.
  receive_pool_.Destroy();
  const std::int64_t seq = bot->last_seq;
  for (int i = 0; i < 3; ++i) platform_.PushDispatch("GUILD_CREATE", R"({"id":"g","name":"n"})");
  // Three frames are dropped, yet only one drop line is written.
  ASSERT_TRUE(Eventually([&] { return view_.Count("丢弃一帧") == 1; }));
  EXPECT_EQ(bot->last_seq, seq);  // nothing was decoded
}

}  // namespace
}  // namespace ruda::gateway
