/*
 * Tests EventHandoff, which hands batches of events to a worker pool, counts the events in flight
 * against a bound, and tells the caller when delivery has fallen behind. A resume callback runs
 * once delivery drops back to half the bound. HeldDelivery provides a one-thread pool whose
 * deliveries block until the test opens a gate, so being behind is a state the test holds. The
 * tests cover when the batch's done callback runs, the bound and the resume, a delivery that
 * throws, a held event on a two-worker pool, and backlog counted as in flight.
 */
#include "shell/event_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "eventually.h"

namespace ruda::shell {
namespace {

using gateway::EventBatch;
using test_support::Eventually;

// A pool whose deliveries wait for the test to open the gate, so "behind" is a state the test
// holds.
struct HeldDelivery {
  // A single worker named "event", so deliveries run one after another.
  HeldDelivery() {
    support::PoolOptions options;
    options.min_threads = 1;
    options.max_threads = 1;
    options.name = "event";
    pool.Create(options);
  }
  // The gate is opened before Destroy so that queued deliveries can finish.
  ~HeldDelivery() {
    Open();
    pool.Destroy();
  }

  void Open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  // A batch of n events, msg "0".."n-1" after `first`.
  static std::unique_ptr<EventBatch> Batch(int n, int first = 0) {
    auto batch = std::make_unique<EventBatch>();
    // Add returns a new event in the batch; its msg is set to the event's index, counted from
    // first.
    for (int i = 0; i < n; ++i) batch->Add().msg = std::to_string(first + i);
    return batch;
  }

  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::string> delivered;
  support::WorkerPool pool;
  // Bound of 4 events in flight; half the bound is 2.
  EventHandoff handoff{pool,
                       [this](const gateway::Event& event) {
                         std::unique_lock lock(mutex);
                         opened.wait(lock, [this] { return open; });
                         delivered.push_back(event.msg);
                       },
                       /*limit=*/4};
};

TEST(EventHandoff, DeliveredRunsAfterTheBatchAndAtOnceForAnEmptyOne) {
  HeldDelivery rig;
  std::atomic<int> done{0};
  std::vector<std::size_t> seen_at_done;
  auto batch = HeldDelivery::Batch(3);
  // Pass takes the batch by reference and leaves an empty spare in its place. The done callback
  // records how many events had been delivered when it ran.
  EXPECT_TRUE(rig.handoff.Pass(batch, nullptr, [&] {
    std::lock_guard lock(rig.mutex);
    seen_at_done.push_back(rig.delivered.size());
    ++done;
  }));
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->size(), 0u);  // a spare in its place
  EXPECT_EQ(done.load(), 0);

  // No events: nothing to wait for.
  EXPECT_TRUE(rig.handoff.Pass(batch, nullptr, [&] { ++done; }));
  EXPECT_EQ(done.load(), 1);

  rig.Open();
  ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
  std::lock_guard lock(rig.mutex);
  // The first batch's done callback ran only after all 3 of its events were delivered.
  EXPECT_EQ(seen_at_done, std::vector<std::size_t>{3});
  EXPECT_EQ(rig.delivered, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(EventHandoff, PastTheBoundTheCallerPausesUntilDeliveryIsDownToHalf) {
  HeldDelivery rig;
  std::atomic<int> resumed{0};
  auto batch = HeldDelivery::Batch(4);
  // Four in flight equals the bound, so Pass returns true.
  EXPECT_TRUE(rig.handoff.Pass(batch, [&] { ++resumed; }));  // 4 in flight: at the bound
  batch = HeldDelivery::Batch(2, 4);
  // Six is past the bound, so Pass returns false and the resume callback is kept.
  EXPECT_FALSE(rig.handoff.Pass(batch, [&] { ++resumed; }));  // 6: behind
  // Without a resume there is nothing to pause: the events still go.
  batch = HeldDelivery::Batch(1, 6);
  EXPECT_TRUE(rig.handoff.Pass(batch, nullptr));
  EXPECT_EQ(rig.handoff.InFlight(), 7u);
  EXPECT_EQ(resumed.load(), 0);

  rig.Open();
  // Delivery falls from 7 through 2, which is half the bound, and resume runs exactly once.
  ASSERT_TRUE(Eventually([&] { return rig.handoff.InFlight() == 0; }));
  EXPECT_EQ(resumed.load(), 1);
  std::lock_guard lock(rig.mutex);
  EXPECT_EQ(rig.delivered.size(), 7u);
}

TEST(EventHandoff, ADeliveryThatThrowsIsReportedAndTheRestOfTheBatchGoesOn) {
  support::WorkerPool pool;
  ASSERT_TRUE(pool.Create());
  std::atomic<int> delivered{0};
  std::mutex lock;
  std::vector<std::string> faults;
  EventHandoff handoff(
      pool,
      [&](const gateway::Event&) {
        // Only the first delivery throws. The fourth constructor argument receives the fault line,
        // made of a fixed prefix and the exception's message.
        if (delivered.fetch_add(1) == 0) throw std::runtime_error("decoder state lost");
      },
      EventHandoff::kDefaultLimit,
      [&](std::string line) {
        std::lock_guard guard(lock);
        faults.push_back(std::move(line));
      });
  auto batch = HeldDelivery::Batch(2);
  EXPECT_TRUE(handoff.Pass(batch, nullptr));
  ASSERT_TRUE(Eventually([&] { return handoff.InFlight() == 0; }));
  EXPECT_EQ(delivered.load(), 2);
  std::lock_guard guard(lock);
  EXPECT_EQ(faults, std::vector<std::string>{"事件分发出错：decoder state lost"});
  pool.Destroy();
}


TEST(EventHandoff, AHeldEventLetsTheRestOfItsBatchGoOnAnotherWorker) {
  support::WorkerPool pool;
  support::PoolOptions options;
  // Two workers, so while event "0" waits on the gate, "1" and "2" can be delivered by the other
  // worker.
  options.min_threads = 2;
  options.max_threads = 2;
  ASSERT_TRUE(pool.Create(options));
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::string> delivered;
  EventHandoff handoff(pool, [&](const gateway::Event& event) {
    std::unique_lock lock(mutex);
    if (event.msg == "0") opened.wait(lock, [&] { return open; });
    delivered.push_back(event.msg);
  });
  std::atomic<int> done{0};
  auto batch = HeldDelivery::Batch(3);
  EXPECT_TRUE(handoff.Pass(batch, nullptr, [&] { ++done; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return delivered.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(delivered, (std::vector<std::string>{"1", "2"}));
  }
  // The batch is done only with its held event.
  EXPECT_EQ(done.load(), 0);
  // Only the held event is still in flight.
  EXPECT_EQ(handoff.InFlight(), 1u);
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
  EXPECT_EQ(handoff.InFlight(), 0u);
  pool.Destroy();
}

TEST(EventHandoff, EventsKeptBackCountAsInFlightUntilTheyLeave) {
  HeldDelivery rig;
  std::atomic<int> resumed{0};
  // Backlog adds events kept back to the in-flight count: 5 plus the batch's 1 makes 6, past the
  // bound of 4.
  rig.handoff.Backlog(5);
  auto batch = HeldDelivery::Batch(1);
  EXPECT_FALSE(rig.handoff.Pass(batch, [&] { ++resumed; }));  // 6 of 4
  // Removing the 5 leaves the one held event. That is at most half the bound, so resume runs.
  rig.handoff.Backlog(-5);
  EXPECT_EQ(rig.handoff.InFlight(), 1u);
  EXPECT_EQ(resumed.load(), 1);  // down to half the bound
}

}  // namespace
}  // namespace ruda::shell
