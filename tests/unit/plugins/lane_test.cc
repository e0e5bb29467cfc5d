/*
 * Tests of DeliveryLimits and DeliveryLane, checked through their return values alone.
 * DeliveryLimits turns a setting and a worker count into a share. A lane hands out at most that
 * many slots and can be asked whether a running call has passed its deadline. While the lane is
 * stuck its queue is bounded and counts what it drops, and drop reports are throttled in time.
 */
#include "plugins/lane.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ruda::plugins {
namespace {

using namespace std::chrono_literals;

// Each event carries its number as msg, so a test can tell which events were pushed out and in
// what order.
std::shared_ptr<const gateway::Event> Numbered(int n) {
  auto event = std::make_shared<gateway::Event>();
  event->msg = std::to_string(n);
  return event;
}

TEST(DeliveryLimits, TheShareLeavesOneWorkerToTheOthers) {
  struct Case {
    long long setting;
    int workers;
    int share;
  };
  // Cases are {setting, workers, expected share}: 0, 10 and 50 of 10 workers all give 9, so one
  // worker is always left over; 1 worker still gets 1; 0 of 200 is held to kMostShare.
  for (const Case& c : std::vector<Case>{{0, 10, 9}, {3, 10, 3}, {10, 10, 9}, {50, 10, 9},
                                         {0, 1, 1}, {0, 200, DeliveryLimits::kMostShare}}) {
    DeliveryLimits limits;
    limits.SetShare(c.setting, c.workers);
    EXPECT_EQ(limits.share.load(), c.share) << c.setting << " of " << c.workers;
  }
}

TEST(DeliveryLane, AtMostTheShareRunsAndAGivenBackSlotIsTakenAgain) {
  DeliveryLane lane;
  std::vector<int> slots;
  // Three acquires fill a share of 3, and the fourth returns -1 at once rather than waiting.
  for (int i = 0; i < 3; ++i) slots.push_back(lane.Acquire(3));
  EXPECT_EQ(lane.Acquire(3), -1);
  EXPECT_EQ(lane.Running(), 3);
  // Giving back the middle slot frees exactly one place: the next acquire succeeds and the one
  // after fails again.
  lane.Release(slots[1]);
  const int again = lane.Acquire(3);
  EXPECT_GE(again, 0);
  EXPECT_EQ(lane.Acquire(3), -1);
  for (int slot : {slots[0], slots[2], again}) lane.Release(slot);
  EXPECT_EQ(lane.Running(), 0);
}

TEST(DeliveryLane, ACallPastTheDeadlineIsStuckUntilItReturns) {
  DeliveryLane lane;
  EXPECT_FALSE(lane.Stuck(30s));
  const int slot = lane.Acquire(2);
  // Stuck takes an explicit time, so the test looks 31 s ahead without sleeping; a call counts
  // only once it is past the 30 s deadline.
  const auto now = DeliveryLane::Clock::now();
  EXPECT_FALSE(lane.Stuck(30s, now));
  EXPECT_TRUE(lane.Stuck(30s, now + 31s));
  lane.Release(slot);
  EXPECT_FALSE(lane.Stuck(30s, now + 31s));
}

TEST(DeliveryLane, WhileStuckTheQueueKeepsTheNewestAndCountsTheOthers) {
  DeliveryLane lane;
  // Five more than the limit, so events 0 to 4 are the ones pushed out as oldest.
  const int total = static_cast<int>(DeliveryLane::kStuckQueueLimit) + 5;
  std::vector<std::string> pushed_out;
  for (int n = 0; n < total; ++n) {
    if (auto oldest = lane.Push(Numbered(n), /*stuck=*/true)) pushed_out.push_back(oldest->msg);
  }
  EXPECT_EQ(pushed_out, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(lane.Queued(), DeliveryLane::kStuckQueueLimit);
  EXPECT_EQ(lane.Dropped(), 5u);
  EXPECT_EQ(lane.Pop()->msg, "5");
  // Not stuck, the same queue has room.
  EXPECT_EQ(lane.Push(Numbered(total), false), nullptr);
  // Clear returns how many it removed and adds them to the dropped count.
  EXPECT_EQ(lane.Clear(), DeliveryLane::kStuckQueueLimit);
  EXPECT_EQ(lane.Queued(), 0u);
  EXPECT_EQ(lane.Dropped(), 5u + DeliveryLane::kStuckQueueLimit);
  EXPECT_EQ(lane.Pop(), nullptr);
}

TEST(DeliveryLane, ADropIsReportedOnceASecondAtMost) {
  DeliveryLane lane;
  const auto now = DeliveryLane::Clock::now();
  // The first report passes at once; 500 ms later is inside the one-second window, 1500 ms is past
  // it.
  EXPECT_TRUE(lane.TakeDropReport(now));
  EXPECT_FALSE(lane.TakeDropReport(now + 500ms));
  EXPECT_TRUE(lane.TakeDropReport(now + 1500ms));
}

}  // namespace
}  // namespace ruda::plugins
