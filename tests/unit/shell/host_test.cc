#include "shell/host.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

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

TEST_F(HostTest, StartLoadsAccountsLogsInAndTearsDownInOrder) {
  StoreAccounts({"1", "2"});
  Host host(dir_, operator_);
  host.run_log().SetView(&view_);
  struct AtDisable {
    bool pools_running = false;
    std::uint64_t connections = 0;
  } at_disable;
  std::mutex lock;
  std::vector<std::string> statuses;
  HostHooks hooks;
  hooks.disable_plugins = [&] {
    at_disable.pools_running =
        host.receive_pool().state() == support::WorkerPool::State::kRunning &&
        host.event_pool().state() == support::WorkerPool::State::kRunning;
    for (const auto& bot : host.bots().Snapshot()) {
      at_disable.connections += bot->connection_id != 0 ? 1 : 0;
    }
  };
  hooks.status_changed = [&](const accounts::BotRecord& bot, bool online) {
    std::lock_guard guard(lock);
    statuses.push_back(bot.appid + (online ? "+" : "-"));
  };
  host.SetHooks(std::move(hooks));

  ASSERT_TRUE(host.Start());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "plugin_data"));
  EXPECT_EQ(view_.Count("请不要将此程序用于违法用途"), 1);
  host.WaitForAccountLoading();
  ASSERT_EQ(host.bots().Count(), 2);
  ASSERT_TRUE(Eventually(
      [&] { return host.bots().Find(1)->online == 1 && host.bots().Find(2)->online == 1; }));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(statuses.size(), 2u);
  }

  host.Close();
  EXPECT_TRUE(at_disable.pools_running);
  EXPECT_EQ(at_disable.connections, 2u);
  EXPECT_TRUE(host.session().flags().closing);
  EXPECT_TRUE(host.session().flags().self_disconnect);
  EXPECT_EQ(host.receive_pool().state(), support::WorkerPool::State::kStopped);
  EXPECT_EQ(host.event_pool().state(), support::WorkerPool::State::kStopped);
  EXPECT_EQ(host.session().ThreadCount(), 0);
  EXPECT_EQ(host.refresher().Count(), 0);
  for (const auto& bot : host.bots().Snapshot()) EXPECT_EQ(bot->connection_id, 0u);
  EXPECT_TRUE(platform_.WaitForConnections(0, kWait));
  // A closed connection after the confirmed close is neither resumed nor reported.
  EXPECT_EQ(view_.Count("离线成功！") + view_.Count("与腾讯服务器连接失败"), 0);
  host.Stop();  // a second teardown does nothing
  host.run_log().SetView(nullptr);
}

TEST_F(HostTest, FollowsAccountsOtherProcessesAddAndRemove) {
  StoreAccounts({"1", "2"});
  Host host(dir_, operator_);
  host.run_log().SetView(&view_);
  ASSERT_TRUE(host.Start());
  host.WaitForAccountLoading();
  ASSERT_TRUE(Eventually([&] { return host.bots().Find(2) && host.bots().Find(2)->online == 1; }));

  StoreAccounts({"3"});
  accounts::AccountStore other = OtherStore();
  ASSERT_EQ(other.Change([](accounts::StoreEdit& edit) { edit.Remove("1"); }),
            accounts::StoreResult::kDone);
  // 1 leaves (offline first), 3 comes and logs in as auto-login is on; 2 is untouched.
  ASSERT_TRUE(Eventually([&] {
    const auto bots = host.bots().Snapshot();
    return bots.size() == 2 && bots[0]->appid == "2" && bots[1]->appid == "3" &&
           bots[1]->online == 1;
  }));
  EXPECT_EQ(host.bots().Find(1)->bot_number, 1);
  EXPECT_TRUE(platform_.WaitForConnections(2, kWait));
  EXPECT_EQ(other.Read()->size(), 2u);  // the host wrote nothing back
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
    seen.push_back(event.msg + "@" + std::string(name).substr(0, 6));
  };
  host.SetHooks(std::move(hooks));
  ASSERT_TRUE(host.Start());
  ASSERT_TRUE(Eventually([&] { return host.bots().Count() == 1 && host.bots().Find(1)->online; }));
  platform_.PushDispatch(
      "GROUP_AT_MESSAGE_CREATE",
      R"({"id":"m","group_openid":"g","content":" hello","author":{"member_openid":"u"}})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return !seen.empty();
  }));
  std::lock_guard guard(lock);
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
  ASSERT_TRUE(Eventually([&] { return host.bots().Count() == 1 && host.bots().Find(1)->online; }));
  for (int i = 0; i < 3; ++i) platform_.SendInvalidSession();
  ASSERT_TRUE(Eventually([&] { return host.session().invalid_sessions() == 3; }));
  EXPECT_EQ(restarts, 0);
  platform_.SendInvalidSession();
  EXPECT_TRUE(Eventually([&] { return restarts == 1; }));
}

TEST_F(HostTest, KeepAlivePeriodComesFromTheEnvironment) {
  const std::pair<const char*, int> cases[] = {{"40", 40}, {"abc", 5000}, {"0", 5000}};
  for (const auto& [value, expected] : cases) {
    ::setenv(kKeepAliveEnv, value, 1);
    Host host(dir_, operator_);
    EXPECT_EQ(host.session().timing().keep_alive_ms, expected) << value;
  }
  ::unsetenv(kKeepAliveEnv);
  Host host(dir_, operator_);
  EXPECT_EQ(host.session().timing().keep_alive_ms, 5000);
}

}  // namespace
}  // namespace ruda::shell
