/*
 * Tests Perform, which turns an HttpRequest into an HttpResponse, against two servers:
 * FakePlatform, which answers from replies registered with SetReply and records every request it
 * receives, and ScriptedServer, a raw socket listener that sends fixed bytes for framing and
 * kept-connection cases. Most tests build a request, call Perform, and then check the response
 * fields and what the server recorded through Only or Requests. Failure cases expect an empty
 * body, a non-empty error, and a failure kind with a FailureText prefix naming the host. Tests
 * that count requests, connections or reuse depend on the order of their Perform calls.
 */
#include "net/http_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "support/digest.h"

namespace ruda::net {
namespace {

using fake::FakePlatform;
using fake::RecordedRequest;
using fake::Reply;

// The User-Agent value that header completion is expected to add when the caller gives none; it is
// compared verbatim.
constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

class HttpRequestTest : public ::testing::Test {
 protected:
  // Every fixture test starts with this reply, so tests that need only a plain 200 use the path
  // "echo".
  HttpRequestTest() { fake_.SetReply("GET", "/echo", Reply{200, "hello", {}}); }

  // Paths are passed without a leading slash while the fake records targets such as "/echo", so
  // base_url supplies the slash.
  std::string Url(const std::string& path) const { return fake_.base_url() + path; }

  // The single request the fake received.
  RecordedRequest Only() const {
    const std::vector<RecordedRequest> requests = fake_.Requests();
    // EXPECT rather than ASSERT lets the helper still return; the empty default record makes later
    // checks fail instead of reading past an empty vector.
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  // Names are kept in the order the fake recorded them, duplicates included, so tests can check
  // the exact spelling (case, no spaces) that went on the wire.
  std::vector<std::string> HeaderNames(const RecordedRequest& request) const {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    return names;
  }

  FakePlatform fake_;
};

TEST_F(HttpRequestTest, GetReturnsBodyStatusAndHeaders) {
  HttpRequest request;
  request.url = Url("echo");
  const HttpResponse response = Perform(request);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.error, "");
  // The headers string holds CR LF separated lines, but the status line is not among them.
  EXPECT_NE(response.headers.find("\r\n"), std::string::npos);
  EXPECT_EQ(response.headers.find("HTTP/"), std::string::npos);  // no status line

  const RecordedRequest sent = Only();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/echo");
  // Accept, Referer (the request's own URL), Accept-Language and User-Agent are defaults that
  // completion adds, while a GET without a body gets no Content-Type.
  EXPECT_EQ(sent.Header("Accept"), "*/*");
  EXPECT_EQ(sent.Header("Referer"), request.url);
  EXPECT_EQ(sent.Header("Accept-Language"), "zh-cn");
  EXPECT_EQ(sent.Header("User-Agent"), kUserAgent);
  EXPECT_EQ(sent.Header("Content-Type"), "");
}

TEST_F(HttpRequestTest, PortsOutsideTheRangeAndBadTargetsAreRefusedBeforeConnecting) {
  // Port 0, ports above 65535, a non-numeric port and a control byte in the path must all give the
  // same error text, and the empty record list shows nothing reached the fake.
  for (const char* url : {"http://127.0.0.1:0/", "http://127.0.0.1:65536/", "http://127.0.0.1:99999/",
                          "http://127.0.0.1:8a/", "http://127.0.0.1:123456/",
                          "http://127.0.0.1/a\x01b"}) {
    HttpRequest request;
    request.url = url;
    EXPECT_EQ(Perform(request).error, "malformed address") << url;
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(HttpRequestTest, SpacesAndBytesBeyondAsciiInTheTargetArePercentEncoded) {
  HttpRequest request;
  // Each space becomes %20 and each byte above 0x7F its %XX form in the path and the query alike,
  // while '/', '?' and '=' stay literal.
  request.url = Url("a b/\xC3\xA9?q=1 2");
  Perform(request);
  EXPECT_EQ(Only().target, "/a%20b/%C3%A9?q=1%202");
}

TEST_F(HttpRequestTest, ErrorStatusIsNotAFailure) {
  // A 404 is still a completed transfer: the status and body come back and error stays empty.
  fake_.SetReply("GET", "/missing", Reply{404, R"({"code":1,"message":"no"})", {}});
  HttpRequest request;
  request.url = Url("missing");
  const HttpResponse response = Perform(request);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, R"({"code":1,"message":"no"})");
  EXPECT_EQ(response.error, "");
}

TEST_F(HttpRequestTest, MethodNumbersMapToNamesAndUnknownOnesToGet) {
  const struct {
    int number;
    const char* name;
  } kCases[] = {{0, "GET"},   {1, "POST"},  {2, "HEAD"}, {3, "PUT"},  {4, "OPTIONS"}, {5, "DELETE"},
                {6, "TRACE"}, {8, "PATCH"}, {9, "GET"},  {-1, "GET"}, {1000, "GET"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    // Cleared for each case so that Only sees just this case's request.
    fake_.ClearRequests();
    // The reply is keyed by the expected method name, so a wrongly mapped method would not get the
    // 200 "answer" reply.
    fake_.SetReply(c.name, "/m", Reply{200, "answer", {}});
    HttpRequest request;
    request.url = Url("m");
    request.method = c.number;
    const HttpResponse response = Perform(request);
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200);
    // HEAD receives no body even though the registered reply has one.
    EXPECT_EQ(response.body, std::string(c.name) == "HEAD" ? "" : "answer");
    EXPECT_EQ(Only().method, c.name);
  }
}

// A POST body with no caller Content-Type gets the form type; a caller line replaces it without a
// duplicate, and no Expect header is added.
TEST_F(HttpRequestTest, PostGetsFormTypeOnlyWithoutAContentTypeLine) {
  fake_.SetReply("POST", "/p", Reply{200, "ok", {}});
  HttpRequest request;
  request.url = Url("p");
  request.method = 1;
  request.text_body = "a=1";
  Perform(request);
  EXPECT_EQ(Only().Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(Only().body, "a=1");

  fake_.ClearRequests();
  // A single line with no CR LF terminator is still parsed as a header.
  request.headers = "Content-Type:application/json";  // one line, no CR LF
  Perform(request);
  const RecordedRequest sent = Only();
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(std::count(sent.headers.begin(), sent.headers.end(),
                       std::pair<std::string, std::string>("Content-Type", "application/json")),
            1);
  EXPECT_EQ(sent.Header("Expect"), "");
}

TEST_F(HttpRequestTest, HeaderLinesAreNormalisedTrimmedAndFiltered) {
  HttpRequest request;
  request.url = Url("echo");
  request.headers =
      "x-custom-name:  padded value  \r\n"
      "no colon here\r\n"
      "\r\n"
      "Connection: keep-alive\r\n"
      "x-smuggled: a\nInjected: yes\r\n"
      "accept: text/plain";
  Perform(request);
  const RecordedRequest sent = Only();
  const std::vector<std::string> names = HeaderNames(sent);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Custom-Name"), names.end());
  EXPECT_EQ(sent.Header("X-Custom-Name"), "padded value");
  EXPECT_EQ(sent.Header("Accept"), "text/plain");  // the caller's line, no default added
  EXPECT_EQ(sent.Header("Connection"), "");
  EXPECT_EQ(sent.Header("Injected"), "");
  EXPECT_EQ(sent.Header("X-Smuggled"), "");
  for (const std::string& name : names) EXPECT_EQ(name.find(' '), std::string::npos) << name;
}

// Only the keep-alive value of Connection is filtered out, and other values go through.
TEST_F(HttpRequestTest, ConnectionLineWithAnotherValueIsSent) {
  HttpRequest request;
  request.url = Url("echo");
  request.headers = "Connection: close";
  EXPECT_EQ(Perform(request).body, "hello");
  EXPECT_EQ(Only().Header("Connection"), "close");
}

// With both flags off the name keeps its lower case and no default header is added.
TEST_F(HttpRequestTest, WithoutCompletionOrNormalisationOnlyTheCallersLinesGo) {
  HttpRequest request;
  request.url = Url("echo");
  request.complete_headers = false;
  request.normalise_header_names = false;
  request.headers = "x-lower-case: 1";
  Perform(request);
  const RecordedRequest sent = Only();
  const std::vector<std::string> names = HeaderNames(sent);
  EXPECT_NE(std::find(names.begin(), names.end(), "x-lower-case"), names.end());
  for (const char* absent : {"Accept", "Referer", "Accept-Language", "User-Agent"}) {
    EXPECT_EQ(sent.Header(absent), "") << absent;
  }
}

TEST_F(HttpRequestTest, ByteBodyWinsOverTextBody) {
  fake_.SetReply("PUT", "/b", Reply{200, "ok", {}});
  HttpRequest request;
  request.url = Url("b");
  // Method 3 maps to PUT, as in the method table.
  request.method = 3;
  request.text_body = "text";
  // The explicit length 8 keeps the embedded NUL and the bytes after it; without it the string
  // would stop at the NUL.
  request.byte_body = std::string("\xE4\xBD\xA0\0bytes", 8);
  Perform(request);
  EXPECT_EQ(Only().body, request.byte_body);
}

// The "Cookie: " prefix in cookies is stripped when sent. When merging, the Set-Cookie pair b=3
// comes first and replaces b=2, its Path attribute is dropped, and the remaining sent pair a=1
// follows. Without merging, only the Set-Cookie pairs come back.
TEST_F(HttpRequestTest, CookiesAreSentAndMerged) {
  fake_.SetReply("GET", "/c", Reply{200, "ok", {{"Set-Cookie", "b=3; Path=/"}}});
  HttpRequest request;
  request.url = Url("c");
  request.cookies = "Cookie: a=1; b=2";
  const HttpResponse merged = Perform(request);
  EXPECT_EQ(Only().Header("Cookie"), "a=1; b=2");
  EXPECT_EQ(merged.cookies, "b=3; a=1");

  request.merge_cookies = false;
  EXPECT_EQ(Perform(request).cookies, "b=3");
}

// The fake sends one Set-Cookie line per reply, so each case has its own path.
TEST_F(HttpRequestTest, MergeDropsDeletedCookiesRepeatsAndBareSetCookies) {
  const struct {
    const char* path;
    const char* set_cookie;
    const char* sent;
    const char* merged;
  } kCases[] = {
      {"/deleted", "gone=deleted; Max-Age=0", "keep=2; gone=old; old=deleted; keep=2", "keep=2"},
      {"/bare", "flag", "a=1", "a=1"},
      {"/spaced", "  s = 1 ; Path=/", "s=0; t=2", "s = 1; t=2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    fake_.SetReply("GET", c.path, Reply{200, "ok", {{"Set-Cookie", c.set_cookie}}});
    HttpRequest request;
    // The leading slash is removed because Url adds one.
    request.url = Url(std::string(c.path).substr(1));
    request.cookies = c.sent;
    EXPECT_EQ(Perform(request).cookies, c.merged);
  }
}

// The relative Location "/to" is resolved against the request URL. The returned headers belong to
// the final answer only, and no_redirect returns the 302 itself with its Location line.
TEST_F(HttpRequestTest, RedirectsFollowedUnlessAskedNotTo) {
  fake_.SetReply("GET", "/from", Reply{302, "", {{"Location", "/to"}}});
  fake_.SetReply("GET", "/to", Reply{200, "landed", {{"X-Final", "1"}}});
  HttpRequest request;
  request.url = Url("from");
  const HttpResponse followed = Perform(request);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "landed");
  EXPECT_NE(followed.headers.find("X-Final"), std::string::npos);
  EXPECT_EQ(followed.headers.find("Location"), std::string::npos);  // the last answer only

  request.no_redirect = true;
  const HttpResponse stopped = Perform(request);
  EXPECT_EQ(stopped.status, 302);
  EXPECT_NE(stopped.headers.find("/to"), std::string::npos);
}

// A different port counts as a different server, so Authorization and Cookie are not carried
// there, while other caller headers are. A 303 turns the POST into a GET with no body or
// Content-Length.
TEST_F(HttpRequestTest, RedirectElsewhereDropsCredentialsAndSeeOtherDropsTheBody) {
  FakePlatform elsewhere;  // another port: another server
  elsewhere.SetReply("GET", "/landing", Reply{200, "there", {}});
  fake_.SetReply("POST", "/away", Reply{303, "", {{"Location", elsewhere.base_url() + "landing"}}});
  HttpRequest request;
  request.url = Url("away");
  request.method = 1;
  request.text_body = "a=1";
  request.cookies = "session=1";
  request.headers = "Authorization: Bearer secret\r\nX-Kept: 1";
  const HttpResponse response = Perform(request);
  EXPECT_EQ(response.body, "there");
  // The first hop, to the original server, still carried the credential.
  EXPECT_EQ(Only().Header("Authorization"), "Bearer secret");
  const std::vector<RecordedRequest> landed = elsewhere.Requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].method, "GET");
  EXPECT_EQ(landed[0].body, "");
  EXPECT_EQ(landed[0].Header("Content-Length"), "");
  EXPECT_EQ(landed[0].Header("Authorization"), "");
  EXPECT_EQ(landed[0].Header("Cookie"), "");
  EXPECT_EQ(landed[0].Header("X-Kept"), "1");
}

// A Location pointing back at itself must end with an error and an empty body rather than loop
// forever.
TEST_F(HttpRequestTest, RedirectLoopEndsWithAnError) {
  fake_.SetReply("GET", "/loop", Reply{302, "", {{"Location", "/loop"}}});
  HttpRequest request;
  request.url = Url("loop");
  const HttpResponse response = Perform(request);
  EXPECT_NE(response.error, "");
  EXPECT_EQ(response.body, "");
}

// The second Perform finds the pooled connection from the first (new_connections 0). With reuse
// off, each of two calls opens exactly one connection, so a connection made this way is not picked
// up by the next call.
TEST_F(HttpRequestTest, ConnectionsAreReusedUnlessAskedNotTo) {
  HttpRequest request;
  request.url = Url("echo");
  EXPECT_EQ(Perform(request).body, "hello");
  const HttpResponse second = Perform(request);
  EXPECT_EQ(second.body, "hello");
  EXPECT_EQ(second.new_connections, 0);

  request.reuse_connection = false;
  for (int i = 0; i < 2; ++i) {
    const HttpResponse fresh = Perform(request);
    EXPECT_EQ(fresh.body, "hello");
    EXPECT_EQ(fresh.new_connections, 1);
  }
}

TEST_F(HttpRequestTest, TimeOutGivesAnEmptyBody) {
  // The reply is held 4 seconds against a 1-second limit, so the limit ends the transfer first.
  fake_.SetReply("GET", "/slow", Reply{200, "late", {}, std::chrono::milliseconds(4000)});
  HttpRequest request;
  request.url = Url("slow");
  request.timeout_seconds = 1;
  const HttpResponse response = Perform(request);
  EXPECT_EQ(response.body, "");
  EXPECT_NE(response.error, "");
  EXPECT_EQ(response.failure, TransferError::kTimeout);
  // The text begins with a fixed prefix that includes the host.
  EXPECT_TRUE(FailureText(response).starts_with("连接 127.0.0.1 超时")) << FailureText(response);
}

// A request carrying a cancel flag still answers and still reuses the pooled connection. The flag
// is then set while an answer is pending, and once more before a call starts.
TEST_F(HttpRequestTest, CancellableRequestsAnswerAndEndWhenCancelled) {
  std::atomic<bool> cancel{false};
  HttpRequest request;
  request.url = Url("echo");
  request.cancel = &cancel;
  EXPECT_EQ(Perform(request).body, "hello");
  const HttpResponse again = Perform(request);
  EXPECT_EQ(again.body, "hello");
  EXPECT_EQ(again.new_connections, 0);

  // An answer that never comes within the test: the flag ends the wait, not the time-out.
  fake_.SetReply("GET", "/hang", Reply{200, "late", {}, std::chrono::seconds(60)});
  request.url = Url("hang");
  const auto started = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    // The third request is /hang, after the two echo calls, so the flag is set while Perform waits
    // for the answer and not before it sends.
    fake_.WaitForRequests(3, std::chrono::seconds(10));
    cancel = true;
  });
  const HttpResponse cancelled = Perform(request);
  canceller.join();
  // The reply is held 60 seconds, so finishing within 10 shows the flag ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(cancelled.body, "");
  EXPECT_EQ(cancelled.error, "cancelled");
  // Already cancelled: nothing is sent.
  EXPECT_EQ(Perform(request).error, "cancelled");
  // Still three: the call made with the flag already set sent nothing.
  EXPECT_EQ(fake_.Requests().size(), 3u);
}

// The target is the whole URL, not just the path. Proxy-Authorization is Basic over
// "user:password" joined by one colon, with the '@' and ':' in the password left unescaped, and no
// Authorization header is added.
TEST_F(HttpRequestTest, ProxyGetsBasicCredentials) {
  // The fake stands in for the proxy; a plain-HTTP request through a proxy names the whole URL.
  HttpRequest request;
  request.url = "http://proxied.invalid/path";
  request.proxy = "127.0.0.1:" + std::to_string(fake_.port());
  request.proxy_user = "user";
  request.proxy_password = "p@ss:word";
  Perform(request);
  const RecordedRequest sent = Only();
  EXPECT_EQ(sent.target, "http://proxied.invalid/path");
  EXPECT_EQ(sent.Header("Proxy-Authorization"), "Basic " + support::Base64Encode("user:p@ss:word"));
  EXPECT_EQ(sent.Header("Authorization"), "");
}

TEST_F(HttpRequestTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  // Four threads each run five rounds on their own path. The concatenated bodies check that every
  // answer went to its own caller. Each thread writes only bodies[i], so no lock is needed.
  for (int i = 0; i < 4; ++i) {
    fake_.SetReply("GET", "/t" + std::to_string(i), Reply{200, "body" + std::to_string(i), {}});
  }
  std::vector<std::string> bodies(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      HttpRequest request;
      request.url = Url("t" + std::to_string(i));
      for (int round = 0; round < 5; ++round) bodies[i] += Perform(request).body;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) {
    const std::string one = "body" + std::to_string(i);
    EXPECT_EQ(bodies[i], one + one + one + one + one);
  }
}

TEST(HttpRequestFailure, TransportFailuresGiveEmptyBodyAndAnErrorOfTheirKind) {
  // The fake in this block holds a port only until the block ends, so connecting to refused_url
  // afterwards is expected to be refused.
  std::string refused_url;
  {
    FakePlatform closed;
    refused_url = closed.base_url() + "x";
  }
  FakePlatform fake;
  const struct {
    std::string url;
    TransferError kind;
    const char* text_start;  // of FailureText
  } kCases[] = {
      {refused_url, TransferError::kConnect, "无法连接 127.0.0.1"},
      {"http://ruda-test.invalid/x", TransferError::kResolve, "无法解析主机名 ruda-test.invalid"},
      {"file:///etc/passwd", TransferError::kOther, "请求  失败"},
      {"not a url", TransferError::kOther, "请求 not a url 失败"},
      {"", TransferError::kOther, "请求  失败"},
      // A line break in the address would end the request line and add lines of its own.
      {fake.base_url() + "a\r\nX-Injected: 1", TransferError::kOther, "请求 127.0.0.1 失败"},
      {"http://127.0.0.1:99999/", TransferError::kOther, "请求 127.0.0.1 失败"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    HttpRequest request;
    request.url = c.url;
    const HttpResponse response = Perform(request);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.status, 0);
    EXPECT_NE(response.error, "");
    EXPECT_EQ(response.failure, c.kind);
    EXPECT_TRUE(FailureText(response).starts_with(c.text_start)) << FailureText(response);
  }
  // Not even the CR LF case reached the fake, so it was refused before anything was sent.
  EXPECT_TRUE(fake.Requests().empty());
}

// A server on 127.0.0.1 that answers with scripted bytes: connection i gives answers[i] to its
// requests in turn, then closes; an empty answer closes it without answering.
class ScriptedServer {
 public:
  // Binding with port 0 (zeroed by the {} initialiser) lets the kernel pick a free port, which
  // getsockname reads back. The serving thread starts only after port_ is set.
  explicit ScriptedServer(std::vector<std::vector<std::string>> answers)
      : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Setup failure is recorded as a test failure, but construction goes on.
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listener down makes a pending accept fail, so Serve returns and join can finish
  // even when script entries are left unused.
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  std::string FirstRequest() const {
    std::lock_guard lock(mutex_);
    return first_request_;
  }

 private:
  // Connections are taken one at a time, in script order. On each connection, every answer is
  // preceded by reading one full request. An empty answer closes the connection after that request
  // is read and counted but left unanswered. After its last answer the connection is closed, and a
  // failed accept or send stops serving early.
  void Serve() {
    for (const std::vector<std::string>& answers : answers_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      for (const std::string& answer : answers) {
        std::string text;
        if (!ReadRequest(fd, text)) break;
        {
          std::lock_guard lock(mutex_);
          // first_request_ is read by the test thread through FirstRequest, so it is written under
          // the mutex; the counters are atomic for the same reason.
          if (requests_ == 0) first_request_ = text;
        }
        ++requests_;
        if (answer.empty()) break;
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(fd);
    }
  }

  // The header and a body of the Content-Length it gives.
  static bool ReadRequest(int fd, std::string& text) {
    char chunk[4096];
    std::size_t end = std::string::npos;
    // Reads until the blank line ending the header. A peer close or a read error first means no
    // complete request.
    while ((end = text.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    std::size_t length = 0;
    // Only the exact spelling "Content-Length: " is found. For example, if the blank line starts
    // at 100 and the length is 3, reading goes on until text holds 107 bytes.
    if (const std::size_t at = text.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(text.substr(at + 16));
    }
    while (text.size() < end + 4 + length) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The outer index is the connection number, and the inner list holds that connection's answers
  // in order.
  std::vector<std::vector<std::string>> answers_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0}, requests_{0};
  mutable std::mutex mutex_;
  std::string first_request_;
  std::thread thread_;
};

// An HTTP/1.1 answer with a length and no close line, so the client may keep the connection for a
// later request.
constexpr char kKeptOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The second request on the kept connection fails. A GET is sent once more on a new connection,
// for three requests in all, while a POST is not sent again and fails with two requests.
TEST(HttpRequestKeptConnection, ClosedBeforeAnswerIsRetriedOnceUnlessTheRequestMayNotRepeat) {
  for (const bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    // The second request on the kept connection is read and left unanswered.
    ScriptedServer server({{kKeptOk, ""}, {kKeptOk}});
    HttpRequest request;
    request.url = server.Url("k");
    request.method = post ? 1 : 0;
    EXPECT_EQ(Perform(request).body, "ok");
    const HttpResponse second = Perform(request);
    if (post) {
      EXPECT_EQ(second.body, "");
      EXPECT_NE(second.error, "");
      EXPECT_EQ(server.requests(), 2);  // not sent again: it may have been acted on
    } else {
      EXPECT_EQ(second.error, "");
      EXPECT_EQ(second.body, "ok");
      EXPECT_EQ(second.new_connections, 1);
      EXPECT_EQ(server.requests(), 3);
    }
  }
}

TEST(HttpRequestKeptConnection, OneTheServerClosedWhileIdleIsNotUsed) {
  // POST is used because, as the previous test shows, a POST that fails after being sent is not
  // repeated, so success here shows the dead connection was skipped before sending.
  ScriptedServer server({{kKeptOk}, {kKeptOk}});  // the first connection closes after its answer
  HttpRequest request;
  request.url = server.Url("k");
  request.method = 1;
  EXPECT_EQ(Perform(request).body, "ok");
  // The close reaches the client while its connection waits in the pool.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const HttpResponse second = Perform(request);
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(second.new_connections, 1);
  EXPECT_EQ(server.connections(), 2);
}

// An https URL through a proxy starts with a CONNECT to host:443 carrying the proxy credentials. A
// 407 refusal is reported as a connect failure naming the target host, not the proxy.
TEST(HttpRequestProxy, HttpsGoesThroughATunnelWhoseRefusalIsAConnectFailure) {
  ScriptedServer proxy({{"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}});
  HttpRequest request;
  request.url = "https://secure.invalid/path";
  request.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  request.proxy_user = "user";
  request.proxy_password = "pw";
  request.headers = "Authorization: Bearer secret";
  const HttpResponse response = Perform(request);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.failure, TransferError::kConnect);
  EXPECT_TRUE(FailureText(response).starts_with("无法连接 secure.invalid")) << FailureText(response);
  // Only the tunnel request reaches the proxy: the server's lines stay inside the tunnel.
  const std::string sent = proxy.FirstRequest();
  EXPECT_TRUE(sent.starts_with("CONNECT secure.invalid:443 HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("Proxy-Authorization: Basic " + support::Base64Encode("user:pw")),
            std::string::npos);
  EXPECT_EQ(sent.find("Bearer"), std::string::npos);
  EXPECT_EQ(sent.find("/path"), std::string::npos);
}

// Chunked with a chunk extension, read until close under HTTP/1.0, a POST answered by an interim
// 100 before its 201, HEAD with Content-Length 99 and no bytes, and a 204: each must end without
// waiting for bytes that never come. Every headers string must end in CR LF and hold neither a
// status line nor the interim answer.
TEST(HttpRequestFraming, ResponsesOfEveryFramingAreRead) {
  const struct {
    const char* name;
    int method;
    std::string answer;
    int status;
    const char* body;
  } kCases[] = {
      {"chunked", 0,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde"},
      {"until close", 0, "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nall of it", 200, "all of it"},
      {"interim answer first", 1,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\nX-Final: 1\r\n\r\nmade", 201,
       "made"},
      {"head", 2, "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 200, ""},
      {"no content", 5, "HTTP/1.1 204 No Content\r\nX-B: 2\r\n\r\n", 204, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server with a single one-answer connection.
    ScriptedServer server({{c.answer}});
    HttpRequest request;
    request.url = server.Url("f");
    request.method = c.method;
    const HttpResponse response = Perform(request);
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.find("HTTP/"), std::string::npos);
    EXPECT_EQ(response.headers.find("100"), std::string::npos);  // the interim answer's
    EXPECT_TRUE(response.headers.ends_with("\r\n")) << response.headers;
  }
}

// The caller's Content-Length 1 and chunked Transfer-Encoding are dropped, and the body "a=1" is
// sent with its own Content-Length 3.
TEST(HttpRequestFraming, ACallersFramingLinesAreReplacedByTheBodysOwn) {
  FakePlatform fake;
  fake.SetReply("POST", "/p", Reply{200, "ok", {}});
  HttpRequest request;
  request.url = fake.base_url() + "p";
  request.method = 1;
  request.text_body = "a=1";
  request.headers = "Content-Length: 1\r\nTransfer-Encoding: chunked";
  EXPECT_EQ(Perform(request).body, "ok");
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests().front().body, "a=1");
  EXPECT_EQ(fake.Requests().front().Header("Content-Length"), "3");
  EXPECT_EQ(fake.Requests().front().Header("Transfer-Encoding"), "");
}

TEST(HttpRequestTls, CertificateForAnotherNameIsRefusedOneForTheNameAccepted) {
  const struct {
    const char* names;
    const char* host;
    bool accepted;
  } kCases[] = {
      {"DNS:elsewhere.example", "127.0.0.1", false},
      {"IP:127.0.0.2", "127.0.0.1", false},
      {"DNS:elsewhere.example", "localhost", false},
      {"DNS:localhost", "localhost", true},  // looked up by name, the name checked
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.names) + " " + c.host);
    FakePlatform fake(fake::FakePlatformOptions{.tls = true, .certificate_names = c.names});
    fake.SetReply("GET", "/secure", Reply{200, "secret", {}});
    HttpRequest request;
    request.url = "https://" + std::string(c.host) + ":" + std::to_string(fake.port()) + "/secure";
    request.ca_file = fake.ca_file();
    const HttpResponse response = Perform(request);
    if (c.accepted) {
      EXPECT_EQ(response.error, "");
      EXPECT_EQ(response.body, "secret");
    } else {
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(response.failure, TransferError::kTls);
      EXPECT_TRUE(FailureText(response).starts_with("与 " + std::string(c.host) + " 的TLS握手失败"))
          << FailureText(response);
      EXPECT_TRUE(fake.Requests().empty());
    }
  }
}

TEST(HttpRequestTls, ExtraCaFileIsTrustedBesideTheSystemStore) {
  FakePlatform fake(fake::FakePlatformOptions{.tls = true});
  fake.SetReply("GET", "/secure", Reply{200, "secret", {}});
  HttpRequest request;
  request.url = fake.base_url() + "secure";
  // The extra bundle adds trust for the fake's certificate, and the second call reuses the pooled
  // TLS connection.
  request.ca_file = fake.ca_file();
  for (int i = 0; i < 2; ++i) {
    const HttpResponse trusted = Perform(request);
    EXPECT_EQ(trusted.error, "");
    EXPECT_EQ(trusted.body, "secret");
    // The kept TLS connection is used again (the server's session tickets do not count as data).
    EXPECT_EQ(trusted.new_connections, i == 0 ? 1 : 0);
  }

  // After a trusted connection on this thread, one without the bundle must still fail.
  request.ca_file.clear();
  // Trust granted through the earlier bundle must not carry over to a request that no longer names
  // it.
  const HttpResponse untrusted = Perform(request);
  EXPECT_EQ(untrusted.body, "");
  EXPECT_NE(untrusted.error, "");

  // A path the test expects not to exist, and the error must name the file.
  request.ca_file = std::string(RUDA_BINARY_DIR) + "/no-such-bundle.pem";
  const HttpResponse unreadable = Perform(request);
  EXPECT_EQ(unreadable.body, "");
  EXPECT_NE(unreadable.error.find("no-such-bundle.pem"), std::string::npos);
}

}  // namespace
}  // namespace ruda::net
