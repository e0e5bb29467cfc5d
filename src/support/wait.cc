#include "support/wait.h"

#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace ruda::support {
namespace {

std::mutex hook_mutex;
// Replaced whole so that a wait in progress keeps the hook it started with.
std::shared_ptr<const WaitHook> installed_hook;

std::shared_ptr<const WaitHook> CurrentHook() {
  std::lock_guard lock(hook_mutex);
  return installed_hook;
}

long long UnitMillis(WaitUnit unit) {
  switch (unit) {
    case WaitUnit::kSeconds:
      return 1000;
    case WaitUnit::kMinutes:
      return 60'000;
    case WaitUnit::kHours:
      return 3'600'000;
    case WaitUnit::kMilliseconds:
      break;
  }
  return 1;
}

}  // namespace

void SetWaitHook(WaitHook hook) {
  auto next = hook ? std::make_shared<const WaitHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex);
  installed_hook = std::move(next);
}

bool WaitWithHook(std::chrono::milliseconds duration) {
  auto hook = CurrentHook();
  if (!hook) return false;
  try {
    return (*hook)(duration);
  } catch (...) {
    return false;  // a failing hook leaves the caller to wait plainly
  }
}

void PumpingWait(long long amount, WaitUnit unit) {
  if (amount <= 0) return;
  const long long factor = UnitMillis(unit);
  const long long millis = amount > std::numeric_limits<long long>::max() / factor
                               ? std::numeric_limits<long long>::max()
                               : amount * factor;
  const std::chrono::milliseconds duration(millis);
  if (WaitWithHook(duration)) return;
  std::this_thread::sleep_for(duration);
}

void RandomRetryWait() {
  // Seeded per thread from the clock and the thread id: threads that retry together spread out.
  thread_local std::minstd_rand engine(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                            std::hash<std::thread::id>{}(std::this_thread::get_id())));
  std::uniform_int_distribution<int> millis(100, 500);
  PumpingWait(millis(engine), WaitUnit::kMilliseconds);
}

}  // namespace ruda::support
