#pragma once

// The WebSocket component: client connections (RFC 6455, TLS for wss) for gateway sessions and
// relays. A connection is named by a positive id that is never reused within the process.
//
// Threads: the component owns one I/O context run by its own I/O threads; every callback runs on
// one of them. The callbacks of one connection run one at a time and in order (connected, then
// frames and keep-alive ticks, then closed); those of different connections may run at the same
// time. Every public member may be called from any thread, callbacks included; no internal lock is
// held while a callback runs. A callback that throws is logged to stderr and the I/O thread goes
// on. Nothing here throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/bot_types.h"

namespace ruda::gateway {

using accounts::ConnectionId;

struct WebSocketOptions {
  // An extra trusted CA bundle (PEM) for wss, besides the system store; "" for none. A file that
  // cannot be loaded is reported on stderr and the system store alone is used.
  std::string ca_file;
  // Clamped to 1..8. One thread by default: a frame's decoding costs well under a microsecond, and
  // a second thread sharing the connections' handlers doubled the context switches per frame
  // without saving CPU.
  int io_threads = 1;
  // Bound on Connect as a whole: name lookup, TCP connect, TLS and WebSocket handshakes.
  std::chrono::milliseconds connect_timeout{10000};
  // Nothing received for half of this: a ping goes out; for all of it: the connection is closed.
  std::chrono::milliseconds idle_timeout{30000};
  // Closing handshake (after the queued texts are written); then the socket is cut.
  std::chrono::milliseconds close_timeout{3000};
  // A larger incoming message closes the connection with code 1009. 0: no bound.
  std::size_t max_message_bytes = 4 * 1024 * 1024;
};

// The step of Connect that failed, named as the step it is (Beast's examples' fail(ec, "resolve")).
enum class ConnectStep {
  kNone,
  kSetup,         // the component is not running, or the connection could not be made
  kAddress,       // not a ws:// or wss:// address
  kResolve,       // name lookup
  kTcpConnect,    // TCP connect
  kTlsHandshake,  // TLS handshake, certificate verification included
  kUpgrade,       // the HTTP upgrade to WebSocket
  kCancelled,     // closed (teardown, Disconnect) while connecting
};

// Why a Connect failed.
struct ConnectFailure {
  ConnectStep step = ConnectStep::kNone;
  std::string error;      // the error's text; "timed out" when connect_timeout passed in the step
  int http_status = 0;    // kUpgrade: the server's answer to the upgrade request (0: none)
  std::string http_body;  // kUpgrade: the start of that answer's body

  // "tls_handshake: certificate verify failed", "upgrade: HTTP 403 forbidden", ...
  std::string Text() const;
};

class WebSocketClient {
 public:
  using ConnectedCallback = std::function<void(ConnectionId id)>;
  // code: the close code the peer sent (1005 when it sent none), 1000 for a close of ours the peer
  // did not answer with a code, 1009 for an oversized message, 1007 for a text message that is not
  // UTF-8, 1006 for a broken connection or an idle time-out; reason: the peer's reason or the local
  // error text.
  using ClosedCallback = std::function<void(ConnectionId id, int code, const std::string& reason)>;
  // One complete message; the payload is valid only during the call. text: a text message, whose
  // payload has been checked to be UTF-8 (false: a binary message).
  using FrameCallback = std::function<void(ConnectionId id, std::string_view payload, bool text)>;
  // The connection has handed over every message its last socket read brought and is about to
  // read again: the time to pass gathered work on. False stops reading the connection until
  // ResumeReceive (the peer and the kernel hold what follows); the connection stays open. Also
  // called once when the connection breaks, before the closed callback (the answer is ignored).
  using IdleCallback = std::function<bool(ConnectionId id)>;
  using KeepAliveCallback = std::function<void(ConnectionId id)>;

  WebSocketClient();
  // Cuts every connection (closing handshake bounded by close_timeout), runs no further callback
  // and joins the I/O threads. Must not run on one of the component's own threads.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Starts the I/O threads. Once; false when already initialised.
  bool Init(const WebSocketOptions& options = {});

  // Callbacks are registered before connecting: a connection uses the ones registered when its
  // Connect began.
  void OnConnect(ConnectedCallback callback);
  void OnClose(ClosedCallback callback);
  void OnReceiveWS(FrameCallback callback);
  void OnReceiveIdle(IdleCallback callback);
  void OnKeepAlive(KeepAliveCallback callback);

  // Opens a connection to a ws:// or wss:// address (host, optional port, path and query) and
  // returns its id once the WebSocket handshake is done, or 0 on failure (not initialised, bad
  // address, refused, TLS verification failed, handshake refused, connect_timeout passed). Blocks
  // the caller; from one of the component's own threads it lends the I/O context a helper thread
  // meanwhile. `extra` is attached before any callback of the connection runs. The connected
  // callback runs on an I/O thread, possibly before Connect returns; a failed Connect runs none.
  // On failure *failure (when given) says which step failed and why.
  ConnectionId Connect(std::string_view url, std::int64_t extra = 0,
                       ConnectFailure* failure = nullptr);

  // The value attached to a connection, until its closed callback has returned. SetExtra: false
  // for an unknown id.
  bool SetExtra(ConnectionId id, std::int64_t value);
  std::optional<std::int64_t> GetExtra(ConnectionId id) const;

  // The keep-alive callback runs for the connection every interval from now on while it is open;
  // a new call replaces the interval, 0 or less stops the ticks. False when it is not open.
  bool SetKeepAlive(ConnectionId id, int interval_ms);

  // Queues the text as one final text frame. Texts of one connection go out in the order of the
  // calls, one write at a time. False when the connection is not open (nothing is sent).
  bool SendWS(ConnectionId id, std::string text);

  // Reading goes on after the idle callback stopped it. Unknown ids are ignored.
  void ResumeReceive(ConnectionId id);

  // True from the connected state until the connection closes or Disconnect is called.
  bool IsConnect(ConnectionId id) const;

  // Starts closing: queued texts are written, then the closing handshake. The closed callback runs
  // once for a connection that was connected. Unknown ids (0, closed ones) are ignored.
  void Disconnect(ConnectionId id);

  // Teardown: every Connect still under way fails now (returns 0) and every later one fails at
  // once; open connections are left as they are.
  void CancelConnects();

  // Connections that have not finished closing (their closed callback not yet returned).
  std::size_t ConnectionCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ruda::gateway
