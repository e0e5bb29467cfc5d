#include "net/http_request.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "support/strings.h"

namespace ruda::net {
namespace {

using support::EqualsIgnoreCase;
using support::FindIgnoreCase;
using support::Split;
using support::TrimBlanks;

constexpr std::string_view kCrLf = "\r\n";
constexpr const char* kMethodNames[] = {"GET",    "POST",  "HEAD",    "PUT",  "OPTIONS",
                                        "DELETE", "TRACE", "CONNECT", "PATCH"};
constexpr int kDefaultTimeoutSeconds = 15;
constexpr long kMaxRedirects = 10;
// One handle per extra CA bundle and thread; a bundle setting rarely changes, so a few suffice.
constexpr std::size_t kMaxHandlesPerThread = 4;
// How often a cancellable transfer looks at its cancel flag while the network is silent.
constexpr int kCancelPollMs = 50;
// The longest wait of any other transfer between two turns (libcurl's timers end it sooner).
constexpr int kWaitMs = 1000;
constexpr const char* kCancelledText = "cancelled";

// ---------------------------------------------------------------------------------------------
// Header text

// Views into the request's texts, which outlive the header list built from them.
struct Header {
  std::string_view name, value;
};

// Appends the default lines that the text lacks; each search covers the whole text.
std::string CompleteHeaders(std::string text, const std::string& url, int method) {
  if (FindIgnoreCase(text, "Accept:") == std::string::npos) text += "\r\nAccept: */*";
  if (FindIgnoreCase(text, "Referer:") == std::string::npos) text += "\r\nReferer: " + url;
  if (FindIgnoreCase(text, "Accept-Language:") == std::string::npos) {
    text += "\r\nAccept-Language: zh-cn";
  }
  if (FindIgnoreCase(text, "User-Agent:") == std::string::npos) {
    text += "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
  }
  if (method == static_cast<int>(Method::kPost) &&
      FindIgnoreCase(text, "Content-Type:") == std::string::npos) {
    text += "\r\nContent-Type: application/x-www-form-urlencoded";
  }
  return text;
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Drops lines without ':' and capitalises every '-'-separated word of each name.
std::string NormaliseHeaderNames(std::string_view text) {
  std::string out;
  for (std::string_view line : Split(text, kCrLf)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!out.empty()) out += kCrLf;
    const std::size_t start = out.size();
    out += line;
    for (std::size_t i = start; i < start + colon; ++i) {
      if (i == start || out[i - 1] == '-') out[i] = UpperAscii(out[i]);
    }
  }
  return out;
}

// Like setting a request header: a later value for the same name replaces the earlier one.
void SetHeader(std::vector<Header>& headers, std::string_view name, std::string_view value) {
  for (Header& header : headers) {
    if (EqualsIgnoreCase(header.name, name)) {
      header.value = value;
      return;
    }
  }
  headers.push_back({name, value});
}

void AddHeaderLines(std::vector<Header>& headers, std::string_view text) {
  for (std::string_view line : Split(text, kCrLf)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimBlanks(line.substr(0, colon));
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    // A bare CR or LF would split the line on the wire and let a value inject headers.
    if (name.empty() || support::HasLineBreak(name) || support::HasLineBreak(value)) continue;
    if (EqualsIgnoreCase(name, "Connection") && EqualsIgnoreCase(value, "keep-alive")) continue;
    SetHeader(headers, name, value);
  }
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& header) { return EqualsIgnoreCase(header.name, name); });
}

// ---------------------------------------------------------------------------------------------
// Cookies

std::string StripCookiePrefixes(std::string_view cookies) {
  std::string out(cookies);
  for (std::size_t at; (at = FindIgnoreCase(out, "Cookie:")) != std::string::npos;) {
    out.erase(at, 7);
  }
  return std::string(TrimBlanks(out));
}

std::vector<std::string> ReturnedCookies(std::string_view header_text) {
  constexpr std::string_view kPrefix = "set-cookie:";
  std::vector<std::string> cookies;
  for (std::string_view line : Split(header_text, "\n")) {
    if (line.size() < kPrefix.size() ||
        !EqualsIgnoreCase(line.substr(0, kPrefix.size()), kPrefix)) {
      continue;
    }
    const std::size_t semicolon = line.find(';', kPrefix.size());
    if (semicolon == std::string_view::npos) continue;
    cookies.emplace_back(TrimBlanks(line.substr(kPrefix.size(), semicolon - kPrefix.size())));
  }
  return cookies;
}

std::string_view CookieName(std::string_view cookie) {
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
  std::vector<std::string> merged = returned;
  for (std::string_view piece : Split(sent, ";")) {
    const std::string_view cookie = TrimBlanks(piece);
    if (cookie.empty()) continue;
    const bool was_returned = std::any_of(returned.begin(), returned.end(), [&](const auto& r) {
      return CookieName(r) == CookieName(cookie);
    });
    if (!was_returned) merged.emplace_back(cookie);
  }
  std::vector<std::string> out;
  for (std::string& cookie : merged) {
    if (std::string_view(cookie).ends_with("=deleted")) continue;
    if (std::find(out.begin(), out.end(), cookie) != out.end()) continue;
    out.push_back(std::move(cookie));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Extra CA certificates, parsed once per file version and shared by every thread.

class CertificateList {
 public:
  CertificateList() = default;
  CertificateList(const CertificateList&) = delete;
  CertificateList& operator=(const CertificateList&) = delete;
  ~CertificateList() {
    for (X509* certificate : certificates_) X509_free(certificate);
  }
  void Add(X509* certificate) { certificates_.push_back(certificate); }
  const std::vector<X509*>& certificates() const { return certificates_; }

 private:
  std::vector<X509*> certificates_;
};

struct CachedCertificates {
  timespec modified{};
  off_t size = 0;
  std::shared_ptr<const CertificateList> list;
};

std::shared_ptr<const CertificateList> ReadCertificates(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!file) return nullptr;
  auto list = std::make_shared<CertificateList>();
  while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    list->Add(certificate);
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (list->certificates().empty()) return nullptr;
  return list;
}

// nullptr when the file cannot be read or holds no PEM certificate.
std::shared_ptr<const CertificateList> ExtraCertificates(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, CachedCertificates> cache;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return nullptr;
  std::lock_guard lock(mutex);
  CachedCertificates& cached = cache[path];
  if (!cached.list || cached.size != info.st_size ||
      cached.modified.tv_sec != info.st_mtim.tv_sec ||
      cached.modified.tv_nsec != info.st_mtim.tv_nsec) {
    cached.list = ReadCertificates(path);
    cached.size = info.st_size;
    cached.modified = info.st_mtim;
  }
  return cached.list;
}

struct ExtraTrust {
  const std::string* ca_file;
  bool unreadable = false;
};

// libcurl calls this for every new TLS connection, after it has loaded the system store.
CURLcode AddExtraCertificates(CURL*, void* ssl_ctx, void* user) {
  auto* trust = static_cast<ExtraTrust*>(user);
  try {
    const std::shared_ptr<const CertificateList> list = ExtraCertificates(*trust->ca_file);
    if (!list) {
      trust->unreadable = true;
      return CURLE_SSL_CACERT_BADFILE;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* certificate : list->certificates()) {
      // A certificate already in the store (a cached store) is accepted again without harm.
      if (X509_STORE_add_cert(store, certificate) != 1) {
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
      }
    }
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

// ---------------------------------------------------------------------------------------------
// Per-thread handles

bool GlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Connections opened while trusting an extra bundle stay with the handle made for that bundle,
// so a request that does not trust it can never ride on one of them.
class ThreadHandles {
 public:
  ThreadHandles() = default;
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;
  ~ThreadHandles() {
    for (Entry& entry : entries_) Free(entry);
  }

  struct Entry {
    std::string ca_file;
    CURL* handle = nullptr;
    // Made on the first request; it drives every transfer of the handle and keeps its
    // connections.
    CURLM* multi = nullptr;
  };

  // nullptr when libcurl cannot make a handle.
  Entry* For(const std::string& ca_file) {
    for (Entry& entry : entries_) {
      if (entry.ca_file == ca_file) return &entry;
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return nullptr;
    if (entries_.size() == kMaxHandlesPerThread) {
      Free(entries_.front());
      entries_.erase(entries_.begin());
    }
    entries_.push_back({ca_file, handle, nullptr});
    return &entries_.back();
  }

 private:
  static void Free(Entry& entry) {
    if (entry.multi != nullptr) curl_multi_cleanup(entry.multi);
    curl_easy_cleanup(entry.handle);
  }

  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------------------------
// One transfer

struct Received {
  std::string body;
  std::string headers;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  try {
    static_cast<Received*>(user)->body.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // makes libcurl fail the transfer
  }
}

// Keeps only the last response's header lines: redirects and interim 1xx answers each start
// again with a status line.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  try {
    auto* received = static_cast<Received*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      received->headers.clear();
    } else if (line != "\r\n" && line != "\n") {
      received->headers.append(line);
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// libcurl's own Accept, form content type and "Expect: 100-continue" would otherwise be added
// to what the caller asked for.
bool BuildHeaderList(const std::vector<Header>& headers, Slist& list) {
  std::string line;
  for (const Header& header : headers) {
    line.assign(header.name);
    line += header.value.empty() ? ":" : ": ";
    line += header.value;
    if (!Append(list, line)) return false;
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (HasHeader(headers, name)) continue;
    line.assign(name);
    line += ':';
    if (!Append(list, line)) return false;
  }
  return true;
}

// Runs the transfer through the entry's multi handle, looking at the cancel flag (when there is
// one) between waits. Unlike curl_easy_perform's own loop, it starts with the transfer instead of
// a poll of libcurl's wake-up pair, which saves a system call on every request.
CURLcode Transfer(ThreadHandles::Entry& entry, const std::atomic<bool>* cancel) {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  if (cancelled()) return CURLE_ABORTED_BY_CALLBACK;
  if (entry.multi == nullptr) entry.multi = curl_multi_init();
  if (entry.multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(entry.multi, entry.handle) != CURLM_OK) return CURLE_FAILED_INIT;
  const int wait_ms = cancel != nullptr ? kCancelPollMs : kWaitMs;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  while (!cancelled()) {
    int running = 0;
    if (curl_multi_perform(entry.multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      const CURLMsg* message = curl_multi_info_read(entry.multi, &left);
      result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result
                                                                  : CURLE_FAILED_INIT;
      break;
    }
    if (curl_multi_poll(entry.multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(entry.multi, entry.handle);
  return result;
}

TransferError TransferErrorOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return TransferError::kNone;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransferError::kResolve;
    case CURLE_COULDNT_CONNECT:
      return TransferError::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransferError::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return TransferError::kTls;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransferError::kCancelled;
    default:
      return TransferError::kOther;
  }
}

// The host part of an address: after the scheme and any credentials, before a port or a path.
std::string HostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

HttpResponse PerformOn(ThreadHandles::Entry& entry, const HttpRequest& request) {
  CURL* const curl = entry.handle;
  HttpResponse response;
  const int method = request.method >= 0 && request.method <= 8 ? request.method : 0;

  std::string header_text = request.headers;
  if (request.complete_headers) {
    header_text = CompleteHeaders(std::move(header_text), request.url, method);
  }
  if (request.normalise_header_names) header_text = NormaliseHeaderNames(header_text);

  std::vector<Header> headers;
  const std::string sent_cookies = StripCookiePrefixes(request.cookies);
  if (!sent_cookies.empty() && !support::HasLineBreak(sent_cookies)) {
    SetHeader(headers, "Cookie", sent_cookies);
  }
  AddHeaderLines(headers, header_text);
  Slist header_list;
  if (!BuildHeaderList(headers, header_list)) {
    response.error = "out of memory";
    return response;
  }

  Received received;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string& body = request.byte_body.empty() ? request.text_body : request.byte_body;

  // The handle is new or was reset at the end of its last transfer: no option of an earlier
  // request is left (nothing between here and that reset can throw).
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.no_redirect ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  switch (static_cast<Method>(method)) {
    case Method::kGet:
      if (body.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        break;
      }
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      break;
    case Method::kPost:
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      break;
    case Method::kHead:
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
      break;
    default:
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, kMethodNames[method]);
      // PUT and PATCH always carry a length, even an empty one.
      if (!body.empty() || method == static_cast<int>(Method::kPut) ||
          method == static_cast<int>(Method::kPatch)) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      }
      break;
  }

  if (request.timeout_seconds != -1) {
    const long seconds =
        request.timeout_seconds <= 0 ? kDefaultTimeoutSeconds : request.timeout_seconds;
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds);
    // Sending and receiving: fail after this long without a byte moving.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
  }

  // An empty proxy also keeps libcurl from taking one from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.proxy.empty() && !request.proxy_user.empty()) {
    if (request.credential_target == 1) {
      // Basic, to the proxy only; never forwarded into a tunnel to the server.
      curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, request.proxy_user.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, request.proxy_password.c_str());
    } else if (request.credential_target == 0) {
      curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
      curl_easy_setopt(curl, CURLOPT_USERNAME, request.proxy_user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, request.proxy_password.c_str());
    }
  }

  ExtraTrust extra_trust{&request.ca_file};
  // The system bundle alone (no hashed directory, which holds the same certificates) lets
  // libcurl keep the parsed store for the handle instead of reading it for every connection.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCertificates);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extra_trust);
  }
  if (!request.reuse_connection) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }

  const CURLcode code = Transfer(entry, request.cancel);
  long status = 0;
  long connects = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  // Leaves no pointer into this frame and no option behind in the kept handle.
  curl_easy_reset(curl);

  response.status = static_cast<int>(status);
  response.new_connections = static_cast<int>(connects);
  response.headers = std::move(received.headers);
  if (code != CURLE_OK) {
    response.failure = TransferErrorOf(code);
    if (code == CURLE_ABORTED_BY_CALLBACK) {
      response.error = kCancelledText;
    } else if (extra_trust.unreadable) {
      response.error = "no certificate could be read from the CA file " + request.ca_file;
    } else {
      response.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    }
    return response;
  }
  response.body = std::move(received.body);

  std::vector<std::string> cookies = ReturnedCookies(response.headers);
  if (request.merge_cookies && !sent_cookies.empty()) {
    cookies = MergeCookies(std::move(cookies), sent_cookies);
  }
  response.cookies = Join(cookies, "; ");
  return response;
}

}  // namespace

HttpResponse Perform(const HttpRequest& request) {
  HttpResponse response;
  try {
    thread_local ThreadHandles handles;
    ThreadHandles::Entry* entry = nullptr;
    if (!GlobalInit()) {
      response.error = "libcurl could not be initialised";
    } else if ((entry = handles.For(request.ca_file)) == nullptr) {
      response.error = "libcurl could not make a handle";
    } else {
      response = PerformOn(*entry, request);
    }
    if (!response.error.empty() && response.failure == TransferError::kNone) {
      response.failure = TransferError::kOther;
    }
    response.host = HostOf(request.url);
  } catch (...) {
    response = HttpResponse();
    response.error = "out of memory";
    response.failure = TransferError::kOther;
  }
  return response;
}

std::string FailureText(const HttpResponse& response) {
  const std::string& host = response.host;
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
  if (response.status >= 400) return host + " 回答 HTTP " + std::to_string(response.status);
  return {};
}

}  // namespace ruda::net
