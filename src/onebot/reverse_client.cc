/*
 * Runs one reconnecting WebSocket client per pair of address and bot on the I/O thread of IoHome.
 * Start parses the addresses, then spawns Begin, which creates a Connection for each pair, and a
 * beat loop that calls Heartbeat on every connection. Each Connection's Run repeats
 * ConnectAndServe with a doubling pause. Publish reaches Impl::Deliver, which hands each event to
 * that bot's connections, to be sent at once or kept in the connection's FrameQueue. Stop clears
 * running, cancels pending waits on the I/O thread, joins it and drops the connections.
 */
#include "onebot/reverse_client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>

#include "onebot/address.h"
#include "onebot/ws_link.h"

namespace ruda::onebot {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using detail::FrameQueue;
using detail::Ignore;
using detail::MakeText;
using detail::Text;
using detail::WsLink;

// 4 << 20 is 4 MiB, set below as the largest message read from a peer.
constexpr std::size_t kMaxFrameBytes = 4 << 20;

}  // namespace

class Connection;

// Each Connection holds a shared_ptr to this, so it stays alive while any connection's coroutine
// still runs.
struct ReverseClients::Impl : detail::IoHome, std::enable_shared_from_this<ReverseClients::Impl> {
  Impl(ReverseClientOptions o, TransportHooks h)
      : IoHome(std::move(h), o.queue_limit), options(std::move(o)) {}

  void Deliver(std::int64_t self_id, const Text& text) override;
  void Lost(std::int64_t self_id, std::uint64_t count) override;

  awaitable<void> Begin();
  std::vector<std::shared_ptr<Connection>> Connections() const { return connections.Get(); }

  const ReverseClientOptions options;
  std::vector<Address> addresses;  // checked by Start
  detail::Members<Connection> connections;
};

// One address for one bot: connects, serves the connection until it ends, pauses, again.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ReverseClients::Impl> home, Address address, std::int64_t self_id,
             std::uint64_t id)
      : home_(std::move(home)),
        address_(std::move(address)),
        self_id_(self_id),
        id_(id),
        queue_(std::make_shared<FrameQueue>(home_->options.queue_limit)),
        pause_(home_->io),
        resolver_(home_->io) {}

  awaitable<void> Run() {
    // Keeps this Connection alive for the whole coroutine, also after Stop empties the connections
    // list.
    const auto self = shared_from_this();
    auto delay = home_->options.reconnect_initial;
    while (home_->running) {
      SetState(ClientState::kConnecting, nullptr);
      const auto began = std::chrono::steady_clock::now();
      const bool connected = co_await ConnectAndServe();
      if (!home_->running) break;
      // The pause goes back to reconnect_initial only after a handshake that then lasted
      // stable_after. With 1 s and 60 s, failures wait 1, 2, 4, 8, 16, 32, 60, 60 s.
      if (connected && std::chrono::steady_clock::now() - began >= home_->options.stable_after) {
        delay = home_->options.reconnect_initial;
      }
      SetState(ClientState::kWaiting, nullptr);
      beast::error_code ec;
      pause_.expires_after(delay);
      // The error is ignored: Stop cancels the timer, and the loop then sees running false and
      // ends.
      co_await pause_.async_wait(redirect_error(use_awaitable, ec));
      delay = std::min(delay * 2, home_->options.reconnect_max);
    }
    link_.reset();
  }

  // I/O thread: an event for this connection's bot, sent now or kept for the next connection.
  void Publish(const Text& text) {
    // Only an open link sends; while connecting or between attempts the event waits in queue_,
    // which each new WsLink is given.
    if (link_ && link_->open()) {
      link_->Send(text, true);
    } else {
      queue_->Push(text, true);
    }
  }
  void Heartbeat() {
    // A heartbeat is never queued: a beat while the link is down is skipped.
    if (!link_ || !link_->open()) return;
    const auto& options = home_->options;
    link_->Send(MakeText(HeartbeatJson(self_id_, home_->Now(), options.heartbeat.count(),
                                       home_->StatusOf(self_id_))),
                true);
  }
  void Stop() {
    // Cancels whichever step Run is waiting in: the pause, the resolve or the link.
    pause_.cancel();
    resolver_.cancel();
    if (link_) link_->Close();
  }

  std::int64_t self_id() const { return self_id_; }
  void CountDrop(std::uint64_t count) { queue_->CountDrop(count); }

  ClientInfo Info() const {
    ClientInfo info;
    info.id = id_;
    info.peer = address_.text;
    info.self_id = self_id_;
    info.queued = queue_->queued();
    info.dropped = queue_->dropped();
    info.kind = TransportKind::kReverse;
    std::lock_guard lock(state_lock_);
    info.state = state_;
    info.last_error = last_error_;
    return info;
  }

 private:
  // A null error keeps the previous reason, so while connecting again the status view still shows
  // why the last attempt failed.
  void SetState(ClientState state, const std::string* error) {
    std::lock_guard lock(state_lock_);
    state_ = state;
    if (error != nullptr) last_error_ = *error;
  }
  void Failed(const std::string& why) {
    const std::string error = address_.text + ": " + why;
    SetState(ClientState::kConnecting, &error);
  }

  // One attempt; true when the handshake succeeded (the connection has ended since).
  awaitable<bool> ConnectAndServe() {
    auto& io = home_->io;
    // A fresh link for each attempt, sharing this connection's queue_, so events kept while down
    // stay with it.
    link_ = std::make_shared<WsLink>(home_, WsLink::Stream(io), queue_);
    WsLink::Stream& ws = link_->ws();
    auto& stream = beast::get_lowest_layer(ws);
    beast::error_code ec;
    // This deadline covers the connect and the handshake on the stream, and is lifted by
    // expires_never once the handshake is done.
    stream.expires_after(home_->options.connect_timeout);
    const auto endpoints =
        co_await resolver_.async_resolve(address_.host, std::to_string(address_.port),
                                        redirect_error(use_awaitable, ec));
    // Checking running here ends the attempt when Stop came during the resolve.
    if (ec || !home_->running) {
      Failed("cannot resolve " + address_.host + ": " + ec.message());
      co_return false;
    }
    co_await stream.async_connect(endpoints, redirect_error(use_awaitable, ec));
    if (ec) {
      Failed("cannot connect: " + ec.message());
      co_return false;
    }
    const std::string token = home_->options.access_token;
    const std::string self_id = std::to_string(self_id_);
    // The token and id are captured by value because the decorator runs later, when the handshake
    // request is built.
    ws.set_option(websocket::stream_base::decorator([token, self_id](websocket::request_type& r) {
      r.set(http::field::user_agent, "ruda OneBot");
      r.set("X-Self-ID", self_id);
      r.set("X-Client-Role", "Universal");
      if (!token.empty()) r.set(http::field::authorization, "Bearer " + token);
    }));
    ws.read_message_max(kMaxFrameBytes);
    websocket::response_type response;
    // An IPv6 literal holds ':' and goes in brackets for the Host header: host ::1 with port 6700
    // gives "[::1]:6700".
    const std::string host =
        (address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host) +
        ":" + std::to_string(address_.port);
    co_await ws.async_handshake(response, host, address_.target, redirect_error(use_awaitable, ec));
    if (ec) {
      // A response status other than 0 and 101 means the peer answered and refused; its code and
      // reason are kept, else the transport error text.
      if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
        Failed("refused with " + std::to_string(response.result_int()) + " " +
               std::string(response.reason()));
      } else {
        Failed("handshake failed: " + ec.message());
      }
      co_return false;
    }
    stream.expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    SetState(ClientState::kConnected, nullptr);
    // The lifecycle connect event is sent right after the handshake, before Open and the read
    // loop.
    link_->Send(MakeText(LifecycleJson(self_id_, home_->Now(), "connect")), true, true);
    link_->Open();
    const beast::error_code end = co_await link_->ReadLoop(true, self_id_);
    // True even when the connection ended with an error, so Run can reset the pause after a long
    // session.
    if (home_->running) Failed("connection ended: " + end.message());
    co_return true;
  }

  const std::shared_ptr<ReverseClients::Impl> home_;
  const Address address_;
  const std::int64_t self_id_;
  const std::uint64_t id_;
  const std::shared_ptr<FrameQueue> queue_;
  asio::steady_timer pause_;
  tcp::resolver resolver_;
  std::shared_ptr<WsLink> link_;  // the connection in progress or up

  mutable std::mutex state_lock_;
  ClientState state_ = ClientState::kConnecting;
  std::string last_error_;
};

awaitable<void> ReverseClients::Impl::Begin() {
  std::uint64_t next_id = 1;
  // Every address gets one Connection per bot, ids numbered from 1 in address-then-bot order: 2
  // addresses and 3 bots give ids 1 to 6.
  const std::vector<std::int64_t> bots = BotsOf(0);
  std::vector<std::shared_ptr<Connection>> made;
  for (const Address& address : addresses) {
    for (std::int64_t bot : bots) {
      made.push_back(std::make_shared<Connection>(shared_from_this(), address, bot, next_id++));
    }
  }
  // Assigned before the runs are spawned, so Deliver, Lost, the heartbeat and Clients see every
  // connection from its first attempt.
  connections.Assign(made);
  for (const auto& connection : made) asio::co_spawn(io, connection->Run(), Ignore);
  co_return;
}

ReverseClients::ReverseClients(ReverseClientOptions options, TransportHooks hooks)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(hooks))) {}

ReverseClients::~ReverseClients() { Stop(); }

bool ReverseClients::Start(std::string& error) {
  // A second Start while running does nothing and reports success.
  if (impl_->running) return true;
  impl_->addresses.clear();
  for (const std::string& text : impl_->options.addresses) {
    std::optional<Address> address = ParseAddress(text, {"ws"}, error);
    // A bad address fails Start before anything runs; running stays false and error holds the
    // reason.
    if (!address) return false;
    impl_->addresses.push_back(std::move(*address));
  }
  impl_->running = true;
  asio::co_spawn(impl_->io, impl_->Begin(), Ignore);
  asio::co_spawn(impl_->io, impl_->Beat(impl_->options.heartbeat, [impl = impl_.get()] {
    for (const auto& connection : impl->Connections()) connection->Heartbeat();
  }), Ignore);
  impl_->StartThread();
  return true;
}

void ReverseClients::Stop() {
  // exchange lets only the first call act; a later one, such as from the destructor, returns at
  // once.
  if (!impl_->running.exchange(false)) return;
  // Timers, resolvers and links belong to the I/O thread, so their cancellation is posted there;
  // only after the join are the connections dropped.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->beat.cancel();
    for (const auto& connection : impl->Connections()) connection->Stop();
  });
  impl_->JoinThread();
  impl_->connections.Assign({});
}

void ReverseClients::Publish(std::int64_t self_id, std::string event_json) {
  detail::IoHome::Publish(impl_, self_id, std::move(event_json));
}

void ReverseClients::Impl::Deliver(std::int64_t self_id, const Text& text) {
  for (const auto& connection : Connections()) {
    // A bot configured with several addresses gets the event on each of its connections.
    if (connection->self_id() == self_id) connection->Publish(text);
  }
}

void ReverseClients::Impl::Lost(std::int64_t self_id, std::uint64_t count) {
  for (const auto& connection : Connections()) {
    // Drops reported for a bot are counted on the queue of each of its connections.
    if (connection->self_id() == self_id) connection->CountDrop(count);
  }
}

std::vector<ClientInfo> ReverseClients::Clients() const {
  std::vector<ClientInfo> out;
  for (const auto& connection : impl_->Connections()) out.push_back(connection->Info());
  return out;
}

}  // namespace ruda::onebot
