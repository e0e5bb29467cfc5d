#include "shell/event_handoff.h"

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

EventHandoff::EventHandoff(support::WorkerPool& pool, Deliver deliver, std::size_t limit,
                           Fault fault)
    : pool_(pool), deliver_(std::move(deliver)), fault_(std::move(fault)), limit_(limit) {}

EventHandoff::~EventHandoff() = default;

bool EventHandoff::Pass(std::unique_ptr<EventBatch>& batch, std::function<void()> resume,
                        std::function<void()> delivered) {
  if (batch && batch->size() > 0) {
    std::unique_ptr<EventBatch> full = std::move(batch);
    batch = Spare();
    Submit(std::move(full), std::move(delivered));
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

void EventHandoff::Submit(std::unique_ptr<EventBatch> batch, std::function<void()> delivered) {
  const std::size_t count = batch->size();
  in_flight_.fetch_add(count);
  const bool posted = pool_.Post(
      [this, batch = std::move(batch), delivered = std::move(delivered)]() mutable {
        Run(*batch);
        Recycle(std::move(batch));
        if (delivered) delivered();
      });
  // Refused only once the pool is stopping: the task, and the batch with it, is gone.
  if (!posted) in_flight_.fetch_sub(count);
}

void EventHandoff::Run(EventBatch& batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      deliver_(batch[i]);
    } catch (...) {
      if (fault_) support::ReportCaught(fault_, "事件分发出错：");
    }
  }
  const std::size_t left = in_flight_.fetch_sub(batch.size()) - batch.size();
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
