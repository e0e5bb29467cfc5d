/*
 * Tests ControlServer and CallControl over a Unix-domain socket in a temp directory. Raw client
 * sockets let a test trickle bytes, flood the server with connections, exhaust the process's
 * descriptors, or listen without ever accepting. A request is one JSON line with a "words" array,
 * and the server answers with one JSON line that carries a "status". The helpers above the tests
 * make the address, connect without blocking, detect a server-side close and read one answer line
 * under a deadline.
 */
#include "shell/control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "temp_dir.h"
#include "test_support.h"

namespace ruda::shell {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;

// The trailing newline ends the request; the server reads up to it.
constexpr std::string_view kStatusRequest = "{\"words\":[\"status\"]}\n";

sockaddr_un AddressOf(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most size-1 bytes keeps the zero that address{} put at the end, so sun_path stays
  // terminated. A longer path is cut short.
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A client socket connected to path without waiting; -1 when connect was refused (errno set).
int ConnectNow(const std::filesystem::path& socket) {
  // Non-blocking, so connect returns at once when the listen queue is full instead of waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_un address = AddressOf(socket);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // errno is saved across close, which may change it, so the caller can still read why connect
    // failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Whether the server has closed fd (end of input), waiting at most `wait`.
bool ClosedByServer(int fd, std::chrono::milliseconds wait) {
  pollfd poll_fd{fd, POLLIN, 0};
  if (::poll(&poll_fd, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  // recv returning 0 means end of input. POLLHUP also counts as closed. A byte of data, or poll
  // timing out, counts as not closed.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 || (poll_fd.revents & POLLHUP) != 0;
}

// One answer line from fd, waiting at most 10 s.
std::string ReadAnswer(int fd) {
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Reads until a newline arrives or 10 s pass. Each poll waits at most 100 ms so the deadline is
  // checked again. A recv of 0 or an error ends the loop with whatever was read so far.
  while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  return reply;
}

class ControlServerTest : public ::testing::Test {
 protected:
  // patience is the server's limit for a request. Claim must return kClaimed before Start installs
  // the handler; otherwise the test stops here with the server's error.
  void Listen(std::chrono::milliseconds patience, ControlHandler handler) {
    server_ = std::make_unique<ControlServer>(dir_.path(), patience);
    ASSERT_EQ(server_->Claim(), ClaimOutcome::kClaimed) << server_->error();
    server_->Start(std::move(handler));
  }
  std::filesystem::path Socket() const { return ControlSocketPath(dir_.path()); }

  test_support::TempDir dir_;
  std::unique_ptr<ControlServer> server_;
};

// Every request gets status 0 with "ok\n" as its output.
ControlAnswer Served(const std::vector<std::string>&) { return ControlAnswer{0, "ok\n", ""}; }

// Patience is 300 ms. One byte goes out every 100 ms, each gap well under the limit, for up to 30
// bytes (3 s). The server must drop the client once the whole unfinished request passes the limit.
// A failed send counts as dropped too, and MSG_NOSIGNAL keeps that failure from raising SIGPIPE.
TEST_F(ControlServerTest, ATricklingClientIsDroppedAtTheLimitOfTheWholeRequest) {
  Listen(300ms, Served);
  const int fd = ConnectNow(Socket());
  ASSERT_GE(fd, 0);
  // A byte every 100 ms, each gap well inside the limit, for ten times the limit.
  bool dropped = false;
  for (int i = 0; i < 30 && !dropped; ++i) {
    if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) {
      dropped = true;
      break;
    }
    dropped = ClosedByServer(fd, 100ms);
  }
  ::close(fd);
  EXPECT_TRUE(dropped) << "a client that never finishes its line held the socket for 3 s";
  // The next client is served.
  ControlAnswer answer;
  std::string error;
  // A later client with a whole request still gets its answer within 5 s.
  ASSERT_EQ(CallControl(Socket(), {"status"}, &answer, &error, 5s), CallOutcome::kAnswered)
      << error;
  EXPECT_EQ(answer.out, "ok\n");
}

TEST_F(ControlServerTest, TwoHundredClientsAtOnceAreQueuedAndAllAnswered) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  // The handler holds the server's only command until release is set, so every later connection
  // has to wait in the listen queue.
  Listen(kControlPatience, [&](const std::vector<std::string>& words) {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return Served(words);
  });
  // The first command holds the server, so the others wait in the queue of connections.
  const int first = ConnectNow(Socket());
  ASSERT_GE(first, 0);
  ASSERT_EQ(::send(first, kStatusRequest.data(), kStatusRequest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kStatusRequest.size()));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  std::vector<int> clients;
  int refused = 0;
  // None of the 200 connects may be refused: the queue must hold them all while the first command
  // is held.
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectNow(Socket());
    if (fd < 0) {
      ++refused;
      continue;
    }
    ::send(fd, kStatusRequest.data(), kStatusRequest.size(), MSG_NOSIGNAL);
    clients.push_back(fd);
  }
  release = true;
  EXPECT_EQ(refused, 0);
  int answered = 0;
  for (const int fd : clients) {
    support::JsonDocument answer;
    // A client counts as answered only if its line parses as JSON and has status 0.
    answered += answer.Parse(ReadAnswer(fd)) && answer.GetInt("status") == 0;
    ::close(fd);
  }
  EXPECT_EQ(answered, 200);
  EXPECT_NE(ReadAnswer(first).find("\"status\":0"), std::string::npos);
  ::close(first);
}

// CPU time of the whole process so far.
std::chrono::microseconds ProcessCpu() {
  // User plus system time of the whole process, including the server's threads.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

TEST_F(ControlServerTest, OutOfDescriptorsTheServerWaitsInsteadOfSpinningAndServesLater) {
  Listen(kControlPatience, Served);
  // The client socket is made before descriptors run out; only the server's accept should lack
  // one.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // With the soft limit at 128, opening /dev/null until it fails leaves the process without a free
  // descriptor.
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const sockaddr_un address = AddressOf(Socket());
  // connect still succeeds because the kernel queues the connection, but the server cannot accept
  // it.
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::send(client, kStatusRequest.data(), kStatusRequest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kStatusRequest.size()));
  // The server cannot take the connection now; it must not burn a core trying.
  const auto cpu_before = ProcessCpu();
  std::this_thread::sleep_for(500ms);
  const auto cpu_spent = ProcessCpu() - cpu_before;
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // The server's accept loop may spend under half of the 500 ms window in CPU time.
  EXPECT_LT(cpu_spent, 250ms) << "the accept loop spun while out of descriptors";
  // Once descriptors are free again the queued client is served.
  EXPECT_NE(ReadAnswer(client).find("\"status\":0"), std::string::npos);
  ::close(client);
}

// A host that listens but never serves: the command line stops waiting and says why.
TEST(ControlClientTest, GivesUpOnAHostThatDoesNotAnswerOrDoesNotAccept) {
  test_support::TempDir dir;
  const std::filesystem::path socket = ControlSocketPath(dir.path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = AddressOf(socket);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // Room for one waiting connection.
  ASSERT_EQ(::listen(listener, 0), 0);

  ControlAnswer answer;
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  // The connection sits in the queue but nobody accepts it or answers, so the call must fail on
  // the 300 ms answer limit and well within 5 s.
  EXPECT_EQ(CallControl(socket, {"status"}, &answer, &error, 300ms), CallOutcome::kFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(error.find("the host did not answer within 300 ms"), std::string::npos) << error;

  // Its queue of connections is full now: connect itself would wait.
  const int filler = ConnectNow(socket);
  error.clear();
  EXPECT_EQ(CallControl(socket, {"status"}, &answer, &error, 300ms), CallOutcome::kFailed);
  EXPECT_NE(error.find("did not take the connection within 300 ms"), std::string::npos) << error;
  if (filler >= 0) ::close(filler);
  ::close(listener);
}

}  // namespace
}  // namespace ruda::shell
