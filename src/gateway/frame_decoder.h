#pragma once

// The frame decoder: turns each text frame of an account's event connection (platform gateway or
// WebHook relay) into updates of the account's session fields, run-log lines and typed events.
//
// Threads: Decode runs on the thread that received the frame (a connection's I/O thread), so the
// frames of one connection are decoded one at a time in arrival order; frames of different
// connections may be decoded at the same time (when the component runs more than one I/O
// thread). The decoder holds no lock while it calls out (run log, sink, session, restart).

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "accounts/bot_table.h"
#include "gateway/event.h"
#include "log/run_log.h"

namespace ruda::gateway {

// What the gateway session does around control frames. Called on the decoding thread; must not
// block (queue the work elsewhere when it needs the network).
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // The login-pending flag: while it is set, READY on a WebSocket account writes "登录成功！".
  virtual bool LoginPending() const { return false; }
  // op 10 Hello, with "d.heartbeat_interval" in ms (the record keeps the first non-zero one).
  virtual void OnHello(accounts::BotRecord& /*bot*/, int /*interval_ms*/) {}
  // READY, once the record holds the bot user id and session id and is online.
  virtual void OnReady(accounts::BotRecord& /*bot*/) {}
  // RESUMED: the session named by a Resume is live again.
  virtual void OnResumed(accounts::BotRecord& /*bot*/) {}
  // op 7 Reconnect.
  virtual void OnReconnectRequested(accounts::BotRecord& /*bot*/) {}
  // op 9 Invalid Session, after it was counted and logged (and the restart asked for).
  virtual void OnInvalidSession(accounts::BotRecord& /*bot*/) {}
};

class FrameDecoder {
 public:
  // Ends the process and starts it again (the shell's restart); asked for by the fourth and every
  // later op 9 since start. May return (tests); decoding then goes on.
  using RestartFn = std::function<void()>;

  // The references must outlive the decoder. sink receives every event; it may run concurrently
  // with itself.
  FrameDecoder(accounts::BotTable& bots, log::RunLog& run_log, EventSink sink,
               SessionEvents& session, RestartFn restart);
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Decodes one frame received for the account with this bot number; dropped when the number no
  // longer names an account. Never throws; a fault in a collaborator becomes a red run-log line.
  // Events go to the sink.
  void Decode(std::string frame, int bot_number);
  // The same for an account already looked up (immune to renumbering between receipt and decoding).
  void Decode(std::string frame, accounts::BotRecord& bot);
  // The same, the events appended to out instead of going to the sink (the receive path: out is
  // reused, so its events keep their storage).
  void Decode(std::string_view frame, accounts::BotRecord& bot, EventBatch& out);

  // op 9 frames since start (process-wide, never reset).
  int invalid_sessions() const { return invalid_sessions_.load(std::memory_order_relaxed); }

 private:
  void DecodeUnguarded(std::string_view frame, accounts::BotRecord& bot, EventBatch& out);
  // Runs work; an exception becomes a red run-log line and false.
  template <typename F>
  bool Guarded(const F& work);

  accounts::BotTable& bots_;
  log::RunLog& log_;
  const EventSink sink_;
  SessionEvents& session_;
  const RestartFn restart_;
  std::atomic<int> invalid_sessions_{0};
};

// Replaces each JSON escape \u0026, \u003c and \u003e (exactly these, lower case) in the frame
// text by "&", "<" and ">", in place. An escaped backslash is left alone, so a user's literal
// text "\u003c" survives. Exposed for tests.
void ResolveMarkupEscapes(std::string& text);

}  // namespace ruda::gateway
