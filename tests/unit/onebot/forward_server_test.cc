/*
 * Checks ForwardServer, which accepts OneBot clients over WebSocket and plain HTTP on loopback. It
 * enforces the access token and picks a client's role from the path. It also delivers lifecycle
 * events, heartbeats, published events and action answers. Client is a blocking Beast WebSocket
 * client, and HttpTo sends one HTTP request per connection. The fixture starts the server on port
 * 0 with token "s3cret", two bots and a fixed clock, so expected meta events are known. Tests
 * publish through the server and read what clients receive.
 */
#include "onebot/forward_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "eventually.h"
#include "support/json.h"
#include "ws_frames.h"

namespace ruda::onebot {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The two bots the fixture's bots hook reports, in this order.
constexpr std::int64_t kBotA = 102000001;
constexpr std::int64_t kBotB = 102000002;

// A OneBot client on 127.0.0.1: a plain blocking Beast WebSocket with a read time-out.
class Client {
 public:
  // The 5 s expiry covers connect, handshake and any later reads, so a test that expects a frame
  // it never gets fails instead of hanging.
  Client(std::uint16_t port, const std::string& target, const Headers& headers) : ws_(io_) {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    beast::error_code ec;
    ws_.handshake(response_, "127.0.0.1", target, ec);
    // A failed handshake leaves the refusal's HTTP status in response_. A success is recorded as
    // 101.
    status_ = ec ? static_cast<int>(response_.result_int()) : 101;
  }

  int status() const { return status_; }

  support::JsonDocument Read() { return test_frames::Read(ws_); }
  support::JsonDocument ReadSkippingHeartbeats() { return test_frames::ReadSkippingHeartbeats(ws_); }
  void Write(std::string_view text) { test_frames::Write(ws_, text); }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
  int status_ = 0;
};

// status 0 with an empty body means no answer could be read.
struct HttpAnswer {
  int status = 0;
  support::JsonDocument body;
};

// One HTTP request on a new connection.
HttpAnswer HttpTo(std::uint16_t port, http::verb verb, const std::string& target,
                  const Headers& headers, std::string body = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(5));
  stream.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::move(body);
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code ec;
  http::read(stream, buffer, response, ec);
  HttpAnswer answer;
  // A failed or timed-out read returns status 0 with an empty body, which matches no case's
  // status.
  if (ec) return answer;
  answer.status = static_cast<int>(response.result_int());
  answer.body.Parse(response.body());
  return answer;
}

class ForwardServerTest : public ::testing::Test {
 protected:
  // Host and port are always overridden, so each test listens on a fresh loopback port. An empty
  // token becomes "s3cret", and missing bots become both bots.
  void StartServer(ForwardServerOptions options = {}, TransportHooks hooks = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    if (options.access_token.empty()) options.access_token = "s3cret";
    if (!hooks.bots) hooks.bots = [] { return std::vector<std::int64_t>{kBotA, kBotB}; };
    // The clock is fixed at 1800000000 so lifecycle and heartbeat times equal known values.
    hooks.now = [] { return std::int64_t{1'800'000'000}; };
    server_ = std::make_unique<ForwardServer>(std::move(options), std::move(hooks));
    std::string error;
    ASSERT_TRUE(server_->Start(error)) << error;
  }

  std::unique_ptr<ForwardServer> server_;
};

TEST_F(ForwardServerTest, RefusesWithoutTheTokenOnUnknownPathsAndBadSelfIds) {
  StartServer();
  struct Case {
    std::string target;
    Headers headers;
    int status;
  };
  // Without a token, or with an empty one, the answer is 401. A wrong token gets 403, and an
  // unknown path gets 404 even with a valid token. A non-numeric X-Self-ID gets 400. "/", "/event"
  // and "/api/" upgrade, whether the token comes in the query, a Bearer header or a Token header,
  // and with or without a trailing slash.
  const Case cases[] = {
      {"/", {}, 401},
      {"/?access_token=", {}, 401},
      {"/", {{"Authorization", "Bearer wrong"}}, 403},
      {"/?access_token=wrong", {}, 403},
      {"/ws", {{"Authorization", "Bearer s3cret"}}, 404},
      {"/", {{"Authorization", "Bearer s3cret"}, {"X-Self-ID", "abc"}}, 400},
      {"/", {{"Authorization", "Bearer s3cret"}}, 101},
      {"/event?access_token=s3cret", {}, 101},
      {"/api/", {{"Authorization", "Token s3cret"}}, 101},
  };
  for (const Case& c : cases) {
    Client client(server_->port(), c.target, c.headers);
    EXPECT_EQ(client.status(), c.status) << c.target;
  }
}

TEST_F(ForwardServerTest, AClientOfOneBotGetsItsLifecycleItsEventsAndAnswers) {
  StartServer();
  Client client(server_->port(), "/",
                {{"Authorization", "Bearer s3cret"}, {"X-Self-ID", "102000002"}});
  ASSERT_EQ(client.status(), 101);
  support::JsonDocument doc = client.Read();
  // X-Self-ID binds the client to bot B, so the first frame is B's connect lifecycle at the fixed
  // clock.
  EXPECT_EQ(doc.Serialize(), LifecycleJson(kBotB, 1'800'000'000, "connect"));

  // Only B's event reaches the client, so the next frame read is "b".
  server_->Publish(kBotA, R"({"for":"a"})");  // another bot's: not for this client
  server_->Publish(kBotB, R"({"for":"b"})");
  EXPECT_EQ(client.Read().GetText("for"), "b");

  client.Write(R"({"action":"get_login_info","params":{},"echo":{"n":1}})");
  doc = client.Read();
  EXPECT_EQ(doc.GetText("status"), "failed");
  // With no action hook, get_login_info fails with 1404 and the echo is returned as the same
  // object.
  EXPECT_EQ(doc.GetInt("retcode"), 1404);
  EXPECT_EQ(doc.Serialize("echo"), R"({"n":1})");

  client.Write("not json");
  doc = client.Read();
  // Text that is not JSON gets retcode 1400.
  EXPECT_EQ(doc.GetInt("retcode"), 1400);

  const std::vector<ClientInfo> clients = server_->Clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].self_id, kBotB);
  // The "/" path gives the universal role, which gets both events and answers.
  EXPECT_EQ(clients[0].role, Role::kUniversal);
  EXPECT_EQ(clients[0].dropped, 0u);
}

TEST_F(ForwardServerTest, AClientOfEveryBotGetsEachLifecycleAndHeartbeats) {
  ForwardServerOptions options;
  options.heartbeat = std::chrono::milliseconds(20);
  TransportHooks hooks;
  // Bot A reports online and bot B offline, so heartbeats of the two can be told apart.
  hooks.status = [](std::int64_t bot) { return Status{.online = bot == kBotA, .good = true}; };
  StartServer(options, std::move(hooks));
  Client client(server_->port(), "/event", {{"Authorization", "Bearer s3cret"}});
  ASSERT_EQ(client.status(), 101);
  // Without X-Self-ID the client gets one lifecycle per bot, in the order the bots hook lists
  // them.
  EXPECT_EQ(client.Read().GetText("self_id"), "102000001");
  EXPECT_EQ(client.Read().GetText("self_id"), "102000002");
  bool online_a = false, offline_b = false;
  // Heartbeats of the two bots interleave every 20 ms. Up to 10 reads are allowed until one of
  // each state is seen.
  for (int i = 0; i < 10 && !(online_a && offline_b); ++i) {
    support::JsonDocument beat = client.Read();
    ASSERT_EQ(beat.GetText("meta_event_type"), "heartbeat");
    EXPECT_EQ(beat.GetText("interval"), "20");
    const bool online = beat.GetBool("status.online");
    online_a = online_a || (beat.GetText("self_id") == "102000001" && online);
    offline_b = offline_b || (beat.GetText("self_id") == "102000002" && !online);
  }
  EXPECT_TRUE(online_a && offline_b);
  // An event-only client asks nothing: a request gets no answer.
  client.Write(R"({"action":"get_status"})");
  server_->Publish(kBotA, R"({"after":1})");
  EXPECT_EQ(client.ReadSkippingHeartbeats().GetText("after"), "1");
}

TEST_F(ForwardServerTest, AnActionClientGetsAnswersFromAnotherThreadAndNoEvents) {
  std::vector<std::thread> workers;
  TransportHooks hooks;
  // Each answer comes from a new thread, which checks that done can be called off the server's
  // thread. The threads are joined only after Stop.
  hooks.action = [&workers](ActionCall call, std::function<void(ActionResult)> done) {
    workers.emplace_back([call = std::move(call), done = std::move(done)] {
      done(ActionResult{.retcode = 0,
                        .data = R"({"user_id":)" + std::to_string(call.self_id) + "}",
                        .message = ""});
    });
  };
  StartServer({}, std::move(hooks));
  Client client(server_->port(), "/api",
                {{"Authorization", "Bearer s3cret"}, {"X-Self-ID", "102000001"}});
  ASSERT_EQ(client.status(), 101);
  // The "/api" role receives no events, so the first frame read is the action's answer.
  server_->Publish(kBotA, R"({"event":1})");
  client.Write(R"({"action":"get_login_info","echo":"e1"})");
  const support::JsonDocument doc = client.Read();
  EXPECT_EQ(doc.Serialize(),
            R"({"status":"ok","retcode":0,"data":{"user_id":102000001},"echo":"e1"})");
  server_->Stop();
  for (auto& worker : workers) worker.join();
}

TEST_F(ForwardServerTest, TheHttpApiTakesParametersFromQueryJsonOrForm) {
  TransportHooks hooks;
  // Answers at once, on the I/O thread: the params it was given, and the bot.
  hooks.action = [](ActionCall call, std::function<void(ActionResult)> done) {
    if (call.action != "echo_params") {
      done({.retcode = kRetcodeUnknownAction, .data = "null", .message = "unknown"});
      return;
    }
    // Adding the bot shows which self id each request resolved to: 0 without X-Self-ID, 7 with
    // "X-Self-ID: 7".
    call.params.SetInt64("self", call.self_id);
    done({.retcode = kRetcodeOk, .data = call.params.Serialize(), .message = ""});
  };
  StartServer({}, std::move(hooks));
  const Headers token = {{"Authorization", "Bearer s3cret"}};
  struct Case {
    http::verb verb;
    std::string target;
    Headers headers;
    std::string body;
    int status;
    std::string data;  // "" when not checked
  };
  // Query and form values arrive as strings, while a JSON body keeps its types, and a dotted key
  // stays one literal key. A JSON body that is not an object gets 400. An unknown action or a
  // nested path gets 404, PUT gets 405, and a missing or wrong token gets 401 or 403. Every
  // refusal still carries status "failed".
  const Case cases[] = {
      {http::verb::get,
       "/echo_params?user_id=5&message=a%20b&access_token=s3cret",
       {},
       "",
       200,
       R"({"user_id":"5","message":"a b","self":0})"},
      {http::verb::post,
       "/echo_params/",
       {{"Authorization", "Bearer s3cret"}, {"X-Self-ID", "7"}},
       R"({"group_id":12,"message":[{"type":"text","data":{"text":"x"}}]})",
       200,
       R"({"group_id":12,"message":[{"type":"text","data":{"text":"x"}}],"self":7})"},
      {http::verb::post,
       "/echo_params?a.b=1",
       {{"Authorization", "Bearer s3cret"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       "c=2",
       200,
       R"({"a.b":"1","c":"2","self":0})"},
      {http::verb::post, "/echo_params", token, "[1]", 400, ""},
      {http::verb::get, "/no_such_action", token, "", 404, ""},
      {http::verb::get, "/a/b", token, "", 404, ""},
      {http::verb::put, "/echo_params", token, "", 405, ""},
      {http::verb::get, "/echo_params", {}, "", 401, ""},
      {http::verb::get, "/echo_params", {{"Authorization", "Bearer no"}}, "", 403, ""},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = HttpTo(server_->port(), c.verb, c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (!c.data.empty()) {
      EXPECT_EQ(answer.body.Serialize("data"), c.data) << c.target;
      EXPECT_EQ(answer.body.GetText("status"), "ok") << c.target;
    } else {
      EXPECT_EQ(answer.body.GetText("status"), "failed") << c.target;
    }
  }
}

TEST_F(ForwardServerTest, AClientThatStopsReadingLosesItsOldestEventsNotItsMemory) {
  ForwardServerOptions options;
  // At most 8 events wait for this client. Beyond that the oldest ones are dropped.
  options.queue_limit = 8;
  StartServer(options);
  Client client(server_->port(), "/event", {{"Authorization", "Bearer s3cret"}});
  ASSERT_EQ(client.status(), 101);
  // Publishing before the client is registered would deliver nothing, so the test waits for it.
  ASSERT_TRUE(test_support::Eventually([&] { return server_->Clients().size() == 1; }));
  // 2000 events of about 16 KiB each, roughly 31 MiB in total, are more than socket buffers absorb
  // while the client is not reading.
  const std::string filler(16 * 1024, 'x');
  for (int i = 0; i < 2000; ++i) {
    server_->Publish(kBotA, R"({"n":)" + std::to_string(i) + R"(,"filler":")" + filler + "\"}");
  }
  ASSERT_TRUE(test_support::Eventually([&] {
    const auto clients = server_->Clients();
    return clients.size() == 1 && clients[0].dropped > 0;
  }));
  const ClientInfo info = server_->Clients()[0];
  // queued stays within the limit however many events were published.
  EXPECT_LE(info.queued, 8u);
  // What it reads next is old, and what it reads last is the newest: the newest are kept.
  std::string last;
  // Reads until the newest event, 1999, arrives. A read that yields no document ends the loop
  // early, and the check below then fails.
  for (support::JsonDocument doc = client.Read(); doc.HasRoot(); doc = client.Read()) {
    last = doc.GetText("n");
    if (last == "1999") break;
  }
  EXPECT_EQ(last, "1999");
}

TEST_F(ForwardServerTest, StopEndsOpenConnectionsAndHandshakesInProgress) {
  StartServer();
  Client client(server_->port(), "/", {{"Authorization", "Bearer s3cret"}});
  ASSERT_EQ(client.status(), 101);
  // A connection that never sends its request.
  asio::io_context io;
  // This socket completes TCP connect but never sends a handshake, so Stop must also end a
  // connection that is still waiting for its request.
  asio::ip::tcp::socket idle(io);
  idle.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  // Only the upgraded client counts; the idle socket never appears in Clients.
  ASSERT_TRUE(test_support::Eventually([&] { return server_->Clients().size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // Stop must not wait on the idle connection's handshake, which would never finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(server_->Clients().empty());
  server_->Publish(kBotA, "{}");  // after Stop: nothing, no crash
}

}  // namespace
}  // namespace ruda::onebot
