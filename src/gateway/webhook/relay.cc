/*
 * Takes each dispatch through Take, which drops event ids seen lately via RecentIds and otherwise
 * appends the body to its bot's Channel with Enqueue. ServeStream upgrades a relay request whose
 * path holds a known client secret, attaches a fresh Link to that bot's Channel, spawns Write to
 * drain the queue, and itself reads the client's frames to answer heartbeats. The channel map and
 * each Link's `wake` timer are the shared state: a producer cancels the timer to rouse a waiting
 * writer. A Channel outlives any Link, so queued frames wait for the next client. Everything runs
 * on the receiver's one I/O thread, so no locks are taken.
 */
#include "gateway/webhook/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "gateway/protocol.h"
#include "support/json.h"

namespace ruda::gateway::webhook {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

// A client message larger than this makes async_read fail, which ends the read loop and the
// connection.
constexpr std::size_t kMaxRelayMessageBytes = 64 * 1024;
constexpr std::string_view kRelayPrefix = "/ws/";
constexpr std::string_view kHeartbeatAck = R"({"op":11})";
// The early forgetting of event ids is reported at most this often.
constexpr std::chrono::seconds kForgetLogPeriod{60};
// What one remembered event id costs besides its text: its queue slot, its index node and bucket.
constexpr std::size_t kRecentIdOverhead = 128;

}  // namespace

// Event ids of every bot seen within the window, oldest first. Bounded by bytes: past the bound
// the oldest ids go early, and `forgotten` counts those that went before their time.
class Relay::RecentIds {
 public:
  // With max_bytes 0 every new id pushes out all older ones, since the eviction loop runs until
  // the deque is empty.
  explicit RecentIds(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // True when this bot's id was seen within the window; otherwise remembers it.
  bool Repeated(std::string_view appid, std::string_view id, std::int64_t now) {
    while (!order_.empty() && order_.front().at < now - kDuplicateWindowSeconds) PopOldest();
    // The newline joins AppID and id, so two bots that send the same id are remembered apart.
    std::string key;
    key.reserve(appid.size() + 1 + id.size());
    key.append(appid).append(1, '\n').append(id);
    // A repeat does not refresh the stored time, so the window runs from the first sighting: seen
    // at 100 and again at 350, it is forgotten after 400, not 650.
    if (index_.contains(key)) return true;
    const std::size_t cost = key.size() + kRecentIdOverhead;
    // When the deque empties, the id is stored even if its cost alone exceeds max_bytes.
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

 private:
  struct Seen {
    std::int64_t at;  // unix seconds
    std::string key;  // appid '\n' id
  };
  // Must subtract exactly the cost added in Repeated, or `bytes_` drifts from the true total.
  void PopOldest() {
    bytes_ -= order_.front().key.size() + kRecentIdOverhead;
    // The index entry is a view of this very string, so it has to go before pop_front destroys the
    // string.
    index_.erase(order_.front().key);
    order_.pop_front();
  }

  const std::size_t max_bytes_;
  std::deque<Seen> order_;
  std::unordered_set<std::string_view> index_;
  std::size_t bytes_ = 0;
  std::uint64_t forgotten_ = 0;
};

Relay::Relay(SharedState& state, RelayLimits limits)
    : state_(state),
      limits_(limits),
      recent_(std::make_unique<RecentIds>(limits.dedup_bytes)),
      forget_log_(kForgetLogPeriod) {}

Relay::~Relay() = default;

void Relay::Take(const std::string& appid, std::string_view event_id, std::string body,
                 std::int64_t now) {
  SharedState::Counters& counters = state_.counters();
  // A retry carries the same "id": acknowledged again, relayed once.
  const bool repeated = !event_id.empty() && recent_->Repeated(appid, event_id, now);
  // Drained on every Take; the counter rises at once, while the log line is rate-limited and
  // reports the total held back since the last line.
  if (const std::uint64_t early = recent_->TakeForgotten(); early > 0) {
    counters.forgotten.fetch_add(early, std::memory_order_relaxed);
    forgotten_unreported_ += early;
    if (forget_log_.Admit()) {
      state_.Log("WebHook 事件 id 的去重记录已达上限（" + SizeText(limits_.dedup_bytes) +
                 "），提前遗忘了 " + std::to_string(std::exchange(forgotten_unreported_, 0)) +
                 " 个未满五分钟的 id：它们的重发可能被再次转发");
    }
  }
  if (repeated) {
    counters.duplicates.fetch_add(1, std::memory_order_relaxed);
  } else {
    Enqueue(appid, std::move(body));
  }
}

void Relay::Enqueue(const std::string& appid, std::string body) {
  // Creates the bot's channel on its first dispatch; channels are never erased.
  Channel& channel = channels_[appid];
  // Limits of zero are raised so one frame, and one body of kMaxBodyBytes, always fit.
  const std::size_t limit = std::max<std::size_t>(limits_.queue_limit, 1);
  const std::size_t byte_limit = std::max(limits_.queue_bytes, kMaxBodyBytes);
  // Oldest frames go until both limits hold, e.g. limit 3 with 3 queued drops one before the push.
  // An empty queue takes the body whatever its size.
  while (!channel.frames.empty() &&
         (channel.frames.size() >= limit || channel.bytes + body.size() > byte_limit)) {
    channel.bytes -= channel.frames.front().text.size();
    channel.frames.pop_front();
    state_.counters().dropped.fetch_add(1, std::memory_order_relaxed);
    // Logged only when the count was zero, so once per run of drops; a connecting client reports
    // and resets the count.
    if (channel.dropped_unreported++ == 0) {
      state_.Log("WebHook 机器人 " + appid + " 的事件队列已满（" + std::to_string(limit) +
                 " 条或 " + SizeText(byte_limit) + "），正在丢弃最早的事件");
    }
  }
  channel.bytes += body.size();
  // The sequence number lets Write tell whether the front it wrote is still the front.
  channel.frames.push_back(Frame{channel.next_seq++, std::move(body)});
  state_.counters().accepted.fetch_add(1, std::memory_order_relaxed);
  // Wakes a writer waiting on the timer; it finds the new frame on its next pass.
  if (channel.link) channel.link->wake.cancel();
}

awaitable<void> Relay::Serve(beast::tcp_stream stream, Request request) {
  return ServeStream(std::move(stream), std::move(request));
}

awaitable<void> Relay::Serve(beast::ssl_stream<beast::tcp_stream> stream, Request request) {
  return ServeStream(std::move(stream), std::move(request));
}

template <class Stream>
awaitable<void> Relay::ServeStream(Stream stream, Request request) {
  const std::string_view target = request.target();
  std::optional<std::string> appid;
  if (target.starts_with(kRelayPrefix)) {
    // Everything after the prefix, query included, is compared as the secret.
    appid = state_.AppIdOfSecret(target.substr(kRelayPrefix.size()));
  }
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
  // Beast's suggested server timeouts cover the handshake and idle pings on the relay connection.
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws->read_message_max(kMaxRelayMessageBytes);
  co_await ws->async_accept(request, redirect_error(use_awaitable, ec));
  if (ec) co_return;

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A client may connect before any dispatch, creating an empty channel here.
  Channel& channel = channels_[*appid];
  auto link = std::make_shared<Link>(executor);
  // The weak pointer keeps the closer from holding the socket alive; closing the TCP socket makes
  // the pending read and write fail.
  link->close = [weak = std::weak_ptr<Socket>(ws)] {
    if (auto socket = weak.lock()) {
      beast::error_code ignored;
      beast::get_lowest_layer(*socket).socket().close(ignored);
    }
  };
  // The old client is marked closed, woken and cut off; its reader then sees channel.link differ
  // from its own link and leaves the new one attached.
  if (channel.link) {
    channel.link->closed = true;
    channel.link->wake.cancel();
    channel.link->close();
  }
  channel.link = link;
  state_.Log("WebHook 转发客户端已连接：机器人 " + *appid + "，待发 " +
             std::to_string(channel.frames.size()) + " 条");
  if (channel.dropped_unreported > 0) {
    state_.Log("WebHook 机器人 " + *appid + " 的事件队列满，已丢弃最早的事件 " +
               std::to_string(channel.dropped_unreported) + " 条");
    channel.dropped_unreported = 0;
  }
  // The writer shares ownership of the socket and link; `channel` stays valid because map entries
  // are never erased and unordered_map keeps references across rehashing.
  asio::co_spawn(executor, Write(ws, link, channel), asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    co_await ws->async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec) break;
    support::JsonDocument frame;
    // Anything that fails to parse or carries another op is ignored.
    if (frame.Parse(beast::buffers_to_string(buffer.data()), support::ParseMode::kRaw) &&
        frame.GetInt("op") == static_cast<int>(GatewayOp::kHeartbeat)) {
      link->control.emplace_back(kHeartbeatAck);
      link->wake.cancel();
    }
    buffer.clear();
  }
  // After the read fails the writer is told to stop and woken so it does not wait forever.
  link->closed = true;
  link->wake.cancel();
  if (channel.link == link) {
    channel.link.reset();
    state_.Log("WebHook 转发客户端已断开：机器人 " + *appid);
  }
}

template <class Socket>
awaitable<void> Relay::Write(std::shared_ptr<Socket> ws, std::shared_ptr<Link> link,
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
    // A replaced writer stops before touching the queue, so frames go only to the newest client.
    if (channel.link != link) break;
    if (channel.frames.empty()) {
      // Cancelling completes the wait with an error, which is ignored: the loop rechecks state.
      // Being single-threaded, no frame arrives between the emptiness check and the wait.
      link->wake.expires_at(asio::steady_timer::time_point::max());
      co_await link->wake.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    // Written from a copy and removed only afterwards: a broken write leaves it queued.
    const Frame frame = channel.frames.front();
    co_await ws->async_write(asio::buffer(frame.text), redirect_error(use_awaitable, ec));
    if (ec) break;
    // Enqueue may have dropped this frame during the write; e.g. seq 5 written while 5 was dropped
    // leaves 6 at the front, which stays.
    if (!channel.frames.empty() && channel.frames.front().seq == frame.seq) {
      channel.frames.pop_front();
    }
    state_.counters().delivered.fetch_add(1, std::memory_order_relaxed);
  }
  // Closing here also ends the reader, so neither side outlives the other.
  link->close();
}

void Relay::CloseAll() {
  for (auto& [appid, channel] : channels_) {
    // Queued frames stay in their channels; only the links are dropped.
    if (channel.link) channel.link->close();
    channel.link.reset();
  }
}

}  // namespace ruda::gateway::webhook
