/*
 * Loads, adds and removes bot accounts, keeping the account store and the in-memory BotTable in
 * step. LoadAccounts reads the store, checks each account's credentials through the token service,
 * appends a BotRecord for each one kept and fetches its token and bot information;
 * FillTableFromStore appends stored accounts with no check or fetch. AddAccount and RemoveAccount
 * pass both the file edit and the table update to one store Change call, so the table follows the
 * file. Notices and list refreshes go through optional context callbacks.
 */
#include "accounts/account_actions.h"

#include <thread>

#include "log/run_log.h"
#include "support/settings.h"
#include "support/strings.h"

namespace ruda::accounts {
namespace {

// An empty inform callback is skipped, so the actions also run with nothing to show notices.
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
                         const std::function<void()>& start_auto_login, bool keep_unchecked) {
  LoadOutcome outcome;
  const std::optional<std::vector<StoredAccount>> pending = context.store.Read();
  // An unreadable store loads nothing and is logged in red when a run log is present.
  if (!pending) {
    outcome.unreadable = true;
    if (context.run_log != nullptr) {
      context.run_log->Log("错误", context.store.FailureText(StoreResult::kUnreadable), log::kRed,
                           "", "", "");
    }
    return outcome;
  }
  bool told = false;
  for (const StoredAccount& account : *pending) {
    std::string failure;
    if (!context.tokens.CheckCredentials(account.appid, account.secret, &failure)) {
      // Closing: the account was not checked, so nothing is said (it stays in the store).
      if (context.tokens.Cancelled()) {
        outcome.stopped = true;
        return outcome;
      }
      // Only the first failed check is reported. Without keep_unchecked, loading stops there and
      // accounts appended before it stay in the table; with it, the failing account is still
      // appended.
      if (!told) {
        Inform(context, support::WithReason(kLoginFailedText, failure), kLoginFailedTitle,
               Notice::kError);
      }
      told = true;
      if (!keep_unchecked) {
        outcome.stopped = true;
        return outcome;
      }
    }
    auto record =
        std::make_shared<BotRecord>(account.appid, account.secret, account.domain, account.kind);
    context.table.Append(record);
    ++outcome.loaded;
    PrepareAppended(context, *record);
  }
  // Auto login starts only when the setting is on and a callback was given, and never after an
  // early stop.
  if (settings.IsOn(support::SettingId::kAutoLogin) && start_auto_login) {
    outcome.auto_login = true;
    start_auto_login();
  }
  return outcome;
}

// Returns false only when the store cannot be read; the accounts vector is a local copy, so its
// strings are moved into the records.
bool FillTableFromStore(BotTable& table, AccountStore& store) {
  std::optional<std::vector<StoredAccount>> accounts = store.Read();
  if (!accounts) return false;
  for (StoredAccount& account : *accounts) {
    table.Append(std::make_shared<BotRecord>(std::move(account.appid), std::move(account.secret),
                                             account.domain, account.kind));
  }
  return true;
}

AddOutcome AddAccount(const AccountContext& context, const NewAccount& account, int* bot_number) {
  // The checks run in this order and the first failure decides the outcome; a negative domain
  // means no type was chosen.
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
  std::string failure;
  if (!context.tokens.CheckCredentials(account.appid, account.secret, &failure)) {
    Inform(context, support::WithReason(kLoginFailedText, failure), kLoginFailedTitle,
           Notice::kError);
    return AddOutcome::kCheckFailed;
  }
  auto record =
      std::make_shared<BotRecord>(account.appid, account.secret, account.domain, account.kind);
  // The file decides: another process (or a second add here) may have stored the AppID during
  // the check. The table follows the file inside the same transaction.
  bool exists = false;
  int number = 0;
  const StoreResult result = context.store.Change(
      [&](StoreEdit& edit) {
        exists = edit.Contains(account.appid);
        if (!exists) edit.Add({account.appid, account.secret, account.domain, account.kind});
      },
      [&] {
        if (!exists) number = context.table.AppendIfAbsent(record);
      });
  if (result != StoreResult::kDone) {
    Inform(context, context.store.FailureText(result), kHintTitle, Notice::kError);
    return AddOutcome::kNotSaved;
  }
  // number stays 0 when the file already held the AppID, and a 0 from AppendIfAbsent is treated
  // the same way.
  if (number == 0) {
    Inform(context, kExistsText, kHintTitle, Notice::kInformation);
    return AddOutcome::kExists;
  }
  if (bot_number != nullptr) *bot_number = number;
  PrepareAppended(context, *record);
  return AddOutcome::kAdded;
}

bool RemoveAccount(const AccountContext& context, int bot_number, const RemoveOptions& options) {
  // A bot_number below 1 or an unknown one finds no record; the store change still runs with no
  // edit, the list is refreshed and its result is returned.
  const BotPtr record = bot_number >= 1 ? context.table.Find(bot_number) : nullptr;
  if (record) {
    record->online = 0;
    if (options.disconnect) options.disconnect(*record);
    record->connection_id = 0;
    if (options.refresher != nullptr) options.refresher->Stop(record->id);
  }
  // The settle wait runs before the store is changed, even when no record was found.
  if (options.settle.count() > 0) std::this_thread::sleep_for(options.settle);
  const StoreResult result = context.store.Change(
      [&](StoreEdit& edit) {
        if (record) edit.Remove(record->appid);
      },
      [&] {
        // By identity: the account may have moved while the connection closed.
        if (record) context.table.RemoveById(record->id);
      });
  // The list is refreshed whether or not the store change succeeded.
  RefreshList(context);
  if (result != StoreResult::kDone) {
    Inform(context, context.store.FailureText(result), kHintTitle, Notice::kError);
    return false;
  }
  return true;
}

}  // namespace ruda::accounts
