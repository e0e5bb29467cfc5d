#pragma once

// Worker pools: the receive pool (one task per received frame) and the event pool (one task per
// event delivery). A pool keeps its core threads for life, grows through its manager thread up to
// the maximum while tasks pile up, and lets extra threads end after the idle time-out.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ruda::support {

// A move-only callable with no arguments (a lambda owning its frame or event record).
class Task {
 public:
  Task() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->Call(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void Call() = 0;
  };
  template <typename F>
  struct Model final : Concept {
    explicit Model(F&& f) : fn(std::move(f)) {}
    explicit Model(const F& f) : fn(f) {}
    void Call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

struct PoolOptions {
  int min_threads = 5;          // below 1 becomes 1
  int max_threads = 0;          // below the minimum becomes the minimum
  int idle_timeout_ms = 10000;  // below 100 becomes 100
  std::size_t stack_size = 0;   // 0: system default; else at least 8192, rounded down to 4096s
  std::string name = "pool";    // thread names: name + "-" + number
};

class WorkerPool {
 public:
  enum class State : int { kStopped = 0, kRunning = 1, kStarting = 2, kStopping = 3 };

  WorkerPool();
  ~WorkerPool();  // Destroy()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // True when the pool is running. False when it was not stopped or no worker could start.
  // Call from a thread that is not a worker of this pool.
  bool Create(const PoolOptions& options = {});
  // Any thread. False when the pool is not running. A task that throws is caught and logged to
  // stderr; it never ends its worker.
  bool Post(Task task);
  // Stops the manager, drops queued tasks, lets running tasks finish and waits for every worker.
  // True when the pool is stopped afterwards; false when it was starting or stopping. Must not be
  // called from a worker of this pool.
  bool Destroy();
  // The maximum becomes n (the minimum when n is smaller). False when not running.
  bool SetMaximum(int n);

  State state() const { return static_cast<State>(state_.load()); }
  int Maximum() const { return max_threads_.load(); }
  int Minimum() const { return min_threads_; }
  int ThreadCount() const { return thread_count_.load(); }
  int BusyCount() const { return busy_count_.load(); }
  int QueuedCount() const { return queued_count_.load(); }
  int IdleCount() const { return ThreadCount() - BusyCount(); }
  int IdleTimeoutMs() const { return idle_timeout_ms_; }
  std::size_t StackSize() const { return stack_size_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::atomic<int> state_{0};
  std::atomic<int> max_threads_{0};
  int min_threads_ = 0;
  int idle_timeout_ms_ = 0;
  std::size_t stack_size_ = 0;
  std::atomic<int> thread_count_{0};
  std::atomic<int> busy_count_{0};
  std::atomic<int> queued_count_{0};
};

}  // namespace ruda::support
