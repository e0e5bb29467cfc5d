#include "gateway/reconnect_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace ruda::gateway {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(BackoffTest, ReconnectWaitsThreeSecondsEveryTime) {
  EXPECT_EQ(kReconnectBackoff.attempts, 3);
  for (int failures : {1, 2, 3, 50}) {
    for (double random : {0.0, 0.5, 0.999}) {
      EXPECT_EQ(BackoffWait(kReconnectBackoff, failures, random), 3000ms) << failures;
    }
  }
  EXPECT_EQ(BackoffWait(kReconnectBackoff, 0, 0.5), 0ms);
}

TEST(BackoffTest, RetryForeverDoublesUpToAMinuteWithJitterBelowEachStep) {
  EXPECT_EQ(kRetryForeverBackoff.attempts, 0);
  const milliseconds steps[] = {1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 32000ms, 60000ms, 60000ms};
  for (int failures = 1; failures <= 8; ++failures) {
    const milliseconds step = steps[failures - 1];
    EXPECT_EQ(BackoffWait(kRetryForeverBackoff, failures, 0.0), step) << failures;
    const milliseconds low = BackoffWait(kRetryForeverBackoff, failures, 0.999999);
    EXPECT_GE(low, step * 8 / 10) << failures;
    EXPECT_LT(low, step) << failures;
  }
  // A very long outage neither overflows nor leaves the bound; a random value out of range is
  // clamped.
  EXPECT_EQ(BackoffWait(kRetryForeverBackoff, 1000000, -3.0), 60000ms);
  EXPECT_EQ(BackoffWait(kRetryForeverBackoff, 1000000, 7.0), 48000ms);
}

TEST(BackoffTest, RetryForeverMakesAtMostSevenAttemptsInTheFirstMinute) {
  // The attempts after one drop: the first at once, each later one after its wait, with the
  // jitter at both ends.
  for (double random : {0.0, 0.999999}) {
    milliseconds at{0};
    int in_first_minute = 0;
    for (int failures = 0; at < 60s; ++failures) {
      at += BackoffWait(kRetryForeverBackoff, failures, random);
      if (at < 60s) ++in_first_minute;
    }
    EXPECT_LE(in_first_minute, 7) << random;
    EXPECT_GE(in_first_minute, 6) << random;
  }
  // Later minutes: about one attempt each, and never a wait of nothing.
  EXPECT_GE(BackoffWait(kRetryForeverBackoff, 20, 0.999999), 48s);
  const Backoff zero{0ms, 2.0, 0ms, 1.0, 0};
  EXPECT_GE(BackoffWait(zero, 3, 0.999999), 1ms);
}

TEST(CloseRuleTest, RefusalsEndTheRoundAndOthersAreRetried) {
  struct Case {
    int code;
    CloseAction action;
  };
  const Case cases[] = {
      {4004, CloseAction::kRefused}, {4006, CloseAction::kRetry},   {4007, CloseAction::kRetry},
      {4008, CloseAction::kRetry},   {4009, CloseAction::kRetry},   {4900, CloseAction::kRetry},
      {4913, CloseAction::kRetry},   {4914, CloseAction::kFatal},   {4915, CloseAction::kFatal},
      {1000, CloseAction::kRetry},   {1005, CloseAction::kRetry},   {1006, CloseAction::kRetry},
      {4001, CloseAction::kRefused}, {4002, CloseAction::kRefused}, {4010, CloseAction::kRefused},
      {4011, CloseAction::kRefused}, {4012, CloseAction::kRefused}, {4013, CloseAction::kRefused},
      {4014, CloseAction::kRefused}, {0, CloseAction::kRetry},
  };
  for (const Case& c : cases) {
    const CloseRule rule = CloseRuleFor(c.code);
    EXPECT_EQ(rule.action, c.action) << c.code;
    EXPECT_EQ(rule.code, c.code);
    // Every refusal names its meaning for the run log.
    EXPECT_EQ(rule.meaning.empty(), c.action == CloseAction::kRetry) << c.code;
  }
  for (const CloseRule& rule : CloseRules()) EXPECT_NE(rule.action, CloseAction::kRetry);
}

TEST(AttemptLogTest, AttemptsBeyondTheBudgetOfAMinuteAreOnlyCounted) {
  AttemptLog log(60s, 3);
  const AttemptLog::Clock::time_point start{};
  std::vector<bool> shown;
  for (const auto at : {0s, 1s, 3s, 7s, 15s, 31s, 63s, 123s, 183s, 184s, 185s, 186s}) {
    shown.push_back(log.Admit(start + at));
  }
  // The back-off of the first minute shows three; from then on about one a minute, until a burst.
  EXPECT_EQ(shown, (std::vector<bool>{true, true, true, false, false, false, false, true, true,
                                      true, true, false}));
}

}  // namespace
}  // namespace ruda::gateway
