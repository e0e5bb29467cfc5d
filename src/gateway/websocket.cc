#include "gateway/websocket.h"

#include <openssl/rand.h>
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
#include <random>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gateway/frame_reader.h"
#include "net/tls_trust.h"
#include "support/strings.h"
#include "support/url.h"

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
std::atomic<ConnectionId> next_connection_id{1};

ConnectionId NewConnectionId() { return next_connection_id.fetch_add(1); }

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

  const std::optional<support::HostPortText> split = support::SplitHostPort(authority);
  if (!split || split->host.empty()) return std::nullopt;
  const bool bracketed = authority.front() == '[';
  const int default_port = address.tls ? 443 : 80;
  int port_number = default_port;
  if (split->has_port) {
    const std::optional<std::uint16_t> given = support::PortNumber(split->port);
    if (!given) return std::nullopt;
    port_number = *given;
  }
  address.host = std::string(split->host);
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

// The layer under the WebSocket stream while Beast does the handshake: it reads the socket
// FrameReader::kReadBytes at a time and hands Beast the bytes of the answer's header and no more
// (a 101 answer has no body), so frames the server sends right after it stay here for the
// connection's own frame reader, which reads the socket from then on. Writes pass straight
// through. Used on the connection's strand only.
template <class NextLayer>
class HandshakeReader {
 public:
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  template <class... Args>
  explicit HandshakeReader(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }

  // What was read past the answer; the reader is empty afterwards.
  std::string TakeRest() {
    const auto data = buffer_.cdata();
    std::string rest(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    return rest;
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (buffer_.size() != 0) {
            const std::size_t n = Serve(buffers);
            const auto executor = net::get_associated_executor(handler, next_.get_executor());
            net::post(executor,
                      beast::bind_front_handler(std::move(handler), beast::error_code(), n));
            return;
          }
          next_.async_read_some(buffer_.prepare(FrameReader::kReadBytes),
                                [this, buffers, handler = std::move(handler)](
                                    beast::error_code ec, std::size_t n) mutable {
                                  buffer_.commit(n);
                                  const std::size_t served = Serve(buffers);
                                  std::move(handler)(served != 0 ? beast::error_code() : ec,
                                                     served);
                                });
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  // Copies buffered bytes into `buffers`, up to the end of the header ("\r\n\r\n") the first time.
  template <class MutableBuffers>
  std::size_t Serve(const MutableBuffers& buffers) {
    const auto data = buffer_.cdata();
    const auto* bytes = static_cast<const char*>(data.data());
    std::size_t limit = std::min(data.size(), net::buffer_size(buffers));
    if (!header_seen_) {
      static constexpr char kEnd[] = "\r\n\r\n";
      for (std::size_t i = 0; i < limit; ++i) {
        matched_ = bytes[i] == kEnd[matched_] ? matched_ + 1 : (bytes[i] == '\r' ? 1 : 0);
        if (matched_ == 4) {
          header_seen_ = true;
          limit = i + 1;
          break;
        }
      }
    }
    const std::size_t n = net::buffer_copy(buffers, net::buffer(bytes, limit));
    buffer_.consume(n);
    return n;
  }

  NextLayer next_;
  beast::flat_buffer buffer_;
  std::size_t matched_ = 0;  // bytes of "\r\n\r\n" just seen
  bool header_seen_ = false;
};

// A client frame with a fresh random mask, as RFC 6455 asks of every client frame.
std::string MaskedFrame(FrameOpcode opcode, std::string_view payload) {
  std::uint32_t mask = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&mask), sizeof mask) != 1) {
    static thread_local std::minstd_rand fallback{std::random_device{}()};
    mask = static_cast<std::uint32_t>(fallback());
  }
  return EncodeClientFrame(opcode, payload, mask);
}

// kNoStatus is sent as a close frame without a body.
std::string CloseFrame(CloseCode close_code) {
  if (close_code == CloseCode::kNoStatus) return MaskedFrame(FrameOpcode::kClose, {});
  const int code = static_cast<int>(close_code);
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return MaskedFrame(FrameOpcode::kClose, std::string_view(body, 2));
}

// The meeting point of a Connect caller and its connection: exactly one of "handshake result
// delivered" and "caller gave up" happens, decided under the mutex.
struct ConnectWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  bool abandoned = false;
  ConnectFailure failure;            // set with done when !ok
  std::atomic<bool> settled{false};  // done or abandoned; read by the helper thread

  // False when the caller already gave up.
  bool Deliver(bool success, ConnectFailure why = {}) {
    {
      std::lock_guard lock(mutex);
      if (abandoned || done) return false;
      done = true;
      ok = success;
      failure = std::move(why);
    }
    settled = true;
    cv.notify_all();
    return true;
  }
};

template <typename F, typename... Args>
void SafeCall(const char* what, ConnectionId id, const F& callback, Args&&... args) {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "websocket: %s callback of connection %llu threw: %s\n", what,
                 static_cast<unsigned long long>(id), e.what());
  } catch (...) {
    std::fprintf(stderr, "websocket: %s callback of connection %llu threw\n", what,
                 static_cast<unsigned long long>(id));
  }
}

// The component-wide state that connections reach back into.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual bool Stopping() const = 0;
  virtual void Remove(ConnectionId id) = 0;
  virtual const WebSocketOptions& Options() const = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionOwner& owner, ConnectionId id, std::int64_t extra,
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

  ConnectionId id() const { return id_; }
  bool open() const { return open_.load(); }
  std::int64_t extra() const { return extra_.load(); }
  void set_extra(std::int64_t value) { extra_ = value; }

 protected:
  virtual void PostClose() = 0;

  ConnectionOwner& owner_;
  const ConnectionId id_;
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
  using Stream = websocket::stream<HandshakeReader<NextLayer>>;

  Session(ConnectionOwner& owner, net::io_context& io, ssl::context* tls_context, ConnectionId id,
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
      if (self->close_requested_) return self->FailConnect(ConnectStep::kCancelled, {});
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
      self->Flush();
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
      self->HandOver();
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
    timed_out_ = true;
    AbortConnect();
  }

  // A step's handler: false (the connect has failed) when the step failed or was aborted.
  bool StepDone(ConnectStep step, beast::error_code ec) {
    if (!ec && !connect_aborted_) return true;
    if (connect_aborted_ && !timed_out_) {
      FailConnect(ConnectStep::kCancelled, {});
    } else {
      FailConnect(step, timed_out_ ? std::string("timed out") : ec.message());
    }
    return false;
  }

  // The pending step fails with an error and ends in FailConnect.
  void AbortConnect() {
    connect_aborted_ = true;
    resolver_.cancel();
    Lowest().close();
  }

  void OnResolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (!StepDone(ConnectStep::kResolve, ec)) return;
    Lowest().async_connect(results, [self = Self()](beast::error_code ec, const tcp::endpoint&) {
      self->OnTcpConnect(ec);
    });
  }

  void OnTcpConnect(beast::error_code ec) {
    if (!StepDone(ConnectStep::kTcpConnect, ec)) return;
    beast::error_code ignored;
    Lowest().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      auto& tls = ws_.next_layer().next_layer();
      beast::error_code not_ip;
      net::ip::make_address(address_.host, not_ip);
      // SNI carries host names only.
      if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), address_.host.c_str())) {
        return FailConnect(ConnectStep::kTlsHandshake, "the host name cannot be sent (SNI)");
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
    if (!StepDone(ConnectStep::kTlsHandshake, ec)) return;
    DoWsHandshake();
  }

  void DoWsHandshake() {
    // The connect timer bounds the handshake.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, "ruda");
    }));
    // The answer is kept: a refused upgrade's status and body say why.
    ws_.async_handshake(upgrade_answer_, address_.host_header, address_.target,
                        [self = Self()](beast::error_code ec) { self->OnWsHandshake(ec); });
  }

  void OnWsHandshake(beast::error_code ec) {
    if (ec && !connect_aborted_ && upgrade_answer_.result_int() != 0) {
      ConnectFailure failure{ConnectStep::kUpgrade, ec.message(),
                             static_cast<int>(upgrade_answer_.result_int()),
                             support::Excerpt(upgrade_answer_.body())};
      return FailConnect(std::move(failure));
    }
    if (!StepDone(ConnectStep::kUpgrade, ec)) return;
    upgrade_answer_ = {};
    connect_timer_.cancel();
    const WebSocketOptions& options = owner_.Options();
    // From here on the connection reads and writes its frames itself: Beast's reads walk every
    // frame through a composed operation and check text byte by byte, several times the cost of
    // the rest of an event. The frames the server sent with its answer are the first ones read.
    reader_.emplace(options.max_message_bytes);
    reader_->Append(ws_.next_layer().TakeRest());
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
    HandOver();
  }

  void FailConnect(ConnectStep step, std::string error) {
    FailConnect(ConnectFailure{step, std::move(error), 0, {}});
  }

  void FailConnect(ConnectFailure failure) {
    if (phase_ != Phase::kConnecting) return;
    phase_ = Phase::kDone;
    connect_timer_.cancel();
    Lowest().close();
    owner_.Remove(id_);  // first, so that a failed Connect leaves nothing behind
    if (wait_) wait_->Deliver(false, std::move(failure));
    wait_.reset();
  }

  // --- open ---

  // The transport under the frames: the TLS stream, or the bare socket.
  auto& Transport() {
    if constexpr (kTls) {
      return ws_.next_layer().next_layer();
    } else {
      return Lowest().socket();
    }
  }

  void ReadSocket() {
    std::size_t room = 0;
    char* at = reader_->Prepare(&room);
    Transport().async_read_some(
        net::buffer(at, room),
        [self = Self()](beast::error_code ec, std::size_t n) { self->OnSocketRead(ec, n); });
  }

  void OnSocketRead(beast::error_code ec, std::size_t n) {
    if (phase_ == Phase::kDone) return;
    reader_->Commit(n);
    if (ec) return OnReadFailed(ec);
    HandOver();
  }

  // Hands over every complete frame the buffer holds, then reads the socket again unless the
  // connection ends or the receiver asks for a pause.
  void HandOver() {
    bool delivered = false;
    for (;;) {
      const FrameReader::Item item = reader_->Next();
      switch (item.kind) {
        case FrameReader::Kind::kNeedMore:
          break;
        case FrameReader::Kind::kMessage:
          ++activity_;
          if (phase_ == Phase::kOpen && !close_requested_ && !owner_.Stopping()) {
            SafeCall("frame", id_, callbacks_->frame, id_, item.payload, item.text);
            delivered = true;
          }
          continue;
        case FrameReader::Kind::kPing:
          ++activity_;
          control_.push_back(MaskedFrame(FrameOpcode::kPong, item.payload));
          Flush();
          continue;
        case FrameReader::Kind::kPong:
          ++activity_;
          continue;
        case FrameReader::Kind::kClose:
          return EndByPeer(item.code, std::string(item.payload), item.code);
        case FrameReader::Kind::kError: {
          // An oversized or non-UTF-8 message keeps its code; a malformed frame breaks the
          // connection.
          const bool kept = item.code == CloseCode::kTooBig || item.code == CloseCode::kBadPayload;
          const CloseCode reported = kept ? item.code : CloseCode::kAbnormal;
          std::string reason = kept ? std::string(item.payload)
                                    : "protocol error: " + std::string(item.payload);
          return EndByPeer(reported, std::move(reason), item.code);
        }
      }
      break;
    }
    // Everything the last socket read brought has been handed over: the receiver may pass its
    // work on, and may ask to stop reading for a while.
    if (delivered && !ReceiveIdle()) {
      paused_ = true;
      return;
    }
    ReadSocket();
  }

  // The idle callback; true to go on reading.
  bool ReceiveIdle() {
    if (!callbacks_->idle) return true;
    try {
      return callbacks_->idle(id_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "websocket: idle callback of connection %llu threw: %s\n",
                   static_cast<unsigned long long>(id_), e.what());
    } catch (...) {
      std::fprintf(stderr, "websocket: idle callback of connection %llu threw\n",
                   static_cast<unsigned long long>(id_));
    }
    return true;
  }

  void OnReadFailed(beast::error_code ec) {
    CloseCode code = CloseCode::kAbnormal;
    if (close_requested_ && ec == net::error::operation_aborted) code = CloseCode::kNormal;
    End(code, idle_expired_ ? "idle time-out" : ec.message());
  }

  // The peer sent a close frame (code: its code) or broke the protocol (code: the code to close
  // with): the closing handshake is answered, then the connection ends with `reported`.
  void EndByPeer(CloseCode reported, std::string reason, CloseCode code) {
    if (phase_ == Phase::kDone) return;
    end_result_.emplace(reported, std::move(reason));
    open_ = false;
    queue_.clear();
    if (phase_ != Phase::kClosing) {
      phase_ = Phase::kClosing;
      ArmCloseTimer();
    }
    close_code_ = code;
    if (close_sent_ && !writing_) return Teardown();
    Flush();
  }

  // Both close frames are through (or the time for them is up): the transport is shut down.
  void Teardown() {
    if (tearing_down_ || phase_ == Phase::kDone) return;
    tearing_down_ = true;
    if constexpr (kTls) {
      ws_.next_layer().next_layer().async_shutdown(
          [self = Self()](beast::error_code) { self->EndWithResult(); });
    } else {
      beast::error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      EndWithResult();
    }
  }

  void EndWithResult() {
    auto [code, reason] = std::move(*end_result_);
    End(code, std::move(reason));
  }

  void End(CloseCode code, std::string reason) {
    if (phase_ == Phase::kDone) return;
    Lowest().close();
    // What was handed over before the end goes on its way.
    if (!owner_.Stopping()) ReceiveIdle();
    Finish(code, std::move(reason));
  }

  // Writes one frame at a time: control frames first, then the texts in call order, then (when
  // closing) the close frame. Nothing follows the close frame.
  void Flush() {
    if (writing_ || close_sent_ || phase_ == Phase::kDone) return;
    if (!control_.empty()) {
      out_ = std::move(control_.front());
      control_.pop_front();
    } else if (!queue_.empty() && !end_result_) {
      out_ = MaskedFrame(FrameOpcode::kText, queue_.front());
      queue_.pop_front();
    } else if (phase_ == Phase::kClosing) {
      out_ = CloseFrame(close_code_);
      close_sent_ = true;
    } else {
      return;
    }
    writing_ = true;
    net::async_write(Transport(), net::buffer(out_),
                     [self = Self()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    if (phase_ == Phase::kDone) return;
    if (ec) {
      if (end_result_) return Teardown();
      // The read side reports the broken connection.
      Lowest().close();
      return;
    }
    if (close_sent_) {
      if (end_result_) Teardown();
      return;
    }
    Flush();
  }

  void ArmCloseTimer() {
    close_timer_.expires_after(owner_.Options().close_timeout);
    close_timer_.async_wait([self = Self()](beast::error_code ec) {
      if (ec || self->phase_ != Phase::kClosing) return;
      if (self->end_result_) return self->EndWithResult();
      self->Lowest().close();
    });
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
    control_.push_back(MaskedFrame(FrameOpcode::kPing, {}));
    Flush();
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
    close_code_ = CloseCode::kNormal;
    ++keep_alive_generation_;
    keep_alive_timer_.cancel();
    ArmCloseTimer();
    // The queued texts go first, then the close frame; the read sees the peer's close through.
    Flush();
    if (paused_) {
      paused_ = false;
      HandOver();
    }
  }

  // Exactly once per connection that reached the open state.
  void Finish(CloseCode code, std::string reason) {
    if (phase_ == Phase::kDone) return;
    phase_ = Phase::kDone;
    open_ = false;
    ++keep_alive_generation_;
    keep_alive_timer_.cancel();
    close_timer_.cancel();
    idle_timer_.cancel();
    queue_.clear();
    if (opened_ && !owner_.Stopping()) {
      SafeCall("closed", id_, callbacks_->closed, id_, static_cast<int>(code), reason);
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
  std::optional<FrameReader> reader_;  // once open
  Address address_;
  std::shared_ptr<ConnectWait> wait_;
  Phase phase_ = Phase::kConnecting;
  bool connect_aborted_ = false;
  bool timed_out_ = false;                   // the abort was connect_timeout's
  websocket::response_type upgrade_answer_;  // while connecting
  bool opened_ = false;
  bool writing_ = false;
  bool close_sent_ = false;
  bool paused_ = false;  // the idle callback asked to stop reading
  // Frames and control frames received, and the count the idle watchdog saw last.
  std::uint64_t activity_ = 0;
  std::uint64_t activity_seen_ = 0;
  bool ping_sent_ = false;
  bool idle_expired_ = false;
  std::deque<std::string> queue_;    // texts not yet written
  std::deque<std::string> control_;  // encoded pings and pongs not yet written
  std::string out_;                  // the frame being written
  CloseCode close_code_ = CloseCode::kNormal;  // what our close frame carries
  bool tearing_down_ = false;
  // How the connection ends once the closing handshake is through: code and reason.
  std::optional<std::pair<CloseCode, std::string>> end_result_;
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

  void Remove(ConnectionId id) override {
    std::unique_lock lock(mutex);
    connections.erase(id);
    if (connections.empty()) drained.notify_all();
  }

  std::shared_ptr<Connection> Find(ConnectionId id) const {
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
  std::once_flag trust_once;

  // The context for a wss connection, its trust loaded by the first one: the system store is
  // about 1 MB once parsed, which a host with plain connections only never needs.
  ssl::context* TrustedTlsContext() {
    std::call_once(trust_once, [this] {
      beast::error_code ec;
      if (!ruda::net::AddSystemTrust(SSL_CTX_get_cert_store(tls_context->native_handle()))) {
        std::fprintf(stderr, "websocket: no system CA store\n");
      }
      if (!options.ca_file.empty()) {
        tls_context->load_verify_file(options.ca_file, ec);
        if (ec) {
          std::fprintf(stderr, "websocket: cannot load CA file %s: %s\n", options.ca_file.c_str(),
                       ec.message().c_str());
        }
      }
    });
    return tls_context.get();
  }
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
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>> connections;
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

void WebSocketClient::ResumeReceive(ConnectionId id) {
  if (auto connection = impl_->Find(id)) connection->ResumeReceive();
}

void WebSocketClient::OnKeepAlive(KeepAliveCallback callback) {
  impl_->SetCallback(&Callbacks::keep_alive, std::move(callback));
}

std::string ConnectFailure::Text() const {
  static constexpr std::string_view kStepNames[] = {
      "", "setup", "address", "resolve", "tcp_connect", "tls_handshake", "upgrade", "cancelled",
  };
  std::string text(kStepNames[static_cast<int>(step)]);
  if (http_status != 0) {
    text += ": HTTP " + std::to_string(http_status);
    if (!http_body.empty()) text += " " + http_body;
  } else if (!error.empty()) {
    text += ": " + error;
  }
  return text;
}

ConnectionId WebSocketClient::Connect(std::string_view url, std::int64_t extra,
                                      ConnectFailure* failure) {
  const auto fail = [failure](ConnectStep step, std::string error) {
    if (failure != nullptr) *failure = ConnectFailure{step, std::move(error), 0, {}};
    return ConnectionId{0};
  };
  Impl& impl = *impl_;
  if (impl.refusing) return fail(ConnectStep::kCancelled, {});
  if (!impl.running || impl.stopping) return fail(ConnectStep::kSetup, "not running");
  std::optional<Address> address = ParseAddress(url);
  if (!address) return fail(ConnectStep::kAddress, "not a ws:// or wss:// address");
  const ConnectionId id = NewConnectionId();
  if (id == 0) return fail(ConnectStep::kSetup, "no connection id left");
  std::shared_ptr<const Callbacks> callbacks;
  {
    std::lock_guard lock(impl.callbacks_mutex);
    callbacks = impl.pending_callbacks;
  }
  std::shared_ptr<Connection> connection;
  try {
    if (address->tls) {
      connection = std::make_shared<Session<true>>(impl, impl.io, impl.TrustedTlsContext(), id,
                                                   extra, std::move(callbacks));
    } else {
      connection =
          std::make_shared<Session<false>>(impl, impl.io, nullptr, id, extra, std::move(callbacks));
    }
    std::unique_lock lock(impl.mutex);
    impl.connections.emplace(id, connection);
  } catch (const std::exception& e) {
    return fail(ConnectStep::kSetup, e.what());
  }
  // Listed before this test: a CancelConnects that this one misses has found the connection.
  if (impl.refusing) {
    impl.Remove(id);
    return fail(ConnectStep::kCancelled, {});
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
      if (!ok && failure != nullptr) *failure = wait->failure;
    } else {
      wait->abandoned = true;
      if (failure != nullptr)
        *failure = {ConnectStep::kSetup, "the I/O threads did not answer", 0, {}};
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

bool WebSocketClient::SetExtra(ConnectionId id, std::int64_t value) {
  auto connection = impl_->Find(id);
  if (!connection) return false;
  connection->set_extra(value);
  return true;
}

std::optional<std::int64_t> WebSocketClient::GetExtra(ConnectionId id) const {
  auto connection = impl_->Find(id);
  if (!connection) return std::nullopt;
  return connection->extra();
}

bool WebSocketClient::SetKeepAlive(ConnectionId id, int interval_ms) {
  auto connection = impl_->Find(id);
  if (!connection || !connection->open()) return false;
  connection->SetKeepAlive(std::chrono::milliseconds(interval_ms));
  return true;
}

bool WebSocketClient::SendWS(ConnectionId id, std::string text) {
  auto connection = impl_->Find(id);
  if (!connection || !connection->open()) return false;
  connection->Send(std::move(text));
  return true;
}

bool WebSocketClient::IsConnect(ConnectionId id) const {
  auto connection = impl_->Find(id);
  return connection && connection->open();
}

void WebSocketClient::Disconnect(ConnectionId id) {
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
