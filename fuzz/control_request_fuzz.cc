// Arbitrary bytes as a request on the control socket of a running host (a real server on a
// socket in a temporary folder): the server must answer every connection with one JSON line
// carrying a status, never crash or hang, and a command it runs must have exactly the words of
// the request's first line.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/control.h"
#include "support/json.h"

namespace {

using namespace ruda;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

struct Harness {
  Harness()
      : main(std::filesystem::temp_directory_path() /
             ("ruda_fuzz_control_" + std::to_string(getpid())) / "main"),
        server((std::filesystem::create_directories(main), main)) {
    Check(server.Claim() == shell::ClaimOutcome::kClaimed, "cannot claim the control socket");
    server.Start([this](const std::vector<std::string>& words) {
      std::lock_guard<std::mutex> hold(lock);
      seen = words;
      return shell::ControlAnswer{0, "ok\n", ""};
    });
  }

  std::filesystem::path main;
  shell::ControlServer server;
  std::mutex lock;
  std::optional<std::vector<std::string>> seen;
};

// Sends everything, closes the sending side and reads the answer to the end.
std::string Exchange(const std::filesystem::path& socket_path, std::string_view request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  Check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "connect");
  // The server may answer and close before reading everything (a long line): a failed send ends
  // the sending, not the exchange.
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t sent = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;  // libFuzzer's once-a-second timer
    if (sent <= 0) break;
    at += static_cast<std::size_t>(sent);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;  // libFuzzer's once-a-second timer
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard<std::mutex> hold(harness->lock);
    harness->seen.reset();
  }
  const std::string answer = Exchange(harness->server.socket_path(), input);
  const std::size_t line_end = input.find('\n');
  // A request without its line end is one the peer left before finishing: no answer is owed.
  if (line_end == std::string_view::npos && input.size() <= shell::kControlMaxRequest) return 0;
  if (answer.empty() || answer.back() != '\n' || answer.find('\n') != answer.size() - 1) {
    std::fprintf(stderr, "answer of %zu bytes: %s\n", answer.size(), answer.c_str());
    Check(false, "the answer is not one line");
  }
  support::JsonDocument reply;
  Check(reply.Parse(answer) && !reply.GetText("status").empty(), "the answer has no status");
  std::lock_guard<std::mutex> hold(harness->lock);
  if (!harness->seen) return 0;
  support::JsonDocument request;
  Check(line_end != std::string_view::npos && request.Parse(input.substr(0, line_end)),
        "a command ran for a line that does not parse");
  Check(*harness->seen == request.GetTextList("words"), "the command got other words");
  return 0;
}
