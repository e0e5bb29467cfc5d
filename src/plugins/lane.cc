/*
 * Keeps a lane's running-call count, per-slot start times and event queue. Acquire first reserves
 * a place in the running count against the share, then claims a free slot by swapping its start
 * time from 0 to the coarse monotonic time; Release clears the slot and gives the place back.
 * Stuck compares those start times with a deadline. Push, Pop and Clear guard the deque with the
 * mutex and mirror its size into queued_ for lock-free reads. Drops are counted in dropped_, and
 * TakeDropReport lets at most one drop log line through per second.
 */
#include "plugins/lane.h"

#include <time.h>

#include <algorithm>
#include <utility>

namespace ruda::plugins {
namespace {

// Gives steady_clock time points the same nanosecond count the slots hold, so Stuck and
// TakeDropReport compare them directly with CoarseNow values.
std::int64_t Nanoseconds(DeliveryLane::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The monotonic clock at its tick's resolution (a few milliseconds): read on every call, and a
// deadline of seconds needs no more. Counted from the same start as steady_clock.
std::int64_t CoarseNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  // Seconds and nanoseconds become one count: 12 s and 500 ns give 12000000500.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The slot this thread looks at first.
int HomeSlot() {
  static std::atomic<int> next{0};
  // Threads are numbered in the order of their first call, modulo 64, so the 65th thread gets home
  // slot 0 like the first. This is only where the scan starts; Acquire still looks at every slot.
  thread_local const int home = next.fetch_add(1) % DeliveryLimits::kMostShare;
  return home;
}

}  // namespace

void DeliveryLimits::SetShare(long long setting, int workers) {
  // Example: with 8 workers a setting of 0 or 20 gives 7 and a setting of 3 gives 3; with 1 worker
  // most is 1, so the share is 1.
  const long long most = std::max(workers - 1, 1);
  const long long chosen = setting <= 0 ? most : std::min(setting, most);
  share.store(static_cast<int>(std::min<long long>(chosen, kMostShare)));
}

int DeliveryLane::Acquire(int share) {
  share = std::clamp(share, 1, DeliveryLimits::kMostShare);
  // Reserve first, then check: fetch_add returns the earlier count, so with share 2 and two calls
  // running, a third sees 2, takes its increment back and gets -1.
  if (running_.fetch_add(1, std::memory_order_acq_rel) >= share) {
    running_.fetch_sub(1, std::memory_order_acq_rel);
    return -1;
  }
  // At most share calls hold a slot, so a free one is there; | 1 keeps a start from reading as 0.
  const std::int64_t now = CoarseNow() | 1;
  const int home = HomeSlot();
  // A free slot exists because only callers admitted by the count take slots, but a concurrent
  // caller may claim the one this scan finds first, so the scan repeats until an exchange
  // succeeds.
  for (;;) {
    for (int n = 0; n < DeliveryLimits::kMostShare; ++n) {
      const int slot = (home + n) % DeliveryLimits::kMostShare;
      // Reset on every try, because a failed compare_exchange writes the slot's current value into
      // free.
      std::int64_t free = 0;
      if (started_[slot].start.compare_exchange_strong(free, now, std::memory_order_relaxed)) {
        return slot;
      }
    }
  }
}

void DeliveryLane::Release(int slot) {
  // The slot is cleared before the count drops, so a caller admitted by the lower count always
  // finds a free slot.
  started_[slot].start.store(0, std::memory_order_relaxed);
  running_.fetch_sub(1, std::memory_order_acq_rel);
}

bool DeliveryLane::Stuck(std::chrono::milliseconds after, Clock::time_point now) const {
  if (running_.load(std::memory_order_relaxed) == 0) return false;
  // Example: now at 100 s and after at 30000 ms give a limit of 70 s in nanoseconds; a slot
  // started at 65 s counts as stuck.
  const std::int64_t limit = Nanoseconds(now) - after.count() * 1000000;
  return std::any_of(started_.begin(), started_.end(), [limit](const Slot& slot) {
    const std::int64_t at = slot.start.load(std::memory_order_relaxed);
    // 0 marks a free slot, which is why Acquire ORs in 1.
    return at != 0 && at <= limit;
  });
}

std::shared_ptr<const gateway::Event> DeliveryLane::Push(
    std::shared_ptr<const gateway::Event> event, bool stuck) {
  const std::size_t limit = stuck ? kStuckQueueLimit : kQueueLimit;
  std::shared_ptr<const gateway::Event> oldest;
  std::lock_guard lock(lock_);
  queue_.push_back(std::move(event));
  // Each push adds one event, so at most one has to leave to get back within the bound.
  if (queue_.size() > limit) {
    oldest = std::move(queue_.front());
    queue_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  // The release store pairs with the acquire load in Queued.
  queued_.store(queue_.size(), std::memory_order_release);
  return oldest;
}

std::shared_ptr<const gateway::Event> DeliveryLane::Pop() {
  std::lock_guard lock(lock_);
  if (queue_.empty()) return nullptr;
  std::shared_ptr<const gateway::Event> event = std::move(queue_.front());
  queue_.pop_front();
  queued_.store(queue_.size(), std::memory_order_release);
  return event;
}

std::size_t DeliveryLane::Clear() {
  std::deque<std::shared_ptr<const gateway::Event>> gone;
  {
    std::lock_guard lock(lock_);
    gone.swap(queue_);
    queued_.store(0, std::memory_order_release);
  }
  // Cleared events count as dropped, like those pushed out by Push.
  dropped_.fetch_add(gone.size(), std::memory_order_relaxed);
  // The events are freed here, outside the lock.
  return gone.size();
}

bool DeliveryLane::TakeDropReport(Clock::time_point now) {
  const std::int64_t at = Nanoseconds(now);
  std::int64_t last = last_report_.load(std::memory_order_relaxed);
  // last of 0 means no report yet. Example: last at 5.2 s and now 5.9 s gives false; at 6.3 s the
  // exchange is tried.
  if (last != 0 && at - last < 1000000000) return false;
  // Only one of several threads racing here wins the exchange and gets true; the others see false.
  return last_report_.compare_exchange_strong(last, at, std::memory_order_relaxed);
}

}  // namespace ruda::plugins
