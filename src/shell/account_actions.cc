/*
 * Carries out account actions (add, remove, log in, take offline, list) for the front ends, either
 * against a running host's live table, store, tokens and session, or, without a host, against its
 * own settings, store and table loaded from the run directory. In the second case only the store
 * and the table change, and the actions that need a connection answer with a no-host failure. Each
 * action gets an account context whose inform callback writes into a Told, so the message the
 * account layer would show comes back inside the ActionResult instead.
 */
#include "shell/account_actions.h"

#include "gateway/session.h"
#include "log/run_log.h"
#include "shell/host.h"
#include "shell/run_directory.h"
#include "support/settings.h"
#include "support/strings.h"

namespace ruda::shell {
namespace {

// The kind of failure each outcome of the add is.
FailureKind AddFailure(accounts::AddOutcome outcome) {
  // Incomplete data and a missing domain are invalid input, an existing account is kExists, a
  // failed check is kRefused and a failed save is kIo; kAdded leaves the switch and gives kNone.
  switch (outcome) {
    case accounts::AddOutcome::kNoDomain:
    case accounts::AddOutcome::kIncomplete:
      return FailureKind::kInvalid;
    case accounts::AddOutcome::kExists:
      return FailureKind::kExists;
    case accounts::AddOutcome::kCheckFailed:
      return FailureKind::kRefused;
    case accounts::AddOutcome::kNotSaved:
      return FailureKind::kIo;
    case accounts::AddOutcome::kAdded:
      break;
  }
  return FailureKind::kNone;
}

// The message an account action shows, kept for its result instead of being shown.
struct Told {
  std::string text;
  std::string title;
  // The callback captures this, so the Told must outlive every call made through the context it
  // went into; each call overwrites text and title, so only the last message is kept, and its
  // notice kind is dropped.
  accounts::InformFn Inform() {
    return [this](std::string_view text_shown, std::string_view title_shown, accounts::Notice) {
      text = text_shown;
      title = title_shown;
    };
  }
};

ActionResult NoAccount() {
  return ActionResult::Fail(FailureKind::kNotFound, std::string(kNoAccountText));
}

// Empty text and title.
ActionResult NoHost() { return ActionResult::Fail(FailureKind::kNoHost, {}); }

}  // namespace

// The objects of an action set that has no host. settings is declared first because store and
// tokens are built from it in the constructor and members are initialised in declaration order.
struct AccountActions::Files {
  explicit Files(const RunPaths& paths)
      : settings(paths.settings),
        store(paths.user_store, accounts::SecretCodec::FromSettings(settings)),
        tokens(settings, nullptr) {}
  support::Settings settings;
  accounts::AccountStore store;
  accounts::BotTable table;
  accounts::TokenService tokens;
};

// Borrows the host's objects by pointer, so they must outlive this object; files_ stays empty, and
// only this constructor sets the refresher, the session and the run log.
AccountActions::AccountActions(LiveAccounts live)
    : bots_(&live.bots),
      store_(&live.store),
      tokens_(&live.tokens),
      settings_(&live.settings),
      refresher_(&live.refresher),
      session_(&live.session),
      run_log_(&live.run_log) {}

AccountActions::AccountActions(const std::filesystem::path& run_dir)
    : files_(std::make_unique<Files>(RunPaths(run_dir))),
      bots_(&files_->table),
      store_(&files_->store),
      tokens_(&files_->tokens),
      settings_(&files_->settings) {
  // Records whether the table could be filled from the store; while it is false, Add and Remove
  // answer Unreadable without touching anything.
  readable_ = accounts::FillTableFromStore(files_->table, files_->store);
}

AccountActions::~AccountActions() = default;

accounts::AccountContext AccountActions::Context(accounts::InformFn inform) const {
  // The front ends refill their lists when an action returns.
  return accounts::AccountContext{*bots_, *store_, *tokens_, std::move(inform), {}, run_log_};
}

ActionResult AccountActions::Unreadable() const {
  // kIo with the store's own text for an unreadable store.
  return ActionResult::Fail(FailureKind::kIo,
                            store_->FailureText(accounts::StoreResult::kUnreadable));
}

ActionResult AccountActions::Readable() const {
  return readable_ ? ActionResult::Ok() : Unreadable();
}

ActionResult AccountActions::Add(const accounts::NewAccount& account, AddSource source,
                                 int* bot_number) {
  if (!readable_) return Unreadable();
  Told told;
  int number = 0;
  const accounts::AddOutcome outcome =
      accounts::AddAccount(Context(told.Inform()), account, &number);
  if (outcome != accounts::AddOutcome::kAdded) {
    return ActionResult::Fail(AddFailure(outcome), std::move(told.text), std::move(told.title));
  }
  if (bot_number != nullptr) *bot_number = number;
  // Without a host an added account is only stored: it is not logged to the run log and not logged
  // in.
  if (!live()) return ActionResult::Ok();
  switch (source) {
    case AddSource::kCommand:
      // An account added by command is logged in green with its appid as the receiver.
      run_log_->Log({.event = "账号",
                     .content = "已添加账号",
                     .colour = log::kGreen,
                     .receiver = account.appid});
      // Treated as an account found in the store: logged in when "自动登录" is "开启".
      if (settings_->IsOn(support::SettingId::kAutoLogin)) session_->Login(number);
      break;
    case AddSource::kWindow:
      // Clears the flag that AddWindowOpened set, only once the account was really added; a failed
      // add leaves it pending.
      session_->flags().login_pending = false;
      break;
    case AddSource::kPlain:
      break;
  }
  return ActionResult::Ok();
}

ActionResult AccountActions::Remove(std::string_view appid) {
  if (!readable_) return Unreadable();
  // The appid logged after removal comes from the record looked up here.
  const accounts::BotPtr record = bots_->FindByAppId(std::string(appid));
  if (!record) return NoAccount();
  accounts::RemoveOptions options;
  if (live()) {
    // With a host the refresher is handed over and the bot is taken offline through the session as
    // part of the removal; without one there is no settling wait.
    options.refresher = refresher_;
    options.disconnect = [this](const accounts::BotRecord& bot) {
      session_->TakeOffline(bot.bot_number);
    };
  } else {
    options.settle = std::chrono::milliseconds(0);  // no connection to let go of
  }
  Told told;
  // A failed removal is reported as kIo with whatever message the account layer gave.
  if (!accounts::RemoveAccount(Context(told.Inform()), record->bot_number, options)) {
    return ActionResult::Fail(FailureKind::kIo, std::move(told.text), std::move(told.title));
  }
  if (live())
    run_log_->Log(
        {.event = "账号", .content = "已删除账号", .colour = log::kRed, .receiver = record->appid});
  return ActionResult::Ok();
}

ActionValue<accounts::BotPtr> AccountActions::Connectable(std::string_view appid) const {
  // The shared precondition of Login, StartLogin and TakeOffline: a host first, then the account,
  // so no host wins over an unknown appid.
  if (!live()) return {NoHost(), nullptr};
  accounts::BotPtr record = bots_->FindByAppId(std::string(appid));
  if (!record) return {NoAccount(), nullptr};
  return {ActionResult::Ok(), std::move(record)};
}

ActionResult AccountActions::Login(std::string_view appid) {
  const ActionValue<accounts::BotPtr> found = Connectable(appid);
  if (!found.result) return found.result;
  const accounts::BotPtr& record = found.value;
  // An account already online counts as logged in without a new attempt.
  if (record->online.load() != 0) return ActionResult::Ok();
  switch (session_->LoginNow(record->bot_number)) {
    case gateway::LoginResult::kOk:
      return ActionResult::Ok();
    case gateway::LoginResult::kNoAccount:
      return NoAccount();
    case gateway::LoginResult::kNoAddress:
    // A missing address or token is a refusal whose text is the login-failed text with the
    // record's last error as the reason.
    case gateway::LoginResult::kNoToken:
      return ActionResult::Fail(
          FailureKind::kRefused,
          support::WithReason(accounts::kLoginFailedText,
                              record->Text(accounts::BotText::kLastError)),
          std::string(accounts::kLoginFailedTitle));
    case gateway::LoginResult::kConnectFailed:
      break;
  }
  // The operator has been told why.
  return ActionResult::Fail(FailureKind::kNetwork, {});
}

ActionResult AccountActions::StartLogin(std::string_view appid) {
  const ActionValue<accounts::BotPtr> found = Connectable(appid);
  // Only starts the login through the session and returns as soon as the account is found, without
  // saying whether the login itself succeeds.
  if (found.result) session_->Login(found.value->bot_number);
  return found.result;
}

ActionResult AccountActions::TakeOffline(std::string_view appid) {
  const ActionValue<accounts::BotPtr> found = Connectable(appid);
  if (found.result) session_->TakeOffline(found.value->bot_number);
  return found.result;
}

std::vector<AccountRow> AccountActions::List() const {
  std::vector<AccountRow> rows;
  for (const accounts::BotPtr& record : bots_->Snapshot()) {
    AccountRow row;
    row.id = record->id;
    // Each counter is loaded on its own, so the values of one row may come from slightly different
    // moments.
    row.bot_number = record->bot_number.load();
    row.appid = record->appid;
    row.name = record->Text(accounts::BotText::kName);
    row.kind = record->kind;
    // Without a host nothing is connected.
    row.online = live() && record->online.load() != 0;
    row.received = record->received.load();
    row.sent = record->sent.load();
    row.last_error = record->Text(accounts::BotText::kLastError);
    rows.push_back(std::move(row));
  }
  return rows;
}

void AccountActions::AddWindowOpened() {
  // Marks a login as pending while the add window is open; Add from the window clears it, and
  // without a host nothing happens.
  if (live()) session_->flags().login_pending = true;
}

}  // namespace ruda::shell
