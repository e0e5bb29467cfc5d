#pragma once

// The one synchronous HTTP request of the system (HTTP/1.1 over plain TCP or TLS, an HTTP proxy
// optional).
//
// Each thread keeps a few idle connections of its own, so connections to a host stay open
// between calls on that thread and are reused; they are closed when the thread ends. Nothing
// else is shared between calls except the TLS contexts (the system store and each extra CA
// bundle, parsed once).

#include <atomic>
#include <string>

namespace ruda::net {

// Method numbers: 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5 DELETE, 6 TRACE, 7 CONNECT, 8 PATCH;
// any other number means GET.
enum class Method { kGet = 0, kPost, kHead, kPut, kOptions, kDelete, kTrace, kConnect, kPatch };

struct HttpRequest {
  std::string url;  // http:// or https:// only
  int method = 0;
  std::string text_body;
  // "name=value; name=value", with or without a leading "Cookie:"; empty: no Cookie header.
  std::string cookies;
  // Lines "Name:value" (blank after the colon optional) separated by CR LF. A later line with the
  // same name replaces an earlier one; a line with an empty value suppresses that header.
  // "Connection: keep-alive" is never sent, nor a line holding a bare CR or LF.
  std::string headers;
  bool no_redirect = false;
  std::string byte_body;  // sent instead of text_body when non-empty
  std::string proxy;      // "host:port" of a named proxy; empty: none
  // Seconds allowed for connecting (name lookup, proxy tunnel and TLS handshake included) and for
  // each stretch without data moving; 0 or less means 15, exactly -1 means 300 s to connect and
  // no limit after.
  int timeout_seconds = 15;
  // Used only together with a proxy. Target 1: proxy credentials (Basic, sent to the proxy only);
  // target 0: server credentials.
  std::string proxy_user, proxy_password;
  int credential_target = 1;
  bool merge_cookies = true;     // merge the returned cookies into the sent ones
  bool complete_headers = true;  // add Accept, Referer, Accept-Language, User-Agent (+ POST type)
  bool normalise_header_names = true;  // "content-type" -> "Content-Type"; drops lines without ':'
  // PEM bundle trusted for HTTPS in addition to the system store; empty: the system store only.
  std::string ca_file;
  // false: open a new connection and close it afterwards (for measurements).
  bool reuse_connection = true;
  // When set, the request ends within a fraction of a second after the flag becomes true
  // (connecting, sending or waiting), failing with the error "cancelled"; a request started while
  // it is already true fails at once. The flag must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

// Why a transfer failed, by kind (the error text says the rest).
enum class TransferError { kNone, kResolve, kConnect, kTimeout, kTls, kCancelled, kOther };

struct HttpResponse {
  std::string body;     // empty when the request failed
  std::string headers;  // the final response's header lines, each ending in CR LF, no status line
  // "name=value; name=value" from the Set-Cookie lines that carry attributes, merged with the
  // sent ones when asked.
  std::string cookies;
  int status = 0;     // 0 when no response was received
  std::string error;  // empty on success; otherwise why the transfer failed
  TransferError failure = TransferError::kNone;
  std::string host;         // the host the request was addressed to (no port, no credentials)
  int new_connections = 0;  // connections opened for this call (0: a kept one was reused)
};

// Any thread; never throws. Failures (bad URL, refused connection, time-out, certificate not
// trusted) give an empty body and a non-empty error; HTTP error statuses are not failures here.
HttpResponse Perform(const HttpRequest& request);

// Why a response is a failure, naming the host: the transfer's error (a host name that does not
// resolve says so), else an HTTP error status (400 and up); empty otherwise. Never holds a header
// or a body of the request, so it is safe for a log line.
std::string FailureText(const HttpResponse& response);

}  // namespace ruda::net
