/*
 * Reports a fatal signal on stderr just before the process dies. InstallCrashReport points every
 * signal in kFatalSignals at OnFatalSignal with SA_RESETHAND. SetCrashMark copies a path into a
 * static buffer for the handler. When the crashing thread was running a plug-in export, the
 * handler also writes that plug-in and export into the file at that path. Line builds each message
 * in a fixed buffer without allocating and cuts off text that does not fit.
 */
#include "shell/crash_report.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <cstring>
#include <string>

#include "plugins/loader.h"

namespace ruda::shell {
namespace {

struct SignalName {
  int number;
  const char* name;
};
constexpr SignalName kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};

// A fixed buffer filled without allocation.
class Line {
 public:
  void Add(const char* text) {
    const std::size_t length = std::strlen(text);
    // One byte is always held back for Write's newline: once 511 bytes are added, room is 0 and
    // the newline becomes byte 512.
    const std::size_t room = sizeof(buffer_) - 1 - size_;
    const std::size_t take = length < room ? length : room;
    std::memcpy(buffer_ + size_, text, take);
    size_ += take;
  }
  void Write(int fd = STDERR_FILENO) {
    buffer_[size_++] = '\n';
    const char* at = buffer_;
    std::size_t left = size_;
    while (left > 0) {
      const ssize_t written = ::write(fd, at, left);
      // An error or a zero-byte write ends the loop, and the unwritten rest is dropped.
      if (written <= 0) return;
      at += written;
      left -= static_cast<std::size_t>(written);
    }
  }

 private:
  char buffer_[512];
  std::size_t size_ = 0;
};

// The crash mark's path, NUL-terminated; set before any plug-in runs, read by the handler only.
char crash_mark[4096];
std::atomic<bool> crash_mark_set{false};

// open, write and close only: async-signal-safe.
void WriteCrashMark(const plugins::RunningExport& running) {
  if (!crash_mark_set.load()) return;
  // O_TRUNC means the file holds only the latest crash's plug-in and export.
  const int fd = ::open(crash_mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Line mark;
  mark.Add(running.plugin);
  mark.Add("\n");
  mark.Add(running.export_name);
  mark.Write(fd);
  ::close(fd);
}

void OnFatalSignal(int number) {
  Line line;
  line.Add("ruda: fatal signal ");
  const char* name = "?";
  for (const SignalName& known : kFatalSignals) {
    // A number missing from the table is reported as "?".
    if (known.number == number) name = known.name;
  }
  line.Add(name);
  const plugins::RunningExport& running = plugins::CurrentExport();
  if (running.export_name != nullptr) {
    line.Add(" in plug-in [ ");
    line.Add(running.plugin);
    line.Add(" ] export ");
    line.Add(running.export_name);
    WriteCrashMark(running);
  } else {
    line.Add(" (no plug-in export on this thread)");
  }
  line.Write();
  // The action is the default again (SA_RESETHAND); the signal, blocked while this runs, ends
  // the process as soon as the handler returns.
  ::raise(number);
}

}  // namespace

void SetCrashMark(const std::filesystem::path& mark) {
  const std::string text = mark.string();
  // The flag is cleared before the copy, so a handler that runs mid-copy skips the mark instead of
  // reading a half-written path.
  crash_mark_set.store(false);
  // The NUL needs a byte of its own, so at most 4095 characters fit; a longer path leaves the flag
  // false.
  if (text.size() >= sizeof(crash_mark)) return;
  std::memcpy(crash_mark, text.c_str(), text.size() + 1);
  crash_mark_set.store(true);
}

void InstallCrashReport() {
  struct sigaction action {};
  action.sa_handler = &OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (const SignalName& known : kFatalSignals) ::sigaction(known.number, &action, nullptr);
}

}  // namespace ruda::shell
