#include "fake_platform.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "certificate.h"

namespace ruda::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// The same limit caps HTTP bodies and incoming WebSocket messages; 64 << 20 is 64 MiB.
constexpr std::size_t kBodyLimit = 64u << 20;  // media uploads carry base64 files
// Beyond this the oldest dispatch is dropped, so a Resume from further back replays only the
// newest 4096.
constexpr std::size_t kHistoryLimit = 4096;    // dispatches kept per session for Resume
constexpr int kHeartbeatInterval = 41250;      // ms, as the platform announces it
constexpr const char* kTokenPath = "/app/getAppAccessToken";
constexpr const char* kQrCreatePath = "/lite/create_bind_task";
constexpr const char* kQrPollPath = "/lite/poll_bind_result";

// One generator per thread, seeded once, so the I/O thread and the test thread never share its
// state.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Each character is drawn uniformly from alphabet, which must not be empty because the upper bound
// is size - 1.
std::string RandomText(std::size_t length, std::string_view alphabet) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text(length, ' ');
  for (char& c : text) c = alphabet[pick(Rng())];
  return text;
}

std::string RandomHex(std::size_t length) { return RandomText(length, "0123456789abcdef"); }

// Sets the version digit (index 12) to 4 and the variant digit (index 16) to one of 8, 9, a or b,
// then splits the 32 digits 8-4-4-4-12 as a random UUID.
std::string Uuid() {
  std::string hex = RandomHex(32);
  hex[12] = '4';
  hex[16] = "89ab"[Rng()() % 4];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Serializing through a JSON string escapes quotes, backslashes and control characters.
std::string Quote(std::string_view text) { return json::serialize(json::string(text)); }

// Header names are matched byte by byte after tolower, so a client's choice of case does not
// matter.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The OpenAPI's error body.
std::string ErrorBody(int code, std::string_view message) {
  json::object body;
  body["message"] = message;
  body["code"] = code;
  body["err_code"] = code;
  body["trace_id"] = RandomHex(32);
  return json::serialize(body);
}

// status is the HTTP status; code goes into both code and err_code of the body.
Reply ErrorReply(int status, int code, std::string_view message) {
  return Reply{status, ErrorBody(code, message), {}};
}

// Raw text of member `key` of the top-level object `text`, which must be valid JSON. Used to
// pass a frame's "d" on byte for byte, escapes included.
std::optional<std::string_view> FindMemberRaw(std::string_view text, std::string_view key) {
  // Scans only the top level: for {"op":0,"d":{"a":[1,2]},"s":3} and key "d", skip_value counts
  // the opening brace and bracket up and the closing ones down and returns {"a":[1,2]} exactly as
  // written.
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_space = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  auto skip_string = [&] {  // at the opening quote; returns the raw contents
    const std::size_t start = ++i;
    while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    std::string_view contents = text.substr(start, std::min(i, n) - start);
    ++i;
    return contents;
  };
  auto skip_value = [&] {
    if (i < n && text[i] == '"') {
      skip_string();
      return;
    }
    int depth = 0;
    while (i < n) {
      const char c = text[i];
      if (c == '"') {
        skip_string();
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the enclosing object, so it ends a scalar value
        // without being consumed.
        if (depth == 0) return;
        --depth;
        if (depth == 0) {
          ++i;
          return;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        // At depth 0 a comma or whitespace ends a scalar such as a number, true or null.
        return;
      }
      ++i;
    }
  };
  skip_space();
  if (i >= n || text[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    skip_space();
    if (i >= n || text[i] != '"') return std::nullopt;
    const std::string_view name = skip_string();
    skip_space();
    if (i >= n || text[i] != ':') return std::nullopt;
    ++i;
    skip_space();
    const std::size_t start = i;
    skip_value();
    // The first member with that name wins; a later duplicate is never reached.
    if (name == key) return text.substr(start, i - start);
    skip_space();
    // Anything but a comma here, the closing brace included, means the key is not present.
    if (i >= n || text[i] != ',') return std::nullopt;
    ++i;
  }
}

// The frame is assembled by hand so d_json goes out byte for byte; the id member is left out when
// event_id is empty.
std::string DispatchFrame(int64_t s, std::string_view type, std::string_view event_id,
                          std::string_view d_json) {
  std::string frame = "{\"op\":0,\"s\":" + std::to_string(s) + ",\"t\":" + Quote(type);
  if (!event_id.empty()) frame += ",\"id\":" + Quote(event_id);
  frame += ",\"d\":";
  frame += d_json;
  frame += '}';
  return frame;
}

// Accepts a signed or an unsigned JSON integer that fits in int64_t; a double, a string or a
// missing member gives nullopt.
std::optional<int64_t> IntMember(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

// A missing or non-string member reads as empty, which callers treat as absent.
std::string StringMember(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 bytes, padded, plus a terminating NUL: 5 bytes need
  // 4 * (7 / 3) + 1 = 9 chars, and resize keeps the n = 8 real ones.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Decodes standard padded Base64; nullopt on anything else.
std::optional<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: an 8-character text ending in "==" returns n =
  // 6, and removing the two pad bytes leaves 4.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

// The platform's sealing of a bot secret: AES-256-GCM, random 12-byte nonce, no additional data,
// sent as Base64 of nonce + ciphertext + tag.
std::string SealSecret(std::string_view secret, std::string_view key, bool corrupt_tag) {
  // key must hold 32 bytes for AES-256; QrReplyLocked only stores keys of that size.
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  std::string sealed(secret.size(), '\0');
  unsigned char tag[16];
  int length = 0, tail = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // The cipher is set first and the key and nonce in a second init, because the 12-byte nonce
  // length has to be set in between.
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, sizeof nonce, nullptr);
  EVP_EncryptInit_ex(context, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     nonce);
  EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(sealed.data()), &length,
                    reinterpret_cast<const unsigned char*>(secret.data()),
                    static_cast<int>(secret.size()));
  // GCM adds no padding, so the final call writes nothing more and sealed keeps the secret's
  // length.
  EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(sealed.data()) + length, &tail);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
  EVP_CIPHER_CTX_free(context);
  // Flipping one tag bit makes the receiver's authentication fail while the payload stays well
  // formed.
  if (corrupt_tag) tag[0] ^= 0x01;
  return Base64(std::string(reinterpret_cast<const char*>(nonce), sizeof nonce) + sealed +
                std::string(reinterpret_cast<const char*>(tag), sizeof tag));
}

// One QR binding task: the client's 32-byte key, the plan taken from qr_plans_ when it was created
// (none if the queue was empty) and how many polls it has had.
struct QrTaskState {
  std::string key;
  std::optional<FakePlatform::QrPlan> plan;
  int polls = 0;
};

struct App {
  std::string secret, bot_name, user_id, union_openid, avatar;
  // current_token is the latest token issued; earlier ones stay valid through token_owner_.
  std::string current_token;
};

// One gateway session; outlives its connection so that a new connection can resume it.
struct Session {
  std::string id, appid;
  // seq is the number of the last dispatch sent; history holds (seq, frame) pairs in rising order.
  int64_t seq = 0;
  std::deque<std::pair<int64_t, std::string>> history;  // dispatches sent, for Resume
};

// A script line: a dispatch that gets a new seq on each connection, or raw text sent unchanged.
struct ScriptFrame {
  bool dispatch = false;
  std::string type, event_id, d_json;  // dispatch
  std::string raw;                     // anything else
};

enum class Kind { kGateway, kRelay };

// A WebSocket connection as the protocol code sees it. Every member but `Post` runs on the
// connection's strand only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Kind kind, uint64_t id, std::string appid)
      : kind(kind), id(id), appid(std::move(appid)) {}
  virtual ~Connection() = default;
  virtual void Post(std::function<void()> task) = 0;  // any thread
  virtual void Send(std::string text) = 0;            // queued behind earlier sends
  // Wire bytes (whole WebSocket frames) written `repeat` times, queued like a text.
  virtual void SendWire(std::shared_ptr<const std::string> wire, uint64_t repeat) = 0;
  virtual void Close(uint16_t code) = 0;  // close frame after the queued sends
  virtual void Drop() = 0;                // TCP close, pending sends are lost

  const Kind kind;
  const uint64_t id;
  std::string appid;                 // relay: from the address; gateway: from Identify
  std::shared_ptr<Session> session;  // set once dispatches may flow
  // Set by a successful Identify or Resume; closing is set once a close frame is queued, after
  // which Send, SendWire and Close do nothing and OnText ignores input.
  bool identified = false;
  bool closing = false;
};

}  // namespace

// Returns the value of the first header with that name in any case, or an empty string when none
// matches.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return "";
}

namespace {

// The server: state shared with the test thread under mu_, and the I/O objects.
struct Core {
  explicit Core(FakePlatformOptions options);
  ~Core();

  // --- protocol, called on I/O strands ---
  Reply Serve(const RecordedRequest& request);
  void Record(RecordedRequest request);
  // Relay secret check before an upgrade: the app id, or nullopt.
  std::optional<std::string> AppOfSecret(std::string_view secret) const;
  void Register(const std::shared_ptr<Connection>& connection);
  void Unregister(uint64_t id);
  // Ids start at 1 and are never reused, so a late Unregister of a finished connection cannot
  // remove a newer one.
  uint64_t NextConnectionId() { return next_connection_id_.fetch_add(1) + 1; }
  void OnOpen(Connection& c);
  void OnText(Connection& c, std::string text);
  void OnGatewayFrame(Connection& c, const std::string& text);
  void Dispatch(Connection& c, std::string_view type, std::string_view event_id,
                std::string_view d_json);
  void SendScript(Connection& c);

  // --- helpers that need mu_ held ---
  std::optional<std::string> AppOfTokenLocked(std::string_view token) const;
  std::optional<std::string> AppOfAuthorizationLocked(const RecordedRequest& request) const;
  Reply TokenReplyLocked(const RecordedRequest& request);
  Reply QrReplyLocked(const RecordedRequest& request, const std::string& path);
  std::optional<Reply> ConfiguredReplyLocked(const RecordedRequest& request,
                                             const std::string& path);
  std::optional<Reply> MessageReplyLocked(const RecordedRequest& request, const std::string& path);
  std::optional<Reply> HostingReplyLocked(const RecordedRequest& request, const std::string& path);

  // Runs `task` on the strand of every open connection (of `kind` when given).
  void ForEachConnection(std::function<void(Connection&)> task,
                         std::optional<Kind> kind = std::nullopt);

  void DoAccept();

  const FakePlatformOptions options_;
  std::string ca_file_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, App> apps_;
  // Each token ever issued maps to its app until InvalidateTokens removes it.
  std::unordered_map<std::string, std::string> token_owner_;  // token -> appid
  int token_lifetime_ = 7200;
  bool lifetime_as_string_ = true;
  int token_error_status_ = 200;
  bool require_token_ = false;
  // Keyed by (method, full target or path): replies_ answers every matching request,
  // queued_replies_ answers one each and is tried first.
  std::map<std::pair<std::string, std::string>, Reply> replies_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queued_replies_;
  std::vector<RecordedRequest> requests_;
  std::set<std::string> replies_seen_;  // target, msg_id and msg_seq of group and C2C replies
  bool hosting_proxy_ = true;
  std::optional<uint16_t> close_after_hello_;  // FakePlatform::CloseAfterHello
  std::set<std::string> upload_ids_;   // presigned, not yet used
  std::set<std::string> share_codes_;  // uploaded, not yet selected
  std::vector<std::string> frames_;
  std::deque<FakePlatform::QrPlan> qr_plans_;
  std::map<std::string, QrTaskState> qr_tasks_;
  std::vector<ScriptFrame> script_;
  // Weak pointers, so the registry never keeps a connection alive; a WsSession removes its own
  // entry when it finishes or is destroyed.
  std::map<uint64_t, std::weak_ptr<Connection>> connections_;
  // Only gateway sessions are stored here, so only they can be resumed.
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::atomic<uint64_t> next_connection_id_{0};

  // Declared after the state: the I/O objects go first, and sessions destroyed with the
  // io_context still unregister themselves.
  ssl::context ssl_context_{ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread thread_;
};

// Any stream other than the plain tcp_stream is taken to be the TLS stream.
template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

// One accepted WebSocket connection; owned by the handlers of its pending operations.
template <class Stream>
class WsSession final : public Connection {
 public:
  WsSession(Core* platform, Stream&& stream, Kind kind, std::string appid)
      : Connection(kind, platform->NextConnectionId(), std::move(appid)),
        platform_(platform),
        ws_(std::move(stream)) {}

  // Unregister erases only a present entry, so this does nothing after Finish has already removed
  // it.
  ~WsSession() override { platform_->Unregister(id); }

  // The stream's own timer is switched off; the handshake gets 5 seconds, and with no idle timeout
  // or pings a silent client stays connected, leaving liveness to the protocol's heartbeats.
  void Run(http::request<http::string_body> request) {
    request_ = std::move(request);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(5);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(kBodyLimit);
    ws_.async_accept(request_, beast::bind_front_handler(&WsSession::OnAccept, Self()));
  }

  void Post(std::function<void()> task) override {
    // The captured Self keeps the connection alive until the task has run, even if all its I/O has
    // ended.
    asio::post(ws_.get_executor(), [self = Self(), task = std::move(task)] { task(); });
  }

  void Send(std::string text) override {
    // Text queued after the session ended or after Close is dropped without notice.
    if (!open_ || closing) return;
    outgoing_.push_back(Outgoing{std::move(text), std::nullopt, nullptr, 0});
    // A write is started only when none is in flight; otherwise OnWrite takes the queue on.
    if (!writing_) DoWrite();
  }

  void SendWire(std::shared_ptr<const std::string> wire, uint64_t repeat) override {
    if (!open_ || closing || repeat == 0) return;
    outgoing_.push_back(Outgoing{{}, std::nullopt, std::move(wire), repeat});
    if (!writing_) DoWrite();
  }

  void Close(uint16_t code) override {
    if (!open_ || closing) return;
    closing = true;
    // The close frame takes its turn in the queue, so every text queued before it still goes out
    // first.
    outgoing_.push_back(Outgoing{{}, code, nullptr, 0});
    if (!writing_) DoWrite();
  }

  // Closing the socket makes the pending read and any write fail; Finish unregisters at once so
  // the connection count drops immediately.
  void Drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    Finish();
  }

 private:
  struct Outgoing {
    std::string text;
    std::optional<uint16_t> close_code;
    std::shared_ptr<const std::string> wire;  // written as is, `repeat` times
    uint64_t repeat = 0;
  };

  std::shared_ptr<WsSession> Self() {
    return std::static_pointer_cast<WsSession>(shared_from_this());
  }

  void OnAccept(beast::error_code ec) {
    if (ec) return;
    open_ = true;
    // Registered only after the handshake, so ConnectionCount counts open WebSockets, not upgrades
    // in progress.
    platform_->Register(shared_from_this());
    platform_->OnOpen(*this);
    DoRead();
  }

  void DoRead() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::OnRead, Self())); }

  // A read error, from a close frame, a reset or Drop, ends the session.
  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) {
      Finish();
      return;
    }
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      platform_->OnText(*this, std::move(text));
    } else {
      buffer_.consume(buffer_.size());
    }
    // Reading stops once Finish has run.
    if (open_) DoRead();
  }

  void DoWrite() {
    writing_ = true;
    // Callers only get here with a non-empty queue: after pushing, or from OnWrite when entries
    // remain.
    Outgoing& next = outgoing_.front();
    if (next.close_code) {
      ws_.async_close(websocket::close_reason(*next.close_code),
                      beast::bind_front_handler(&WsSession::OnClose, Self()));
      return;
    }
    if (next.wire) {
      // Beast writes nothing else meanwhile: one write at a time goes through this queue.
      asio::async_write(ws_.next_layer(), asio::buffer(*next.wire),
                        beast::bind_front_handler(&WsSession::OnWrite, Self()));
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(next.text),
                    beast::bind_front_handler(&WsSession::OnWrite, Self()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    // After an error or Finish the queue is emptied and nothing more is written.
    if (ec || !open_) {
      writing_ = false;
      outgoing_.clear();
      return;  // the pending read fails as well and ends the session
    }
    // A wire entry is rewritten from the same buffer until its repeat count runs out: repeat 3
    // gives three writes before it is popped.
    if (outgoing_.front().wire && --outgoing_.front().repeat > 0) return DoWrite();
    outgoing_.pop_front();
    if (outgoing_.empty()) {
      writing_ = false;
    } else {
      DoWrite();
    }
  }

  // Nothing more is written after the close handshake; the read loop then fails and calls Finish.
  void OnClose(beast::error_code) {
    writing_ = false;
    outgoing_.clear();
  }

  // The queue is left to the write handler: its front may be the buffer of a write in flight.
  void Finish() {
    // Runs only once, though both a read error and Drop may call it.
    if (!open_) return;
    open_ = false;
    platform_->Unregister(id);
  }

  Core* platform_;
  websocket::stream<Stream> ws_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  bool open_ = false;
};

// One accepted TCP connection speaking HTTP/1.1 (after TLS when configured) until it upgrades.
template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Core* platform, tcp::socket&& socket, ssl::context& context)
      : platform_(platform), stream_(MakeStream(std::move(socket), context)) {}

  void Run() {
    if constexpr (kIsTls<Stream>) {
      // The TLS handshake gets 10 seconds; a plain connection starts reading at once.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
      stream_.async_handshake(ssl::stream_base::server,
                              beast::bind_front_handler(&HttpSession::OnHandshake, Self()));
    } else {
      DoRead();
    }
  }

 private:
  static Stream MakeStream(tcp::socket&& socket, ssl::context& context) {
    if constexpr (kIsTls<Stream>) {
      return Stream(std::move(socket), context);
    } else {
      (void)context;
      // The plain stream needs no TLS context, so it is ignored.
      return Stream(std::move(socket));
    }
  }

  std::shared_ptr<HttpSession> Self() { return this->shared_from_this(); }

  void OnHandshake(beast::error_code ec) {
    if (!ec) DoRead();
  }

  void DoRead() {
    // No deadline between requests; a fresh parser per request, since one parser holds one
    // message, with the body limit raised to kBodyLimit.
    beast::get_lowest_layer(stream_).expires_never();
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::OnHeader, Self()));
  }

  // libcurl holds back a larger body until "100 Continue" comes, or for a second without it.
  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec) return;
    // An Expect: 100-continue request gets the interim response before its body is read, so the
    // client sends it without waiting.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      continue_ = {http::status::continue_, parser_->get().version()};
      http::async_write(stream_, continue_,
                        beast::bind_front_handler(&HttpSession::OnContinue, Self()));
      return;
    }
    ReadBody();
  }

  void OnContinue(beast::error_code ec, std::size_t) {
    if (!ec) ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::OnRead, Self()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) return;  // the peer closed, or sent something that is not HTTP
    http::request<http::string_body> request = parser_->release();
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    recorded.body = request.body();
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Every request is recorded before it is answered or upgraded, so tests also see WebSocket
    // handshakes.
    platform_->Record(recorded);
    if (websocket::is_upgrade(request)) {
      Upgrade(std::move(request), recorded);
      return;
    }
    Respond(request, platform_->Serve(recorded));
  }

  void Upgrade(http::request<http::string_body> request, const RecordedRequest& recorded) {
    // The query string is cut off before the path is matched.
    const std::string path = recorded.target.substr(0, recorded.target.find('?'));
    if (path == "/websocket" || path == "/websocket/") {
      // The stream moves into the WebSocket session; this HttpSession starts nothing more and is
      // released when the handler returns.
      std::make_shared<WsSession<Stream>>(platform_, std::move(stream_), Kind::kGateway, "")
          ->Run(std::move(request));
      return;
    }
    // /ws/<secret> is the relay: the secret picks the app at upgrade time, and an unknown one gets
    // 401 instead of a WebSocket.
    if (path.rfind("/ws/", 0) == 0) {
      if (auto appid = platform_->AppOfSecret(path.substr(4))) {
        std::make_shared<WsSession<Stream>>(platform_, std::move(stream_), Kind::kRelay,
                                            std::move(*appid))
            ->Run(std::move(request));
        return;
      }
      Respond(request, ErrorReply(401, 401, "invalid secret"));
      return;
    }
    Respond(request, ErrorReply(404, 404, "not found"));
  }

  void Respond(const http::request<http::string_body>& request, Reply reply) {
    response_ = {};
    response_.version(request.version());
    // A refused upgrade is never kept alive, so OnWrite shuts the connection down after the error
    // reply.
    response_.keep_alive(request.keep_alive() && !websocket::is_upgrade(request));
    response_.result(static_cast<unsigned>(reply.status));
    response_.set(http::field::content_type, "application/json");
    // Each response carries a fresh random trace id; reply.headers are set afterwards and may
    // replace it or the content type.
    response_.set("X-Tps-trace-ID", RandomHex(32));
    for (const auto& [name, value] : reply.headers) response_.set(name, value);
    response_.body() = std::move(reply.body);
    response_.prepare_payload();
    // A reply with a positive delay waits on the timer before it is written.
    if (reply.delay.count() > 0) {
      timer_.expires_after(reply.delay);
      timer_.async_wait(beast::bind_front_handler(&HttpSession::OnDelay, Self()));
      return;
    }
    DoWrite();
  }

  void OnDelay(beast::error_code ec) {
    if (!ec) DoWrite();
  }

  void DoWrite() {
    http::async_write(stream_, response_, beast::bind_front_handler(&HttpSession::OnWrite, Self()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return;
    // A kept-alive connection reads its next request; otherwise only the send side is shut down
    // after the response.
    if (response_.keep_alive()) {
      DoRead();
      return;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  Core* platform_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  http::response<http::empty_body> continue_;
  asio::steady_timer timer_{stream_.get_executor()};
};

void SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // Flags are changed only when reading them succeeded.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Success means every byte was written and flushed.
  return static_cast<bool>(out.flush());
}

}  // namespace

// Gives Core the Impl name that FakePlatform holds, with Core's constructors.
struct FakePlatform::Impl : Core {
  using Core::Core;
};

// ---------------------------------------------------------------------------------------------
// Set-up and teardown

Core::Core(FakePlatformOptions options) : options_(options) {
  if (options_.tls) {
    PemPair pem = MakeSelfSignedCertificate(options_.certificate_names);
    if (pem.certificate.empty()) throw std::runtime_error("fake platform: no certificate");
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ruda-fake-ca-XXXXXX.pem";
    // mkstemps fills in the six X's and keeps the 4-character ".pem" suffix; the file is created
    // to claim the name, closed, and then written by WriteFile.
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) throw std::runtime_error("fake platform: cannot create " + path);
    ::close(fd);
    ca_file_ = path;
    if (!WriteFile(ca_file_, pem.certificate)) {
      std::remove(ca_file_.c_str());
      throw std::runtime_error("fake platform: cannot write " + ca_file_);
    }
    // Only TLS 1.2 and newer are accepted.
    ssl_context_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
    ssl_context_.use_certificate_chain(asio::buffer(pem.certificate));
    ssl_context_.use_private_key(asio::buffer(pem.private_key), ssl::context::pem);
  }
  try {
    // Listens on loopback only; port 0 gets an ephemeral port, read back into port_.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // A program the test starts must not inherit the listening socket: it would keep the port
    // accepting connections into a backlog nobody serves after the fake is gone.
    SetCloseOnExec(acceptor_.native_handle());
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
  } catch (const std::exception& e) {
    // The CA file is removed when listening fails, so a failed start leaves no file behind.
    if (!ca_file_.empty()) std::remove(ca_file_.c_str());
    throw std::runtime_error(std::string("fake platform: cannot listen: ") + e.what());
  }
  // The first accept is queued before the thread starts, so io_.run has work and does not return
  // at once.
  DoAccept();
  thread_ = std::thread([this] {
    // An exception from a handler leaves run(); the loop logs it and runs again, ending only when
    // run returns after io_.stop().
    while (true) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fake platform: handler failed: %s\n", e.what());
      }
    }
  });
}

Core::~Core() {
  // The I/O thread is stopped and joined before the CA file is removed.
  io_.stop();
  thread_.join();
  if (!ca_file_.empty()) std::remove(ca_file_.c_str());
}

void Core::DoAccept() {
  // Each connection gets its own strand, shared by all its handlers and posted tasks.
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    // operation_aborted means the acceptor was closed and ends the loop; any other error loses
    // only that connection and accepting goes on.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Each frame leaves at once: under Nagle's algorithm a small write waits for the client's
      // delayed ACK (up to 40 ms), which would dominate every latency a load tool measures.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      SetCloseOnExec(socket.native_handle());
      if (options_.tls) {
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(this, std::move(socket),
                                                                            ssl_context_)
            ->Run();
      } else {
        // The plain session receives ssl_context_ only because the constructor is shared;
        // MakeStream ignores it.
        std::make_shared<HttpSession<beast::tcp_stream>>(this, std::move(socket), ssl_context_)
            ->Run();
      }
    }
    DoAccept();
  });
}

// ---------------------------------------------------------------------------------------------
// HTTP

void Core::Record(RecordedRequest request) {
  request.at = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

std::optional<std::string> Core::AppOfTokenLocked(std::string_view token) const {
  // Any token still in token_owner_ is accepted, not only an app's current one.
  auto it = token_owner_.find(std::string(token));
  if (it == token_owner_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Core::AppOfAuthorizationLocked(const RecordedRequest& request) const {
  const std::string value = request.Header("Authorization");
  constexpr std::string_view kScheme = "QQBot ";
  // Only the scheme prefix followed by the token is accepted; a bare token or another scheme gives
  // nullopt.
  if (value.rfind(kScheme, 0) != 0) return std::nullopt;
  return AppOfTokenLocked(std::string_view(value).substr(kScheme.size()));
}

std::optional<std::string> Core::AppOfSecret(std::string_view secret) const {
  std::lock_guard lock(mu_);
  for (const auto& [appid, app] : apps_) {
    // An empty secret never matches, even an app registered with an empty secret.
    if (!secret.empty() && app.secret == secret) return appid;
  }
  return std::nullopt;
}

Reply Core::QrReplyLocked(const RecordedRequest& request, const std::string& path) {
  // Failures still use HTTP 200 and carry the error in retcode.
  const auto failure = [](int code, std::string_view message) {
    json::object body;
    body["retcode"] = code;
    body["msg"] = message;
    return Reply{200, json::serialize(body), {}};
  };
  json::error_code ec;
  const json::value sent = json::parse(request.body, ec);
  if (ec || !sent.is_object()) return failure(100, "invalid request body");
  json::object body;
  body["retcode"] = 0;
  body["msg"] = "success";
  json::object data;
  if (path == kQrCreatePath) {
    const std::optional<std::string> key = FromBase64(StringMember(sent.as_object(), "key"));
    // The key must decode to exactly 32 bytes, the AES-256 key that SealSecret uses.
    if (!key || key->size() != 32) return failure(100, "invalid key");
    const std::string id = RandomHex(32);
    QrTaskState& task = qr_tasks_[id];
    task.key = *key;
    // Plans are used in creation order; a task created with none left never completes.
    if (!qr_plans_.empty()) {
      task.plan = std::move(qr_plans_.front());
      qr_plans_.pop_front();
    }
    data["task_id"] = id;
  } else {
    auto it = qr_tasks_.find(StringMember(sent.as_object(), "task_id"));
    if (it == qr_tasks_.end()) return failure(101, "task not found");
    QrTaskState& task = it->second;
    ++task.polls;
    // With a plan of polls = 3 the first poll answers status 0, the second 1, and the third 2 with
    // the app id and sealed secret, or 3 when expire is set; without a plan the status stays 1
    // from the second poll on.
    if (!task.plan || task.polls < task.plan->polls) {
      data["status"] = task.polls > 1 ? 1 : 0;
    } else if (task.plan->expire) {
      data["status"] = 3;
    } else {
      data["status"] = 2;
      data["bot_appid"] = task.plan->appid;
      data["user_openid"] = RandomHex(32);
      data["bot_encrypt_secret"] = SealSecret(task.plan->secret, task.key, task.plan->corrupt_tag);
    }
  }
  body["data"] = std::move(data);
  return Reply{200, json::serialize(body), {}};
}

Reply Core::TokenReplyLocked(const RecordedRequest& request) {
  // token_error_status_ sets only the HTTP status of a refusal; the body stays the same.
  const Reply refused{
      token_error_status_, R"({"code":100016,"message":"invalid appid or secret"})", {}};
  json::error_code ec;
  const json::value body = json::parse(request.body, ec);
  if (ec || !body.is_object()) return refused;
  const std::string appid = StringMember(body.as_object(), "appId");
  const std::string secret = StringMember(body.as_object(), "clientSecret");
  auto it = apps_.find(appid);
  if (it == apps_.end() || secret.empty() || it->second.secret != secret) return refused;
  std::string token;
  // Draws again until the 64-character token is unused.
  do {
    token = RandomText(64, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
  } while (token_owner_.count(token) != 0);
  token_owner_[token] = appid;
  // Earlier tokens of the app remain valid; only the current one is replaced.
  it->second.current_token = token;
  json::object reply;
  reply["access_token"] = token;
  // expires_in goes out as a string or a number as SetTokenLifetime chose.
  if (lifetime_as_string_) {
    reply["expires_in"] = std::to_string(token_lifetime_);
  } else {
    reply["expires_in"] = token_lifetime_;
  }
  return Reply{200, json::serialize(reply), {}};
}

std::optional<Reply> Core::ConfiguredReplyLocked(const RecordedRequest& request,
                                                 const std::string& path) {
  std::optional<Reply> found;
  // Queued replies come first, the full target with its query before the bare path; then permanent
  // ones. Two PushReply and one SetReply for GET /x answer the first two requests from the queue
  // and every later one with the set reply.
  for (const std::string& key : {request.target, path}) {
    auto queued = queued_replies_.find({request.method, key});
    if (queued != queued_replies_.end() && !queued->second.empty()) {
      found = std::move(queued->second.front());
      queued->second.pop_front();
      break;
    }
  }
  if (!found) {
    for (const std::string& key : {request.target, path}) {
      auto it = replies_.find({request.method, key});
      if (it != replies_.end()) {
        found = it->second;
        break;
      }
    }
  }
  // With SetRequireToken on, a configured reply goes only to a request carrying a known token; any
  // other gets 401.
  if (found && require_token_ && !AppOfAuthorizationLocked(request)) {
    return ErrorReply(401, 11244, "token not exist or expire");
  }
  return found;
}

// The message paths: sends, uploads, recalls and reactions of groups, C2C, channels and DMs.
std::optional<Reply> Core::MessageReplyLocked(const RecordedRequest& request,
                                              const std::string& path) {
  std::vector<std::string_view> parts;
  // Splits the path after its leading slash: "/v2/groups/G1/messages" gives v2, groups, G1,
  // messages; a trailing slash adds an empty fifth part, so that path would no longer count as a
  // send.
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    parts.push_back(std::string_view(path).substr(at, end - at));
    at = end + 1;
  }
  const std::string& method = request.method;
  const std::size_t n = parts.size();
  // v2 covers /v2/groups/{id}/... and /v2/users/{id}/...; channel covers
  // /channels/{id}/messages... and /dms/{id}/messages....
  const bool v2 = n >= 4 && parts[0] == "v2" && (parts[1] == "groups" || parts[1] == "users");
  const bool channel =
      n >= 3 && (parts[0] == "channels" || parts[0] == "dms") && parts[2] == "messages";
  const bool send = method == "POST" && n == 4 && parts[3] == "messages";
  const bool upload = method == "POST" && n == 4 && parts[3] == "files";
  const bool recall = method == "DELETE" && n == 5 && parts[3] == "messages";
  // /channels/{channel}/messages/{message}/reactions/{type}/{id}, with any method.
  const bool reaction = n == 7 && parts[0] == "channels" && parts[4] == "reactions";
  // Any other path falls through to the image host and the built-in paths.
  if (!(v2 && (send || upload || recall)) &&
      !(channel && ((method == "POST" && n == 3) || (method == "DELETE" && n == 4) || reaction))) {
    return std::nullopt;
  }
  if (require_token_ && !AppOfAuthorizationLocked(request)) {
    return ErrorReply(401, 11244, "token not exist or expire");
  }
  const auto timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  json::object body;
  if (v2 && upload) {
    body["file_uuid"] = Uuid();
    body["file_info"] =
        RandomText(48, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    body["ttl"] = 0;
  } else if (v2 && send) {
    json::error_code ec;
    const json::value sent = json::parse(request.body, ec);
    if (ec || !sent.is_object()) return ErrorReply(400, 40034001, "invalid request body");
    const std::string msg_id = StringMember(sent.as_object(), "msg_id");
    // Only replies carrying msg_id are checked; the key joins path, msg_id and msg_seq as
    // serialized JSON, "1" when absent, so a missing msg_seq and msg_seq 1 collide while 2 and "2"
    // differ.
    if (!msg_id.empty()) {
      const json::value* seq = sent.as_object().if_contains("msg_seq");
      const std::string key =
          path + '\n' + msg_id + '\n' + (seq != nullptr ? json::serialize(*seq) : "1");
      if (!replies_seen_.insert(key).second) {
        return ErrorReply(400, 40054005, "消息被去重，请检查请求msgseq");
      }
    }
    body["id"] = "ROBOT1.0_" +
                 RandomText(24, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    body["timestamp"] = timestamp;
  } else if (channel && method == "POST") {
    body["id"] = RandomHex(40);
    // A channel post echoes its channel id with a fixed guild id; a DM post echoes the id from the
    // path as guild id and invents a channel id.
    body["channel_id"] = parts[0] == "channels" ? std::string(parts[1]) : RandomHex(8);
    body["guild_id"] =
        parts[0] == "channels" ? std::string(kChannelGuildId) : std::string(parts[1]);
    body["timestamp"] = std::to_string(timestamp);
  } else if (reaction && method == "GET") {
    body["users"] = json::array();
    body["cookie"] = "";
    body["is_end"] = true;
  } else {
    // Recalls and reaction changes get an empty body: 204 for reactions, 200 otherwise.
    return Reply{reaction ? 204 : 200, "", {}};
  }
  return Reply{200, json::serialize(body), {}};
}

// The image-hosting service: its configuration (naming this server as the upload host), the
// presigned proxy upload, the direct upload and the share selection.
std::optional<Reply> Core::HostingReplyLocked(const RecordedRequest& request,
                                              const std::string& path) {
  const std::string& method = request.method;
  const auto answer = [](int code, json::object detail) {
    json::object body;
    body["code"] = code;
    body["detail"] = std::move(detail);
    return Reply{200, json::serialize(body), {}};
  };
  // A body that does not parse, or is not an object, reads as an empty object.
  const auto json_body = [&]() -> json::object {
    json::error_code ec;
    json::value value = json::parse(request.body, ec);
    return !ec && value.is_object() ? value.as_object() : json::object();
  };
  // A share of the uploaded file, when the form carries one.
  const auto share = [&]() {
    // The file part is found by searching the raw multipart text, not by parsing the form.
    if (request.body.find(R"(Content-Disposition: form-data; name="file"; filename=")") ==
        std::string::npos) {
      return answer(400, {{"text", "no file"}});
    }
    const std::string code = RandomText(12, "abcdefghijklmnopqrstuvwxyz0123456789");
    share_codes_.insert(code);
    return answer(200, {{"code", code}, {"text", "/s/" + code}});
  };
  constexpr std::string_view kProxyPath = "/presign/upload/proxy/";
  if (method == "GET" && path == "/api/bee/imgupload/") {
    json::object data;
    // Names this server as the upload domain, so the client's uploads come back here; proxy is
    // sent as text.
    data["domain"] = "127.0.0.1:" + std::to_string(port_);
    data["proxy"] = hosting_proxy_ ? "true" : "false";
    json::object body;
    body["code"] = 200;
    body["data"] = std::move(data);
    return Reply{200, json::serialize(body), {}};
  }
  if (method == "POST" && path == "/presign/upload/init") {
    const json::object init = json_body();
    const json::value* size = init.if_contains("file_size");
    if (StringMember(init, "file_name").empty() || size == nullptr || !size->is_number()) {
      return answer(400, {{"text", "bad request"}});
    }
    const std::string id = Uuid();
    // An upload id serves one PUT: the first removes it, so a second PUT with that id gets 404.
    upload_ids_.insert(id);
    return answer(200, {{"upload_id", id}});
  }
  if (method == "PUT" && path.starts_with(kProxyPath)) {
    if (upload_ids_.erase(path.substr(kProxyPath.size())) == 0) {
      return answer(404, {{"text", "unknown upload"}});
    }
    return share();
  }
  if (method == "POST" && path == "/share/file/") return share();
  if (method == "POST" && path == "/share/select/") {
    const std::string code = StringMember(json_body(), "code");
    // A share code can be selected once.
    if (share_codes_.erase(code) == 0) return answer(404, {{"text", "unknown share"}});
    return answer(200, {{"text", "/s/" + code}});
  }
  return std::nullopt;
}

Reply Core::Serve(const RecordedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::lock_guard lock(mu_);
  // Configured replies override everything, including the message, hosting and built-in paths
  // below.
  if (auto reply = ConfiguredReplyLocked(request, path)) return std::move(*reply);
  if (auto reply = MessageReplyLocked(request, path)) return std::move(*reply);
  if (auto reply = HostingReplyLocked(request, path)) return std::move(*reply);

  struct BuiltIn {
    std::string_view path, method;
  };
  static constexpr BuiltIn kBuiltIns[] = {{kTokenPath, "POST"},    {"/gateway", "GET"},
                                          {"/gateway/bot", "GET"}, {"/users/@me", "GET"},
                                          {kQrCreatePath, "POST"}, {kQrPollPath, "POST"}};
  const auto built_in = std::find_if(std::begin(kBuiltIns), std::end(kBuiltIns),
                                     [&](const BuiltIn& b) { return b.path == path; });
  // An unknown path gets 404; a known one with the wrong method gets 405.
  if (built_in == std::end(kBuiltIns)) return ErrorReply(404, 404, "not found");
  if (built_in->method != request.method) return ErrorReply(405, 405, "method not allowed");
  if (path == kTokenPath) return TokenReplyLocked(request);
  if (path == kQrCreatePath || path == kQrPollPath) return QrReplyLocked(request, path);

  // The gateway and user paths need a known token.
  const auto appid = AppOfAuthorizationLocked(request);
  if (!appid) return ErrorReply(401, 11244, "token not exist or expire");
  const std::string scheme = options_.tls ? "wss" : "ws";
  const std::string gateway = scheme + "://127.0.0.1:" + std::to_string(port_) + "/websocket";
  json::object body;
  if (path == "/gateway") {
    body["url"] = gateway;
  } else if (path == "/gateway/bot") {
    body["url"] = gateway;
    body["shards"] = 1;
    body["session_start_limit"] = {
        {"total", 1000}, {"remaining", 1000}, {"reset_after", 86400000}, {"max_concurrency", 1}};
  } else {
    // Every token belongs to an app added by AddApp, and apps are never removed, so at() finds it.
    const App& app = apps_.at(*appid);
    body["id"] = app.user_id;
    body["username"] = app.bot_name;
    body["avatar"] = app.avatar;
    body["union_openid"] = app.union_openid;
    body["union_user_account"] = "";
  }
  return Reply{200, json::serialize(body), {}};
}

// ---------------------------------------------------------------------------------------------
// WebSocket

void Core::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  connections_[connection->id] = connection;
  changed_.notify_all();
}

void Core::Unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  // Only an actual removal wakes waiters, so a second Unregister of the same id wakes nobody.
  if (connections_.erase(id) != 0) changed_.notify_all();
}

void Core::ForEachConnection(std::function<void(Connection&)> task, std::optional<Kind> kind) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, weak] : connections_) {
      // Connections already destroyed fail to lock and are skipped.
      if (auto c = weak.lock(); c && (!kind || c->kind == *kind)) open.push_back(std::move(c));
    }
  }
  for (const auto& c : open) {
    // Posted after mu_ is released; the raw pointer stays valid because WsSession::Post keeps its
    // own shared pointer until the task runs.
    c->Post([c = c.get(), task] { task(*c); });
  }
}

void Core::OnOpen(Connection& c) {
  std::optional<uint16_t> refuse;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock; the rest needs no shared state.
    refuse = close_after_hello_;
  }
  if (c.kind == Kind::kGateway) {
    c.Send(R"({"op":10,"d":{"heartbeat_interval":)" + std::to_string(kHeartbeatInterval) + "}}");
    // The close frame queues behind the hello, so the client receives the hello first.
    if (refuse) c.Close(*refuse);
    return;
  }
  if (refuse) return c.Close(*refuse);
  // A relay forwards webhook bodies without any login; its numbering is its own.
  auto session = std::make_shared<Session>();
  // The relay's session starts at seq 0, so its first dispatch is 1; it is not stored in sessions_
  // and cannot be resumed.
  session->id = Uuid();
  session->appid = c.appid;
  c.session = std::move(session);
  SendScript(c);
}

void Core::OnText(Connection& c, std::string text) {
  {
    std::lock_guard lock(mu_);
    // Each text frame is recorded before any handling, even on a closing connection.
    frames_.push_back(text);
    changed_.notify_all();
  }
  if (c.closing) return;
  if (c.kind == Kind::kGateway) {
    OnGatewayFrame(c, text);
    return;
  }
  // The relay acknowledges heartbeats and ignores everything else it is sent.
  json::error_code ec;
  const json::value frame = json::parse(text, ec);
  // An op 1 frame is answered with op 11.
  if (!ec && frame.is_object() && IntMember(frame.as_object(), "op") == 1) {
    c.Send(R"({"op":11})");
  }
}

void Core::OnGatewayFrame(Connection& c, const std::string& text) {
  // Close codes as the platform documents them: 4001 bad opcode, 4002 bad payload, 4004 bad
  // token, 4005 already identified, 4007 bad seq, 4010 bad shard, 4013 bad intents.
  json::error_code ec;
  const json::value frame = json::parse(text, ec);
  if (ec || !frame.is_object()) return c.Close(4002);
  const json::object& object = frame.as_object();
  const std::optional<int64_t> op = IntMember(object, "op");
  if (!op) return c.Close(4002);
  const json::value* d = object.if_contains("d");

  if (*op == 1) {
    // A heartbeat's d may be absent, null or an integer; anything else closes with 4002.
    if (d != nullptr && !d->is_null() && !IntMember(object, "d")) return c.Close(4002);
    return c.Send(R"({"op":11})");
  }
  // Apart from heartbeats only identify (2) and resume (6) are accepted.
  if (*op != 2 && *op != 6) return c.Close(4001);
  if (d == nullptr || !d->is_object()) return c.Close(4002);
  const json::object& data = d->as_object();
  std::string token = StringMember(data, "token");

  if (*op == 2) {
    // A second Identify on one connection is refused.
    if (c.identified) return c.Close(4005);
    constexpr std::string_view kScheme = "QQBot ";
    std::optional<std::string> appid;
    std::string user_id, bot_name;
    {
      std::lock_guard lock(mu_);
      if (token.rfind(kScheme, 0) == 0) appid = AppOfTokenLocked(token.substr(kScheme.size()));
      if (appid) {
        user_id = apps_.at(*appid).user_id;
        bot_name = apps_.at(*appid).bot_name;
      }
    }
    if (!appid) return c.Close(4004);
    // intents must be an integer; its value is not checked.
    if (!IntMember(data, "intents")) return c.Close(4013);
    int64_t shard_id = 0, shard_count = 1;
    if (const json::value* shard = data.if_contains("shard")) {
      const json::array* pair = shard->if_array();
      // shard must be [id, count] with 0 <= id < count: [1,2] passes, [2,2] closes with 4010;
      // without it the session is [0,1].
      if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_int64() ||
          !(*pair)[1].is_int64()) {
        return c.Close(4010);
      }
      shard_id = (*pair)[0].as_int64();
      shard_count = (*pair)[1].as_int64();
      if (shard_count < 1 || shard_id < 0 || shard_id >= shard_count) return c.Close(4010);
    }
    auto session = std::make_shared<Session>();
    session->id = Uuid();
    session->appid = *appid;
    // READY uses seq 1 and the session starts at 1, so the first scripted dispatch gets 2; READY
    // is not kept in history, so a resume never replays it.
    session->seq = 1;
    json::object ready;
    ready["version"] = 1;
    ready["session_id"] = session->id;
    ready["user"] = {{"id", user_id}, {"username", bot_name}, {"bot", true}};
    ready["shard"] = {shard_id, shard_count};
    {
      std::lock_guard lock(mu_);
      // Stored so a later connection can resume it.
      sessions_[session->id] = session;
    }
    c.identified = true;
    c.appid = *appid;
    c.session = session;
    c.Send(DispatchFrame(1, "READY", "", json::serialize(ready)));
    SendScript(c);
    return;
  }

  // Resume: token as "QQBot <token>" (or bare, which one SDK sends), session id and last seq.
  if (token.rfind("QQBot ", 0) == 0) token.erase(0, 6);
  const std::string session_id = StringMember(data, "session_id");
  const std::optional<int64_t> seq = IntMember(data, "seq");
  std::shared_ptr<Session> session;
  std::vector<std::string> replay;
  int64_t resumed_seq = 0;
  {
    std::lock_guard lock(mu_);
    const auto appid = AppOfTokenLocked(token);
    if (!appid) return c.Close(4004);
    // The token is checked before the seq: a bad token closes with 4004 even when seq is also
    // missing.
    if (!seq) return c.Close(4002);
    auto it = sessions_.find(session_id);
    // An unknown session, or one of another app, gets op 9 with d false and the connection stays
    // open.
    if (it == sessions_.end() || it->second->appid != *appid) {
      session = nullptr;
    } else {
      session = it->second;
      // seq must lie within 0 and the last sent: at seq 10 a resume from 7 replays 8, 9 and 10 as
      // kept in history and RESUMED takes 11, while 11 closes with 4007.
      if (*seq < 0 || *seq > session->seq) return c.Close(4007);
      for (const auto& [s, sent] : session->history) {
        if (s > *seq) replay.push_back(sent);
      }
      resumed_seq = ++session->seq;
      c.appid = *appid;
    }
  }
  if (!session) return c.Send(R"({"op":9,"d":false})");
  c.identified = true;
  c.session = session;
  // Replayed frames go out unchanged, with their original seq and ids.
  for (std::string& frame : replay) c.Send(std::move(frame));
  c.Send(DispatchFrame(resumed_seq, "RESUMED", "", "\"\""));
}

void Core::Dispatch(Connection& c, std::string_view type, std::string_view event_id,
                    std::string_view d_json) {
  // Only a connection with a session can receive dispatches: a gateway after Identify or Resume, a
  // relay from its opening.
  if (!c.session) return;
  std::string frame;
  {
    std::lock_guard lock(mu_);
    Session& session = *c.session;
    // Numbered under mu_ because the session may be shared by an old connection and one that
    // resumed it, each on its own strand.
    const int64_t s = ++session.seq;
    // An empty event id becomes the type, a colon and a new UUID.
    frame = DispatchFrame(s, type, event_id.empty() ? std::string(type) + ":" + Uuid() : event_id,
                          d_json);
    session.history.emplace_back(s, frame);
    if (session.history.size() > kHistoryLimit) session.history.pop_front();
  }
  c.Send(std::move(frame));
}

void Core::SendScript(Connection& c) {
  std::vector<ScriptFrame> script;
  {
    std::lock_guard lock(mu_);
    // Copied so mu_ is not held while Dispatch locks it again.
    script = script_;
  }
  for (const ScriptFrame& frame : script) {
    if (frame.dispatch) {
      Dispatch(c, frame.type, frame.event_id, frame.d_json);
    } else {
      c.Send(frame.raw);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Public interface

FakePlatform::FakePlatform(FakePlatformOptions options) : impl_(std::make_unique<Impl>(options)) {}

FakePlatform::~FakePlatform() = default;

uint16_t FakePlatform::port() const { return impl_->port_; }

std::string FakePlatform::base_url() const {
  // The base URL ends in a slash, which token_url and the QR URLs rely on.
  return std::string(impl_->options_.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port_) + "/";
}

std::string FakePlatform::token_url() const { return base_url() + "app/getAppAccessToken"; }

std::string FakePlatform::gateway_url() const {
  return std::string(impl_->options_.tls ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(impl_->port_) + "/websocket";
}

std::string FakePlatform::relay_url() const {
  return std::string(impl_->options_.tls ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(impl_->port_) + "/ws/";
}

std::string FakePlatform::ca_file() const { return impl_->ca_file_; }

void FakePlatform::AddApp(std::string appid, std::string secret, std::string bot_name) {
  std::lock_guard lock(impl_->mu_);
  // Adding an existing appid updates secret and name but keeps its user ids and avatar.
  App& app = impl_->apps_[appid];
  app.secret = std::move(secret);
  app.bot_name = std::move(bot_name);
  if (app.user_id.empty()) {
    // Built in place: "1" + a temporary trips GCC 12's false -Wrestrict at -O3.
    app.user_id = RandomText(19, "0123456789");
    // The user id becomes 20 digits starting with 1.
    app.user_id.insert(0, 1, '1');
    app.union_openid = RandomText(32, "0123456789ABCDEF");
    app.avatar = "https://thirdqq.qlogo.cn/g?b=oidb&k=" + RandomText(24, "0123456789abcdefABCDEF") +
                 "&kti=" + RandomText(8, "0123456789abcdef") + "&s=0&t=1725000000";
  }
}

void FakePlatform::SetTokenLifetime(int seconds, bool as_string) {
  std::lock_guard lock(impl_->mu_);
  impl_->token_lifetime_ = seconds;
  impl_->lifetime_as_string_ = as_string;
}

void FakePlatform::SetImageHostProxy(bool on) {
  std::lock_guard lock(impl_->mu_);
  impl_->hosting_proxy_ = on;
}

void FakePlatform::SetTokenErrorStatus(int status) {
  std::lock_guard lock(impl_->mu_);
  impl_->token_error_status_ = status;
}

std::string FakePlatform::CurrentToken(std::string_view appid) const {
  std::lock_guard lock(impl_->mu_);
  auto it = impl_->apps_.find(std::string(appid));
  return it == impl_->apps_.end() ? "" : it->second.current_token;
}

void FakePlatform::InvalidateTokens(std::string_view appid) {
  std::lock_guard lock(impl_->mu_);
  // Removes every token of the app, so its requests and Identify fail until a new token is
  // fetched; CurrentToken still reports the last one, and connections already identified stay
  // open.
  std::erase_if(impl_->token_owner_, [&](const auto& entry) { return entry.second == appid; });
}

std::string FakePlatform::BotUserId(std::string_view appid) const {
  std::lock_guard lock(impl_->mu_);
  auto it = impl_->apps_.find(std::string(appid));
  return it == impl_->apps_.end() ? "" : it->second.user_id;
}

namespace {
std::string WithSlash(std::string path) {
  // Paths are stored with a leading slash, the form Serve matches against.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}
}  // namespace

void FakePlatform::SetReply(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu_);
  // Replaces any earlier reply for that method and path.
  impl_->replies_[{std::move(method), WithSlash(std::move(path))}] = std::move(reply);
}

void FakePlatform::PushReply(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu_);
  // Appends behind replies already queued for that method and path.
  impl_->queued_replies_[{std::move(method), WithSlash(std::move(path))}].push_back(
      std::move(reply));
}

void FakePlatform::PushQrPlan(QrPlan plan) {
  std::lock_guard lock(impl_->mu_);
  impl_->qr_plans_.push_back(std::move(plan));
}

std::size_t FakePlatform::QrTasksCreated() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->qr_tasks_.size();
}

std::string FakePlatform::qr_create_url() const { return base_url() + "lite/create_bind_task"; }
std::string FakePlatform::qr_poll_url() const { return base_url() + "lite/poll_bind_result"; }

void FakePlatform::SetRequireToken(bool on) {
  std::lock_guard lock(impl_->mu_);
  impl_->require_token_ = on;
}

std::vector<RecordedRequest> FakePlatform::Requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->requests_;
}

bool FakePlatform::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  // Waits until at least count requests were recorded since the last ClearRequests.
  return impl_->changed_.wait_for(lock, timeout, [&] { return impl_->requests_.size() >= count; });
}

void FakePlatform::ClearRequests() {
  std::lock_guard lock(impl_->mu_);
  impl_->requests_.clear();
}

std::vector<std::string> FakePlatform::ReceivedFrames() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->frames_;
}

bool FakePlatform::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  return impl_->changed_.wait_for(lock, timeout, [&] { return impl_->frames_.size() >= count; });
}

void FakePlatform::ClearFrames() {
  std::lock_guard lock(impl_->mu_);
  impl_->frames_.clear();
}

std::size_t FakePlatform::ConnectionCount() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->connections_.size();
}

bool FakePlatform::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  // Waits for exactly count, so a test can wait with 0 until every connection has gone.
  return impl_->changed_.wait_for(lock, timeout,
                                  [&] { return impl_->connections_.size() == count; });
}

// Each connection numbers the dispatch in its own session; the strings are shared so every posted
// task reads the same text.
void FakePlatform::PushDispatch(std::string type, std::string d_json) {
  Core* impl = impl_.get();
  auto shared_type = std::make_shared<const std::string>(std::move(type));
  auto shared_d = std::make_shared<const std::string>(std::move(d_json));
  impl->ForEachConnection([impl, shared_type, shared_d](Connection& c) {
    impl->Dispatch(c, *shared_type, "", *shared_d);
  });
}

void FakePlatform::PushFrame(std::string raw_text) {
  auto shared = std::make_shared<const std::string>(std::move(raw_text));
  // The text goes unchanged to every connection, gateway and relay alike.
  impl_->ForEachConnection([shared](Connection& c) { c.Send(*shared); });
}

void FakePlatform::FloodFrame(std::string raw_text, uint64_t count) {
  if (count == 0) return;
  // A server's text frame: FIN and opcode 1, the length, no mask.
  std::string frame = "\x81";
  const uint64_t size = raw_text.size();
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  frame += raw_text;
  // About 256 KiB per write.
  const uint64_t per_chunk =
      std::max<uint64_t>(1, std::min<uint64_t>(count, (256 << 10) / frame.size()));
  std::string chunk;
  chunk.reserve(frame.size() * per_chunk);
  for (uint64_t i = 0; i < per_chunk; ++i) chunk += frame;
  auto whole = std::make_shared<const std::string>(std::move(chunk));
  // A 200-byte text gives a 204-byte frame, so per_chunk is 262144 / 204 = 1285; count 3000 then
  // makes 2 whole chunks and a rest of 430 frames.
  const uint64_t chunks = count / per_chunk;
  std::string rest_text;
  for (uint64_t i = 0; i < count % per_chunk; ++i) rest_text += frame;
  auto rest = std::make_shared<const std::string>(std::move(rest_text));
  impl_->ForEachConnection([whole, chunks, rest](Connection& c) {
    c.SendWire(whole, chunks);
    // The rest is queued behind the whole chunks and skipped when count divides evenly.
    if (!rest->empty()) c.SendWire(rest, 1);
  });
}

bool FakePlatform::LoadScript(const std::string& jsonl_file) {
  std::ifstream in(jsonl_file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake platform: cannot read script %s\n", jsonl_file.c_str());
    return false;
  }
  std::vector<ScriptFrame> script;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Blank lines are skipped but still counted, so error messages give the file's own line
    // numbers.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    json::error_code ec;
    const json::value frame = json::parse(line, ec);
    if (ec || !frame.is_object()) {
      std::fprintf(stderr, "fake platform: %s:%d is not a JSON object\n", jsonl_file.c_str(),
                   number);
      return false;
    }
    const json::object& object = frame.as_object();
    ScriptFrame entry;
    // The raw text of d keeps the dispatch byte for byte, escapes included.
    const std::optional<std::string_view> d = FindMemberRaw(line, "d");
    // A line counts as a dispatch only with op 0, a string t and a d member; every other line is
    // sent raw.
    if (IntMember(object, "op") == 0 && object.contains("t") && object.at("t").is_string() && d) {
      entry.dispatch = true;
      entry.type = std::string(object.at("t").as_string());
      entry.event_id = StringMember(object, "id");
      entry.d_json = std::string(*d);
    } else {
      entry.raw = line;
    }
    script.push_back(std::move(entry));
  }
  std::lock_guard lock(impl_->mu_);
  // Replaces any earlier script; it is sent only to connections that open or identify afterwards.
  impl_->script_ = std::move(script);
  return true;
}

void FakePlatform::DropConnections() {
  // Pending sends are lost; the client sees a reset rather than a close frame.
  impl_->ForEachConnection([](Connection& c) { c.Drop(); });
}

void FakePlatform::CloseAfterHello(std::optional<uint16_t> code) {
  std::lock_guard lock(impl_->mu_);
  // nullopt turns this off; it applies only to connections opened later.
  impl_->close_after_hello_ = code;
}

void FakePlatform::CloseConnections(uint16_t code) {
  // Each close frame goes out after the sends already queued on that connection.
  impl_->ForEachConnection([code](Connection& c) { c.Close(code); });
}

void FakePlatform::SendReconnect() {
  // Sent to gateway connections only; relays do not receive it.
  impl_->ForEachConnection([](Connection& c) { c.Send(R"({"op":7})"); }, Kind::kGateway);
}

void FakePlatform::SendInvalidSession(bool resumable) {
  // d true invites the client to resume, false to identify anew.
  const std::string frame = resumable ? R"({"op":9,"d":true})" : R"({"op":9,"d":false})";
  impl_->ForEachConnection([frame](Connection& c) { c.Send(frame); }, Kind::kGateway);
}

}  // namespace ruda::fake
