/*
 * Implements the forward server on Boost.Asio coroutines. Accept takes each connection on the I/O
 * thread and spawns a Session for it. The Session reads the first HTTP request and then refuses
 * it, answers it as an HTTP API call, or upgrades it to a WebSocket driven by a WsLink. Impl fans
 * events out through Deliver to the open event sessions of the matching bot, counts losses on them
 * through Lost, and sends heartbeats per bot. The sessions list is shared between the I/O thread
 * and callers of Clients. Start must bind the acceptor and queue Accept and the heartbeat before
 * the thread starts; Stop does the closing on the I/O thread and then joins it.
 */
#include "onebot/forward_server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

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

// Deadline for reading the upgrade request; expires_never lifts it before the WebSocket accept,
// after which the WebSocket's own timeouts apply.
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Caps the body of one plain HTTP request at 1 MiB; a larger one fails the read and the connection
// is dropped without an answer.
constexpr std::size_t kMaxRequestBytes = 1 << 20;
// Largest WebSocket message read from a client, 4 MiB.
constexpr std::size_t kMaxFrameBytes = 4 << 20;
// An HTTP API request waits this long for its action (a send retries within about 10 s).
constexpr std::chrono::seconds kActionTimeout{30};

using detail::FrameQueue;
using detail::Ignore;
using detail::MakeText;
using detail::Text;
using detail::WsLink;

// "X-Self-ID": 0 when absent, -1 when it is not a number.
std::int64_t SelfIdOf(std::string_view header) {
  // An absent header gives 0, which the sessions treat as "every bot".
  if (header.empty()) return 0;
  // Only plain digits are taken, so a sign is refused, and at most 18 of them, which always fit in
  // int64 (19 digits could overflow). "123" gives 123; "12a" or "-5" gives -1.
  if (header.size() > 18 || header.find_first_not_of("0123456789") != std::string_view::npos) {
    return -1;
  }
  // The checks above leave stoll nothing to throw on.
  return std::stoll(std::string(header));
}

}  // namespace

class Session;

// Server state shared by Accept, the heartbeat and every Session; each Session holds a shared_ptr
// to it, so it outlives the connections that refer to it.
struct ForwardServer::Impl : detail::IoHome, std::enable_shared_from_this<ForwardServer::Impl> {
  Impl(ForwardServerOptions o, TransportHooks h)
      : IoHome(std::move(h), o.queue_limit), options(std::move(o)) {}

  void Deliver(std::int64_t self_id, const Text& text) override;
  void Lost(std::int64_t self_id, std::uint64_t count) override;

  awaitable<void> Accept();
  void Heartbeat();
  std::vector<std::shared_ptr<Session>> Sessions() const { return sessions.Get(); }

  const ForwardServerOptions options;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  // Only Accept touches this, so it needs no lock; ids start at 1 and grow by one per accepted
  // socket.
  std::uint64_t next_id = 1;  // I/O thread
  // Read from any thread through Sessions(), which returns a copy of the current list.
  detail::Members<Session> sessions;
};

// One client connection: its handshake, then its frames through a link. Everything but Info runs
// on the I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Members are built in declaration order: queue_ before link_, which shares it, and link_ before
  // ws_, which refers into the link's stream.
  Session(std::shared_ptr<ForwardServer::Impl> server, tcp::socket socket, std::uint64_t id)
      : server_(std::move(server)),
        queue_(std::make_shared<FrameQueue>(server_->options.queue_limit)),
        link_(std::make_shared<WsLink>(server_, WsLink::Stream(std::move(socket)), queue_)),
        ws_(link_->ws()),
        id_(id) {
    beast::error_code ec;
    // The peer may already be gone; peer_ then stays empty and the session carries on to fail in
    // the handshake.
    const tcp::endpoint peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  // Holding self for the whole coroutine keeps the Session alive after the list drops it.
  awaitable<void> Run() {
    const auto self = shared_from_this();
    server_->sessions.Add(self);  // from the start, so that Stop can close a handshake in progress
    if (!co_await Handshake()) {
      // A refused, answered or failed handshake leaves the list at once; the connection is already
      // closed or broken.
      server_->sessions.Remove(this);
      co_return;
    }
    // The release store publishes role_ and self_id_, set in Handshake, to the acquire loads in
    // events(), open() and Info on other threads.
    open_.store(true, std::memory_order_release);
    link_->Open();
    // The connect events go out as events, so a full queue can drop them like any other event.
    if (events()) {
      for (std::int64_t bot : server_->BotsOf(self_id_)) {
        Send(MakeText(LifecycleJson(bot, server_->Now(), "connect")), true);
      }
    }
    // Event-only clients have nothing to ask.
    co_await link_->ReadLoop(role_ != Role::kEvent, self_id_);
    // Frames still waiting when the link ends are discarded with the session.
    queue_->Clear();
    server_->sessions.Remove(this);
  }

  // Queues a frame; an event makes room by dropping the oldest waiting event.
  void Send(Text text, bool event) { link_->Send(std::move(text), event); }

  // Used by Stop, on the I/O thread, to end the read loop and the session.
  void Close() { link_->Close(); }
  void CountDrop(std::uint64_t count) { queue_->CountDrop(count); }

  // After the handshake: the client takes events.
  bool events() const {
    return open_.load(std::memory_order_acquire) &&
           (role_ == Role::kUniversal || role_ == Role::kEvent);
  }
  bool open() const { return open_.load(std::memory_order_acquire); }
  std::int64_t self_id() const { return self_id_; }

  // Any thread, once open(): the fields read here are fixed before the handshake ends.
  ClientInfo Info() const {
    ClientInfo info;
    info.id = id_;
    info.peer = peer_;
    info.role = role_;
    info.self_id = self_id_;
    info.queued = queue_->queued();
    info.dropped = queue_->dropped();
    return info;
  }

 private:
  // Reads the upgrade request, checks path and token, accepts; false when refused or gone.
  awaitable<bool> Handshake() {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxRequestBytes);
    auto& stream = beast::get_lowest_layer(ws_);
    // One deadline covers the whole read of the request, headers and body together.
    stream.expires_after(kHandshakeTimeout);
    co_await http::async_read(stream, buffer, parser, redirect_error(use_awaitable, ec));
    // A timeout, a reset or a request over the limits ends here without an answer.
    if (ec) co_return false;
    http::request<http::string_body> request = parser.release();

    // ok is the "not refused" marker; any other status below means an error answer.
    http::status refusal = http::status::ok;
    std::string why;
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view authorization(request[http::field::authorization].data(),
                                         request[http::field::authorization].size());
    const Access access = CheckAccess(server_->options.access_token, authorization, target);
    const std::int64_t self_id = SelfIdOf(request["X-Self-ID"]);
    if (access == Access::kMissing) {
      refusal = http::status::unauthorized;
      why = "an access token is required";
    } else if (access == Access::kWrong) {
      refusal = http::status::forbidden;
      why = "the access token is wrong";
    } else if (self_id < 0) {
      refusal = http::status::bad_request;
      why = "X-Self-ID is not a number";
    } else if (!websocket::is_upgrade(request)) {
      // A plain request is served and then the connection is closed, so false makes Run drop the
      // session.
      co_await ServeHttp(request, self_id);
      co_return false;
    } else if (RoleOf(target) == Role::kNone) {
      refusal = http::status::not_found;
      why = "not found";
    }
    if (refusal != http::status::ok) {
      // Named, not a temporary: temporaries inside a co_await expression are not safe with
      // every compiler we build with.
      const ActionResult answer{
          .retcode = static_cast<int>(refusal) + 1000, .data = "null", .message = why};
      co_await Answer(request, refusal, answer);
      co_return false;
    }
    role_ = RoleOf(target);
    self_id_ = self_id;
    // From here the suggested server timeouts of the WebSocket replace the handshake deadline.
    stream.expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxFrameBytes);
    // The request already read is handed to async_accept, so it is not read a second time.
    co_await ws_.async_accept(request, redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // Writes the answer to a plain HTTP request and closes the connection.
  awaitable<void> Answer(const http::request<http::string_body>& request, http::status status,
                         const ActionResult& result) {
    auto& stream = beast::get_lowest_layer(ws_);
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = ResponseJson(result, {});
    // Together with the close below, each plain HTTP connection carries exactly one request and
    // one answer.
    response.keep_alive(false);
    response.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, response, redirect_error(use_awaitable, ec));
    // The socket is closed even when the write failed.
    stream.close();
  }

  // What a plain HTTP request asks: an answer now, or a call whose result is the answer.
  struct HttpPlan {
    http::status status = http::status::ok;
    ActionResult answer;
    std::optional<ActionCall> call;
  };

  // The HTTP API: GET or POST /ACTION, the parameters in the query, a JSON object body or a form
  // body. An unknown action is 404 as well as retcode 1404.
  static HttpPlan PlanHttp(const http::request<http::string_body>& request, std::int64_t self_id) {
    HttpPlan plan;
    // Each failure returns the plan with its status and answer filled in and no call.
    const auto fail = [&plan](http::status status, int retcode, std::string why) {
      plan.status = status;
      plan.answer = ActionResult{.retcode = retcode, .data = "null", .message = std::move(why)};
      return std::move(plan);
    };
    const std::string_view target(request.target().data(), request.target().size());
    // Query and fragment are cut off, then one trailing slash unless the path is just "/":
    // "/send_msg/?x=1" becomes "/send_msg".
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The method is checked before the path, so "PUT /a/b" is 405 rather than 404.
    if (request.method() != http::verb::get && request.method() != http::verb::post) {
      return fail(http::status::method_not_allowed, kRetcodeMethodNotAllowed, "GET or POST");
    }
    // Exactly one segment is an action: "/" and "/a/b" are 404, and "/get_status" names
    // get_status.
    if (path.size() < 2 || path.find('/', 1) != std::string_view::npos) {
      return fail(http::status::not_found, kRetcodeUnknownAction, "not found");
    }
    ActionCall call;
    call.self_id = self_id;
    call.action = std::string(path.substr(1));
    call.params.Reset();
    const std::string_view content_type(request[http::field::content_type].data(),
                                        request[http::field::content_type].size());
    // Query fields are gathered first and form fields are appended after them. A JSON body is
    // parsed into params, and all fields are then set on top of it, so a query parameter replaces
    // a JSON key of the same name.
    std::vector<std::pair<std::string, std::string>> fields = QueryParameters(target);
    if (request.method() == http::verb::post && !request.body().empty()) {
      // Any content type other than a form, including none, is read as JSON.
      if (content_type.starts_with("application/x-www-form-urlencoded")) {
        for (auto& field : QueryParameters("?" + request.body())) {
          fields.push_back(std::move(field));
        }
      } else if (!call.params.Parse(request.body()) || call.params.Serialize().front() != '{') {
        return fail(http::status::bad_request, kRetcodeBadRequest, "the body is not a JSON object");
      }
    }
    for (const auto& [key, value] : fields) {
      // The access token is kept out of the parameters handed to the action, and every field is
      // set as text.
      if (key != "access_token") call.params.SetText(PathKey(key), value);
    }
    plan.call = std::move(call);
    return plan;
  }

  awaitable<void> ServeHttp(const http::request<http::string_body>& request, std::int64_t self_id) {
    HttpPlan plan = PlanHttp(request, self_id);
    if (plan.call) {
      // Only an unknown-action result turns into 404; every other result, failures included, is
      // sent with 200 and its retcode in the body.
      plan.answer = co_await Call(*plan.call);
      plan.status =
          plan.answer.retcode == kRetcodeUnknownAction ? http::status::not_found : http::status::ok;
    }
    co_await Answer(request, plan.status, plan.answer);
  }

  // A key as a one-segment JSON path.
  static std::string PathKey(std::string_view key) {
    std::string out;
    for (char c : key) {
      if (c == '.' || c == '[' || c == ']' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }

  // Runs an action through the hook and waits for its answer on the I/O thread.
  // call is moved from.
  awaitable<ActionResult> Call(ActionCall& call) {
    // The answer if nothing comes back within kActionTimeout.
    ActionResult answer{
        .retcode = kRetcodeNoAnswer, .data = "null", .message = "no answer in time"};
    if (!server_->hooks.action) {
      answer.retcode = kRetcodeUnknownAction;
      answer.message = "unknown action " + call.action;
      co_return answer;
    }
    // The timer serves both as the time limit and as the wake-up: a result that arrives cancels
    // it, and the wait ends early.
    struct Wait {
      explicit Wait(asio::io_context& io) : done(io) {}
      asio::steady_timer done;
      std::optional<ActionResult> result;
    };
    auto wait = std::make_shared<Wait>(server_->io);
    wait->done.expires_after(kActionTimeout);
    // The callback can run after the session or the server is gone, and on any thread; the weak
    // pointers make such a late answer do nothing. Posting to io keeps every access to the Wait on
    // the I/O thread.
    std::weak_ptr<ForwardServer::Impl> weak_server = server_;
    std::weak_ptr<Wait> weak_wait = wait;
    server_->hooks.action(std::move(call), [weak_server, weak_wait](ActionResult result) {
      const auto server = weak_server.lock();
      if (!server) return;
      asio::post(server->io, [weak_wait, result = std::move(result)]() mutable {
        // Only the first result counts; a second call of the callback finds result already set.
        if (const auto wait = weak_wait.lock(); wait && !wait->result) {
          wait->result = std::move(result);
          wait->done.cancel();
        }
      });
    });
    beast::error_code ec;
    // Cancellation and expiry both end the wait, so ec is not looked at; whether a result arrived
    // decides.
    co_await wait->done.async_wait(redirect_error(use_awaitable, ec));
    if (wait->result) answer = std::move(*wait->result);
    co_return answer;
  }

  const std::shared_ptr<ForwardServer::Impl> server_;
  const std::shared_ptr<FrameQueue> queue_;
  const std::shared_ptr<WsLink> link_;
  WsLink::Stream& ws_;
  const std::uint64_t id_;
  std::string peer_;
  Role role_ = Role::kUniversal;
  std::int64_t self_id_ = 0;
  std::atomic<bool> open_{false};
};

// Runs until Stop closes the acceptor.
awaitable<void> ForwardServer::Impl::Accept() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
    if (ec) {
      // A closed acceptor means Stop; any other error is treated as transient.
      if (!acceptor.is_open()) co_return;
      // Out of descriptors and the like: wait a moment instead of spinning on the backlog.
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    auto session = std::make_shared<Session>(shared_from_this(), std::move(socket), next_id++);
    asio::co_spawn(io, session->Run(), Ignore);
  }
}

// Every open event session gets one heartbeat per bot it serves; the interval is passed on in
// milliseconds.
void ForwardServer::Impl::Heartbeat() {
  for (const auto& session : Sessions()) {
    if (!session->events()) continue;
    for (std::int64_t bot : BotsOf(session->self_id())) {
      session->Send(
          MakeText(HeartbeatJson(bot, Now(), options.heartbeat.count(), StatusOf(bot))), true);
    }
  }
}

ForwardServer::ForwardServer(ForwardServerOptions options, TransportHooks hooks)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(hooks))) {}

ForwardServer::~ForwardServer() { Stop(); }

bool ForwardServer::Start(std::string& error) {
  // A second Start while running does nothing and reports success.
  if (impl_->running) return true;
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl_->options.host, ec);
  if (ec) {
    error = "invalid OneBot listen address " + impl_->options.host;
    return false;
  }
  const tcp::endpoint endpoint(address, impl_->options.port);
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // reuse_address lets a restarted server bind a port whose old connections are still in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port) +
            ": " + ec.message();
    beast::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  // With port 0 in the options, this is the port the system chose.
  impl_->port = acceptor.local_endpoint().port();
  impl_->running = true;
  // Both coroutines are queued on io before the thread is started.
  asio::co_spawn(impl_->io, impl_->Accept(), Ignore);
  asio::co_spawn(impl_->io, impl_->Beat(impl_->options.heartbeat, [impl = impl_.get()] {
    impl->Heartbeat();
  }), Ignore);
  impl_->StartThread();
  return true;
}

void ForwardServer::Stop() {
  // exchange makes a second Stop, or Stop from the destructor after an explicit one, a no-op.
  if (!impl_->running.exchange(false)) return;
  // The acceptor, the heartbeat and the sessions belong to the I/O thread, so they are closed from
  // a posted task there.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->beat.cancel();
    for (const auto& session : impl->Sessions()) session->Close();
  });
  impl_->JoinThread();
  // Sessions hold the Impl and the Impl holds the list; emptying it after the join breaks that
  // cycle.
  impl_->sessions.Assign({});
}

std::uint16_t ForwardServer::port() const { return impl_->port; }

void ForwardServer::Publish(std::int64_t self_id, std::string event_json) {
  detail::IoHome::Publish(impl_, self_id, std::move(event_json));
}

// A session opened without X-Self-ID (self id 0) takes the events of every bot; the same Text is
// handed to each matching session.
void ForwardServer::Impl::Deliver(std::int64_t self_id, const Text& text) {
  for (const auto& session : Sessions()) {
    if (session->events() && (session->self_id() == 0 || session->self_id() == self_id)) {
      session->Send(text, true);
    }
  }
}

// Losses are counted on the same sessions that Deliver would have sent the events to.
void ForwardServer::Impl::Lost(std::int64_t self_id, std::uint64_t count) {
  for (const auto& session : Sessions()) {
    if (session->events() && (session->self_id() == 0 || session->self_id() == self_id)) {
      session->CountDrop(count);
    }
  }
}

std::vector<ClientInfo> ForwardServer::Clients() const {
  std::vector<ClientInfo> out;
  for (const auto& session : impl_->Sessions()) {
    // Sessions still in their handshake are left out, since Info may read their fields only once
    // open() is true.
    if (session->open()) out.push_back(session->Info());
  }
  return out;
}

}  // namespace ruda::onebot
