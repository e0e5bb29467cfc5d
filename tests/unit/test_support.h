#pragma once

// Small helpers shared by the unit tests: polling (eventually.h), and a log view that keeps every
// line it is given.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "eventually.h"
#include "log/run_log.h"

namespace ruda::test_support {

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
  // Lines with exactly this event and this content.
  int Count(std::string_view event, std::string_view content) const {
    std::lock_guard lock(lock_);
    int n = 0;
    for (const auto& line : lines_) n += line.event == event && line.content == content ? 1 : 0;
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
