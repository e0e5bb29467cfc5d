/*
 * Checks that EventPoster delivers published events as signed HTTP POSTs and turns quick-operation
 * answers into actions. It also checks that failed posts are counted with their reason. Receiver
 * is a real HTTP server on loopback that runs each accepted connection on its own thread. It
 * records every request and answers through a callback, which lets a test choose a status or a
 * silence. Calls stands in for the action side of TransportHooks, recording each ActionCall and
 * completing it at once.
 */
#include "onebot/event_poster.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "support/json.h"

namespace ruda::onebot {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The self id sent in the X-Self-ID header, and the bot id the quick-operation actions must carry.
constexpr std::int64_t kBot = 102000001;

// The receiver's own check of a signature: HMAC-SHA1 by OpenSSL, as hex.
std::string Hmac(const std::string& key, const std::string& body) {
  // EVP_MAX_MD_SIZE fits any digest; HMAC writes the real length, 20 bytes for SHA-1, into size.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size);
  std::string hex;
  // Holds two hex digits and the terminating NUL that snprintf writes.
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// An HTTP receiver on 127.0.0.1: keep-alive connections, each on a thread of its own, each request
// recorded and answered by answer() (status and body); a status of 0 answers nothing and drops
// the connection after a while.
class Receiver {
 public:
  // connection numbers accepted sockets from 1, so a test can tell whether posts shared one
  // kept-alive connection.
  struct Seen {
    http::request<http::string_body> request;
    int connection = 0;
    std::string Header(std::string_view name) const {
      const auto value = request[name];
      return std::string(value.data(), value.size());
    }
  };
  using Answer = std::function<std::pair<int, std::string>(const Seen&)>;

  // Port 0 lets the system choose a free port, which address() reads back. The non-blocking
  // acceptor makes accept return would_block instead of waiting, so Serve can notice stop_.
  explicit Receiver(Answer answer)
      : answer_(std::move(answer)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before joining so that Serve's polling loop and every Talk loop end. A connection
  // blocked in a read ends within its 2 s expiry.
  ~Receiver() {
    stop_ = true;
    beast::error_code ignored;
    thread_.join();
    acceptor_.close(ignored);
  }

  std::string address() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/events";
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(lock_);
    return seen_;
  }

 private:
  // Polls for connections about once per millisecond until stopped or until accept fails for
  // another reason. It then joins every connection thread it started.
  void Serve() {
    std::vector<std::thread> connections;
    int count = 0;
    while (!stop_) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) break;
      // Accepted sockets inherit non-blocking mode, and Beast's synchronous read and write need
      // blocking mode.
      socket.non_blocking(false);
      connections.emplace_back(
          [this, n = ++count, socket = std::move(socket)]() mutable { Talk(std::move(socket), n); });
    }
    for (auto& connection : connections) connection.join();
  }

  // Serves requests on one connection until a read fails or expires, a write fails, the answer is
  // status 0, or the receiver stops.
  void Talk(tcp::socket socket, int connection) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (!stop_) {
      Seen seen;
      seen.connection = connection;
      beast::error_code ec;
      // Without this expiry an idle kept-alive connection would block its thread, and therefore
      // the destructor's join, indefinitely.
      stream.expires_after(2s);
      http::read(stream, buffer, seen.request, ec);
      if (ec) return;
      // The request is recorded even when the answer is silence, so a timed-out post still counts
      // in seen().
      const auto [status, body] = answer_(seen);
      {
        std::lock_guard lock(lock_);
        seen_.push_back(seen);
      }
      // Holds the connection for 300 ms without answering, then closes it. Any poster timeout
      // shorter than that fails the post.
      if (status == 0) {
        std::this_thread::sleep_for(300ms);
        return;
      }
      // 11 is HTTP/1.1, needed for keep-alive.
      http::response<http::string_body> response{static_cast<http::status>(status), 11};
      response.set(http::field::content_type, "application/json");
      response.body() = body;
      response.keep_alive(true);
      response.prepare_payload();
      http::write(stream, response, ec);
      if (ec) return;
    }
  }

  Answer answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
};

// Actions run in the poster's threads, so both recording and reading go through the mutex.
struct Calls {
  std::mutex lock;
  std::vector<ActionCall> calls;
  TransportHooks Hooks() {
    TransportHooks hooks;
    hooks.action = [this](ActionCall call, std::function<void(ActionResult)> done) {
      {
        std::lock_guard guard(lock);
        calls.push_back(call);
      }
      // delete_msg always fails with retcode 100 and message "nope". Other actions succeed, so a
      // test can check how a failed action is reported.
      done({.retcode = call.action == "delete_msg" ? 100 : 0, .data = "null", .message = "nope"});
    };
    return hooks;
  }
  std::vector<ActionCall> Get() {
    std::lock_guard guard(lock);
    return calls;
  }
};

// A group event with message_id 42 from user 10003 in group 10007. These are the numbers a quick
// operation must use.
constexpr const char* kGroupMessage =
    R"({"time":1800000000,"self_id":102000001,"post_type":"message","message_type":"group",)"
    R"("sub_type":"normal","message_id":42,"group_id":10007,"user_id":10003,)"
    R"("message":"hi","raw_message":"hi","font":0,"sender":{"user_id":10003}})";

TEST(EventPosterTest, PostsSignedEventsOnOneKeptConnection) {
  Receiver receiver([](const Receiver::Seen&) { return std::pair{204, std::string()}; });
  EventPosterOptions options;
  options.addresses = {receiver.address()};
  options.secret = "k3y";
  EventPoster poster(options, {});
  std::string error;
  ASSERT_TRUE(poster.Start(error)) << error;
  poster.Publish(kBot, kGroupMessage);
  // A body with non-ASCII bytes checks that the signature covers the exact bytes posted.
  poster.Publish(kBot, R"({"n":"2 ü"})");
  ASSERT_TRUE(test_support::Eventually([&] { return receiver.seen().size() == 2; }));
  const std::vector<Receiver::Seen> seen = receiver.seen();
  EXPECT_EQ(seen[0].request.body(), kGroupMessage);
  EXPECT_EQ(seen[1].request.body(), R"({"n":"2 ü"})");
  for (const Receiver::Seen& s : seen) {
    EXPECT_EQ(s.request.method(), http::verb::post);
    EXPECT_EQ(s.request.target(), "/events");
    EXPECT_EQ(s.Header("Content-Type"), "application/json");
    EXPECT_EQ(s.Header("X-Self-ID"), "102000001");
    EXPECT_EQ(s.Header("X-Signature"), "sha1=" + Hmac("k3y", s.request.body()));
    // Both posts arriving on connection 1 proves the poster reused one kept-alive connection.
    EXPECT_EQ(s.connection, 1);
  }
  ASSERT_TRUE(test_support::Eventually(
      [&] { return poster.Clients().at(0).state == ClientState::kConnected; }));
  const ClientInfo info = poster.Clients().at(0);
  EXPECT_EQ(info.kind, TransportKind::kPost);
  EXPECT_EQ(info.dropped, 0u);
  EXPECT_EQ(info.last_error, "");
}

// With no secret set, the X-Signature header is absent, and Header reads an absent field as "".
TEST(EventPosterTest, WithoutASecretThereIsNoSignature) {
  Receiver receiver([](const Receiver::Seen&) { return std::pair{200, std::string()}; });
  EventPosterOptions options;
  options.addresses = {receiver.address()};
  EventPoster poster(options, {});
  std::string error;
  ASSERT_TRUE(poster.Start(error)) << error;
  poster.Publish(kBot, "{}");
  ASSERT_TRUE(test_support::Eventually([&] { return receiver.seen().size() == 1; }));
  EXPECT_EQ(receiver.seen()[0].Header("X-Signature"), "");
}

TEST(EventPosterTest, AQuickOperationAnswerIsCarriedOutAsActions) {
  Receiver receiver([](const Receiver::Seen&) {
    return std::pair{200, std::string(R"({"reply":"pong","delete":true})")};
  });
  Calls calls;
  EventPosterOptions options;
  options.addresses = {receiver.address()};
  EventPoster poster(options, calls.Hooks());
  std::string error;
  ASSERT_TRUE(poster.Start(error)) << error;
  poster.Publish(kBot, kGroupMessage);
  // A reply plus a delete answer produces exactly two actions: send_msg, then delete_msg.
  ASSERT_TRUE(test_support::Eventually([&] { return calls.Get().size() == 2; }));
  const std::vector<ActionCall> got = calls.Get();
  EXPECT_EQ(got[0].self_id, kBot);
  EXPECT_EQ(got[0].action, "send_msg");
  // The reply quotes message 42, mentions sender 10003 and adds a space before the text. It is
  // sent to the group the event came from.
  EXPECT_EQ(got[0].params.Serialize(),
            R"({"message_type":"group","group_id":10007,"message":[{"type":"reply","data":{"id":"42"}},)"
            R"({"type":"at","data":{"qq":"10003"}},{"type":"text","data":{"text":" pong"}}]})");
  EXPECT_EQ(got[1].action, "delete_msg");
  EXPECT_EQ(got[1].params.Serialize(), R"({"message_id":42})");
  // The failed delete is the reason the status view shows.
  ASSERT_TRUE(test_support::Eventually([&] {
    // The failed action's retcode and message are joined into the client's last_error.
    return poster.Clients().at(0).last_error.find("delete_msg failed: 100 nope") !=
           std::string::npos;
  }));
}

TEST(EventPosterTest, AFailedPostIsCountedWithItsReasonAndTheNextStillGoes) {
  std::atomic<int> n{0};
  Receiver receiver([&n](const Receiver::Seen&) {
    const int i = n++;
    // The receiver holds this request for 300 ms, while the poster's 100 ms timeout makes the post
    // fail.
    if (i == 0) return std::pair{0, std::string()};  // no answer: the post times out
    if (i == 1) return std::pair{500, std::string()};
    return std::pair{204, std::string()};
  });
  EventPosterOptions options;
  options.addresses = {receiver.address()};
  options.timeout = 100ms;
  EventPoster poster(options, {});
  std::string error;
  ASSERT_TRUE(poster.Start(error)) << error;
  for (int i = 0; i < 3; ++i) poster.Publish(kBot, "{}");
  ASSERT_TRUE(test_support::Eventually([&] { return receiver.seen().size() == 3; }));
  ASSERT_TRUE(test_support::Eventually([&] {
    return poster.Clients().at(0).state == ClientState::kConnected;
  }));
  const ClientInfo info = poster.Clients().at(0);
  // The timeout and the 500 are counted as two drops, while the third post succeeds.
  EXPECT_EQ(info.dropped, 2u);
  // last_error holds the latest failure, the 500 with its reason phrase. The state still returns
  // to connected after the success.
  EXPECT_EQ(info.last_error, receiver.address() + ": answered 500 Internal Server Error");
}

TEST(EventPosterTest, NobodyListeningDropsWithAReason) {
  std::string address;
  {
    // The receiver is destroyed at the end of this scope, so its port has no listener when the
    // poster posts to it.
    Receiver gone([](const Receiver::Seen&) { return std::pair{204, std::string()}; });
    address = gone.address();
  }
  EventPosterOptions options;
  options.addresses = {address};
  EventPoster poster(options, {});
  std::string error;
  ASSERT_TRUE(poster.Start(error)) << error;
  poster.Publish(kBot, "{}");
  ASSERT_TRUE(test_support::Eventually([&] { return poster.Clients().at(0).dropped == 1; }));
  EXPECT_NE(poster.Clients().at(0).last_error.find("cannot connect"), std::string::npos);
  EventPosterOptions bad;
  bad.addresses = {"ws://127.0.0.1:1/"};
  EventPoster refused(bad, {});
  EXPECT_FALSE(refused.Start(error));
}

}  // namespace
}  // namespace ruda::onebot
