#pragma once

// The account actions every front end calls: add, remove, log in, take offline, list. They work
// on a running host's accounts (the Host builds them over its own parts) or, when no host runs on
// the directory, on its files. Each returns a result; the text of a failure is the message the
// operator reads, its title the message box's.
//
// Threads: any thread but a pool worker or a component thread; add, remove and log in wait for the
// network (a credential check, a connection), so front ends call them off their GUI thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_actions.h"
#include "shell/action_result.h"

namespace ruda::support {
class Settings;
}
namespace ruda::log {
class RunLog;
}
namespace ruda::gateway {
class Session;
}

namespace ruda::shell {

inline constexpr std::string_view kNoAccountText = "BOT账户不存在";

// One account as the lists show it.
struct AccountRow {
  std::uint64_t id = 0;  // the record's stable id
  int bot_number = 0;
  std::string appid;
  std::string name;
  accounts::ConnectionKind kind = accounts::kKindWebSocket;
  bool online = false;
  std::int64_t received = 0;
  std::int64_t sent = 0;
  std::string last_error;
};

// What an added account leads to, by where it was added.
enum class AddSource {
  kCommand,  // the command line or the control socket: a log line, and the login when
             // "自动登录" is "开启"
  kWindow,   // the add-account window: the window's pending login ends
  kPlain,    // nothing more: the caller decides on the login (the desktop's QR add)
};

// A running host's parts the actions work on. They outlive the actions.
struct LiveAccounts {
  accounts::BotTable& bots;
  accounts::AccountStore& store;
  const accounts::TokenService& tokens;
  accounts::TokenRefresher& refresher;
  gateway::Session& session;
  log::RunLog& run_log;
  const support::Settings& settings;
};

class AccountActions {
 public:
  explicit AccountActions(LiveAccounts live);
  // On the files of the run directory: nothing is connected, and nothing is checked over the
  // network but the credentials of an account being added. A store that is no account store
  // fails every action (the store's text).
  explicit AccountActions(const std::filesystem::path& run_dir);
  ~AccountActions();
  AccountActions(const AccountActions&) = delete;
  AccountActions& operator=(const AccountActions&) = delete;

  bool live() const { return session_ != nullptr; }
  // Fails (the store's text) when the files hold no account store.
  ActionResult Readable() const;

  // The checks in order (type chosen, nothing empty, not there yet, credentials), then the store
  // and the table; then what the source calls for. bot_number (optional) receives the number.
  ActionResult Add(const accounts::NewAccount& account, AddSource source,
                   int* bot_number = nullptr);
  // The one removal: offline and its connection closed (its refresh task ended, "离线成功！" from
  // the closed callback), a pause for the connection's callbacks, then out of the file and the
  // table; a running host logs "已删除账号".
  ActionResult Remove(std::string_view appid);
  // Logs the account in and waits for the outcome; ok at once when it is online. A running host
  // only (kNoHost otherwise).
  ActionResult Login(std::string_view appid);
  // The same on a thread of its own (the desktop's menu); the outcome reaches the operator.
  ActionResult StartLogin(std::string_view appid);
  // Offline flag, connection closed, refresh task ended. A running host only.
  ActionResult TakeOffline(std::string_view appid);
  // The accounts in table order (the store's, for the files: every one offline, no name).
  std::vector<AccountRow> List() const;

  // The add-account window opened: until an add from it succeeds, connection and READY lines are
  // written and a drop is not re-established.
  void AddWindowOpened();

 private:
  struct Files;
  accounts::AccountContext Context(accounts::InformFn inform) const;
  ActionResult Unreadable() const;
  // The account of a running host that can be connected; kNoHost or kNotFound otherwise.
  ActionValue<accounts::BotPtr> Connectable(std::string_view appid) const;

  std::unique_ptr<Files> files_;  // set when working on the files
  accounts::BotTable* bots_;
  accounts::AccountStore* store_;
  const accounts::TokenService* tokens_;
  const support::Settings* settings_;
  bool readable_ = true;
  // Set on a running host only.
  accounts::TokenRefresher* refresher_ = nullptr;
  gateway::Session* session_ = nullptr;
  log::RunLog* run_log_ = nullptr;
};

}  // namespace ruda::shell
