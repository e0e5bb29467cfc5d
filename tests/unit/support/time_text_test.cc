#include "support/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/wait.h"

namespace ruda::support {
namespace {

using namespace std::chrono_literals;

// 2025-01-31 05:06:07.042 UTC, which is 13:06:07 in China Standard Time.
const WallClock::time_point kAfternoon = WallClock::time_point(1738299967s + 42ms);
// 2025-01-31 16:05:09 UTC = 2025-02-01 00:05:09 CST: midnight on a twelve-hour clock.
const WallClock::time_point kMidnight = WallClock::time_point(1738339509s);

class TimeTextTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    setenv("TZ", "CST-8", 1);  // local time is UTC+8, with no daylight saving
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(TimeTextTest, UnixTextsAreRealUnixTimeAndAgree) {
  EXPECT_EQ(UnixSecondsText(kAfternoon), "1738299967");
  EXPECT_EQ(UnixMillisText(kAfternoon), "1738299967042");  // milliseconds keep leading zeros
  EXPECT_EQ(UnixMillisText(WallClock::time_point(1738299967s)), "1738299967000");
  EXPECT_EQ(UnixMillisText(WallClock::time_point(1738299967s + 999ms)), "1738299967999");

  // Now: the milliseconds text extends the seconds text taken at the same moment.
  const auto now = WallClock::now();
  const std::string seconds = UnixSecondsText(now);
  const std::string millis = UnixMillisText(now);
  ASSERT_EQ(seconds.size(), 10u);
  ASSERT_EQ(millis.size(), 13u);
  EXPECT_EQ(millis.substr(0, 10), seconds);
  EXPECT_LE(std::llabs(std::stoll(seconds) - static_cast<long long>(std::time(nullptr))), 5);
}

// The same second asked again after the time zone changed reads in the new zone.
TEST_F(TimeTextTest, TheSameSecondFollowsAChangedTimeZone) {
  EXPECT_EQ(DateTimeText(kAfternoon, 1, 3, ClockStyle::kTwentyFourHour), "13:06:07");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(DateTimeText(kAfternoon, 1, 3, ClockStyle::kTwentyFourHour), "05:06:07");
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(DateTimeText(kAfternoon, 1, 3, ClockStyle::kTwentyFourHour), "13:06:07");
}

TEST_F(TimeTextTest, DateTimeTextForEveryStyleAndKind) {
  struct Case {
    int style, kind;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, "2025年01月31日 13时06分07秒"},
      {0, 1, "2025年01月31日"},
      {0, 2, "01月31日"},
      {0, 3, "13时06分07秒"},
      {0, 4, "13时06分"},
      {0, 5, "06分07秒"},
      {1, 0, "2025-01-31 13:06:07"},
      {1, 1, "2025-01-31"},
      {1, 2, "01-31"},
      {1, 3, "13:06:07"},
      {1, 4, "13:06"},
      {1, 5, "06:07"},
      {2, 0, "2025/01/31 13/06/07"},
      {2, 1, "2025/01/31"},
      {2, 2, "01/31"},
      {2, 3, "13/06/07"},
      {2, 4, "13/06"},
      {2, 5, "06/07"},
      {3, 0, "20250131130607"},
      {3, 1, "20250131"},
      {3, 2, "0131"},
      {3, 3, "130607"},
      {3, 4, "1306"},
      {3, 5, "0607"},
      {7, 1, "2025年01月31日"},  // an unknown style counts as 0
      {-1, 4, "13时06分"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTimeText(kAfternoon, c.style, c.kind, ClockStyle::kTwentyFourHour), c.want)
        << "style " << c.style << " kind " << c.kind;
  }
}

TEST_F(TimeTextTest, ClockChoiceChangesOnlyTheHour) {
  EXPECT_EQ(DateTimeText(kAfternoon, 1, 0, ClockStyle::kTwelveHour), "2025-01-31 01:06:07");
  EXPECT_EQ(DateTimeText(kAfternoon, 3, 4, ClockStyle::kTwelveHour), "0106");
  // Midnight is 12 on a twelve-hour clock; the local date has already moved on.
  EXPECT_EQ(DateTimeText(kMidnight, 1, 0, ClockStyle::kTwelveHour), "2025-02-01 12:05:09");
  EXPECT_EQ(DateTimeText(kMidnight, 1, 0, ClockStyle::kTwentyFourHour), "2025-02-01 00:05:09");
  // The system setting on Linux is the twenty-four-hour clock.
  EXPECT_EQ(DateTimeText(kAfternoon, 1, 0, ClockStyle::kSystem), "2025-01-31 13:06:07");
}

TEST(UptimeTextTest, DaysHoursMinutesWithoutLeadingZeros) {
  EXPECT_EQ(UptimeText(0), "");
  EXPECT_EQ(UptimeText(59), "0天0时0分");
  EXPECT_EQ(UptimeText(86400 + 2 * 3600 + 3 * 60 + 4), "1天2时3分");
  EXPECT_EQ(UptimeText(3 * 3600 + 25 * 60), "0天3时25分");
  EXPECT_EQ(UptimeText(12 * 86400 + 23 * 3600 + 59 * 60 + 59), "12天23时59分");
}

TEST(WaitTest, HookServesItsThreadAndOthersSleep) {
  const auto gui_thread = std::this_thread::get_id();
  std::atomic<long long> hooked_ms{0};
  SetWaitHook([&](std::chrono::milliseconds d) {
    if (std::this_thread::get_id() != gui_thread) return false;
    hooked_ms += d.count();
    return true;
  });
  PumpingWait(2, WaitUnit::kSeconds);  // served by the hook, which does not sleep
  EXPECT_EQ(hooked_ms.load(), 2000);
  PumpingWait(1, WaitUnit::kHours);
  EXPECT_EQ(hooked_ms.load(), 2000 + 3'600'000);
  PumpingWait(-5, WaitUnit::kMinutes);  // nothing to wait for
  EXPECT_EQ(hooked_ms.load(), 2000 + 3'600'000);

  std::thread other([] {
    const auto start = std::chrono::steady_clock::now();
    PumpingWait(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);  // slept: the hook declined
    EXPECT_FALSE(WaitWithHook(10ms));
  });
  other.join();
  EXPECT_EQ(hooked_ms.load(), 2000 + 3'600'000);

  hooked_ms = 0;
  RandomRetryWait();
  EXPECT_GE(hooked_ms.load(), 100);
  EXPECT_LE(hooked_ms.load(), 500);
  SetWaitHook(nullptr);
  EXPECT_FALSE(WaitWithHook(1ms));
}

}  // namespace
}  // namespace ruda::support
