#pragma once

// A fake QQ bot platform on 127.0.0.1 for tests and load tools: the token endpoint, the OpenAPI
// (configured replies), the gateway WebSocket and the WebHook relay WebSocket, all on one port.
//
// Threads: the server runs on its own I/O thread. Every public member may be called from any
// thread while it runs; none throws after construction (the constructor throws std::runtime_error
// when it cannot listen or make its certificate). The destructor closes every connection without
// waiting for clients.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "certificate.h"

namespace ruda::fake {

struct RecordedRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::chrono::steady_clock::time_point at;                  // when it arrived
  std::string Header(std::string_view name) const;           // case-insensitive, "" if absent
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Held back this long before it is sent (for client time-out tests); the server goes on
  // serving other connections meanwhile.
  std::chrono::milliseconds delay{0};
};

// The guild every channel of the fake platform belongs to.
inline constexpr std::string_view kChannelGuildId = "7000001";

struct FakePlatformOptions {
  bool tls = false;
  uint16_t port = 0;  // 0: ephemeral
  // Subject alternative names of the certificate (tls); another name makes it the wrong one.
  std::string certificate_names = kLoopbackNames;
};

class FakePlatform {
 public:
  explicit FakePlatform(FakePlatformOptions options = {});  // listening on 127.0.0.1 on return
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  uint16_t port() const;
  std::string base_url() const;     // "http://127.0.0.1:P/" or "https://..."
  std::string token_url() const;    // base_url + "app/getAppAccessToken"
  std::string gateway_url() const;  // "ws://127.0.0.1:P/websocket" or "wss://..."
  std::string relay_url() const;    // "ws(s)://127.0.0.1:P/ws/" (a secret is appended)
  std::string ca_file() const;      // PEM file of the self-signed certificate (tls), else ""

  // --- token endpoint and bot information ---
  // POST /app/getAppAccessToken with {"appId","clientSecret"}: a known pair gets
  // {"access_token":"<new token>","expires_in":"7200"}; every fetch issues a new token and
  // earlier ones stay valid until InvalidateTokens. An unknown pair gets the platform's error
  // body {"code":100016,"message":"invalid appid or secret"} with SetTokenErrorStatus's status.
  void AddApp(std::string appid, std::string secret, std::string bot_name = "测试机器人");
  void SetTokenLifetime(int seconds, bool as_string = true);
  void SetTokenErrorStatus(int status);  // default 200, as the platform is seen to answer
  std::string CurrentToken(std::string_view appid) const;  // "" before the first fetch
  void InvalidateTokens(std::string_view appid);           // every token of the app stops working
  // The bot user id that /users/@me and READY report for the app ("" for an unknown app).
  std::string BotUserId(std::string_view appid) const;

  // --- OpenAPI ---
  // GET /gateway and GET /users/@me are built in (they need "Authorization: QQBot <valid
  // token>", else 401 with code 11244). So are the message paths, answered as the platform
  // does (with SetRequireToken only for a valid token):
  //   POST /v2/groups/{id}/messages, /v2/users/{id}/messages: {"id","timestamp"}; a second
  //     reply with the same "msg_id" and "msg_seq" to the same target is refused (400, code
  //     40054005), as is a body that is not a JSON object;
  //   POST /v2/groups/{id}/files, /v2/users/{id}/files: {"file_uuid","file_info","ttl":0};
  //   DELETE /v2/groups/{id}/messages/{mid}, /v2/users/{id}/messages/{mid}: 200, empty;
  //   POST /channels/{id}/messages (guild kChannelGuildId), /dms/{guild}/messages: a message
  //     object {"id","channel_id","guild_id","timestamp"}; JSON or multipart bodies;
  //   DELETE /channels/{id}/messages/{mid}: 200, empty;
  //   PUT, DELETE /channels/{id}/messages/{mid}/reactions/{type}/{emoji}: 204; GET:
  //     {"users":[],"cookie":"","is_end":true}.
  // An image-hosting service, with this server as its upload host (reached as the configuration
  // names it, https://127.0.0.1:P, only with tls):
  //   GET /api/bee/imgupload/: {"code":200,"data":{"domain":"127.0.0.1:P","proxy":"true"}}
  //     ("false" after SetImageHostProxy(false));
  //   POST /presign/upload/init with "file_name" and a numeric "file_size":
  //     {"code":200,"detail":{"upload_id"}};
  //   PUT /presign/upload/proxy/{upload_id} (once per id) and POST /share/file/, each a multipart
  //     form with a part named "file": {"code":200,"detail":{"code","text":"/s/<code>"}};
  //   POST /share/select/ with {"code"} of an upload: {"code":200,"detail":{"text"}}.
  //   Refusals answer 200 with another "code" (400, 404).
  // Any path, these included: a one-shot reply queued by PushReply, else the reply set by
  // SetReply, else the built-in answer, else 404 with the platform's error body. `path` is
  // matched against the whole target first, then against the target without its query.
  void SetReply(std::string method, std::string path, Reply reply);
  void PushReply(std::string method, std::string path, Reply reply);  // used once, FIFO
  // When on, configured replies are given only to requests with a valid token; others get
  // 401 {"message":"token not exist or expire","code":11244,...}. Default off.
  void SetRequireToken(bool on);
  void SetImageHostProxy(bool on);                // default on
  std::vector<RecordedRequest> Requests() const;  // every HTTP request, upgrades included
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // --- QR bot creation ---
  // POST /lite/create_bind_task {"key": Base64 of 32 bytes} creates a task: {"retcode":0,
  // "msg":"success","data":{"task_id"}}; a key that is not 32 bytes of Base64 gets retcode 100.
  // POST /lite/poll_bind_result {"task_id"} answers {"retcode":0,"data":{"status",...}}: status 1
  // until the plan's last poll, then 3 (expire) or 2 with "bot_appid", "user_openid" and
  // "bot_encrypt_secret" (the plan's secret under the task's key, AES-256-GCM, Base64 of nonce +
  // ciphertext + tag); an unknown task gets retcode 101.
  struct QrPlan {
    int polls = 2;  // the poll that ends the task (1: the first)
    bool expire = false;
    std::string appid, secret;
    bool corrupt_tag = false;  // one bit of the tag flipped
  };
  static QrPlan QrCompletes(std::string appid, std::string secret, bool corrupt_tag = false) {
    QrPlan plan;
    plan.appid = std::move(appid);
    plan.secret = std::move(secret);
    plan.corrupt_tag = corrupt_tag;
    return plan;
  }
  static QrPlan QrExpires() {
    QrPlan plan;
    plan.polls = 1;
    plan.expire = true;
    return plan;
  }
  // Each task created takes the next plan, in order; a task created without one never ends.
  void PushQrPlan(QrPlan plan);
  std::size_t QrTasksCreated() const;
  std::string qr_create_url() const;  // base_url + "lite/create_bind_task"
  std::string qr_poll_url() const;    // base_url + "lite/poll_bind_result"

  // --- gateway (/websocket) and relay (/ws/<secret>) ---
  std::vector<std::string> ReceivedFrames() const;  // every text frame any client sent, in order
  bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
  void ClearFrames();
  std::size_t ConnectionCount() const;  // open WebSocket connections
  bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;  // == count
  // Op 0 with the next "s" of each session and an "id" of `type` + ":" + a new uuid, to every
  // identified (or resumed) gateway session and every relay connection. `d_json` is inserted
  // as is. Frames pushed before a session is ready are not queued for it.
  void PushDispatch(std::string type, std::string d_json);
  void PushFrame(std::string raw_text);  // any text as is, to every open connection
  // count copies of the text to every open connection, written many frames per system call (load
  // tools).
  void FloodFrame(std::string raw_text, uint64_t count);
  // Frames (one JSON object per line, see frames.jsonl) pushed to each session right after its
  // READY, and to each relay connection when it opens. Op 0 lines get the session's "s"; their
  // "d" is kept byte for byte. Returns false (and keeps the old script) when the file cannot be
  // read or a line is not a JSON object.
  bool LoadScript(const std::string& jsonl_file);
  void DropConnections();                           // TCP close, no close frame
  // From now on every new gateway connection is closed right after its Hello, and every new relay
  // connection as soon as it opens (a platform refusing the bot): with a close frame carrying
  // `code`, or one without a code for kPlainClose. std::nullopt serves them normally again.
  static constexpr uint16_t kPlainClose = 0;
  void CloseAfterHello(std::optional<uint16_t> code);
  void CloseConnections(uint16_t code);             // WebSocket close frame with this code
  void SendReconnect();                             // op 7
  void SendInvalidSession(bool resumable = false);  // op 9

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruda::fake
