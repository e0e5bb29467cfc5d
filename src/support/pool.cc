#include "support/pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "support/wait.h"

namespace ruda::support {
namespace {

constexpr int kStopped = static_cast<int>(WorkerPool::State::kStopped);
constexpr int kRunning = static_cast<int>(WorkerPool::State::kRunning);
constexpr int kStarting = static_cast<int>(WorkerPool::State::kStarting);
constexpr int kStopping = static_cast<int>(WorkerPool::State::kStopping);

constexpr int kMaxFailedStartsInARow = 5;
constexpr std::size_t kSmallestStack = 8192;
constexpr std::size_t kStackGranule = 4096;
// The manager only starts threads and waits; a small reservation, but roomy enough for the
// sanitizer builds and above the system's thread stack minimum.
constexpr std::size_t kManagerStack = 256 * 1024;
// How often a GUI thread waiting on the pool returns to its event loop.
constexpr std::chrono::milliseconds kPumpSlice(10);
constexpr std::size_t kThreadNameMax = 15;  // pthread_setname_np limit without the NUL

// The pool whose worker the calling thread is, to refuse a Destroy that would wait for itself.
thread_local const void* current_pool = nullptr;

std::size_t ApplyStackRule(std::size_t requested) {
  if (requested == 0) return 0;
  if (requested < kSmallestStack) return kSmallestStack;
  return requested / kStackGranule * kStackGranule;
}

void NameThread(const std::string& base, const std::string& suffix) {
  std::string name =
      base.substr(0, kThreadNameMax - std::min(kThreadNameMax, suffix.size())) + suffix;
  name.resize(std::min(name.size(), kThreadNameMax));
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

namespace pool_internal {

// One worker's place to sleep: each has its own, so a wake-up goes to one chosen worker.
struct Sleeper {
  std::condition_variable cv;
  bool woken = false;  // guarded by Shared::mu
};

struct Shared {
  // Written only by Create while no thread of the pool exists; the threads it starts see them
  // through pthread_create's ordering.
  std::string name;
  std::function<bool(bool)> start_gate;
  bool batch_scheduling = false;

  std::atomic<int> state{kStopped};
  std::atomic<int> min_threads{0};
  std::atomic<int> max_threads{0};
  std::atomic<int> idle_timeout_ms{0};
  std::atomic<std::size_t> stack_size{0};
  std::atomic<int> thread_count{0};
  std::atomic<int> busy_count{0};
  std::atomic<int> queued_count{0};

  std::mutex mu;
  std::condition_variable manager_cv;  // manager: woken or told to stop
  std::condition_variable event_cv;    // starters and Destroy: a thread started or ended
  // Workers that will look at the queue under mu before they sleep or end: the ones starting,
  // between two tasks, or woken for a task. Raised without mu when a task ends, lowered under mu,
  // so a Post (which reads it under mu) counts a worker at most once and never misses one that
  // has already looked and gone to sleep.
  std::atomic<int> seekers{0};
  // Guarded by mu.
  std::deque<Task> queue;
  // Sleeping workers, the last to fall asleep at the back: it is woken first, its caches warm.
  std::vector<std::shared_ptr<Sleeper>> sleepers;
  bool closing = false;  // workers leave after their current task
  bool wake = false;
  bool manager_stop = false;
  bool manager_done = false;
  std::uint64_t started_signals = 0;
  int thread_serial = 0;
  pthread_t manager{};

  // The growth rule: more work than threads and room to grow.
  bool NeedsThread() const {
    const int threads = thread_count.load();
    return threads < max_threads.load() && busy_count.load() + queued_count.load() > threads;
  }

  // Under mu. The sleeper to wake after mu is released, when the queue holds more tasks than
  // awake workers will look for; it counts as looking from now on. Null when none is needed.
  std::shared_ptr<Sleeper> TakeSleeperIfNeeded() {
    if (sleepers.empty() || queue.size() <= static_cast<std::size_t>(seekers.load())) {
      return nullptr;
    }
    std::shared_ptr<Sleeper> sleeper = std::move(sleepers.back());
    sleepers.pop_back();
    sleeper->woken = true;
    seekers.fetch_add(1);
    return sleeper;
  }

  // Under mu: every sleeper leaves the list; the caller notifies them after releasing mu.
  std::vector<std::shared_ptr<Sleeper>> TakeAllSleepers() {
    std::vector<std::shared_ptr<Sleeper>> all;
    all.swap(sleepers);
    for (const auto& sleeper : all) {
      sleeper->woken = true;
      seekers.fetch_add(1);
    }
    return all;
  }
};

}  // namespace pool_internal

namespace {

using pool_internal::Shared;

struct ThreadStart {
  std::shared_ptr<Shared> shared;
  bool extra = false;
  int serial = 0;
};

// Waits under lock until done() holds. A GUI thread (one the wait hook serves) waits in slices and
// runs its event loop in between, so a task that needs the GUI thread cannot deadlock the wait.
template <typename Done>
void AwaitPumping(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Done done) {
  while (!done()) {
    lock.unlock();
    const bool pumped = WaitWithHook(kPumpSlice);
    lock.lock();
    if (!pumped) {
      cv.wait(lock, done);
      return;
    }
  }
}

void RunTask(Task& task, const std::string& pool_name) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: a task failed: %s\n", pool_name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: a task failed with an unknown exception\n", pool_name.c_str());
  }
  try {
    task = Task();  // free what the task owns before this thread counts as idle
  } catch (...) {
  }
}

// The worker enters as a seeker (counted by WorkerMain) and is one again after every task. A
// seeker drains the queue task after task; it sleeps only when the queue is empty, and a Post
// wakes a sleeper only when the queue holds more tasks than there are seekers, so a batch that
// arrives while a worker is between tasks wakes nobody, and one that arrives while every worker
// is busy (a plug-in may block) wakes a sleeper at once.
void WorkerLoop(Shared& s, bool extra) {
  const auto idle = std::chrono::milliseconds(s.idle_timeout_ms.load());
  const auto me = std::make_shared<pool_internal::Sleeper>();
  for (;;) {
    Task task;
    {
      std::unique_lock lock(s.mu);
      s.seekers.fetch_sub(1);
      while (!s.closing && s.queue.empty()) {
        me->woken = false;
        s.sleepers.push_back(me);
        const auto woken = [&s, &me] { return me->woken || s.closing; };
        if (extra) {
          if (!me->cv.wait_for(lock, idle, woken)) {
            // Idle time-out: still listed, since nobody woke it.
            std::erase(s.sleepers, me);
            return;
          }
        } else {
          me->cv.wait(lock, woken);
        }
        // Whoever woke it counted it as a seeker; it has looked once it holds mu.
        if (me->woken) s.seekers.fetch_sub(1);
      }
      // The state is checked too: Destroy marks it before it can take the lock, and a task
      // still queued then must not start.
      if (s.closing || s.state.load() == kStopping) return;
      task = std::move(s.queue.front());
      s.queue.pop_front();
      // Busy first, so busy + queued never reads low to the growth rule.
      s.busy_count.fetch_add(1);
      s.queued_count.fetch_sub(1);
    }
    RunTask(task, s.name);
    // Shrinks the pool after the maximum was lowered below the work in progress.
    if (extra && s.busy_count.load() > s.max_threads.load()) {
      s.busy_count.fetch_sub(1);
      return;
    }
    // A seeker before it stops counting as busy: a Post in between sees one or the other.
    s.seekers.fetch_add(1);
    s.busy_count.fetch_sub(1);
  }
}

void* WorkerMain(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  Shared& s = *start->shared;  // start keeps it alive until this thread returns
  try {
    NameThread(s.name, "-" + std::to_string(start->serial));
  } catch (...) {
  }
  current_pool = &s;
#if defined(SCHED_BATCH)
  if (s.batch_scheduling) {
    const sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);  // on failure: as it was
  }
#endif
  {
    std::lock_guard lock(s.mu);
    s.thread_count.fetch_add(1);
    s.seekers.fetch_add(1);  // it looks at the queue before it first sleeps
    ++s.started_signals;
  }
  s.event_cv.notify_all();

  WorkerLoop(s, start->extra);

  bool wake_manager = false;
  {
    std::lock_guard lock(s.mu);
    if (s.thread_count.fetch_sub(1) == 1) {
      s.event_cv.notify_all();  // Destroy waits for the last one
    } else if (!s.closing && s.NeedsThread()) {
      // Work is left that this thread will not take: let the manager decide.
      s.wake = wake_manager = true;
    }
  }
  if (wake_manager) s.manager_cv.notify_one();
  return nullptr;
}

// Starts one detached worker and waits for its started signal. False when the start failed.
bool StartWorker(const std::shared_ptr<Shared>& shared, bool extra) {
  Shared& s = *shared;
  try {
    if (s.start_gate && !s.start_gate(extra)) return false;
    std::uint64_t signals_before;
    auto start = std::make_unique<ThreadStart>();
    start->shared = shared;
    start->extra = extra;
    {
      std::lock_guard lock(s.mu);
      signals_before = s.started_signals;
      start->serial = ++s.thread_serial;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (const std::size_t stack = s.stack_size.load(); stack != 0) {
      const long system_min = sysconf(_SC_THREAD_STACK_MIN);
      pthread_attr_setstacksize(
          &attr, std::max(stack, system_min > 0 ? static_cast<std::size_t>(system_min) : stack));
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &WorkerMain, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    start.release();  // the thread owns it now
    std::unique_lock lock(s.mu);
    AwaitPumping(lock, s.event_cv,
                 [&s, signals_before] { return s.started_signals != signals_before; });
    return true;
  } catch (...) {
    return false;
  }
}

void ManagerLoop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  int failures = 0;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.manager_cv.wait(lock, [&s] { return s.wake || s.manager_stop; });
    if (s.manager_stop) return;
    s.wake = false;
    while (!s.manager_stop && s.state.load() == kRunning && s.NeedsThread()) {
      lock.unlock();
      const bool started = StartWorker(shared, /*extra=*/true);
      lock.lock();
      if (started) {
        failures = 0;
      } else if (++failures >= kMaxFailedStartsInARow) {
        // The system will not give more threads: stop trying until the next wake. The maximum
        // keeps its floor at the minimum.
        s.max_threads.store(std::max(s.thread_count.load(), s.min_threads.load()));
        failures = 0;
        break;
      }
    }
  }
}

void* ManagerMain(void* raw) {
  std::unique_ptr<std::shared_ptr<Shared>> holder(static_cast<std::shared_ptr<Shared>*>(raw));
  Shared& s = **holder;
  try {
    NameThread(s.name, "-mgr");
    ManagerLoop(*holder);
  } catch (...) {
    std::fprintf(stderr, "%s: the pool manager failed\n", s.name.c_str());
  }
  {
    std::lock_guard lock(s.mu);
    s.manager_done = true;
  }
  s.event_cv.notify_all();
  return nullptr;
}

bool StartManager(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  try {
    auto holder = std::make_unique<std::shared_ptr<Shared>>(shared);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kManagerStack);
    const int rc = pthread_create(&s.manager, &attr, &ManagerMain, holder.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    holder.release();
    return true;
  } catch (...) {
    return false;
  }
}

// The state changes only by compare-and-exchange; each caller owns the state it moves from.
void MoveState(Shared& s, int from, int to) { s.state.compare_exchange_strong(from, to); }

// Tells the manager to stop and joins it. The manager must have been started.
void StopManager(Shared& s) {
  {
    std::unique_lock lock(s.mu);
    s.manager_stop = true;
    s.manager_cv.notify_all();
    AwaitPumping(lock, s.event_cv, [&s] { return s.manager_done; });
  }
  pthread_join(s.manager, nullptr);  // returns at once: the manager has finished
}

}  // namespace

WorkerPool::WorkerPool() : shared_(std::make_shared<Shared>()) {}

WorkerPool::~WorkerPool() { Destroy(); }

bool WorkerPool::Create(const PoolOptions& options) {
  Shared& s = *shared_;
  int expected = kStopped;
  if (!s.state.compare_exchange_strong(expected, kStarting)) return false;

  const int min_threads = std::max(1, options.min_threads);
  s.min_threads.store(min_threads);
  s.max_threads.store(std::max(options.max_threads, min_threads));
  s.idle_timeout_ms.store(std::max(100, options.idle_timeout_ms));
  s.stack_size.store(ApplyStackRule(options.stack_size));
  s.thread_count.store(0);
  s.busy_count.store(0);
  s.queued_count.store(0);
  s.seekers.store(0);
  {
    std::lock_guard lock(s.mu);
    s.name = options.name.empty() ? "pool" : options.name;
    s.start_gate = options.start_gate;
    s.batch_scheduling = options.batch_scheduling;
    s.queue.clear();
    s.sleepers.clear();
    s.closing = false;
    s.wake = false;
    s.manager_stop = false;
    s.manager_done = false;
    s.thread_serial = 0;
  }

  if (!StartManager(shared_)) {
    MoveState(s, kStarting, kStopped);
    return false;
  }
  // Core threads one after another, each ready before the next starts.
  int failures = 0;
  for (int i = 0; i < min_threads && failures < kMaxFailedStartsInARow; ++i) {
    failures = StartWorker(shared_, /*extra=*/false) ? 0 : failures + 1;
  }
  if (s.thread_count.load() > 0) {
    MoveState(s, kStarting, kRunning);
    return true;
  }
  StopManager(s);
  MoveState(s, kStarting, kStopped);
  return false;
}

bool WorkerPool::Post(Task task) {
  Shared& s = *shared_;
  if (!task || s.state.load() != kRunning) return false;
  bool wake_manager = false;
  std::shared_ptr<pool_internal::Sleeper> sleeper;
  {
    std::lock_guard lock(s.mu);
    // Checked again under the lock: a task is either queued before Destroy closes the pool (and
    // then run or dropped by it) or refused, never stranded in a stopped pool.
    if (s.state.load() != kRunning || s.closing) return false;
    s.queued_count.fetch_add(1);
    try {
      s.queue.push_back(std::move(task));
    } catch (...) {
      s.queued_count.fetch_sub(1);
      return false;
    }
    if (s.NeedsThread()) s.wake = wake_manager = true;
    sleeper = s.TakeSleeperIfNeeded();
  }
  if (sleeper) sleeper->cv.notify_one();
  if (wake_manager) s.manager_cv.notify_one();
  return true;
}

bool WorkerPool::Destroy() {
  Shared& s = *shared_;
  if (current_pool == &s) return false;
  int expected = kRunning;
  if (!s.state.compare_exchange_strong(expected, kStopping)) return expected == kStopped;

  std::vector<std::shared_ptr<pool_internal::Sleeper>> sleepers;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    sleepers = s.TakeAllSleepers();
  }
  for (const auto& sleeper : sleepers) sleeper->cv.notify_one();
  // A thread the manager is starting right now counts itself in before the manager ends, so
  // the wait below covers it.
  StopManager(s);
  std::deque<Task> dropped;
  {
    std::unique_lock lock(s.mu);
    AwaitPumping(lock, s.event_cv, [&s] { return s.thread_count.load() == 0; });
    dropped.swap(s.queue);
    s.queued_count.store(0);
    s.busy_count.store(0);
  }
  try {
    dropped.clear();  // outside the lock: a task's captures may do anything when freed
  } catch (...) {
  }
  MoveState(s, kStopping, kStopped);
  return true;
}

bool WorkerPool::SetMaximum(int n) {
  Shared& s = *shared_;
  if (s.state.load() != kRunning) return false;
  bool wake_manager = false;
  {
    std::lock_guard lock(s.mu);
    s.max_threads.store(std::max(n, s.min_threads.load()));
    if (s.NeedsThread()) s.wake = wake_manager = true;
  }
  if (wake_manager) s.manager_cv.notify_one();
  return true;
}

WorkerPool::State WorkerPool::state() const { return static_cast<State>(shared_->state.load()); }
int WorkerPool::Maximum() const { return shared_->max_threads.load(); }
int WorkerPool::Minimum() const { return shared_->min_threads.load(); }
int WorkerPool::ThreadCount() const { return shared_->thread_count.load(); }
int WorkerPool::BusyCount() const { return shared_->busy_count.load(); }
int WorkerPool::QueuedCount() const { return shared_->queued_count.load(); }
int WorkerPool::IdleCount() const { return ThreadCount() - BusyCount(); }
int WorkerPool::IdleTimeoutMs() const { return shared_->idle_timeout_ms.load(); }
std::size_t WorkerPool::StackSize() const { return shared_->stack_size.load(); }

}  // namespace ruda::support
