#include "gateway/websocket.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ruda::gateway {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = net::strand<net::io_context::executor_type>;

// Ids are process-wide so that a connection of one component is never mistaken for another's.
std::atomic<std::int64_t> next_connection_id{1};

int NewConnectionId() {
  const std::int64_t id = next_connection_id.fetch_add(1);
  return id > 0x7fffffff ? 0 : static_cast<int>(id);
}

struct Address {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // decimal
  std::string host_header;  // Host of the upgrade request
  std::string target;       // path and query
};

bool StartsWithNoCase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// ws[s]://host[:port][/path][?query][#fragment]. Spaces and control characters are refused so that
// an address cannot add lines to the upgrade request.
std::optional<Address> ParseAddress(std::string_view url) {
  Address address;
  if (StartsWithNoCase(url, "wss://")) {
    address.tls = true;
    url.remove_prefix(6);
  } else if (StartsWithNoCase(url, "ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::size_t authority_end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, authority_end);
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  const bool bracketed = authority.front() == '[';
  if (bracketed) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (host.empty()) return std::nullopt;
  const int default_port = address.tls ? 443 : 80;
  int port_number = default_port;
  if (has_port) {
    if (port.empty() || port.size() > 5) return std::nullopt;
    port_number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      port_number = port_number * 10 + (c - '0');
    }
    if (port_number < 1 || port_number > 65535) return std::nullopt;
  }
  address.host = std::string(host);
  address.port = std::to_string(port_number);
  address.host_header = bracketed ? "[" + address.host + "]" : address.host;
  if (port_number != default_port) address.host_header += ":" + address.port;
  if (rest.empty()) {
    address.target = "/";
  } else if (rest.front() == '?') {
    address.target = "/" + std::string(rest);
  } else {
    address.target = std::string(rest);
  }
  return address;
}

struct Callbacks {
  WebSocketClient::ConnectedCallback connected;
  WebSocketClient::ClosedCallback closed;
  WebSocketClient::FrameCallback frame;
  WebSocketClient::IdleCallback idle;
  WebSocketClient::KeepAliveCallback keep_alive;
};

// How many bytes one read of the socket may bring: many frames per system call.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// A message buffer grown beyond this by a large message is given back once it is handed over.
constexpr std::size_t kKeepMessageBytes = 256 * 1024;

// The layer under the WebSocket stream that reads the socket kReadBufferBytes at a time and serves
// the stream's small reads (Beast reads its next layer through a 1.5 KB buffer) from memory.
// Writes pass straight through. Used on the connection's strand only.
template <class NextLayer>
class BufferedReader {
 public:
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  template <class... Args>
  explicit BufferedReader(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  // Bytes read from the socket and not yet taken by the stream.
  std::size_t buffered() const { return buffer_.size(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (buffer_.size() != 0) {
            const std::size_t n = net::buffer_copy(buffers, buffer_.data());
            buffer_.consume(n);
            // A continuation of the handler running now: it runs on this thread after it,
            // without waking another I/O thread.
            const auto executor = net::get_associated_executor(handler, next_.get_executor());
            net::defer(executor,
                       beast::bind_front_handler(std::move(handler), beast::error_code(), n));
            return;
          }
          next_.async_read_some(
              buffer_.prepare(kReadBufferBytes), [this, buffers, handler = std::move(handler)](
                                                     beast::error_code ec, std::size_t n) mutable {
                buffer_.commit(n);
                const std::size_t copied = net::buffer_copy(buffers, buffer_.data());
                buffer_.consume(copied);
                std::move(handler)(copied != 0 ? beast::error_code() : ec, copied);
              });
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  NextLayer next_;
  beast::flat_buffer buffer_;
};

// The closing handshake's end is the next layer's.
template <class NextLayer, class Handler>
void async_teardown(beast::role_type role, BufferedReader<NextLayer>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class NextLayer>
void teardown(beast::role_type role, BufferedReader<NextLayer>& stream, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

// The meeting point of a Connect caller and its connection: exactly one of "handshake result
// delivered" and "caller gave up" happens, decided under the mutex.
struct ConnectWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  bool abandoned = false;
  std::atomic<bool> settled{false};  // done or abandoned; read by the helper thread

  // False when the caller already gave up.
  bool Deliver(bool success) {
    {
      std::lock_guard lock(mutex);
      if (abandoned || done) return false;
      done = true;
      ok = success;
    }
    settled = true;
    cv.notify_all();
    return true;
  }
};

template <typename F, typename... Args>
void SafeCall(const char* what, int id, const F& callback, Args&&... args) {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "websocket: %s callback of connection %d threw: %s\n", what, id, e.what());
  } catch (...) {
    std::fprintf(stderr, "websocket: %s callback of connection %d threw\n", what, id);
  }
}

// The component-wide state that connections reach back into.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual bool Stopping() const = 0;
  virtual void Remove(int id) = 0;
  virtual const WebSocketOptions& Options() const = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionOwner& owner, int id, std::int64_t extra,
             std::shared_ptr<const Callbacks> callbacks)
      : owner_(owner), id_(id), extra_(extra), callbacks_(std::move(callbacks)) {}
  virtual ~Connection() = default;

  // All of these may be called from any thread; they hand the work to the connection's strand.
  virtual void Start(Address address, Clock::time_point deadline,
                     std::shared_ptr<ConnectWait> wait) = 0;
  virtual void Send(std::string text) = 0;
  virtual void SetKeepAlive(std::chrono::milliseconds interval) = 0;
  // Reading goes on after the idle callback paused it.
  virtual void ResumeReceive() = 0;
  // Graceful close, or an abort while connecting.
  void Close() {
    if (close_requested_.exchange(true)) return;
    open_ = false;
    PostClose();
  }

  int id() const { return id_; }
  bool open() const { return open_.load(); }
  std::int64_t extra() const { return extra_.load(); }
  void set_extra(std::int64_t value) { extra_ = value; }

 protected:
  virtual void PostClose() = 0;

  ConnectionOwner& owner_;
  const int id_;
  std::atomic<std::int64_t> extra_;
  std::atomic<bool> open_{false};
  std::atomic<bool> close_requested_{false};
  const std::shared_ptr<const Callbacks> callbacks_;
};

// One connection; every member below runs on strand_ unless it says otherwise.
template <bool kTls>
class Session final : public Connection {
 public:
  using NextLayer =
      std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Stream = websocket::stream<BufferedReader<NextLayer>>;

  Session(ConnectionOwner& owner, net::io_context& io, ssl::context* tls_context, int id,
          std::int64_t extra, std::shared_ptr<const Callbacks> callbacks)
      : Connection(owner, id, extra, std::move(callbacks)),
        strand_(net::make_strand(io)),
        resolver_(strand_),
        ws_(MakeStream(strand_, tls_context)),
        connect_timer_(strand_),
        keep_alive_timer_(strand_),
        close_timer_(strand_),
        idle_timer_(strand_) {}

  void Start(Address address, Clock::time_point deadline,
             std::shared_ptr<ConnectWait> wait) override {
    net::post(strand_, [self = Self(), address = std::move(address), deadline,
                        wait = std::move(wait)]() mutable {
      self->address_ = std::move(address);
      self->wait_ = std::move(wait);
      self->connect_timer_.expires_at(deadline);
      self->connect_timer_.async_wait([self](beast::error_code ec) { self->OnConnectTimeout(ec); });
      if (self->close_requested_) return self->FailConnect();
      self->resolver_.async_resolve(
          self->address_.host, self->address_.port,
          [self](beast::error_code ec, tcp::resolver::results_type results) {
            self->OnResolve(ec, std::move(results));
          });
    });
  }

  void Send(std::string text) override {
    net::post(strand_, [self = Self(), text = std::move(text)]() mutable {
      if (self->phase_ != Phase::kOpen) return;
      self->queue_.push_back(std::move(text));
      if (!self->writing_) self->DoWrite();
    });
  }

  void SetKeepAlive(std::chrono::milliseconds interval) override {
    net::post(strand_, [self = Self(), interval] {
      if (self->phase_ != Phase::kOpen) return;
      ++self->keep_alive_generation_;
      self->keep_alive_timer_.cancel();
      self->keep_alive_interval_ = interval;
      if (interval.count() <= 0) return;
      self->next_tick_ = Clock::now() + interval;
      self->ArmKeepAlive();
    });
  }

  void ResumeReceive() override {
    net::post(strand_, [self = Self()] {
      if (!self->paused_ || self->phase_ == Phase::kDone) return;
      self->paused_ = false;
      self->DoRead();
    });
  }

 private:
  enum class Phase { kConnecting, kOpen, kClosing, kDone };

  static Stream MakeStream(Strand& strand, ssl::context* tls_context) {
    if constexpr (kTls) {
      return Stream(strand, *tls_context);
    } else {
      (void)tls_context;
      return Stream(strand);
    }
  }

  std::shared_ptr<Session> Self() {
    return std::static_pointer_cast<Session>(this->shared_from_this());
  }

  auto& Lowest() { return beast::get_lowest_layer(ws_); }

  void PostClose() override {
    net::post(strand_, [self = Self()] { self->StartClose(); });
  }

  // --- connecting ---

  void OnConnectTimeout(beast::error_code ec) {
    if (ec || phase_ != Phase::kConnecting) return;
    AbortConnect();
  }

  // The pending step fails with an error and ends in FailConnect.
  void AbortConnect() {
    connect_aborted_ = true;
    resolver_.cancel();
    Lowest().close();
  }

  void OnResolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec || connect_aborted_) return FailConnect();
    Lowest().async_connect(results, [self = Self()](beast::error_code ec, const tcp::endpoint&) {
      self->OnTcpConnect(ec);
    });
  }

  void OnTcpConnect(beast::error_code ec) {
    if (ec || connect_aborted_) return FailConnect();
    beast::error_code ignored;
    Lowest().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      auto& tls = ws_.next_layer().next_layer();
      beast::error_code not_ip;
      net::ip::make_address(address_.host, not_ip);
      // SNI carries host names only.
      if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), address_.host.c_str())) {
        return FailConnect();
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(address_.host));
      tls.async_handshake(ssl::stream_base::client,
                          [self = Self()](beast::error_code ec) { self->OnTlsHandshake(ec); });
    } else {
      DoWsHandshake();
    }
  }

  void OnTlsHandshake(beast::error_code ec) {
    if (ec || connect_aborted_) return FailConnect();
    DoWsHandshake();
  }

  void DoWsHandshake() {
    // The connect timer bounds the handshake; Beast's own limits start once open.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, "ruda");
    }));
    ws_.async_handshake(address_.host_header, address_.target,
                        [self = Self()](beast::error_code ec) { self->OnWsHandshake(ec); });
  }

  void OnWsHandshake(beast::error_code ec) {
    if (ec || connect_aborted_) return FailConnect();
    connect_timer_.cancel();
    const WebSocketOptions& options = owner_.Options();
    // Beast's idle timer is re-armed (two system calls) for every frame read; a watchdog of our
    // own looks at a counter twice per idle period instead.
    ws_.set_option(websocket::stream_base::timeout{options.close_timeout,
                                                   websocket::stream_base::none(), false});
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { ++activity_; });
    ws_.read_message_max(options.max_message_bytes);
    ws_.auto_fragment(false);
    ws_.text(true);
    // Open before the caller learns the id, so that its first IsConnect or SendWS succeeds.
    phase_ = Phase::kOpen;
    open_ = !close_requested_;
    if (!wait_->Deliver(true)) {
      // The caller gave up waiting and reported a failure: never show this connection.
      phase_ = Phase::kDone;
      open_ = false;
      Lowest().close();
      owner_.Remove(id_);
      return;
    }
    wait_.reset();
    opened_ = true;
    if (options.idle_timeout.count() > 0) ArmIdleWatch();
    if (!owner_.Stopping()) SafeCall("connected", id_, callbacks_->connected, id_);
    DoRead();
  }

  void FailConnect() {
    if (phase_ != Phase::kConnecting) return;
    phase_ = Phase::kDone;
    connect_timer_.cancel();
    Lowest().close();
    owner_.Remove(id_);  // first, so that a failed Connect leaves nothing behind
    if (wait_) wait_->Deliver(false);
    wait_.reset();
  }

  // --- open ---

  void DoRead() {
    ws_.async_read(buffer_,
                   [self = Self()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return OnReadFailed(ec);
    ++activity_;
    const bool deliver = phase_ == Phase::kOpen && !close_requested_ && !owner_.Stopping();
    if (deliver) {
      const auto data = buffer_.cdata();
      SafeCall("frame", id_, callbacks_->frame, id_,
               std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeepMessageBytes) buffer_.shrink_to_fit();
    // Everything the last socket read brought has been handed over: the receiver may pass its
    // work on, and may ask to stop reading for a while.
    if (deliver && ws_.next_layer().buffered() == 0 && !ReceiveIdle()) {
      paused_ = true;
      return;
    }
    DoRead();
  }

  // The idle callback; true to go on reading.
  bool ReceiveIdle() {
    if (!callbacks_->idle) return true;
    try {
      return callbacks_->idle(id_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "websocket: idle callback of connection %d threw: %s\n", id_, e.what());
    } catch (...) {
      std::fprintf(stderr, "websocket: idle callback of connection %d threw\n", id_);
    }
    return true;
  }

  void OnReadFailed(beast::error_code ec) {
    int code = 1006;
    std::string reason;
    if (ec == websocket::error::closed) {
      const websocket::close_reason& peer = ws_.reason();
      code = peer.code == websocket::close_code::none ? 1005 : static_cast<int>(peer.code);
      reason = std::string(peer.reason.data(), peer.reason.size());
    } else if (ec == websocket::error::message_too_big) {
      code = 1009;
      reason = "message too big";
    } else if (ec == websocket::error::bad_frame_payload) {
      code = 1007;  // what the stream sent the peer: a text message that is not UTF-8
      reason = "invalid UTF-8";
    } else {
      if (close_requested_ && ec == net::error::operation_aborted) code = 1000;
      reason = idle_expired_ ? "idle time-out" : ec.message();
    }
    Lowest().close();
    // What was handed over before the end goes on its way.
    if (!owner_.Stopping()) ReceiveIdle();
    Finish(code, std::move(reason));
  }

  void DoWrite() {
    writing_ = true;
    ws_.async_write(net::buffer(queue_.front()),
                    [self = Self()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    if (phase_ == Phase::kDone) return;
    if (ec) {
      // The read side reports the broken connection.
      Lowest().close();
      return;
    }
    queue_.pop_front();
    if (!queue_.empty()) return DoWrite();
    if (phase_ == Phase::kClosing) DoCloseHandshake();
  }

  // Nothing received for half the idle time-out: a ping; for all of it: the connection is cut
  // (reported as 1006). A connection whose reading is paused counts as busy.
  void ArmIdleWatch() {
    idle_timer_.expires_after(owner_.Options().idle_timeout / 2);
    idle_timer_.async_wait([self = Self()](beast::error_code ec) { self->OnIdleWatch(ec); });
  }

  void OnIdleWatch(beast::error_code ec) {
    if (ec || phase_ != Phase::kOpen) return;
    if (activity_ != activity_seen_ || paused_) {
      activity_seen_ = activity_;
      ping_sent_ = false;
      return ArmIdleWatch();
    }
    if (ping_sent_) {
      idle_expired_ = true;
      Lowest().close();
      return;
    }
    ping_sent_ = true;
    ws_.async_ping({}, [self = Self()](beast::error_code ec) {
      if (ec) self->Lowest().close();
    });
    ArmIdleWatch();
  }

  void ArmKeepAlive() {
    keep_alive_timer_.expires_at(next_tick_);
    keep_alive_timer_.async_wait(
        [self = Self(), generation = keep_alive_generation_](beast::error_code ec) {
          self->OnKeepAliveTimer(ec, generation);
        });
  }

  void OnKeepAliveTimer(beast::error_code ec, std::uint64_t generation) {
    if (ec || generation != keep_alive_generation_ || phase_ != Phase::kOpen) return;
    if (close_requested_ || owner_.Stopping()) return;
    SafeCall("keep-alive", id_, callbacks_->keep_alive, id_);
    if (generation != keep_alive_generation_ || phase_ != Phase::kOpen) return;
    // Ticks keep their pace; a tick delayed past the next one is not repeated.
    next_tick_ += keep_alive_interval_;
    const auto now = Clock::now();
    if (next_tick_ <= now) next_tick_ = now + keep_alive_interval_;
    ArmKeepAlive();
  }

  // --- closing ---

  void StartClose() {
    if (phase_ == Phase::kConnecting) return AbortConnect();
    if (phase_ != Phase::kOpen) return;
    phase_ = Phase::kClosing;
    ++keep_alive_generation_;
    keep_alive_timer_.cancel();
    close_timer_.expires_after(owner_.Options().close_timeout);
    close_timer_.async_wait([self = Self()](beast::error_code ec) {
      if (!ec && self->phase_ == Phase::kClosing) self->Lowest().close();
    });
    if (!writing_) DoCloseHandshake();
    // The read sees the close through: a paused connection reads again.
    if (paused_) {
      paused_ = false;
      DoRead();
    }
  }

  void DoCloseHandshake() {
    if (close_sent_) return;
    close_sent_ = true;
    ws_.async_close(websocket::close_code::normal, [self = Self()](beast::error_code ec) {
      // The pending read completes as well and finishes the connection.
      if (ec) self->Lowest().close();
    });
  }

  // Exactly once per connection that reached the open state.
  void Finish(int code, std::string reason) {
    if (phase_ == Phase::kDone) return;
    phase_ = Phase::kDone;
    open_ = false;
    ++keep_alive_generation_;
    keep_alive_timer_.cancel();
    close_timer_.cancel();
    idle_timer_.cancel();
    queue_.clear();
    if (opened_ && !owner_.Stopping()) {
      SafeCall("closed", id_, callbacks_->closed, id_, code, reason);
    }
    owner_.Remove(id_);
  }

  Strand strand_;
  tcp::resolver resolver_;
  Stream ws_;
  net::steady_timer connect_timer_;
  net::steady_timer keep_alive_timer_;
  net::steady_timer close_timer_;
  net::steady_timer idle_timer_;
  beast::flat_buffer buffer_;
  Address address_;
  std::shared_ptr<ConnectWait> wait_;
  Phase phase_ = Phase::kConnecting;
  bool connect_aborted_ = false;
  bool opened_ = false;
  bool writing_ = false;
  bool close_sent_ = false;
  bool paused_ = false;  // the idle callback asked to stop reading
  // Frames and control frames received, and the count the idle watchdog saw last.
  std::uint64_t activity_ = 0;
  std::uint64_t activity_seen_ = 0;
  bool ping_sent_ = false;
  bool idle_expired_ = false;
  std::deque<std::string> queue_;
  std::chrono::milliseconds keep_alive_interval_{0};
  Clock::time_point next_tick_;
  std::uint64_t keep_alive_generation_ = 0;
};

thread_local const void* current_io_owner = nullptr;

}  // namespace

struct WebSocketClient::Impl final : ConnectionOwner {
  ~Impl() override { Shutdown(); }

  bool Stopping() const override { return stopping.load(); }
  const WebSocketOptions& Options() const override { return options; }

  void Remove(int id) override {
    std::unique_lock lock(mutex);
    connections.erase(id);
    if (connections.empty()) drained.notify_all();
  }

  std::shared_ptr<Connection> Find(int id) const {
    if (id <= 0) return nullptr;
    std::shared_lock lock(mutex);
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second;
  }

  bool OnIoThread() const { return current_io_owner == this; }

  void RunIo(int number) {
    current_io_owner = this;
    const std::string name = "ws-io-" + std::to_string(number);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "websocket: I/O thread caught: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "websocket: I/O thread caught an exception\n");
      }
    }
  }

  void Shutdown() {
    if (!running.exchange(false)) return;
    stopping = true;
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::shared_lock lock(mutex);
      for (auto& [id, connection] : connections) open.push_back(connection);
    }
    for (auto& connection : open) connection->Close();
    open.clear();
    {
      std::unique_lock lock(mutex);
      drained.wait_for(lock, options.close_timeout + std::chrono::seconds(1),
                       [&] { return connections.empty(); });
    }
    work.reset();
    io.stop();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    threads.clear();
    std::unique_lock lock(mutex);
    connections.clear();
  }

  WebSocketOptions options;
  std::unique_ptr<ssl::context> tls_context;  // outlives io and the streams it holds
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> refusing{false};  // CancelConnects was called
  std::once_flag init_once;

  std::mutex callbacks_mutex;
  std::shared_ptr<Callbacks> pending_callbacks = std::make_shared<Callbacks>();

  // The set is copied and replaced whole: connections keep the set they were opened with.
  template <typename Callback>
  void SetCallback(Callback Callbacks::*member, Callback callback) {
    std::lock_guard lock(callbacks_mutex);
    auto next = std::make_shared<Callbacks>(*pending_callbacks);
    (*next).*member = std::move(callback);
    pending_callbacks = std::move(next);
  }

  mutable std::shared_mutex mutex;
  std::condition_variable_any drained;
  std::unordered_map<int, std::shared_ptr<Connection>> connections;
};

WebSocketClient::WebSocketClient() : impl_(std::make_shared<Impl>()) {}

WebSocketClient::~WebSocketClient() { impl_->Shutdown(); }

bool WebSocketClient::Init(const WebSocketOptions& options) {
  bool first = false;
  std::call_once(impl_->init_once, [&] { first = true; });
  if (!first) return false;
  Impl& impl = *impl_;
  impl.options = options;
  impl.options.io_threads = std::clamp(impl.options.io_threads, 1, 8);
  try {
    impl.tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(impl.tls_context->native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    impl.tls_context->set_default_verify_paths(ec);
    if (ec) std::fprintf(stderr, "websocket: no system CA store: %s\n", ec.message().c_str());
    if (!options.ca_file.empty()) {
      impl.tls_context->load_verify_file(options.ca_file, ec);
      if (ec) {
        std::fprintf(stderr, "websocket: cannot load CA file %s: %s\n", options.ca_file.c_str(),
                     ec.message().c_str());
      }
    }
    impl.work.emplace(impl.io.get_executor());
    for (int i = 0; i < impl.options.io_threads; ++i) {
      impl.threads.emplace_back([&impl, i] { impl.RunIo(i + 1); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "websocket: init failed: %s\n", e.what());
    impl.work.reset();
    impl.io.stop();
    for (auto& thread : impl.threads) thread.join();
    impl.threads.clear();
    return false;
  }
  impl.running = true;
  return true;
}

void WebSocketClient::OnConnect(ConnectedCallback callback) {
  impl_->SetCallback(&Callbacks::connected, std::move(callback));
}

void WebSocketClient::OnClose(ClosedCallback callback) {
  impl_->SetCallback(&Callbacks::closed, std::move(callback));
}

void WebSocketClient::OnReceiveWS(FrameCallback callback) {
  impl_->SetCallback(&Callbacks::frame, std::move(callback));
}

void WebSocketClient::OnReceiveIdle(IdleCallback callback) {
  impl_->SetCallback(&Callbacks::idle, std::move(callback));
}

void WebSocketClient::ResumeReceive(int id) {
  if (auto connection = impl_->Find(id)) connection->ResumeReceive();
}

void WebSocketClient::OnKeepAlive(KeepAliveCallback callback) {
  impl_->SetCallback(&Callbacks::keep_alive, std::move(callback));
}

int WebSocketClient::Connect(std::string_view url, std::int64_t extra) {
  Impl& impl = *impl_;
  if (!impl.running || impl.stopping || impl.refusing) return 0;
  std::optional<Address> address = ParseAddress(url);
  if (!address) return 0;
  const int id = NewConnectionId();
  if (id <= 0) return 0;
  std::shared_ptr<const Callbacks> callbacks;
  {
    std::lock_guard lock(impl.callbacks_mutex);
    callbacks = impl.pending_callbacks;
  }
  std::shared_ptr<Connection> connection;
  try {
    if (address->tls) {
      connection = std::make_shared<Session<true>>(impl, impl.io, impl.tls_context.get(), id, extra,
                                                   std::move(callbacks));
    } else {
      connection =
          std::make_shared<Session<false>>(impl, impl.io, nullptr, id, extra, std::move(callbacks));
    }
    std::unique_lock lock(impl.mutex);
    impl.connections.emplace(id, connection);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "websocket: connect failed: %s\n", e.what());
    return 0;
  }
  // Listed before this test: a CancelConnects that this one misses has found the connection.
  if (impl.refusing) {
    impl.Remove(id);
    return 0;
  }

  auto wait = std::make_shared<ConnectWait>();
  const Clock::time_point deadline = Clock::now() + impl.options.connect_timeout;
  connection->Start(std::move(*address), deadline, wait);

  // A caller on an I/O thread holds that thread; a helper runs the I/O context meanwhile so the
  // handshake (and other connections) can progress.
  std::thread helper;
  if (impl.OnIoThread()) {
    helper = std::thread([&impl, wait] {
      current_io_owner = &impl;
      while (!wait->settled) {
        try {
          if (impl.io.run_one_for(std::chrono::milliseconds(20)) == 0 && impl.io.stopped()) return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "websocket: I/O helper caught: %s\n", e.what());
        }
      }
    });
  }

  bool ok = false;
  {
    std::unique_lock lock(wait->mutex);
    // The connection's own timer ends every step by the deadline; the grace only covers I/O
    // threads held up by callbacks.
    wait->cv.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return wait->done; });
    if (wait->done) {
      ok = wait->ok;
    } else {
      wait->abandoned = true;
    }
  }
  wait->settled = true;
  if (helper.joinable()) helper.join();
  if (!ok) {
    connection->Close();
    return 0;
  }
  return id;
}

bool WebSocketClient::SetExtra(int id, std::int64_t value) {
  auto connection = impl_->Find(id);
  if (!connection) return false;
  connection->set_extra(value);
  return true;
}

std::optional<std::int64_t> WebSocketClient::GetExtra(int id) const {
  auto connection = impl_->Find(id);
  if (!connection) return std::nullopt;
  return connection->extra();
}

bool WebSocketClient::SetKeepAlive(int id, int interval_ms) {
  auto connection = impl_->Find(id);
  if (!connection || !connection->open()) return false;
  connection->SetKeepAlive(std::chrono::milliseconds(interval_ms));
  return true;
}

bool WebSocketClient::SendWS(int id, std::string text) {
  auto connection = impl_->Find(id);
  if (!connection || !connection->open()) return false;
  connection->Send(std::move(text));
  return true;
}

bool WebSocketClient::IsConnect(int id) const {
  auto connection = impl_->Find(id);
  return connection && connection->open();
}

void WebSocketClient::Disconnect(int id) {
  if (auto connection = impl_->Find(id)) connection->Close();
}

void WebSocketClient::CancelConnects() {
  impl_->refusing = true;
  std::vector<std::shared_ptr<Connection>> connecting;
  {
    std::shared_lock lock(impl_->mutex);
    for (auto& [id, connection] : impl_->connections) {
      if (!connection->open()) connecting.push_back(connection);
    }
  }
  for (auto& connection : connecting) connection->Close();
}

std::size_t WebSocketClient::ConnectionCount() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->connections.size();
}

}  // namespace ruda::gateway
