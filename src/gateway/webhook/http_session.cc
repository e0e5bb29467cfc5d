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
#include <chrono>
#include <memory>
#include <optional>

#include "gateway/webhook/callback_check.h"
#include "support/pool.h"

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

// A value made on another thread (the verify pool, the sink) and awaited by a session: Finish,
// from any thread, posts it to the session's executor and wakes the session.
template <class T>
class Awaited : public std::enable_shared_from_this<Awaited<T>> {
 public:
  explicit Awaited(asio::any_io_executor executor) : executor_(executor), done_(executor) {}

  void Finish(T value) {
    asio::post(executor_, [self = this->shared_from_this(), value = std::move(value)]() mutable {
      self->value_ = std::move(value);
      self->done_.cancel();
    });
  }
  // The value, or nullopt when `timeout` passed first. Awaited on the session's executor, so a
  // Finish posted before the wait begins still wakes it.
  awaitable<std::optional<T>> Wait(std::chrono::steady_clock::duration timeout) {
    if (!value_) {
      done_.expires_after(timeout);
      beast::error_code ec;
      co_await done_.async_wait(redirect_error(use_awaitable, ec));
    }
    co_return std::move(value_);
  }

 private:
  const asio::any_io_executor executor_;
  asio::steady_timer done_;  // cancelled when the value is there
  std::optional<T> value_;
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
      // Shared with the verify pool, which reads it while this coroutine waits.
      auto request = std::make_shared<Request>(parser.release());
      if (beast::websocket::is_upgrade(*request)) {
        beast::get_lowest_layer(stream).expires_never();
        co_await parts_.relay.Serve(std::move(stream), std::move(*request));
        co_return;
      }
      Response response = co_await Answer(request);
      response.keep_alive(request->keep_alive());
      response.prepare_payload();
      co_await http::async_write(stream, response, redirect_error(use_awaitable, ec));
      if (ec || !response.keep_alive()) break;
    }
    beast::get_lowest_layer(stream).close();
  }

 private:
  using Kind = CallbackVerdict::Kind;

  Response Refuse(std::string_view why, std::string_view appid, unsigned version) {
    parts_.state.NoteRefused(why, appid, peer_);
    return MakeResponse(http::status::unauthorized, {}, version);
  }
  Response Malformed(std::string_view why, http::status status, unsigned version) {
    parts_.state.NoteMalformed(why, peer_);
    return MakeResponse(status, {}, version);
  }

  // The answer to a request that is not an upgrade. The cheap checks (method, AppID, timestamp)
  // are made here; the signature and the body are checked on the verify pool.
  awaitable<Response> Answer(std::shared_ptr<const Request> request) {
    const unsigned version = request->version();
    if (request->method() != http::verb::post) {
      co_return Malformed("方法 " + Printable(request->method_string()),
                          http::status::method_not_allowed, version);
    }
    const std::string_view appid = (*request)["X-Bot-Appid"];
    const SigningKey* key = appid.empty() ? nullptr : parts_.state.KeyOf(appid);
    const std::int64_t now = parts_.state.Now();
    if (key == nullptr) co_return Refuse("未知的 AppID", appid, version);
    if (!TimestampIsFresh((*request)["X-Signature-Timestamp"], now)) {
      co_return Refuse("时间戳无效或过期", appid, version);
    }
    const CallbackVerdict verdict = co_await Check(*key, request);
    switch (verdict.kind) {
      case Kind::kBadSignature:
        co_return Refuse("签名无效", appid, version);
      case Kind::kNotJson:
        co_return Malformed("签名正确但正文不是 JSON，AppID " + std::string(appid),
                            http::status::bad_request, version);
      case Kind::kUnknownOp:
        // Authentic, so acknowledged (a retry would bring the same); but nothing to relay.
        parts_.state.NoteMalformed(
            "未知的 op " + Printable(verdict.detail) + "，AppID " + std::string(appid), peer_);
        break;
      case Kind::kIncompleteValidation:
        co_return Malformed("验证请求缺少 plain_token 或 event_ts，AppID " + std::string(appid),
                            http::status::bad_request, version);
      case Kind::kValidation:
        co_return MakeResponse(http::status::ok, verdict.detail, version);
      case Kind::kOther:
        break;
      case Kind::kDispatch:
        // With a sink, it drops a repeated id (for the whole group of receivers on the bus).
        if (parts_.sink != nullptr) co_return co_await Publish(*request, verdict.detail);
        parts_.relay.Take(std::string(appid), verdict.detail, request->body(), now);
        break;
    }
    co_return MakeResponse(http::status::ok, kAck, version);
  }

  // The verdict of the verify pool; made on this thread when the pool takes no work (it is
  // stopping) or has not got to it in time (it dropped the task while stopping).
  awaitable<CallbackVerdict> Check(const SigningKey& key, std::shared_ptr<const Request> request) {
    auto check = [key, request] {
      return CheckCallback(key, (*request)["X-Signature-Timestamp"], request->body(),
                           (*request)["X-Signature-Ed25519"]);
    };
    auto verdict = std::make_shared<Awaited<CallbackVerdict>>(co_await asio::this_coro::executor);
    if (parts_.verify == nullptr ||
        !parts_.verify->Post([check, verdict] { verdict->Finish(check()); })) {
      co_return check();
    }
    std::optional<CallbackVerdict> made = co_await verdict->Wait(kRequestTimeout);
    co_return made ? std::move(*made) : check();
  }

  // Hands the dispatch to the sink; the acknowledgement says whether it is stored.
  awaitable<Response> Publish(const Request& request, std::string event_id) {
    auto stored = std::make_shared<Awaited<PublishOutcome>>(co_await asio::this_coro::executor);
    const bool queued = parts_.sink->Publish(
        std::string(request["X-Bot-Appid"]), std::move(event_id), request.body(),
        [stored](PublishOutcome outcome) { stored->Finish(outcome); });
    std::optional<PublishOutcome> outcome;
    if (queued) outcome = co_await stored->Wait(kPublishTimeout);
    SharedState::Counters& counters = parts_.state.counters();
    if (outcome.value_or(PublishOutcome::kUnavailable) == PublishOutcome::kUnavailable) {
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
