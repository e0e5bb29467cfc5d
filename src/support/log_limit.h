#pragma once

// A bound on how often one kind of trouble is written to the log: the first line goes out at once,
// then at most one per period; the lines held back meanwhile are counted and the next line that
// goes out says how many there were. A flood of bad requests or refused writes thus costs a line
// now and then, not one per request, and nothing is hidden entirely.
//
// One thread at a time (each owner keeps its limiters on its own thread). Nothing throws.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ruda::support {

class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogLimit(Clock::duration period) : period_(period) {}

  // nullopt when a line is to be held back now; otherwise the number held back since the last
  // line that went out (0 for the first).
  std::optional<std::uint64_t> Admit(Clock::time_point now = Clock::now());

  // Admit, with the count of held-back lines appended to the line when there were any; nullopt
  // when the line is held back.
  std::optional<std::string> Line(std::string line, Clock::time_point now = Clock::now());

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace ruda::support
