#pragma once

// The wire side of the HTTP request: addresses, connections (plain, TLS, through a proxy), one
// request and its response. Used by http_request.cc only; no library type appears here.
//
// Each thread keeps a few idle connections of its own, so calls from one thread to a host reuse
// one connection; the TLS contexts (system store plus an extra CA bundle) are parsed once and
// shared by every thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_request.h"

namespace ruda::net::wire {

struct Url {
  bool tls = false;
  std::string host;       // without the brackets of an IPv6 address
  std::string authority;  // as the Host line gives it: the host (bracketed) and a port not 80/443
  uint16_t port = 0;
  std::string target;     // path and query, at least "/"; never a fragment
  std::string user, password;  // credentials written in the address (decoded), else empty
};

// http:// and https:// addresses with a host only; nullopt and a reason otherwise.
std::optional<Url> ParseUrl(std::string_view text, std::string& error);
// Where a Location value leads from `base` (absolute, scheme-relative, absolute or relative path).
std::optional<Url> ResolveLocation(const Url& base, std::string_view location, std::string& error);

struct Proxy {
  std::string host;
  uint16_t port = 1080;
};
// "host:port" or "http://host:port"; no port means 1080.
std::optional<Proxy> ParseProxy(std::string_view text, std::string& error);

struct Limits {
  // For resolving, connecting, the proxy's tunnel and the TLS handshake together.
  std::chrono::milliseconds connect{300'000};
  // The longest stretch without a byte sent or received; none when empty.
  std::optional<std::chrono::milliseconds> idle;
  const std::atomic<bool>* cancel = nullptr;  // looked at every 50 ms while waiting
};

struct Exchange {
  const Url* url = nullptr;
  const Proxy* proxy = nullptr;      // none when null
  std::string proxy_authorization;   // the Proxy-Authorization value for the proxy, or empty
  std::string_view method;
  std::string_view header_lines;     // "Name: value\r\n" each, Host included
  std::string_view body;
  bool head = false;                 // the response carries no body whatever its headers say
  bool reuse = true;                 // false: a new connection, closed afterwards
  // A kept connection the server had closed before answering is retried once on a new one for
  // these; a request that may not be repeated is retried only when it could not be sent.
  bool idempotent = true;
  const std::string* ca_file = nullptr;  // extra trust for https; empty: the system store only
};

struct Answer {
  int status = 0;       // 0 when no response was received
  std::string headers;  // the final response's header lines, each ending in CR LF
  std::string body;
  TransferError failure = TransferError::kNone;
  std::string error;    // empty on success
  int new_connections = 0;
};

// Sends one request and reads its response (interim 1xx answers skipped). Any thread; never
// throws except std::bad_alloc.
Answer Send(const Exchange& exchange, const Limits& limits);

}  // namespace ruda::net::wire
