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
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "bus/publisher.h"
#include "gateway/protocol.h"
#include "gateway/webhook/signature.h"
#include "support/json.h"
#include "support/log_limit.h"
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
// Between two tries to accept while no descriptor is free: the open connections run meanwhile.
constexpr std::chrono::milliseconds kAcceptPause{100};
// At most one line per kind of bad request in this time.
constexpr std::chrono::seconds kBadRequestLogPeriod{10};
// The early forgetting of event ids is reported at most this often.
constexpr std::chrono::seconds kForgetLogPeriod{60};
// What one remembered event id costs besides its text: its queue slot, its index node and bucket.
constexpr std::size_t kRecentIdOverhead = 128;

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

// "64 MiB", or bytes below one MiB.
std::string SizeText(std::size_t bytes) {
  return bytes >= (1 << 20) && bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                                      : std::to_string(bytes) + " 字节";
}

// A header value fit for a log line: printable ASCII only, at most 64 characters.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 64)) out += c >= 0x20 && c < 0x7f ? c : '?';
  if (text.size() > 64) out += "…";
  return out;
}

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

// Event ids of every bot seen within the window, oldest first, so that a callback the platform
// sends again is relayed once. Bounded by bytes: past the bound the oldest ids go early, and
// `forgotten` counts those that went before their time. I/O thread only.
class RecentIds {
 public:
  explicit RecentIds(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // True when this bot's id was seen within the window; otherwise remembers it.
  bool Repeated(std::string_view appid, std::string_view id, std::int64_t now) {
    while (!order_.empty() && order_.front().at < now - kDuplicateWindowSeconds) PopOldest();
    std::string key;
    key.reserve(appid.size() + 1 + id.size());
    key.append(appid).append(1, '\n').append(id);
    if (index_.contains(key)) return true;
    const std::size_t cost = key.size() + kRecentIdOverhead;
    while (!order_.empty() && bytes_ + cost > max_bytes_) {
      PopOldest();
      ++forgotten_;
    }
    order_.push_back(Seen{now, std::move(key)});
    // A deque keeps its elements in place, so the index may point into them.
    index_.insert(order_.back().key);
    bytes_ += cost;
    return false;
  }

  // Ids forgotten before their window ended, since the last call.
  std::uint64_t TakeForgotten() { return std::exchange(forgotten_, 0); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Seen {
    std::int64_t at;  // unix seconds
    std::string key;  // appid '\n' id
  };
  void PopOldest() {
    bytes_ -= order_.front().key.size() + kRecentIdOverhead;
    index_.erase(order_.front().key);
    order_.pop_front();
  }

  const std::size_t max_bytes_;
  std::deque<Seen> order_;
  std::unordered_set<std::string_view> index_;
  std::size_t bytes_ = 0;
  std::uint64_t forgotten_ = 0;
};

// One bot's queue. I/O thread only; never erased, so references stay valid.
struct Channel {
  std::deque<Frame> frames;
  std::size_t bytes = 0;  // of the frames' texts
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

// A positive whole number of section "webhook"; fallback when missing or not one.
std::size_t SizeSetting(const support::Settings& settings, support::SettingId key,
                        std::size_t fallback) {
  const std::string text = settings.Get(key);
  std::size_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  return failure == std::errc() && end == text.data() + text.size() && value > 0 ? value
                                                                                 : fallback;
}

}  // namespace

std::optional<ReceiverOptions> ReceiverOptionsFromSettings(const support::Settings& settings,
                                                           std::string* error,
                                                           std::string_view listen_option) {
  if (error) error->clear();
  const std::string listen = listen_option.empty()
                                 ? settings.Get(support::SettingId::kWebhookListen)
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
  options.queue_limit =
      SizeSetting(settings, support::SettingId::kWebhookQueue, kDefaultQueueLimit);
  options.queue_bytes =
      SizeSetting(settings, support::SettingId::kWebhookQueueBytes, kDefaultQueueBytes);
  options.dedup_bytes =
      SizeSetting(settings, support::SettingId::kWebhookDedupBytes, kDefaultDedupBytes);
  options.cert_file = settings.Get(support::SettingId::kWebhookCert);
  options.key_file = settings.Get(support::SettingId::kWebhookKey);
  std::string bus_error;
  options.bus = bus::BusOptionsFromSettings(settings, {}, &bus_error);
  if (!bus_error.empty()) {
    if (error) *error = bus_error;
    return std::nullopt;
  }
  return options;
}

struct Receiver::Impl {
  explicit Impl(ReceiverOptions opts)
      : options(std::move(opts)), recent(options.dedup_bytes) {}

  ReceiverOptions options;
  // I/O thread only.
  std::unordered_map<std::string, Channel> channels;  // by AppID
  RecentIds recent;
  support::LogLimit refusal_log{kBadRequestLogPeriod};
  support::LogLimit malformed_log{kBadRequestLogPeriod};
  support::LogLimit forget_log{kForgetLogPeriod};
  std::uint64_t forgotten_unreported = 0;
  bool accept_paused = false;
  std::uint64_t accept_failures = 0;  // in the current pause
  struct CachedKey {
    std::string secret;
    SigningKey key;
  };
  std::unordered_map<std::string, CachedKey> keys;  // by AppID

  std::atomic<std::uint64_t> accepted{0}, refused{0}, delivered{0}, dropped{0}, duplicates{0},
      retries{0}, malformed{0}, forgotten{0};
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
  void Alert(std::string line) {
    if (options.alert) {
      options.alert(std::move(line));
    } else {
      Log(std::move(line));
    }
  }
  void LogLimited(support::LogLimit& limit, std::string line) {
    if (auto admitted = limit.Line(std::move(line))) Log(std::move(*admitted));
  }

  // A request answered 401. The AppID is the caller's claim, shown as printable text only.
  Response Refuse(std::string_view why, std::string_view appid, std::string_view peer,
                  unsigned version) {
    refused.fetch_add(1, std::memory_order_relaxed);
    LogLimited(refusal_log, "WebHook 回调被拒绝（401，" + std::string(why) + "）：AppID " +
                                Printable(appid) + "，来自 " + std::string(peer));
    return MakeResponse(http::status::unauthorized, {}, version);
  }
  // A request that is not a callback we can take (answered, or its connection cut).
  void NoteMalformed(std::string_view why, std::string_view peer) {
    malformed.fetch_add(1, std::memory_order_relaxed);
    LogLimited(malformed_log, "WebHook 收到无法处理的请求（" + std::string(why) + "），来自 " +
                                  std::string(peer));
  }
  Response Malformed(std::string_view why, std::string_view peer, http::status status,
                     unsigned version) {
    NoteMalformed(why, peer);
    return MakeResponse(status, {}, version);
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
    const std::size_t byte_limit = std::max(options.queue_bytes, kMaxBodyBytes);
    while (!channel.frames.empty() &&
           (channel.frames.size() >= limit || channel.bytes + body.size() > byte_limit)) {
      channel.bytes -= channel.frames.front().text.size();
      channel.frames.pop_front();
      dropped.fetch_add(1, std::memory_order_relaxed);
      if (channel.dropped_unreported++ == 0) {
        Log("WebHook 机器人 " + appid + " 的事件队列已满（" + std::to_string(limit) + " 条或 " +
            SizeText(byte_limit) + "），正在丢弃最早的事件");
      }
    }
    channel.bytes += body.size();
    channel.frames.push_back(Frame{channel.next_seq++, std::move(body)});
    accepted.fetch_add(1, std::memory_order_relaxed);
    if (channel.link) channel.link->wake.cancel();
  }

  // `publish` is set (to the event id) when the dispatch is to be handed to the bus; the
  // response is then the caller's to make.
  // `publish` is set (to the event id) when the dispatch is to be handed to the bus; the
  // response is then the caller's to make. `peer` names the client in log lines.
  Response HandleCallback(const http::request<http::string_body>& request,
                          std::optional<std::string>* publish, std::string_view peer = {}) {
    const unsigned version = request.version();
    if (request.method() != http::verb::post) {
      return Malformed("方法 " + Printable(request.method_string()), peer,
                       http::status::method_not_allowed, version);
    }
    const std::string_view appid = request["X-Bot-Appid"];
    const std::string_view timestamp = request["X-Signature-Timestamp"];
    const std::string_view signature = request["X-Signature-Ed25519"];
    const SigningKey* key = appid.empty() ? nullptr : KeyOf(appid);
    const std::int64_t now = options.now ? options.now() : SystemNow();
    if (key == nullptr) return Refuse("未知的 AppID", appid, peer, version);
    if (!TimestampIsFresh(timestamp, now)) return Refuse("时间戳无效或过期", appid, peer, version);
    if (!key->Verify(timestamp, request.body(), signature)) {
      return Refuse("签名无效", appid, peer, version);
    }
    support::JsonDocument body;
    if (!body.Parse(request.body(), support::ParseMode::kRaw)) {
      return Malformed("签名正确但正文不是 JSON，AppID " + std::string(appid), peer,
                       http::status::bad_request, version);
    }
    const std::optional<OpCode> op = OpOf(body);
    if (!op) {
      // Authentic, so acknowledged (a retry would bring the same); but nothing to relay.
      NoteMalformed("未知的 op " + Printable(body.Serialize("op")) + "，AppID " + std::string(appid),
                    peer);
      return MakeResponse(http::status::ok, kAck, version);
    }
    if (*op == OpCode::kValidation) {
      const auto answer = ValidationAnswer(*key, request.body());
      if (!answer) {
        return Malformed("验证请求缺少 plain_token 或 event_ts，AppID " + std::string(appid), peer,
                         http::status::bad_request, version);
      }
      return MakeResponse(http::status::ok, *answer, version);
    }
    if (*op != OpCode::kDispatch) return MakeResponse(http::status::ok, kAck, version);
    // With the bus on, Redis drops a repeated id for the whole group of receivers.
    if (publisher) {
      *publish = body.GetText("id");
      return MakeResponse(http::status::ok, {}, version);
    }
    // A retry carries the same "id": acknowledged again, relayed once.
    const std::string id = body.GetText("id");
    const bool repeated = !id.empty() && recent.Repeated(appid, id, now);
    if (const std::uint64_t early = recent.TakeForgotten(); early > 0) {
      forgotten.fetch_add(early, std::memory_order_relaxed);
      forgotten_unreported += early;
      if (forget_log.Admit()) {
        Log("WebHook 事件 id 的去重记录已达上限（" + SizeText(options.dedup_bytes) +
            "），提前遗忘了 " + std::to_string(std::exchange(forgotten_unreported, 0)) +
            " 个未满五分钟的 id：它们的重发可能被再次转发");
      }
    }
    if (repeated) {
      duplicates.fetch_add(1, std::memory_order_relaxed);
    } else {
      Enqueue(std::string(appid), request.body());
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
    std::string peer = "?";
    if (const auto remote = beast::get_lowest_layer(stream).socket().remote_endpoint(ec); !ec) {
      peer = remote.address().to_string() + ":" + std::to_string(remote.port());
    }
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
          NoteMalformed(ec.message(), peer);
        }
        co_return;
      }
      http::request<http::string_body> request = parser.release();
      if (websocket::is_upgrade(request)) {
        beast::get_lowest_layer(stream).expires_never();
        co_await ServeRelay(std::move(stream), std::move(request));
        co_return;
      }
      std::optional<std::string> publish;
      Response response = HandleCallback(request, &publish, peer);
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
    asio::steady_timer pause(io);
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors (EMFILE, ENFILE) or buffers: the connection waits in the backlog and
        // the listener stays readable, so trying again at once would spin. Wait, serving the
        // connections already open, and try again.
        if (!accept_paused) {
          Alert("WebHook 接收服务暂时无法接受新连接（" + ec.message() + "），每 " +
                std::to_string(kAcceptPause.count()) + " 毫秒重试；已建立的连接照常服务");
        }
        accept_paused = true;
        ++accept_failures;
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      if (accept_paused) {
        Log("WebHook 接收服务恢复接受新连接（暂停期间重试了 " +
            std::to_string(std::exchange(accept_failures, 0)) + " 次）");
        accept_paused = false;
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
    bus::PublisherOptions publisher;
    publisher.bus = *impl->options.bus;
    publisher.queue_limit = impl->options.queue_limit;
    publisher.queue_bytes = impl->options.queue_bytes;
    publisher.log = [raw = impl.get()](std::string line) { raw->Log(std::move(line)); };
    publisher.alert = [raw = impl.get()](std::string line) { raw->Alert(std::move(line)); };
    impl->publisher = std::make_unique<bus::Publisher>(std::move(publisher));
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
  return ReceiverStats{impl_->accepted.load(),  impl_->refused.load(),   impl_->delivered.load(),
                       impl_->dropped.load(),   impl_->duplicates.load(), impl_->retries.load(),
                       impl_->malformed.load(), impl_->forgotten.load()};
}

}  // namespace ruda::gateway::webhook
