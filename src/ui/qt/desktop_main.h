#pragma once

// The desktop front end: the splash, the version check, the start-up on a worker and the main
// window over one Host. RunDesktop is the program's; tests and the screenshot tool make a Desktop
// inside their own QApplication.

#include <QPointer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/notices.h"
#include "shell/host.h"
#include "ui/qt/list_models.h"
#include "ui/qt/main_window.h"
#include "ui/qt/qt_operator.h"
#include "ui/qt/serial_worker.h"

namespace ruda::ui {

class Splash;

// Runs a command from the control socket on the running host (the program's subcommands).
using ControlRunner =
    std::function<shell::ControlAnswer(shell::Host&, const std::vector<std::string>&)>;

struct DesktopOptions {
  std::filesystem::path run_dir;
  int argc = 0;
  char** argv = nullptr;
  ControlRunner control;  // empty: the control socket refuses commands
};

// Why the desktop cannot open here ("" when a display is available): no X11 or Wayland display
// and no Qt platform chosen by hand.
std::string DisplayProblem();

// Runs ruda with its windows until the operator closes it. Returns the exit status. Call from the
// main thread before any other thread exists.
int RunDesktop(const DesktopOptions& options);

// Everything the windows need, in the order it must be torn down. GUI thread; needs a
// QApplication.
class Desktop {
 public:
  explicit Desktop(std::filesystem::path run_dir);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Shows the splash and starts: the version check, the init sequence with its waits (none when
  // splash_waits is false), the main window, then the Host's start-up on the plug-in worker.
  // on_exit(status) is called on the GUI thread when the program should end (closed, version
  // outdated, start-up failed).
  void Start(std::function<void(int status)> on_exit, bool splash_waits = true);
  // Commands from the control socket run through `control`: plug-in commands on the plug-in
  // worker and account commands on the account worker, one at a time with the window's own, the
  // rest on the socket's thread. Before Start.
  void SetControl(ControlRunner control);
  // True once the main window is open and the start-up has finished.
  bool started() const { return started_; }

  MainWindow* window() const { return window_.get(); }
  shell::Host& host() { return host_; }
  QtOperator& operator_port() { return operator_; }
  LogModel& log_model() { return log_model_; }
  remote::NoticeBoard& notices() { return notices_; }
  SerialWorker& plugin_worker() { return plugin_worker_; }
  SerialWorker& account_worker() { return account_worker_; }

 private:
  // Runs the action on the main window from the GUI thread's event loop (posted from any thread);
  // nothing when there is no window.
  void PostToWindow(std::function<void(MainWindow&)> action);
  void OpenMainWindow();
  void InitSequence(bool splash_waits);
  void Status(const char* text, int wait_ms, bool splash_waits);

  QtOperator operator_;
  LogModel log_model_;
  shell::Host host_;
  remote::NoticeBoard notices_;
  SerialWorker plugin_worker_{"plugin-cmd"};
  SerialWorker account_worker_{"account-cmd"};
  // Set when a close is confirmed or the teardown begins: a command still waiting for a worker is
  // answered at once, and a QR add in progress ends its tool.
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  DesktopContext context_;
  std::unique_ptr<MainWindow> window_;
  QPointer<Splash> splash_;
  std::function<void(int)> on_exit_;
  bool started_ = false;
};

}  // namespace ruda::ui
