#pragma once

// The receiving end of the bus: a callback frame is appended to its bot's stream unless its event
// id was seen in the last ten minutes. One Lua script does both atomically, so a failed append
// never leaves the id marked as seen (the platform's retry then gets through).
//
// The receiver's I/O thread never waits on Redis: Publish only queues the request. One thread of
// the publisher's own owns the connection; it takes everything queued (up to a bound), appends it
// with one call of the script, one round trip for the whole batch, and calls each request's
// `done` with its own outcome. The queue is bounded in requests and in bytes:
// past either bound a request is refused at once (the caller answers "retry" to the platform).
//
// A Redis that refuses appends (out of memory, a key of the wrong type, no authentication) is
// reported with its own error text, at most once every ten seconds, as is a Redis that cannot be
// reached; those lines go to `alert`. The hosts trim what they have handled (see consumer.h), so a
// full Redis takes callbacks again once they have caught up.
//
// Public members: any thread. `done` runs on the publisher's thread. Nothing throws.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "bus/redis.h"
#include "support/log_limit.h"

namespace ruda::bus {

enum class PublishResult {
  kAppended,     // in the stream
  kDuplicate,    // its event id was seen within ten minutes: not appended again
  kUnavailable,  // Redis could not be reached or refused it: the platform should retry
};

// How long an event id is remembered.
inline constexpr int kSeenSeconds = 600;
inline constexpr std::size_t kDefaultPublishQueue = 10000;
inline constexpr std::size_t kDefaultPublishBytes = 64 << 20;

struct PublisherStats {
  std::uint64_t appended = 0, duplicates = 0, unavailable = 0;
};

using PublisherLog = std::function<void(std::string line)>;

struct PublisherOptions {
  BusOptions bus;
  std::size_t queue_limit = kDefaultPublishQueue;  // requests waiting for Redis
  std::size_t queue_bytes = kDefaultPublishBytes;  // their frames' bytes (one frame always fits)
  PublisherLog log = nullptr;  // ordinary lines
  PublisherLog alert = nullptr;  // Redis gone or refusing: shown as an error; `log` takes it when empty
};

class Publisher {
 public:
  using Done = std::function<void(PublishResult)>;

  explicit Publisher(PublisherOptions options);
  ~Publisher();  // Stop()
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Queues the frame for the bot's stream; an empty event id is not de-duplicated. False when the
  // queue is full or the publisher stopped (done is then not called).
  bool Publish(std::string appid, std::string event_id, std::string frame, Done done);
  // Ends the thread; requests still queued are dropped without their done being called.
  void Stop();

  PublisherStats stats() const;

 private:
  struct Request {
    std::string appid, event_id, frame;
    Done done;
  };
  void Run();
  void Send(std::deque<Request>& batch);
  void Log(std::string line);
  // A refusal of Redis's, with its text; rate-limited.
  void Alert(std::string line);

  const PublisherOptions options_;
  const Keys keys_;
  Connection connection_;   // the thread's own
  std::string script_sha_;  // loaded on the current connection; "" when not yet
  bool reported_down_ = false;
  support::LogLimit refusal_log_;  // the thread's own

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;
  std::atomic<std::uint64_t> appended_{0}, duplicates_{0}, unavailable_{0};
  std::thread thread_;
};

}  // namespace ruda::bus
