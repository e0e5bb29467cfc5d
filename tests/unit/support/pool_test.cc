/*
 * Exercises WorkerPool. Create normalises the PoolOptions and starts the core threads. Post queues
 * tasks in order and lets extra threads start, up to the maximum, while every core thread is busy;
 * idle extra threads end after the idle timeout. Destroy drops queued tasks, waits for running
 * ones, and leaves the pool stopped and ready to be created again. Gate pins tasks on workers so a
 * test controls how many are busy, Quick builds options with a short idle timeout, and
 * PoolOptions::start_gate lets a test refuse thread starts to drive the failure paths.
 */
#include "support/pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"

namespace ruda::support {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;

// Holds tasks busy until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate lets a Wait that begins after Open return at once and guards against spurious
    // wakeups.
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      // Setting the flag under the lock before notifying means a waiter cannot check it and then
      // miss the wakeup.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Never reset, so a test that needs a fresh hold makes a new Gate, as each round below does.
  bool open_ = false;
};

PoolOptions Quick(int min_threads, int max_threads) {
  PoolOptions options;
  options.min_threads = min_threads;
  options.max_threads = max_threads;
  // 100 ms keeps the shrink test short and is the smallest value Create keeps; the 99 row is
  // raised to 100.
  options.idle_timeout_ms = 100;
  options.name = "test";
  return options;
}

TEST(WorkerPoolTest, CreationParametersFollowTheRules) {
  struct Case {
    int min, max, idle;
    std::size_t stack;
    int want_min, want_max, want_idle;
    std::size_t want_stack;
  };
  // Traced rows: {0,0,0,100} floors both counts to 1, the idle time to 100 ms and the stack to
  // 8192. {-3,2,99,8193} rounds 8193 down to 8192. {3,1,250,70000} lifts the maximum to the
  // minimum of 3 and rounds 70000 down to 69632, which is seventeen pages of 4096 bytes. A stack
  // of 0 stays 0 and is not floored.
  const Case cases[] = {
      {5, 10, 10000, 0, 5, 10, 10000, 0},       {0, 0, 0, 100, 1, 1, 100, 8192},  // floors
      {-3, 2, 99, 8193, 1, 2, 100, 8192},        // stack rounded down to 4096s
      {3, 1, 250, 70000, 3, 3, 250, 69632},      // maximum below the minimum
      {2, 0, 100, 1 << 20, 2, 2, 100, 1 << 20},  // maximum defaults to the minimum
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels every failure in this iteration with the row's inputs.
    SCOPED_TRACE(testing::Message() << "min " << c.min << " max " << c.max << " stack " << c.stack);
    WorkerPool pool;
    PoolOptions options;
    options.min_threads = c.min;
    options.max_threads = c.max;
    options.idle_timeout_ms = c.idle;
    options.stack_size = c.stack;
    ASSERT_TRUE(pool.Create(options));
    EXPECT_EQ(pool.state(), WorkerPool::State::kRunning);
    EXPECT_EQ(pool.Minimum(), c.want_min);
    EXPECT_EQ(pool.Maximum(), c.want_max);
    EXPECT_EQ(pool.IdleTimeoutMs(), c.want_idle);
    EXPECT_EQ(pool.StackSize(), c.want_stack);
    // Core threads are started one after another and each is ready before Create returns.
    EXPECT_EQ(pool.ThreadCount(), c.want_min);
    EXPECT_EQ(pool.IdleCount(), c.want_min);
    // Even the smallest stack runs a task.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Post([&] { ran = true; }));
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
    EXPECT_TRUE(pool.Destroy());
  }
}

TEST(WorkerPoolTest, PostIsRefusedUnlessRunning) {
  WorkerPool pool;
  // A default-constructed pool counts as stopped, so it refuses Post and SetMaximum.
  EXPECT_FALSE(pool.Post([] {}));
  EXPECT_FALSE(pool.SetMaximum(4));
  EXPECT_TRUE(pool.Destroy());  // already stopped

  ASSERT_TRUE(pool.Create(Quick(2, 2)));
  EXPECT_FALSE(pool.Post(Task()));  // nothing to run
  ASSERT_TRUE(pool.Destroy());
  EXPECT_EQ(pool.state(), WorkerPool::State::kStopped);
  EXPECT_EQ(pool.ThreadCount(), 0);

  bool ran = false;
  // After Destroy the pool refuses work, and the refused task never runs.
  EXPECT_FALSE(pool.Post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, CreateOnARunningPoolFailsAndChangesNothing) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Create(Quick(2, 4)));
  PoolOptions other = Quick(6, 8);
  other.idle_timeout_ms = 5000;
  // A second Create on a running pool returns false, and every earlier setting and the thread
  // count stay as they were.
  EXPECT_FALSE(pool.Create(other));
  EXPECT_EQ(pool.state(), WorkerPool::State::kRunning);
  EXPECT_EQ(pool.Minimum(), 2);
  EXPECT_EQ(pool.Maximum(), 4);
  EXPECT_EQ(pool.IdleTimeoutMs(), 100);
  EXPECT_EQ(pool.ThreadCount(), 2);
}

TEST(WorkerPoolTest, GrowsWhenCoreThreadsAreBusyAndShrinksAfterTheIdleTimeOut) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Create(Quick(5, 10)));
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
  // BusyCount reaching 5 shows each core thread has taken a held task before the sixth is posted.
  ASSERT_TRUE(Eventually([&] { return pool.BusyCount() == 5; }));
  EXPECT_EQ(pool.IdleCount(), 0);

  std::atomic<bool> sixth_ran{false};
  ASSERT_TRUE(pool.Post([&] { sixth_ran = true; }));
  // Every core thread is held, so only an extra thread can run it.
  ASSERT_TRUE(Eventually([&] { return sixth_ran.load(); }));
  EXPECT_EQ(pool.ThreadCount(), 6);

  gate.Open();
  // Once the gate opens, the extra thread is idle, and after the 100 ms timeout it ends, leaving
  // the five core threads; the pool never shrinks below its minimum.
  EXPECT_TRUE(Eventually([&] { return pool.BusyCount() == 0 && pool.ThreadCount() == 5; }));
  EXPECT_EQ(pool.QueuedCount(), 0);
}

TEST(WorkerPoolTest, GrowthStopsAtTheMaximum) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Create(Quick(1, 3)));
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      ++started;
      gate.Wait();
    }));
  }
  // With a maximum of 3, only three tasks can start; the other three wait in the queue.
  ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(pool.ThreadCount(), 3);
  EXPECT_EQ(pool.QueuedCount(), 3);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return started.load() == 6; }));
}

TEST(WorkerPoolTest, SetMaximumKeepsTheMinimumAsFloor) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Create(Quick(3, 6)));
  // A maximum below the minimum of 3 is accepted but raised to 3, as Create does.
  EXPECT_TRUE(pool.SetMaximum(1));
  EXPECT_EQ(pool.Maximum(), 3);
  EXPECT_TRUE(pool.SetMaximum(8));
  EXPECT_EQ(pool.Maximum(), 8);
}

TEST(WorkerPoolTest, RaisingTheMaximumLetsQueuedWorkStart) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Create(Quick(1, 1)));
  Gate gate;
  std::atomic<bool> second_ran{false};
  ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
  ASSERT_TRUE(pool.Post([&] { second_ran = true; }));
  ASSERT_TRUE(Eventually([&] { return pool.BusyCount() == 1; }));
  // The queued task must get an extra thread from the raised maximum alone, without another Post.
  EXPECT_TRUE(pool.SetMaximum(2));
  EXPECT_TRUE(Eventually([&] { return second_ran.load(); }));
  gate.Open();
}

TEST(WorkerPoolTest, TasksStartInPostingOrder) {
  WorkerPool pool;
  // A single thread runs one task at a time, so the start order is the queue's order.
  ASSERT_TRUE(pool.Create(Quick(1, 1)));
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 50;
  }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPoolTest, DestroyDropsQueuedTasksAndLetsTheRunningOneFinish) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Create(Quick(1, 1)));
  Gate gate;
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> queued_ran{false};
  auto owned = std::make_shared<int>(7);
  // The lambda takes the only strong reference to the int, so the weak_ptr shows whether dropping
  // the task released it.
  std::weak_ptr<int> watch = owned;

  ASSERT_TRUE(pool.Post([&] {
    running = true;
    gate.Wait();
    finished = true;
  }));
  ASSERT_TRUE(pool.Post([&, owned = std::move(owned)] { queued_ran = true; }));
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  EXPECT_EQ(pool.QueuedCount(), 1);

  std::atomic<bool> destroyed{false};
  // Destroy runs on its own thread because it blocks until the held task returns, and the gate
  // must be opened from here.
  std::thread destroyer([&] { destroyed = pool.Destroy(); });
  // kStopping is the state while Destroy waits for running tasks, and a Post in this window is
  // refused.
  ASSERT_TRUE(Eventually([&] { return pool.state() == WorkerPool::State::kStopping; }));
  EXPECT_FALSE(pool.Post([] {}));
  gate.Open();
  destroyer.join();

  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(finished);
  // The queued task was dropped, not run, even though the worker was free once the gate opened.
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(watch.expired());  // the dropped task freed what it owned
  EXPECT_EQ(pool.state(), WorkerPool::State::kStopped);
  EXPECT_EQ(pool.ThreadCount(), 0);
  EXPECT_EQ(pool.BusyCount(), 0);
  EXPECT_EQ(pool.QueuedCount(), 0);

  // A stopped pool can be created again.
  ASSERT_TRUE(pool.Create(Quick(2, 2)));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Post([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(WorkerPoolTest, DestroyFromItsOwnWorkerIsRefusedInsteadOfHanging) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Create(Quick(1, 1)));
  std::atomic<int> result{-1};
  // The task calls Destroy from the very worker it runs on, which would wait on itself; Destroy
  // returns false instead and the pool keeps running.
  ASSERT_TRUE(pool.Post([&] { result = pool.Destroy() ? 1 : 0; }));
  ASSERT_TRUE(Eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(pool.state(), WorkerPool::State::kRunning);
}

TEST(WorkerPoolTest, AThrowingTaskDoesNotEndItsWorker) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Create(Quick(1, 1)));
  std::atomic<bool> after{false};
  // Capture starts before the throwing tasks are posted so their reports are caught, and it ends
  // only after the last task has run.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.Post([] { throw std::runtime_error("frame broken"); }));
  ASSERT_TRUE(pool.Post([] { throw 42; }));
  ASSERT_TRUE(pool.Post([&] { after = true; }));
  const bool ran = Eventually([&] { return after.load(); });
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  // The one worker survives both throws and still runs the third task.
  EXPECT_EQ(pool.ThreadCount(), 1);
  EXPECT_NE(errors.find("frame broken"), std::string::npos) << errors;
  // A std::exception is reported by its what() text, and any other thrown value as "unknown
  // exception".
  EXPECT_NE(errors.find("unknown exception"), std::string::npos) << errors;
}

TEST(WorkerPoolTest, CreateSkipsCoreThreadsThatCannotStart) {
  WorkerPool pool;
  PoolOptions options = Quick(5, 5);
  auto attempts = std::make_shared<std::atomic<int>>(0);
  // start_gate is called once per thread start, with true for an extra thread; returning false
  // makes that start fail. Here attempts 1 and 2 fail and 3 to 5 pass.
  options.start_gate = [attempts](bool) { return ++*attempts > 2; };  // first two refused
  ASSERT_TRUE(pool.Create(options));
  // Each of the five core starts is tried exactly once, refused ones are not retried, and Create
  // succeeds with the three that started.
  EXPECT_EQ(attempts->load(), 5);
  EXPECT_EQ(pool.ThreadCount(), 3);
}

TEST(WorkerPoolTest, CreateFailsAfterFiveFailedStartsInARow) {
  WorkerPool pool;
  PoolOptions options = Quick(8, 8);
  auto attempts = std::make_shared<std::atomic<int>>(0);
  options.start_gate = [attempts](bool) {
    ++*attempts;
    return false;
  };
  EXPECT_FALSE(pool.Create(options));
  // With a minimum of 8 and every start refused, Create gives up at the fifth failure in a row, so
  // only five of the eight starts are tried.
  EXPECT_EQ(attempts->load(), 5);
  EXPECT_EQ(pool.state(), WorkerPool::State::kStopped);
  EXPECT_EQ(pool.ThreadCount(), 0);
  EXPECT_FALSE(pool.Post([] {}));
  // The failed attempt leaves the pool ready for another.
  EXPECT_TRUE(pool.Create(Quick(1, 1)));
}

TEST(WorkerPoolTest, ManagerGivesUpGrowingAfterFiveFailedStarts) {
  WorkerPool pool;
  PoolOptions options = Quick(2, 6);
  auto extra_attempts = std::make_shared<std::atomic<int>>(0);
  options.start_gate = [extra_attempts](bool extra) {
    // Core starts pass and extra starts fail, so only the growth path is refused.
    if (!extra) return true;
    ++*extra_attempts;
    return false;
  };
  ASSERT_TRUE(pool.Create(options));
  Gate gate;
  std::atomic<bool> third_ran{false};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
  ASSERT_TRUE(Eventually([&] { return pool.BusyCount() == 2; }));
  ASSERT_TRUE(pool.Post([&] { third_ran = true; }));

  // After five failed extra starts the maximum drops to the two core threads, so no more extra
  // starts are tried.
  EXPECT_TRUE(Eventually([&] { return pool.Maximum() == 2; }));
  EXPECT_EQ(extra_attempts->load(), 5);
  EXPECT_EQ(pool.ThreadCount(), 2);
  // The third task stays queued until a core thread frees.
  EXPECT_FALSE(third_ran);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return third_ran.load(); }));
}

// Many posters racing each other and a Destroy: every accepted task is either run or dropped,
// exactly once, and nothing it owns is leaked (checked by the sanitizer builds too).
// A worker is woken only when the awake ones will not take the task: a task posted while every
// awake worker is held by a blocking task still starts at once on a sleeping one, however the
// posts fall between tasks, and every task of many posters runs.
TEST(WorkerPoolTest, ABlockedTaskNeverHoldsTheTasksBehindIt) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Create(Quick(4, 4)));
  for (int round = 0; round < 50; ++round) {
    Gate gate;
    std::atomic<int> blocked{0}, after{0};
    // One or two workers held; the tasks behind them must still run.
    const int held = 1 + round % 2;
    for (int i = 0; i < held; ++i) {
      ASSERT_TRUE(pool.Post([&] {
        ++blocked;
        gate.Wait();
      }));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Post([&] { ++after; }));
    // blocked == held shows each held task took a worker; after == 3 shows the three later tasks
    // ran on the other workers while the gate was still shut.
    EXPECT_TRUE(Eventually([&] { return blocked == held && after == 3; }, 5s)) << round;
    gate.Open();
    // Waiting until every worker is free starts the next round from an idle pool.
    EXPECT_TRUE(Eventually([&] { return pool.BusyCount() == 0; }, 5s));
  }

  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 3; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        // Every 500th post holds its worker for 2 ms, so later posts arrive while some workers are
        // busy.
        if (i % 500 == 0) {
          // Now and then a task that holds its worker a while.
          ASSERT_TRUE(pool.Post([&] {
            std::this_thread::sleep_for(2ms);
            ++ran;
          }));
        } else {
          ASSERT_TRUE(pool.Post([&] { ++ran; }));
        }
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // 3 posters times 3000 tasks makes 9000, and every one must run.
  EXPECT_TRUE(Eventually([&] { return ran == 3 * 3000; }, 10s)) << ran;
}

TEST(WorkerPoolTest, BatchSchedulingAppliesToThePoolsThreadsOnly) {
  for (const bool batch : {false, true}) {
    WorkerPool pool;
    PoolOptions options = Quick(1, 1);
    options.batch_scheduling = batch;
    ASSERT_TRUE(pool.Create(options));
    // -2 is a sentinel no sched_getscheduler result takes, since it returns a policy or -1.
    std::atomic<int> policy{-2};
    // sched_getscheduler(0) reads the calling thread's policy, which here is the worker's.
    ASSERT_TRUE(pool.Post([&] { policy = sched_getscheduler(0); }));
    EXPECT_TRUE(Eventually([&] { return policy != -2; }, 5s));
    EXPECT_EQ(policy, batch ? SCHED_BATCH : SCHED_OTHER) << batch;
  }
  // The test's own thread keeps SCHED_OTHER even after a pool with batch scheduling has run.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST(WorkerPoolTest, ConcurrentPostsAndDestroyAccountForEveryTask) {
  struct Tally {
    std::atomic<int> accepted{0}, ran{0}, freed{0};
  };
  struct Token {
    explicit Token(Tally* t) : tally(t) {}
    // The move constructor nulls the source, so however often a task is moved, only its last
    // holder counts the token as freed.
    Token(Token&& other) noexcept : tally(std::exchange(other.tally, nullptr)) {}
    ~Token() {
      if (tally) ++tally->freed;
    }
    Tally* tally;
  };

  for (int round = 0; round < 3; ++round) {
    Tally tally;
    {
      WorkerPool pool;
      ASSERT_TRUE(pool.Create(Quick(2, 4)));
      std::atomic<bool> go{false};
      std::vector<std::thread> posters;
      for (int p = 0; p < 4; ++p) {
        posters.emplace_back([&] {
          while (!go) std::this_thread::yield();
          for (int i = 0; i < 2000; ++i) {
            // The Token lives in the task's captures, so each move of the task carries it, and its
            // destruction marks the end of the task itself.
            Task task([&tally, token = Token(&tally)] { ++tally.ran; });
            if (pool.Post(std::move(task))) ++tally.accepted;
          }
        });
      }
      go = true;
      // Sleeping 0, 1 and then 2 ms before Destroy varies how many posts land before, during and
      // after stopping.
      std::this_thread::sleep_for(std::chrono::milliseconds(round));
      EXPECT_TRUE(pool.Destroy());
      // The pool leaves scope only after the posters have joined, so the tallies below see every
      // task settled.
      for (auto& t : posters) t.join();
    }
    // Dropped tasks never run, so ran can fall short of accepted but never exceed it.
    EXPECT_LE(tally.ran.load(), tally.accepted.load());
    EXPECT_EQ(tally.freed.load(), 4 * 2000);  // run, dropped or refused: always freed once
  }
}

}  // namespace
}  // namespace ruda::support
