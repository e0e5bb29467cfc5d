#include "shell/event_handoff.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "support/strings.h"

namespace ruda::shell {
namespace {

using gateway::EventBatch;

// Spare batches kept for reuse; more than this are freed.
constexpr std::size_t kSpareBatches = 64;
// An event text grown beyond this (a huge frame) is freed rather than kept for reuse.
constexpr std::size_t kKeepTextBytes = 64 * 1024;

}  // namespace

struct EventHandoff::Completion {
  explicit Completion(std::function<void()> fn) : delivered(std::move(fn)) {}
  std::atomic<int> open{1};
  std::function<void()> delivered;
  void Finish() {
    if (open.fetch_sub(1) == 1 && delivered) delivered();
  }
};

struct EventHandoff::Running {
  EventBatch* batch;
  std::shared_ptr<Completion> done;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> since{0};
};

EventHandoff::EventHandoff(support::WorkerPool& pool, Deliver deliver, std::size_t limit,
                           Fault fault)
    : pool_(pool),
      deliver_(std::move(deliver)),
      fault_(std::move(fault)),
      limit_(limit),
      watch_([this] { Watch(); }) {}

EventHandoff::~EventHandoff() {
  {
    std::lock_guard lock(running_lock_);
    stopping_ = true;
  }
  watch_wake_.notify_all();
  watch_.join();
}

void EventHandoff::Watch() {
  std::unique_lock lock(running_lock_);
  while (!stopping_) {
    if (running_.empty()) {
      // Nothing is being delivered: sleep until a batch starts (Run wakes us) or the end.
      watch_idle_ = true;
      watch_wake_.wait(lock, [this] { return stopping_ || !running_.empty(); });
      watch_idle_ = false;
      continue;
    }
    if (watch_wake_.wait_for(lock, kWatchPeriod, [this] { return stopping_; })) break;
    const std::uint64_t look = looks_.fetch_add(1) + 1;
    // The undelivered events of held-up batches, taken over under the lock (their runner cannot
    // end meanwhile), handed on after it.
    std::vector<std::pair<std::unique_ptr<EventBatch>, std::shared_ptr<Completion>>> moved;
    for (Running* running : running_) {
      const std::uint64_t since = running->since.load();
      if (since == 0 || look - since < kHeldLooks) continue;
      const std::size_t size = running->batch->size();
      const std::size_t from = running->next.exchange(size);
      if (from >= size) continue;
      std::unique_ptr<EventBatch> rest = Spare();
      for (std::size_t i = from; i < size; ++i) rest->Add() = (*running->batch)[i];
      // Counted again by Submit.
      in_flight_.fetch_sub(size - from);
      running->done->open.fetch_add(1);
      moved.emplace_back(std::move(rest), running->done);
    }
    lock.unlock();
    for (auto& [rest, done] : moved) {
      // Refused (the pool is stopping): that part is over, as a whole batch would be.
      if (!Submit(std::move(rest), done)) done->Finish();
    }
    lock.lock();
  }
}

bool EventHandoff::Pass(std::unique_ptr<EventBatch>& batch, std::function<void()> resume,
                        std::function<void()> delivered) {
  if (batch && batch->size() > 0) {
    std::unique_ptr<EventBatch> full = std::move(batch);
    batch = Spare();
    Submit(std::move(full), std::make_shared<Completion>(std::move(delivered)));
  } else {
    if (!batch) batch = Spare();
    if (delivered) delivered();
  }
  if (!resume || in_flight_.load() <= limit_) return true;
  std::lock_guard lock(lock_);
  // Announced before the count is read again: a batch finishing now either sees the flag and
  // takes the lock after us, or has lowered the count that we read next.
  waiting_.store(true);
  if (in_flight_.load() <= limit_) {
    waiting_.store(!paused_.empty());
    return true;
  }
  paused_.push_back(std::move(resume));
  return false;
}

std::unique_ptr<EventBatch> EventHandoff::Spare() {
  {
    std::lock_guard lock(lock_);
    if (!spare_.empty()) {
      std::unique_ptr<EventBatch> batch = std::move(spare_.back());
      spare_.pop_back();
      return batch;
    }
  }
  return std::make_unique<EventBatch>();
}

bool EventHandoff::Submit(std::unique_ptr<EventBatch> batch, std::shared_ptr<Completion> done) {
  const std::size_t count = batch->size();
  in_flight_.fetch_add(count);
  const bool posted =
      pool_.Post([this, batch = std::move(batch), done = std::move(done)]() mutable {
        Run(*batch, done);
        Recycle(std::move(batch));
        done->Finish();
      });
  // Refused only once the pool is stopping: the task, and the batch with it, is gone.
  if (!posted) in_flight_.fetch_sub(count);
  return posted;
}

void EventHandoff::Run(EventBatch& batch, const std::shared_ptr<Completion>& done) {
  Running running{&batch, done};
  bool wake_watch = false;
  {
    std::lock_guard lock(running_lock_);
    running_.push_back(&running);
    wake_watch = watch_idle_;
  }
  if (wake_watch) watch_wake_.notify_one();
  // The events this worker delivered; the watch may take the others away.
  std::size_t mine = 0;
  for (std::size_t i; (i = running.next.fetch_add(1)) < batch.size();) {
    ++mine;
    running.since.store(looks_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    try {
      deliver_(batch[i]);
    } catch (...) {
      if (fault_) support::ReportCaught(fault_, "事件分发出错：");
    }
    running.since.store(0, std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(running_lock_);
    std::erase(running_, &running);
  }
  Done(mine);
}

void EventHandoff::Backlog(long long change) {
  if (change > 0) {
    in_flight_.fetch_add(static_cast<std::size_t>(change));
  } else if (change < 0) {
    Done(static_cast<std::size_t>(-change));
  }
}

void EventHandoff::Done(std::size_t n) {
  const std::size_t left = in_flight_.fetch_sub(n) - n;
  if (!waiting_.load() || left > limit_ / 2) return;
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(lock_);
    resume.swap(paused_);
    waiting_.store(false);
  }
  for (auto& fn : resume) {
    if (fn) fn();
  }
}

void EventHandoff::Recycle(std::unique_ptr<EventBatch> batch) {
  batch->Trim(kKeepTextBytes);
  batch->Clear();
  std::lock_guard lock(lock_);
  if (spare_.size() < kSpareBatches) spare_.push_back(std::move(batch));
}

}  // namespace ruda::shell
