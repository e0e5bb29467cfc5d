#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "eventually.h"
#include "gateway/webhook/receiver.h"
#include "gateway/webhook/signature.h"
#include "support/settings.h"
#include "temp_dir.h"

namespace ruda::gateway::webhook {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::int64_t kNow = 1725442341;
constexpr std::string_view kAppId = "102000001";
constexpr std::string_view kSecret = "DG5g3B4j9X2KOErG";

struct Answer {
  int status = 0;
  std::string body;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void StartReceiver(std::size_t queue_limit = kDefaultQueueLimit) {
    ReceiverOptions options;
    options.queue_limit = queue_limit;
    options.bots = [] {
      return std::vector<WebhookBot>{{std::string(kAppId), std::string(kSecret)},
                                     {"102000002", "another-bot-secret"}};
    };
    options.log = [this](std::string line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(std::move(line));
    };
    options.now = [] { return kNow; };
    std::string error;
    receiver_ = Receiver::Start(std::move(options), &error);
    ASSERT_TRUE(receiver_) << error;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  Answer Post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers,
              http::verb verb = http::verb::post) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), receiver_->port()));
    http::request<http::string_body> request{verb, "/qqbot", 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {static_cast<int>(response.result_int()), response.body()};
  }

  // A callback signed with the bot's key (or `secret`'s) at `timestamp`.
  Answer PostSigned(const std::string& body, std::string_view secret = kSecret,
                    std::int64_t timestamp = kNow) {
    const auto key = SigningKey::FromSecret(secret);
    const std::string ts = std::to_string(timestamp);
    return Post(body, {{"X-Bot-Appid", std::string(kAppId)},
                       {"X-Signature-Timestamp", ts},
                       {"X-Signature-Ed25519", key->SignHex(ts + body)}});
  }

  using Socket = websocket::stream<beast::tcp_stream>;
  std::unique_ptr<Socket> ConnectRelay(std::string_view secret, beast::error_code& ec) {
    auto ws = std::make_unique<Socket>(client_io_);
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), receiver_->port()));
    ws->handshake("127.0.0.1", "/ws/" + std::string(secret), ec);
    return ws;
  }
  static std::string Read(Socket& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  static std::string Dispatch(int n) {
    return R"({"op":0,"id":"GROUP_AT_MESSAGE_CREATE:)" + std::to_string(n) + R"(","s":)" +
           std::to_string(n) +
           R"(,"t":"GROUP_AT_MESSAGE_CREATE","d":{"content":" \u003c你好\u003e"}})";
  }

  asio::io_context client_io_;
  // Declared before the receiver, so they outlive the I/O thread that logs into them.
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::unique_ptr<Receiver> receiver_;
};

TEST_F(ReceiverTest, AnswersCallbacksOnlyWithAValidFreshSignature) {
  StartReceiver();
  const std::string body = Dispatch(1);
  const auto key = SigningKey::FromSecret(kSecret);
  const std::string ts = std::to_string(kNow);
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
  for (const Case& c : cases) EXPECT_EQ(Post(body, c.headers).status, c.status) << c.what;
  EXPECT_EQ(PostSigned(body, "another-bot-secret").status, 401) << "signed by another bot";
  EXPECT_EQ(PostSigned(body, kSecret, kNow - 3600).status, 401) << "replayed an hour later";
  EXPECT_EQ(Post(body, {}, http::verb::get).status, 405);
  EXPECT_EQ(receiver_->stats().accepted, 0u);
  EXPECT_EQ(receiver_->stats().refused, std::size(cases) + 2);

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
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(PostSigned(Dispatch(n)).status, 200);

  beast::error_code ec;
  auto refused = ConnectRelay("not-a-secret", ec);
  EXPECT_TRUE(ec) << "an unknown secret is refused";

  auto ws = ConnectRelay(kSecret, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Read(*ws), Dispatch(n));
  ASSERT_EQ(PostSigned(Dispatch(4)).status, 200);
  EXPECT_EQ(Read(*ws), Dispatch(4));

  ws->write(asio::buffer(std::string(R"({"op":1,"d":4})")));
  EXPECT_EQ(Read(*ws), R"({"op":11})");

  // A reconnecting client replaces the old connection.
  auto again = ConnectRelay(kSecret, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(PostSigned(Dispatch(5)).status, 200);
  EXPECT_EQ(Read(*again), Dispatch(5));
  EXPECT_ANY_THROW(Read(*ws)) << "the older connection was closed";
  EXPECT_TRUE(test_support::Eventually([&] { return receiver_->stats().delivered == 5; }));
}

TEST_F(ReceiverTest, FullQueueDropsTheOldestAndCountsThem) {
  StartReceiver(3);
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(PostSigned(Dispatch(n)).status, 200);
  EXPECT_EQ(receiver_->stats().dropped, 2u);
  beast::error_code ec;
  auto ws = ConnectRelay(kSecret, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (int n = 3; n <= 5; ++n) EXPECT_EQ(Read(*ws), Dispatch(n));
  ASSERT_TRUE(test_support::Eventually([&] {
    for (const std::string& line : Log()) {
      if (line.find("已丢弃最早的事件 2 条") != std::string::npos) return true;
    }
    return false;
  }));
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << "no secret in the log: " << line;
  }
}

TEST_F(ReceiverTest, RefusesOversizedBodies) {
  StartReceiver();
  const std::string huge(kMaxBodyBytes + 1, ' ');
  EXPECT_ANY_THROW(PostSigned(huge));
  EXPECT_EQ(PostSigned(Dispatch(1)).status, 200) << "the receiver still serves";
}

TEST(ReceiverSettingsTest, ListenAddressAndQueue) {
  test_support::TempDir dir;
  support::Settings settings(dir.path() / "setting.ini");
  std::string error;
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
    settings.Set(kListenKey, c.listen, kWebhookSection);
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
  settings.Set(kListenKey, "8000", kWebhookSection);
  settings.Set(kQueueKey, "250", kWebhookSection);
  ASSERT_TRUE(ReceiverOptionsFromSettings(settings, &error));
  EXPECT_EQ(ReceiverOptionsFromSettings(settings, &error)->queue_limit, 250u);
}

}  // namespace
}  // namespace ruda::gateway::webhook
