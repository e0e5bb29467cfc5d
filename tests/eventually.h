#pragma once

// Polling for state that no callback announces, shared by the unit and integration tests.

#include <chrono>
#include <thread>

namespace ruda::test_support {

// Polls pred every 2 ms until it holds; false after timeout (only a failing test waits that long).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ruda::test_support
