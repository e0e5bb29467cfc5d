#pragma once

// Time texts used in file names, log lines and request bodies. Local time.

#include <chrono>
#include <string>

namespace ruda::support {

using WallClock = std::chrono::system_clock;

// 10-digit Unix seconds.
std::string UnixSecondsText(WallClock::time_point now = WallClock::now());
// 13-digit Unix milliseconds: the seconds text followed by the three millisecond digits.
std::string UnixMillisText(WallClock::time_point now = WallClock::now());

enum class ClockStyle { kSystem = 0, kTwelveHour = 1, kTwentyFourHour = 2 };

// style 0 "yyyy年MM月dd日 hh时mm分ss秒", 1 "yyyy-MM-dd hh:mm:ss", 2 "yyyy/MM/dd hh/mm/ss",
// 3 "yyyyMMddhhmmss" (others count as 0); kind 0 date+time, 1 date (trimmed), 2 month-day,
// 3 time, 4 hour-minute, 5 minute-second. Twelve-hour hours carry no marker. The system clock
// setting on Linux is twenty-four-hour.
std::string DateTimeText(WallClock::time_point time, int style, int kind,
                         ClockStyle clock = ClockStyle::kSystem);

// "1天2时3分" from a count of seconds; "" for zero.
std::string UptimeText(long long seconds);

}  // namespace ruda::support
