/*
 * Thins out repeated log lines. Admit decides from the last admitted time and counts the lines
 * held back; Line appends that count to the line it lets out.
 */
#include "support/log_limit.h"

namespace ruda::support {

std::optional<std::uint64_t> LogLimit::Admit(Clock::time_point now) {
  // A gap equal to the period counts as elapsed.
  if (last_ && now - *last_ < period_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  const std::uint64_t held = held_;
  held_ = 0;
  return held;
}

std::optional<std::string> LogLimit::Line(std::string line, Clock::time_point now) {
  const auto held = Admit(now);
  if (!held) return std::nullopt;
  if (*held > 0) line += "（此前另有 " + std::to_string(*held) + " 次未逐条记录）";
  return line;
}

}  // namespace ruda::support
