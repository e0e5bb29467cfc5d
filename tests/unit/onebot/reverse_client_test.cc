/*
 * Tests ReverseClients, which dials out to OneBot applications over WebSocket with one connection
 * per bot. ReverseServer plays the application with blocking Beast calls, so each test drives the
 * peer step by step. The fixture starts the clients with a fixed token, bot list and clock, and
 * shortens the default reconnect pause. The tests cover the upgrade headers, a lifecycle connect
 * event sent first, events going only to their bot, actions answered through hooks.action,
 * heartbeats, and reconnecting with events kept while down. They also cover pauses that double up
 * to a cap, Stop cutting a pause short and the rejection of bad addresses at Start.
 */
#include "onebot/reverse_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <set>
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
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::int64_t kBotA = 102000001;
constexpr std::int64_t kBotB = 102000002;

// A OneBot application that takes reverse connections on 127.0.0.1: blocking Beast with read
// time-outs, one connection at a time, so each test says what the peer does step by step.
class ReverseServer {
 public:
  // Port 0 lets the system pick a free port, which address() reads back.
  ReverseServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}

  std::string address(std::string_view path = "/onebot") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }

  // One accepted connection: the upgrade request it sent, and the socket to answer on.
  struct Peer {
    http::request<http::string_body> request;
    std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;

    support::JsonDocument Read() { return test_frames::Read(*ws); }
    support::JsonDocument ReadSkippingHeartbeats() {
      return test_frames::ReadSkippingHeartbeats(*ws);
    }
    void Write(std::string_view text) { test_frames::Write(*ws, text); }
    std::string Header(std::string_view name) const {
      const auto value = request[name];
      return std::string(value.data(), value.size());
    }
  };

  // Waits (at most 5 s) for the next connection and reads its upgrade request; with refuse set,
  // answers it with that status and closes, otherwise accepts the WebSocket.
  std::optional<Peer> Accept(http::status refuse = http::status::ok) {
    // accept is polled in non-blocking mode every millisecond, so a client that never connects
    // fails the test after 5 s instead of hanging it.
    tcp::socket socket(io_);
    beast::error_code ec;
    acceptor_.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      acceptor_.accept(socket, ec);
      if (ec != asio::error::would_block || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(1ms);
    }
    if (ec) return std::nullopt;
    // The socket is blocking again, and the tcp_stream expiry below bounds the synchronous reads.
    socket.non_blocking(false);
    Peer peer;
    peer.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket));
    auto& stream = beast::get_lowest_layer(*peer.ws);
    stream.expires_after(5s);
    beast::flat_buffer buffer;
    http::read(stream, buffer, peer.request, ec);
    if (ec) return std::nullopt;
    if (refuse != http::status::ok) {
      // 11 is HTTP/1.1; keep_alive false plus closing the socket make the client see the refusal
      // status and then the end of the connection.
      http::response<http::string_body> response{refuse, 11};
      response.keep_alive(false);
      response.prepare_payload();
      http::write(stream, response, ec);
      stream.close();
      // The refused peer is still returned, so a test can count and time each attempt.
      return peer;
    }
    // The upgrade request was already read above, so it is handed to accept rather than read
    // again.
    peer.ws->accept(peer.request, ec);
    if (ec) return std::nullopt;
    return peer;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

class ReverseClientsTest : public ::testing::Test {
 protected:
  void StartClients(std::vector<std::string> addresses, std::vector<std::int64_t> bots,
                    ReverseClientOptions options = {}, TransportHooks hooks = {}) {
    options.addresses = std::move(addresses);
    options.access_token = "s3cret";
    // Only a pause still at 1000 ms is shortened to 20 ms, so reconnections in these tests come
    // quickly; tests that set their own pause keep it.
    if (options.reconnect_initial == 1000ms) options.reconnect_initial = 20ms;
    hooks.bots = [bots] { return bots; };
    // A fixed clock makes the lifecycle event's time known, so it can be compared with
    // LifecycleJson(kBotA, 1'800'000'000, "connect").
    hooks.now = [] { return std::int64_t{1'800'000'000}; };
    clients_ = std::make_unique<ReverseClients>(std::move(options), std::move(hooks));
    std::string error;
    ASSERT_TRUE(clients_->Start(error)) << error;
  }

  // Gives nullopt when no client exists for that bot.
  std::optional<ClientInfo> ClientOf(std::int64_t bot) const {
    for (const ClientInfo& info : clients_->Clients()) {
      if (info.self_id == bot) return info;
    }
    return std::nullopt;
  }

  ReverseServer server_;
  std::unique_ptr<ReverseClients> clients_;
};

TEST_F(ReverseClientsTest, ConnectsWithItsHeadersCarriesEventsAndAnswersActions) {
  TransportHooks hooks;
  // Echoes self_id, action and the serialized group_id back in data, showing which bot and params
  // reached the hook.
  hooks.action = [](ActionCall call, std::function<void(ActionResult)> done) {
    done({.retcode = kRetcodeOk,
          .data = R"({"user_id":)" + std::to_string(call.self_id) + R"(,"action":")" +
                  call.action + R"(","group":)" + call.params.Serialize("group_id") + "}",
          .message = ""});
  };
  StartClients({server_.address("/onebot/ws?x=1")}, {kBotA}, {}, std::move(hooks));
  std::optional<ReverseServer::Peer> peer = server_.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request.target(), "/onebot/ws?x=1");
  EXPECT_EQ(peer->Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(peer->Header("X-Self-ID"), "102000001");
  EXPECT_EQ(peer->Header("X-Client-Role"), "Universal");
  EXPECT_EQ(peer->Read().Serialize(), LifecycleJson(kBotA, 1'800'000'000, "connect"));

  // kBotB has no connection, so only the "a" event may arrive; heartbeats are skipped because they
  // can come between frames.
  clients_->Publish(kBotB, R"({"for":"b"})");  // no connection of that bot
  clients_->Publish(kBotA, R"({"for":"a"})");
  EXPECT_EQ(peer->ReadSkippingHeartbeats().GetText("for"), "a");

  peer->Write(R"({"action":"get_group_info","params":{"group_id":10001},"echo":7})");
  EXPECT_EQ(peer->ReadSkippingHeartbeats().Serialize(),
            R"({"status":"ok","retcode":0,"data":{"user_id":102000001,"action":"get_group_info",)"
            R"("group":10001},"echo":7})");
  // Text that is no JSON request is answered with kRetcodeBadRequest instead of ending the
  // connection.
  peer->Write("[not a request");
  EXPECT_EQ(peer->ReadSkippingHeartbeats().GetInt("retcode"), kRetcodeBadRequest);

  const std::optional<ClientInfo> info = ClientOf(kBotA);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, TransportKind::kReverse);
  EXPECT_EQ(info->state, ClientState::kConnected);
  EXPECT_EQ(info->peer, server_.address("/onebot/ws?x=1"));
  EXPECT_EQ(ClientOf(kBotB), std::nullopt);
}

TEST_F(ReverseClientsTest, OneConnectionPerBotEachWithHeartbeats) {
  ReverseClientOptions options;
  options.heartbeat = 20ms;
  StartClients({server_.address()}, {kBotA, kBotB}, options);
  std::set<std::string> seen;
  std::vector<ReverseServer::Peer> peers;
  // Peers are kept in the vector so the first connection stays open while the second is accepted.
  // The second frame of each is its heartbeat, with the same self_id as the header.
  for (int i = 0; i < 2; ++i) {
    std::optional<ReverseServer::Peer> peer = server_.Accept();
    ASSERT_TRUE(peer);
    seen.insert(peer->Header("X-Self-ID"));
    EXPECT_EQ(peer->Read().GetText("sub_type"), "connect");
    support::JsonDocument beat = peer->Read();
    EXPECT_EQ(beat.GetText("meta_event_type"), "heartbeat");
    EXPECT_EQ(beat.GetText("self_id"), peer->Header("X-Self-ID"));
    peers.push_back(std::move(*peer));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"102000001", "102000002"}));
  EXPECT_EQ(clients_->Clients().size(), 2u);
}

TEST_F(ReverseClientsTest, ComesBackAfterTheConnectionDropsAndKeepsEventsMeanwhile) {
  StartClients({server_.address()}, {kBotA});
  {
    std::optional<ReverseServer::Peer> peer = server_.Accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->Read().GetText("sub_type"), "connect");
  }  // the application goes away
  // Leaving the scope closes the server side; Eventually polls until the client notices and leaves
  // kConnected.
  ASSERT_TRUE(test_support::Eventually([&] {
    const auto info = ClientOf(kBotA);
    return info && info->state != ClientState::kConnected;
  }));
  EXPECT_NE(ClientOf(kBotA)->last_error.find("connection ended"), std::string::npos)
      << ClientOf(kBotA)->last_error;
  // Published while no connection exists; the test expects it to be sent after the connect event
  // of the next connection.
  clients_->Publish(kBotA, R"({"while":"down"})");
  std::optional<ReverseServer::Peer> again = server_.Accept();
  ASSERT_TRUE(again);
  // The new connection says connect first, then what waited.
  EXPECT_EQ(again->Read().GetText("sub_type"), "connect");
  EXPECT_EQ(again->ReadSkippingHeartbeats().GetText("while"), "down");
}

TEST_F(ReverseClientsTest, ARefusalIsKeptAsTheReasonAndThePauseDoubles) {
  ReverseClientOptions options;
  options.reconnect_initial = 40ms;
  options.reconnect_max = 160ms;
  StartClients({server_.address()}, {kBotA}, options);
  std::vector<std::chrono::steady_clock::time_point> attempts;
  // Five refused upgrades give four pauses: 40, 80, then 160 twice, since the pause doubles but
  // stops at reconnect_max. The 5 ms slack allows for timer rounding.
  for (int i = 0; i < 5; ++i) {
    std::optional<ReverseServer::Peer> peer = server_.Accept(http::status::unauthorized);
    ASSERT_TRUE(peer);
    attempts.push_back(std::chrono::steady_clock::now());
  }
  ASSERT_TRUE(test_support::Eventually([&] {
    const auto info = ClientOf(kBotA);
    return info && info->last_error.find("401") != std::string::npos;
  }));
  EXPECT_EQ(ClientOf(kBotA)->last_error, server_.address() + ": refused with 401 Unauthorized");
  // Pauses of at least 40, 80, 160, 160 ms (only lower bounds: a busy machine is slower).
  const std::chrono::milliseconds least[] = {40ms, 80ms, 160ms, 160ms};
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], least[i - 1] - 5ms) << "pause " << i;
  }
}

TEST_F(ReverseClientsTest, NobodyListeningIsAReasonAndStopEndsThePause) {
  std::string address;
  {
    // Destroying the server closes its port, so connecting to the address fails.
    ReverseServer gone;
    address = gone.address();
  }
  ReverseClientOptions options;
  // A 10 s pause keeps the client in kWaiting, so a Stop taking under 5 s shows it ended the pause
  // early.
  options.reconnect_initial = 10s;
  StartClients({address}, {kBotA}, options);
  ASSERT_TRUE(test_support::Eventually([&] {
    const auto info = ClientOf(kBotA);
    return info && info->state == ClientState::kWaiting;
  }));
  EXPECT_NE(ClientOf(kBotA)->last_error.find("cannot connect"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  clients_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(clients_->Clients().empty());
}

TEST_F(ReverseClientsTest, AnAddressThatIsNoWebSocketAddressIsRefusedAtStart) {
  // These lack the ws scheme, a host or a port in 1..65535, or use wss; each must fail Start with
  // an error naming the address.
  for (const char* bad : {"http://127.0.0.1:1/", "127.0.0.1:8080", "ws://:80/", "ws://h:0/",
                          "ws://h:99999/", "wss://secure.example/"}) {
    ReverseClientOptions options;
    options.addresses = {bad};
    ReverseClients clients(options, {});
    std::string error;
    EXPECT_FALSE(clients.Start(error)) << bad;
    EXPECT_NE(error.find(bad), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace ruda::onebot
