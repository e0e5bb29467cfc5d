#include "support/tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

namespace ruda::support {
namespace {

using Clock = ChildProcess::Clock;

// How often a running child is looked at while nothing else wakes the wait.
constexpr auto kTick = std::chrono::milliseconds(10);

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// fd moved to a number of 3 or more, so that putting one stream in place in the child never
// overwrites the source of another.
int Lifted(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return lifted;
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kTick.count()));
}

// Reads what fd has now into text (kept up to limit, the rest dropped); false at its end.
bool Drain(int fd, std::string& text, bool& cut, std::size_t limit) {
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    const std::size_t room = limit - std::min(limit, text.size());
    const std::size_t kept = std::min(room, static_cast<std::size_t>(got));
    text.append(chunk, kept);
    if (kept < static_cast<std::size_t>(got)) cut = true;
  }
}

// status -1: reaped elsewhere, not known.
void ReadStatus(int status, ToolResult& result) {
  if (status == -1) {
    result.outcome = ToolOutcome::kExited;
  } else if (WIFEXITED(status)) {
    result.outcome = ToolOutcome::kExited;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.outcome = ToolOutcome::kSignalled;
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

ChildProcess::~ChildProcess() {
  End();
  CloseAll();
}

void ChildProcess::CloseAll() {
  CloseFd(input_);
  CloseFd(output_);
  CloseFd(errors_);
  buffer_.clear();
}

bool ChildProcess::Start(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const ToolOptions& options) {
  End();
  CloseAll();
  options_ = options;
  pid_ = -1;
  reaped_ = false;
  status_ = 0;
  start_error_ = 0;

  // Everything the child needs is made before the fork: between fork and exec only
  // async-signal-safe calls are allowed in a process with threads.
  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 1);
  texts.push_back(program.string());
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const std::string working_dir = options.working_dir.string();

  int child_side[3] = {-1, -1, -1};
  int report[2] = {-1, -1};  // the child writes its errno here when it cannot exec
  const auto fail = [&](int error) {
    for (int& fd : child_side) CloseFd(fd);
    CloseFd(report[0]);
    CloseFd(report[1]);
    CloseAll();
    start_error_ = error;
    return false;
  };
  const ToolStream choices[3] = {options.input, options.output, options.error};
  for (int stream = 0; stream < 3; ++stream) {
    ToolStream choice = choices[stream];
    if (stream == STDIN_FILENO && (choice == ToolStream::kCapture || choice == ToolStream::kFile)) {
      choice = ToolStream::kNull;
    }
    if (stream == STDERR_FILENO && choice == ToolStream::kPipe) choice = ToolStream::kCapture;
    switch (choice) {
      case ToolStream::kInherit:
        continue;
      case ToolStream::kNull:
        child_side[stream] =
            ::open("/dev/null", (stream == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        break;
      case ToolStream::kFile:
        if (options.file < 0) return fail(EBADF);
        child_side[stream] = ::fcntl(options.file, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        break;
      case ToolStream::kPipe:
      case ToolStream::kCapture: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno);
        const bool in = stream == STDIN_FILENO;
        child_side[stream] = ends[in ? 0 : 1];
        int& kept = in ? input_ : (stream == STDOUT_FILENO ? output_ : errors_);
        kept = ends[in ? 1 : 0];
        // Captured streams are drained while the child is waited for, never blocking.
        if (choice == ToolStream::kCapture) ::fcntl(kept, F_SETFL, O_NONBLOCK);
        break;
      }
    }
    child_side[stream] = Lifted(child_side[stream]);
    if (child_side[stream] < 0) return fail(errno);
  }
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
  // Passed descriptors are first lifted above the numbers they get, so that no dup2 below
  // overwrites one still to be placed.
  constexpr std::size_t kMostPassed = 8;
  if (options.pass.size() > kMostPassed) return fail(EINVAL);
  const int passed_count = static_cast<int>(options.pass.size());
  int passed[kMostPassed];
  for (int i = 0; i < passed_count; ++i) {
    passed[i] = ::fcntl(options.pass[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1 + passed_count);
    if (passed[i] < 0) {
      const int error = errno;
      for (int j = 0; j < i; ++j) CloseFd(passed[j]);
      return fail(error);
    }
  }
  const auto close_passed = [&] {
    for (int i = 0; i < passed_count; ++i) CloseFd(passed[i]);
  };

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    close_passed();
    return fail(error);
  }
  if (pid == 0) {
    const auto give_up = [&] {
      const int error = errno;
      [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof(error));
      ::_exit(127);
    };
    if (options.end_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    if (options.own_group) ::setpgid(0, 0);
    // The child starts with no signal blocked and SIGPIPE at its default, whatever the thread
    // that started it had.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, nullptr);
    for (int stream = 0; stream < 3; ++stream) {
      if (child_side[stream] >= 0 && ::dup2(child_side[stream], stream) < 0) give_up();
    }
    for (int i = 0; i < passed_count; ++i) {
      if (::dup2(passed[i], STDERR_FILENO + 1 + i) < 0) give_up();
    }
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) give_up();
    ::execv(argv[0], argv.data());
    give_up();
  }

  for (int& fd : child_side) CloseFd(fd);
  close_passed();
  CloseFd(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof(error));
  } while (got < 0 && errno == EINTR);
  CloseFd(report[0]);
  if (got == static_cast<ssize_t>(sizeof(error))) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(error);
  }
  // End of the report without a word: the exec went through (its close-on-exec closed it).
  pid_ = pid;
  return true;
}

bool ChildProcess::Send(std::string_view bytes) {
  if (input_ < 0) return false;
  // A child that has gone would raise SIGPIPE, whose default ends this process: it is held back
  // on this thread for the write and a SIGPIPE the write raised is taken off again.
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (errno == EPIPE && !was_pending) {
        const timespec now{};
        ::sigtimedwait(&pipe_only, nullptr, &now);
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

bool ChildProcess::SendLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  return Send(text);
}

void ChildProcess::CloseInput() { CloseFd(input_); }

bool ChildProcess::ReadLine(std::string* line, Clock::time_point deadline) {
  if (output_ < 0) return false;
  for (;;) {
    if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
      line->assign(buffer_, 0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{output_, POLLIN, 0};
    const int wait =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000));
    if (::poll(&entry, 1, wait) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(output_, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    if (done < 0 && errno == EINTR) continue;
    // ECHILD: reaped elsewhere (SIGCHLD ignored); nothing is left to wait for.
    reaped_ = true;
    status_ = done == pid_ ? status : -1;
    return false;
  }
}

ToolResult ChildProcess::Wait(Clock::time_point deadline, const std::atomic<bool>* cancel) {
  ToolResult result;
  if (pid_ <= 0) {
    result.start_error = start_error_;
    return result;
  }
  const std::size_t limit = options_.capture_limit;
  // The captured streams still open; a stream at its end is left out of the poll.
  bool output_open = output_ >= 0 && options_.output == ToolStream::kCapture;
  bool errors_open = errors_ >= 0;
  const auto drain = [&] {
    if (output_open) output_open = Drain(output_, result.output, result.output_cut, limit);
    if (errors_open) errors_open = Drain(errors_, result.errors, result.errors_cut, limit);
  };
  std::optional<ToolOutcome> ended;
  while (Running()) {
    if (cancel != nullptr && cancel->load()) {
      ended = ToolOutcome::kCancelled;
    } else if (Clock::now() >= deadline) {
      ended = ToolOutcome::kTimedOut;
    }
    if (ended) {
      End();
      break;
    }
    pollfd entries[2];
    nfds_t count = 0;
    if (output_open) entries[count++] = pollfd{output_, POLLIN, 0};
    if (errors_open) entries[count++] = pollfd{errors_, POLLIN, 0};
    ::poll(entries, count, MillisecondsUntil(deadline));
    drain();
  }
  // What the child wrote before it ended is in the pipes still (a grandchild holding a pipe open
  // is not waited for).
  drain();
  if (ended) {
    result.outcome = *ended;
  } else {
    ReadStatus(status_, result);
  }
  return result;
}

void ChildProcess::End() {
  CloseInput();
  if (!Running()) return;
  const pid_t target = options_.own_group ? -pid_ : pid_;
  if (options_.grace.count() > 0) {
    ::kill(target, SIGTERM);
    const auto deadline = Clock::now() + options_.grace;
    while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(kTick);
  }
  // With a group of its own, whatever the child started goes too, even once the child is gone.
  if (options_.own_group) {
    ::kill(target, SIGKILL);
  } else if (!reaped_) {
    ::kill(pid_, SIGKILL);
  }
  if (reaped_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status;
}

ToolResult RunTool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const ToolOptions& options, std::chrono::milliseconds limit,
                   const std::atomic<bool>* cancel) {
  ChildProcess child;
  if (!child.Start(program, arguments, options)) {
    ToolResult result;
    result.start_error = child.start_error();
    return result;
  }
  return child.Wait(Clock::now() + limit, cancel);
}

ToolResult RunTool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds limit) {
  return RunTool(program, arguments, ToolOptions{}, limit);
}

}  // namespace ruda::support
