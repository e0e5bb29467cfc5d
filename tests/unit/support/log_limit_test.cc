/*
 * Checks LogLimit with a 10 s period: a line passes once a full period has gone since the last
 * pass, and a passing Line or Admit reports how many were held back meanwhile.
 */
#include "support/log_limit.h"

#include <gtest/gtest.h>

namespace ruda::support {
namespace {

using namespace std::chrono_literals;

TEST(LogLimitTest, OneLinePerPeriodAndTheNextCountsWhatWasHeldBack) {
  LogLimit limit(10s);
  const LogLimit::Clock::time_point t0{};
  EXPECT_EQ(limit.Line("a", t0 + 1s), "a") << "the first goes out at once";
  EXPECT_FALSE(limit.Line("b", t0 + 2s));
  EXPECT_FALSE(limit.Line("c", t0 + 10s));
  // 11 s is exactly one period after "a" at 1 s, so "d" passes and carries the count 2, for "b"
  // and "c".
  EXPECT_EQ(limit.Line("d", t0 + 11s), "d（此前另有 2 次未逐条记录）");
  EXPECT_FALSE(limit.Admit(t0 + 20s));
  EXPECT_EQ(limit.Admit(t0 + 21s), 1u);
  EXPECT_EQ(limit.Line("e", t0 + 40s), "e") << "nothing held back: nothing added";
}

}  // namespace
}  // namespace ruda::support
