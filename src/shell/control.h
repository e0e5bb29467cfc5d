#pragma once

// The control socket: a running host listens on main/control.sock (a Unix domain socket, mode
// 0600) so that the `ruda account|plugin|setting|status` commands act on the live host instead of
// its files. One request per connection: a JSON line {"words":[…]} (the command's words, --dir
// removed), answered by one JSON line {"status":N,"out":"…","err":"…"} carrying what the command
// would have printed on stdout and stderr and its exit status.
//
// Only the socket's owner may connect: besides the file mode, every connection's peer credentials
// (SO_PEERCRED) are checked against this process's user. The socket also marks the directory as
// taken: main/control.lock is flock'd for the host's life, so a second host on the same directory
// is refused, and a socket file left by a crashed host (no lock held) is replaced.
//
// Threads: the server serves on one thread of its own, one connection at a time, so commands run
// one after another (the lifecycle commands need that) and never on the caller's thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ruda::shell {

// A command's outcome as the command line prints it.
struct ControlAnswer {
  int status = 1;
  std::string out;
  std::string err;
};

// Runs one command (its words) on the server's thread.
using ControlHandler = std::function<ControlAnswer(const std::vector<std::string>& words)>;

// Longest request line accepted; a longer one is answered with an error and the connection closed.
inline constexpr std::size_t kControlMaxRequest = 64 * 1024;

// How long a client gets to send its whole request, and then to take the whole answer; one that
// dawdles is dropped so that the next command is not held up behind it.
inline constexpr std::chrono::milliseconds kControlPatience{5000};

// Connections that may wait to be served while a command runs: a burst of monitoring calls must
// not be refused (the kernel caps it at net.core.somaxconn).
inline constexpr int kControlBacklog = 1024;

// How long the command line waits for a host to take its connection and answer, unless
// RUDA_CONTROL_TIMEOUT_S says otherwise: commands run one after another, and one may check
// credentials over the network or wait for a plug-in.
inline constexpr std::chrono::seconds kControlCallTimeout{120};
inline constexpr const char* kControlTimeoutEnv = "RUDA_CONTROL_TIMEOUT_S";

enum class ClaimOutcome {
  kClaimed,  // this process owns the directory and listens
  kTaken,    // another host runs on the directory
  kFailed,   // the lock or the socket could not be made (error text set)
};

class ControlServer {
 public:
  // main: the run directory's main/ (it must exist). patience: kControlPatience but in tests.
  explicit ControlServer(std::filesystem::path main,
                         std::chrono::milliseconds patience = kControlPatience);
  ~ControlServer();  // Stop(), socket file removed, lock released
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Takes the directory's lock, replaces a stale socket file and listens. Once, before Start.
  ClaimOutcome Claim();
  // The reason of kFailed.
  const std::string& error() const { return error_; }
  // Serves connections on a thread of its own until Stop. Only after kClaimed.
  void Start(ControlHandler handler);
  // Ends the thread (a command under way finishes first) and stops listening; the socket file is
  // removed. Any thread but the server's own; safe to call twice.
  void Stop();

  const std::filesystem::path& socket_path() const { return socket_; }

 private:
  void Serve();
  void ServeOne(int fd);

  const std::filesystem::path socket_;
  const std::filesystem::path lock_file_;
  const std::chrono::milliseconds patience_;
  std::string error_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: a byte wakes the thread to stop
  ControlHandler handler_;
  std::mutex lock_;  // guards thread_
  std::thread thread_;
  bool listening_ = false;
};

// Client side: sends the words to the host listening on the socket and waits for the answer, at
// most `timeout` from the start of the call.
enum class CallOutcome {
  kAnswered,  // answer filled
  kNoHost,    // no socket, or nobody listens on it (a stale file)
  kFailed,    // a host is there but the exchange failed or timed out (error text set)
};
CallOutcome CallControl(const std::filesystem::path& socket, const std::vector<std::string>& words,
                        ControlAnswer* answer, std::string* error,
                        std::chrono::milliseconds timeout = kControlCallTimeout);

// kControlCallTimeout, or the whole seconds of RUDA_CONTROL_TIMEOUT_S when it holds a positive
// number.
std::chrono::milliseconds ControlCallTimeout();

// main/control.sock of a run directory's main/.
std::filesystem::path ControlSocketPath(const std::filesystem::path& main);

}  // namespace ruda::shell
