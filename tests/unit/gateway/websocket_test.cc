/*
 * Drives WebSocketClient against a fake gateway and small in-test servers to pin down its
 * contract. Connect returns a positive id that is never reused, or 0 on failure, and callbacks run
 * on I/O threads named ws-io. Sends from any thread arrive whole and in call order, and each
 * closed connection reports one close with its code while its extra value is still readable. A
 * Recorder collects every callback under one mutex; tests wait on it with WaitFor or inspect it
 * with Read. Each client must be destroyed before whatever its callbacks touch, which fixture
 * order and RecordedClient enforce.
 */
#include "gateway/websocket.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_platform.h"
#include "test_support.h"

namespace ruda::gateway {
namespace {

using test_support::Eventually;

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;  // generous: only a failing test waits this long

// The fake gateway closes the connection on anything but a well-formed gateway frame.
std::string Heartbeat(long long d, const std::string& pad = "") {
  // Heartbeat(5) is {"op":1,"d":5} and Heartbeat(5, "ab") is {"op":1,"d":5,"pad":"ab"}, so d
  // follows the last colon only when pad is empty.
  return R"({"op":1,"d":)" + std::to_string(d) + (pad.empty() ? "" : R"(,"pad":")" + pad + "\"") +
         "}";
}

std::string ThreadName() {
  // Zeroed so that a failed lookup yields an empty name.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// One OnClose call: connection id, close code and reason.
struct Closed {
  int id, code;
  std::string reason;
};

// Everything the callbacks saw, in order.
class Recorder {
 public:
  // Registers all four callbacks; each records through Add, so every change happens under mutex_
  // and wakes the waiters.
  explicit Recorder(WebSocketClient& client) {
    client.OnConnect([this](int id) { Add([&] { connected_.push_back(id); }); });
    // The client is captured by reference so GetExtra can be called before the recorder's lock is
    // taken.
    client.OnClose([this, &client](int id, int code, const std::string& reason) {
      // The extra value must still be readable here: sessions find their bot by it.
      auto extra = client.GetExtra(id);
      Add([&] {
        closed_.push_back({id, code, reason});
        // -1 marks a close for which GetExtra returned nothing.
        extra_at_close_[id] = extra.value_or(-1);
      });
    });
    // The bool argument is ignored; the thread name records which thread ran each frame callback.
    client.OnReceiveWS([this](int id, std::string_view payload, bool) {
      Add([&] {
        frames_.emplace_back(id, std::string(payload));
        frame_threads_.insert(ThreadName());
      });
    });
    client.OnKeepAlive([this](int id) { Add([&] { ++ticks_[id]; }); });
  }

  // wait_for re-runs pred under the lock on each notify and returns false if it still fails when
  // timeout ends; pred gets the recorder so it reads fields only while locked.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  template <typename F>
  auto Read(F f) {
    std::lock_guard lock(mutex_);
    return f(*this);
  }

  // Public, but to be read only through Read and WaitFor, since callbacks change them on I/O
  // threads.
  std::vector<int> connected_;
  std::vector<Closed> closed_;
  std::map<int, std::int64_t> extra_at_close_;
  std::vector<std::pair<int, std::string>> frames_;
  std::set<std::string> frame_threads_;
  std::map<int, int> ticks_;

 private:
  // Notified under the lock: a waiter that wakes may destroy the recorder at once.
  template <typename F>
  void Add(F f) {
    std::lock_guard lock(mutex_);
    f();
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Counts closes of one id; callers run it inside Read or WaitFor so the list is locked.
int ClosedCount(const Recorder& r, int id) {
  int n = 0;
  for (const auto& c : r.closed_) n += c.id == id;
  return n;
}

int FrameCount(const Recorder& r, int id) {
  int n = 0;
  for (const auto& f : r.frames_) n += f.first == id;
  return n;
}

// Short time-outs so that the failure paths finish quickly.
WebSocketOptions TestOptions() {
  WebSocketOptions options;
  options.connect_timeout = 1500ms;
  options.idle_timeout = 400ms;
  options.close_timeout = 500ms;
  return options;
}

// A client and the recorder of its callbacks. The client goes first: its I/O threads call into
// the recorder until it is destroyed.
struct RecordedClient {
  // Members start in declaration order, so Init runs only after the recorder has registered its
  // callbacks.
  explicit RecordedClient(const WebSocketOptions& options) : initialised(client->Init(options)) {}
  // Members die in reverse order, which would destroy the recorder before the client; resetting
  // the client here stops its I/O threads first.
  ~RecordedClient() { client.reset(); }

  std::unique_ptr<WebSocketClient> client = std::make_unique<WebSocketClient>();
  Recorder recorder{*client};
  const bool initialised;
};

class WebSocketTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body runs if Init fails.
  void SetUp() override { ASSERT_TRUE(client_->Init(TestOptions())); }
  void TearDown() override { client_.reset(); }  // before the recorder it calls into

  // Declared first so it outlives the client, whose connections close in TearDown.
  fake::FakePlatform platform_;
  std::unique_ptr<WebSocketClient> client_ = std::make_unique<WebSocketClient>();
  Recorder recorder_{*client_};
};

TEST_F(WebSocketTest, ConnectsAndDeliversHelloOnTheIoThread) {
  const int id = client_->Connect(platform_.gateway_url(), 7);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(client_->IsConnect(id));
  EXPECT_EQ(client_->GetExtra(id), 7);
  // The gateway's first frame carries op 10, the Hello; waiting for it proves the connection is
  // live.
  ASSERT_TRUE(recorder_.WaitFor([&](auto& r) { return FrameCount(r, id) >= 1; }));
  recorder_.Read([&](auto& r) {
    EXPECT_EQ(r.connected_, std::vector<int>{id});
    EXPECT_NE(r.frames_[0].second.find(R"("op":10)"), std::string::npos) << r.frames_[0].second;
    EXPECT_EQ(r.frame_threads_.size(), 1u);
    // rfind at position 0 tests for the prefix "ws-io"; a single name means one thread delivered
    // every frame.
    EXPECT_EQ(r.frame_threads_.begin()->rfind("ws-io", 0), 0u) << *r.frame_threads_.begin();
  });
  // SetExtra replaces the value given to Connect, negative values included.
  EXPECT_TRUE(client_->SetExtra(id, -5));
  EXPECT_EQ(client_->GetExtra(id), -5);

  // The upgrade request carries the address's path and query.
  const int second = client_->Connect(platform_.gateway_url() + "?shard=1");
  ASSERT_GT(second, id);
  bool seen = false;
  // The fake platform records each upgrade request, so the query must reach the request target.
  for (const auto& request : platform_.Requests()) seen |= request.target == "/websocket?shard=1";
  EXPECT_TRUE(seen);
}

TEST_F(WebSocketTest, TextsFromManyThreadsArriveWholeAndInCallOrder) {
  const int id = client_->Connect(platform_.gateway_url());
  ASSERT_GT(id, 0);
  // Each heartbeat's d is t * 1000000 + i, so the receiver recovers sender and sequence: thread
  // 2's fifth send carries 2000004.
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        client_->SendWS(id, Heartbeat(t * 1000000 + i));
      }
    });
  }
  for (auto& s : senders) s.join();
  // 300 KiB of padding must reach the server as one frame equal to the sent text.
  const std::string big = Heartbeat(7, std::string(300 * 1024, 'b'));  // one frame, not fragments
  ASSERT_TRUE(client_->SendWS(id, big));
  // 4 × 200 heartbeats plus the big one.
  ASSERT_TRUE(platform_.WaitForFrames(kThreads * kPerThread + 1, kWait));

  const auto frames = platform_.ReceivedFrames();
  std::vector<int> next(kThreads, 0);
  // The last frame is the big one, checked separately below.
  for (std::size_t k = 0; k + 1 < frames.size(); ++k) {
    // Text after the last colon is the d value; stoll stops at the closing brace, so "2000004}"
    // gives 2000004, thread 2, sequence 4.
    const auto value = std::stoll(frames[k].substr(frames[k].rfind(':') + 1));
    const int t = static_cast<int>(value / 1000000);
    ASSERT_TRUE(t >= 0 && t < kThreads) << frames[k];
    // Threads may interleave with each other, but each thread's own sequence must rise by one with
    // no gap.
    EXPECT_EQ(value % 1000000, next[t]++) << "thread " << t;
  }
  EXPECT_EQ(frames.back(), big);
}

TEST_F(WebSocketTest, DisconnectClosesOnceAndIdsAreNotReused) {
  const int id = client_->Connect(platform_.gateway_url(), 3);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(platform_.WaitForConnections(1, kWait));
  // Disconnect takes effect at once: IsConnect and SendWS fail even before the close callback has
  // run.
  client_->Disconnect(id);
  EXPECT_FALSE(client_->IsConnect(id));
  EXPECT_FALSE(client_->SendWS(id, "late"));
  client_->Disconnect(id);  // a second call, and id 0, change nothing
  client_->Disconnect(0);
  ASSERT_TRUE(recorder_.WaitFor([&](auto& r) { return ClosedCount(r, id) == 1; }));
  // Once the connection is gone no further callback can come for it.
  ASSERT_TRUE(Eventually([&] { return client_->ConnectionCount() == 0; }));
  recorder_.Read([&](auto& r) {
    EXPECT_EQ(ClosedCount(r, id), 1);
    // The extra given at Connect is still readable inside the close callback.
    EXPECT_EQ(r.extra_at_close_[id], 3);
    // 1000 is the normal-closure code of the WebSocket standard.
    EXPECT_EQ(r.closed_[0].code, 1000);
  });
  // Once closed, the id no longer has an extra value.
  EXPECT_FALSE(client_->GetExtra(id).has_value());
  EXPECT_TRUE(platform_.WaitForConnections(0, kWait));  // the server saw the close

  const int again = client_->Connect(platform_.gateway_url());
  // A new connection never gets an earlier id back.
  EXPECT_GT(again, id);
}

TEST_F(WebSocketTest, DisconnectFromInsideTheFrameCallback) {
  std::atomic<int> closed{0};
  WebSocketClient client;  // after what its callbacks touch, so it is destroyed first
  ASSERT_TRUE(client.Init(TestOptions()));
  // Disconnect on the thread that is delivering the frame must not hang and still yields exactly
  // one close.
  client.OnReceiveWS([&](int id, std::string_view, bool) { client.Disconnect(id); });
  client.OnClose([&](int, int, const std::string&) { ++closed; });
  const int id = client.Connect(platform_.gateway_url());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(Eventually([&] { return client.ConnectionCount() == 0; }));
  EXPECT_EQ(closed, 1);
}

// The server ends the connection in each way; the read side notices.
TEST_F(WebSocketTest, ServerEndingTheConnectionIsReported) {
  // Each case ends the connection from the server side and names the close code the client
  // reports: 1006 when TCP drops with no close frame, the server's own code from a close frame,
  // and 1007 for text that is not UTF-8.
  struct Case {
    const char* name;
    std::function<void(fake::FakePlatform&)> end;
    int code;
  };
  const Case cases[] = {
      {"tcp drop", [](fake::FakePlatform& p) { p.DropConnections(); }, 1006},
      {"close frame", [](fake::FakePlatform& p) { p.CloseConnections(4009); }, 4009},
      {"text that is not UTF-8", [](fake::FakePlatform& p) { p.PushFrame("{\"op\":\xff}"); }, 1007},
  };
  // The same client and platform serve all cases; waiting for zero open server connections at the
  // end keeps the next case's WaitForConnections(1) about its own connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = client_->Connect(platform_.gateway_url(), 11);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(platform_.WaitForConnections(1, kWait));
    c.end(platform_);
    ASSERT_TRUE(recorder_.WaitFor([&](auto& r) { return ClosedCount(r, id) == 1; }));
    EXPECT_FALSE(client_->IsConnect(id));
    recorder_.Read([&](auto& r) {
      // closed_.back() is this case's close, since each earlier case closed exactly once before.
      EXPECT_EQ(r.closed_.back().code, c.code) << r.closed_.back().reason;
      EXPECT_EQ(r.extra_at_close_[id], 11);
    });
    ASSERT_TRUE(platform_.WaitForConnections(0, kWait));
  }
}

TEST_F(WebSocketTest, KeepAliveTicksPerConnectionAndMaySend) {
  std::mutex mutex;
  std::map<int, int> ticks;
  std::condition_variable cv;
  WebSocketClient client;  // after what its callbacks touch, so it is destroyed first
  ASSERT_TRUE(client.Init(TestOptions()));
  // Runs on each tick of each connection that has a keep-alive set.
  client.OnKeepAlive([&](int id) {
    client.SendWS(id, Heartbeat(id));  // heartbeats go out from the tick itself
    std::lock_guard lock(mutex);
    ++ticks[id];
    cv.notify_all();
  });
  const int a = client.Connect(platform_.gateway_url());
  const int b = client.Connect(platform_.gateway_url());
  const int quiet = client.Connect(platform_.gateway_url());
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(quiet, 0);
  // a and b get different intervals; quiet gets none and must never tick, and an unknown id is
  // refused.
  EXPECT_TRUE(client.SetKeepAlive(a, 20));
  EXPECT_TRUE(client.SetKeepAlive(b, 30));
  EXPECT_FALSE(client.SetKeepAlive(9999999, 20));
  {
    std::unique_lock lock(mutex);
    // ticks[a] and ticks[b] insert zero entries, but quiet is never looked up, so count(quiet)
    // truly shows whether it ticked.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return ticks[a] >= 3 && ticks[b] >= 3; }));
    EXPECT_EQ(ticks.count(quiet), 0u);
  }
  // Three ticks each for a and b mean at least six heartbeats were sent.
  ASSERT_TRUE(platform_.WaitForFrames(6, kWait));
  std::set<std::string> texts;
  for (const auto& f : platform_.ReceivedFrames()) texts.insert(f);
  EXPECT_TRUE(texts.count(Heartbeat(a)));
  EXPECT_TRUE(texts.count(Heartbeat(b)));
}

TEST_F(WebSocketTest, OversizedMessageClosesOnlyThatConnection) {
  WebSocketOptions options = TestOptions();
  // The bound counts the bytes of one message: exactly 64 KiB passes, one byte more closes.
  options.max_message_bytes = 64 * 1024;
  RecordedClient bounded(options);
  ASSERT_TRUE(bounded.initialised);
  Recorder& recorder = bounded.recorder;
  const int id = bounded.client->Connect(platform_.gateway_url());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(recorder.WaitFor([&](auto& r) { return FrameCount(r, id) == 1; }));  // Hello

  const std::string fits(64 * 1024, 'f');
  // Only the bounded client is connected yet, so only it receives this frame.
  platform_.PushFrame(fits);
  ASSERT_TRUE(recorder.WaitFor([&](auto& r) { return FrameCount(r, id) == 2; }));
  recorder.Read([&](auto& r) { EXPECT_EQ(r.frames_.back().second, fits); });

  const int other = client_->Connect(platform_.gateway_url());  // default bound: 4 MiB
  ASSERT_GT(other, 0);
  // Its Hello shows that the server counts it among the open connections.
  ASSERT_TRUE(recorder_.WaitFor([&](auto& r) { return FrameCount(r, other) == 1; }));
  // The frame reaches both connections: the bounded one must close with 1009, message too big,
  // without delivering it, while the other, with its larger bound, receives it and stays open.
  platform_.PushFrame(std::string(64 * 1024 + 1, 'x'));
  ASSERT_TRUE(recorder.WaitFor([&](auto& r) { return ClosedCount(r, id) == 1; }));
  recorder.Read([&](auto& r) {
    EXPECT_EQ(r.closed_[0].code, 1009);
    EXPECT_EQ(FrameCount(r, id), 2);
  });
  ASSERT_TRUE(recorder_.WaitFor([&](auto& r) { return FrameCount(r, other) == 2; }));
  EXPECT_TRUE(client_->IsConnect(other));
}

TEST_F(WebSocketTest, ThrowingCallbackDoesNotStopTheIoThread) {
  std::atomic<int> frames{0};
  WebSocketClient client;  // after what its callbacks touch, so it is destroyed first
  WebSocketOptions options = TestOptions();
  // With one I/O thread, an exception that ended the thread would stop every later frame.
  options.io_threads = 1;
  ASSERT_TRUE(client.Init(options));
  client.OnConnect([](int) { throw std::runtime_error("connected"); });
  client.OnReceiveWS([&](int, std::string_view, bool) {
    ++frames;
    throw std::runtime_error("frame");
  });
  const int id = client.Connect(platform_.gateway_url());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(Eventually([&] { return frames == 1; }));  // Hello
  platform_.PushFrame("one");
  platform_.PushFrame("two");
  // The Hello plus the two pushed frames, though each callback threw.
  ASSERT_TRUE(Eventually([&] { return frames == 3; }));
  EXPECT_TRUE(client.IsConnect(id));
}

// A dropped session reconnects from its closed callback: Connect on the only I/O thread.
TEST_F(WebSocketTest, ConnectFromInsideACallback) {
  std::atomic<int> reconnected{0};
  std::atomic<int> hellos{0};
  const std::string url = platform_.gateway_url();
  WebSocketClient client;  // after what its callbacks touch, so it is destroyed first
  WebSocketOptions options = TestOptions();
  options.io_threads = 1;
  ASSERT_TRUE(client.Init(options));
  // The id returned from inside the close callback is stored for the main thread to check.
  client.OnClose([&](int, int, const std::string&) { reconnected = client.Connect(url); });
  client.OnReceiveWS([&](int, std::string_view, bool) { ++hellos; });
  const int id = client.Connect(url);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(platform_.WaitForConnections(1, kWait));
  platform_.DropConnections();
  // Two frames: the Hello of the first connection and that of the reconnect.
  ASSERT_TRUE(Eventually([&] { return reconnected != 0 && hellos == 2; }));
  EXPECT_GT(reconnected, id);
  EXPECT_TRUE(client.IsConnect(reconnected));
}

TEST_F(WebSocketTest, DestroyingTheComponentClosesEverythingWithoutCallbacks) {
  ASSERT_GT(client_->Connect(platform_.gateway_url()), 0);
  ASSERT_GT(client_->Connect(platform_.gateway_url()), 0);
  ASSERT_TRUE(platform_.WaitForConnections(2, kWait));
  // Destroying the client closes both connections on the server side yet runs no OnClose.
  client_.reset();
  EXPECT_TRUE(platform_.WaitForConnections(0, kWait));
  recorder_.Read([](auto& r) { EXPECT_TRUE(r.closed_.empty()); });
}

// Accepts TCP on 127.0.0.1; answers the WebSocket upgrade only when told to, and after that
// neither reads nor writes, so pings go unanswered.
class SilentServer {
 public:
  // refusal: raw bytes every connection is answered with instead of an upgrade.
  explicit SilentServer(bool answer_upgrade, std::string refusal = {})
      : answer_upgrade_(answer_upgrade), refusal_(std::move(refusal)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Queues the first accept before the thread starts, so io_.run has work and does not return at
    // once.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    // Stopping abandons pending accepts and handshakes; held_ sockets close when the members are
    // destroyed.
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/websocket";
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      // An error, such as the context stopping, ends the accept loop.
      if (ec) return;
      if (!refusal_.empty()) {
        // The shared_ptr captured by the write handler keeps the socket open until the refusal is
        // sent, and the socket closes when the handler drops it.
        auto raw = std::make_shared<tcp::socket>(std::move(socket));
        net::async_write(*raw, net::buffer(refusal_), [raw](boost::system::error_code, size_t) {});
        return Accept();
      }
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
      // Without async_accept the client's upgrade request is never answered.
      if (answer_upgrade_) ws->async_accept([](boost::system::error_code) {});
      // Holding the stream keeps the connection open while nothing reads from it.
      held_.push_back(ws);
      Accept();
    });
  }
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  bool answer_upgrade_;
  std::string refusal_;
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> held_;
  std::thread thread_;
};

TEST_F(WebSocketTest, ServerThatStopsAnsweringIsDetected) {
  SilentServer server(/*answer_upgrade=*/true);
  const int id = client_->Connect(server.url());
  ASSERT_GT(id, 0);
  // Upgraded but silent: the client must end the connection itself, reported as 1006.
  ASSERT_TRUE(recorder_.WaitFor([&](auto& r) { return ClosedCount(r, id) == 1; }));
  EXPECT_FALSE(client_->IsConnect(id));
  recorder_.Read([](auto& r) { EXPECT_EQ(r.closed_[0].code, 1006); });
}

TEST_F(WebSocketTest, FailedConnectsReturnZeroAndRunNoCallback) {
  // A port bound only inside the block and released before the connects stands for a port with no
  // listener.
  std::string closed_port;
  {
    net::io_context io;
    tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    closed_port = std::to_string(acceptor.local_endpoint().port());
  }
  SilentServer no_upgrade(/*answer_upgrade=*/false);  // bounded by connect_timeout
  // A closed port, an unanswered upgrade, an empty or non-ws address, a missing host, bad ports, a
  // broken IPv6 literal, user info, a space, and CR LF in the path must each make Connect return
  // 0.
  const std::string addresses[] = {
      "ws://127.0.0.1:" + closed_port + "/",
      no_upgrade.url(),
      "",
      "http://127.0.0.1/",
      "ws://",
      "ws://:80/",
      "ws://127.0.0.1:0/",
      "ws://127.0.0.1:65536/",
      "ws://127.0.0.1:8x/",
      "ws://[::1/",
      "ws://user@127.0.0.1/",
      "ws://127.0.0.1/a b",
      "ws://127.0.0.1/a\r\nX-Injected: 1",
  };
  for (const auto& address : addresses) {
    EXPECT_EQ(client_->Connect(address), 0) << address;
  }
  // Failed connects leave no connection behind and call neither OnConnect nor OnClose.
  EXPECT_EQ(client_->ConnectionCount(), 0u);
  recorder_.Read([](auto& r) {
    EXPECT_TRUE(r.connected_.empty());
    EXPECT_TRUE(r.closed_.empty());
  });

  WebSocketClient not_initialised;
  EXPECT_EQ(not_initialised.Connect(platform_.gateway_url()), 0);
  // A second Init on an initialised client is refused.
  EXPECT_FALSE(client_->Init(TestOptions()));  // once only
}

TEST_F(WebSocketTest, AFailedConnectNamesItsStepAndError) {
  std::string closed_port;
  {
    net::io_context io;
    tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    closed_port = std::to_string(acceptor.local_endpoint().port());
  }
  SilentServer silent(/*answer_upgrade=*/false);
  SilentServer refusing(false,
                        "HTTP/1.1 403 Forbidden\r\nContent-Length: 14\r\n\r\nbad app secret");
  // Each case names the step at which Connect gave up and a piece of the failure text; .invalid is
  // a reserved domain that never resolves, and the refusing server's status and body appear in the
  // upgrade text.
  const struct {
    std::string address;
    ConnectStep step;
    std::string_view text;  // a part of Text()
  } cases[] = {
      {"http://127.0.0.1/", ConnectStep::kAddress, "address: "},
      {"ws://ruda-test.invalid/", ConnectStep::kResolve, "resolve: "},
      {"ws://127.0.0.1:" + closed_port + "/", ConnectStep::kTcpConnect, "tcp_connect: "},
      {silent.url(), ConnectStep::kUpgrade, "upgrade: timed out"},
      {refusing.url(), ConnectStep::kUpgrade, "upgrade: HTTP 403 bad app secret"},
  };
  for (const auto& c : cases) {
    ConnectFailure failure;
    EXPECT_EQ(client_->Connect(c.address, 0, &failure), 0) << c.address;
    EXPECT_EQ(failure.step, c.step) << c.address << ": " << failure.Text();
    EXPECT_NE(failure.Text().find(c.text), std::string::npos) << failure.Text();
  }
  ConnectFailure failure;
  // After CancelConnects, Connect fails with "cancelled" even toward the working gateway.
  client_->CancelConnects();
  EXPECT_EQ(client_->Connect(platform_.gateway_url(), 0, &failure), 0);
  EXPECT_EQ(failure.Text(), "cancelled");
}

TEST(WebSocketTlsTest, CertificateIsVerifiedAgainstTheCaFile) {
  fake::FakePlatform platform(fake::FakePlatformOptions{.tls = true});
  ASSERT_EQ(platform.gateway_url().rfind("wss://", 0), 0u);

  WebSocketOptions options = TestOptions();
  options.ca_file = platform.ca_file();
  RecordedClient trusting(options);
  ASSERT_TRUE(trusting.initialised);
  const int id = trusting.client->Connect(platform.gateway_url());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(trusting.recorder.WaitFor([&](auto& r) { return FrameCount(r, id) == 1; }));
  ASSERT_TRUE(trusting.client->SendWS(id, Heartbeat(1)));
  ASSERT_TRUE(platform.WaitForFrames(1, kWait));
  EXPECT_EQ(platform.ReceivedFrames()[0], Heartbeat(1));

  // Without ca_file the client has only the system store, so the TLS handshake fails certificate
  // verification.
  WebSocketClient system_store_only;
  ASSERT_TRUE(system_store_only.Init(TestOptions()));
  ConnectFailure failure;
  EXPECT_EQ(system_store_only.Connect(platform.gateway_url(), 0, &failure), 0);
  EXPECT_EQ(failure.step, ConnectStep::kTlsHandshake) << failure.Text();
  EXPECT_NE(failure.Text().find("certificate verify failed"), std::string::npos) << failure.Text();
}

}  // namespace
}  // namespace ruda::gateway
