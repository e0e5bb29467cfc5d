#pragma once

#include <filesystem>
#include <string>

namespace ruda::ui {

struct DesktopOptions {
  std::filesystem::path run_dir;
  int argc = 0;
  char** argv = nullptr;
};

// Why the desktop cannot open here ("" when a display is available): no X11 or Wayland display
// and no Qt platform chosen by hand.
std::string DisplayProblem();

// Runs ruda with its windows until the operator closes it: splash, version check, start-up, main
// window. Returns the exit status. Call from the main thread before any other thread exists.
int RunDesktop(const DesktopOptions& options);

}  // namespace ruda::ui
