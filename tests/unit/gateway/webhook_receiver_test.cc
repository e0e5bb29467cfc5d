/*
 * Tests the webhook Receiver. It checks Ed25519-signed HTTP callbacks per bot, answers them, drops
 * repeated event ids within a time window, and queues dispatches for a websocket relay at
 * /ws/<secret>. That relay first gets the queued frames, then live ones. The fixture starts a
 * receiver with two bots, a log hook gathering lines under a mutex, and a clock read from the
 * atomic now_, so a test can move time for freshness and duplicate checks. Helpers sign and post
 * callbacks on new or kept-alive connections, open relay sockets and build numbered dispatches.
 * Other tests cover bounded queues and dedup memory, descriptor exhaustion, concurrent and
 * stopping receivers, and parsing of the settings.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "gateway/webhook/receiver.h"
#include "gateway/webhook/signature.h"
#include "support/settings.h"
#include "temp_dir.h"
#include "webhook_client.h"

namespace ruda::gateway::webhook {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The receiver's clock starts here and signed timestamps default to it, so a default callback is
// always fresh.
constexpr std::int64_t kNow = 1725442341;
constexpr std::string_view kAppId = "102000001";
constexpr std::string_view kSecret = "DG5b3D7t7Q6MTUgQ";

using Answer = test_support::HttpAnswer;

class ReceiverTest : public ::testing::Test {
 protected:
  // Each bound defaults to the receiver's own default, so a test can shrink just the one it is
  // about.
  void StartReceiver(std::size_t queue_limit = kDefaultQueueLimit,
                     std::size_t queue_bytes = kDefaultQueueBytes,
                     std::size_t dedup_bytes = kDefaultDedupBytes) {
    ReceiverOptions options;
    options.queue_limit = queue_limit;
    options.queue_bytes = queue_bytes;
    options.dedup_bytes = dedup_bytes;
    options.bots = [] {
      return std::vector<WebhookBot>{{std::string(kAppId), std::string(kSecret)},
                                     {"102000002", "another-bot-secret"}};
    };
    options.log = [this](std::string line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(std::move(line));
    };
    // The receiver reads the clock from its threads while a test advances now_, hence the atomic.
    options.now = [this] { return now_.load(); };
    std::string error;
    // On failure Start returns null and fills error. The ASSERT here only ends this helper, but
    // the fatal failure is still recorded.
    receiver_ = Receiver::Start(std::move(options), &error);
    ASSERT_TRUE(receiver_) << error;
  }

  // Returns a copy taken under the lock, so callers can scan it while the I/O thread keeps
  // appending.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  // Log lines holding `part`.
  int LinesWith(std::string_view part) {
    int n = 0;
    // The bool adds 0 or 1, counting lines, not occurrences.
    for (const std::string& line : Log()) n += line.find(part) != std::string::npos;
    return n;
  }

  Answer Post(const std::string& body, const test_support::HeaderList& headers,
              http::verb verb = http::verb::post) {
    return test_support::PostTo(receiver_->port(), body, headers, verb);
  }

  // A callback signed with the bot's key (or `secret`'s) at `timestamp`.
  Answer PostSigned(const std::string& body, std::string_view secret = kSecret,
                    std::int64_t timestamp = kNow) {
    // The headers always carry kAppId. Signing with another bot's secret therefore gives a
    // signature that kAppId's key cannot verify.
    return Post(body, test_support::SignedHeaders(std::string(kAppId), secret, timestamp, body));
  }

  using Socket = websocket::stream<beast::tcp_stream>;
  // The bot secret is the last path segment. A connect failure throws, while a refused handshake
  // is reported through ec so tests can expect it.
  std::unique_ptr<Socket> ConnectRelay(std::string_view secret, beast::error_code& ec) {
    auto ws = std::make_unique<Socket>(client_io_);
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), receiver_->port()));
    ws->handshake("127.0.0.1", "/ws/" + std::string(secret), ec);
    return ws;
  }
  // Reads exactly one whole websocket message, so each call returns one relayed frame.
  static std::string Read(Socket& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  static std::string Dispatch(int n, std::string_view content = " \\u003c你好\\u003e") {
    return R"({"op":0,"id":"GROUP_AT_MESSAGE_CREATE:)" + std::to_string(n) + R"(","s":)" +
           std::to_string(n) + R"(,"t":"GROUP_AT_MESSAGE_CREATE","d":{"content":")" +
           std::string(content) + R"("}})";
  }

  // One connection kept open over many requests, as the platform's callbacks come.
  class KeepAlive {
   public:
    // io_ is declared before stream_, because stream_ is built on it and members are built in
    // declaration order.
    explicit KeepAlive(std::uint16_t port) : stream_(io_) {
      stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    Answer Post(const std::string& body, std::int64_t timestamp = kNow,
                std::string_view secret = kSecret) {
      // Version 11 is HTTP/1.1, which keeps the connection open by default.
      http::request<http::string_body> request{http::verb::post, "/qqbot", 11};
      request.set(http::field::host, "127.0.0.1");
      for (const auto& [name, value] :
           test_support::SignedHeaders(std::string(kAppId), secret, timestamp, body)) {
        request.set(name, value);
      }
      request.keep_alive(true);
      request.body() = body;
      request.prepare_payload();
      http::write(stream_, request);
      http::response<http::string_body> response;
      // buffer_ persists across calls because a read may take bytes past the response, and they
      // belong to the next one.
      http::read(stream_, buffer_, response);
      return {static_cast<int>(response.result_int()), response.body()};
    }

   private:
    asio::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
  };

  asio::io_context client_io_;
  std::atomic<std::int64_t> now_{kNow};
  // Declared before the receiver, so they outlive the I/O thread that logs into them.
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  // Declared last so it is destroyed first, before the log and clock its threads use.
  std::unique_ptr<Receiver> receiver_;
};

TEST_F(ReceiverTest, AnswersCallbacksOnlyWithAValidFreshSignature) {
  StartReceiver();
  const std::string body = Dispatch(1);
  const auto key = SigningKey::FromSecret(kSecret);
  const std::string ts = std::to_string(kNow);
  // The signature covers the timestamp text followed by the body. Each case below breaks exactly
  // one part of the request.
  const std::string good = key->SignHex(ts + body);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no headers", {}, 401},
      {"no signature", {{"X-Bot-Appid", std::string(kAppId)}, {"X-Signature-Timestamp", ts}}, 401},
      {"no timestamp", {{"X-Bot-Appid", std::string(kAppId)}, {"X-Signature-Ed25519", good}}, 401},
      {"malformed signature",
       {{"X-Bot-Appid", std::string(kAppId)},
        {"X-Signature-Timestamp", ts},
        {"X-Signature-Ed25519", good.substr(2)}},
       401},
      {"unknown appid",
       {{"X-Bot-Appid", "999"}, {"X-Signature-Timestamp", ts}, {"X-Signature-Ed25519", good}},
       401},
      {"signed for another timestamp",
       {{"X-Bot-Appid", std::string(kAppId)},
        {"X-Signature-Timestamp", std::to_string(kNow + 1)},
        {"X-Signature-Ed25519", good}},
       401},
  };
  // Every case here is a refusal, counted as refused rather than malformed.
  for (const Case& c : cases) EXPECT_EQ(Post(body, c.headers).status, c.status) << c.what;
  EXPECT_EQ(PostSigned(body, "another-bot-secret").status, 401) << "signed by another bot";
  // An hour-old timestamp is refused even though the signature itself is valid for it.
  EXPECT_EQ(PostSigned(body, kSecret, kNow - 3600).status, 401) << "replayed an hour later";
  // A GET is answered 405 and counted as malformed, not refused, so refused is the 6 cases plus
  // the 2 posts just above, 8 in all.
  EXPECT_EQ(Post(body, {}, http::verb::get).status, 405);
  EXPECT_EQ(receiver_->stats().accepted, 0u);
  EXPECT_EQ(receiver_->stats().refused, std::size(cases) + 2);
  // A flood of refusals costs one line (the next, ten seconds on, counts the rest); so does one
  // of other bad requests.
  EXPECT_EQ(LinesWith("401"), 1);
  EXPECT_EQ(LinesWith("未知的 AppID"), 1) << "the first refusal says why";
  EXPECT_EQ(LinesWith("方法 GET"), 1);
  EXPECT_EQ(receiver_->stats().malformed, 1u);

  const Answer ack = PostSigned(body);
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body, R"({"op":12,"d":0})");
  EXPECT_EQ(receiver_->stats().accepted, 1u);

  // The platform's own validation request, signed like every callback.
  const Answer validation =
      PostSigned(R"({"d":{"plain_token":"Arq0D5A61EgUu4OxUvOp","event_ts":"1725442341"},"op":13})");
  EXPECT_EQ(validation.status, 200);
  EXPECT_EQ(validation.body,
            R"({"plain_token":"Arq0D5A61EgUu4OxUvOp","signature":"87befc99c42c651b3aac0278e71ada)"
            R"(338433ae26fcb24307bdc5ad38c1adc2d01bcfcadc0842edac85e85205028a1132afe09280305f13a)"
            R"(a6909ffc2d652c706"})");
  EXPECT_EQ(receiver_->stats().accepted, 1u) << "a validation is not relayed";
}

TEST_F(ReceiverTest, RelayDeliversQueuedThenLiveFramesVerbatimInOrder) {
  StartReceiver();
  // Three dispatches are queued before any relay connects, so the relay must get them first, then
  // live frame 4.
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(PostSigned(Dispatch(n)).status, 200);

  beast::error_code ec;
  // The handshake with an unknown secret is refused and sets ec instead of throwing.
  auto refused = ConnectRelay("not-a-secret", ec);
  EXPECT_TRUE(ec) << "an unknown secret is refused";

  auto ws = ConnectRelay(kSecret, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Read(*ws), Dispatch(n));
  ASSERT_EQ(PostSigned(Dispatch(4)).status, 200);
  EXPECT_EQ(Read(*ws), Dispatch(4));

  // A client heartbeat (op 1) is answered by the receiver itself with op 11 and is not treated as
  // a dispatch.
  ws->write(asio::buffer(std::string(R"({"op":1,"d":4})")));
  EXPECT_EQ(Read(*ws), R"({"op":11})");

  // A reconnecting client replaces the old connection.
  auto again = ConnectRelay(kSecret, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(PostSigned(Dispatch(5)).status, 200);
  EXPECT_EQ(Read(*again), Dispatch(5));
  // After the newer socket takes over, the old one is closed, so reading it throws.
  EXPECT_ANY_THROW(Read(*ws)) << "the older connection was closed";
  // Frames 1 to 4 went to the first socket and 5 to the second. The count is polled because it is
  // updated on the receiver's thread after the write.
  EXPECT_TRUE(test_support::Eventually([&] { return receiver_->stats().delivered == 5; }));
}

TEST_F(ReceiverTest, FullQueueDropsTheOldestAndCountsThem) {
  StartReceiver(3);
  // The limit is 3 frames, so posting 5 pushes out 1 and 2, the oldest. Each post is still
  // answered 200.
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(PostSigned(Dispatch(n)).status, 200);
  EXPECT_EQ(receiver_->stats().dropped, 2u);
  beast::error_code ec;
  auto ws = ConnectRelay(kSecret, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (int n = 3; n <= 5; ++n) EXPECT_EQ(Read(*ws), Dispatch(n));
  // The line with the dropped count may be written after the frames are read, so it is polled for.
  ASSERT_TRUE(test_support::Eventually([&] {
    for (const std::string& line : Log()) {
      if (line.find("已丢弃最早的事件 2 条") != std::string::npos) return true;
    }
    return false;
  }));
  // The relay path carries the bot secret, yet no log line may contain it.
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << "no secret in the log: " << line;
  }
}

TEST_F(ReceiverTest, ARepeatedEventIdIsAcknowledgedButRelayedOnce) {
  StartReceiver();
  ASSERT_EQ(PostSigned(Dispatch(1)).status, 200);
  // The duplicate is acknowledged exactly like a first delivery, so the platform stops retrying,
  // but it is neither accepted nor queued.
  const Answer retry = PostSigned(Dispatch(1));  // the platform's retry carries the same id
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, R"({"op":12,"d":0})");
  ASSERT_EQ(PostSigned(Dispatch(2)).status, 200);
  EXPECT_EQ(receiver_->stats().accepted, 2u);
  EXPECT_EQ(receiver_->stats().duplicates, 1u);
  // Past the window the id is new again.
  now_ += kDuplicateWindowSeconds + 1;
  // The timestamp is signed with the advanced clock so that the callback is still fresh.
  ASSERT_EQ(PostSigned(Dispatch(1), kSecret, now_).status, 200);
  EXPECT_EQ(receiver_->stats().accepted, 3u);

  beast::error_code ec;
  auto ws = ConnectRelay(kSecret, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The repeat past the window is relayed as a new frame, after 2.
  for (const int n : {1, 2, 1}) EXPECT_EQ(Read(*ws), Dispatch(n));
}

TEST_F(ReceiverTest, OnlyAPlatformOpCodeIsHandledAnyOtherIsAcknowledgedAndNotRelayed) {
  StartReceiver();
  const std::string rest = R"(,"id":"X:1","s":1,"t":"GROUP_AT_MESSAGE_CREATE","d":{}})";
  // Each would have been relayed as a dispatch had "op" been read loosely (cut to 32 bits, a
  // string's digits, a fraction toward zero).
  for (const char* op : {"1099511627776", "\"0\"", "0.0", "-0", "0e0", "4294967296", "14", "null",
                         "[0]", "{\"op\":0}"}) {
    const Answer answer = PostSigned(std::string(R"({"op":)") + op + rest);
    EXPECT_EQ(answer.status, 200) << op;
    EXPECT_EQ(answer.body, R"({"op":12,"d":0})") << op;
  }
  // The ten odd op values plus this body without op make 11 malformed requests, all logged on one
  // line.
  EXPECT_EQ(PostSigned(R"({"id":"X:2","d":{}})").body, R"({"op":12,"d":0})") << "no op at all";
  EXPECT_EQ(receiver_->stats().accepted, 0u);
  EXPECT_EQ(receiver_->stats().malformed, 11u);
  EXPECT_EQ(LinesWith("未知的 op"), 1) << "one line, not one per request";
  // A signed body that is not JSON is answered 400 and counted with them.
  EXPECT_EQ(PostSigned("not json").status, 400);
  EXPECT_EQ(receiver_->stats().malformed, 12u);
  // The op codes of the platform that are not dispatches are acknowledged, not relayed.
  EXPECT_EQ(PostSigned(R"({"op":11})").body, R"({"op":12,"d":0})");
  EXPECT_EQ(receiver_->stats().malformed, 12u);
  ASSERT_EQ(PostSigned(Dispatch(7)).status, 200);
  EXPECT_EQ(receiver_->stats().accepted, 1u);
  beast::error_code ec;
  auto ws = ConnectRelay(kSecret, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(Read(*ws), Dispatch(7)) << "the only frame relayed";
}

TEST_F(ReceiverTest, ARepeatWithinTheWindowIsNotRelayedHoweverManyIdsCameBetween) {
  // A queue of 4 keeps memory small while more than ten thousand dispatches pass through. Queue
  // drops do not affect the dedup memory.
  StartReceiver(/*queue_limit=*/4);
  KeepAlive client(receiver_->port());
  ASSERT_EQ(client.Post(Dispatch(0)).status, 200);
  for (int n = 1; n <= 10001; ++n) ASSERT_EQ(client.Post(Dispatch(n)).status, 200) << n;
  // One second short of the window: id 0 must still be a duplicate after 10001 other ids came
  // between.
  now_ += kDuplicateWindowSeconds - 1;
  ASSERT_EQ(client.Post(Dispatch(0), now_).body, R"({"op":12,"d":0})");
  EXPECT_EQ(receiver_->stats().duplicates, 1u) << "the first id is still remembered";
  EXPECT_EQ(receiver_->stats().forgotten, 0u);
}

TEST_F(ReceiverTest, IdsBeyondTheMemoryBoundAreForgottenEarlyAndThatIsLogged) {
  // A 4096-byte dedup bound is too small for 100 ids, so the oldest are forgotten early.
  StartReceiver(kDefaultQueueLimit, kDefaultQueueBytes, /*dedup_bytes=*/4096);
  KeepAlive client(receiver_->port());
  for (int n = 0; n < 100; ++n) ASSERT_EQ(client.Post(Dispatch(n)).status, 200) << n;
  EXPECT_GT(receiver_->stats().forgotten, 0u);
  // The latest ids are kept, the oldest went.
  ASSERT_EQ(client.Post(Dispatch(99)).status, 200);
  EXPECT_EQ(receiver_->stats().duplicates, 1u);
  // Id 0 was forgotten, so it is accepted again: 100 first posts plus this one make 101, while the
  // repeat of 99 was a duplicate.
  ASSERT_EQ(client.Post(Dispatch(0)).status, 200);
  EXPECT_EQ(receiver_->stats().duplicates, 1u) << "forgotten, so relayed again";
  EXPECT_EQ(receiver_->stats().accepted, 101u);
  EXPECT_EQ(LinesWith("提前遗忘了"), 1) << "one line, rate-limited";
  EXPECT_EQ(LinesWith("4096 字节"), 1);
}

TEST_F(ReceiverTest, TheQueueIsBoundedInBytesAsWellAsInFrames) {
  StartReceiver(kDefaultQueueLimit, /*queue_bytes=*/2 << 20);
  // Each body is at least 614400 bytes and the bound is 2 << 20 = 2097152 bytes. Three fit
  // (1843200), and a fourth would need 2457600, so each new one beyond three pushes out the
  // oldest.
  const std::string padding(600 * 1024, 'x');
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(PostSigned(Dispatch(n, padding)).status, 200) << n;
  // 3 × 600 KiB fit in 2 MiB, a fourth does not.
  EXPECT_EQ(receiver_->stats().dropped, 2u);
  EXPECT_EQ(LinesWith("2 MiB"), 1);
  beast::error_code ec;
  auto ws = ConnectRelay(kSecret, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (int n = 3; n <= 5; ++n) EXPECT_EQ(Read(*ws), Dispatch(n, padding)) << n;
}

TEST_F(ReceiverTest, OutOfDescriptorsAcceptingPausesAndOpenConnectionsAreServed) {
  StartReceiver();
  // A connection opened before descriptors run out. It must still be served while accepting is
  // paused.
  KeepAlive open_one(receiver_->port());
  ASSERT_EQ(open_one.Post(Dispatch(1)).status, 200);
  // A client socket made while descriptors remain; it connects once they are gone.
  asio::io_context io;
  tcp::socket waiting(io);
  // Opening the socket now takes its descriptor before the limit is reached. Only the connect
  // comes later.
  waiting.open(tcp::v4());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  // Finds the highest open descriptor below 4096, so the lowered limit leaves only a little room
  // above what is already in use.
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // dup fills every free slot until it fails. EMFILE then confirms the limit was hit, not some
  // other error.
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // Restores descriptors before any expectation is checked, so the later steps and failure reports
  // can run.
  auto release = [&] {
    for (const int fd : filler) ::close(fd);
    filler.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  };

  // The kernel completes the TCP handshake into the listen backlog even though the receiver cannot
  // accept it yet.
  waiting.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), receiver_->port()));
  const bool paused = test_support::Eventually([&] { return LinesWith("无法接受新连接") == 1; });
  // Measures CPU against wall time over the post and a 500 ms sleep. An accept retried in a tight
  // loop would use nearly all of the wall time.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  // The open connection is answered meanwhile.
  const Answer served = open_one.Post(Dispatch(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) +
                     seconds(after.ru_stime) - seconds(before.ru_stime);
  const int lines_while_paused = LinesWith("无法接受新连接");
  release();
  EXPECT_TRUE(paused);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(lines_while_paused, 1) << "once per episode";
  EXPECT_LT(cpu, wall / 2) << "a paused accept does not spin";

  // Descriptors are back: the waiting client is taken and answered.
  const std::string body = Dispatch(3);
  http::request<http::string_body> request{http::verb::post, "/qqbot", 11};
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : test_support::SignedHeaders(std::string(kAppId), kSecret, kNow, body)) {
    request.set(name, value);
  }
  request.body() = body;
  request.prepare_payload();
  http::write(waiting, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(waiting, buffer, response);
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_TRUE(test_support::Eventually([&] { return LinesWith("恢复接受新连接") == 1; }));
  EXPECT_EQ(receiver_->stats().accepted, 3u);
}

// Signatures are checked on other threads while the connections wait: each answer must still be
// the one to its own request, on every connection at once.
TEST_F(ReceiverTest, ConcurrentConnectionsEachGetTheAnswersToTheirOwnRequestsInOrder) {
  StartReceiver();
  constexpr int kConnections = 8;
  constexpr int kRounds = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      KeepAlive connection(receiver_->port());
      for (int r = 0; r < kRounds; ++r) {
        // Each n is unique across connections and rounds. The forged body uses n + 100000, and the
        // per-round token ties each validation answer to its own request.
        const int n = c * kRounds + r;
        const std::string token = "token-" + std::to_string(n);
        const Answer dispatch = connection.Post(Dispatch(n));
        const Answer forged = connection.Post(Dispatch(n + 100000), kNow, "another-bot-secret");
        const Answer validation = connection.Post(R"({"op":13,"d":{"plain_token":")" + token +
                                                  R"(","event_ts":"1725442341"}})");
        wrong += dispatch.status != 200 || dispatch.body != R"({"op":12,"d":0})";
        wrong += forged.status != 401;
        wrong += validation.status != 200 ||
                 validation.body.find(R"("plain_token":")" + token + '"') == std::string::npos;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each round adds one accepted dispatch and one refused forgery, so both counts are kConnections
  // × kRounds = 200.
  EXPECT_EQ(receiver_->stats().accepted, std::uint64_t{kConnections * kRounds});
  EXPECT_EQ(receiver_->stats().refused, std::uint64_t{kConnections * kRounds});
  beast::error_code ec;
  auto ws = ConnectRelay(kSecret, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::set<std::string> relayed;
  // Reads exactly as many frames as were accepted. A set of that size means no frame was relayed
  // twice.
  for (int i = 0; i < kConnections * kRounds; ++i) relayed.insert(Read(*ws));
  EXPECT_EQ(relayed.size(), std::size_t{kConnections * kRounds}) << "each signed one, once";
  // Dispatch(100000) is the forged body from connection 0, round 0.
  EXPECT_FALSE(relayed.contains(Dispatch(100000))) << "no forged one";
}

// Stopping while checks are queued and running: the clients see their connections end, nothing
// is left to touch the receiver's state after it is gone.
TEST_F(ReceiverTest, StopsWhileCallbacksAreBeingChecked) {
  StartReceiver();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      try {
        KeepAlive connection(receiver_->port());
        // Ids c × 1000000 + n never collide between clients, so no request is dropped as a
        // duplicate.
        for (int n = 0; !stop.load(); ++n) {
          if (connection.Post(Dispatch(c * 1000000 + n)).status == 200) ++answered;
        }
      } catch (const boost::system::system_error&) {
        // The receiver closed the connection: expected.
      }
    });
  }
  // Waits for at least 50 answers so that signature checks are in flight when Stop is called.
  const bool busy = test_support::Eventually([&] { return answered.load() >= 50; });
  receiver_->Stop();
  // stats can still be read after Stop and before the receiver is destroyed.
  const std::uint64_t accepted = receiver_->stats().accepted;
  // Its connections go with it.
  receiver_.reset();
  // Clients still posting fail when their connections close. They leave through the catch, or
  // through stop once a post returns.
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(busy);
  EXPECT_GE(accepted, 50u);
}

TEST_F(ReceiverTest, RefusesOversizedBodies) {
  StartReceiver();
  // One byte over kMaxBodyBytes: the receiver ends the connection without an answer, so the
  // client's read throws.
  const std::string huge(kMaxBodyBytes + 1, ' ');
  EXPECT_ANY_THROW(PostSigned(huge));
  EXPECT_EQ(PostSigned(Dispatch(1)).status, 200) << "the receiver still serves";
  EXPECT_EQ(LinesWith("body limit exceeded"), 1);
}

TEST(ReceiverSettingsTest, ListenAddressAndQueue) {
  test_support::TempDir dir;
  support::Settings settings(dir.path() / "setting.ini");
  std::string error;
  // With nothing set there are no options and the error stays empty, which means off, not invalid.
  EXPECT_FALSE(ReceiverOptionsFromSettings(settings, &error)) << "off by default";
  EXPECT_EQ(error, "");
  struct Case {
    const char* listen;
    bool valid;
    const char* host;
    std::uint16_t port;
  };
  for (const Case& c :
       {Case{"8000", true, "127.0.0.1", 8000}, Case{"127.0.0.1:8443", true, "127.0.0.1", 8443},
        Case{"0.0.0.0:80", true, "0.0.0.0", 80}, Case{"[::1]:8080", true, "::1", 8080},
        Case{"127.0.0.1:", false, "", 0}, Case{"host:99999", false, "", 0},
        Case{":8000", false, "", 0}}) {
    settings.Set(support::SettingId::kWebhookListen, c.listen);
    const auto options = ReceiverOptionsFromSettings(settings, &error);
    ASSERT_EQ(options.has_value(), c.valid) << c.listen;
    if (!c.valid) {
      EXPECT_NE(error, "") << c.listen;
      continue;
    }
    EXPECT_EQ(options->host, c.host);
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->queue_limit, kDefaultQueueLimit);
  }
  // The command line's --listen stands in for the setting.
  settings.Set(support::SettingId::kWebhookListen, "8000");
  // The third argument replaces the setting for this call only.
  const auto overridden = ReceiverOptionsFromSettings(settings, &error, "0.0.0.0:9001");
  ASSERT_TRUE(overridden) << error;
  EXPECT_EQ(overridden->host, "0.0.0.0");
  EXPECT_EQ(overridden->port, 9001);
  EXPECT_FALSE(ReceiverOptionsFromSettings(settings, &error, "host:x"));
  EXPECT_NE(error.find("host:x"), std::string::npos);
  settings.Set(support::SettingId::kWebhookQueue, "250");
  settings.Set(support::SettingId::kWebhookQueueBytes, "1048576");
  // A dedup bound that is not a number falls back to its default instead of making the options
  // invalid.
  settings.Set(support::SettingId::kWebhookDedupBytes, "x");
  const auto sized = ReceiverOptionsFromSettings(settings, &error);
  ASSERT_TRUE(sized) << error;
  EXPECT_EQ(sized->queue_limit, 250u);
  EXPECT_EQ(sized->queue_bytes, 1048576u);
  EXPECT_EQ(sized->dedup_bytes, kDefaultDedupBytes) << "not a number: the default";
}

}  // namespace
}  // namespace ruda::gateway::webhook
