/*
 * Runs a whole Host against FakePlatform in a temp run directory. The settings point the token and
 * openapi endpoints at the fake and turn automatic login on. Accounts are written through a
 * separate AccountStore, as another process would write them. The tests check that the host loads
 * and logs in those accounts, follows later changes to the store, removes accounts, delivers
 * events on the event pool, asks for a restart after repeated invalid sessions, and tears
 * everything down in order. Host status is round-tripped through its JSON form and rendered as a
 * table.
 */
#include "shell/host.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.h"
#include "fake_platform.h"
#include "temp_dir.h"
#include "test_support.h"

namespace ruda::shell {
namespace {

using test_support::CapturingView;
using test_support::Eventually;

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // only a failing test waits this long

// Records what the host tells the operator and answers every question with no. Inform takes lock_
// so that told can be appended from any thread.
class RecordingOperator : public Operator {
 public:
  void Inform(std::string_view text, std::string_view, Icon) override {
    std::lock_guard lock(lock_);
    told.emplace_back(text);
  }
  bool Ask(std::string_view, std::string_view) override { return false; }
  void Open(std::string_view) override {}

  std::mutex lock_;
  std::vector<std::string> told;
};

// A run directory whose settings point at the fake platform and whose store holds accounts.
class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    std::filesystem::create_directories(dir_ / "main");
    support::Settings settings(RunPaths(dir_).settings);
    settings.Set("token", platform_.token_url(), support::kEndpointSection);
    settings.Set("openapi", platform_.base_url(), support::kEndpointSection);
    settings.Set("自动登录", "开启");
  }

  // As another process (a `ruda account` command) would: a store object of its own.
  accounts::AccountStore OtherStore() const {
    const RunPaths paths(dir_);
    support::Settings settings(paths.settings);
    return accounts::AccountStore(paths.user_store, accounts::SecretCodec::FromSettings(settings));
  }

  // Each appid is registered on the fake platform with the secret "secret-<appid>" and stored as a
  // public WebSocket account. An ASSERT failure inside this helper returns only from the helper.
  void StoreAccounts(const std::vector<std::string>& appids) {
    accounts::AccountStore store = OtherStore();
    for (const std::string& appid : appids) {
      platform_.AddApp(appid, "secret-" + appid);
      ASSERT_EQ(store.Change([&](accounts::StoreEdit& edit) {
        edit.Add({appid, "secret-" + appid, accounts::kDomainPublic, accounts::kKindWebSocket});
      }),
                accounts::StoreResult::kDone);
    }
  }

  fake::FakePlatform platform_;
  test_support::TempDir temp_{"host_"};
  std::filesystem::path dir_ = temp_.path();
  RecordingOperator operator_;
  CapturingView view_;
};

// Whether the account with this bot number is online.
bool Online(Host& host, int bot_number) {
  // Bot numbers start at 1 and index List in order, so bot 2 is rows[1].
  const std::vector<AccountRow> rows = host.accounts().List();
  return bot_number >= 1 && bot_number <= static_cast<int>(rows.size()) &&
         rows[static_cast<std::size_t>(bot_number - 1)].online;
}

TEST_F(HostTest, StartLoadsAccountsLogsInAndTearsDownInOrder) {
  StoreAccounts({"1", "2"});
  Host host(dir_, operator_);
  host.run_log().SetView(&view_);
  Host::Probe at_disable;
  std::mutex lock;
  std::vector<std::string> statuses;
  HostHooks hooks;
  // The Probe taken when plug-ins are disabled shows the state at that moment of the teardown.
  hooks.disable_plugins = [&] { at_disable = host.Inspect(); };
  hooks.status_changed = [&](const accounts::BotRecord& bot, bool online) {
    std::lock_guard guard(lock);
    statuses.push_back(bot.appid + (online ? "+" : "-"));
  };
  host.SetHooks(std::move(hooks));

  ASSERT_TRUE(host.Start());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "plugin_data"));
  // The notice is logged exactly once on Start.
  EXPECT_EQ(view_.Count("请不要将此程序用于违法用途"), 1);
  host.WaitForAccountLoading();
  ASSERT_EQ(host.accounts().List().size(), 2u);
  ASSERT_TRUE(Eventually([&] { return Online(host, 1) && Online(host, 2); }));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(statuses.size(), 2u);
  }

  host.Close();
  // Plug-ins were disabled while the pools still ran and both connections were still open.
  EXPECT_TRUE(at_disable.pools_running);
  EXPECT_EQ(at_disable.connections, 2);
  const Host::Probe after = host.Inspect();
  EXPECT_TRUE(after.closing);
  EXPECT_TRUE(after.self_disconnect);
  EXPECT_TRUE(after.pools_stopped);
  EXPECT_EQ(after.session_threads, 0);
  EXPECT_EQ(after.refresh_tasks, 0);
  EXPECT_EQ(after.connections, 0);
  EXPECT_TRUE(platform_.WaitForConnections(0, kWait));
  // A closed connection after the confirmed close is neither resumed nor reported.
  EXPECT_EQ(view_.Count("离线成功！") + view_.Count("与腾讯服务器连接失败"), 0);
  // Stop after Close must do nothing.
  host.Stop();  // a second teardown does nothing
  host.run_log().SetView(nullptr);
}

TEST_F(HostTest, FollowsAccountsOtherProcessesAddAndRemove) {
  StoreAccounts({"1", "2"});
  Host host(dir_, operator_);
  host.run_log().SetView(&view_);
  ASSERT_TRUE(host.Start());
  host.WaitForAccountLoading();
  ASSERT_TRUE(Eventually([&] { return Online(host, 2); }));

  StoreAccounts({"3"});
  // The removal goes through another store object of its own, not through the host.
  accounts::AccountStore other = OtherStore();
  ASSERT_EQ(other.Change([](accounts::StoreEdit& edit) { edit.Remove("1"); }),
            accounts::StoreResult::kDone);
  // 1 leaves (offline first), 3 comes and logs in as auto-login is on; 2 is untouched.
  ASSERT_TRUE(Eventually([&] {
    const auto bots = host.accounts().List();
    return bots.size() == 2 && bots[0].appid == "2" && bots[1].appid == "3" && bots[1].online;
  }));
  // After account 1 leaves, account 2 becomes bot 1.
  EXPECT_EQ(host.accounts().List()[0].bot_number, 1);
  EXPECT_TRUE(platform_.WaitForConnections(2, kWait));
  // The host only follows the store; the other process's store still holds exactly 2 accounts.
  EXPECT_EQ(other.Read()->size(), 2u);  // the host wrote nothing back
  host.Close();
  host.run_log().SetView(nullptr);
}

// Every front end removes an account the same way: offline through the session (its connection
// closed and reported), then out of the store and the table, with the run log's line.
TEST_F(HostTest, RemovingAnAccountTakesItOfflineFirstAndLogsIt) {
  StoreAccounts({"1", "2"});
  Host host(dir_, operator_);
  host.run_log().SetView(&view_);
  std::mutex lock;
  std::vector<std::string> statuses;
  HostHooks hooks;
  hooks.status_changed = [&](const accounts::BotRecord& bot, bool online) {
    std::lock_guard guard(lock);
    statuses.push_back(bot.appid + (online ? "+" : "-"));
  };
  host.SetHooks(std::move(hooks));
  ASSERT_TRUE(host.Start());
  host.WaitForAccountLoading();
  ASSERT_TRUE(Eventually([&] { return Online(host, 1) && Online(host, 2); }));

  // Removal through the host closes the connection (platform down to 1), reports "1-" to the
  // status hook, shrinks the store to 1 account and writes the run log line once.
  ASSERT_TRUE(host.accounts().Remove("1").ok());
  const std::vector<AccountRow> rows = host.accounts().List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].appid, "2");
  EXPECT_EQ(rows[0].bot_number, 1);
  EXPECT_EQ(OtherStore().Read()->size(), 1u);
  EXPECT_TRUE(platform_.WaitForConnections(1, kWait));
  EXPECT_EQ(view_.Count("已删除账号"), 1);
  {
    std::lock_guard guard(lock);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "1-"), statuses.end());
  }
  const ActionResult again = host.accounts().Remove("1");
  // Removing the same appid a second time finds nothing.
  EXPECT_EQ(again.kind, FailureKind::kNotFound);

  // The status value survives its JSON form, which `ruda dev` reads.
  HostStatus status = host.Status();
  PluginStatus isolated;
  isolated.name = "p";
  isolated.delivered = 3;
  isolated.isolated = true;
  status.plugins.push_back(isolated);
  const std::optional<HostStatus> read = ParseStatusJson(StatusJson(status));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->accounts.size(), 1u);
  EXPECT_EQ(read->accounts[0].appid, "2");
  EXPECT_TRUE(read->accounts[0].online);
  EXPECT_EQ(read->accounts[0].since, status.accounts[0].since);
  EXPECT_EQ(read->event_pool.threads, status.event_pool.threads);
  // Parts absent from the status, such as bus and onebot, stay absent after parsing. JSON holding
  // only an uptime does not parse as a status.
  EXPECT_FALSE(read->bus.has_value());
  ASSERT_EQ(read->plugins.size(), 1u);
  EXPECT_EQ(read->plugins[0].name, "p");
  EXPECT_EQ(read->plugins[0].delivered, 3u);
  EXPECT_TRUE(read->plugins[0].isolated);
  EXPECT_FALSE(read->onebot.has_value());
  EXPECT_FALSE(ParseStatusJson("{\"uptime\":1}").has_value());
  host.Close();
  host.run_log().SetView(nullptr);
}

TEST_F(HostTest, EventsReachTheDeliverHookOnTheEventPool) {
  StoreAccounts({"7"});
  Host host(dir_, operator_);
  std::mutex lock;
  std::vector<std::string> seen;  // event type and thread name
  HostHooks hooks;
  hooks.deliver = [&](const gateway::Event& event) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard guard(lock);
    // Each entry is the event's msg, "@", and the first 6 characters of the delivering thread's
    // name.
    seen.push_back(event.msg + "@" + std::string(name).substr(0, 6));
  };
  host.SetHooks(std::move(hooks));
  ASSERT_TRUE(host.Start());
  ASSERT_TRUE(Eventually([&] { return host.accounts().List().size() == 1 && Online(host, 1); }));
  platform_.PushDispatch(
      "GROUP_AT_MESSAGE_CREATE",
      R"({"id":"m","group_openid":"g","content":" hello","author":{"member_openid":"u"}})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return !seen.empty();
  }));
  std::lock_guard guard(lock);
  // The pushed content " hello" reaches the hook as "hello", on a thread whose name starts with
  // "event-".
  EXPECT_EQ(seen[0], "hello@event-");
}

TEST_F(HostTest, FourthInvalidSessionAsksForARestart) {
  StoreAccounts({"9"});
  Host host(dir_, operator_);
  std::atomic<int> restarts{0};
  HostHooks hooks;
  hooks.restart = [&] { ++restarts; };
  host.SetHooks(std::move(hooks));
  ASSERT_TRUE(host.Start());
  ASSERT_TRUE(Eventually([&] { return host.accounts().List().size() == 1 && Online(host, 1); }));
  // Three invalid sessions are counted but do not ask for a restart; the fourth calls the restart
  // hook once.
  for (int i = 0; i < 3; ++i) platform_.SendInvalidSession();
  ASSERT_TRUE(Eventually([&] { return host.Inspect().invalid_sessions == 3; }));
  EXPECT_EQ(restarts, 0);
  platform_.SendInvalidSession();
  EXPECT_TRUE(Eventually([&] { return restarts == 1; }));
}

TEST_F(HostTest, KeepAlivePeriodComesFromTheEnvironment) {
  // A number is taken as is. A value that is not a number, and 0, both give 5000, which is also
  // the value when the variable is unset.
  const std::pair<const char*, int> cases[] = {{"40", 40}, {"abc", 5000}, {"0", 5000}};
  for (const auto& [value, expected] : cases) {
    ::setenv(kKeepAliveEnv, value, 1);
    Host host(dir_, operator_);
    EXPECT_EQ(host.Inspect().keep_alive_ms, expected) << value;
  }
  ::unsetenv(kKeepAliveEnv);
  Host host(dir_, operator_);
  EXPECT_EQ(host.Inspect().keep_alive_ms, 5000);
}

// The OneBot part of the status: its queue and each client, through JSON and in the table.
TEST(StatusTest, OneBotClientsSurviveJsonAndShowInTheTable) {
  HostStatus status;
  // queued 3 and dropped 7 for the whole queue. Each client gives its kind, peer, role, self_id,
  // queued and dropped counts, in the order the table prints them.
  status.onebot = OneBotStatus{3, 7, {{"forward", "127.0.0.1:5000", "universal", 1020, 2, 9},
                                      {"forward", "127.0.0.1:5001", "api", 0, 0, 0}}};
  const std::optional<HostStatus> read = ParseStatusJson(StatusJson(status));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->onebot.has_value());
  EXPECT_EQ(read->onebot->queued, 3u);
  EXPECT_EQ(read->onebot->dropped, 7u);
  ASSERT_EQ(read->onebot->clients.size(), 2u);
  const OneBotClientStatus& first = read->onebot->clients[0];
  EXPECT_EQ(first.peer, "127.0.0.1:5000");
  EXPECT_EQ(first.role, "universal");
  EXPECT_EQ(first.self_id, 1020);
  EXPECT_EQ(first.queued, 2u);
  EXPECT_EQ(first.dropped, 9u);
  const std::string table = StatusTable(status);
  EXPECT_NE(table.find("forward\t127.0.0.1:5000\tuniversal\t1020\t2\t9\n"), std::string::npos)
      << table;
  // In the table a self_id of 0 is shown as 全部 instead of a number.
  EXPECT_NE(table.find("forward\t127.0.0.1:5001\tapi\t全部\t0\t0\n"), std::string::npos);
}

}  // namespace
}  // namespace ruda::shell
