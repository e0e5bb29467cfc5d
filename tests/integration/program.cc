/*
 * Runs the built program as a child process for integration tests. RunCommand runs it to
 * completion: it pipes stdout, stderr and optional stdin, drains both outputs, then reaps the
 * child and reports its exit code. Program keeps a child running, and a reader thread splits its
 * stdout (and optionally stderr) into lines kept under a lock. The wait methods poll those lines
 * through Eventually. Stop sends a signal and polls for the exit; if the child was never reaped,
 * the destructor kills it with SIGKILL and then joins the reader.
 */
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "eventually.h"

namespace ruda::testing {

std::filesystem::path ProgramPath() {
  return std::filesystem::path(RUDA_BINARY_DIR) / "src" / "app" / "ruda";
}

namespace {

// The vector points into program and args, so those strings must outlive it; execv needs the
// trailing null pointer.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& args,
                         const std::optional<std::string>& input) {
  const std::string program = ProgramPath();
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  CommandResult result;
  // When a pipe cannot be made, no child is started and the default-constructed result is
  // returned.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  if (input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  auto argv = Argv(program, args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (input) ::dup2(in_pipe[0], 0);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (input) {
    ::close(in_pipe[0]);
    // Small texts only: the pipe's buffer takes them whole.
    [[maybe_unused]] const ssize_t written = ::write(in_pipe[1], input->data(), input->size());
    ::close(in_pipe[1]);
  }
  // Stderr is drained on its own thread while this one drains stdout; otherwise the child could
  // block on a full stderr pipe while stdout is still being read to its end.
  std::thread err_reader([&] { result.err = ReadAll(err_pipe[0]); });
  result.out = ReadAll(out_pipe[0]);
  err_reader.join();
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1 here, and 127 means execv itself failed.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Program::Program(const std::vector<std::string>& args, bool with_stderr) {
  const std::string program = ProgramPath();
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  auto argv = Argv(program, args);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    // Both streams then share one pipe, so their lines interleave in the order they were written.
    if (with_stderr) ::dup2(out_pipe[1], 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  reader_ = std::thread([this, fd = out_pipe[0]] { ReadLoop(fd); });
}

Program::~Program() {
  // A negative exit_status_ means Stop never reaped the child, so it is killed and waited for
  // here; the pipe then closes and the reader can finish.
  if (pid_ > 0 && exit_status_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void Program::ReadLoop(int fd) {
  std::string pending;
  char buffer[4096];
  ssize_t n;
  // Bytes after the last newline stay in pending and are dropped when the pipe reaches end of
  // file.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    pending.append(buffer, n);
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      // The lock is taken per line, so Lines and CountLines only ever see whole lines.
      std::lock_guard lock(lock_);
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  ::close(fd);
}

bool Program::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForLines(text, 1, timeout);
}

bool Program::WaitForLines(const std::string& text, int count,
                           std::chrono::milliseconds timeout) const {
  // Matches are counted over every line seen so far, so waiting for a second occurrence needs a
  // count of 2.
  return test_support::Eventually([&] { return CountLines(text) >= count; }, timeout);
}

int Program::CountStatus(const std::string& appid, const std::string& state) const {
  // For appid 3101 and state 在线, a line containing "\t状态\t3101\t" and ending in "\t在线" counts.
  const std::string middle = "\t状态\t" + appid + "\t";
  const std::string end = "\t" + state;
  int count = 0;
  for (const std::string& line : Lines()) {
    count += line.find(middle) != std::string::npos && line.ends_with(end) ? 1 : 0;
  }
  return count;
}

bool Program::WaitForStatus(const std::string& appid, const std::string& state, int count,
                            std::chrono::milliseconds timeout) const {
  return test_support::Eventually([&] { return CountStatus(appid, state) >= count; }, timeout);
}

int Program::CountLines(const std::string& text) const {
  std::lock_guard lock(lock_);
  int count = 0;
  for (const auto& line : lines_) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

std::vector<std::string> Program::Lines() const {
  std::lock_guard lock(lock_);
  return lines_;
}

int Program::Stop(int signal_number, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (signal_number != 0) ::kill(pid_, signal_number);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal becomes 128 plus the signal, so SIGKILL (9) gives 137; RunCommand
      // reports -1 instead.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (reader_.joinable()) reader_.join();
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout exit_status_ stays negative, so the destructor still kills the child.
  return -1;
}

}  // namespace ruda::testing
