#include "gateway/webhook/receiver.h"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <chrono>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "bus/publisher.h"
#include "gateway/webhook/signature.h"
#include "support/json.h"
#include "support/settings.h"

namespace ruda::gateway::webhook {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

// Time a client has for its TLS handshake, and for one whole request once it starts sending.
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxRelayMessageBytes = 64 * 1024;
constexpr std::string_view kRelayPrefix = "/ws/";
constexpr std::string_view kAck = R"({"op":12,"d":0})";
constexpr std::string_view kHeartbeatAck = R"({"op":11})";
// How long a callback waits for Redis before it is answered "send again" (the platform gives a
// callback about three seconds).
constexpr std::chrono::milliseconds kPublishTimeout{2000};

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length of a client secret is no secret worth hiding; the bytes are.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Frame {
  std::uint64_t seq = 0;
  std::string text;
};

// The relay client currently attached to a bot. I/O thread only.
struct Link {
  explicit Link(asio::any_io_executor executor) : wake(executor) {}
  asio::steady_timer wake;          // cancelled whenever there is something to write
  std::deque<std::string> control;  // answers to the client's own frames, sent first
  std::function<void()> close;      // ends the connection (used when replaced)
  bool closed = false;
};

// One bot's queue. I/O thread only; never erased, so references stay valid.
// Event ids seen lately, oldest first, so that a callback the platform sends again is relayed once.
struct RecentIds {
  std::deque<std::pair<std::int64_t, std::string>> order;  // (unix seconds, id)
  std::unordered_set<std::string> ids;

  // True when id was seen within the window; otherwise remembers it.
  bool Repeated(const std::string& id, std::int64_t now) {
    while (!order.empty() && (order.front().first < now - kDuplicateWindowSeconds ||
                              order.size() >= kDuplicateIdsPerBot)) {
      ids.erase(order.front().second);
      order.pop_front();
    }
    if (!ids.insert(id).second) return true;
    order.emplace_back(now, id);
    return false;
  }
};

struct Channel {
  std::deque<Frame> frames;
  RecentIds recent;
  std::uint64_t next_seq = 0;
  std::uint64_t dropped_unreported = 0;
  std::shared_ptr<Link> link;
};

using Response = http::response<http::string_body>;

Response MakeResponse(http::status status, std::string_view body, unsigned version) {
  Response response{status, version};
  response.set(http::field::server, "ruda");
  if (!body.empty()) response.set(http::field::content_type, "application/json");
  response.body() = std::string(body);
  return response;
}

}  // namespace

std::optional<ReceiverOptions> ReceiverOptionsFromSettings(const support::Settings& settings,
                                                           std::string* error,
                                                           std::string_view listen_option) {
  if (error) error->clear();
  const std::string listen = listen_option.empty() ? settings.Get(kListenKey, kWebhookSection)
                                                   : std::string(listen_option);
  if (listen.empty()) return std::nullopt;
  ReceiverOptions options;
  std::string_view port_text = listen;
  if (const auto colon = listen.rfind(':'); colon != std::string::npos) {
    options.host = listen.substr(0, colon);
    if (options.host.size() >= 2 && options.host.front() == '[' && options.host.back() == ']') {
      options.host = options.host.substr(1, options.host.size() - 2);
    }
    port_text = std::string_view(listen).substr(colon + 1);
  }
  unsigned port = 0;
  const auto [rest, failure] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (failure != std::errc() || rest != port_text.data() + port_text.size() || port > 65535 ||
      options.host.empty()) {
    if (error) *error = "invalid listen address: " + listen;
    return std::nullopt;
  }
  options.port = static_cast<std::uint16_t>(port);
  const std::string queue = settings.Get(kQueueKey, kWebhookSection);
  std::size_t limit = 0;
  const auto [queue_end, queue_failure] =
      std::from_chars(queue.data(), queue.data() + queue.size(), limit);
  options.queue_limit =
      queue_failure == std::errc() && queue_end == queue.data() + queue.size() && limit > 0
          ? limit
          : kDefaultQueueLimit;
  options.cert_file = settings.Get(kCertKey, kWebhookSection);
  options.key_file = settings.Get(kKeyKey, kWebhookSection);
  std::string bus_error;
  options.bus = bus::BusOptionsFromSettings(settings, {}, &bus_error);
  if (!bus_error.empty()) {
    if (error) *error = bus_error;
    return std::nullopt;
  }
  return options;
}

struct Receiver::Impl {
  explicit Impl(ReceiverOptions opts) : options(std::move(opts)) {}

  ReceiverOptions options;
  // I/O thread only.
  std::unordered_map<std::string, Channel> channels;  // by AppID
  struct CachedKey {
    std::string secret;
    SigningKey key;
  };
  std::unordered_map<std::string, CachedKey> keys;  // by AppID

  std::atomic<std::uint64_t> accepted{0}, refused{0}, delivered{0}, dropped{0}, duplicates{0},
      retries{0};
  std::uint16_t port = 0;

  std::unique_ptr<ssl::context> tls;  // outlives the streams that use it
  // Declared after the state its handlers touch, so it is destroyed first.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  bool stopped = false;
  // Declared after io: its thread posts to io, and it is stopped and destroyed first.
  std::unique_ptr<bus::Publisher> publisher;

  // A dispatch waiting for the bus; shared with the publisher's completion.
  struct Publication {
    explicit Publication(asio::any_io_executor executor) : done(executor) {}
    asio::steady_timer done;  // cancelled when the outcome is known
    std::optional<bus::PublishResult> result;
  };

  void Log(std::string line) {
    if (options.log) options.log(std::move(line));
  }

  std::vector<WebhookBot> Bots() {
    return options.bots ? options.bots() : std::vector<WebhookBot>{};
  }

  // The key of a known AppID, made once per secret.
  const SigningKey* KeyOf(std::string_view appid) {
    for (WebhookBot& bot : Bots()) {
      if (bot.appid != appid || bot.secret.empty()) continue;
      auto found = keys.find(bot.appid);
      if (found != keys.end() && ConstantTimeEquals(found->second.secret, bot.secret)) {
        return &found->second.key;
      }
      auto key = SigningKey::FromSecret(bot.secret);
      if (!key) return nullptr;
      keys.insert_or_assign(bot.appid, CachedKey{std::move(bot.secret), std::move(*key)});
      return &keys.find(std::string(appid))->second.key;
    }
    return nullptr;
  }

  // The AppID whose secret this is; every candidate is compared in full.
  std::optional<std::string> AppIdOfSecret(std::string_view secret) {
    std::optional<std::string> match;
    for (WebhookBot& bot : Bots()) {
      if (!bot.secret.empty() && ConstantTimeEquals(bot.secret, secret) && !match) {
        match = std::move(bot.appid);
      }
    }
    return match;
  }

  void Enqueue(const std::string& appid, std::string body) {
    Channel& channel = channels[appid];
    const std::size_t limit = std::max<std::size_t>(options.queue_limit, 1);
    while (channel.frames.size() >= limit) {
      channel.frames.pop_front();
      dropped.fetch_add(1, std::memory_order_relaxed);
      if (channel.dropped_unreported++ == 0) {
        Log("WebHook 机器人 " + appid + " 的事件队列已满（" + std::to_string(limit) +
            " 条），正在丢弃最早的事件");
      }
    }
    channel.frames.push_back(Frame{channel.next_seq++, std::move(body)});
    accepted.fetch_add(1, std::memory_order_relaxed);
    if (channel.link) channel.link->wake.cancel();
  }

  // `publish` is set (to the event id) when the dispatch is to be handed to the bus; the
  // response is then the caller's to make.
  Response HandleCallback(const http::request<http::string_body>& request,
                          std::optional<std::string>* publish) {
    const unsigned version = request.version();
    if (request.method() != http::verb::post) {
      return MakeResponse(http::status::method_not_allowed, {}, version);
    }
    const std::string_view appid = request["X-Bot-Appid"];
    const std::string_view timestamp = request["X-Signature-Timestamp"];
    const std::string_view signature = request["X-Signature-Ed25519"];
    const SigningKey* key = appid.empty() ? nullptr : KeyOf(appid);
    const std::int64_t now = options.now ? options.now() : SystemNow();
    if (key == nullptr || !TimestampIsFresh(timestamp, now) ||
        !key->Verify(timestamp, request.body(), signature)) {
      refused.fetch_add(1, std::memory_order_relaxed);
      return MakeResponse(http::status::unauthorized, {}, version);
    }
    support::JsonDocument body;
    if (!body.Parse(request.body(), support::ParseMode::kRaw)) {
      return MakeResponse(http::status::bad_request, {}, version);
    }
    const std::int32_t op = body.GetInt("op");
    if (op == 13) {
      const auto answer = ValidationAnswer(*key, request.body());
      if (!answer) return MakeResponse(http::status::bad_request, {}, version);
      return MakeResponse(http::status::ok, *answer, version);
    }
    // With the bus on, Redis drops a repeated id for the whole group of receivers.
    if (op == 0 && publisher) {
      *publish = body.GetText("id");
      return MakeResponse(http::status::ok, {}, version);
    }
    if (op == 0) {
      // A retry carries the same "id": acknowledged again, relayed once.
      const std::string id = body.GetText("id");
      Channel& channel = channels[std::string(appid)];
      if (!id.empty() && channel.recent.Repeated(id, now)) {
        duplicates.fetch_add(1, std::memory_order_relaxed);
      } else {
        Enqueue(std::string(appid), request.body());
      }
    }
    return MakeResponse(http::status::ok, kAck, version);
  }

  // Appends the dispatch to its bot's stream; the acknowledgement says whether it is there.
  awaitable<Response> Publish(const http::request<http::string_body>& request,
                              std::string event_id) {
    auto publication = std::make_shared<Publication>(io.get_executor());
    publication->done.expires_after(kPublishTimeout);
    const bool queued =
        publisher->Publish(std::string(request["X-Bot-Appid"]), std::move(event_id), request.body(),
                           [this, publication](bus::PublishResult result) {
                             asio::post(io, [publication, result] {
                               publication->result = result;
                               publication->done.cancel();
                             });
                           });
    if (queued) {
      beast::error_code ec;
      co_await publication->done.async_wait(redirect_error(use_awaitable, ec));
    }
    const bus::PublishResult result =
        publication->result.value_or(bus::PublishResult::kUnavailable);
    if (result == bus::PublishResult::kUnavailable) {
      retries.fetch_add(1, std::memory_order_relaxed);
      co_return MakeResponse(http::status::ok, kRetryAck, request.version());
    }
    if (result == bus::PublishResult::kAppended) accepted.fetch_add(1, std::memory_order_relaxed);
    co_return MakeResponse(http::status::ok, kAck, request.version());
  }

  template <class Stream>
  awaitable<void> ServeConnection(Stream stream) {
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
      if (ec) co_return;
      http::request<http::string_body> request = parser.release();
      if (websocket::is_upgrade(request)) {
        beast::get_lowest_layer(stream).expires_never();
        co_await ServeRelay(std::move(stream), std::move(request));
        co_return;
      }
      std::optional<std::string> publish;
      Response response = HandleCallback(request, &publish);
      if (publish) response = co_await Publish(request, std::move(*publish));
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(stream, response, redirect_error(use_awaitable, ec));
      if (ec || !response.keep_alive()) break;
    }
    beast::get_lowest_layer(stream).close();
  }

  template <class Stream>
  awaitable<void> ServeRelay(Stream stream, http::request<http::string_body> request) {
    const std::string_view target = request.target();
    std::optional<std::string> appid;
    if (target.starts_with(kRelayPrefix)) appid = AppIdOfSecret(target.substr(kRelayPrefix.size()));
    beast::error_code ec;
    if (!appid) {
      // The target holds a secret: it is not logged.
      Response response = MakeResponse(http::status::forbidden, {}, request.version());
      response.keep_alive(false);
      response.prepare_payload();
      beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
      co_await http::async_write(stream, response, redirect_error(use_awaitable, ec));
      beast::get_lowest_layer(stream).close();
      co_return;
    }
    using Socket = websocket::stream<Stream>;
    auto ws = std::make_shared<Socket>(std::move(stream));
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws->read_message_max(kMaxRelayMessageBytes);
    co_await ws->async_accept(request, redirect_error(use_awaitable, ec));
    if (ec) co_return;

    Channel& channel = channels[*appid];
    auto link = std::make_shared<Link>(io.get_executor());
    link->close = [weak = std::weak_ptr<Socket>(ws)] {
      if (auto socket = weak.lock()) {
        beast::error_code ignored;
        beast::get_lowest_layer(*socket).socket().close(ignored);
      }
    };
    if (channel.link) {
      channel.link->closed = true;
      channel.link->wake.cancel();
      channel.link->close();
    }
    channel.link = link;
    Log("WebHook 转发客户端已连接：机器人 " + *appid + "，待发 " +
        std::to_string(channel.frames.size()) + " 条");
    if (channel.dropped_unreported > 0) {
      Log("WebHook 机器人 " + *appid + " 的事件队列满，已丢弃最早的事件 " +
          std::to_string(channel.dropped_unreported) + " 条");
      channel.dropped_unreported = 0;
    }
    asio::co_spawn(io, WriteRelay(ws, link, channel), asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
      co_await ws->async_read(buffer, redirect_error(use_awaitable, ec));
      if (ec) break;
      support::JsonDocument frame;
      if (frame.Parse(beast::buffers_to_string(buffer.data()), support::ParseMode::kRaw) &&
          frame.GetInt("op") == 1) {
        link->control.emplace_back(kHeartbeatAck);
        link->wake.cancel();
      }
      buffer.clear();
    }
    link->closed = true;
    link->wake.cancel();
    if (channel.link == link) {
      channel.link.reset();
      Log("WebHook 转发客户端已断开：机器人 " + *appid);
    }
  }

  template <class Socket>
  awaitable<void> WriteRelay(std::shared_ptr<Socket> ws, std::shared_ptr<Link> link,
                             Channel& channel) {
    beast::error_code ec;
    ws->text(true);
    while (!link->closed) {
      if (!link->control.empty()) {
        const std::string text = std::move(link->control.front());
        link->control.pop_front();
        co_await ws->async_write(asio::buffer(text), redirect_error(use_awaitable, ec));
        if (ec) break;
        continue;
      }
      if (channel.link != link) break;
      if (channel.frames.empty()) {
        link->wake.expires_at(asio::steady_timer::time_point::max());
        co_await link->wake.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      // Written from a copy and removed only afterwards: a broken write leaves it queued.
      const Frame frame = channel.frames.front();
      co_await ws->async_write(asio::buffer(frame.text), redirect_error(use_awaitable, ec));
      if (ec) break;
      if (!channel.frames.empty() && channel.frames.front().seq == frame.seq) {
        channel.frames.pop_front();
      }
      delivered.fetch_add(1, std::memory_order_relaxed);
    }
    link->close();
  }

  awaitable<void> Accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      if (tls) {
        asio::co_spawn(io,
                       ServeConnection(beast::ssl_stream<beast::tcp_stream>(
                           beast::tcp_stream(std::move(socket)), *tls)),
                       asio::detached);
      } else {
        asio::co_spawn(io, ServeConnection(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }
};

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Receiver> Receiver::Start(ReceiverOptions options, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<Receiver> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  auto impl = std::make_unique<Impl>(std::move(options));
  const bool want_tls = !impl->options.cert_file.empty() || !impl->options.key_file.empty();
  if (want_tls) {
    if (impl->options.cert_file.empty() || impl->options.key_file.empty()) {
      return fail("[webhook] cert and key must be set together");
    }
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain_file(impl->options.cert_file, ec);
    if (!ec) impl->tls->use_private_key_file(impl->options.key_file, ssl::context::pem, ec);
    if (ec) return fail("cannot load the WebHook certificate or key: " + ec.message());
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl->options.host, ec);
  if (ec) return fail("invalid WebHook listen address " + impl->options.host);
  const tcp::endpoint endpoint(address, impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("cannot listen on " + impl->options.host + ":" +
                std::to_string(impl->options.port) + ": " + ec.message());
  }
  impl->port = impl->acceptor.local_endpoint().port();
  if (impl->options.bus) {
    impl->publisher = std::make_unique<bus::Publisher>(
        *impl->options.bus, [raw = impl.get()](std::string line) { raw->Log(std::move(line)); },
        impl->options.queue_limit);
  }
  asio::co_spawn(impl->io, impl->Accept(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (...) {
        // A handler's exception must not end the receiver; carry on with the next one.
      }
    }
  });
  return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

Receiver::~Receiver() { Stop(); }

void Receiver::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Its completions post to the stopped io_context, which only discards them.
  if (impl_->publisher) impl_->publisher->Stop();
  // The I/O thread is gone: close what is open here, before the pending handlers are destroyed.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& [appid, channel] : impl_->channels) {
    if (channel.link) channel.link->close();
    channel.link.reset();
  }
}

std::uint16_t Receiver::port() const { return impl_->port; }
bool Receiver::tls() const { return impl_->tls != nullptr; }

ReceiverStats Receiver::stats() const {
  return ReceiverStats{impl_->accepted.load(), impl_->refused.load(),    impl_->delivered.load(),
                       impl_->dropped.load(),  impl_->duplicates.load(), impl_->retries.load()};
}

}  // namespace ruda::gateway::webhook
