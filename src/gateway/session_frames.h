#pragma once

// The session's side of each received frame: the frame is decoded, and what it means is applied to
// the account — its session fields (heartbeat interval, sequence number, user and session id,
// online flag), the run-log lines, the restart after repeated invalid sessions, and the ready mark
// of the session. Connections and the bus link receive their frames through here.
//
// Threads: Receive runs on the thread that received the frame (a connection's I/O thread, the bus
// consumer's thread), so the frames of one connection are applied one at a time in arrival order.
// No lock is held while it calls out (run log, hooks).

#include <atomic>
#include <functional>
#include <string_view>

#include "accounts/bot_table.h"
#include "gateway/event.h"
#include "gateway/frame_decoder.h"
#include "log/run_log.h"

namespace ruda::gateway {

class SessionFrames {
 public:
  // Each may be empty. Called on the receiving thread; must not block.
  struct Hooks {
    // The login-pending flag: while it is set, READY on a WebSocket account writes "登录成功！".
    std::function<bool()> login_pending;
    // READY, once the record holds the bot user id and session id and is online.
    std::function<void(accounts::BotRecord& bot)> ready;
    // RESUMED: the session named by a Resume is live again.
    std::function<void(accounts::BotRecord& bot)> resumed;
    // Ends the process and starts it again (the shell's restart); asked for by the fourth and
    // every later op 9 since start. May return (tests); receiving then goes on.
    std::function<void()> restart;
  };

  // The run log must outlive this.
  SessionFrames(log::RunLog& run_log, Hooks hooks);
  SessionFrames(const SessionFrames&) = delete;
  SessionFrames& operator=(const SessionFrames&) = delete;

  // Decodes one frame received for the account, appending its event to `out`, and applies what it
  // means. Never throws: a fault becomes a red run-log line and the frame's events are dropped.
  // `input` as for DecodeFrame.
  void Receive(std::string_view frame, accounts::BotRecord& bot, EventBatch& out,
               support::ScanInput input = support::ScanInput::kUnchecked);

  // Applies what a frame received for the account means (Receive's second step). May throw what
  // a hook or the run log throws.
  void Apply(FrameMeaning&& meaning, accounts::BotRecord& bot);

  // op 9 frames since start (process-wide, never reset).
  int invalid_sessions() const { return invalid_sessions_.load(std::memory_order_relaxed); }

 private:
  void ApplyDispatch(FrameMeaning&& meaning, accounts::BotRecord& bot);

  log::RunLog& log_;
  const Hooks hooks_;
  std::atomic<int> invalid_sessions_{0};
};

}  // namespace ruda::gateway
