#include "accounts/account_actions.h"

#include <thread>

#include "support/settings.h"

namespace ruda::accounts {
namespace {

constexpr std::string_view kAutoLoginKey = "自动登录";
constexpr std::string_view kAutoLoginOn = "开启";

void Inform(const AccountContext& context, std::string_view text, std::string_view title,
            Notice notice) {
  if (context.inform) context.inform(text, title, notice);
}

void RefreshList(const AccountContext& context) {
  if (context.refresh_list) context.refresh_list();
}

// Token and bot information of a newly appended account.
void PrepareAppended(const AccountContext& context, BotRecord& record) {
  context.tokens.FetchToken(record);
  context.tokens.FetchBotInfo(record);
  RefreshList(context);
}

}  // namespace

LoadOutcome LoadAccounts(const AccountContext& context, const support::Settings& settings,
                         const std::function<void()>& start_auto_login) {
  LoadOutcome outcome;
  std::vector<StoredAccount> pending = context.store.Read();
  // Until an account is in the table, every save keeps it (and those after it) in the file.
  context.store.SetHeld(pending);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const StoredAccount& account = pending[i];
    if (!context.tokens.CheckCredentials(account.appid, account.secret)) {
      // Closing: the account was not checked, so nothing is said (it stays in the store).
      if (!context.tokens.Cancelled()) {
        Inform(context, kLoginFailedText, kLoginFailedTitle, Notice::kError);
      }
      outcome.stopped = true;
      return outcome;
    }
    auto record =
        std::make_shared<BotRecord>(account.appid, account.secret, account.domain, account.kind);
    context.table.Append(record);
    context.store.SetHeld({pending.begin() + i + 1, pending.end()});
    ++outcome.loaded;
    PrepareAppended(context, *record);
    context.store.Save(context.table);
  }
  if (settings.Get(kAutoLoginKey) == kAutoLoginOn && start_auto_login) {
    outcome.auto_login = true;
    start_auto_login();
  }
  return outcome;
}

int FillTableFromStore(BotTable& table, const AccountStore& store) {
  int appended = 0;
  for (StoredAccount& account : store.Read()) {
    table.Append(std::make_shared<BotRecord>(std::move(account.appid), std::move(account.secret),
                                             account.domain, account.kind));
    ++appended;
  }
  return appended;
}

AddOutcome AddAccount(const AccountContext& context, const NewAccount& account, int* bot_number) {
  if (account.domain < 0) {
    Inform(context, kChooseTypeText, kHintTitle, Notice::kInformation);
    return AddOutcome::kNoDomain;
  }
  if (account.appid.empty() || account.secret.empty()) {
    Inform(context, kIncompleteText, kHintTitle, Notice::kInformation);
    return AddOutcome::kIncomplete;
  }
  if (context.table.FindByAppId(account.appid)) {
    Inform(context, kExistsText, kHintTitle, Notice::kInformation);
    return AddOutcome::kExists;
  }
  if (!context.tokens.CheckCredentials(account.appid, account.secret)) {
    Inform(context, kLoginFailedText, kLoginFailedTitle, Notice::kError);
    return AddOutcome::kCheckFailed;
  }
  auto record =
      std::make_shared<BotRecord>(account.appid, account.secret, account.domain, account.kind);
  // A second add of the same AppID may have passed the test above during the check.
  const int number = context.table.AppendIfAbsent(record);
  if (number == 0) {
    Inform(context, kExistsText, kHintTitle, Notice::kInformation);
    return AddOutcome::kExists;
  }
  if (bot_number != nullptr) *bot_number = number;
  PrepareAppended(context, *record);
  return context.store.Save(context.table) ? AddOutcome::kAdded : AddOutcome::kNotSaved;
}

bool RemoveAccount(const AccountContext& context, int bot_number, const RemoveOptions& options) {
  const BotPtr record = bot_number >= 1 ? context.table.Find(bot_number) : nullptr;
  if (record) {
    record->online = 0;
    if (options.disconnect) options.disconnect(*record);
    record->connection_id = 0;
    if (options.refresher != nullptr) options.refresher->Stop(record->id);
  }
  if (options.settle.count() > 0) std::this_thread::sleep_for(options.settle);
  // By identity: the account may have moved while the connection closed.
  if (record) context.table.RemoveById(record->id);
  RefreshList(context);
  return context.store.Save(context.table);
}

}  // namespace ruda::accounts
