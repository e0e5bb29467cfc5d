/*
 * Sends one HTTP/1.1 request and reads its answer, over plain TCP or TLS, directly or through an
 * HTTP proxy. Send gets a TLS context that is cached per CA bundle, builds a pool key and the
 * request text, then takes a live idle connection from the calling thread's pool or opens one:
 * Resolve, ConnectTo, Tunnel for https through a proxy, and StartTls. Transfer writes the request
 * and feeds the bytes it reads to a Beast parser. Every wait goes through a Waiter, which applies
 * one connect deadline during setup, a fresh idle deadline for each later wait, and checks the
 * cancel flag throughout. ParseUrl, ResolveLocation and ParseProxy turn address text into the Url
 * and Proxy values that an Exchange points at.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/tls_trust.h"
#include "support/strings.h"
#include "support/url.h"

namespace ruda::net::wire {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using support::EqualsIgnoreCase;

// The longest single wait while a cancel flag exists, so a cancel is seen within about 50 ms.
// Without a cancel flag, Until waits in 60-second slices.
constexpr milliseconds kCancelPoll{50};
// A kept connection idle for longer is closed rather than reused (servers drop them about then).
constexpr auto kMaxIdleAge = std::chrono::seconds(118);
// Put drops the oldest idle connection once this many are held, so the fifth one kept pushes out
// the first.
constexpr std::size_t kMaxIdlePerThread = 4;
// Passed to header_limit. A response header that grows past 100 KiB makes the parser fail, and the
// request is reported as a bad response.
constexpr std::uint32_t kHeaderLimit = 100 * 1024;
// The size of the stack buffer in ReadMore, so each Read moves at most 16 KiB.
constexpr std::size_t kReadChunk = 16 * 1024;

// ---------------------------------------------------------------------------------------------
// Addresses

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' followed by two hex digits becomes one byte, so "a%2Fb" gives "a/b". A '%' not
    // followed by two hex digits, as in "50%x", is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && support::HexDigitValue(text[i + 1]) >= 0 && support::HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(support::HexDigitValue(text[i + 1]) * 16 +
                               support::HexDigitValue(text[i + 2]));
      // Skips the two digits just consumed.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Spaces and bytes beyond ASCII percent-encoded, as a browser sends them; false for a control
// character, which could end the request line.
bool EncodeTarget(std::string_view text, std::string& out) {
  // Upper-case digits, so byte 0xE4 is written as "%E4" and a space as "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.clear();
  out.reserve(text.size());
  std::size_t plain_from = 0;  // the run of bytes kept as they are, appended at once
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // One control byte or DEL rejects the whole target.
    if (byte < 0x20 || byte == 0x7F) return false;
    // A '%' is kept as it is, so text that is already encoded is not encoded a second time.
    if (byte == ' ' || byte >= 0x80) {
      out.append(text, plain_from, i - plain_from);
      const char escaped[] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escaped, sizeof escaped);
      plain_from = i + 1;
    }
  }
  // Flushes the last run of unchanged bytes. For a target without a space or a non-ASCII byte,
  // this is the only append.
  out.append(text, plain_from, text.size() - plain_from);
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port" into url's host, port and authority.
bool ParseHostPort(std::string_view text, uint16_t default_port, std::string& host,
                   uint16_t& port) {
  const std::optional<support::HostPortText> split = support::SplitHostPort(text);
  if (!split) return false;
  host = std::string(split->host);
  // Refuses a host that is empty or holds a blank, a control byte, '/', '\\' or '@'. Such a host
  // would carry a path, credentials or a break into the request.
  const bool host_ok = !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == '@';
  });
  if (!host_ok) return false;
  // With no port given, the caller's default is used: 443 or 80 for a URL, 1080 for a proxy.
  if (split->port.empty()) {
    port = default_port;
    return true;
  }
  // A port text that PortNumber rejects fails the whole parse.
  const std::optional<uint16_t> number = support::PortNumber(split->port);
  if (!number) return false;
  port = *number;
  return true;
}

// True for a dotted IPv4 or an IPv6 literal. Resolve uses this to skip the lookup thread, and
// StartTls uses it to check an address in the certificate instead of a name.
bool IsNumericHost(const std::string& host) {
  // An in6_addr is large enough to hold the result of either family.
  in6_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// ---------------------------------------------------------------------------------------------
// Waiting: a deadline for the connection's setup, then one per stretch without progress, and
// the cancel flag looked at while waiting.

enum class Waited { kReady, kTimeout, kCancelled, kError };

// Keeps a reference to the Limits, so it must not outlive them. In setup, one absolute deadline
// set by StartSetup covers lookup, connect, tunnel and handshake together. After StartTransfer,
// every wait gets its own deadline, so the idle limit measures each stretch without progress, not
// the whole transfer.
class Waiter {
 public:
  explicit Waiter(const Limits& limits) : limits_(limits) {}

  // Without a cancel flag, nothing is ever cancelled.
  bool Cancelled() const { return limits_.cancel != nullptr && limits_.cancel->load(); }
  void StartSetup() {
    setup_ = true;
    deadline_ = Clock::now() + limits_.connect;
  }
  void StartTransfer() { setup_ = false; }
  bool in_setup() const { return setup_; }

  // Example: with an idle limit of 30 s, each call outside setup returns now + 30 s. With no idle
  // limit it returns nullopt, and Until waits without end, in slices.
  std::optional<Clock::time_point> Deadline() const {
    if (setup_) return deadline_;
    if (limits_.idle) return Clock::now() + *limits_.idle;
    return std::nullopt;
  }

  // Waits until `ready` (checked at most every kCancelPoll while cancellable) or the deadline.
  template <typename Ready>
  Waited Until(const std::optional<Clock::time_point>& deadline, Ready&& ready) const {
    for (;;) {
      if (Cancelled()) return Waited::kCancelled;
      // Without a cancel flag there is nothing to look at between slices, so the slices are long.
      milliseconds slice = limits_.cancel != nullptr ? kCancelPoll : milliseconds(60'000);
      if (deadline) {
        // Rounds up, so 0.4 ms left becomes a 1 ms slice rather than an immediate timeout.
        const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
        if (left <= milliseconds(0)) return Waited::kTimeout;
        slice = std::min(slice, left);
      }
      // ready reports kTimeout for a slice that ended without a result, which goes round the loop.
      // Any other result ends the wait.
      const Waited waited = ready(slice);
      if (waited != Waited::kTimeout) return waited;
    }
  }

  Waited ForSocket(int fd, short events) const {
    return Until(Deadline(), [&](milliseconds slice) {
      pollfd entry{fd, events, 0};
      const int count = ::poll(&entry, 1, static_cast<int>(slice.count()));
      // An interrupted poll counts as an empty slice, so the cancel flag and the deadline are
      // checked again before the next poll.
      if (count < 0) return errno == EINTR ? Waited::kTimeout : Waited::kError;
      return count == 0 ? Waited::kTimeout : Waited::kReady;
    });
  }

  // Which limit is named depends on whether the Waiter is still in setup when the timeout is
  // reported.
  std::string TimeoutText(const std::string& host) const {
    if (setup_) {
      return "connection to " + host + " timed out after " +
             std::to_string(limits_.connect.count()) + " ms";
    }
    return "no data from " + host + " for " +
           std::to_string(limits_.idle ? limits_.idle->count() : 0) + " ms";
  }

 private:
  const Limits& limits_;
  bool setup_ = true;
  Clock::time_point deadline_{};
};

// ---------------------------------------------------------------------------------------------
// Name resolution: getaddrinfo has no time limit of its own, so a name is looked up on a short
// thread of its own and waited for with the connection's deadline; a lookup given up on ends by
// itself later. Numeric addresses never start a thread.

struct Address {
  // Big enough for either address family; length says how much of it is used.
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Keeps the resolver's order, which ConnectTo tries in turn. An entry too large for
// sockaddr_storage is skipped.
std::vector<Address> AddressesOf(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // An entry too large for sockaddr_storage is skipped rather than cut short.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    out.push_back(address);
  }
  return out;
}

// Shared through a shared_ptr by the waiting caller and the lookup thread. A caller that gives up
// and returns leaves the state alive until the detached thread has written its result.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  int code = 0;
  std::vector<Address> addresses;
};

// AF_UNSPEC asks for both IPv4 and IPv6 addresses. SOCK_STREAM keeps getaddrinfo from listing each
// address once per socket type.
addrinfo Hints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

// kNone means success, which lets callers write `if (Failure f = ...) return f;`.
struct Failure {
  TransferError kind = TransferError::kNone;
  std::string text;
  explicit operator bool() const { return kind != TransferError::kNone; }
};

Failure Fail(TransferError kind, std::string text) { return {kind, std::move(text)}; }

// The kError case reads errno, so this must be called right after the failed poll, before anything
// else can change errno.
Failure WaitFailure(Waited waited, const Waiter& waiter, const std::string& host) {
  if (waited == Waited::kCancelled) return Fail(TransferError::kCancelled, "cancelled");
  if (waited == Waited::kTimeout) return Fail(TransferError::kTimeout, waiter.TimeoutText(host));
  return Fail(TransferError::kOther, std::string("waiting for ") + host + ": " +
                                         std::strerror(errno));
}

Failure Resolve(const std::string& host, uint16_t port, bool proxy, const Waiter& waiter,
                std::vector<Address>& out) {
  const std::string service = std::to_string(port);
  const std::string what = proxy ? "could not resolve proxy: " : "could not resolve host: ";
  // A literal address needs no network lookup, so getaddrinfo runs on this thread with
  // AI_NUMERICHOST.
  if (IsNumericHost(host)) {
    const addrinfo hints = Hints(AI_NUMERICHOST | AI_NUMERICSERV);
    addrinfo* list = nullptr;
    const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (code != 0) return Fail(TransferError::kResolve, what + host + " (" + gai_strerror(code) + ")");
    out = AddressesOf(list);
    ::freeaddrinfo(list);
    return {};
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread captures its own copies of host and service, because it may outlive this call.
    std::thread([lookup, host, service] {
      const addrinfo hints = Hints(AI_ADDRCONFIG | AI_NUMERICSERV);
      addrinfo* list = nullptr;
      const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      std::vector<Address> addresses;
      // An allocation failure leaves the address list empty, which the caller reports as an
      // unresolved host. Without the catch, the exception would leave the thread and end the
      // process.
      try {
        if (code == 0) addresses = AddressesOf(list);
      } catch (...) {
      }
      if (list != nullptr) ::freeaddrinfo(list);
      std::lock_guard lock(lookup->mutex);
      lookup->code = code;
      lookup->addresses = std::move(addresses);
      lookup->done = true;
      lookup->done_changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return Fail(TransferError::kResolve, what + host + " (no thread for the lookup)");
  }
  // A lookup that finishes wakes the condition variable. Otherwise each slice ends as kTimeout, so
  // the cancel flag and the setup deadline are checked between slices.
  const Waited waited = waiter.Until(waiter.Deadline(), [&](milliseconds slice) {
    std::unique_lock lock(lookup->mutex);
    return lookup->done_changed.wait_for(lock, slice, [&] { return lookup->done; })
               ? Waited::kReady
               : Waited::kTimeout;
  });
  if (waited != Waited::kReady) {
    Failure failure = WaitFailure(waited, waiter, host);
    // A timed-out lookup is reported as unresolved, with "(timed out)" in place of the Waiter's
    // connect message.
    if (failure.kind == TransferError::kTimeout) failure.text = what + host + " (timed out)";
    return failure;
  }
  // Takes the lock again to read what the lookup thread wrote under it.
  std::lock_guard lock(lookup->mutex);
  if (lookup->code != 0) {
    return Fail(TransferError::kResolve, what + host + " (" + gai_strerror(lookup->code) + ")");
  }
  // A lookup that succeeded but left no usable address, for example when every entry was skipped
  // as too large, still fails.
  if (lookup->addresses.empty()) return Fail(TransferError::kResolve, what + host);
  out = std::move(lookup->addresses);
  return {};
}

// ---------------------------------------------------------------------------------------------
// TLS contexts: the system store, plus an extra bundle's certificates; parsed once per bundle
// version and shared by every thread (an SSL_CTX is not changed once made).

struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::shared_ptr<SSL_CTX>;

// Requires TLS 1.2 or newer. SSL_VERIFY_PEER without a callback makes the handshake fail on a
// certificate that does not verify.
Context NewContext() {
  Context context(SSL_CTX_new(TLS_client_method()), ContextDeleter());
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // A kept connection holds no read or write buffer while it waits for the next request.
  SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                      SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  AddSystemTrust(SSL_CTX_get_cert_store(context.get()));  // a missing store trusts nothing
  return context;
}

// Adds every PEM certificate of the file; false when there is none.
bool AddCertificates(SSL_CTX* context, const std::string& path) {
  // The unique_ptr frees the BIO on every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!file) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int added = 0;
  // Reads until no further certificate can be parsed.
  while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    // A certificate the system store holds already is accepted again without harm.
    if (X509_STORE_add_cert(store, certificate) == 1) ++added;
    X509_free(certificate);
  }
  ERR_clear_error();  // the end of the file reads as an error
  return added > 0;
}

// The bundle's size and modification time identify its version. A change to either makes
// ContextFor build a new context.
struct CachedContext {
  timespec modified{};
  off_t size = 0;
  Context context;
};

// nullptr and a reason when the bundle cannot be read or OpenSSL cannot make a context.
Context ContextFor(const std::string& ca_file, std::string& error) {
  // Process-wide and guarded by the mutex, so every thread shares one context per bundle.
  static std::mutex mutex;
  static std::map<std::string, CachedContext> cache;
  struct stat info {};
  const bool has_file = !ca_file.empty();
  // A bundle that cannot even be stat'ed fails before the cache is touched.
  if (has_file && ::stat(ca_file.c_str(), &info) != 0) {
    error = "no certificate could be read from the CA file " + ca_file;
    return nullptr;
  }
  std::lock_guard lock(mutex);
  // The key "" holds the context with the system store only. Its stat data stays zero and so keeps
  // matching once the context is made.
  CachedContext& cached = cache[ca_file];
  // Example: an edited bundle with a new mtime misses the cache and gets a new context.
  // Connections made with the old context keep it alive through their own Context.
  const bool current = cached.context && cached.size == info.st_size &&
                       cached.modified.tv_sec == info.st_mtim.tv_sec &&
                       cached.modified.tv_nsec == info.st_mtim.tv_nsec;
  if (current) return cached.context;
  Context context = NewContext();
  if (!context) {
    error = "OpenSSL could not make a TLS context";
    return nullptr;
  }
  // A bundle without a readable certificate clears its entry, so the next call tries the file
  // again.
  if (has_file && !AddCertificates(context.get(), ca_file)) {
    cached.context.reset();
    error = "no certificate could be read from the CA file " + ca_file;
    return nullptr;
  }
  // The stat data is recorded together with the context it was read for.
  cached = {info.st_mtim, info.st_size, context};
  return context;
}

// A BIO over the socket that writes with MSG_NOSIGNAL: a peer gone away must not raise SIGPIPE,
// whose default would end the process.
BIO_METHOD* SocketMethod() {
  // Built once, on the first call; C++ makes this static's initialisation run on only one thread.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ruda socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
      BIO_clear_retry_flags(bio);
      // The socket descriptor is stored in the BIO's data pointer, as StartTls sets it.
      const auto fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      const ssize_t sent = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
      // The retry flag turns a would-block into SSL_ERROR_WANT_WRITE, which the callers answer by
      // polling the socket.
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
      }
      return static_cast<int>(sent);
    });
    BIO_meth_set_read(m, [](BIO* bio, char* data, int size) -> int {
      BIO_clear_retry_flags(bio);
      const auto fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      const ssize_t got = ::recv(fd, data, static_cast<size_t>(size), 0);
      // The same retry signalling for reads, which callers see as SSL_ERROR_WANT_READ.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
      }
      return static_cast<int>(got);
    });
    // send writes straight to the socket, so a flush has nothing to do and reports success. Every
    // other control command answers 0.
    BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long {
      return command == BIO_CTRL_FLUSH ? 1 : 0;
    });
    // Marks the BIO as ready at once; it needs no other setup besides its descriptor.
    BIO_meth_set_create(m, [](BIO* bio) -> int {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Reports the earliest queued OpenSSL error and discards the rest. An empty queue during a failure
// is read as the peer having closed.
std::string OpenSslText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the connection was closed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Connections

enum class Io { kDone, kWouldBlock, kClosed, kError };

// Owns the socket and, after StartTls, the SSL object. The destructor frees the SSL object before
// closing the socket it uses. key_ is the pool key that Pool::Take matches on.
class Connection {
 public:
  Connection(int fd, std::string key) : fd_(fd), key_(std::move(key)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  int fd() const { return fd_; }
  const std::string& key() const { return key_; }
  // Set by Pool::Put. Reusable and Take compare it with kMaxIdleAge.
  Clock::time_point idle_since{};

  // The handshake, with SNI and the name (or address) checked against the certificate.
  Failure StartTls(Context context, const std::string& host, const Waiter& waiter) {
    // The context is stored before SSL_new, so the SSL_CTX outlives ssl_.
    context_ = std::move(context);
    ssl_ = SSL_new(context_.get());
    BIO* bio = SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
    // When SSL_new succeeds but BIO_new fails, ssl_ stays set and the destructor frees it.
    if (ssl_ == nullptr || bio == nullptr) {
      if (bio != nullptr) BIO_free(bio);
      return Fail(TransferError::kTls, "OpenSSL could not start a connection");
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    // One BIO serves both directions, and SSL_set_bio passes its ownership to ssl_.
    SSL_set_bio(ssl_, bio, bio);
    const bool named = !IsNumericHost(host);
    bool ok = true;
    if (named) {
      // A named host is sent as SNI and checked against the certificate's names, with
      // partial-label wildcards refused.
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1;
    } else {
      // A literal address is matched against the certificate's IP entries instead; no SNI is sent
      // for it.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    }
    if (!ok) return Fail(TransferError::kTls, "cannot check the certificate against " + host);
    // The socket is non-blocking, so the handshake is repeated after each wait for the direction
    // OpenSSL asks for.
    for (;;) {
      // Clears the queue so that OpenSslText reports this call's error, not an older one.
      ERR_clear_error();
      const int result = SSL_connect(ssl_);
      if (result == 1) return {};
      const int error = SSL_get_error(ssl_, result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        const Waited waited = waiter.ForSocket(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        if (waited != Waited::kReady) return WaitFailure(waited, waiter, host);
        continue;
      }
      // Tells a rejected certificate apart from any other handshake failure, so its message can
      // name the verification error.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Fail(TransferError::kTls, "the certificate of " + host + " is not accepted: " +
                                             X509_verify_cert_error_string(verify));
      }
      return Fail(TransferError::kTls, "TLS handshake with " + host + " failed: " + OpenSslText());
    }
  }

  // kDone with `moved` bytes, kWouldBlock with `wait_for` set, kClosed, kError (errno kept).
  Io Write(const char* data, std::size_t size, std::size_t& moved, short& wait_for) {
    // A plain connection sends directly, with MSG_NOSIGNAL.
    if (ssl_ == nullptr) {
      const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
      return PlainResult(sent, moved, wait_for, POLLOUT);
    }
    ERR_clear_error();
    // SSL_write takes an int, so at most 1 GiB goes per call. With partial writes enabled it may
    // move less, and WriteAll sends the rest.
    const int result = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    return TlsResult(result, moved, wait_for);
  }

  // Bytes already decrypted and waiting in the TLS layer (never any on a plain connection).
  bool HasBuffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

  Io Read(char* data, std::size_t size, std::size_t& moved, short& wait_for) {
    if (ssl_ == nullptr) {
      // A zero-byte recv on a plain socket means the peer closed its side.
      const ssize_t got = ::recv(fd_, data, size, 0);
      if (got == 0) return Io::kClosed;
      return PlainResult(got, moved, wait_for, POLLIN);
    }
    ERR_clear_error();
    // Capped at 1 GiB for the same int parameter as in Write.
    const int result = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    return TlsResult(result, moved, wait_for);
  }

  // A kept connection is fit for the next request when it is young enough and the server has
  // neither closed it nor sent anything unasked (a TLS session ticket is not application data).
  bool Reusable() const {
    // Too old: the connection is not reused even if it looks alive.
    if (Clock::now() - idle_since > kMaxIdleAge) return false;
    pollfd entry{fd_, POLLIN, 0};
    // A zero-timeout poll. Nothing readable means the server has neither closed the connection nor
    // sent anything.
    const int count = ::poll(&entry, 1, 0);
    if (count == 0) return true;
    if (count < 0 || (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    char byte;
    if (ssl_ == nullptr) {
      // On a plain socket, a peeked byte means unasked data and 0 means closed. Only a would-block
      // error counts as alive.
      const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK);
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    ERR_clear_error();
    // SSL_peek consumes non-application records such as session tickets. WANT_READ afterwards
    // means only such records were waiting.
    const int result = SSL_peek(ssl_, &byte, 1);
    const bool alive = result <= 0 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return alive;
  }

 private:
  // An interrupted call counts as would-block, so the caller waits and tries again rather than
  // failing.
  static Io PlainResult(ssize_t result, std::size_t& moved, short& wait_for, short events) {
    if (result >= 0) {
      moved = static_cast<std::size_t>(result);
      return Io::kDone;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      wait_for = events;
      return Io::kWouldBlock;
    }
    // A broken pipe or a reset is reported as closed; any other errno stays for the caller's
    // message.
    return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kError;
  }

  Io TlsResult(int result, std::size_t& moved, short& wait_for) {
    if (result > 0) {
      moved = static_cast<std::size_t>(result);
      return Io::kDone;
    }
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        wait_for = POLLIN;
        return Io::kWouldBlock;
      case SSL_ERROR_WANT_WRITE:
        wait_for = POLLOUT;
        return Io::kWouldBlock;
      case SSL_ERROR_ZERO_RETURN:
        return Io::kClosed;
      case SSL_ERROR_SYSCALL:
        // SYSCALL with errno 0, EPIPE or ECONNRESET counts as the peer closing.
        if (errno == 0 || errno == EPIPE || errno == ECONNRESET) return Io::kClosed;
        return Io::kError;
      default:
        // OpenSSL 3 reports a peer that closed without close_notify this way.
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return Io::kClosed;
        }
        // EPROTO lets a caller's strerror(errno) name a protocol error instead of a stale errno.
        errno = EPROTO;
        return Io::kError;
    }
  }

  int fd_;
  std::string key_;
  SSL* ssl_ = nullptr;
  Context context_;  // outlives ssl_
};

// The calling thread's idle connections, oldest first.
class Pool {
 public:
  // Returns the oldest idle connection with this key that is still reusable. A matching one that
  // is not reusable is dropped, and the search goes on. Other entries past kMaxIdleAge are dropped
  // in passing.
  std::unique_ptr<Connection> Take(const std::string& key) {
    std::unique_ptr<Connection> found;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (!found && (*it)->key() == key) {
        std::unique_ptr<Connection> candidate = std::move(*it);
        it = idle_.erase(it);
        if (candidate->Reusable()) found = std::move(candidate);
      } else if (Clock::now() - (*it)->idle_since > kMaxIdleAge) {
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    return found;
  }

  // Stamps the idle time. Take and Reusable measure age from this stamp.
  void Put(std::unique_ptr<Connection> connection) {
    connection->idle_since = Clock::now();
    // With four connections held, the oldest is closed to make room.
    if (idle_.size() >= kMaxIdlePerThread) idle_.erase(idle_.begin());
    idle_.push_back(std::move(connection));
  }

 private:
  // Oldest first. The pool is thread_local in Send, so it needs no lock.
  std::vector<std::unique_ptr<Connection>> idle_;
};

// Tries the resolved addresses in order, and the first that connects wins. A timeout or cancel on
// any one address ends the attempt, because all addresses share the setup deadline.
Failure ConnectTo(const std::string& host, uint16_t port, bool proxy, const Waiter& waiter,
                  int& fd_out) {
  std::vector<Address> addresses;
  if (Failure failure = Resolve(host, port, proxy, waiter, addresses)) return failure;
  // Each failing address replaces this errno, so the message names the last failure seen.
  int last_error = ECONNREFUSED;
  for (const Address& address : addresses) {
    // Non-blocking from the start, so connect and every later read and write can be waited on with
    // the Waiter.
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    // A non-blocking connect reports EINPROGRESS. Once the socket is writable, SO_ERROR holds the
    // connect's result.
    if (result != 0 && errno == EINPROGRESS) {
      const Waited waited = waiter.ForSocket(fd, POLLOUT);
      if (waited != Waited::kReady) {
        ::close(fd);
        return WaitFailure(waited, waiter, host);
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      errno = error;
      result = error == 0 ? 0 : -1;
    }
    if (result == 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fd_out = fd;
      return {};
    }
    last_error = errno;
    ::close(fd);
  }
  return Fail(TransferError::kConnect, std::string("failed to connect to ") +
                                           (proxy ? "proxy " : "") + host + " port " +
                                           std::to_string(port) + ": " + std::strerror(last_error));
}

// ---------------------------------------------------------------------------------------------
// One request and its response on a connection

// Beast's response parser keeping only what an answer needs: the status and the body. The
// header lines are kept as they came (see ReadResponse), so no field is stored one by one.
class AnswerParser : public http::basic_parser<false> {
 public:
  int status() const { return status_; }
  std::string& body() { return body_; }

 private:
  // A response parser never sees a request line, so this callback does nothing.
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int,
                        boost::system::error_code&) override {
    status_ = code;
  }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     boost::system::error_code&) override {}
  void on_header_impl(boost::system::error_code&) override {}
  // A known Content-Length reserves the body at once. A length beyond what a string can hold fails
  // as buffer_overflow.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code& ec) override {
    if (length && *length > body_.max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    if (length) body_.reserve(static_cast<std::size_t>(*length));
  }
  // Pieces of a body with a length or ending at close. Chunked bodies arrive through
  // on_chunk_body_impl, already without chunk framing.
  std::size_t on_body_impl(boost::beast::string_view piece, boost::system::error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece,
                                 boost::system::error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  int status_ = 0;
  std::string body_;
};

// kNotSent means the write failed on a closed or broken connection. kNotAnswered means the
// connection closed before any response byte arrived. Send retries only on these two, and only on
// a reused connection.
enum class Outcome { kAnswered, kFailed, kNotSent, kNotAnswered };

// Borrows the connection, waiter and host for one exchange. failure is filled whenever an outcome
// other than kAnswered is returned.
struct Transfer {
  Connection& connection;
  const Waiter& waiter;
  const std::string& host;
  Failure failure;
  // Set once the request is out: its answer cannot be there yet, so the first read waits for
  // the socket instead of trying it first (one failing recv fewer per request).
  bool awaiting_answer = false;

  // Returns kAnswered once every byte is written; here it means sent, not answered.
  Outcome WriteAll(std::string_view data) {
    while (!data.empty()) {
      std::size_t moved = 0;
      short wait_for = 0;
      switch (connection.Write(data.data(), data.size(), moved, wait_for)) {
        case Io::kDone:
          data.remove_prefix(moved);
          break;
        case Io::kWouldBlock:
          if (const Waited waited = waiter.ForSocket(connection.fd(), wait_for);
              waited != Waited::kReady) {
            failure = WaitFailure(waited, waiter, host);
            return Outcome::kFailed;
          }
          break;
        case Io::kClosed:
        case Io::kError:
          failure = Fail(TransferError::kOther,
                         "sending to " + host + " failed: " + std::strerror(errno));
          return Outcome::kNotSent;
      }
    }
    return Outcome::kAnswered;
  }

  // Appends what arrives to `pending`; false at the end of the stream (closed) or on failure
  // (failure set).
  bool ReadMore(std::string& pending, bool& closed) {
    // Kept on the stack, so no allocation is needed per read.
    char chunk[kReadChunk];
    if (awaiting_answer) {
      awaiting_answer = false;
      // TLS may already hold decrypted bytes that poll cannot see, so the wait is skipped when it
      // does.
      if (!connection.HasBuffered()) {
        if (const Waited waited = waiter.ForSocket(connection.fd(), POLLIN);
            waited != Waited::kReady) {
          failure = WaitFailure(waited, waiter, host);
          return false;
        }
      }
    }
    for (;;) {
      std::size_t moved = 0;
      short wait_for = 0;
      switch (connection.Read(chunk, sizeof chunk, moved, wait_for)) {
        // Returns after one successful read; the caller decides whether it needs more.
        case Io::kDone:
          pending.append(chunk, moved);
          return true;
        case Io::kWouldBlock:
          if (const Waited waited = waiter.ForSocket(connection.fd(), wait_for);
              waited != Waited::kReady) {
            failure = WaitFailure(waited, waiter, host);
            return false;
          }
          break;
        case Io::kClosed:
          closed = true;
          return false;
        case Io::kError:
          failure = Fail(TransferError::kOther,
                         "receiving from " + host + " failed: " + std::strerror(errno));
          return false;
      }
    }
  }

  Outcome BadResponse(const boost::system::error_code& ec) {
    failure = Fail(TransferError::kOther, "bad response from " + host + ": " + ec.message());
    return Outcome::kFailed;
  }

  // Reads one response, skipping interim 1xx answers; `keep` tells whether the connection can
  // carry the next request.
  Outcome ReadResponse(bool head, Answer& answer, bool& keep) {
    // Bytes received but not yet taken by a parser. They carry over from an interim response to
    // the next response.
    std::string pending;
    // Set by the first read, and kept across interim responses. It tells "closed without
    // answering" apart from "closed mid-response".
    bool any_byte = false;
    for (;;) {
      // A new parser for each response, interim ones included.
      AnswerParser parser;
      parser.header_limit(kHeaderLimit);
      // No limit on body size.
      parser.body_limit(boost::none);
      // A HEAD answer carries no body even when it gives a Content-Length, so the parser is told
      // to skip it.
      if (head) parser.skip(true);
      boost::system::error_code ec;
      bool closed = false;
      // The header, kept as it came: the parser stops right after it.
      while (!parser.is_header_done()) {
        if (!pending.empty()) {
          const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
          // need_more only means the header is not complete yet.
          if (ec && ec != http::error::need_more) return BadResponse(ec);
          if (parser.is_header_done()) {
            const std::string_view raw(pending.data(), used);
            const std::size_t first = raw.find("\r\n");
            // Keeps the header lines without the status line and the blank line that ends them.
            // Example: for "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" (25 bytes), first is 15 and headers
            // become "A: b\r\n".
            answer.headers.assign(raw.substr(first + 2, raw.size() - first - 4));
            pending.erase(0, used);
            break;
          }
        }
        if (!ReadMore(pending, closed)) {
          if (!closed) return Outcome::kFailed;
          // Nothing arrived at all, which Send may retry.
          if (!any_byte && pending.empty()) {
            failure = Fail(TransferError::kOther, host + " closed the connection without answering");
            return Outcome::kNotAnswered;
          }
          failure = Fail(TransferError::kOther, host + " closed the connection mid-response");
          return Outcome::kFailed;
        }
        any_byte = true;
      }
      answer.status = parser.status();
      // A 1xx answer other than 101 is interim. The loop starts again with a new parser on the
      // bytes after it.
      if (answer.status >= 100 && answer.status < 200 && answer.status != 101) continue;
      // From here, one put may take the body along with the rest of the input.
      parser.eager(true);
      while (!parser.is_done()) {
        if (!pending.empty()) {
          const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
          pending.erase(0, used);
          if (ec && ec != http::error::need_more) return BadResponse(ec);
          // Progress without an error: what is left in pending is offered again before anything
          // new is read.
          if (used > 0 && !ec) continue;
        }
        if (ReadMore(pending, closed)) continue;
        if (!closed) return Outcome::kFailed;
        // For a body that ends when the connection closes, EOF completes it. For any other body,
        // it is an error.
        parser.put_eof(ec);
        if (ec) {
          failure = Fail(TransferError::kOther, host + " closed the connection mid-response");
          return Outcome::kFailed;
        }
        break;
      }
      // Reuse needs the connection open, keep-alive allowed by the response, and no bytes left
      // past this response.
      keep = !closed && parser.keep_alive() && pending.empty();
      answer.body = std::move(parser.body());
      return Outcome::kAnswered;
    }
  }
};

// A tunnel through the proxy to host:port, for TLS to the server over it.
Failure Tunnel(Connection& connection, const Exchange& exchange, const Waiter& waiter) {
  // An IPv6 host is bracketed, as in "[::1]:443".
  const std::string target = exchange.url->host.find(':') != std::string::npos
                                 ? "[" + exchange.url->host + "]:" + std::to_string(exchange.url->port)
                                 : exchange.url->host + ":" + std::to_string(exchange.url->port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!exchange.proxy_authorization.empty()) {
    request += "Proxy-Authorization: " + exchange.proxy_authorization + "\r\n";
  }
  request += "\r\n";
  Transfer transfer{connection, waiter, exchange.proxy->host, {}};
  Answer answer;
  bool keep = false;
  // Read as a HEAD response, so the parser does not wait for a body after the proxy's 2xx.
  if (transfer.WriteAll(request) != Outcome::kAnswered ||
      transfer.ReadResponse(true, answer, keep) != Outcome::kAnswered) {
    Failure failure = std::move(transfer.failure);
    // A tunnel that fails on the wire counts as a connection failure. Timeouts and cancels keep
    // their own kind.
    if (failure.kind == TransferError::kOther) failure.kind = TransferError::kConnect;
    return failure;
  }
  // Example: a proxy asking for credentials gives "the proxy answered the tunnel request with
  // 407".
  if (answer.status < 200 || answer.status > 299) {
    return Fail(TransferError::kConnect,
                "the proxy answered the tunnel request with " + std::to_string(answer.status));
  }
  return {};
}

// For http through a proxy, this is a plain connection to the proxy, and the request itself names
// the server. For https, the tunnel comes first and TLS then runs through it with the server's
// name.
Failure Open(const Exchange& exchange, const Context& context, const std::string& key,
             const Waiter& waiter, std::unique_ptr<Connection>& out) {
  const Url& url = *exchange.url;
  int fd = -1;
  const bool proxied = exchange.proxy != nullptr;
  if (Failure failure = proxied ? ConnectTo(exchange.proxy->host, exchange.proxy->port, true, waiter, fd)
                                : ConnectTo(url.host, url.port, false, waiter, fd)) {
    return failure;
  }
  auto connection = std::make_unique<Connection>(fd, key);
  if (proxied && url.tls) {
    if (Failure failure = Tunnel(*connection, exchange, waiter)) return failure;
  }
  if (url.tls) {
    // The certificate is checked against the server's host, never the proxy's.
    if (Failure failure = connection->StartTls(context, url.host, waiter)) return failure;
  }
  out = std::move(connection);
  return {};
}

// Connections share a pool entry only when scheme, host, port, proxy, proxy credentials and trust
// context all match. Plain http to example.org without a proxy has the key "http example.org 80".
std::string KeyOf(const Exchange& exchange, const Context& context) {
  std::string key = exchange.url->tls ? "https " : "http ";
  key += exchange.url->host + " " + std::to_string(exchange.url->port);
  if (exchange.proxy != nullptr) {
    key += " via " + exchange.proxy->host + " " + std::to_string(exchange.proxy->port) + " " +
           exchange.proxy_authorization;
  }
  // The context's address identifies the bundle version. A new context therefore gives a new key,
  // and connections made with the old one are not taken.
  if (context) key += " trust " + std::to_string(reinterpret_cast<std::uintptr_t>(context.get()));
  return key;
}

std::string RequestText(const Exchange& exchange) {
  const Url& url = *exchange.url;
  // Only plain http through a proxy uses the absolute form. https through a tunnel sends the usual
  // origin-form target to the server.
  const bool absolute = exchange.proxy != nullptr && !url.tls;
  std::string text;
  text.reserve(exchange.method.size() + url.target.size() + exchange.header_lines.size() +
               exchange.body.size() + 64);
  text.append(exchange.method).append(" ");
  if (absolute) text.append("http://").append(url.authority);
  // header_lines are copied verbatim, so each of their lines must already end in CRLF before the
  // blank line is added.
  text.append(url.target).append(" HTTP/1.1\r\n").append(exchange.header_lines);
  // Through a tunnel, the proxy credentials travel only in the CONNECT request and never reach the
  // server.
  if (absolute && !exchange.proxy_authorization.empty()) {
    text.append("Proxy-Authorization: ").append(exchange.proxy_authorization).append("\r\n");
  }
  text.append("\r\n").append(exchange.body);
  return text;
}

}  // namespace

std::optional<Url> ParseUrl(std::string_view text, std::string& error) {
  Url url;
  std::size_t rest_at = 0;
  if (text.size() >= 7 && EqualsIgnoreCase(text.substr(0, 7), "http://")) {
    rest_at = 7;
  } else if (text.size() >= 8 && EqualsIgnoreCase(text.substr(0, 8), "https://")) {
    url.tls = true;
    rest_at = 8;
  } else {
    // Text with some other "://" scheme gets a more specific error than text without any scheme.
    error = text.find("://") != std::string_view::npos ? "unsupported protocol (http and https only)"
                                                       : "malformed address";
    return std::nullopt;
  }
  std::string_view rest = text.substr(rest_at);
  // The fragment is dropped and never sent.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  std::string target(path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at)));
  if (target.starts_with('?')) target.insert(0, "/");
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t colon = credentials.find(':');
    url.user = PercentDecoded(credentials.substr(0, colon));
    if (colon != std::string_view::npos) url.password = PercentDecoded(credentials.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  if (!ParseHostPort(authority, url.tls ? 443 : 80, url.host, url.port) ||
      !EncodeTarget(target, url.target)) {
    error = "malformed address";
    return std::nullopt;
  }
  // A host holding ':' is written in brackets in the authority.
  const bool bracket = url.host.find(':') != std::string::npos;
  url.authority = bracket ? "[" + url.host + "]" : url.host;
  if (url.port != (url.tls ? 443 : 80)) url.authority += ":" + std::to_string(url.port);
  return url;
}

std::optional<Url> ResolveLocation(const Url& base, std::string_view location,
                                   std::string& error) {
  location = support::TrimBlanks(location);
  const std::size_t scheme_end = location.find("://");
  const bool has_scheme =
      scheme_end != std::string_view::npos && scheme_end > 0 &&
      std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(scheme_end),
                  [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
  if (has_scheme) return ParseUrl(location, error);
  const std::string origin = std::string(base.tls ? "https://" : "http://");
  // A scheme-relative location keeps the base's scheme.
  if (location.starts_with("//")) return ParseUrl(origin + std::string(location.substr(2)), error);
  std::string path;
  if (location.starts_with('/')) {
    path = location;
  } else {
    // The base's query is dropped before the merge.
    const std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
    // "?query" keeps the whole path; anything else replaces its last segment.
    const std::size_t keep = location.starts_with('?') ? base_path.size() : base_path.rfind('/') + 1;
    // Example: with base target "/a/b?x", "c" gives "/a/c" and "?y" gives "/a/b?y".
    path = std::string(base_path.substr(0, keep)) + std::string(location);
  }
  // base.authority holds no user or password, so credentials never carry over to a relative
  // location.
  return ParseUrl(origin + base.authority + path, error);
}

std::optional<Proxy> ParseProxy(std::string_view text, std::string& error) {
  text = support::TrimBlanks(text);
  // Text without a scheme is also taken as an HTTP proxy.
  if (text.size() >= 7 && EqualsIgnoreCase(text.substr(0, 7), "http://")) {
    text.remove_prefix(7);
  } else if (text.find("://") != std::string_view::npos) {
    error = "unsupported proxy (an HTTP proxy only)";
    return std::nullopt;
  }
  while (text.ends_with('/')) text.remove_suffix(1);
  Proxy proxy;
  if (!ParseHostPort(text, 1080, proxy.host, proxy.port)) {
    error = "malformed proxy address";
    return std::nullopt;
  }
  return proxy;
}

Answer Send(const Exchange& exchange, const Limits& limits) {
  // One pool per thread. Connections are never shared between threads and need no lock.
  thread_local Pool pool;
  Answer answer;
  Waiter waiter(limits);
  // Records the failure's kind and text and returns the answer built so far.
  const auto fail = [&answer](Failure failure) {
    answer.failure = failure.kind;
    answer.error = std::move(failure.text);
    return std::move(answer);
  };
  if (waiter.Cancelled()) return fail(Fail(TransferError::kCancelled, "cancelled"));
  Context context;
  if (exchange.url->tls) {
    std::string error;
    // A null ca_file means the system store alone, the cache entry under "".
    context = ContextFor(exchange.ca_file != nullptr ? *exchange.ca_file : std::string(), error);
    if (!context) return fail(Fail(TransferError::kTls, std::move(error)));
  }
  // Built once and used for both attempts.
  const std::string key = KeyOf(exchange, context);
  const std::string request = RequestText(exchange);
  const std::string& host = exchange.url->host;
  // Runs at most twice. Only the first attempt can lead to a retry.
  for (int attempt = 0;; ++attempt) {
    // With reuse off, no connection is taken from the pool or put back into it.
    std::unique_ptr<Connection> connection = exchange.reuse ? pool.Take(key) : nullptr;
    const bool reused = connection != nullptr;
    if (!reused) {
      // Each new connection gets its own setup deadline. A reused connection skips setup entirely.
      waiter.StartSetup();
      if (Failure failure = Open(exchange, context, key, waiter, connection)) return fail(std::move(failure));
      ++answer.new_connections;
    }
    waiter.StartTransfer();
    Transfer transfer{*connection, waiter, host, {}};
    bool keep = false;
    Outcome outcome = transfer.WriteAll(request);
    // Set only after the whole request is out.
    transfer.awaiting_answer = outcome == Outcome::kAnswered;
    if (outcome == Outcome::kAnswered) outcome = transfer.ReadResponse(exchange.head, answer, keep);
    if (outcome == Outcome::kAnswered) {
      // A connection that is not kept is destroyed at the return, which closes it.
      if (keep && exchange.reuse) pool.Put(std::move(connection));
      return answer;
    }
    // The server had closed the kept connection: once more on a new one when nothing can have
    // been acted on twice.
    const bool retry = reused && attempt == 0 &&
                       (outcome == Outcome::kNotSent ||
                        (outcome == Outcome::kNotAnswered && exchange.idempotent));
    // Any other failure, any failure on a new connection, or a second failure is returned as it
    // is.
    if (!retry) return fail(std::move(transfer.failure));
    // Clears status and headers that an interim or partial response left behind.
    // answer.new_connections keeps counting across the attempts.
    answer.status = 0;
    answer.headers.clear();
  }
}

}  // namespace ruda::net::wire
