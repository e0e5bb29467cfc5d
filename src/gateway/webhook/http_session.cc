#include "gateway/webhook/http_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <charconv>
#include <optional>

#include "gateway/protocol.h"
#include "support/json.h"

namespace ruda::gateway::webhook {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::string_view kAck = R"({"op":12,"d":0})";
// How long a callback waits for its sink before it is answered "send again" (the platform gives
// a callback about three seconds).
constexpr std::chrono::milliseconds kPublishTimeout{2000};

using OpCode = GatewayOp;

// The body's "op" when it is written as a plain non-negative integer that names one of the
// platform's op codes; nullopt for a string ("0"), a fraction, a sign, a value out of range or an
// op code the platform does not have.
std::optional<OpCode> OpOf(const support::JsonDocument& body) {
  const std::string text = body.Serialize("op");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int value = -1;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  switch (static_cast<OpCode>(value)) {
    case OpCode::kDispatch:
    case OpCode::kHeartbeat:
    case OpCode::kIdentify:
    case OpCode::kResume:
    case OpCode::kReconnect:
    case OpCode::kInvalidSession:
    case OpCode::kHello:
    case OpCode::kHeartbeatAck:
    case OpCode::kCallbackAck:
    case OpCode::kValidation:
      return static_cast<OpCode>(value);
  }
  return std::nullopt;
}

// A dispatch waiting for the sink; shared with the sink's completion.
struct Publication {
  explicit Publication(asio::any_io_executor executor) : done(executor) {}
  asio::steady_timer done;  // cancelled when the outcome is known
  std::optional<PublishOutcome> outcome;
};

class HttpSession {
 public:
  HttpSession(const SessionParts& parts, std::string peer)
      : parts_(parts), peer_(std::move(peer)) {}

  template <class Stream>
  awaitable<void> Serve(Stream stream) {
    beast::error_code ec;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
      co_await stream.async_handshake(ssl::stream_base::server, redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
      // An idle keep-alive connection is closed as well; the platform opens a new one.
      beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
      co_await http::async_read(stream, buffer, parser, redirect_error(use_awaitable, ec));
      if (ec) {
        // A request too large or not HTTP; a client that went away or stayed idle is no news.
        if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
          parts_.state.NoteMalformed(ec.message(), peer_);
        }
        co_return;
      }
      Request request = parser.release();
      if (beast::websocket::is_upgrade(request)) {
        beast::get_lowest_layer(stream).expires_never();
        co_await parts_.relay.Serve(std::move(stream), std::move(request));
        co_return;
      }
      std::optional<std::string> publish;
      Response response = Answer(request, &publish);
      if (publish) response = co_await Publish(request, std::move(*publish));
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(stream, response, redirect_error(use_awaitable, ec));
      if (ec || !response.keep_alive()) break;
    }
    beast::get_lowest_layer(stream).close();
  }

 private:
  Response Refuse(std::string_view why, std::string_view appid, unsigned version) {
    parts_.state.NoteRefused(why, appid, peer_);
    return MakeResponse(http::status::unauthorized, {}, version);
  }
  Response Malformed(std::string_view why, http::status status, unsigned version) {
    parts_.state.NoteMalformed(why, peer_);
    return MakeResponse(status, {}, version);
  }

  // The answer to a request that is not an upgrade. `publish` is set (to the event id) when the
  // dispatch is for the sink; the answer is then Publish's to make.
  Response Answer(const Request& request, std::optional<std::string>* publish) {
    const unsigned version = request.version();
    if (request.method() != http::verb::post) {
      return Malformed("方法 " + Printable(request.method_string()),
                       http::status::method_not_allowed, version);
    }
    const std::string_view appid = request["X-Bot-Appid"];
    const std::string_view timestamp = request["X-Signature-Timestamp"];
    const std::string_view signature = request["X-Signature-Ed25519"];
    const SigningKey* key = appid.empty() ? nullptr : parts_.state.KeyOf(appid);
    const std::int64_t now = parts_.state.Now();
    if (key == nullptr) return Refuse("未知的 AppID", appid, version);
    if (!TimestampIsFresh(timestamp, now)) return Refuse("时间戳无效或过期", appid, version);
    if (!key->Verify(timestamp, request.body(), signature)) {
      return Refuse("签名无效", appid, version);
    }
    support::JsonDocument body;
    if (!body.Parse(request.body(), support::ParseMode::kRaw)) {
      return Malformed("签名正确但正文不是 JSON，AppID " + std::string(appid),
                       http::status::bad_request, version);
    }
    const std::optional<OpCode> op = OpOf(body);
    if (!op) {
      // Authentic, so acknowledged (a retry would bring the same); but nothing to relay.
      parts_.state.NoteMalformed(
          "未知的 op " + Printable(body.Serialize("op")) + "，AppID " + std::string(appid), peer_);
      return MakeResponse(http::status::ok, kAck, version);
    }
    if (*op == OpCode::kValidation) {
      const auto answer = ValidationAnswer(*key, request.body());
      if (!answer) {
        return Malformed("验证请求缺少 plain_token 或 event_ts，AppID " + std::string(appid),
                         http::status::bad_request, version);
      }
      return MakeResponse(http::status::ok, *answer, version);
    }
    if (*op != OpCode::kDispatch) return MakeResponse(http::status::ok, kAck, version);
    // With a sink, it drops a repeated id (for the whole group of receivers on the bus).
    if (parts_.sink != nullptr) {
      *publish = body.GetText("id");
      return MakeResponse(http::status::ok, {}, version);
    }
    parts_.relay.Take(std::string(appid), body.GetText("id"), request.body(), now);
    return MakeResponse(http::status::ok, kAck, version);
  }

  // Hands the dispatch to the sink; the acknowledgement says whether it is stored.
  awaitable<Response> Publish(const Request& request, std::string event_id) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto publication = std::make_shared<Publication>(executor);
    publication->done.expires_after(kPublishTimeout);
    const bool queued =
        parts_.sink->Publish(std::string(request["X-Bot-Appid"]), std::move(event_id),
                             request.body(), [executor, publication](PublishOutcome outcome) {
                               asio::post(executor, [publication, outcome] {
                                 publication->outcome = outcome;
                                 publication->done.cancel();
                               });
                             });
    if (queued) {
      beast::error_code ec;
      co_await publication->done.async_wait(redirect_error(use_awaitable, ec));
    }
    const PublishOutcome outcome = publication->outcome.value_or(PublishOutcome::kUnavailable);
    SharedState::Counters& counters = parts_.state.counters();
    if (outcome == PublishOutcome::kUnavailable) {
      counters.retries.fetch_add(1, std::memory_order_relaxed);
      co_return MakeResponse(http::status::ok, kRetryAck, request.version());
    }
    if (outcome == PublishOutcome::kStored) {
      counters.accepted.fetch_add(1, std::memory_order_relaxed);
    }
    co_return MakeResponse(http::status::ok, kAck, request.version());
  }

  const SessionParts parts_;
  const std::string peer_;  // names the client in log lines
};

template <class Stream>
awaitable<void> Run(Stream stream, SessionParts parts) {
  std::string peer = "?";
  beast::error_code ec;
  if (const auto remote = beast::get_lowest_layer(stream).socket().remote_endpoint(ec); !ec) {
    peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  HttpSession session(parts, std::move(peer));
  co_await session.Serve(std::move(stream));
}

}  // namespace

void StartHttpSession(tcp::socket socket, const SessionParts& parts) {
  const asio::any_io_executor executor = socket.get_executor();
  if (parts.tls != nullptr) {
    asio::co_spawn(
        executor,
        Run(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *parts.tls),
            parts),
        asio::detached);
  } else {
    asio::co_spawn(executor, Run(beast::tcp_stream(std::move(socket)), parts), asio::detached);
  }
}

}  // namespace ruda::gateway::webhook
