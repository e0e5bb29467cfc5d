#include "shell/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/json.h"
#include "support/strings.h"

namespace ruda::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool FillAddress(const fs::path& socket, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  const std::string& text = socket.native();
  if (text.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, text.data(), text.size());
  return true;
}

std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Waits until fd is ready for events or the wake pipe has a byte; false once the deadline has
// passed or on a wake. Clock::time_point::max(): no deadline.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool WaitFor(int fd, short events, int wake_fd, Clock::time_point deadline) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline is looked at again above
    if (ready <= 0) return false;
    if (wake_fd >= 0 && fds[1].revents != 0) return false;
    return true;
  }
}

// Writes all of text by the deadline; false when the peer went away or did not read in time.
bool SendAll(int fd, std::string_view text, int wake_fd, Clock::time_point deadline) {
  while (!text.empty()) {
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      text.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, wake_fd, deadline)) {
        errno = ETIMEDOUT;
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

std::string AnswerLine(const ControlAnswer& answer) {
  support::JsonDocument document;
  document.Reset();
  document.SetInt("status", answer.status);
  document.SetText("out", answer.out);
  document.SetText("err", answer.err);
  return document.Serialize() + "\n";
}

ControlAnswer Refusal(std::string text) { return ControlAnswer{1, "", "ruda: " + text + "\n"}; }

}  // namespace

fs::path ControlSocketPath(const fs::path& main) { return main / "control.sock"; }

ControlServer::ControlServer(fs::path main, std::chrono::milliseconds patience)
    : socket_(ControlSocketPath(main)), lock_file_(main / "control.lock"), patience_(patience) {}

ControlServer::~ControlServer() {
  Stop();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

ClaimOutcome ControlServer::Claim() {
  lock_fd_ = ::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    error_ = ErrnoText(lock_file_.string());
    return ClaimOutcome::kFailed;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return ClaimOutcome::kTaken;
    error_ = ErrnoText(lock_file_.string());
    return ClaimOutcome::kFailed;
  }
  // Holding the lock, any socket file there is a crashed host's. Anything else standing there is
  // not ours to delete.
  struct stat status {};
  if (::lstat(socket_.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      error_ = socket_.string() + ": exists and is not a socket";
      return ClaimOutcome::kFailed;
    }
    ::unlink(socket_.c_str());
  }
  sockaddr_un address{};
  if (!FillAddress(socket_, &address)) {
    error_ = socket_.string() + ": path too long for a socket";
    return ClaimOutcome::kFailed;
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    error_ = ErrnoText(socket_.string());
    return ClaimOutcome::kFailed;
  }
  listening_ = true;
  // The peer check below closes the moment between bind and chmod.
  if (::chmod(socket_.c_str(), 0600) != 0 || ::listen(listen_fd_, kControlBacklog) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = ErrnoText(socket_.string());
    return ClaimOutcome::kFailed;
  }
  return ClaimOutcome::kClaimed;
}

void ControlServer::Start(ControlHandler handler) {
  std::lock_guard lock(lock_);
  if (thread_.joinable() || wake_[0] < 0) return;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { Serve(); });
}

void ControlServer::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(lock_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
    thread.join();
  }
  if (listening_) {
    ::unlink(socket_.c_str());
    listening_ = false;
  }
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void ControlServer::Serve() {
  for (;;) {
    if (!WaitFor(listen_fd_, POLLIN, wake_[0], Clock::time_point::max())) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors the listening socket stays readable: pause instead of spinning on it,
      // and leave the connection queued until one is free again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (WaitFor(wake_[0], POLLIN, -1, Clock::now() + kAcceptPause)) return;
      }
      continue;
    }
    ServeOne(fd);
    ::close(fd);
  }
}

void ControlServer::ServeOne(int fd) {
  // One limit for the whole request, however it is cut up: a client that trickles its line a byte
  // at a time must not hold the commands behind it.
  const Clock::time_point request_deadline = Clock::now() + patience_;
  // The answer gets a limit of its own, from when it is ready: the command may have run long.
  const auto answer = [&](const ControlAnswer& reply) {
    SendAll(fd, AnswerLine(reply), wake_[0], Clock::now() + patience_);
  };
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
    answer(Refusal("control socket: not the owner of this host"));
    return;
  }
  std::string request;
  char buffer[4096];
  for (;;) {
    const std::size_t line_end = request.find('\n');
    if (line_end != std::string::npos) {
      request.resize(line_end);
      break;
    }
    if (request.size() > kControlMaxRequest) {
      answer(Refusal("control request too long"));
      // Closing with unread input would reset the connection and lose the answer: read on a
      // little, so that a client that stops sending gets to read it.
      ::shutdown(fd, SHUT_WR);
      const Clock::time_point drain_deadline = Clock::now() + patience_;
      for (std::size_t drained = 0; drained < 4 * kControlMaxRequest;) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got > 0) {
          drained += static_cast<std::size_t>(got);
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (!WaitFor(fd, POLLIN, wake_[0], drain_deadline)) break;
        } else {
          break;
        }
      }
      return;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got > 0) {
      request.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLIN, wake_[0], request_deadline)) return;
    } else {
      return;  // the peer left before finishing its line
    }
  }
  support::JsonDocument document;
  const bool parsed = document.Parse(request);
  std::vector<std::string> words = document.GetTextList("words");
  const bool all_texts = parsed && document.Count("words") == static_cast<int>(words.size());
  ControlAnswer reply;
  if (!all_texts || words.empty()) {
    reply = Refusal("bad control request: expected {\"words\":[\"COMMAND\",…]}");
  } else {
    try {
      reply = handler_ ? handler_(words) : Refusal("control socket: no commands here");
    } catch (...) {
      reply = Refusal("control command failed");
    }
  }
  answer(reply);
}

namespace {

std::string DurationText(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::chrono::milliseconds ControlCallTimeout() {
  if (const char* value = std::getenv(kControlTimeoutEnv)) {
    const long long seconds = support::LeadingInteger(value);
    if (seconds > 0 && seconds <= 24 * 3600) return std::chrono::seconds(seconds);
  }
  return kControlCallTimeout;
}

CallOutcome CallControl(const fs::path& socket, const std::vector<std::string>& words,
                        ControlAnswer* answer, std::string* error,
                        std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string waited = DurationText(timeout);
  sockaddr_un address{};
  if (!FillAddress(socket, &address)) return CallOutcome::kNoHost;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ErrnoText("socket");
    return CallOutcome::kFailed;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A host whose queue of connections is full makes connect wait; this bounds the wait.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval send_limit{};
  send_limit.tv_sec = static_cast<time_t>(whole.count());
  send_limit.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(timeout - whole).count());
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return CallOutcome::kNoHost;
    *error = errno == EAGAIN || errno == EINPROGRESS
                 ? socket.string() + ": the host did not take the connection within " + waited +
                       " (it may be hung)"
                 : ErrnoText(socket.string());
    return CallOutcome::kFailed;
  }
  support::JsonDocument request;
  request.Reset();
  request.SetJson("words", "[]");
  for (const std::string& word : words) request.SetText("words[-1]", word);
  if (!SendAll(fd, request.Serialize() + "\n", -1, deadline)) {
    *error = ErrnoText(socket.string());
    return CallOutcome::kFailed;
  }
  // The host answers when the command is done, which may take a while (a credential check, a
  // plug-in's init, the commands before this one): the wait is long, but it ends.
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLIN, -1, deadline)) {
        *error = socket.string() + ": the host did not answer within " + waited +
                 "; the command may still be carried out there (see its run log; " +
                 kControlTimeoutEnv + " sets the wait in seconds)";
        return CallOutcome::kFailed;
      }
    } else {
      break;
    }
  }
  support::JsonDocument document;
  if (reply.empty() || !document.Parse(reply)) {
    *error = socket.string() + ": the host gave no answer";
    return CallOutcome::kFailed;
  }
  answer->status = document.GetInt("status");
  answer->out = document.GetText("out");
  answer->err = document.GetText("err");
  return CallOutcome::kAnswered;
}

}  // namespace ruda::shell
