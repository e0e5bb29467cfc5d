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

namespace pool_internal {
struct Shared;
}  // namespace pool_internal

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
  // The threads run as batch work (Linux SCHED_BATCH, same priority): a worker woken for a task
  // does not push aside the thread that is running on that core, typically the one that posted
  // the task and has more to post; it runs on an idle core, or when that thread sleeps or its
  // time slice ends. Threads the tasks start inherit it.
  bool batch_scheduling = false;
  // Fault injection for tests: called before every thread start (extra = started by the manager
  // rather than by Create); false makes that start fail as if the system had refused the thread.
  std::function<bool(bool extra)> start_gate;
};

class WorkerPool {
 public:
  enum class State : int { kStopped = 0, kRunning = 1, kStarting = 2, kStopping = 3 };

  WorkerPool();
  ~WorkerPool();  // Destroy()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // True when the pool is running. False, changing nothing, when it was not stopped; false when no
  // worker could start. On the GUI thread the wait for each new thread keeps the event loop
  // running (see wait.h).
  bool Create(const PoolOptions& options = {});
  // Any thread. False when the pool is not running or the task is empty. Tasks start in the order
  // posted. A task that throws is caught and logged to stderr; it never ends its worker.
  bool Post(Task task);
  // Stops the manager, drops queued tasks (destroyed unrun, so what they own is freed), lets
  // running tasks finish and waits for every worker. True when the pool is stopped afterwards;
  // false when it was starting or stopping, or when called from a worker of this pool (which would
  // wait for itself). On the GUI thread the wait keeps the event loop running (see wait.h).
  bool Destroy();
  // The maximum becomes n (the minimum when n is smaller). False when not running.
  bool SetMaximum(int n);

  // Any thread; each value is a snapshot.
  State state() const;
  int Maximum() const;
  int Minimum() const;
  int ThreadCount() const;
  int BusyCount() const;
  int QueuedCount() const;
  int IdleCount() const;  // thread count minus busy count
  int IdleTimeoutMs() const;
  std::size_t StackSize() const;

 private:
  // Everything the threads touch lives here; each thread holds a reference, so a thread that is
  // still unwinding after Destroy has counted it out never touches freed memory.
  const std::shared_ptr<pool_internal::Shared> shared_;
};

}  // namespace ruda::support
