#include "gateway/session.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <random>
#include <utility>

#include "gateway/protocol.h"
#include "gateway/relay.h"
#include "support/json.h"
#include "support/memory.h"
#include "support/strings.h"

namespace ruda::gateway {
namespace {

using accounts::BotPtr;
using accounts::BotRecord;
using accounts::BotText;

constexpr std::string_view kFrameworkEvent = "框架";
constexpr std::string_view kErrorEvent = "错误";
constexpr std::string_view kOfflineEvent = "下线";
constexpr std::string_view kLoginEvent = "登录";

// A fault of ours caught where it would have ended a thread: a red line with the exception's text.
// Only inside a catch block; never throws.
void LogCaught(log::RunLog& log, std::string_view what) {
  support::ReportCaught(
      [&log](std::string line) {
        log.Log(
            {.event = std::string(kErrorEvent), .content = std::move(line), .colour = log::kRed});
      },
      what);
}

// What ended a connection the account was online on.
std::string DropText(int code, const std::string& reason) {
  switch (static_cast<CloseCode>(code)) {
    case CloseCode::kTooBig:
      return "收到超过大小上限的帧，连接已断开";
    case CloseCode::kBadPayload:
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
  doc.SetInt("op", static_cast<int>(GatewayOp::kIdentify));
  doc.SetText("d.token", TokenText(token));
  doc.SetInt64("d.intents", intents);
  doc.SetJson("d.shard", "[0,1]");
  return doc.Serialize();
}

std::string ResumeFrame(std::string_view token, std::string_view session_id, std::int64_t seq) {
  support::JsonDocument doc;
  doc.Reset();
  doc.SetInt("op", static_cast<int>(GatewayOp::kResume));
  doc.SetText("d.token", TokenText(token));
  doc.SetText("d.session_id", session_id);
  doc.SetInt64("d.seq", seq);
  return doc.Serialize();
}

std::string HeartbeatFrame(std::int64_t seq) {
  support::JsonDocument doc;
  doc.Reset();
  doc.SetInt("op", static_cast<int>(GatewayOp::kHeartbeat));
  doc.SetInt64("d", seq);
  return doc.Serialize();
}

Session::Session(SessionContext context, SessionHooks hooks, SessionTiming timing)
    : ws_(context.ws),
      bots_(context.bots),
      tokens_(context.tokens),
      refresher_(context.refresher),
      log_(context.run_log),
      settings_(context.settings),
      receive_pool_(context.receive_pool),
      hooks_(std::move(hooks)),
      timing_(timing),
      frames_(context.run_log,
              SessionFrames::Hooks{
                  .login_pending = [this] { return flags_.login_pending.load(); },
                  .ready = [this](BotRecord& bot) { OnReady(bot); },
                  .resumed = [this](BotRecord& bot) { OnResumed(bot); },
                  .restart = hooks_.restart,
              }) {}

Session::~Session() { Stop(); }

void Session::Attach() {
  ws_.OnClose([this](ConnectionId id, int code, const std::string& reason) { OnClosed(id, code, reason); });
  ws_.OnReceiveWS([this](ConnectionId id, std::string_view payload, bool text) {
    OnFrame(id, payload, text);
  });
  ws_.OnReceiveIdle([this](ConnectionId id) { return OnReceiveIdle(id); });
  ws_.OnKeepAlive([this](ConnectionId id) { OnKeepAlive(id); });
}

// --- login ---

LoginResult Session::LoginNow(int bot_number) {
  const BotPtr bot = bots_.Find(bot_number);
  if (!bot) return LoginResult::kNoAccount;
  // A login of its own replaces any re-login still trying for the account.
  BumpGeneration(bot->id);
  const LoginResult result = RunLogin(bot, Report::kOperator);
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
    const LoginResult result = RunLogin(bot, Report::kOperator);
    RetryFailedStart(bot, result);
    if (result == LoginResult::kNoAddress || result == LoginResult::kNoToken) {
      // The platform is not there: the rest would fail the same way now. With "掉线重启" on they
      // are tried in the background too, instead of staying offline until someone logs them in.
      if (RetryForever()) RetryRemaining(number + 1);
      break;
    }
  }
}

void Session::RetryRemaining(int from_number) {
  for (int number = from_number; number <= bots_.Count(); ++number) {
    const BotPtr bot = bots_.Find(number);
    if (!bot) break;
    BumpGeneration(bot->id);
    StartRound(bot, Mode::kLogin, 1);
  }
}

void Session::LoginAll() {
  Spawn([this] { LoginAllNow(); });
}

LoginResult Session::RunLogin(const BotPtr& bot, Report report) {
  // Closing has begun: no login starts, and one under way gives up quietly.
  if (Stopping()) return LoginResult::kNoAddress;
  tokens_.FetchToken(*bot);
  Spawn([this, bot] { tokens_.FetchBotInfo(*bot); });

  const std::string address =
      tokens_.GatewayAddress(*bot, [this] { return RelayAddress(settings_); });
  if (address.empty() && bot->kind == accounts::kKindWebHook && !Stopping()) {
    // The relay scheme names no address: a relay that cannot be reached, not a refused token.
    if (report != Report::kNone) {
      log_.Log({.event = std::string(kErrorEvent),
                .content = "当前WebHook方案没有配置转发地址",
                .colour = log::kRed});
    }
    bot->SetText(BotText::kLastError, "当前WebHook方案没有配置转发地址");
    ReportConnectFailure(*bot, report);
    return LoginResult::kConnectFailed;
  }
  if (address.empty()) return LoginResult::kNoAddress;

  ConnectFailure failure;
  const ConnectionId id = Connect(*bot, address, &failure);
  if (id == 0) {
    if (!Stopping()) {
      // Not the address: a relay's carries the secret.
      bot->SetText(BotText::kLastError,
                   support::WithReason(kServerUnreachableText, failure.Text()));
      ReportConnectFailure(*bot, report, failure.Text());
    }
    return LoginResult::kConnectFailed;
  }
  {
    // Closed before Connect stored its id: the closed callback has run but could not clear it
    // from the record, and this login must not take the dead connection for its own (a relay
    // would show online with it).
    std::lock_guard lock(jobs_lock_);
    Link& link = LinkOf(bot->id);
    if (link.closed_connecting == id) {
      ConnectionId stored = id;
      bot->connection_id.compare_exchange_strong(stored, 0);
    }
    link.closed_connecting = 0;
  }
  // Written here, not from the component's connected callback: that may run after Connect has
  // returned, when this login may already have cleared the flag.
  if (flags_.login_pending) {
    log_.Log({.event = std::string(kFrameworkEvent),
              .content = std::string(kConnectedText),
              .colour = log::kGreen});
  }

  tokens_.FetchToken(*bot);
  refresher_.Start(bot);
  if (bot->Text(BotText::kToken).empty()) {
    refresher_.Stop(bot->id);
    ConnectionId expected = id;
    bot->connection_id.compare_exchange_strong(expected, 0);
    if (report == Report::kOperator) {
      // Not marked as replaced: its closed callback writes "离线成功！".
      ws_.Disconnect(id);
    } else {
      DiscardConnection(id);  // an attempt of a round, which says how it failed
    }
    return LoginResult::kNoToken;
  }

  if (bot->kind == accounts::kKindWebSocket) SendIdentify(*bot, id);
  if (hooks_.show_main_window) hooks_.show_main_window();
  if (bot->kind == accounts::kKindWebHook &&
      bot->connection_id.load() == id) {
    // No READY comes from a relay. (A relay that has closed meanwhile has been reported by its
    // closed callback.)
    bot->online = 1;
    ReportStatus(*bot);
    Wake();
  }
  flags_.login_pending = false;
  return LoginResult::kOk;
}

void Session::RetryFailedStart(const BotPtr& bot, LoginResult result) {
  if (result == LoginResult::kOk || result == LoginResult::kNoAccount) return;
  if (Stopping() || !RetryForever()) return;
  // No token, no address or a refused connection (a platform that failed for a moment): retried
  // in the background like a dropped connection, until a login of its own or taking it offline
  // ends the tries.
  StartRound(bot, Mode::kLogin, 1);
}

void Session::ReportConnectFailure(const BotRecord& bot, Report report, std::string_view reason) {
  const auto inform = [this, reason](std::string_view text, std::string_view title) {
    if (hooks_.inform_error) hooks_.inform_error(support::WithReason(text, reason), title);
  };
  switch (report) {
    case Report::kNone:
      return;
    case Report::kLog:
      log_.Log({.event = std::string(kErrorEvent),
                .content = support::WithReason(kServerUnreachableText, reason),
                .colour = log::kRed});
      return;
    case Report::kOperator:
      if (bot.kind == accounts::kKindWebSocket) {
        inform(kServerUnreachableText, kLoginFailedTitle);
      } else {
        ApplyRelayFailureRule(settings_, {inform, hooks_.open_main_folder});
      }
      return;
  }
}

ConnectionId Session::Connect(BotRecord& bot, const std::string& address,
                              ConnectFailure* failure) {
  auto connecting = [this, &bot](bool on) {
    std::lock_guard lock(jobs_lock_);
    LinkOf(bot.id).connecting = on;
  };
  // The platform may close the connection before its id is stored in the record.
  connecting(true);
  const ConnectionId id =
      Stopping() ? 0 : ws_.Connect(address, static_cast<std::int64_t>(bot.id), failure);
  const ConnectionId old = bot.connection_id.exchange(id);
  connecting(false);
  if (old != 0 && old != id) {
    DiscardConnection(old);
    if (id == 0 && bot.online.exchange(0) != 0) {
      // The replaced connection was the account's only one: it is offline now, not resumed.
      ReportStatus(bot);
    }
  }
  if (id == 0) return 0;
  ws_.SetKeepAlive(id, timing_.keep_alive_ms);
  return id;
}

void Session::SendIdentify(const BotRecord& bot, ConnectionId id) {
  ws_.SendWS(id, IdentifyFrame(bot.Text(BotText::kToken), IntentsFor(bot.domain)));
}

// --- offline ---

void Session::TakeOffline(int bot_number) {
  if (bot_number < 1) return;
  const BotPtr bot = bots_.Find(bot_number);
  if (!bot) return;
  bool in_round = false;
  {
    std::lock_guard lock(jobs_lock_);
    in_round = LinkOf(bot->id).round;
  }
  bot->online = 0;
  BumpGeneration(bot->id);
  // Cleared before the close, so the closed callback sees no newer connection and reports it.
  const ConnectionId id = bot->connection_id.exchange(0);
  ws_.Disconnect(id);
  refresher_.Stop(bot->id);
  // Between two attempts there is no connection whose closed callback would say it.
  if (id == 0 && in_round) {
    log_.Log({.event = std::string(kOfflineEvent),
              .content = std::string(kOfflineText),
              .colour = log::kRed});
  }
  ReportStatus(*bot);
}

void Session::DisconnectAll() {
  for (const BotPtr& bot : bots_.Snapshot()) {
    const ConnectionId id = bot->connection_id.exchange(0);
    if (id != 0) ws_.Disconnect(id);
  }
}

void Session::GoOffline(BotRecord& bot, ConnectionId id, bool keep_last_error) {
  if (bot.online.exchange(0) != 0) {
    log_.Log({.event = std::string(kErrorEvent),
              .content = std::string(kConnectionLostText),
              .colour = log::kRed});
    if (!keep_last_error) bot.SetText(BotText::kLastError, std::string(kConnectionLostText));
  } else {
    log_.Log({.event = std::string(kOfflineEvent),
              .content = std::string(kOfflineText),
              .colour = log::kRed});
  }
  ConnectionId expected = id;
  bot.connection_id.compare_exchange_strong(expected, 0);
  ws_.Disconnect(id);
  ReportStatus(bot);
}

// --- component callbacks ---

BotPtr Session::FindByConnection(ConnectionId id) const {
  // The record's stable id travels with the connection from Connect on, so there is nothing to
  // wait for and renumbering cannot misroute.
  const std::optional<std::int64_t> extra = ws_.GetExtra(id);
  if (!extra || *extra <= 0) return nullptr;
  return bots_.FindById(static_cast<std::uint64_t>(*extra));
}

void Session::OnClosed(ConnectionId id, int code, const std::string& reason) {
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
  const ConnectionId current = bot->connection_id.load();
  if (current != 0 && current != id) return;  // replaced meanwhile
  bool by_platform = false;
  bool established = false;
  bool handed = false;
  {
    std::lock_guard lock(jobs_lock_);
    Link& link = LinkOf(bot->id);
    // Ours are cleared from the record (or marked replaced) before they are closed.
    by_platform =
        !flags_.self_disconnect && (current == id || link.connecting);
    established = link.ready_id == id;
    if (current == 0 && link.connecting) link.closed_connecting = id;
    // A round owns the account: this was one of its attempts, which it judges itself.
    if (link.round && link.generation == Generation(bot->id) && by_platform) {
      link.closed = Closed{id, code, reason};
      handed = true;
    }
  }
  if (handed) {
    wake_.notify_all();
    return;
  }

  const CloseRule rule = RuleFor(*bot, code);
  if (by_platform && rule.action != CloseAction::kRetry) {
    LogRefusal(*bot, rule);
  } else if (!flags_.self_disconnect && bot->online == 1) {
    std::string dropped = DropText(code, reason);
    log_.Log({.event = std::string(kFrameworkEvent),
              .content = "账号 " + bot->appid + " " + dropped,
              .colour = log::kOrange});
    // Kept even when the session resumes: the last failure stays visible in status.
    bot->SetText(BotText::kLastError, std::move(dropped));
  }
  const bool retry = !flags_.login_pending && !flags_.self_disconnect;
  // A relay that never sent a frame was never there: its login failed, no round follows.
  const bool was_ready = established || bot->kind != accounts::kKindWebHook;
  if (retry && bot->online == 1 && was_ready && rule.action == CloseAction::kRetry) {
    ConnectionId expected = id;
    bot->connection_id.compare_exchange_strong(expected, 0);
    if (StartRound(bot, Mode::kReconnect, 0)) return;
  }
  GoOffline(*bot, id, by_platform && rule.action != CloseAction::kRetry);
  if (!retry || !by_platform || rule.action == CloseAction::kFatal) return;
  // "掉线重启" on: a login whose connection the platform closed before READY, or a refused
  // identity, is tried again with whole logins (a new token each) after growing waits.
  LogOutlook(*bot, RetryForever() && StartRound(bot, Mode::kLogin, 1));
}

void Session::OnFrame(ConnectionId id, std::string_view payload, bool text) {
  // Decoded here, on the connection's thread: in arrival order, without a copy or a hand-off.
  // Once the receive side is torn down (the receive pool stopped), frames are dropped.
  if (receive_pool_.state() != support::WorkerPool::State::kRunning) {
    if (!frame_dropped_.exchange(true)) {
      // Once: at teardown a busy connection may still deliver many frames.
      log_.Log({.event = std::string(kFrameworkEvent),
                .content = "接收线程池已停止，丢弃一帧",
                .colour = log::kRed});
    }
    return;
  }
  Feed* feed = FindFeed(id, true);
  if (feed == nullptr) return;
  frames_.Receive(payload, *feed->bot, *feed->events,
                  text ? support::ScanInput::kUtf8 : support::ScanInput::kUnchecked);
  if (feed->events->size() >= kBatchEvents && hooks_.pass_events) {
    hooks_.pass_events(feed->events, nullptr);
  }
}

bool Session::OnReceiveIdle(ConnectionId id) {
  if (!hooks_.pass_events) return true;
  // Also called when a connection ends: one that never had a frame has nothing to pass on, and
  // must not be taken for a relay that is there.
  Feed* feed = FindFeed(id, false);
  if (feed == nullptr) return true;
  return hooks_.pass_events(feed->events, [this, id] { ws_.ResumeReceive(id); });
}

Session::Feed* Session::FindFeed(ConnectionId id, bool first_frame) {
  // The last connection this thread fed, without the lock: a connection's frames come one read
  // after another, and connection ids are never reused, so an entry never names a removed feed
  // that is asked for again.
  struct Last {
    const Session* session = nullptr;
    ConnectionId id = 0;
    Feed* feed = nullptr;
  };
  thread_local Last last;
  if (last.session == this && last.id == id) return last.feed;
  Feed* const feed = LookUpFeed(id, first_frame);
  if (feed != nullptr) last = Last{this, id, feed};
  return feed;
}

Session::Feed* Session::LookUpFeed(ConnectionId id, bool first_frame) {
  {
    std::lock_guard lock(feeds_lock_);
    const auto it = feeds_.find(id);
    if (it != feeds_.end()) return it->second.get();
  }
  if (!first_frame) return nullptr;
  // The first frame of the connection. The account stays the connection's for its life (the
  // connection carries the record's stable id).
  BotPtr bot = FindByConnection(id);
  if (!bot) return nullptr;
  // No READY comes from a relay: its first frame shows it is there.
  if (bot->kind == accounts::kKindWebHook) MarkReady(bot->id, id);
  auto feed = std::make_unique<Feed>(Feed{std::move(bot), std::make_unique<EventBatch>()});
  std::lock_guard lock(feeds_lock_);
  return (feeds_[id] = std::move(feed)).get();
}

void Session::OnKeepAlive(ConnectionId id) {
  const BotPtr bot = FindByConnection(id);
  if (!bot) return;
  const ConnectionId current = bot->connection_id.load();
  if (current != 0 && ws_.IsConnect(current)) ws_.SendWS(current, HeartbeatFrame(bot->last_seq));
}

void Session::OnReady(BotRecord& bot) {
  ReportStatus(bot);
  MarkReady(bot.id, bot.connection_id.load());
}

void Session::OnResumed(BotRecord& bot) {
  MarkReady(bot.id, bot.connection_id.load());
}

// --- rounds of attempts ---

Session::Link& Session::LinkOf(std::uint64_t bot_id) {
  return links_.try_emplace(bot_id, timing_).first->second;
}

bool Session::RetryForever() const { return settings_.IsOn(support::SettingId::kRelogin); }

bool Session::Retrying(std::uint64_t bot_id) const {
  std::lock_guard lock(jobs_lock_);
  const auto it = links_.find(bot_id);
  return it != links_.end() && it->second.round && it->second.generation == Generation(bot_id);
}

void Session::LogOutlook(const BotRecord& bot, bool retrying) {
  log_.Log({.event = std::string(kFrameworkEvent),
            .content = "账号 " + bot.appid + " " +
                       std::string(retrying ? kRetryingText : kNotRetryingText),
            .colour = retrying ? log::kOrange : log::kRed});
}

CloseRule Session::RuleFor(const BotRecord& bot, int code) {
  // A relay's close codes are its own, not the platform's.
  return bot.kind == accounts::kKindWebHook ? CloseRule{code, CloseAction::kRetry, {}}
                                            : CloseRuleFor(code);
}

void Session::LogRefusal(BotRecord& bot, const CloseRule& rule) {
  std::string text = "被平台拒绝连接（" + std::to_string(rule.code) + " " +
                     std::string(rule.meaning) + "）";
  log_.Log({.event = std::string(kErrorEvent),
            .content = "账号 " + bot.appid + " " + text,
            .colour = log::kRed});
  bot.SetText(BotText::kLastError, std::move(text));
}

bool Session::StartRound(const BotPtr& bot, Mode mode, int failures) {
  const std::uint64_t generation = Generation(bot->id);
  {
    std::lock_guard lock(jobs_lock_);
    Link& link = LinkOf(bot->id);
    if (link.round && link.generation == generation) return true;  // one round per account
    link.round = true;
    link.generation = generation;
    link.connecting = false;
    link.closed.reset();
  }
  if (Spawn([this, bot, generation, mode, failures] { RunRound(bot, generation, mode, failures); })) {
    return true;
  }
  std::lock_guard lock(jobs_lock_);
  Link& link = LinkOf(bot->id);
  if (link.generation == generation) link.round = false;
  return false;
}

void Session::RunRound(const BotPtr& bot, std::uint64_t generation, Mode mode, int failures) {
  const bool forever = RetryForever();
  const Backoff& policy = forever ? timing_.retry_forever : timing_.reconnect;
  const int quick_attempts =
      timing_.reconnect.attempts > 0 ? timing_.reconnect.attempts : std::numeric_limits<int>::max();
  auto cancelled = [this, &bot, generation] { return Generation(bot->id) != generation; };
  int attempts = 0, reconnects = 0, logins = 0, unshown = 0;
  // Once some attempts went unlogged, the round's end names how many there were.
  auto summary = [&](bool recovered) {
    if (unshown == 0) return;
    const std::string count = "本轮共尝试" + std::to_string(attempts) + "次";
    if (recovered) {
      log_.Log({.event = std::string(kFrameworkEvent),
                .content = "账号 " + bot->appid + " 已恢复连接，" + count,
                .colour = log::kGreen});
    } else {
      log_.Log({.event = std::string(kErrorEvent),
                .content = "账号 " + bot->appid + " " + count + "，均未成功",
                .colour = log::kRed});
    }
  };
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  for (;;) {
    if (failures > 0 && WaitFor(BackoffWait(policy, failures, unit(random)), cancelled)) break;
    if (cancelled() || flags_.closing) break;
    bool shown = false;
    {
      std::lock_guard lock(jobs_lock_);
      shown = LinkOf(bot->id).attempts.Admit(AttemptLog::Clock::now());
    }
    ++attempts;
    unshown += shown ? 0 : 1;
    if (mode == Mode::kReconnect) {
      ++reconnects;
      if (shown) {
        log_.Log({.event = std::string(kFrameworkEvent),
                  .content = "账号 " + bot->appid + " 第" + std::to_string(reconnects) + "次重连",
                  .colour = log::kOrange});
      }
    } else {
      ++logins;
      if (shown) {
        log_.Log({.event = std::string(kLoginEvent),
                  .content = "掉线重登：第" + std::to_string(logins) + "次登录 " + bot->appid,
                  .colour = log::kOrange});
      }
    }

    const Outcome outcome = Attempt(bot, generation, mode, shown);
    if (outcome.kind == Outcome::kCancelled) break;
    if (outcome.kind == Outcome::kReady) {
      summary(true);
      break;
    }
    ++failures;
    if (mode == Mode::kLogin && bot->online.exchange(0) != 0) ReportStatus(*bot);  // a relay's
    const CloseRule rule =
        outcome.closed ? RuleFor(*bot, outcome.closed->code) : CloseRule{};
    if (outcome.closed && rule.action == CloseAction::kRetry) {
      bot->SetText(BotText::kLastError, DropText(outcome.closed->code, outcome.closed->reason));
    }
    if (rule.action != CloseAction::kRetry) {
      if (shown) LogRefusal(*bot, rule);
      if (rule.action == CloseAction::kFatal || !forever) {
        summary(false);
        GoOffline(*bot, 0, true);
        // Turning "掉线重启" on would not help a bot the platform bars altogether.
        if (rule.action != CloseAction::kFatal) LogOutlook(*bot, false);
        break;
      }
      // The same session would only be refused again: full logins from now on, each fetching a
      // new token first.
      if (mode == Mode::kReconnect) {
        GoOffline(*bot, 0, true);
        LogOutlook(*bot, true);
      }
      mode = Mode::kLogin;
      continue;
    }
    if (policy.attempts > 0 && attempts >= policy.attempts) {
      summary(false);
      GoOffline(*bot, 0);
      LogOutlook(*bot, false);
      break;
    }
    if (mode == Mode::kReconnect && reconnects >= quick_attempts) {
      // The stored address and session led nowhere: offline, then whole logins.
      GoOffline(*bot, 0);
      LogOutlook(*bot, true);
      mode = Mode::kLogin;
    }
  }
  std::lock_guard lock(jobs_lock_);
  Link& link = LinkOf(bot->id);
  if (link.generation == generation) link.round = false;
}

Session::Outcome Session::Attempt(const BotPtr& bot, std::uint64_t generation, Mode mode,
                                  bool shown) {
  {
    std::lock_guard lock(jobs_lock_);
    LinkOf(bot->id).closed.reset();
  }
  ConnectionId id = 0;
  if (mode == Mode::kReconnect) {
    bot->connection_id = 0;
    // The stored address and the current token: no gateway query, no token fetch.
    ConnectFailure failure;
    id = Connect(*bot, bot->Text(BotText::kGateway), &failure);
    if (id != 0) {
      // Both frames are built first: the READY that answers the Identify must not change the
      // session the Resume names.
      const std::string token = bot->Text(BotText::kToken);
      std::string resume = ResumeFrame(token, bot->Text(BotText::kSessionId), bot->last_seq);
      if (bot->domain == accounts::kDomainPrivate || bot->domain == accounts::kDomainPublic) {
        ws_.SendWS(id, IdentifyFrame(token, IntentsFor(bot->domain)));
      }
      ws_.SendWS(id, std::move(resume));
    } else if (!Stopping()) {
      bot->SetText(BotText::kLastError,
                   support::WithReason(kServerUnreachableText, failure.Text()));
    }
  } else if (RunLogin(bot, shown ? Report::kLog : Report::kNone) == LoginResult::kOk) {
    id = bot->connection_id.load();
  }
  if (id == 0) {
    if (Generation(bot->id) != generation) return Outcome{Outcome::kCancelled, {}};
    // A connection the platform closed before Connect had returned its id: its close was still
    // handed to this round, and what the code says (a refusal) must not be lost with the id.
    std::lock_guard lock(jobs_lock_);
    return Outcome{Outcome::kFailed, LinkOf(bot->id).closed};
  }
  return AwaitReady(bot, generation, id);
}

Session::Outcome Session::AwaitReady(const BotPtr& bot, std::uint64_t generation, ConnectionId id) {
  const bool relay = bot->kind == accounts::kKindWebHook;
  bool ready = false, cancelled = false;
  std::optional<Closed> closed;
  auto settled = [&] {  // under jobs_lock_
    const Link& link = LinkOf(bot->id);
    ready = link.ready_id == id;
    if (link.closed && link.closed->id == id) closed = link.closed;
    cancelled = Generation(bot->id) != generation;
    return ready || closed || cancelled;
  };
  const auto deadline = std::chrono::steady_clock::now() + timing_.ready_timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A relay may stay silent until an event comes: it is waited for as long as it is open.
    const std::chrono::milliseconds wait =
        relay ? std::chrono::milliseconds(std::chrono::hours(1))
              : std::max(left, std::chrono::milliseconds(0));
    if (WaitFor(wait, settled)) return Outcome{Outcome::kCancelled, {}};
    if (ready) return Outcome{Outcome::kReady, {}};
    if (closed) {
      ConnectionId expected = id;
      bot->connection_id.compare_exchange_strong(expected, 0);
      return Outcome{Outcome::kFailed, std::move(closed)};
    }
    if (cancelled) {
      // Taken offline or logged in anew while this connection was being made.
      ConnectionId expected = id;
      if (bot->connection_id.compare_exchange_strong(expected, 0)) DiscardConnection(id);
      return Outcome{Outcome::kCancelled, {}};
    }
    if (!relay && std::chrono::steady_clock::now() >= deadline) {
      ConnectionId expected = id;
      bot->connection_id.compare_exchange_strong(expected, 0);
      DiscardConnection(id);
      bot->SetText(BotText::kLastError, "连接后未收到READY");
      return Outcome{Outcome::kFailed, {}};
    }
  }
}

void Session::MarkReady(std::uint64_t bot_id, ConnectionId id) {
  if (id == 0) return;
  {
    std::lock_guard lock(jobs_lock_);
    LinkOf(bot_id).ready_id = id;
  }
  wake_.notify_all();
}

void Session::DiscardConnection(ConnectionId id) {
  // Known to the component until its closed callback has returned; a connection already closed
  // needs no mark.
  if (ws_.GetExtra(id)) {
    std::lock_guard lock(jobs_lock_);
    replaced_.insert(id);
  }
  ws_.Disconnect(id);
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
  } catch (...) {
    LogCaught(log_, "状态回调出错：");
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
    std::thread thread([fn = std::move(fn), done, &log = log_] {
      // What a login or a fetch left behind (TLS state, replies, this thread's HTTP handle) goes
      // back to the system when the thread ends.
      support::ReleaseFreeMemoryAtThreadExit();
      try {
        fn();
      } catch (...) {
        LogCaught(log, "会话线程出错：");
      }
      done->store(true);
    });
    jobs_.push_back(Job{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    LogCaught(log_, "无法启动会话线程：");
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
