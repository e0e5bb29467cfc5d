#pragma once

// What happens to accounts as a whole: loading the store at start-up (with the credential check of
// each account), the add action and the removal. Each runs synchronously on the calling thread
// (the account-loading thread, an add action's thread, the thread of a removal) and never throws.
// The operator is reached through the injected callbacks; the layers above supply the login and
// the connection handling.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/bot_table.h"
#include "accounts/token.h"

namespace ruda::support {
class Settings;
}
namespace ruda::log {
class RunLog;
}

namespace ruda::accounts {

// Message texts and titles of these actions.
inline constexpr std::string_view kLoginFailedTitle = "登录失败";
inline constexpr std::string_view kLoginFailedText =
    "登录失败，原因可能如下。\r\n1.AppID错误\r\n2.令牌错误\r\n3.IP未添加到白名单";
inline constexpr std::string_view kHintTitle = "提示";
inline constexpr std::string_view kChooseTypeText = "请选择机器人类型";
inline constexpr std::string_view kIncompleteText = "不能有空着的喔！填完整这个在登陆~";
inline constexpr std::string_view kExistsText = "BOT账户已存在";

enum class Notice { kInformation, kError };
// A message box for the operator (text, title, icon). May block until it is acknowledged.
using InformFn = std::function<void(std::string_view, std::string_view, Notice)>;

struct AccountContext {
  BotTable& table;
  AccountStore& store;
  const TokenService& tokens;
  InformFn inform;                     // may be empty
  std::function<void()> refresh_list;  // refills the account list; may be empty
  log::RunLog* run_log = nullptr;      // background failures go here; may be null
};

struct LoadOutcome {
  int loaded = 0;
  bool stopped = false;     // a credential check failed and loading ended there
  bool auto_login = false;  // the auto-login callback was called
  bool unreadable = false;  // main/user.json is no account store: nothing loaded, file untouched
};

// Loads main/user.json into the table: for each account in order the credential check, then the
// append, the token, the bot information and a list refresh. Loading changes nothing in the file,
// so it writes nothing (the accounts not loaded simply stay). The first failed check shows the
// login failure message and ends loading. An unreadable file gives a red "错误" line naming it and
// loads nothing. When all are loaded and "自动登录" (section "setting") is exactly "开启",
// start_auto_login is called (it starts the login of every account on a thread of its own).
// keep_unchecked (the host retries logins without end): a failed check is told once and the
// account is loaded all the same, so a start while the platform is away loses no account; its
// logins then keep trying.
LoadOutcome LoadAccounts(const AccountContext& context, const support::Settings& settings,
                         const std::function<void()>& start_auto_login,
                         bool keep_unchecked = false);

// Fills the table from the store without any check or request (the command line). False when the
// file is no account store (nothing appended).
bool FillTableFromStore(BotTable& table, AccountStore& store);

struct NewAccount {
  std::string appid;
  std::string secret;
  int domain = -1;  // kDomainPrivate, kDomainPublic; negative: none chosen
  int kind = -1;    // kKindWebSocket, kKindWebHook; negative: none chosen
};

enum class AddOutcome {
  kAdded,
  kNoDomain,     // "请选择机器人类型"
  kIncomplete,   // "不能有空着的喔！填完整这个在登陆~"
  kExists,       // "BOT账户已存在"
  kCheckFailed,  // the login failure message
  kNotSaved,     // main/user.json is unreadable or could not be written: nothing added (the
                 // store's failure text, naming the file)
};

// The add action: the tests above in order (each failing one shows its message, nothing is
// stored), the credential check, then one store transaction that adds the account to the file
// (refused with "BOT账户已存在" when the file already holds the AppID, say from another process)
// and appends it to the table, then token, bot information and list refresh.
// bot_number (optional) receives the new account's number.
AddOutcome AddAccount(const AccountContext& context, const NewAccount& account,
                      int* bot_number = nullptr);

struct RemoveOptions {
  TokenRefresher* refresher = nullptr;  // the account's refresh task is stopped there
  // Closes the record's connection (its connection id); called after the online flag is cleared.
  std::function<void(const BotRecord&)> disconnect;
  // Pause between taking the account offline and removing it, so that callbacks of the closing
  // connection still find it.
  std::chrono::milliseconds settle{1000};
};

// Removes the account with this bot number: offline, connection closed, refresh task stopped,
// the pause, then one store transaction takes it out of the file and out of the table (the records
// behind it move forward and are renumbered), and the list is refreshed. A number out of range
// removes nothing but still pauses. False (the store's failure text shown, the account kept) when
// the file is unreadable or could not be written.
bool RemoveAccount(const AccountContext& context, int bot_number, const RemoveOptions& options);

}  // namespace ruda::accounts
