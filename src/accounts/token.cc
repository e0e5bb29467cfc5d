/*
 * Requests tokens, gateway addresses and bot information for one bot from the platform, and keeps
 * tokens fresh on background threads. TokenService builds each request from settings: RequestToken
 * posts the AppID and secret and reads access_token and expires_in; FetchToken, GatewayAddress and
 * FetchBotInfo store their results in a BotRecord; CheckCredentials chains a token request with a
 * gateway query. TokenRefresher runs one thread per record id. Each thread sleeps for
 * RefreshWaitSeconds, calls RequestToken and writes the new token into the shared record. Starting
 * a record again ends and joins its older thread first.
 */
#include "accounts/token.h"

#include <algorithm>
#include <exception>

#include "log/run_log.h"
#include "net/http_request.h"
#include "net/openapi_request.h"
#include "support/json.h"
#include "support/settings.h"

namespace ruda::accounts {
namespace {

// What a kept failure or a login failure's reason begins with: the step that failed.
constexpr std::string_view kTokenStep = "获取AccessToken失败：";
constexpr std::string_view kGatewayStep = "查询网关地址失败：";

// Ensures a trailing slash so endpoint names can be appended: "api" becomes "api/", and an empty
// base stays empty, which callers treat as not configured.
std::string OpenApiBase(const support::Settings& settings) {
  std::string base = settings.Get(support::SettingId::kOpenApi);
  if (!base.empty() && base.back() != '/') base.push_back('/');
  return base;
}

// Why a response carried not what was asked: the transport error (naming the host), else the
// platform's own words, else its status.
std::string FailureText(const net::HttpResponse& response, const support::JsonDocument& doc,
                        bool parsed) {
  if (!response.error.empty()) return net::FailureText(response);
  const std::string status = "HTTP " + std::to_string(response.status);
  if (!parsed) return response.host + " 的应答不是JSON（" + status + "）";
  const std::string message = doc.GetText("message");
  const std::string code = doc.GetText("code");
  // Example: message "m" with code "7" gives "m (code 7)"; code "7" alone gives "code 7".
  if (!message.empty()) return code.empty() ? message : message + " (code " + code + ")";
  if (!code.empty()) return "code " + code;
  return response.host + " " + status;
}

}  // namespace

TokenService::TokenService(const support::Settings& settings, log::RunLog* run_log)
    : settings_(settings), run_log_(run_log) {}

TokenResult TokenService::RequestToken(std::string_view appid, std::string_view secret) const {
  TokenResult result;
  net::HttpRequest request;
  request.url = settings_.Get(support::SettingId::kToken);
  if (request.url.empty()) {
    result.error = "没有配置 token 地址";
    return result;
  }
  support::JsonDocument body;
  body.Reset();
  body.SetText("appId", appid);
  body.SetText("clientSecret", secret);
  request.method = static_cast<int>(net::Method::kPost);
  request.text_body = body.Serialize();
  request.headers = "Content-Type: application/json";
  request.ca_file = settings_.Get(support::SettingId::kCaFile);
  request.cancel = &cancelled_;
  // A token is fetched at a login and then about every two hours: a kept connection would never
  // be used again (none is after two minutes idle), while holding its TLS state on the refresh
  // thread meanwhile.
  request.reuse_connection = false;
  const net::HttpResponse response = net::Perform(request);

  support::JsonDocument doc;
  const bool parsed = doc.Parse(response.body);
  // The presence of access_token is the only test of success; HTTP status and parse result matter
  // only for the error text.
  result.token = doc.GetText("access_token");
  if (result.token.empty()) {
    result.error = FailureText(response, doc, parsed);
    return result;
  }
  // GetInt reads both forms the platform is seen to send: 7200 and "7200".
  result.lifetime = doc.GetInt("expires_in");
  return result;
}

bool TokenService::FetchToken(BotRecord& record) const {
  TokenResult result = RequestToken(record.appid, record.secret);
  // On failure the error is kept and the stored token is overwritten with the empty one; on
  // success an older last error is left as it was.
  if (!result.ok()) record.SetText(BotText::kLastError, std::string(kTokenStep) + result.error);
  record.SetText(BotText::kToken, std::move(result.token));
  record.token_lifetime = result.lifetime;
  return !record.Text(BotText::kToken).empty();
}

std::string TokenService::QueryGateway(std::string_view token, std::string* failure) const {
  net::HttpRequest request;
  const std::string base = OpenApiBase(settings_);
  if (base.empty()) {
    if (failure != nullptr) *failure = "没有配置 OpenAPI 地址";
    return {};
  }
  request.url = base + "gateway";
  request.headers = "Authorization:QQBot " + std::string(token);
  request.ca_file = settings_.Get(support::SettingId::kCaFile);
  request.cancel = &cancelled_;
  const net::HttpResponse response = net::Perform(request);
  support::JsonDocument doc;
  const bool parsed = doc.Parse(response.body);
  std::string url = doc.GetText("url");
  if (url.empty() && failure != nullptr) *failure = FailureText(response, doc, parsed);
  return url;
}

bool TokenService::CheckCredentials(std::string_view appid, std::string_view secret,
                                    std::string* failure) const {
  const TokenResult token = RequestToken(appid, secret);
  std::string why;
  // The gateway is queried only when a token came back; the failure text names the step that
  // failed.
  const bool ok = token.ok() ? !QueryGateway(token.token, &why).empty() : false;
  if (!ok && failure != nullptr) {
    *failure = token.ok() ? std::string(kGatewayStep) + why : std::string(kTokenStep) + token.error;
  }
  return ok;
}

std::string TokenService::GatewayAddress(BotRecord& record,
                                         const RelayAddressFn& relay_address) const {
  std::string address;
  // WebHook accounts make no platform request: the address is the relay base plus the secret, or
  // empty when there is no relay, and no error is recorded.
  if (record.kind == kKindWebHook) {
    const std::string relay = relay_address ? relay_address() : std::string();
    if (!relay.empty()) address = relay + record.secret;
  } else {
    const std::string token = record.Text(BotText::kToken);
    std::string failure;
    address = QueryGateway(token, &failure);
    // Without a token the token's failure is the one to keep.
    if (address.empty() && !token.empty()) {
      record.SetText(BotText::kLastError, std::string(kGatewayStep) + failure);
    }
  }
  // Written even when empty, so an old gateway address does not outlive a failed lookup.
  record.SetText(BotText::kGateway, address);
  return address;
}

bool TokenService::FetchBotInfo(BotRecord& record) const {
  std::string body;
  const std::string base = OpenApiBase(settings_);
  // Without a base no request is made, and the record's fields are set from the empty body.
  if (!base.empty()) {
    body = net::OpenApiRequest({record.appid, record.Text(BotText::kToken)}, base + "users/@me",
                               static_cast<int>(net::Method::kGet), {},
                               "Content-Type:application/json",
                               settings_.Get(support::SettingId::kCaFile), &cancelled_);
  }
  support::JsonDocument doc;
  doc.Parse(body);
  record.SetText(BotText::kAvatar, doc.GetText("avatar"));
  record.SetText(BotText::kName, doc.GetText("username"));
  record.SetText(BotText::kUserId, doc.GetText("id"));
  // A name or an id alone counts as success.
  return !record.Text(BotText::kName).empty() || !record.Text(BotText::kUserId).empty();
}

// Examples: lifetime 7200 with lead 300 waits 6900; lifetime 200 waits 100. When backing off with
// first 5 and max 60, retries 0 to 3 wait 5, 10, 20 and 40, and retry 4 or more waits 60.
int RefreshWaitSeconds(int lifetime, bool last_failed, int retry, const RefreshTiming& timing) {
  if (!last_failed && lifetime > 0) {
    const long long normal = static_cast<long long>(lifetime) - timing.lead_seconds;
    if (normal > 0) return static_cast<int>(normal);
    // A lifetime within the lead is still a good token: renewed halfway, not backed off.
    return std::max(1, lifetime / 2);
  }
  long long wait = std::max(1, timing.first_retry_seconds);
  // Doubling stops once the maximum is reached, so a large retry count cannot overflow wait.
  for (int i = 0; i < retry && wait < timing.max_retry_seconds; ++i) wait *= 2;
  return static_cast<int>(std::min<long long>(wait, std::max(1, timing.max_retry_seconds)));
}

TokenRefresher::TokenRefresher(const TokenService& tokens, RefreshTiming timing)
    : tokens_(tokens), timing_(std::move(timing)) {}

TokenRefresher::~TokenRefresher() { StopAll(); }

void TokenRefresher::Start(BotPtr record) {
  if (!record) return;
  std::lock_guard lock(lock_);
  // operator[] creates an empty slot for an id not seen before.
  auto& slot = tasks_[record->id];
  // The older task ends before the new one starts, so the account never has two.
  if (slot) End(std::move(slot));
  slot = std::make_unique<Task>();
  Task& task = *slot;
  // Incremented before the thread exists and decremented as the thread finishes, even after an
  // exception, so the count covers every thread still running.
  live_threads_.fetch_add(1);
  // task is captured by reference; the unique_ptr in tasks_ keeps its address fixed until End,
  // which joins before the Task is freed.
  task.thread = std::thread([this, record = std::move(record), &task]() mutable {
    try {
      Run(std::move(record), task);
    } catch (...) {
      // A task never ends the process; the account simply stops refreshing.
    }
    live_threads_.fetch_sub(1);
  });
}

void TokenRefresher::Stop(std::uint64_t record_id) {
  std::lock_guard lock(lock_);
  const auto it = tasks_.find(record_id);
  if (it == tasks_.end()) return;
  End(std::move(it->second));
  tasks_.erase(it);
}

void TokenRefresher::StopAll() {
  std::lock_guard lock(lock_);
  for (auto& [id, task] : tasks_) End(std::move(task));
  tasks_.clear();
}

bool TokenRefresher::Running(std::uint64_t record_id) const {
  std::lock_guard lock(lock_);
  return tasks_.count(record_id) != 0;
}

int TokenRefresher::Count() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(tasks_.size());
}

void TokenRefresher::End(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(task->lock);
    // stop is set under the task's lock so the waiting predicate cannot miss it between check and
    // sleep.
    task->stop = true;
  }
  task->wake.notify_all();
  if (task->thread.joinable()) task->thread.join();
}

void TokenRefresher::Run(BotPtr record, Task& task) {
  bool last_failed = false;
  int retry = 0;
  for (;;) {
    // Re-read each round, because FetchToken may have stored a new lifetime meanwhile.
    const int lifetime = record->token_lifetime.load();
    const bool backing_off = last_failed || lifetime <= 0;
    const int wait = RefreshWaitSeconds(lifetime, last_failed, retry, timing_);
    // retry is raised after the wait is computed, so the first backoff uses retry 0, the first
    // retry interval; a normal wait resets it.
    retry = backing_off ? retry + 1 : 0;
    if (timing_.on_wait) timing_.on_wait(record->id, wait);
    {
      std::unique_lock lock(task.lock);
      // The wait is in units of timing_.second; a true result means stop was requested, and the
      // thread exits.
      if (task.wake.wait_for(lock, timing_.second * wait, [&] { return task.stop; })) return;
    }
    TokenResult result = tokens_.RequestToken(record->appid, record->secret);
    {
      std::lock_guard lock(task.lock);
      if (task.stop) return;  // ended while fetching: the newer task owns the record now
    }
    if (tokens_.Cancelled()) return;  // closing: the failure is ours, not the platform's
    last_failed = !result.ok();
    if (!last_failed) {
      // A success resets last_failed, so the next round waits on the new lifetime.
      record->SetText(BotText::kToken, std::move(result.token));
      record->token_lifetime = result.lifetime;
      continue;
    }
    if (log::RunLog* run_log = tokens_.run_log()) {
      // Computed with the retry already raised, so it matches the wait the next round will use if
      // the lifetime is unchanged.
      const int next = RefreshWaitSeconds(record->token_lifetime.load(), true, retry, timing_);
      run_log->Log({.event = "错误",
                    .content = "AccessToken刷新失败：" + result.error + "，" +
                               std::to_string(next) + "秒后重试",
                    .colour = log::kRed,
                    .receiver = record->appid,
                    .nickname = record->Text(BotText::kName),
                    .sender = "-"});
    }
  }
}

}  // namespace ruda::accounts
