#pragma once

// Access tokens, the gateway address and the bot information of an account, and the per-account
// token refresh task.
//
// Addresses come from the settings (section "endpoints": "token", "openapi", "ca_file"), read at
// every call. Every request is synchronous on the calling thread, bounded by its time-out, and
// never throws. The access token and the client secret never appear in a log line or an error
// text.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "accounts/bot_table.h"

namespace ruda::support {
class Settings;
}
namespace ruda::log {
class RunLog;
}

namespace ruda::accounts {

struct TokenResult {
  std::string token;  // empty when the platform gave none
  int lifetime = 0;   // seconds; "expires_in" as a JSON number or a numeric string
  std::string error;  // why no token came (transport error, status, platform message)

  bool ok() const { return !token.empty(); }
};

// The relay address of the current relay scheme (ending in "/"), given by the gateway layer.
using RelayAddressFn = std::function<std::string()>;

class TokenService {
 public:
  // Both must outlive the service. run_log may be null (no log lines).
  TokenService(const support::Settings& settings, log::RunLog* run_log);

  // POST {"appId":…,"clientSecret":…} to the token endpoint.
  TokenResult RequestToken(std::string_view appid, std::string_view secret) const;
  // Runs the token request for the record and writes token and lifetime into it, replacing the
  // old values (a failure leaves an empty token and 0). True when a token came.
  bool FetchToken(BotRecord& record) const;
  // GET <openapi>gateway with "Authorization:QQBot <token>" (no X-Union-Appid): its "url", or
  // "" when the platform gave none (*failure, when given, then says why).
  std::string QueryGateway(std::string_view token, std::string* failure = nullptr) const;
  // The credential check of loading and adding: a token, then a gateway address with it. False
  // with *failure (when given) naming the step and why: the host that could not be reached, or
  // the platform's answer.
  bool CheckCredentials(std::string_view appid, std::string_view secret,
                        std::string* failure = nullptr) const;
  // The address the account's WebSocket connects to, also stored in the record: for a WebHook
  // account the relay address followed by the client secret (no request; "" when there is no
  // relay address), otherwise the gateway query with the record's token. "" means the account
  // cannot log in.
  std::string GatewayAddress(BotRecord& record, const RelayAddressFn& relay_address) const;
  // GET <openapi>users/@me as the bot: stores avatar, name and user id (empty texts on failure).
  // True when the platform named the bot.
  bool FetchBotInfo(BotRecord& record) const;

  // Ends every request of this service in flight and fails every later one at once (teardown:
  // nothing waits for a silent endpoint). Any thread; for good.
  void Cancel() { cancelled_ = true; }
  bool Cancelled() const { return cancelled_.load(); }

  log::RunLog* run_log() const { return run_log_; }

 private:
  const support::Settings& settings_;
  log::RunLog* const run_log_;
  std::atomic<bool> cancelled_{false};
};

// Timing of the refresh task. Every wait is a number of "seconds" of `second` each, so tests can
// run the schedule in milliseconds.
struct RefreshTiming {
  std::chrono::milliseconds second{1000};
  int lead_seconds = 60;        // the token is renewed this long before it expires
  int first_retry_seconds = 5;  // back-off after a failed fetch, doubling
  int max_retry_seconds = 60;
  // Called by the task before each wait with the record id and the wait in seconds (tests).
  std::function<void(std::uint64_t, int)> on_wait;
};

// The wait before the next fetch: lifetime - lead; half the lifetime (at least 1) when that is 0
// or less; and when the last fetch failed or there is no lifetime (0 or less), the back-off for the
// retry-th consecutive retry (0 first): first_retry doubled, at most max_retry.
int RefreshWaitSeconds(int lifetime, bool last_failed, int retry, const RefreshTiming& timing);

// The token refresh tasks, at most one per account (keyed by the record's stable id). A task waits
// for its record's lifetime less the lead, fetches a new token and stores it in the record; a
// failed fetch keeps the current token (it stays valid until its own expiry), writes a run-log
// line and is retried after the back-off. Tasks stop through a condition variable and are joined;
// none outlives the refresher.
//
// Any thread, except that Start and Stop must not be called from a refresh task. Start and Stop
// wait for the task they end, at most for one token request in flight.
class TokenRefresher {
 public:
  TokenRefresher(const TokenService& tokens, RefreshTiming timing = {});
  ~TokenRefresher();  // stops every task
  TokenRefresher(const TokenRefresher&) = delete;
  TokenRefresher& operator=(const TokenRefresher&) = delete;

  // Starts the record's task; an older task of the same record is ended first.
  void Start(BotPtr record);
  // Ends the record's task; nothing when it has none.
  void Stop(std::uint64_t record_id);
  void StopAll();
  bool Running(std::uint64_t record_id) const;
  int Count() const;                                        // tasks started and not stopped
  int LiveThreads() const { return live_threads_.load(); }  // task threads not yet ended

 private:
  struct Task {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
  };
  void Run(BotPtr record, Task& task);
  static void End(std::unique_ptr<Task> task);

  const TokenService& tokens_;
  const RefreshTiming timing_;
  mutable std::mutex lock_;  // guards tasks_; never taken by a task
  std::map<std::uint64_t, std::unique_ptr<Task>> tasks_;
  std::atomic<int> live_threads_{0};
};

}  // namespace ruda::accounts
