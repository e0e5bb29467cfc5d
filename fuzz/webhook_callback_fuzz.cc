// Arbitrary bytes as what a client sends the WebHook receiver (a real receiver on 127.0.0.1):
// callbacks with their headers and body, pipelined requests, relay upgrades and the WebSocket
// frames after them. In the input, "@sig@" stands for the Ed25519 signature of the fixed test
// bot's key over the "X-Signature-Timestamp" value and the body (everything after the first blank
// line), and "@len@" for the body's length, so signed callbacks get past the signature check to
// the op handling, the queue and the relay. The receiver must answer or close every connection,
// never crash or hang, and keep serving.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/webhook/receiver.h"
#include "gateway/webhook/signature.h"

namespace {

using namespace ruda::gateway::webhook;

constexpr std::string_view kAppId = "102000001";
constexpr std::string_view kSecret = "fuzz-webhook-secret";
constexpr std::int64_t kNow = 1700000000;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The input with its placeholders filled in.
std::string Request(std::string text, const SigningKey& key) {
  const std::size_t head_end = text.find("\r\n\r\n");
  const std::string body = head_end == std::string::npos ? "" : text.substr(head_end + 4);
  std::string timestamp;
  constexpr std::string_view kTimestamp = "X-Signature-Timestamp:";
  if (const std::size_t at = text.find(kTimestamp); at != std::string::npos && at < head_end) {
    std::size_t from = at + kTimestamp.size();
    while (from < text.size() && text[from] == ' ') ++from;
    timestamp = text.substr(from, text.find("\r\n", from) - from);
  }
  ReplaceAll(text, "@len@", std::to_string(body.size()));
  ReplaceAll(text, "@sig@", key.SignHex(timestamp + body));
  return text;
}

struct Harness {
  Harness() : key(*SigningKey::FromSecret(kSecret)) {
    ReceiverOptions options;
    options.queue_limit = 8;
    options.bots = [] { return std::vector<WebhookBot>{{std::string(kAppId), std::string(kSecret)}}; };
    options.log = [](std::string) {};
    options.now = [] { return kNow; };
    std::string error;
    receiver = Receiver::Start(std::move(options), &error);
    if (!receiver) {
      std::fprintf(stderr, "receiver: %s\n", error.c_str());
      std::abort();
    }
  }
  SigningKey key;
  std::unique_ptr<Receiver> receiver;
};

// Sends everything, closes the sending side and reads until the receiver closes.
void Exchange(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The receiver closes first, so each exchange leaves its port pair in TIME_WAIT for a minute:
  // spread the clients over loopback source addresses, or a long run runs out of ports.
  static std::uint32_t next_source = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + next_source++ % 250);
  ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source));
  int connected = -1;
  do {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
  Check(connected == 0, "connect");
  // A receiver that stops answering is a hang; its own request time-out is 30 s.
  timeval patience{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t sent = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;  // libFuzzer's once-a-second timer
    if (sent <= 0) break;  // closed early (a refused request): reading the rest still ends
    at += static_cast<std::size_t>(sent);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    if (got < 0) {
      Check(errno == ECONNRESET, "the receiver neither answered nor closed");
      break;
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  const std::string request =
      Request(std::string(reinterpret_cast<const char*>(data), size), harness->key);
  Exchange(harness->receiver->port(), request);
  return 0;
}
