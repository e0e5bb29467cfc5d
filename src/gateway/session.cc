#include "gateway/session.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "gateway/relay.h"
#include "support/json.h"

namespace ruda::gateway {
namespace {

using accounts::BotPtr;
using accounts::BotRecord;
using accounts::BotText;

constexpr std::string_view kFrameworkEvent = "框架";
constexpr std::string_view kErrorEvent = "错误";
constexpr std::string_view kOfflineEvent = "下线";
constexpr std::string_view kLoginEvent = "登录";

// What ended a connection the account was online on.
std::string DropText(int code, const std::string& reason) {
  switch (code) {
    case 1009:
      return "收到超过大小上限的帧，连接已断开";
    case 1007:
      return "收到不是有效UTF-8的帧，连接已断开";
    default:
      return "连接断开（" + std::to_string(code) + (reason.empty() ? "" : " " + reason) + "）";
  }
}

std::string TokenText(std::string_view token) {
  std::string text = "QQBot ";
  text += token;
  return text;
}

}  // namespace

std::int64_t IntentsFor(int domain) {
  return domain == accounts::kDomainPrivate ? kPrivateIntents : kPublicIntents;
}

std::string IdentifyFrame(std::string_view token, std::int64_t intents) {
  support::JsonDocument doc;
  doc.Reset();
  doc.SetInt("op", 2);
  doc.SetText("d.token", TokenText(token));
  doc.SetInt64("d.intents", intents);
  doc.SetJson("d.shard", "[0,1]");
  return doc.Serialize();
}

std::string ResumeFrame(std::string_view token, std::string_view session_id, std::int64_t seq) {
  support::JsonDocument doc;
  doc.Reset();
  doc.SetInt("op", 6);
  doc.SetText("d.token", TokenText(token));
  doc.SetText("d.session_id", session_id);
  doc.SetInt64("d.seq", seq);
  return doc.Serialize();
}

std::string HeartbeatFrame(std::int64_t seq) {
  support::JsonDocument doc;
  doc.Reset();
  doc.SetInt("op", 1);
  doc.SetInt64("d", seq);
  return doc.Serialize();
}

Session::Session(SessionContext context, FrameHandler decode, SessionHooks hooks,
                 SessionTiming timing)
    : ws_(context.ws),
      bots_(context.bots),
      tokens_(context.tokens),
      refresher_(context.refresher),
      log_(context.run_log),
      settings_(context.settings),
      receive_pool_(context.receive_pool),
      decode_(std::move(decode)),
      hooks_(std::move(hooks)),
      timing_(timing) {}

Session::~Session() { Stop(); }

void Session::Attach() {
  ws_.OnClose([this](int id, int code, const std::string& reason) { OnClosed(id, code, reason); });
  ws_.OnReceiveWS([this](int id, std::string_view payload) { OnFrame(id, payload); });
  ws_.OnReceiveIdle([this](int id) { return OnReceiveIdle(id); });
  ws_.OnKeepAlive([this](int id) { OnKeepAlive(id); });
}

// --- login ---

LoginResult Session::LoginNow(int bot_number) {
  const BotPtr bot = bots_.Find(bot_number);
  if (!bot) return LoginResult::kNoAccount;
  // A login of its own replaces any re-login still trying for the account.
  BumpGeneration(bot->id);
  const LoginResult result = RunLogin(bot, false);
  RetryFailedStart(bot, result);
  return result;
}

void Session::Login(int bot_number) {
  Spawn([this, bot_number] { LoginNow(bot_number); });
}

void Session::LoginAllNow() {
  const int count = bots_.Count();
  for (int number = 1; number <= count; ++number) {
    const BotPtr bot = bots_.Find(number);
    if (!bot) break;
    BumpGeneration(bot->id);
    const LoginResult result = RunLogin(bot, false);
    RetryFailedStart(bot, result);
    if (result == LoginResult::kNoAddress || result == LoginResult::kNoToken) break;
  }
}

void Session::LoginAll() {
  Spawn([this] { LoginAllNow(); });
}

LoginResult Session::RunLogin(const BotPtr& bot, bool quiet) {
  // Closing has begun: no login starts, and one under way gives up quietly.
  if (Stopping()) return LoginResult::kNoAddress;
  tokens_.FetchToken(*bot);
  Spawn([this, bot] { tokens_.FetchBotInfo(*bot); });

  const std::string address =
      tokens_.GatewayAddress(*bot, [this] { return RelayAddress(settings_); });
  if (address.empty() && bot->kind == accounts::kKindWebHook && !Stopping()) {
    // The relay scheme names no address: a relay that cannot be reached, not a refused token.
    log_.Log(std::string(kErrorEvent), "当前WebHook方案没有配置转发地址", log::kRed, "", "", "");
    bot->SetText(BotText::kLastError, "当前WebHook方案没有配置转发地址");
    ReportConnectFailure(*bot, quiet);
    return LoginResult::kConnectFailed;
  }
  if (address.empty()) return LoginResult::kNoAddress;

  const int id = Connect(*bot, address);
  if (id == 0) {
    if (!Stopping()) {
      // Not the address: a relay's carries the secret.
      bot->SetText(BotText::kLastError, std::string(kServerUnreachableText));
      ReportConnectFailure(*bot, quiet);
    }
    return LoginResult::kConnectFailed;
  }
  // Written here, not from the component's connected callback: that may run after Connect has
  // returned, when this login may already have cleared the flag.
  if (flags_.login_pending) {
    log_.Log(std::string(kFrameworkEvent), std::string(kConnectedText), log::kGreen, "", "", "");
  }

  tokens_.FetchToken(*bot);
  refresher_.Start(bot);
  if (bot->Text(BotText::kToken).empty()) {
    refresher_.Stop(bot->id);
    // Not marked as replaced: its closed callback writes "离线成功！".
    std::uint64_t expected = static_cast<std::uint64_t>(id);
    bot->connection_id.compare_exchange_strong(expected, 0);
    ws_.Disconnect(id);
    return LoginResult::kNoToken;
  }

  if (bot->kind == accounts::kKindWebSocket) SendIdentify(*bot, id);
  if (hooks_.show_main_window) hooks_.show_main_window();
  if (bot->kind == accounts::kKindWebHook) {
    // No READY comes from a relay.
    bot->online = 1;
    ReportStatus(*bot);
    Wake();
  }
  flags_.login_pending = false;
  return LoginResult::kOk;
}

void Session::RetryFailedStart(const BotPtr& bot, LoginResult result) {
  if (result != LoginResult::kNoAddress && result != LoginResult::kNoToken) return;
  if (Stopping() || settings_.Get(kReloginKey) != kSettingOn) return;
  // No token or no address (a platform that failed for a moment): retried in the background
  // like a dropped connection, until a login of its own or taking it offline ends the tries.
  const std::uint64_t generation = Generation(bot->id);
  Spawn([this, bot, generation] { Relogin(bot, generation); });
}

void Session::ReportConnectFailure(const BotRecord& bot, bool quiet) {
  if (quiet) {
    log_.Log(std::string(kErrorEvent), std::string(kServerUnreachableText), log::kRed, "", "", "");
  } else if (bot.kind == accounts::kKindWebSocket) {
    if (hooks_.inform_error) hooks_.inform_error(kServerUnreachableText, kLoginFailedTitle);
  } else {
    ApplyRelayFailureRule(settings_, {hooks_.inform_error, hooks_.open_main_folder});
  }
}

int Session::Connect(BotRecord& bot, const std::string& address) {
  const int id =
      Stopping() ? 0 : std::max(ws_.Connect(address, static_cast<std::int64_t>(bot.id)), 0);
  const std::uint64_t old = bot.connection_id.exchange(static_cast<std::uint64_t>(id));
  if (old != 0 && old != static_cast<std::uint64_t>(id)) {
    const int old_id = static_cast<int>(old);
    // Known to the component until its closed callback has returned; a connection already closed
    // needs no mark.
    if (ws_.GetExtra(old_id)) {
      std::lock_guard lock(jobs_lock_);
      replaced_.insert(old_id);
    }
    ws_.Disconnect(old_id);
    if (id == 0 && bot.online.exchange(0) != 0) {
      // The replaced connection was the account's only one: it is offline now, not resumed.
      ReportStatus(bot);
    }
  }
  if (id == 0) return 0;
  ws_.SetKeepAlive(id, timing_.keep_alive_ms);
  return id;
}

void Session::SendIdentify(const BotRecord& bot, int id) {
  ws_.SendWS(id, IdentifyFrame(bot.Text(BotText::kToken), IntentsFor(bot.domain)));
}

// --- offline ---

void Session::TakeOffline(int bot_number) {
  if (bot_number < 1) return;
  const BotPtr bot = bots_.Find(bot_number);
  if (!bot) return;
  bot->online = 0;
  BumpGeneration(bot->id);
  // Cleared before the close, so the closed callback sees no newer connection and reports it.
  const std::uint64_t id = bot->connection_id.exchange(0);
  ws_.Disconnect(static_cast<int>(id));
  refresher_.Stop(bot->id);
  ReportStatus(*bot);
}

void Session::DisconnectAll() {
  for (const BotPtr& bot : bots_.Snapshot()) {
    const std::uint64_t id = bot->connection_id.exchange(0);
    if (id != 0) ws_.Disconnect(static_cast<int>(id));
  }
}

void Session::GoOffline(BotRecord& bot, int id) {
  if (bot.online.exchange(0) != 0) {
    log_.Log(std::string(kErrorEvent), std::string(kConnectionLostText), log::kRed, "", "", "");
    bot.SetText(BotText::kLastError, std::string(kConnectionLostText));
  } else {
    log_.Log(std::string(kOfflineEvent), std::string(kOfflineText), log::kRed, "", "", "");
  }
  std::uint64_t expected = static_cast<std::uint64_t>(id);
  bot.connection_id.compare_exchange_strong(expected, 0);
  ws_.Disconnect(id);
  ReportStatus(bot);
}

// --- component callbacks ---

BotPtr Session::FindByConnection(int id) const {
  // The record's stable id travels with the connection from Connect on, so there is nothing to
  // wait for and renumbering cannot misroute.
  const std::optional<std::int64_t> extra = ws_.GetExtra(id);
  if (!extra || *extra <= 0) return nullptr;
  return bots_.FindById(static_cast<std::uint64_t>(*extra));
}

void Session::OnClosed(int id, int code, const std::string& reason) {
  {
    std::lock_guard lock(feeds_lock_);
    feeds_.erase(id);
  }
  if (flags_.closing) return;
  {
    std::lock_guard lock(jobs_lock_);
    if (replaced_.erase(id) != 0) return;
  }
  const BotPtr bot = FindByConnection(id);
  if (!bot) return;
  const std::uint64_t current = bot->connection_id.load();
  if (current != 0 && current != static_cast<std::uint64_t>(id)) return;  // replaced meanwhile

  if (!flags_.self_disconnect && bot->online == 1) {
    std::string dropped = DropText(code, reason);
    log_.Log(std::string(kFrameworkEvent), "账号 " + bot->appid + " " + dropped, log::kOrange, "",
             "", "");
    // Kept even when the session resumes: the last failure stays visible in status.
    bot->SetText(BotText::kLastError, std::move(dropped));
  }
  if (!flags_.login_pending && !flags_.self_disconnect && bot->online == 1) {
    std::uint64_t expected = static_cast<std::uint64_t>(id);
    bot->connection_id.compare_exchange_strong(expected, 0);
    // The attempts wait between them; not on the component's thread.
    if (Spawn([this, bot] { Reconnect(bot); })) return;
  }
  GoOffline(*bot, id);
}

void Session::OnFrame(int id, std::string_view payload) {
  // Decoded here, on the connection's thread: in arrival order, without a copy or a hand-off.
  // Once the receive side is torn down (the receive pool stopped), frames are dropped.
  if (receive_pool_.state() != support::WorkerPool::State::kRunning) {
    if (!frame_dropped_.exchange(true)) {
      // Once: at teardown a busy connection may still deliver many frames.
      log_.Log(std::string(kFrameworkEvent), "接收线程池已停止，丢弃一帧", log::kRed, "", "", "");
    }
    return;
  }
  Feed* feed = FindFeed(id);
  if (feed == nullptr || !decode_) return;
  decode_(payload, *feed->bot, *feed->events);
  if (feed->events->size() >= kBatchEvents && hooks_.pass_events) {
    hooks_.pass_events(feed->events, nullptr);
  }
}

bool Session::OnReceiveIdle(int id) {
  if (!hooks_.pass_events) return true;
  Feed* feed = FindFeed(id);
  if (feed == nullptr) return true;
  return hooks_.pass_events(feed->events, [this, id] { ws_.ResumeReceive(id); });
}

Session::Feed* Session::FindFeed(int id) {
  // The last connection this thread fed, without the lock: a connection's frames come one read
  // after another, and connection ids are never reused, so an entry never names a removed feed
  // that is asked for again.
  struct Last {
    const Session* session = nullptr;
    int id = 0;
    Feed* feed = nullptr;
  };
  thread_local Last last;
  if (last.session == this && last.id == id) return last.feed;
  Feed* const feed = LookUpFeed(id);
  if (feed != nullptr) last = Last{this, id, feed};
  return feed;
}

Session::Feed* Session::LookUpFeed(int id) {
  {
    std::lock_guard lock(feeds_lock_);
    const auto it = feeds_.find(id);
    if (it != feeds_.end()) return it->second.get();
  }
  // The first frame of the connection. The account stays the connection's for its life (the
  // connection carries the record's stable id).
  BotPtr bot = FindByConnection(id);
  if (!bot) return nullptr;
  auto feed = std::make_unique<Feed>(Feed{std::move(bot), std::make_unique<EventBatch>()});
  std::lock_guard lock(feeds_lock_);
  return (feeds_[id] = std::move(feed)).get();
}

void Session::OnKeepAlive(int id) {
  const BotPtr bot = FindByConnection(id);
  if (!bot) return;
  const int current = static_cast<int>(bot->connection_id.load());
  if (current != 0 && ws_.IsConnect(current)) ws_.SendWS(current, HeartbeatFrame(bot->last_seq));
}

void Session::OnReady(BotRecord& bot) {
  ReportStatus(bot);
  Wake();
}

// --- reconnection ---

void Session::Reconnect(const BotPtr& bot) {
  for (int attempt = 1; attempt <= timing_.reconnect_attempts; ++attempt) {
    if (flags_.closing) return;
    if (bot->online != 1) {
      // Taken offline while the connection was down.
      log_.Log(std::string(kOfflineEvent), std::string(kOfflineText), log::kRed, "", "", "");
      ReportStatus(*bot);
      return;
    }
    bot->connection_id = 0;
    log_.Log(std::string(kFrameworkEvent),
             "账号 " + bot->appid + " 第" + std::to_string(attempt) + "次重连", log::kOrange, "",
             "", "");
    // The stored address and the current token: no gateway query, no token fetch.
    const int id = Connect(*bot, bot->Text(BotText::kGateway));
    if (id != 0) {
      // Both frames are built first: the READY that answers the Identify must not change the
      // session the Resume names.
      const std::string token = bot->Text(BotText::kToken);
      std::string resume = ResumeFrame(token, bot->Text(BotText::kSessionId), bot->last_seq);
      if (bot->domain == accounts::kDomainPrivate || bot->domain == accounts::kDomainPublic) {
        ws_.SendWS(id, IdentifyFrame(token, IntentsFor(bot->domain)));
      }
      ws_.SendWS(id, std::move(resume));
      return;
    }
    if (attempt < timing_.reconnect_attempts &&
        WaitFor(timing_.reconnect_wait, [] { return false; })) {
      return;
    }
  }
  if (flags_.closing) return;
  const std::uint64_t generation = Generation(bot->id);
  GoOffline(*bot, 0);
  if (settings_.Get(kReloginKey) == kSettingOn) Relogin(bot, generation);
}

void Session::Relogin(const BotPtr& bot, std::uint64_t generation) {
  auto cancelled = [this, &bot, generation] { return Generation(bot->id) != generation; };
  std::chrono::milliseconds delay = timing_.relogin_first;
  for (int attempt = 1;; ++attempt) {
    if (WaitFor(delay, cancelled) || cancelled() || flags_.closing) return;
    log_.Log(std::string(kLoginEvent),
             "掉线重登：第" + std::to_string(attempt) + "次登录 " + bot->appid, log::kOrange, "",
             "", "");
    if (RunLogin(bot, true) == LoginResult::kOk) {
      // Online once READY has come (a relay is online at once).
      auto online_or_cancelled = [&bot, &cancelled] { return bot->online == 1 || cancelled(); };
      if (WaitFor(delay, online_or_cancelled) || cancelled()) return;
      if (bot->online == 1) return;
      // Connected but never READY: give the connection up quietly and try again.
      const std::uint64_t id = bot->connection_id.exchange(0);
      if (id != 0) {
        {
          std::lock_guard lock(jobs_lock_);
          replaced_.insert(static_cast<int>(id));
        }
        ws_.Disconnect(static_cast<int>(id));
      }
      refresher_.Stop(bot->id);
    }
    delay = std::min(delay * 2, timing_.relogin_max);
  }
}

// --- status ---

void Session::ReportStatus(const BotRecord& bot) {
  std::lock_guard lock(status_lock_);
  const bool online = bot.online == 1;
  const auto [it, inserted] = reported_.try_emplace(bot.id, false);
  if (it->second == online) return;
  it->second = online;
  if (!hooks_.status_changed) return;
  try {
    hooks_.status_changed(bot, online);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session: status hook threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "session: status hook threw\n");
  }
}

// --- session threads ---

bool Session::Spawn(std::function<void()> fn) {
  std::list<Job> finished;
  std::lock_guard lock(jobs_lock_);
  if (stopping_) return false;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      finished.splice(finished.end(), jobs_, it++);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([fn = std::move(fn), done] {
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "session: thread caught: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "session: thread caught an exception\n");
      }
      done->store(true);
    });
    jobs_.push_back(Job{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "session: no thread: %s\n", e.what());
    return false;
  }
  // The finished threads have returned from their function; joining them takes no time.
  for (Job& job : finished) job.thread.join();
  return true;
}

void Session::BeginStop() {
  {
    std::lock_guard lock(jobs_lock_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool Session::Stopping() const {
  std::lock_guard lock(jobs_lock_);
  return stopping_;
}

void Session::Stop() {
  std::list<Job> jobs;
  {
    std::lock_guard lock(jobs_lock_);
    stopping_ = true;
    jobs.swap(jobs_);
  }
  wake_.notify_all();
  for (Job& job : jobs) {
    if (job.thread.joinable()) job.thread.join();
  }
}

int Session::ThreadCount() const {
  std::lock_guard lock(jobs_lock_);
  int count = 0;
  for (const Job& job : jobs_) count += job.done->load() ? 0 : 1;
  return count;
}

bool Session::WaitFor(std::chrono::milliseconds duration, const std::function<bool()>& until) {
  std::unique_lock lock(jobs_lock_);
  wake_.wait_for(lock, duration, [&] { return stopping_ || until(); });
  return stopping_;
}

void Session::Wake() {
  // A waiter tests its condition under jobs_lock_: taking it once orders the change before the
  // notification, so the wake-up cannot fall between the test and the wait.
  { std::lock_guard lock(jobs_lock_); }
  wake_.notify_all();
}

std::uint64_t Session::Generation(std::uint64_t bot_id) const {
  std::lock_guard lock(generations_lock_);
  const auto it = generations_.find(bot_id);
  return it == generations_.end() ? 0 : it->second;
}

void Session::BumpGeneration(std::uint64_t bot_id) {
  {
    std::lock_guard lock(generations_lock_);
    ++generations_[bot_id];
  }
  Wake();
}

}  // namespace ruda::gateway
