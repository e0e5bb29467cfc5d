#pragma once

// Runs the real ruda program in a temporary run directory and reads what it prints.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace ruda::testing {

// Path of the ruda program built with the tests.
std::filesystem::path ProgramPath();

// A fresh temporary run directory, removed by the destructor.
using TempRunDir = test_support::TempDir;

struct CommandResult {
  int status = -1;  // exit status
  std::string out;
  std::string err;
};

// Runs ruda with args to completion; input (when given) is its standard input, else it inherits
// the test's.
CommandResult RunCommand(const std::vector<std::string>& args,
                         const std::optional<std::string>& input = std::nullopt);

// A running ruda whose stdout lines (and stderr's, when asked) are collected by a reader thread.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args, bool with_stderr = false);
  ~Program();  // SIGKILL if still running

  // Waits until some line contains text; true when it did within the time-out.
  bool WaitForLine(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least count lines contain text.
  bool WaitForLines(const std::string& text, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Number of lines containing text so far.
  int CountLines(const std::string& text) const;
  // Status lines (time, "状态", AppID, name, bot number, "在线" or "离线") of one account in one
  // state, and a wait for at least count of them.
  int CountStatus(const std::string& appid, const std::string& state) const;
  bool WaitForStatus(const std::string& appid, const std::string& state, int count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::vector<std::string> Lines() const;
  // Sends a signal (0: none) and waits for the exit; the exit status (128 + the signal's number
  // for a process ended by a signal), or -1 after the time-out.
  int Stop(int signal_number, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  int exit_status_ = -1;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

}  // namespace ruda::testing
