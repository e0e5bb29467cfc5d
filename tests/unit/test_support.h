#pragma once

// Small helpers shared by the unit tests: polling for state no callback announces, and a log view
// that keeps every line it is given.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/run_log.h"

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

// Keeps every run-log line; safe to read while other threads log.
class CapturingView : public log::LogView {
 public:
  void Append(const log::LogLine& line, int, std::string_view) override {
    std::lock_guard lock(lock_);
    lines_.push_back(line);
  }
  void Clear() override {}
  // Lines whose content holds text.
  int Count(std::string_view text) const {
    std::lock_guard lock(lock_);
    int n = 0;
    for (const auto& line : lines_) n += line.content.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<log::LogLine> Lines() const {
    std::lock_guard lock(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<log::LogLine> lines_;
};

}  // namespace ruda::test_support
