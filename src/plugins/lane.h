#pragma once

// A plug-in's delivery lane: the event workers it may hold at once, the start times of its
// running event exports (a call running past the deadline makes the plug-in stuck), and its queue
// of events waiting for a free worker share. Shared by the copies of one entry, like its gate.
//
// The lane knows nothing of how a call is made: delivery takes a slot, calls the export and gives
// the slot back, so another way of reaching a plug-in can sit behind the same queue.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "gateway/event.h"

namespace ruda::plugins {

// How many event workers one plug-in may hold, and when a running export counts as stuck. Set by
// the host once the event pool exists; read on every delivery. Also what an isolated plug-in's
// process gets: its program, its memory, the window its restarts are counted in.
struct DeliveryLimits {
  // The most calls a lane can have running at once, whatever the setting says.
  static constexpr int kMostShare = 64;
  std::atomic<int> share{9};
  std::atomic<std::int64_t> stuck_after_ms{30000};
  // The program isolated plug-ins run in; empty: ruda-plugin in this program's own folder (never
  // looked for through PATH). Set before the first plug-in loads.
  std::filesystem::path child_program;
  // The data one child process may map (RLIMIT_DATA), in MiB; 0: no limit.
  std::atomic<long long> child_memory_mb{0};
  // A child that has been restarted kMostRestarts times within this window is given up.
  std::atomic<std::int64_t> restart_window_ms{60000};
  // Told how many events entered (> 0) or left (< 0) the lanes' queues, so that queued events
  // still count as undelivered where the events come from. Set before the first delivery; may be
  // empty.
  std::function<void(long long)> backlog;
  void Backlog(long long change) const {
    if (backlog && change != 0) backlog(change);
  }

  // Share from the setting's value: 0 is all workers but one; always 1 to workers - 1 (1 for a
  // single worker), at most kMostShare.
  void SetShare(long long setting, int workers);
};

class DeliveryLane {
 public:
  // The queue's bounds: while the plug-in is stuck it keeps few events (it may never take them),
  // otherwise more than the events the connections hand over before they wait.
  static constexpr std::size_t kQueueLimit = 8192;
  static constexpr std::size_t kStuckQueueLimit = 32;

  using Clock = std::chrono::steady_clock;

  // A slot when fewer than share calls run (its index, to give back), else -1.
  int Acquire(int share);
  void Release(int slot);

  // True when a call has been running for at least `after`.
  bool Stuck(std::chrono::milliseconds after, Clock::time_point now = Clock::now()) const;
  int Running() const { return running_.load(std::memory_order_relaxed); }

  // Queues an event at the back. When the queue is over its bound the oldest event leaves it and
  // is returned (counted as dropped).
  std::shared_ptr<const gateway::Event> Push(std::shared_ptr<const gateway::Event> event,
                                             bool stuck);
  // The oldest event; null when none waits.
  std::shared_ptr<const gateway::Event> Pop();
  // Drops every queued event (counted) and returns how many there were.
  std::size_t Clear();

  std::size_t Queued() const { return queued_.load(std::memory_order_acquire); }
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // True once a second at most: whether a drop gets its log line now.
  bool TakeDropReport(Clock::time_point now = Clock::now());

 private:
  std::atomic<int> running_{0};
  // Start of each running call in monotonic nanoseconds; 0 for a free slot. A line each, and each
  // thread starts looking at a slot of its own, so calls on several workers do not contend.
  struct alignas(64) Slot {
    std::atomic<std::int64_t> start{0};
  };
  std::array<Slot, DeliveryLimits::kMostShare> started_{};
  mutable std::mutex lock_;
  std::deque<std::shared_ptr<const gateway::Event>> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::int64_t> last_report_{0};
};

}  // namespace ruda::plugins
