#pragma once

#include <filesystem>

namespace ruda::ui {

struct HeadlessOptions {
  std::filesystem::path run_dir;
  bool debug = false;     // Debug lines on
  bool log_file = false;  // every line also to log/<time>.txt
};

// Runs ruda without windows until SIGINT or SIGTERM, then tears down in order. Returns the exit
// status. Call from the main thread before any other thread exists.
int RunHeadless(const HeadlessOptions& options);

}  // namespace ruda::ui
