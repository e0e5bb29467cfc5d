#pragma once

// The hand-off of decoded events from the connections to the event pool. Each connection decodes
// into a batch of its own; a batch goes to the pool as one task, so one wake-up and one queue
// operation serve many events, and the events' texts keep their capacity from batch to batch. The
// number of events handed over and not yet delivered is bounded: past the bound the connection that
// handed a batch over stops reading until delivery has caught up (the kernel and the platform hold
// the rest), so nothing sleeps, nothing is dropped and memory stays bounded.
//
// A batch's events are delivered one after the other by one worker; when one of them is held up
// (a plug-in's export that does not return), a watch thread takes the batch's undelivered events
// away to another worker, so the events behind it do not wait for that export.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/event.h"
#include "support/pool.h"

namespace ruda::shell {

class EventHandoff {
 public:
  using Deliver = std::function<void(const gateway::Event&)>;
  // Where a fault of ours caught around one delivery is reported (the run log); may be empty.
  using Fault = std::function<void(std::string line)>;

  // Events in flight above which Pass asks its caller to pause; paused callers resume once
  // delivery is down to half of it.
  static constexpr std::size_t kDefaultLimit = 4096;

  // The pool and deliver must outlive the hand-off; deliver and fault run on the pool's workers.
  EventHandoff(support::WorkerPool& pool, Deliver deliver, std::size_t limit = kDefaultLimit,
               Fault fault = nullptr);
  ~EventHandoff();
  EventHandoff(const EventHandoff&) = delete;
  EventHandoff& operator=(const EventHandoff&) = delete;

  // Hands the batch's events to the event pool as one task and leaves `batch` an empty batch (one
  // used before, its storage kept). Any thread. True to go on reading; false when delivery is
  // behind: the caller stops reading, and `resume` runs once, on an event-pool worker, when it
  // may read again. With an empty `resume` the answer is true. Events are dropped only when the
  // pool is no longer running (teardown). `delivered` (may be empty) runs once every event of
  // the batch has been delivered: on the worker that delivered them, or here when the batch has
  // none; never when the events were dropped.
  bool Pass(std::unique_ptr<gateway::EventBatch>& batch, std::function<void()> resume,
            std::function<void()> delivered = {});

  // Events handed over and not yet delivered. Any thread.
  std::size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }
  // Events the delivery keeps back for later (a plug-in's queue) still count as in flight: they
  // enter (change > 0) and leave (change < 0) that count here. Any thread.
  void Backlog(long long change);

  // How often the watch looks at the running batches, and how many looks an event may stay in
  // delivery before the rest of its batch moves on without it.
  static constexpr std::chrono::milliseconds kWatchPeriod{100};
  static constexpr std::uint64_t kHeldLooks = 5;

 private:
  // The `delivered` of a batch that may have been split: runs when its last part is done.
  struct Completion;
  // A batch being delivered: the next event to take, and the watch's look at which the event in
  // delivery started (0 between events).
  struct Running;

  // False when the pool refused the batch (it is stopping).
  bool Submit(std::unique_ptr<gateway::EventBatch> batch, std::shared_ptr<Completion> done);
  std::unique_ptr<gateway::EventBatch> Spare();
  void Run(gateway::EventBatch& batch, const std::shared_ptr<Completion>& done);
  void Recycle(std::unique_ptr<gateway::EventBatch> batch);
  // n events are no longer in flight: paused callers resume once it is down to half the bound.
  void Done(std::size_t n);
  void Watch();

  support::WorkerPool& pool_;
  const Deliver deliver_;
  const Fault fault_;
  const std::size_t limit_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> waiting_{false};  // someone is paused (or about to be)

  std::mutex lock_;  // guards the two lists; never held while calling out
  std::vector<std::function<void()>> paused_;
  std::vector<std::unique_ptr<gateway::EventBatch>> spare_;

  std::mutex running_lock_;  // guards running_, stopping_ and watch_idle_; never held in delivery
  std::vector<Running*> running_;
  std::atomic<std::uint64_t> looks_{1};
  bool stopping_ = false;
  bool watch_idle_ = false;  // the watch sleeps until a batch starts
  std::condition_variable watch_wake_;
  std::thread watch_;  // last: started once the rest is set
};

}  // namespace ruda::shell
