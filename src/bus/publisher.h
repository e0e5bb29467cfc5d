#pragma once

// The receiving end of the bus: a callback frame is appended to its bot's stream unless its event
// id was seen in the last ten minutes. One Lua script does both atomically, so a failed append
// never leaves the id marked as seen (the platform's retry then gets through).
//
// The receiver's I/O thread never waits on Redis: Publish only queues the request. One thread of
// the publisher's own owns the connection; it takes everything queued, sends it as one pipeline
// and calls each request's `done` with the outcome. The queue is bounded: past the bound a request
// is refused at once (the caller answers "retry" to the platform).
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

namespace ruda::bus {

enum class PublishResult {
  kAppended,     // in the stream
  kDuplicate,    // its event id was seen within ten minutes: not appended again
  kUnavailable,  // Redis could not be reached or refused it: the platform should retry
};

// How long an event id is remembered.
inline constexpr int kSeenSeconds = 600;
inline constexpr std::size_t kDefaultPublishQueue = 10000;

struct PublisherStats {
  std::uint64_t appended = 0, duplicates = 0, unavailable = 0;
};

class Publisher {
 public:
  using Done = std::function<void(PublishResult)>;
  using Log = std::function<void(std::string line)>;

  Publisher(BusOptions options, Log log, std::size_t queue_limit = kDefaultPublishQueue);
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

  const BusOptions options_;
  const Keys keys_;
  const Log log_;
  const std::size_t queue_limit_;
  Connection connection_;   // the thread's own
  std::string script_sha_;  // loaded on the current connection; "" when not yet
  bool reported_down_ = false;

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> appended_{0}, duplicates_{0}, unavailable_{0};
  std::thread thread_;
};

}  // namespace ruda::bus
