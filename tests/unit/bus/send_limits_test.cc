/*
 * Exercises SendLimits, the send-rate limiter whose buckets live in Redis, so that two limiters
 * built from the same options share them as two hosts would. Each test starts a fresh redis-server
 * under the key prefix sl and lets Acquire wait at most three seconds. The cases cover several
 * limits. A channel takes a burst of five, then about five per second. Replies to one message have
 * a budget of five that is refused at once when spent. A back-off set through one limiter holds
 * the other. A global rate covers every target, and when Redis is gone Acquire answers
 * kUnavailable.
 */
#include "bus/send_limits.h"

#include <gtest/gtest.h>

#include "redis_server.h"

namespace ruda::bus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SendLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::RedisAvailable()) GTEST_SKIP() << "redis-server is not installed";
    redis_ = std::make_unique<test_support::RedisServer>();
    options_.address = redis_->address("sl");
    options_.send_wait = 3000ms;
  }
  std::unique_ptr<test_support::RedisServer> redis_;
  BusOptions options_;
};

TEST_F(SendLimitsTest, AChannelTakesFiveAtOnceThenFivePerSecondAcrossHosts) {
  // Two limiters stand for two hosts: they draw from the same bucket.
  SendLimits first(options_), second(options_);
  const SendTarget channel{"C1", ""};
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ((i % 2 ? first : second).Acquire(channel), Grant::kGranted);
  EXPECT_LT(Clock::now() - start, 150ms) << "the burst does not wait";
  EXPECT_EQ(first.Acquire(channel), Grant::kGranted);
  EXPECT_EQ(second.Acquire(channel), Grant::kGranted);
  // At five per second a token returns about every 200 ms, so two grants past the burst must wait;
  // the bound of 300 ms leaves slack for timing.
  EXPECT_GE(Clock::now() - start, 300ms) << "the sixth and seventh waited for a refill";
  // Another channel has its own bucket.
  const auto other = Clock::now();
  EXPECT_EQ(first.Acquire(SendTarget{"C2", ""}), Grant::kGranted);
  EXPECT_LT(Clock::now() - other, 150ms);
}

TEST_F(SendLimitsTest, FiveRepliesPerMessageThenRefusedAtOnce) {
  SendLimits limits(options_);
  const SendTarget reply{"", "MSG1"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limits.Acquire(reply), Grant::kGranted) << i;
  const auto start = Clock::now();
  EXPECT_EQ(limits.Acquire(reply), Grant::kExhausted);
  EXPECT_LT(Clock::now() - start, 500ms) << "a bucket that never refills is not waited for";
  EXPECT_EQ(limits.Acquire(SendTarget{"", "MSG2"}), Grant::kGranted);
}

TEST_F(SendLimitsTest, ABackOffHoldsEveryoneAndAWaitPastTheBoundFails) {
  options_.send_wait = 200ms;
  SendLimits first(options_), second(options_);
  const SendTarget channel{"C3", "M"};
  first.BackOff(channel, 1000ms);
  const auto start = Clock::now();
  // The one-second back-off outlasts the 200 ms send_wait, so Acquire answers kTimedOut instead of
  // sleeping it out.
  EXPECT_EQ(second.Acquire(channel), Grant::kTimedOut);
  EXPECT_LT(Clock::now() - start, 800ms) << "it gives up instead of waiting past its bound";
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(second.Acquire(channel), Grant::kGranted);
}

TEST_F(SendLimitsTest, AGlobalRateCoversEveryTarget) {
  options_.global_rate = 2;
  SendLimits limits(options_);
  const auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(limits.Acquire(SendTarget{"", "G" + std::to_string(i)}), Grant::kGranted);
  }
  // With a rate of two, the first two pass at once and the other two each wait about 500 ms, hence
  // at least 800 ms overall.
  EXPECT_GE(Clock::now() - start, 800ms) << "two at once, then two per second";
}

TEST_F(SendLimitsTest, WithoutRedisTheSendIsNotHeldUp) {
  SendLimits limits(options_);
  redis_->Stop();
  EXPECT_EQ(limits.Acquire(SendTarget{"C4", "M"}), Grant::kUnavailable);
}

}  // namespace
}  // namespace ruda::bus
