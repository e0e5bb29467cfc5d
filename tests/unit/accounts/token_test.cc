/*
 * Tests the token service and the refresher built on it against a fake platform. TokenService
 * turns an appid and secret into an access token and lifetime. It then uses them for the gateway
 * address and the bot's own user information, storing each result as text on a BotRecord and
 * clearing those texts when a fetch fails. RefreshWaitSeconds chooses how long to wait before the
 * next renewal. TokenRefresher runs one waiting task per account, and a RefreshTiming with a
 * one-millisecond "second" and an on_wait hook lets WaitLog observe the waits. Log lines are also
 * checked never to carry a secret or a token.
 */
#include "accounts/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "test_env.h"

namespace ruda::accounts {
namespace {

using testing_env::Env;
using namespace std::chrono_literals;

// Public domain by default; a kind can be given to test web-hook accounts.
BotPtr Record(std::string appid, std::string secret, int kind = kKindWebSocket) {
  return std::make_shared<BotRecord>(std::move(appid), std::move(secret), kDomainPublic, kind);
}

class TokenTest : public testing::Test {
 protected:
  Env env_;
  // Declared after env_, so it is built from settings and a run log that already point at the fake
  // platform.
  TokenService tokens_{env_.settings, &env_.run_log};
};

TEST_F(TokenTest, TokenRequestSendsExactlyAppIdThenClientSecret) {
  env_.platform.AddApp("1001", "se\"cret");
  const TokenResult result = tokens_.RequestToken("1001", "se\"cret");
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.token, env_.platform.CurrentToken("1001"));
  EXPECT_EQ(result.lifetime, 7200);

  const auto requests = env_.platform.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/app/getAppAccessToken");
  // The body is exactly appId then clientSecret, and the quote in the secret is escaped inside the
  // JSON string.
  EXPECT_EQ(requests[0].body, R"({"appId":"1001","clientSecret":"se\"cret"})");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
}

TEST_F(TokenTest, LifetimeIsReadAsNumberAndAsNumericString) {
  env_.platform.AddApp("1001", "s");
  env_.platform.SetTokenLifetime(7200, /*as_string=*/false);
  EXPECT_EQ(tokens_.RequestToken("1001", "s").lifetime, 7200);
  env_.platform.SetTokenLifetime(3600, /*as_string=*/true);
  EXPECT_EQ(tokens_.RequestToken("1001", "s").lifetime, 3600);
}

TEST_F(TokenTest, RefusedOrUnreadableResponsesGiveNoToken) {
  env_.platform.AddApp("1001", "s");
  // A refused secret gives lifetime 0, and the error carries the platform's own message.
  TokenResult refused = tokens_.RequestToken("1001", "wrong");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.lifetime, 0);
  EXPECT_NE(refused.error.find("invalid appid or secret"), std::string::npos) << refused.error;

  fake::Reply busy;
  busy.body = "<html>busy</html>";
  env_.platform.SetReply("POST", "/app/getAppAccessToken", busy);
  const TokenResult unreadable = tokens_.RequestToken("1001", "s");
  EXPECT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.lifetime, 0);

  // Nothing listens on port 1, so the connection fails and an error text is still given.
  env_.settings.Set("token", "http://127.0.0.1:1/app/getAppAccessToken", support::kEndpointSection);
  const TokenResult unreachable = tokens_.RequestToken("1001", "s");
  EXPECT_FALSE(unreachable.ok());
  EXPECT_FALSE(unreachable.error.empty());
}

TEST_F(TokenTest, FetchTokenReplacesTokenAndLifetimeOfTheRecord) {
  env_.platform.AddApp("1001", "s");
  const BotPtr good = Record("1001", "s");
  EXPECT_TRUE(tokens_.FetchToken(*good));
  EXPECT_EQ(good->Text(BotText::kToken), env_.platform.CurrentToken("1001"));
  EXPECT_EQ(good->token_lifetime, 7200);

  // A failed fetch clears the previous token and lifetime instead of leaving the stale ones on the
  // record.
  const BotPtr bad = Record("1001", "wrong");
  bad->SetText(BotText::kToken, "old");
  bad->token_lifetime = 7200;
  EXPECT_FALSE(tokens_.FetchToken(*bad));
  EXPECT_EQ(bad->Text(BotText::kToken), "");
  EXPECT_EQ(bad->token_lifetime, 0);
}

TEST_F(TokenTest, GatewayQueryCarriesOnlyTheQQBotAuthorization) {
  env_.platform.AddApp("1001", "s");
  const BotPtr record = Record("1001", "s");
  ASSERT_TRUE(tokens_.FetchToken(*record));
  env_.platform.ClearRequests();

  // For a web-socket account the relay callback is not used. The address comes from the platform
  // and is also stored as the record's kGateway text.
  const std::string address = tokens_.GatewayAddress(*record, [] { return "ws://relay/"; });
  EXPECT_EQ(address, env_.platform.gateway_url());
  EXPECT_EQ(record->Text(BotText::kGateway), address);
  const auto requests = env_.platform.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/gateway");
  // The gateway query is authorised with "QQBot " plus the token and sends no X-Union-Appid
  // header.
  EXPECT_EQ(requests[0].Header("Authorization"), "QQBot " + record->Text(BotText::kToken));
  EXPECT_EQ(requests[0].Header("X-Union-Appid"), "");

  // An unauthorised token gives no address.
  record->SetText(BotText::kToken, "not-a-token");
  EXPECT_EQ(tokens_.GatewayAddress(*record, {}), "");
}

TEST_F(TokenTest, WebHookAddressIsRelayPlusSecretWithoutRequest) {
  const BotPtr record = Record("1001", "Secret42", kKindWebHook);
  // A web-hook account's address is the relay address with the secret appended, built without any
  // request.
  EXPECT_EQ(tokens_.GatewayAddress(*record, [] { return "ws://127.0.0.1:8000/ws/"; }),
            "ws://127.0.0.1:8000/ws/Secret42");
  EXPECT_EQ(record->Text(BotText::kGateway), "ws://127.0.0.1:8000/ws/Secret42");
  // No relay address configured: the account cannot log in.
  EXPECT_EQ(tokens_.GatewayAddress(*record, [] { return std::string(); }), "");
  EXPECT_TRUE(env_.platform.Requests().empty());
}

TEST_F(TokenTest, CredentialCheckNeedsTokenAndGatewayAddress) {
  env_.platform.AddApp("1001", "s");
  EXPECT_TRUE(tokens_.CheckCredentials("1001", "s"));
  EXPECT_FALSE(tokens_.CheckCredentials("1001", "wrong"));
  // An empty appid and secret fail even though no such app exists to refuse them.
  EXPECT_FALSE(tokens_.CheckCredentials("", ""));
}

TEST_F(TokenTest, AFailedCredentialCheckNamesTheStepAndWhy) {
  env_.platform.AddApp("1001", "s");
  std::string failure;
  EXPECT_FALSE(tokens_.CheckCredentials("1001", "wrong", &failure));
  // The failure text begins with the step that failed, followed by the platform's reason.
  EXPECT_TRUE(failure.starts_with("获取AccessToken失败：invalid appid or secret")) << failure;

  fake::Reply no_url;
  no_url.status = 401;
  no_url.body = R"({"message":"token expired","code":11244})";
  env_.platform.SetReply("GET", "/gateway", no_url);
  EXPECT_FALSE(tokens_.CheckCredentials("1001", "s", &failure));
  // A 401 gateway answer is reported with its message followed by its numeric code in brackets.
  EXPECT_EQ(failure, "查询网关地址失败：token expired (code 11244)");

  // The host, and that its name did not resolve, not a refused secret.
  env_.settings.Set("token", "http://ruda-test.invalid/app/getAppAccessToken",
                    support::kEndpointSection);
  EXPECT_FALSE(tokens_.CheckCredentials("1001", "s", &failure));
  EXPECT_TRUE(failure.starts_with("获取AccessToken失败：无法解析主机名 ruda-test.invalid"))
      << failure;
  env_.settings.Set("token", "http://127.0.0.1:1/app/getAppAccessToken", support::kEndpointSection);
  EXPECT_FALSE(tokens_.CheckCredentials("1001", "s", &failure));
  EXPECT_TRUE(failure.starts_with("获取AccessToken失败：无法连接 127.0.0.1")) << failure;
}

TEST_F(TokenTest, BotInformationIsStoredAndClearedOnFailure) {
  env_.platform.AddApp("1001", "s", "小助手");
  const BotPtr record = Record("1001", "s");
  ASSERT_TRUE(tokens_.FetchToken(*record));
  env_.platform.ClearRequests();
  // The bot information query carries the appid in X-Union-Appid.
  EXPECT_TRUE(tokens_.FetchBotInfo(*record));
  EXPECT_EQ(record->Text(BotText::kName), "小助手");
  EXPECT_EQ(record->Text(BotText::kUserId), env_.platform.BotUserId("1001"));
  const auto requests = env_.platform.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/users/@me");
  EXPECT_EQ(requests[0].Header("X-Union-Appid"), "1001");

  // Once the platform drops the token, FetchBotInfo fails and clears name, user id and avatar
  // together.
  env_.platform.InvalidateTokens("1001");
  EXPECT_FALSE(tokens_.FetchBotInfo(*record));
  EXPECT_EQ(record->Text(BotText::kName), "");
  EXPECT_EQ(record->Text(BotText::kUserId), "");
  EXPECT_EQ(record->Text(BotText::kAvatar), "");
}

TEST(TokenTlsTest, TokenGatewayAndBotInformationOverHttpsWithExtraCa) {
  // The fake platform serves HTTPS with a self-signed certificate and gives its CA file, which Env
  // puts in the endpoint settings.
  Env env(/*tls=*/true);
  ASSERT_FALSE(env.platform.ca_file().empty());
  env.platform.AddApp("1001", "s");
  const TokenService tokens(env.settings, &env.run_log);
  const BotPtr record = Record("1001", "s");
  ASSERT_TRUE(tokens.FetchToken(*record));
  EXPECT_EQ(tokens.GatewayAddress(*record, {}), env.platform.gateway_url());
  EXPECT_TRUE(tokens.FetchBotInfo(*record));

  // Without the extra CA the self-signed platform is not trusted.
  env.settings.Set("ca_file", "", support::kEndpointSection);
  EXPECT_FALSE(tokens.RequestToken("1001", "s").ok());
}

// From these cases the default timing has a 60-second lead, a 5-second back-off base and a
// 60-second cap.
TEST(RefreshWaitTest, LifetimeLessLeadOrHalfElseDoublingBackOff) {
  const RefreshTiming timing;
  struct Case {
    int lifetime;
    bool failed;
    int retry;
    int wait;
  } cases[] = {
      // A good token: renewed a lead before it expires, or halfway (at least 1 s) when its
      // lifetime is within the lead.
      {7200, false, 0, 7140},
      {61, false, 3, 1},
      {60, false, 0, 30},
      {30, false, 4, 15},
      {1, false, 0, 1},
      // No lifetime, or a failed fetch: the doubling back-off.
      {0, false, 0, 5},
      {0, false, 1, 10},
      {0, false, 2, 20},
      {0, false, 3, 40},
      {0, false, 4, 60},
      {0, false, 9, 60},
      {-5, false, 0, 5},
      {7200, true, 0, 5},
      {7200, true, 40, 60},
      {30, true, 1, 10},
  };
  // A good lifetime over 60 waits lifetime minus 60 (7200 gives 7140, 61 gives 1), else half of
  // it, but at least 1 (60 gives 30, 1 gives 1). Here the retry count is ignored. A lifetime of
  // zero or less, or a failed fetch, waits 5 doubled per retry up to 60, so retry 3 gives 40 and
  // retry 4 already 60.
  for (const Case& c : cases) {
    EXPECT_EQ(RefreshWaitSeconds(c.lifetime, c.failed, c.retry, timing), c.wait)
        << c.lifetime << " " << c.failed << " " << c.retry;
  }
}

// Records the waits the refresh tasks announce and lets a test wait for a number of them.
class WaitLog {
 public:
  RefreshTiming Timing() {
    RefreshTiming timing;
    // A "second" lasts one millisecond, so a 940-second wait passes in under a second of test
    // time.
    timing.second = 1ms;
    // Called by the refresher for each wait it announces, keyed by the record id.
    timing.on_wait = [this](std::uint64_t id, int seconds) {
      std::lock_guard lock(lock_);
      waits_[id].push_back(seconds);
      changed_.notify_all();
    };
    return timing;
  }
  // The first `count` waits of the record (fewer if they do not come within a generous bound).
  std::vector<int> First(std::uint64_t id, std::size_t count) {
    std::unique_lock lock(lock_);
    // Touching waits_[id] creates an empty list for an unseen id. The predicate then waits until
    // enough entries arrive or 20 s pass, and extra entries are cut off.
    changed_.wait_for(lock, 20s, [&] { return waits_[id].size() >= count; });
    std::vector<int> waits = waits_[id];
    if (waits.size() > count) waits.resize(count);
    return waits;
  }
  bool WaitFor(std::uint64_t id, int seconds) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, 20s, [&] {
      const auto& w = waits_[id];
      return std::find(w.begin(), w.end(), seconds) != w.end();
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::vector<int>> waits_;
};

TEST_F(TokenTest, FailedRefreshesBackOffKeepTheTokenAndAreLogged) {
  WaitLog waits;
  // The token still has 61 seconds left, so the first wait is 1. Every fetch then fails because
  // the platform does not know the app, giving the back-off 5, 10, 20, 40, 60, 60.
  const BotPtr record = Record("2002", "secret-2002");  // unknown to the platform
  record->SetText(BotText::kToken, "still-valid-token");
  record->token_lifetime = 61;
  TokenRefresher refresher(tokens_, waits.Timing());
  refresher.Start(record);
  EXPECT_EQ(waits.First(record->id, 7), (std::vector<int>{1, 5, 10, 20, 40, 60, 60}));
  refresher.StopAll();

  // A failed refresh does not clear the token the record already has, unlike a direct FetchToken
  // failure.
  EXPECT_EQ(record->Text(BotText::kToken), "still-valid-token");
  const auto lines = env_.view.Lines();
  // Each failure is a red error line for the appid. The first two mention the 5- and 10-second
  // retries, and no line contains the secret or the token.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].event, "错误");
  EXPECT_EQ(lines[0].colour, log::kRed);
  EXPECT_EQ(lines[0].receiver, "2002");
  EXPECT_NE(lines[0].content.find("5秒后重试"), std::string::npos) << lines[0].content;
  EXPECT_NE(lines[1].content.find("10秒后重试"), std::string::npos) << lines[1].content;
  for (const auto& line : lines) {
    EXPECT_EQ(line.content.find("secret-2002"), std::string::npos);
    EXPECT_EQ(line.content.find("still-valid-token"), std::string::npos);
  }
}

TEST_F(TokenTest, RefreshReplacesTheTokenAndRecoversFromFailures) {
  WaitLog waits;
  // Long enough that the next refresh (940 test seconds of 1 ms) cannot start before the stop,
  // however slow the machine: that fetch would issue a token the record never sees.
  env_.platform.SetTokenLifetime(1000);
  const BotPtr record = Record("3003", "s");
  TokenRefresher refresher(tokens_, waits.Timing());
  // With lifetime 0 the first wait is the 5-second back-off. The app is unknown at first, so the
  // next wait is 10.
  refresher.Start(record);  // lifetime 0: the first fetch comes after the back-off
  ASSERT_EQ(waits.First(record->id, 2), (std::vector<int>{5, 10}));
  // Once the app exists, the next fetch succeeds with lifetime 1000, and the wait becomes 1000
  // minus the 60-second lead, 940.
  env_.platform.AddApp("3003", "s");
  ASSERT_TRUE(waits.WaitFor(record->id, 940));  // lifetime 1000 less the lead
  refresher.Stop(record->id);
  EXPECT_FALSE(record->Text(BotText::kToken).empty());
  EXPECT_EQ(record->Text(BotText::kToken), env_.platform.CurrentToken("3003"));
  EXPECT_EQ(record->token_lifetime, 1000);
  for (const auto& line : env_.view.Lines()) {
    EXPECT_EQ(line.content.find(record->Text(BotText::kToken)), std::string::npos);
  }
}

TEST_F(TokenTest, ShortLivedTokensAreRenewedHalfwayWithoutBackingOff) {
  WaitLog waits;
  // Thirty seconds lies within the lead, so after the initial 5-second back-off each renewal waits
  // half, 15, with no failures logged.
  env_.platform.SetTokenLifetime(30);
  env_.platform.AddApp("4004", "s");
  const BotPtr record = Record("4004", "s");
  TokenRefresher refresher(tokens_, waits.Timing());
  refresher.Start(record);  // lifetime 0: the first fetch comes after the back-off
  EXPECT_EQ(waits.First(record->id, 4), (std::vector<int>{5, 15, 15, 15}));
  refresher.StopAll();
  EXPECT_EQ(record->token_lifetime, 30);
  EXPECT_EQ(env_.view.Lines().size(), 0u);  // no failure was logged
}

TEST_F(TokenTest, ATokenAnswerThatIsNotJsonSaysSo) {
  env_.platform.AddApp("1001", "s");
  fake::Reply busy;
  busy.body = "<html>busy</html>";
  env_.platform.SetReply("POST", "/app/getAppAccessToken", busy);
  // The error names the host and the HTTP status of the answer that was not JSON.
  EXPECT_EQ(tokens_.RequestToken("1001", "s").error, "127.0.0.1 的应答不是JSON（HTTP 200）");
}

TEST_F(TokenTest, OneRefreshTaskPerAccount) {
  const BotPtr a = Record("1001", "s");
  const BotPtr b = Record("2002", "s");
  a->token_lifetime = 7200;
  b->token_lifetime = 7200;
  // With real seconds and lifetime 7200 each task waits 7140 s, so no request is made before the
  // stops.
  TokenRefresher refresher(tokens_);  // real timing: the tasks only wait
  refresher.Start(a);
  // Starting an account again replaces its task, so Count and LiveThreads stay at 2 for two
  // accounts.
  refresher.Start(a);  // a new login ends the older task
  refresher.Start(b);
  EXPECT_EQ(refresher.Count(), 2);
  EXPECT_EQ(refresher.LiveThreads(), 2);
  EXPECT_TRUE(refresher.Running(a->id));

  refresher.Stop(a->id);
  EXPECT_FALSE(refresher.Running(a->id));
  EXPECT_EQ(refresher.LiveThreads(), 1);
  // Stopping an id with no task left does nothing.
  refresher.Stop(a->id);  // nothing left to stop

  refresher.StopAll();
  EXPECT_EQ(refresher.Count(), 0);
  EXPECT_EQ(refresher.LiveThreads(), 0);
  EXPECT_TRUE(env_.platform.Requests().empty());
}

}  // namespace
}  // namespace ruda::accounts
