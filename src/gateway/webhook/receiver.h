#pragma once

// The WebHook receiver and its built-in relay, in one HTTP server (Boost.Beast), built of parts:
//
// - listener.h: the listening socket; accepting pauses while no file descriptor is free.
// - http_session.h: one connection and its requests: platform callbacks (POST), checked with
//   signature.h before anything else is read, answered 401 when they fail; a WebSocket upgrade
//   goes to the relay.
// - relay.h: the bots' queues of dispatches and the relay clients (GET /ws/<client secret>) they
//   are written to, verbatim and in order; a dispatch the platform sends again is relayed once.
// - publish_sink.h: with a sink (`ReceiverOptions::sink`, the Redis bus: bus_sink.h), dispatches
//   go there instead of to the relay queues, and are acknowledged only once the sink holds them
//   or held them lately; otherwise the answer is {"op":12,"d":1}, which asks the platform to
//   send the callback again. The I/O thread never waits for the sink.
// - shared_state.h: the bot list, the keys, the counters and the log lines the parts share.
//
// launch.h builds one from the settings, the way the host and `ruda webhook serve` run it.
//
// Threads: one I/O thread of its own runs every connection: it reads the requests, queues their
// signature checks on the verify pool (one thread per core at most, started as callbacks come;
// see callback_check.h) and writes the answers. The bot list and the log sinks are called on it
// (the log sinks also on the sink's thread). Public members: any thread. Nothing
// throws. Secrets (the relay path included) are never logged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/webhook/publish_sink.h"

namespace ruda::support {
class Settings;
}

namespace ruda::gateway::webhook {

// Fallbacks of the sizes of section "webhook" when a stored one is not a positive number.
inline constexpr std::size_t kDefaultQueueLimit = 10000;
inline constexpr std::size_t kDefaultQueueBytes = 64 << 20;
inline constexpr std::size_t kDefaultDedupBytes = 64 << 20;

// A dispatch whose "id" the same bot sent within this window is acknowledged but not relayed
// again: the platform retries with the same id.
inline constexpr std::int64_t kDuplicateWindowSeconds = 300;

// Largest callback body accepted; a longer one ends the connection. A queue always has room for
// one such body, whatever `queue_bytes` says.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

struct WebhookBot {
  std::string appid;
  std::string secret;
};

struct ReceiverOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral (see Receiver::port)
  std::size_t queue_limit = kDefaultQueueLimit;
  std::size_t queue_bytes = kDefaultQueueBytes;
  std::size_t dedup_bytes = kDefaultDedupBytes;
  // Both set: HTTPS and WSS with this certificate; otherwise plain HTTP (behind a proxy).
  std::string cert_file;
  std::string key_file;
  // The bots callbacks are accepted for, read at each request (so accounts added later count).
  std::function<std::vector<WebhookBot>()> bots;
  // One operator-visible line; no secret ever reaches it.
  std::function<void(std::string line)> log;
  // A line about a fault the operator has to see (no descriptor free, the bus refusing
  // callbacks): shown as an error.
  // `log` takes it when empty.
  std::function<void(std::string line)> alert;
  // Unix seconds; the system clock when empty.
  std::function<std::int64_t()> now;
  // Set: dispatches go here instead of to the relay queues. The receiver owns it and stops it
  // before its own I/O thread's state goes.
  std::unique_ptr<PublishSink> sink;
};

// The answer asking the platform to send a callback again.
inline constexpr std::string_view kRetryAck = R"({"op":12,"d":1})";

// The receiver settings of section "webhook", with "listen" split into host and port. nullopt
// when "listen" is empty (the receiver is off) or not a valid address; `error` then says why
// ("" when it is simply off). listen, when not empty, stands in for the "listen" setting (ruda
// webhook serve --listen). The hooks and the sink are the caller's to set (see launch.h).
std::optional<ReceiverOptions> ReceiverOptionsFromSettings(const support::Settings& settings,
                                                           std::string* error,
                                                           std::string_view listen = {});

struct ReceiverStats {
  std::uint64_t accepted = 0;    // dispatches queued (or stored by the sink)
  std::uint64_t refused = 0;     // callbacks answered 401
  std::uint64_t delivered = 0;   // frames written to relay clients
  std::uint64_t dropped = 0;     // frames dropped from full queues
  std::uint64_t duplicates = 0;  // dispatches acknowledged but not relayed: id seen lately
  std::uint64_t retries = 0;     // dispatches answered "send again" (sink unavailable)
  std::uint64_t malformed = 0;   // requests answered 400/405, cut off, or of an unknown op
  std::uint64_t forgotten = 0;   // event ids forgotten early to keep within dedup_bytes
};

class Receiver {
 public:
  // Listening on return, or nullptr with the reason in `error` (address in use, certificate
  // unreadable, …).
  static std::unique_ptr<Receiver> Start(ReceiverOptions options, std::string* error);
  ~Receiver();  // Stop()
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Closes the listener and every connection; queued frames are discarded. Idempotent.
  void Stop();

  std::uint16_t port() const;
  bool tls() const;
  ReceiverStats stats() const;

 private:
  struct Impl;
  explicit Receiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruda::gateway::webhook
