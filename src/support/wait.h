#pragma once

// A wait that keeps a GUI thread responsive. The desktop front end installs a hook that runs its
// event loop while waiting on the GUI thread; every other thread (and the headless program)
// sleeps.

#include <chrono>
#include <functional>

namespace ruda::support {

enum class WaitUnit { kMilliseconds = 0, kSeconds = 1, kMinutes = 2, kHours = 3 };

// Any thread. Returns after amount units; a negative amount returns at once.
void PumpingWait(long long amount, WaitUnit unit = WaitUnit::kMilliseconds);
// A random 100 to 500 millisecond pumping wait, the back-off of retried hand-overs.
void RandomRetryWait();

// The hook is called instead of a sleep when it returns true for the calling thread (it is the
// GUI thread and has waited). Install once at start-up, before other threads run; an empty hook
// removes it.
using WaitHook = std::function<bool(std::chrono::milliseconds)>;
void SetWaitHook(WaitHook hook);

// Waits duration through the hook when the hook serves the calling thread and returns true;
// otherwise returns false at once. Lets a blocking wait elsewhere (pool start and stop) slice
// itself so that the GUI thread keeps processing events.
bool WaitWithHook(std::chrono::milliseconds duration);

}  // namespace ruda::support
