#pragma once

// Outside programs (the voice encoders, the QR tool, the host and simulator of `ruda dev`) run as
// child processes through this one spawner. A program gets an argument vector, never a shell
// command line, so a file name with blanks or quotes stays one argument and no outside text can
// change what is run. The program is a path: no PATH search.
//
// RunTool starts a program and waits for it (a deadline, a cancel flag, output captured up to a
// bound). ChildProcess is the same child kept by its owner: pipes to talk to it, a look whether it
// still runs, and an end (SIGTERM, a grace, SIGKILL) when it is no longer wanted.
//
// Any thread; blocks the calling thread only. Descriptors this process opens are close-on-exec,
// so a child inherits only the three standard streams chosen here and those it is passed.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ruda::support {

// Where one of the child's standard streams goes.
enum class ToolStream {
  kNull,     // /dev/null
  kInherit,  // this process's own
  kPipe,     // a pipe the owner uses: Send / CloseInput for stdin, ReadLine for stdout
  kCapture,  // stdout or stderr: collected into the result by Wait, up to capture_limit bytes
  kFile,     // stdout or stderr: ToolOptions::file (not taken over; the caller closes it)
};

struct ToolOptions {
  ToolStream input = ToolStream::kNull;
  ToolStream output = ToolStream::kNull;
  ToolStream error = ToolStream::kNull;
  int file = -1;  // for kFile
  // The child's working directory; empty: this process's.
  std::filesystem::path working_dir;
  // A process group of its own: Ctrl-C at this process's terminal does not reach it, and ending
  // it ends whatever it started too.
  bool own_group = false;
  // The child gets SIGTERM when this process dies first (a crash leaves no orphan behind). The
  // kernel ties this to the thread that started the child: start it from one that outlives it.
  bool end_with_parent = false;
  // How long an end waits after SIGTERM before SIGKILL; zero: SIGKILL at once.
  std::chrono::milliseconds grace{0};
  // Captured bytes kept per stream; more is read (so the child never stalls) and dropped.
  std::size_t capture_limit = 64 * 1024;
  // Descriptors the child gets as 3, 4, … in this order (at most 8; not taken over: the caller
  // closes its own).
  std::vector<int> pass;
};

enum class ToolOutcome {
  kNotStarted,  // the program could not be started; see start_error
  kExited,      // it ended by itself; see exit_code
  kSignalled,   // a signal ended it (not one sent here); see signal
  kTimedOut,    // it ran past the deadline and was ended
  kCancelled,   // the cancel flag became true first and it was ended
};

struct ToolResult {
  ToolOutcome outcome = ToolOutcome::kNotStarted;
  int exit_code = -1;       // kExited
  int signal = 0;           // kSignalled
  int start_error = 0;      // kNotStarted: the errno of the failed start (ENOENT, EACCES, …)
  std::string output;       // kCapture stdout, at most capture_limit bytes
  std::string errors;       // kCapture stderr, likewise
  bool output_cut = false;  // output went past capture_limit
  bool errors_cut = false;

  bool succeeded() const { return outcome == ToolOutcome::kExited && exit_code == 0; }
};

// One child process, ended (with the grace of its options) when the object goes.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with arguments (argv[0] is program itself). False when it could not be started
  // (start_error() says why: a missing program is ENOENT); the object can then be started again.
  bool Start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const ToolOptions& options = {});
  int start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  // Writes to a kPipe stdin, whole; false when the child no longer reads it.
  bool Send(std::string_view bytes);
  // line and a line break.
  bool SendLine(std::string_view line);
  // The child sees the end of its input.
  void CloseInput();
  // One line of a kPipe stdout without its line break; false at the end of the output or when
  // nothing came before the deadline. May run on another thread than the calls above.
  bool ReadLine(std::string* line, Clock::time_point deadline);

  // Reaps the child if it has ended; true while it runs.
  bool Running();
  // Waits until the child ends, the deadline passes or *cancel becomes true (then it is ended);
  // collects kCapture streams meanwhile. Once per start.
  ToolResult Wait(Clock::time_point deadline = Clock::time_point::max(),
                  const std::atomic<bool>* cancel = nullptr);
  // Closes its input; SIGTERM (to its group with own_group), the grace, then SIGKILL; reaps it.
  void End();

 private:
  void CloseAll();

  ToolOptions options_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int start_error_ = 0;
  int input_ = -1;      // kPipe stdin, write end
  int output_ = -1;     // kPipe or kCapture stdout, read end
  int errors_ = -1;     // kCapture stderr, read end
  std::string buffer_;  // ReadLine's bytes after the last line given out
};

// Starts program and waits for it at most limit (then it is ended: kTimedOut) or until *cancel
// becomes true (kCancelled).
ToolResult RunTool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const ToolOptions& options, std::chrono::milliseconds limit,
                   const std::atomic<bool>* cancel = nullptr);
// The same with every stream on /dev/null and SIGKILL at the limit.
ToolResult RunTool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds limit);

}  // namespace ruda::support
