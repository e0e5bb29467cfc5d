/*
 * Turns an HttpRequest into one or more wire exchanges and an HttpResponse. PerformChecked builds
 * a header list from the optional default lines, optional name normalisation, the request's
 * cookies and the caller's lines, then parses the address and proxy. It then loops: it renders
 * header lines for the current address and calls wire::Send. After a Basic 401 it may retry once
 * with server credentials, after a redirect it follows the Location, and otherwise it returns. The
 * Header entries are views into strings owned by PerformChecked, so those strings must stay alive
 * and unchanged while the list is in use. Perform adds the merged cookie string and the host that
 * FailureText names.
 */
#include "net/http_request.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "support/digest.h"
#include "support/strings.h"

namespace ruda::net {
namespace {

using support::EqualsIgnoreCase;
using support::FindIgnoreCase;
using support::ForEachPiece;
using support::TrimBlanks;

// Separator for splitting header text and ending every rendered line.
constexpr std::string_view kCrLf = "\r\n";
// Indexed by the Method value when the exchange is built. The nine entries match the 0..8 range
// that PerformChecked accepts, so an out-of-range method becomes entry 0, GET.
constexpr const char* kMethodNames[] = {"GET",    "POST",  "HEAD",    "PUT",  "OPTIONS",
                                        "DELETE", "TRACE", "CONNECT", "PATCH"};
// Used by LimitsOf for a timeout of zero or below other than -1.
constexpr int kDefaultTimeoutSeconds = 15;
// Ten redirects are followed; an eleventh redirect response ends the request with an error.
constexpr int kMaxRedirects = 10;

// ---------------------------------------------------------------------------------------------
// Header text

// Views into the request's texts, which outlive the header list built from them.
struct Header {
  std::string_view name, value;
};

// Appends the default lines that the text lacks; each search covers the whole text.
std::string CompleteHeaders(std::string text, const std::string& url, int method) {
  // Room for every default line at once.
  text.reserve(text.size() + url.size() + 192);
  // Each default line is appended with a leading CR LF, so the result can start with an empty
  // piece and never ends in CR LF. Later splitting drops the empty piece because it has no ':'.
  if (FindIgnoreCase(text, "Accept:") == std::string::npos) text += "\r\nAccept: */*";
  // The request's own address is used as its Referer.
  if (FindIgnoreCase(text, "Referer:") == std::string::npos) text += "\r\nReferer: " + url;
  if (FindIgnoreCase(text, "Accept-Language:") == std::string::npos) {
    text += "\r\nAccept-Language: zh-cn";
  }
  if (FindIgnoreCase(text, "User-Agent:") == std::string::npos) {
    text += "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
  }
  // The method arrives as an int, so it is compared against the cast enum value.
  if (method == static_cast<int>(Method::kPost) &&
      FindIgnoreCase(text, "Content-Type:") == std::string::npos) {
    text += "\r\nContent-Type: application/x-www-form-urlencoded";
  }
  return text;
}

// ASCII only and independent of the locale, so bytes outside a-z pass through unchanged.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Drops lines without ':' and capitalises every '-'-separated word of each name.
std::string NormaliseHeaderNames(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Example: "content-type: text/x" becomes "Content-Type: text/x". Only the first letter and each
  // letter after '-' are raised, and the rest of the name keeps its case.
  ForEachPiece(text, kCrLf, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (!out.empty()) out += kCrLf;
    const std::size_t start = out.size();
    out += line;
    // Only the name, before the colon, is touched; the value is copied as it stands.
    for (std::size_t i = start; i < start + colon; ++i) {
      if (i == start || out[i - 1] == '-') out[i] = UpperAscii(out[i]);
    }
    return true;
  });
  return out;
}

// Like setting a request header: a later value for the same name replaces the earlier one.
void SetHeader(std::vector<Header>& headers, std::string_view name, std::string_view value) {
  // The first entry keeps its position and only its value changes. Cookies are set before the
  // caller's lines, so a caller's Cookie line replaces request.cookies.
  for (Header& header : headers) {
    if (EqualsIgnoreCase(header.name, name)) {
      header.value = value;
      return;
    }
  }
  headers.push_back({name, value});
}

void AddHeaderLines(std::vector<Header>& headers, std::string_view text) {
  ForEachPiece(text, kCrLf, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    // Both views point into the text passed in, so that text must outlive the vector.
    const std::string_view name = TrimBlanks(line.substr(0, colon));
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    // A bare CR or LF would split the line on the wire and let a value inject headers.
    if (name.empty() || support::HasLineBreak(name) || support::HasLineBreak(value)) return true;
    // A "Connection: keep-alive" line is dropped in any letter case; reuse is governed by
    // Exchange::reuse instead.
    if (EqualsIgnoreCase(name, "Connection") && EqualsIgnoreCase(value, "keep-alive")) return true;
    SetHeader(headers, name, value);
    return true;
  });
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& header) { return EqualsIgnoreCase(header.name, name); });
}

// ---------------------------------------------------------------------------------------------
// Cookies

std::string StripCookiePrefixes(std::string_view cookies) {
  std::string out(cookies);
  // Every occurrence is removed, searching from the start each time. Seven is the length of
  // "Cookie:". Example: "Cookie: a=1; b=2" becomes "a=1; b=2".
  for (std::size_t at; (at = FindIgnoreCase(out, "Cookie:")) != std::string::npos;) {
    out.erase(at, 7);
  }
  return std::string(TrimBlanks(out));
}

std::vector<std::string> ReturnedCookies(std::string_view header_text) {
  constexpr std::string_view kPrefix = "set-cookie:";
  std::vector<std::string> cookies;
  // Header lines end in CR LF, so splitting on LF leaves a trailing CR on each piece. The name
  // must start the line with no blank before it.
  ForEachPiece(header_text, "\n", [&](std::string_view line) {
    if (line.size() < kPrefix.size() ||
        !EqualsIgnoreCase(line.substr(0, kPrefix.size()), kPrefix)) {
      return true;
    }
    // Only lines with a ';' after the prefix yield a cookie: its name=value before the first ';',
    // trimmed. Example: "Set-Cookie: sid=ab; Path=/" gives "sid=ab".
    const std::size_t semicolon = line.find(';', kPrefix.size());
    if (semicolon == std::string_view::npos) return true;
    cookies.emplace_back(TrimBlanks(line.substr(kPrefix.size(), semicolon - kPrefix.size())));
    return true;
  });
  return cookies;
}

std::string_view CookieName(std::string_view cookie) {
  // Without '=' the whole trimmed cookie counts as its name.
  return TrimBlanks(cookie.substr(0, cookie.find('=')));
}

std::string Join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (!out.empty()) out += separator;
    out += piece;
  }
  return out;
}

// The returned cookies first, then every sent one whose name was not returned; deleted cookies
// and exact repeats dropped.
std::vector<std::string> MergeCookies(std::vector<std::string> returned, std::string_view sent) {
  // Copied rather than moved, because `returned` is still searched for names below.
  std::vector<std::string> merged = returned;
  ForEachPiece(sent, ";", [&](std::string_view piece) {
    const std::string_view cookie = TrimBlanks(piece);
    if (cookie.empty()) return true;
    // Example: returned {"a=1"} and sent "a=0; b=2" merge to {"a=1", "b=2"}.
    const bool was_returned = std::any_of(returned.begin(), returned.end(), [&](const auto& r) {
      return CookieName(r) == CookieName(cookie);
    });
    if (!was_returned) merged.emplace_back(cookie);
    return true;
  });
  std::vector<std::string> out;
  for (std::string& cookie : merged) {
    // A cookie whose text ends in "=deleted" is dropped. Among exact repeats, the first one is
    // kept.
    if (std::string_view(cookie).ends_with("=deleted")) continue;
    if (std::find(out.begin(), out.end(), cookie) != out.end()) continue;
    out.push_back(std::move(cookie));
  }
  return out;
}

// The host part of an address: after the scheme and any credentials, before a port or a path.
std::string HostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  // Without "://" the whole text is read as the authority part.
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Header lines as sent: the caller's (empty values suppress a line and are never sent), framing
// lines of our own, and the server credentials when there are any.
std::string HeaderLines(const std::vector<Header>& headers, const wire::Url& url,
                        const std::string& authorization, Method method, std::string_view body,
                        bool keep_server_lines) {
  std::string lines;
  // A size estimate only: the 64 covers the fixed names and the Content-Length line, and the 4 per
  // header covers ": " and CR LF.
  std::size_t size = url.authority.size() + authorization.size() + 64;
  for (const Header& header : headers) size += header.name.size() + header.value.size() + 4;
  lines.reserve(size);
  // A caller's Host line, even an empty one, takes the place of the authority. An empty one means
  // no Host line is sent at all.
  if (!HasHeader(headers, "Host")) lines.append("Host: ").append(url.authority).append(kCrLf);
  for (const Header& header : headers) {
    // An empty value also suppresses a default from CompleteHeaders, because that function only
    // looks for the name.
    if (header.value.empty()) continue;
    // The body is framed here; a caller's framing line could make the server read another
    // request out of it.
    if (EqualsIgnoreCase(header.name, "Content-Length") ||
        EqualsIgnoreCase(header.name, "Transfer-Encoding")) {
      continue;
    }
    // Credentials and cookies meant for the first host do not follow a redirect elsewhere.
    if (!keep_server_lines &&
        (EqualsIgnoreCase(header.name, "Authorization") || EqualsIgnoreCase(header.name, "Cookie"))) {
      continue;
    }
    lines.append(header.name).append(": ").append(header.value).append(kCrLf);
  }
  if (!authorization.empty() && !HasHeader(headers, "Authorization")) {
    lines.append("Authorization: ").append(authorization).append(kCrLf);
  }
  // POST, PUT and PATCH always carry a length, even an empty one; GET and the others only with a
  // body; HEAD never.
  const bool framed = method == Method::kPost || method == Method::kPut ||
                      method == Method::kPatch || (method != Method::kHead && !body.empty());
  if (framed) lines.append("Content-Length: ").append(std::to_string(body.size())).append(kCrLf);
  return lines;
}

// The value of the first line of that name in header text ("" when there is none).
std::string_view HeaderValue(std::string_view header_text, std::string_view name) {
  std::string_view value;
  // Returns a view into header_text, valid only while that text is unchanged. The search stops at
  // the first match.
  ForEachPiece(header_text, kCrLf, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoreCase(TrimBlanks(line.substr(0, colon)), name)) {
      value = TrimBlanks(line.substr(colon + 1));
      return false;
    }
    return true;
  });
  return value;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string BasicCredentials(std::string_view user, std::string_view password) {
  return "Basic " + support::Base64Encode(std::string(user) + ":" + std::string(password));
}

wire::Limits LimitsOf(const HttpRequest& request) {
  wire::Limits limits;
  limits.cancel = request.cancel;
  // -1 keeps the wire defaults: 300 s to connect and no idle limit. Zero and other negatives mean
  // 15 s, and a positive value such as 30 sets both the connect and idle limits to 30 s.
  if (request.timeout_seconds != -1) {
    const int seconds =
        request.timeout_seconds <= 0 ? kDefaultTimeoutSeconds : request.timeout_seconds;
    limits.connect = std::chrono::seconds(seconds);
    limits.idle = std::chrono::seconds(seconds);
  }
  return limits;
}

void SetFailure(HttpResponse& response, TransferError kind, std::string error) {
  response.failure = kind;
  response.error = std::move(error);
}

HttpResponse PerformChecked(const HttpRequest& request) {
  HttpResponse response;
  // Out-of-range methods fall back to 0, which names GET in kMethodNames.
  auto method = static_cast<Method>(request.method >= 0 && request.method <= 8 ? request.method : 0);

  std::string header_text = request.headers;
  if (request.complete_headers) {
    header_text = CompleteHeaders(std::move(header_text), request.url, static_cast<int>(method));
  }
  if (request.normalise_header_names) header_text = NormaliseHeaderNames(header_text);
  std::vector<Header> headers;
  headers.reserve(16);  // the default lines, the caller's usual few and the cookies at once
  const std::string sent_cookies = StripCookiePrefixes(request.cookies);
  // A cookie string with a line break is ignored entirely rather than split.
  if (!sent_cookies.empty() && !support::HasLineBreak(sent_cookies)) {
    SetHeader(headers, "Cookie", sent_cookies);
  }
  // Cookies go in first, so a Cookie line in the caller's text overrides them.
  AddHeaderLines(headers, header_text);

  std::string error;
  std::optional<wire::Url> url = wire::ParseUrl(request.url, error);
  if (!url) {
    SetFailure(response, TransferError::kOther, std::move(error));
    return response;
  }
  std::optional<wire::Proxy> proxy;
  if (!request.proxy.empty() && !(proxy = wire::ParseProxy(request.proxy, error))) {
    SetFailure(response, TransferError::kOther, std::move(error));
    return response;
  }
  // Proxy credentials take part only when a proxy is actually set. credential_target 1 sends them
  // to the proxy, and 0 keeps them for the server.
  const bool credentials = proxy && !request.proxy_user.empty();
  // Basic to the proxy only; never forwarded into a tunnel to the server.
  const std::string proxy_authorization =
      credentials && request.credential_target == 1
          ? BasicCredentials(request.proxy_user, request.proxy_password)
          : std::string();
  // Server credentials go once the server has asked for them (Basic).
  bool server_credentials = credentials && request.credential_target == 0;
  std::string authorization =
      url->user.empty() ? std::string() : BasicCredentials(url->user, url->password);

  const wire::Limits limits = LimitsOf(request);
  // HEAD sends no body. Otherwise byte_body wins over text_body whenever it is not empty.
  std::string_view body = method == Method::kHead ? std::string_view()
                          : request.byte_body.empty() ? std::string_view(request.text_body)
                                                      : std::string_view(request.byte_body);
  // Kept to compare host and port on every round. Credentials and cookies go only while both still
  // match the first address.
  const wire::Url first = *url;
  for (int redirects = 0;;) {
    const bool same_server = url->host == first.host && url->port == first.port;
    const std::string lines = HeaderLines(headers, *url, same_server ? authorization : std::string(),
                                          method, body, same_server);
    wire::Exchange exchange;
    // The pointers refer to `url`, `proxy`, `lines` and the request, all of which outlive the Send
    // call.
    exchange.url = &*url;
    exchange.proxy = proxy ? &*proxy : nullptr;
    exchange.proxy_authorization = proxy_authorization;
    exchange.method = kMethodNames[static_cast<int>(method)];
    exchange.header_lines = lines;
    exchange.body = body;
    exchange.head = method == Method::kHead;
    exchange.reuse = request.reuse_connection;
    // POST and PATCH may not be repeated after a sent request. A method turned into GET by a
    // redirect becomes repeatable on the next round.
    exchange.idempotent = method != Method::kPost && method != Method::kPatch;
    exchange.ca_file = &request.ca_file;
    wire::Answer answer = wire::Send(exchange, limits);
    response.new_connections += answer.new_connections;
    response.status = answer.status;
    // Status and headers are stored before the failure check, so a failed exchange still reports
    // what was received.
    response.headers = std::move(answer.headers);
    if (answer.failure != TransferError::kNone) {
      SetFailure(response, answer.failure, std::move(answer.error));
      return response;
    }
    // Happens once: the flag is cleared and the same address is retried without counting a
    // redirect. It applies only when the WWW-Authenticate value begins with "basic", in any case.
    if (server_credentials && response.status == 401 &&
        FindIgnoreCase(HeaderValue(response.headers, "WWW-Authenticate"), "basic") == 0) {
      server_credentials = false;
      authorization = BasicCredentials(request.proxy_user, request.proxy_password);
      continue;
    }
    const std::string_view location = HeaderValue(response.headers, "Location");
    // The 3xx response is returned as it is, with its body, when redirects are off or it has no
    // Location.
    if (request.no_redirect || !IsRedirect(response.status) || location.empty()) {
      response.body = std::move(answer.body);
      return response;
    }
    // The status and headers of the last redirect stay in the response, with no body.
    if (redirects == kMaxRedirects) {
      SetFailure(response, TransferError::kOther,
                 "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      return response;
    }
    // `location` points into response.headers, which are not replaced until the next Send.
    std::optional<wire::Url> next = wire::ResolveLocation(*url, location, error);
    if (!next) {
      SetFailure(response, TransferError::kOther, "redirect not followed: " + error);
      return response;
    }
    // A POST answered 301 or 302, and anything but HEAD answered 303, goes on as a GET without
    // its body; 307 and 308 keep the method and the body.
    if ((response.status == 303 && method != Method::kHead) ||
        ((response.status == 301 || response.status == 302) && method == Method::kPost)) {
      method = Method::kGet;
      body = {};
    }
    url = std::move(next);
    ++redirects;
  }
}

}  // namespace

HttpResponse Perform(const HttpRequest& request) {
  HttpResponse response;
  try {
    response = PerformChecked(request);
    if (response.error.empty()) {
      // Cookies are computed only for a response without error. Sent cookies join them only when
      // merge_cookies is set.
      std::vector<std::string> cookies = ReturnedCookies(response.headers);
      const std::string sent_cookies = StripCookiePrefixes(request.cookies);
      if (request.merge_cookies && !sent_cookies.empty()) {
        cookies = MergeCookies(std::move(cookies), sent_cookies);
      }
      response.cookies = Join(cookies, "; ");
    } else {
      // On error the body is discarded, and a failure of kind kNone becomes kOther so that
      // FailureText reports it.
      response.body.clear();
      if (response.failure == TransferError::kNone) response.failure = TransferError::kOther;
    }
    // Taken from the request's address, not from a redirect target, and set even after a failure.
    response.host = HostOf(request.url);
  } catch (...) {
    // Any exception replaces the whole partial response with an "out of memory" failure.
    response = HttpResponse();
    response.error = "out of memory";
    response.failure = TransferError::kOther;
  }
  return response;
}

std::string FailureText(const HttpResponse& response) {
  const std::string& host = response.host;
  // Each kind gets its own message naming the host with this error detail in full-width
  // parentheses. The cancelled message leaves the detail out.
  const std::string detail = "（" + response.error + "）";
  switch (response.failure) {
    case TransferError::kNone:
      break;
    case TransferError::kResolve:
      return "无法解析主机名 " + host + detail;
    case TransferError::kConnect:
      return "无法连接 " + host + detail;
    case TransferError::kTimeout:
      return "连接 " + host + " 超时" + detail;
    case TransferError::kTls:
      return "与 " + host + " 的TLS握手失败" + detail;
    case TransferError::kCancelled:
      return "对 " + host + " 的请求已取消";
    case TransferError::kOther:
      return "请求 " + host + " 失败" + detail;
  }
  // Without a transfer failure, only a status of 400 or above gives text, naming the host and the
  // status (for example 404). An empty result means nothing to report.
  if (response.status >= 400) return host + " 回答 HTTP " + std::to_string(response.status);
  return {};
}

}  // namespace ruda::net
