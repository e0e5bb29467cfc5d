#pragma once

// How a lost event connection is tried again: the waits between the attempts of a round (one
// back-off function over a policy given as data), what the platform's close code says about trying
// again, and which attempts get a run-log line of their own.
//
// Pure values and functions, except AttemptLog, which is a plain object for one owner at a time.
// Nothing throws.

#include <chrono>
#include <deque>
#include <span>
#include <string_view>

namespace ruda::gateway {

// The waits of one round of attempts. The wait after the n-th failed attempt in a row (n >= 1) is
// first * growth^(n-1), at most `longest`, less a random part of up to `jitter` of it: accounts that
// lost their connections together do not all come back in the same instant, and a wait never
// shrinks to nothing.
struct Backoff {
  std::chrono::milliseconds first{3000};
  double growth = 1.0;
  std::chrono::milliseconds longest{3000};
  double jitter = 0.0;  // 0 (none) .. 1
  int attempts = 3;     // attempts of a round before it gives up; 0: no bound
};

// A dropped connection: three attempts, 3 s apart, then the account is offline.
inline constexpr Backoff kReconnectBackoff{};
// "掉线重启" on: the account is never given up; waits 1, 2, 4 … 60 s, a fifth of each at most
// taken off at random.
inline constexpr Backoff kRetryForeverBackoff{std::chrono::milliseconds(1000), 2.0,
                                              std::chrono::milliseconds(60000), 0.2, 0};

// The wait before the next attempt after `failures` failed attempts in a row; `random` is uniform
// in [0, 1) (values outside are clamped). 0 for failures < 1.
std::chrono::milliseconds BackoffWait(const Backoff& policy, int failures, double random);

// What a close code of the platform's gateway says.
enum class CloseAction {
  kRetry,    // try again as usual
  kRefused,  // the bot's identity or its parameters are refused: the round ends at once, and the
             // token is fetched anew before any later attempt
  kFatal,    // the bot may not connect at all (taken down, banned): no attempt of our own follows
};

struct CloseRule {
  int code = 0;
  CloseAction action = CloseAction::kRetry;
  std::string_view meaning;  // for the run log; "" for codes the table does not name
};

// The rules for the codes the platform documents as not worth trying again with the same identity.
std::span<const CloseRule> CloseRules();
// The rule for a code: its row, or kRetry with no meaning.
CloseRule CloseRuleFor(int code);

// Which attempts of an account are logged one by one: while the account makes at most `budget`
// attempts within any `window`, each does; the ones beyond are only counted, and the round's end
// says how many there were.
class AttemptLog {
 public:
  using Clock = std::chrono::steady_clock;
  AttemptLog(std::chrono::milliseconds window, int budget) : window_(window), budget_(budget) {}
  // Records an attempt made at `now`; true when it gets a line of its own.
  bool Admit(Clock::time_point now);

 private:
  std::chrono::milliseconds window_;
  int budget_;
  std::deque<Clock::time_point> recent_;  // attempts within the window, oldest first
};

}  // namespace ruda::gateway
