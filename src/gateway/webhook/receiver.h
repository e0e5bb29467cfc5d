#pragma once

// The WebHook receiver and its built-in relay, in one HTTP server (Boost.Beast):
//
// - POST (any path): a platform callback for the bot named by "X-Bot-Appid". Its timestamp and
//   Ed25519 signature are checked before anything else is read; a missing, malformed or wrong
//   signature, an unknown AppID or a timestamp far from now gets 401. A validation request (op 13)
//   is answered with its signature; a dispatch (op 0) is queued for the bot and then acknowledged
//   with {"op":12,"d":0}; any other signed body is acknowledged without being queued, and one whose
//   "op" is not an op code of the platform (a string, a fraction, a number out of range) gets a log
//   line as well. Refused and malformed requests are logged, at most one line per kind every ten
//   seconds (the lines held back are counted in the next).
// - GET /ws/<client secret> with a WebSocket upgrade: the relay side. The connection receives the
//   bot's queued dispatch bodies verbatim and in order, then each new one as it arrives; it is
//   answered {"op":11} to a heartbeat (op 1) and ignored otherwise. A secret no bot has is
//   refused. A newer connection for the same bot replaces the older one.
//
// With a bus (`ReceiverOptions::bus`), a dispatch goes to Redis instead of the relay queue: it is
// acknowledged only once its bot's stream holds it, or once Redis reported its event id as seen in
// the last ten minutes (a retry of the platform's); when Redis cannot take it in time the answer
// is {"op":12,"d":1}, which asks the platform to send it again. The I/O thread never waits for
// Redis: a publisher thread of its own talks to it (see bus/publisher.h).
//
// Each bot has one queue, bounded by `queue_limit` frames and `queue_bytes` bytes: it holds what no
// relay client has taken yet, and when it is full the oldest frames make room; the number dropped
// is logged when a client next connects (and once when the dropping starts). A frame leaves the
// queue only once it was written to a client, so a connection that breaks mid-write loses nothing.
//
// Event ids are remembered for kDuplicateWindowSeconds in at most `dedup_bytes` of memory over all
// bots; when that bound makes the receiver forget an id before its time, it says so in the log.
//
// When the process runs out of file descriptors, accepting pauses (and is tried again every
// 100 ms) while the open connections are served on; one line is logged when it starts and one when
// it ends.
//
// Threads: one I/O thread of its own runs every connection; the bot list and the log sinks are
// called on it (the log sinks also on the bus publisher's thread). Public members: any thread.
// Nothing throws. Secrets (the relay path included) are never logged.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/redis.h"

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
  // A line about a fault the operator has to see (Redis refusing callbacks): shown as an error.
  // `log` takes it when empty.
  std::function<void(std::string line)> alert;
  // Unix seconds; the system clock when empty.
  std::function<std::int64_t()> now;
  // Set: dispatches go to the Redis bus (section "bus") instead of the relay queue.
  std::optional<bus::BusOptions> bus;
};

// The answer asking the platform to send a callback again.
inline constexpr std::string_view kRetryAck = R"({"op":12,"d":1})";

// The receiver settings of section "webhook", with "listen" split into host and port. nullopt
// when "listen" is empty (the receiver is off) or not a valid address; `error` then says why
// ("" when it is simply off). The bus settings are read as well (an invalid bus address is an
// error too). listen, when not empty, stands in for the "listen" setting (ruda webhook serve
// --listen).
std::optional<ReceiverOptions> ReceiverOptionsFromSettings(const support::Settings& settings,
                                                           std::string* error,
                                                           std::string_view listen = {});

struct ReceiverStats {
  std::uint64_t accepted = 0;    // dispatches queued
  std::uint64_t refused = 0;     // callbacks answered 401
  std::uint64_t delivered = 0;   // frames written to relay clients
  std::uint64_t dropped = 0;     // frames dropped from full queues
  std::uint64_t duplicates = 0;  // dispatches acknowledged but not relayed: id seen lately
  std::uint64_t retries = 0;     // dispatches answered "send again" (bus unavailable)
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
