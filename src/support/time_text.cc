#include "support/time_text.h"

#include <ctime>
#include <string_view>

#include "support/strings.h"

namespace ruda::support {
namespace {

struct Pictures {
  std::string_view date;
  std::string_view time;
  std::string_view month_day;
  std::string_view hour_minute;
  std::string_view minute_second;
};

// By style; "hh" is the twelve-hour field and becomes "HH" on a twenty-four-hour clock.
constexpr Pictures kPictures[] = {
    {"yyyy年MM月dd日 ", "hh时mm分ss秒", "MM月dd日", "hh时mm分", "mm分ss秒"},
    {"yyyy-MM-dd ", "hh:mm:ss", "MM-dd", "hh:mm", "mm:ss"},
    {"yyyy/MM/dd ", "hh/mm/ss", "MM/dd", "hh/mm", "mm/ss"},
    {"yyyyMMdd", "hhmmss", "MMdd", "hhmm", "mmss"},
};

struct SecondsAndMillis {
  long long seconds;
  int millis;
};

SecondsAndMillis SplitTime(WallClock::time_point time) {
  const auto millis =
      std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  long long seconds = millis / 1000;
  long long rest = millis % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  return {seconds, static_cast<int>(rest)};
}

void AppendPadded(std::string& out, long long value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Replaces the picture fields; every other byte (UTF-8 included) is copied. Field letters are
// ASCII, so they never match inside a multi-byte character.
std::string Format(std::string_view picture, const std::tm& tm, bool twenty_four_hour) {
  std::string out;
  // A field never writes more characters than its letters (but for a year past 9999), so a short
  // text such as a log line's time stays within the string itself.
  out.reserve(picture.size());
  for (std::size_t i = 0; i < picture.size();) {
    const std::string_view rest = picture.substr(i);
    if (rest.starts_with("yyyy")) {
      AppendPadded(out, tm.tm_year + 1900LL, 4);
      i += 4;
    } else if (rest.starts_with("MM")) {
      AppendPadded(out, tm.tm_mon + 1, 2);
      i += 2;
    } else if (rest.starts_with("dd")) {
      AppendPadded(out, tm.tm_mday, 2);
      i += 2;
    } else if (rest.starts_with("hh")) {
      const int hour = twenty_four_hour ? tm.tm_hour : (tm.tm_hour + 11) % 12 + 1;
      AppendPadded(out, hour, 2);
      i += 2;
    } else if (rest.starts_with("mm")) {
      AppendPadded(out, tm.tm_min, 2);
      i += 2;
    } else if (rest.starts_with("ss")) {
      AppendPadded(out, tm.tm_sec, 2);
      i += 2;
    } else {
      out += picture[i++];
    }
  }
  return out;
}

}  // namespace

std::string UnixSecondsText(WallClock::time_point now) {
  const SecondsAndMillis split = SplitTime(now);
  return std::to_string(split.seconds < 0 ? 0 : split.seconds);
}

std::string UnixMillisText(WallClock::time_point now) {
  const SecondsAndMillis split = SplitTime(now);
  if (split.seconds < 0) return "0000";
  std::string text = std::to_string(split.seconds);
  AppendPadded(text, split.millis, 3);
  return text;
}

std::string DateTimeText(WallClock::time_point time, int style, int kind, ClockStyle clock) {
  const Pictures& pictures = kPictures[style >= 0 && style <= 3 ? style : 0];
  // The system clock setting on Linux has no twelve-hour form to consult: it is 24-hour.
  const bool twenty_four_hour = clock != ClockStyle::kTwelveHour;

  const std::time_t seconds = static_cast<std::time_t>(SplitTime(time).seconds);
  // The broken-down time of this thread's last second, in the time zone as tzset() last read it:
  // a run-log line per message asks for the same second many times over.
  struct Cached {
    bool valid = false;
    std::time_t seconds = 0;
    long zone = 0;
    const char* names[2] = {};
    std::tm tm{};
  };
  thread_local Cached cached;
  if (!cached.valid || cached.seconds != seconds || cached.zone != ::timezone ||
      cached.names[0] != ::tzname[0] || cached.names[1] != ::tzname[1]) {
    std::tm fresh{};
    if (localtime_r(&seconds, &fresh) == nullptr) return {};
    // Read after the conversion, which sets the zone up the first time.
    cached = Cached{true, seconds, ::timezone, {::tzname[0], ::tzname[1]}, fresh};
  }
  const std::tm& tm = cached.tm;

  switch (kind) {
    case 1:
      return std::string(TrimSpaces(Format(pictures.date, tm, twenty_four_hour)));
    case 2:
      return Format(pictures.month_day, tm, twenty_four_hour);
    case 3:
      return Format(pictures.time, tm, twenty_four_hour);
    case 4:
      return Format(pictures.hour_minute, tm, twenty_four_hour);
    case 5:
      return Format(pictures.minute_second, tm, twenty_four_hour);
    default:
      return Format(pictures.date, tm, twenty_four_hour) +
             Format(pictures.time, tm, twenty_four_hour);
  }
}

std::string UptimeText(long long seconds) {
  if (seconds <= 0) return {};
  const long long days = seconds / 86400;
  const long long hours = seconds % 86400 / 3600;
  const long long minutes = seconds % 3600 / 60;
  return std::to_string(days) + "天" + std::to_string(hours) + "时" + std::to_string(minutes) +
         "分";
}

}  // namespace ruda::support
