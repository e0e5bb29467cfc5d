#pragma once

// Where a receiver hands its bots' dispatches when they are not relayed from its own queues: a
// store the hosts read (the Redis bus, see bus_sink.h). The receiver acknowledges a dispatch only
// once the sink says it is stored, or that it was stored before; otherwise it asks the platform
// to send it again.
//
// Threads: Publish is called on the receiver's I/O thread and must not wait; `done` may run on
// any thread (the receiver posts it back to its own). Nothing throws.

#include <functional>
#include <string>

namespace ruda::gateway::webhook {

enum class PublishOutcome {
  kStored,       // held for the hosts
  kDuplicate,    // its event id was stored lately: not stored again, acknowledged all the same
  kUnavailable,  // could not be stored now: the platform should retry
};

class PublishSink {
 public:
  using Done = std::function<void(PublishOutcome)>;

  virtual ~PublishSink() = default;

  // Takes one dispatch body of the bot; an empty event id is not de-duplicated. False when it
  // cannot be taken now (full, or stopped): `done` is then never called. Otherwise `done` runs
  // once with the outcome, unless Stop comes first.
  virtual bool Publish(std::string appid, std::string event_id, std::string frame, Done done) = 0;
  // No `done` runs once this returns; what was not stored yet is dropped. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace ruda::gateway::webhook
