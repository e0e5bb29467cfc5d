#include "gateway/session_frames.h"

#include <exception>
#include <string>
#include <utility>

namespace ruda::gateway {
namespace {

constexpr std::uint32_t kReadyColour = 0xFF0090;  // 16711824
constexpr std::string_view kInvalidSessionText =
    "×发送代码有误，请重新登录。可能是因为机器人类型选错而导致的或者查看下方错误提示\r\n";

}  // namespace

SessionFrames::SessionFrames(log::RunLog& run_log, Hooks hooks)
    : log_(run_log), hooks_(std::move(hooks)) {
  LoadFrameTables();
}

void SessionFrames::Receive(std::string_view frame, accounts::BotRecord& bot, EventBatch& out,
                            support::ScanInput input) {
  const std::size_t before = out.size();
  try {
    Apply(DecodeFrame(frame, bot, log_, out, input), bot);
    return;
  } catch (const std::exception& e) {
    try {
      log_.Log({.event = "错误",
                .content = std::string("事件解码失败：") + e.what(),
                .colour = log::kRed});
    } catch (...) {
    }
  } catch (...) {
  }
  out.Truncate(before);
}

void SessionFrames::Apply(FrameMeaning&& meaning, accounts::BotRecord& bot) {
  if (!meaning.readable) {
    // Nothing to show but the empty document; the account's session fields stay as they were.
    log_.Debug("null");
    return;
  }
  if (meaning.debug) {
    const bool again = meaning.unknown || meaning.change == SessionChange::kInvalidSession;
    log_.Debug(again ? meaning.shown : std::move(meaning.shown));
  }
  switch (meaning.op) {
    case GatewayOp::kDispatch:
      return ApplyDispatch(std::move(meaning), bot);
    case GatewayOp::kInvalidSession: {
      const int seen = invalid_sessions_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (seen >= 4 && hooks_.restart) {
        log_.Log({.event = "错误",
                  .content = "账号 " + bot.appid + " 第" + std::to_string(seen) +
                             "次收到无效会话（op 9），重启框架",
                  .colour = log::kRed});
        hooks_.restart();
      }
      log_.Log({.event = "错误",
                .content = std::string(kInvalidSessionText) + meaning.shown,
                .colour = log::kRed});
      return;
    }
    case GatewayOp::kHello: {
      // The record keeps the first non-zero interval.
      int unset = 0;
      bot.heartbeat_interval.compare_exchange_strong(unset, meaning.heartbeat_interval,
                                                     std::memory_order_relaxed);
      return;
    }
    case GatewayOp::kReconnect:  // the platform closes the connection, and its close reconnects
    case GatewayOp::kHeartbeatAck:
      return;
    default:
      if (meaning.unknown)
        log_.Log({.event = "未知", .content = std::move(meaning.shown), .colour = log::kRed});
      return;
  }
}

void SessionFrames::ApplyDispatch(FrameMeaning&& meaning, accounts::BotRecord& bot) {
  // The sequence number is kept for every dispatch, before the type is looked at; a frame without
  // a usable "s" leaves it as it was (a heartbeat or resume must not go back to 0). The number
  // only grows, except at READY, which starts a new session.
  if (meaning.sequence) {
    const std::int64_t value = *meaning.sequence;
    if (meaning.change == SessionChange::kReady) {
      bot.last_seq.store(value, std::memory_order_relaxed);
    } else {
      std::int64_t seen = bot.last_seq.load(std::memory_order_relaxed);
      while (seen < value &&
             !bot.last_seq.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
      }
    }
  }
  if (meaning.unknown) {
    log_.Log({.event = "未知", .content = std::move(meaning.shown), .colour = log::kRed});
    return;
  }
  switch (meaning.change) {
    case SessionChange::kReady: {
      bot.SetText(accounts::BotText::kUserId, meaning.user_id);
      bot.SetText(accounts::BotText::kSessionId, std::move(meaning.session_id));
      bot.online.store(1, std::memory_order_relaxed);
      if (bot.kind == accounts::kKindWebSocket && hooks_.login_pending && hooks_.login_pending()) {
        log_.Log({.event = "登录",
                  .content = "登录成功！",
                  .colour = kReadyColour,
                  .nickname = std::move(meaning.username),
                  .sender = std::move(meaning.user_id)});
      }
      if (hooks_.ready) hooks_.ready(bot);
      return;
    }
    case SessionChange::kResumed:
      if (hooks_.resumed) hooks_.resumed(bot);
      return;
    default:
      break;
  }
  if (meaning.counted) bot.received.fetch_add(1, std::memory_order_relaxed);
  if (meaning.line) log_.Log(std::move(*meaning.line));
}

}  // namespace ruda::gateway
