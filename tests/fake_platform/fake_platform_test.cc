#include "fake_platform.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace ruda::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;  // only reached when something is broken

// Runs `io` until `done` turns true or the time-out passes.
bool RunUntil(asio::io_context& io, const bool& done) {
  // A previous run that ran out of work leaves the io_context stopped; without restart every later
  // run_one_until returns at once and the loop only spins until the deadline.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // `done` is set by the caller's completion handler, so it can only change between handlers; it
  // is checked after each one.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
  }
  // Reports `done`, not the clock, so a handler that completes right at the deadline still counts
  // as success.
  return done;
}

template <class Stream>
Stream MakeStream(asio::io_context& io, ssl::context& context) {
  // tcp_stream is built from the executor alone, while ssl_stream also needs the context; `if
  // constexpr` keeps the unused branch from being compiled for the other type.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    (void)context;
    return Stream(io);
  } else {
    return Stream(io, context);
  }
}

// Without a CA file (a plain platform) the context stays unconfigured and goes unused. With TLS,
// verify_peer against the platform's self-signed certificate makes the handshake fail unless that
// certificate is presented.
ssl::context ClientContext(const FakePlatform& platform) {
  ssl::context context(ssl::context::tls_client);
  if (!platform.ca_file().empty()) {
    context.load_verify_file(platform.ca_file());
    context.set_verify_mode(ssl::verify_peer);
  }
  return context;
}

// Connects to the platform's port, with a verified TLS handshake when the platform uses TLS.
template <class Stream>
void Open(Stream& stream, const FakePlatform& platform) {
  // The constructor returns only once the platform is listening, so a single connect without
  // retries is enough.
  beast::get_lowest_layer(stream).socket().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), platform.port()));
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    stream.handshake(ssl::stream_base::client);
  }
}

// A default HttpResult (status 0, empty body) is what callers get when no response arrived in
// time.
struct HttpResult {
  int status = 0;
  std::string body;
  json::value json;  // null when the body is not JSON
};

template <class Stream>
HttpResult HttpWith(const FakePlatform& platform, http::verb method, const std::string& target,
                    const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  ssl::context context = ClientContext(platform);
  Stream stream = MakeStream<Stream>(io, context);
  Open(stream, platform);
  // Version 11 is HTTP/1.1; prepare_payload then sets Content-Length from the body.
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  bool done = false;
  // The read is asynchronous so that RunUntil can bound it. The error code is ignored: `done` is
  // set either way, and the checks on status and body catch a failed read.
  http::async_read(stream, buffer, response, [&](beast::error_code, std::size_t) { done = true; });
  if (!RunUntil(io, done)) {
    ADD_FAILURE() << "no HTTP response for " << target;
    return {};
  }
  HttpResult result{static_cast<int>(response.result_int()), response.body(), nullptr};
  json::error_code ec;
  // The error_code overload leaves `json` null for a body that is not JSON (such as an empty 204)
  // instead of throwing.
  result.json = json::parse(result.body, ec);
  return result;
}

HttpResult Http(const FakePlatform& platform, http::verb method, const std::string& target,
                const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // ca_file is empty exactly when the platform runs without TLS, so it selects the matching stream
  // type.
  if (platform.ca_file().empty()) {
    return HttpWith<beast::tcp_stream>(platform, method, target, body, headers);
  }
  return HttpWith<beast::ssl_stream<beast::tcp_stream>>(platform, method, target, body, headers);
}

// Returns "" when the platform refuses, because a refusal has no "access_token"; callers can
// therefore assert on emptiness.
std::string FetchToken(const FakePlatform& platform, const std::string& appid,
                       const std::string& secret) {
  json::object body{{"appId", appid}, {"clientSecret", secret}};
  const HttpResult result = Http(platform, http::verb::post, "/app/getAppAccessToken",
                                 json::serialize(body), {{"Content-Type", "application/json"}});
  const json::value* token =
      result.json.is_object() ? result.json.as_object().if_contains("access_token") : nullptr;
  return token != nullptr && token->is_string() ? std::string(token->as_string()) : "";
}

// Walks nested keys. A string comes back unquoted and any other value serialized, so the number
// 7200 and the string "7200" both give "7200", true gives "true" and the shard [0,1] gives
// "[0,1]". A missing key, or a step that is not an object, gives "<missing>".
std::string Get(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* at = &v;
  for (std::string_view key : path) {
    if (!at->is_object() || !at->as_object().contains(key)) return "<missing>";
    at = &at->as_object().at(key);
  }
  return at->is_string() ? std::string(at->as_string()) : json::serialize(*at);
}

// A WebSocket client on Beast's synchronous calls; reads run the io_context with a time-out so
// a frame that never comes fails the test instead of hanging it.
template <class Lower>
class WsClient {
 public:
  // The initializer list relies on the declaration order io_, context_, ws_: context_ and io_ must
  // already be constructed when ws_ takes them. The handshake error is stored rather than thrown,
  // so tests can inspect a refused upgrade such as the relay's 401.
  WsClient(const FakePlatform& platform, const std::string& target)
      : context_(ClientContext(platform)), ws_(MakeStream<Lower>(io_, context_)) {
    Open(ws_.next_layer(), platform);
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(platform.port()), target, ec_);
  }

  beast::error_code handshake_error() const { return ec_; }
  int handshake_status() const { return static_cast<int>(response_.result_int()); }

  // A synchronous write needs no io_context run; the platform reads it on its own thread.
  void Send(const std::string& text) { ws_.write(asio::buffer(text)); }

  // The next text frame, or nullopt when the connection ended or nothing came in time.
  std::optional<std::string> Read() {
    beast::flat_buffer buffer;
    bool done = false;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      last_error_ = ec;
      done = true;
    });
    // On time-out, closing the socket makes the pending async_read complete with an error. The
    // second RunUntil drains that handler, so it cannot fire later and touch the local `buffer`
    // and `done`.
    if (!RunUntil(io_, done)) {
      beast::get_lowest_layer(ws_).socket().close();
      RunUntil(io_, done);
      return std::nullopt;
    }
    // Every error ends in nullopt, a received close frame included; last_error tells
    // websocket::error::closed (close frame) apart from a bare TCP drop.
    if (last_error_) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  // On a missing or unparsable frame it records a test failure and returns a null value, so the
  // caller's later field checks see "<missing>".
  json::value ReadJson() {
    const std::optional<std::string> text = Read();
    EXPECT_TRUE(text.has_value()) << "no frame: " << last_error_.message();
    json::error_code ec;
    json::value v = json::parse(text.value_or(""), ec);
    EXPECT_FALSE(ec) << *text;
    return v;
  }

  beast::error_code last_error() const { return last_error_; }
  // After a read ends with websocket::error::closed, this holds the code the server put in its
  // close frame.
  websocket::close_reason close_reason() const { return ws_.reason(); }

 private:
  asio::io_context io_;
  ssl::context context_;
  websocket::stream<Lower> ws_;
  http::response<http::string_body> response_;
  beast::error_code ec_, last_error_;
};

using PlainWs = WsClient<beast::tcp_stream>;
using TlsWs = WsClient<beast::ssl_stream<beast::tcp_stream>>;

// A well-formed op 2 Identify: the "QQBot " prefix, intents and shard [0,1] are the pieces the
// bad-frame cases vary one at a time to get each close code.
std::string Identify(const std::string& token) {
  return R"({"op":2,"d":{"token":"QQBot )" + token + R"(","intents":1863062531,"shard":[0,1]}})";
}

class FakePlatformTest : public ::testing::Test {
 protected:
  // Every fixture test has this app. Its bot name differs from the default, which the TLS test
  // checks instead.
  void SetUp() override { platform_.AddApp("102000001", "s3cr3tS3cr3t", "小助手"); }
  std::string Token() { return FetchToken(platform_, "102000001", "s3cr3tS3cr3t"); }

  // An identified gateway client; the Hello and READY frames have been read.
  template <class Ws = PlainWs>
  std::unique_ptr<Ws> LoggedIn(std::string* session_id = nullptr) {
    // The first frame from the gateway must be Hello (op 10). Token() fetches a new token for each
    // login, which is fine because earlier tokens stay valid.
    auto ws = std::make_unique<Ws>(platform_, "/websocket");
    EXPECT_EQ(Get(ws->ReadJson(), {"op"}), "10");
    ws->Send(Identify(Token()));
    const json::value ready = ws->ReadJson();
    EXPECT_EQ(Get(ready, {"t"}), "READY");
    if (session_id != nullptr) *session_id = Get(ready, {"d", "session_id"});
    return ws;
  }

  FakePlatform platform_;
};

TEST_F(FakePlatformTest, TokenEndpointIssuesANewTokenPerFetchAndKeepsOldOnesValid) {
  const HttpResult first = Http(platform_, http::verb::post, "/app/getAppAccessToken",
                                R"({"appId":"102000001","clientSecret":"s3cr3tS3cr3t"})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Get(first.json, {"expires_in"}), "7200");
  // Get cannot tell the string "7200" from the number 7200, so the JSON type is asserted directly.
  ASSERT_TRUE(first.json.as_object().at("expires_in").is_string());
  const std::string old_token = Get(first.json, {"access_token"});

  // After this call "expires_in" comes back as a number, 120, instead of the default string
  // "7200".
  platform_.SetTokenLifetime(120, /*as_string=*/false);
  const HttpResult second = Http(platform_, http::verb::post, "/app/getAppAccessToken",
                                 R"({"appId":"102000001","clientSecret":"s3cr3tS3cr3t"})");
  ASSERT_TRUE(second.json.as_object().at("expires_in").is_int64());
  EXPECT_EQ(second.json.as_object().at("expires_in").as_int64(), 120);
  const std::string new_token = Get(second.json, {"access_token"});
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(platform_.CurrentToken("102000001"), new_token);

  // Both tokens pass before InvalidateTokens: a new fetch does not retire the older token.
  for (const std::string& token : {old_token, new_token}) {
    EXPECT_EQ(
        Http(platform_, http::verb::get, "/gateway", "", {{"Authorization", "QQBot " + token}})
            .status,
        200);
  }
  platform_.InvalidateTokens("102000001");
  EXPECT_EQ(
      Http(platform_, http::verb::get, "/gateway", "", {{"Authorization", "QQBot " + new_token}})
          .status,
      401);
}

TEST_F(FakePlatformTest, TokenEndpointRefusesUnknownCredentials) {
  const char* bodies[] = {
      R"({"appId":"102000001","clientSecret":"wrong"})",
      R"({"appId":"999","clientSecret":"s3cr3tS3cr3t"})",
      R"({"appId":"102000001"})",
      "not json",
  };
  // The error status changes with SetTokenErrorStatus, but the body code 100016 stays the same for
  // a wrong secret, an unknown app, a missing secret and a body that is not JSON.
  for (int status : {200, 401}) {
    platform_.SetTokenErrorStatus(status);
    for (const char* body : bodies) {
      const HttpResult result = Http(platform_, http::verb::post, "/app/getAppAccessToken", body);
      EXPECT_EQ(result.status, status) << body;
      EXPECT_EQ(Get(result.json, {"code"}), "100016") << body;
      EXPECT_EQ(Get(result.json, {"access_token"}), "<missing>") << body;
    }
  }
  // No fetch succeeded, so no current token was ever set.
  EXPECT_EQ(platform_.CurrentToken("102000001"), "");
}

TEST_F(FakePlatformTest, GatewayAndBotInformationNeedAValidToken) {
  const std::string token = Token();
  const HttpResult gateway =
      Http(platform_, http::verb::get, "/gateway", "", {{"Authorization", "QQBot " + token}});
  EXPECT_EQ(Get(gateway.json, {"url"}), platform_.gateway_url());

  const HttpResult me =
      Http(platform_, http::verb::get, "/users/@me", "", {{"Authorization", "QQBot " + token}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(Get(me.json, {"username"}), "小助手");
  EXPECT_EQ(Get(me.json, {"id"}), platform_.BotUserId("102000001"));
  // The bot user carries an empty "union_user_account"; Get returns the string unquoted, hence "".
  EXPECT_EQ(Get(me.json, {"union_user_account"}), "");

  // Refused forms: no header, an unknown token, a valid token under the "Bearer" scheme, and the
  // "Bot appid.token" form. Only "QQBot <valid token>" is accepted.
  const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
      {},
      {{"Authorization", "QQBot wrong"}},
      {{"Authorization", "Bearer " + token}},
      {{"Authorization", "Bot 102000001." + token}},
  };
  for (const auto& headers : refused) {
    for (const char* path : {"/gateway", "/users/@me"}) {
      const HttpResult result = Http(platform_, http::verb::get, path, "", headers);
      EXPECT_EQ(result.status, 401) << path;
      EXPECT_EQ(Get(result.json, {"code"}), "11244") << path;
      EXPECT_NE(Get(result.json, {"trace_id"}), "<missing>");
    }
  }
}

TEST_F(FakePlatformTest, RecordsRequestsAndServesConfiguredReplies) {
  platform_.SetReply("POST", "/v2/groups/G1/messages",
                     Reply{200, R"({"id":"M1","timestamp":1})", {{"X-Extra", "yes"}}});
  // A path without its leading slash still matches. The one-shot reply is used before the SetReply
  // one, so only the first POST gets 500.
  platform_.PushReply("POST", "v2/groups/G1/messages", Reply{500, R"({"code":5})", {}});
  platform_.SetReply("GET", "/guilds/1/members?after=0&limit=2", Reply{200, "[1,2]", {}});
  platform_.SetReply("GET", "/guilds/1/members", Reply{200, "[]", {}});

  EXPECT_EQ(Http(platform_, http::verb::post, "/v2/groups/G1/messages", "{}").status, 500);
  const HttpResult sent =
      Http(platform_, http::verb::post, "/v2/groups/G1/messages", R"({"content":"你好"})",
           {{"Authorization", "QQBot t"}, {"x-union-appid", "102000001"}});
  EXPECT_EQ(Get(sent.json, {"id"}), "M1");
  // "?x=1" misses every configured path, so the target without its query is matched and the
  // SetReply answer (200) is given. A configured reply wins over the built-in check, which would
  // refuse this empty body with 400.
  EXPECT_EQ(Http(platform_, http::verb::post, "/v2/groups/G1/messages?x=1", "").status, 200);
  EXPECT_EQ(Http(platform_, http::verb::get, "/guilds/1/members?after=0&limit=2").body, "[1,2]");
  // Exact targets are tried first: "after=0" matched its own reply above, while "after=5" falls
  // back to the query-less "/guilds/1/members".
  EXPECT_EQ(Http(platform_, http::verb::get, "/guilds/1/members?after=5&limit=2").body, "[]");
  // No configured reply matches, and the built-in DELETE needs a message id, so the answer is the
  // 404 error body.
  const HttpResult missing = Http(platform_, http::verb::delete_, "/v2/groups/G1/messages");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(Get(missing.json, {"message"}), "<missing>");

  // Six requests, counted from the calls above; requests[1] is the one sent with the extra
  // headers.
  ASSERT_TRUE(platform_.WaitForRequests(6, kWait));
  const std::vector<RecordedRequest> requests = platform_.Requests();
  ASSERT_EQ(requests.size(), 6u);
  const RecordedRequest& r = requests[1];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v2/groups/G1/messages");
  EXPECT_EQ(r.body, R"({"content":"你好"})");
  EXPECT_EQ(r.Header("AUTHORIZATION"), "QQBot t");
  EXPECT_EQ(r.Header("X-Union-Appid"), "102000001");
  EXPECT_EQ(r.Header("absent"), "");
  // Header names are recorded as sent (mixed case) and in arrival order; the header sent first
  // must come first.
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  const auto auth = std::find(names.begin(), names.end(), "Authorization");
  const auto union_appid = std::find(names.begin(), names.end(), "x-union-appid");
  ASSERT_NE(auth, names.end());
  ASSERT_NE(union_appid, names.end());
  EXPECT_LT(auth, union_appid);

  platform_.ClearRequests();
  EXPECT_TRUE(platform_.Requests().empty());
}

TEST_F(FakePlatformTest, AnswersExpectContinueBeforeTheBodyIsSent) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), platform_.port()));
  http::request<http::string_body> request(http::verb::post, "/v2/users/U/files", 11);
  request.set(http::field::host, "127.0.0.1");
  // With "Expect: 100-continue" the client sends only the header and waits; the platform must send
  // the interim 100 before the 100000-byte body arrives.
  request.set(http::field::expect, "100-continue");
  request.body() = std::string(100000, 'x');
  request.prepare_payload();
  http::request_serializer<http::string_body> serializer(request);
  // write_header sends only the header; the serializer keeps its place, so the later http::write
  // sends just the body.
  http::write_header(stream, serializer);

  beast::flat_buffer buffer;
  // The interim 100 response has no body, hence empty_body.
  http::response<http::empty_body> interim;
  bool done = false;
  http::async_read(stream, buffer, interim, [&](beast::error_code, std::size_t) { done = true; });
  ASSERT_TRUE(RunUntil(io, done));
  EXPECT_EQ(interim.result(), http::status::continue_);

  http::write(stream, serializer);
  http::response<http::string_body> response;
  done = false;
  http::async_read(stream, buffer, response, [&](beast::error_code, std::size_t) { done = true; });
  ASSERT_TRUE(RunUntil(io, done));
  EXPECT_EQ(response.result_int(), 200u);  // the upload's built-in answer
  // The interim exchange adds no recorded request: one request, with the whole body.
  ASSERT_EQ(platform_.Requests().size(), 1u);
  EXPECT_EQ(platform_.Requests()[0].body.size(), 100000u);
}

TEST_F(FakePlatformTest, MessagePathsAnswerAndARepeatedReplyIsRefused) {
  const std::string reply = R"({"content":"a","msg_type":0,"msg_id":"M1","msg_seq":"7"})";
  const HttpResult first = Http(platform_, http::verb::post, "/v2/groups/G/messages", reply);
  EXPECT_EQ(first.status, 200);
  // Built-in message ids start with "ROBOT1.0_".
  EXPECT_EQ(Get(first.json, {"id"}).rfind("ROBOT1.0_", 0), 0u);
  // The same "msg_id" and "msg_seq" to the same target is refused with 400 and code 40054005.
  const HttpResult again = Http(platform_, http::verb::post, "/v2/groups/G/messages", reply);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Get(again.json, {"code"}), "40054005");
  // Another target, or another sequence number, is a new reply.
  EXPECT_EQ(Http(platform_, http::verb::post, "/v2/users/U/messages", reply).status, 200);
  EXPECT_EQ(
      Http(platform_, http::verb::post, "/v2/groups/G/messages", R"({"msg_id":"M1","msg_seq":"8"})")
          .status,
      200);
  // A channel message answers even for the body "x"; its guild is always kChannelGuildId, and
  // channel_id echoes the path.
  const HttpResult channel = Http(platform_, http::verb::post, "/channels/42/messages", "x");
  EXPECT_EQ(Get(channel.json, {"guild_id"}), std::string(kChannelGuildId));
  EXPECT_EQ(Get(channel.json, {"channel_id"}), "42");
  EXPECT_EQ(Http(platform_, http::verb::put, "/channels/42/messages/M/reactions/1/4").status, 204);
  // The query on a DELETE target does not keep it from reaching the built-in answer.
  EXPECT_EQ(Http(platform_, http::verb::delete_, "/channels/42/messages/M?hidetip=true").status,
            200);
  // The group message path refuses a body that is not a JSON object with 400.
  EXPECT_EQ(Http(platform_, http::verb::post, "/v2/groups/G/messages", "not json").status, 400);
}

TEST_F(FakePlatformTest, RequireTokenGuardsConfiguredReplies) {
  platform_.SetReply("GET", "/guilds/1", Reply{200, R"({"id":"1"})", {}});
  platform_.SetRequireToken(true);
  // A token that was never issued gets 401 with code 11244 even though a reply is configured.
  EXPECT_EQ(
      Get(Http(platform_, http::verb::get, "/guilds/1", "", {{"Authorization", "QQBot x"}}).json,
          {"code"}),
      "11244");
  EXPECT_EQ(
      Http(platform_, http::verb::get, "/guilds/1", "", {{"Authorization", "QQBot " + Token()}})
          .status,
      200);
}

TEST_F(FakePlatformTest, GatewaySessionLoginHeartbeatDispatchAndDrop) {
  PlainWs ws(platform_, "/websocket");
  ASSERT_FALSE(ws.handshake_error());
  const json::value hello = ws.ReadJson();
  // The exact Hello, heartbeat_interval 41250 included, compared as serialized text.
  EXPECT_EQ(json::serialize(hello), R"({"op":10,"d":{"heartbeat_interval":41250}})");

  ws.Send(Identify(Token()));
  const json::value ready = ws.ReadJson();
  EXPECT_EQ(Get(ready, {"op"}), "0");
  EXPECT_EQ(Get(ready, {"s"}), "1");
  EXPECT_EQ(Get(ready, {"t"}), "READY");
  EXPECT_EQ(Get(ready, {"d", "version"}), "1");
  // The session id is 36 characters long, the length of a textual uuid.
  EXPECT_EQ(Get(ready, {"d", "session_id"}).size(), 36u);
  EXPECT_EQ(Get(ready, {"d", "user", "id"}), platform_.BotUserId("102000001"));
  EXPECT_EQ(Get(ready, {"d", "user", "username"}), "小助手");
  EXPECT_EQ(Get(ready, {"d", "user", "bot"}), "true");
  EXPECT_EQ(Get(ready, {"d", "shard"}), "[0,1]");

  // A heartbeat is acknowledged with op 11 whether "d" is a number or null.
  ws.Send(R"({"op":1,"d":1})");
  EXPECT_EQ(ws.Read(), R"({"op":11})");
  ws.Send(R"({"op":1,"d":null})");
  EXPECT_EQ(ws.Read(), R"({"op":11})");

  platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE", R"({"content":"\u003c1\u003e"})");
  const std::optional<std::string> dispatch = ws.Read();
  ASSERT_TRUE(dispatch);
  EXPECT_NE(dispatch->find(R"("d":{"content":"\u003c1\u003e"})"), std::string::npos) << *dispatch;
  const json::value event = json::parse(*dispatch);
  // READY took s 1, so the first dispatch on this session takes s 2.
  EXPECT_EQ(Get(event, {"s"}), "2");
  EXPECT_EQ(Get(event, {"t"}), "GROUP_AT_MESSAGE_CREATE");
  EXPECT_EQ(Get(event, {"id"}).rfind("GROUP_AT_MESSAGE_CREATE:", 0), 0u);

  platform_.PushFrame("raw text");
  EXPECT_EQ(ws.Read(), "raw text");
  platform_.SendReconnect();
  EXPECT_EQ(ws.Read(), R"({"op":7})");
  platform_.SendInvalidSession(true);
  EXPECT_EQ(ws.Read(), R"({"op":9,"d":true})");

  // Three client frames: Identify and the two heartbeats, which puts the first heartbeat at index
  // 1.
  ASSERT_TRUE(platform_.WaitForFrames(3, kWait));
  const std::vector<std::string> frames = platform_.ReceivedFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], R"({"op":1,"d":1})");
  EXPECT_EQ(platform_.ConnectionCount(), 1u);

  platform_.DropConnections();
  EXPECT_FALSE(ws.Read());
  EXPECT_NE(ws.last_error(), websocket::error::closed);  // no close frame, only TCP
  EXPECT_TRUE(platform_.WaitForConnections(0, kWait));
}

// Each case opens a fresh connection: the platform closes the connection on the bad frame with the
// listed code. A heartbeat with a string "d" and a broken resume count as malformed (4002). An
// unknown op gives 4001, an unknown token or one without "QQBot " gives 4004, missing intents
// gives 4013 and an impossible shard [1,1] gives 4010.
TEST_F(FakePlatformTest, GatewayClosesOnBadFramesWithThePlatformsCodes) {
  const std::string token = Token();
  const struct {
    std::string frame;
    uint16_t code;
  } cases[] = {
      {"not json", 4002},
      {R"({"op":1,"d":"7"})", 4002},
      {R"({"op":3,"d":{}})", 4001},
      {R"({"op":2,"d":{"token":"QQBot bad","intents":1,"shard":[0,1]}})", 4004},
      {R"({"op":2,"d":{"token":")" + token + R"(","intents":1,"shard":[0,1]}})", 4004},
      {R"({"op":2,"d":{"token":"QQBot )" + token + R"(","shard":[0,1]}})", 4013},
      {R"({"op":2,"d":{"token":"QQBot )" + token + R"(","intents":1,"shard":[1,1]}})", 4010},
      {R"({"op":6,"d":{"token":"QQBot )" + token + R"(","session_id":"x","seq":}})", 4002},
  };
  for (const auto& c : cases) {
    PlainWs ws(platform_, "/websocket");
    ws.ReadJson();  // Hello
    ws.Send(c.frame);
    EXPECT_FALSE(ws.Read()) << c.frame;
    EXPECT_EQ(ws.last_error(), websocket::error::closed) << c.frame;
    EXPECT_EQ(ws.close_reason().code, c.code) << c.frame;
  }
}

TEST_F(FakePlatformTest, ResumeReplaysMissedDispatchesThenResumed) {
  std::string session_id;
  auto first = LoggedIn(&session_id);
  // The first dispatch gets s 2 and the second s 3. The resume below claims seq 2, so s 3 counts
  // as missed although it was read.
  platform_.PushDispatch("C2C_MESSAGE_CREATE", R"({"n":1})");
  ASSERT_TRUE(first->Read());  // s 2, seen
  platform_.PushDispatch("C2C_MESSAGE_CREATE", R"({"n":2})");
  ASSERT_TRUE(first->Read());  // s 3, lost with the connection
  platform_.DropConnections();
  ASSERT_TRUE(platform_.WaitForConnections(0, kWait));

  PlainWs second(platform_, "/websocket");
  second.ReadJson();
  // A newer token of the same app is accepted for a resume.
  second.Send(R"({"op":6,"d":{"token":"QQBot )" + Token() + R"(","session_id":")" + session_id +
              R"(","seq":2}})");
  // Resume replays every dispatch after the claimed seq (here only s 3), then sends RESUMED with
  // the next number, s 4; later dispatches continue at s 5.
  const json::value replayed = second.ReadJson();
  EXPECT_EQ(Get(replayed, {"s"}), "3");
  EXPECT_EQ(Get(replayed, {"d", "n"}), "2");
  const json::value resumed = second.ReadJson();
  EXPECT_EQ(json::serialize(resumed), R"({"op":0,"s":4,"t":"RESUMED","d":""})");
  platform_.PushDispatch("C2C_MESSAGE_CREATE", R"({"n":3})");
  EXPECT_EQ(Get(second.ReadJson(), {"s"}), "5");

  PlainWs unknown(platform_, "/websocket");
  unknown.ReadJson();
  unknown.Send(R"({"op":6,"d":{"token":"QQBot )" + Token() +
               R"(","session_id":"00000000-0000-4000-8000-000000000000","seq":1}})");
  // An unknown session id gets op 9 with false and no close, so the client can identify again.
  EXPECT_EQ(unknown.Read(), R"({"op":9,"d":false})");

  PlainWs ahead(platform_, "/websocket");
  ahead.ReadJson();
  // A seq beyond the last one the session sent (99 against 5) closes with 4007.
  ahead.Send(R"({"op":6,"d":{"token":"QQBot )" + Token() + R"(","session_id":")" + session_id +
             R"(","seq":99}})");
  EXPECT_FALSE(ahead.Read());
  EXPECT_EQ(ahead.close_reason().code, 4007);
}

TEST_F(FakePlatformTest, DispatchesGoOnlyToReadySessions) {
  PlainWs waiting(platform_, "/websocket");
  waiting.ReadJson();
  auto ready = LoggedIn();
  // `waiting` never identified, so the dispatch skips it. Frames on one connection arrive in
  // order, so if the dispatch had been sent it would be read before "marker".
  platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE", "{}");
  EXPECT_EQ(Get(ready->ReadJson(), {"s"}), "2");
  platform_.PushFrame("marker");
  EXPECT_EQ(waiting.Read(), "marker");  // the dispatch was never sent to it
}

TEST_F(FakePlatformTest, ScriptFramesFollowReadyWithTheirPayloadUnchanged) {
  // RUDA_FAKE_FRAMES_FILE is a macro the test is compiled with. Blank lines are skipped here, so
  // `lines` matches the frames the script sends.
  ASSERT_TRUE(platform_.LoadScript(RUDA_FAKE_FRAMES_FILE));
  std::ifstream in(RUDA_FAKE_FRAMES_FILE);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 5u);

  auto ws = LoggedIn();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::optional<std::string> frame = ws->Read();
    ASSERT_TRUE(frame) << i;
    const json::value expected = json::parse(lines[i]);
    const json::value got = json::parse(*frame);
    // READY takes s 1, so script line i arrives with s i + 2.
    EXPECT_EQ(Get(got, {"s"}), std::to_string(i + 2));
    EXPECT_EQ(Get(got, {"t"}), Get(expected, {"t"}));
    EXPECT_EQ(Get(got, {"id"}), Get(expected, {"id"}));
    EXPECT_EQ(got.as_object().at("d"), expected.as_object().at("d"));
    // Comparing from `,"d":` to the end of the text assumes "d" is the last key in both the line
    // and the frame; it shows the payload's escapes were kept byte for byte.
    const std::string raw_d = lines[i].substr(lines[i].find(",\"d\":"));
    EXPECT_EQ(frame->substr(frame->find(",\"d\":")), raw_d);  // escapes kept as sent
  }

  const std::string bad = (std::filesystem::temp_directory_path() / "ruda_fake_bad.jsonl").string();
  // The first line is a JSON object and the second an array, so the file must be refused as a
  // whole; a file that does not exist is refused too.
  std::ofstream(bad) << "{\"op\":0}\n[1]\n";
  EXPECT_FALSE(platform_.LoadScript(bad));
  EXPECT_FALSE(platform_.LoadScript(bad + ".missing"));
  std::filesystem::remove(bad);
}

TEST_F(FakePlatformTest, RelayNeedsAKnownSecretAndForwardsDispatches) {
  // The path after /ws/ must be a known app secret; otherwise the upgrade itself is answered with
  // 401.
  PlainWs refused(platform_, "/ws/not-a-secret");
  EXPECT_TRUE(refused.handshake_error());
  EXPECT_EQ(refused.handshake_status(), 401);

  PlainWs relay(platform_, "/ws/s3cr3tS3cr3t");
  ASSERT_FALSE(relay.handshake_error());
  // The client side of the handshake can finish before the platform registers the connection, and
  // frames pushed before that are not queued; waiting for the count keeps the dispatch from being
  // lost.
  ASSERT_TRUE(platform_.WaitForConnections(1, kWait));
  platform_.PushDispatch("C2C_MESSAGE_CREATE", R"({"id":"m"})");
  const json::value event = relay.ReadJson();  // no Hello from a relay
  // A relay gets no Hello and no READY, so its first dispatch takes s 1.
  EXPECT_EQ(Get(event, {"s"}), "1");
  EXPECT_EQ(Get(event, {"t"}), "C2C_MESSAGE_CREATE");
  // The relay ignores an Identify instead of closing, yet still acknowledges heartbeats.
  relay.Send(R"({"op":2,"d":{"token":"QQBot x"}})");  // ignored, not closed
  relay.Send(R"({"op":1,"d":1})");
  EXPECT_EQ(relay.Read(), R"({"op":11})");
  platform_.CloseConnections(4009);
  EXPECT_FALSE(relay.Read());
  EXPECT_EQ(relay.close_reason().code, 4009);
}

// The inner scope ends the platform's life before the last check: the CA file exists while the
// platform runs and is gone once it is destroyed. AddApp without a name gives the default bot name
// that READY reports.
TEST(FakePlatformTlsTest, HttpsAndWssVerifyAgainstTheCaFile) {
  std::string ca;
  {
    FakePlatform platform({.tls = true});
    ca = platform.ca_file();
    ASSERT_FALSE(ca.empty());
    EXPECT_TRUE(std::filesystem::exists(ca));
    EXPECT_EQ(platform.base_url().rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_EQ(platform.gateway_url().rfind("wss://127.0.0.1:", 0), 0u);
    platform.AddApp("1", "secret");
    const std::string token = FetchToken(platform, "1", "secret");
    ASSERT_FALSE(token.empty());

    TlsWs ws(platform, "/websocket");
    ASSERT_FALSE(ws.handshake_error()) << ws.handshake_error().message();
    EXPECT_EQ(Get(ws.ReadJson(), {"op"}), "10");
    ws.Send(Identify(token));
    EXPECT_EQ(Get(ws.ReadJson(), {"d", "user", "username"}), "测试机器人");
  }
  EXPECT_FALSE(std::filesystem::exists(ca));
}

}  // namespace
}  // namespace ruda::fake
