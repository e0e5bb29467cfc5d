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
  out.reserve(picture.size() + 8);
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
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) return {};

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
