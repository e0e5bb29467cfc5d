/*
 * Tests the account actions (loading from the store file, adding, removing, and filling the table
 * without requests) against the platform held by Env. There, AddApp registers each app's secret
 * and name. The fixture owns a BotTable, an AccountStore on a file in the run directory and a
 * TokenService. Context() bundles these with callbacks that record every message, list refresh and
 * auto-login, so each test can count them. Tests write the store file directly, call an action,
 * then compare the table, the recorded messages and the file read back.
 */
#include "accounts/account_actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/files.h"
#include "test_env.h"

namespace ruda::accounts {
namespace {

using testing_env::Env;
using namespace std::chrono_literals;

// One notice raised by an action: its text, title and kind.
struct Message {
  std::string text, title;
  Notice notice;
};

class AccountActionsTest : public testing::Test {
 protected:
  // Registers the three apps whose secrets match kThree, so those accounts pass their credential
  // check; AppID 9999 is never registered, so its check fails.
  AccountActionsTest() {
    env_.platform.AddApp("1001", "s1", "一号");
    env_.platform.AddApp("2002", "s2", "二号");
    env_.platform.AddApp("3003", "s3", "三号");
  }
  // Built anew for each action; the callbacks capture this, so they append to the fixture's
  // counters and message list.
  AccountContext Context() {
    return {table_,
            store_,
            tokens_,
            [this](std::string_view text, std::string_view title, Notice notice) {
              messages_.push_back({std::string(text), std::string(title), notice});
            },
            [this] { ++list_refreshes_; },
            &env_.run_log};
  }
  void Store(const std::vector<StoredAccount>& accounts) {
    // Replaces the store file with exactly these accounts, in order.
    ASSERT_TRUE(support::WriteFileAtomic(store_.file(), store_.Format(accounts)));
  }
  LoadOutcome Load() {
    // The callback counts how many times auto-login is started.
    return LoadAccounts(Context(), env_.settings, [this] { ++auto_logins_; });
  }

  Env env_;
  TokenService tokens_{env_.settings, &env_.run_log};
  AccountStore store_{AccountStore::FileIn(env_.run_dir), SecretCodec::FromSettings(env_.settings)};
  BotTable table_;
  std::vector<Message> messages_;
  int list_refreshes_ = 0;
  int auto_logins_ = 0;
};

// The third and fourth fields are compared as domain and kind by the first test; the second
// account differs from the others in both.
const std::vector<StoredAccount> kThree = {
    {"1001", "s1", 1, 0}, {"2002", "s2", 0, 1}, {"3003", "s3", 1, 0}};

// Each loaded account causes one list refresh, so three in all. Bot numbers run from 1 in file
// order, and loading leaves the file's contents unchanged.
TEST_F(AccountActionsTest, LoadingFillsTheTableWithTokensAndNamesThenAutoLogin) {
  env_.settings.Set("自动登录", "开启");
  Store(kThree);

  const LoadOutcome outcome = Load();
  EXPECT_EQ(outcome.loaded, 3);
  EXPECT_FALSE(outcome.stopped);
  EXPECT_TRUE(outcome.auto_login);
  EXPECT_EQ(auto_logins_, 1);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(list_refreshes_, 3);
  const auto records = table_.Snapshot();
  ASSERT_EQ(records.size(), 3u);
  const char* names[] = {"一号", "二号", "三号"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i]->bot_number, i + 1);
    EXPECT_EQ(records[i]->appid, kThree[i].appid);
    EXPECT_EQ(records[i]->domain, kThree[i].domain);
    EXPECT_EQ(records[i]->kind, kThree[i].kind);
    EXPECT_EQ(records[i]->Text(BotText::kToken), env_.platform.CurrentToken(kThree[i].appid));
    EXPECT_EQ(records[i]->Text(BotText::kName), names[i]);
  }
  EXPECT_EQ(store_.Read(), kThree);
}

TEST_F(AccountActionsTest, AutoLoginOnlyForExactlyOn) {
  // Only the exact value 开启 enables auto-login; a longer text that starts with it does not, and
  // neither does the English word.
  for (const char* value : {"关闭", "开启了", "on", ""}) {
    env_.settings.Set("自动登录", value);
    EXPECT_FALSE(Load().auto_login) << value;
  }
  EXPECT_EQ(auto_logins_, 0);
}

// With the second secret wrong, loading stops there: the first account is in the table, and the
// third is never tried. The file still holds all three accounts.
TEST_F(AccountActionsTest, FailedCheckStopsLoadingAndKeepsEveryAccountInTheFile) {
  env_.settings.Set("自动登录", "开启");
  std::vector<StoredAccount> accounts = kThree;
  accounts[1].secret = "wrong";
  Store(accounts);

  const LoadOutcome outcome = Load();
  EXPECT_EQ(outcome.loaded, 1);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_FALSE(outcome.auto_login);
  EXPECT_EQ(auto_logins_, 0);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].text.starts_with(std::string(kLoginFailedText) +
                                            "\r\n原因：获取AccessToken失败："))
      << messages_[0].text;
  EXPECT_EQ(messages_[0].title, "登录失败");
  EXPECT_EQ(messages_[0].notice, Notice::kError);
  ASSERT_EQ(table_.Count(), 1);
  EXPECT_EQ(table_.Find(1)->appid, "1001");
  EXPECT_EQ(store_.Read(), accounts);

  // Later changes (an add) still keep the accounts that were not loaded.
  env_.platform.AddApp("4004", "s4");
  // The add writes the file's full list plus the new account, so the two accounts that were not
  // loaded survive.
  ASSERT_EQ(AddAccount(Context(), {"4004", "s4", 1, 0}), AddOutcome::kAdded);
  EXPECT_EQ(store_.Read(), (std::vector<StoredAccount>{
                               accounts[0], accounts[1], accounts[2], {"4004", "s4", 1, 0}}));
}

// The store holds truncated JSON. Loading flags it as unreadable, and both an add and a removal
// are then refused with the store's unreadable text. The file stays byte for byte as written.
TEST_F(AccountActionsTest, UnreadableStoreLoadsNothingAndRefusesEveryChange) {
  env_.settings.Set("自动登录", "开启");
  const std::string garbled = "{\"List\":[{\"appid\":\"1001\"";
  ASSERT_TRUE(support::WriteFileAtomic(store_.file(), garbled));
  const LoadOutcome outcome = Load();
  EXPECT_TRUE(outcome.unreadable);
  EXPECT_EQ(outcome.loaded, 0);
  EXPECT_EQ(auto_logins_, 0);
  EXPECT_EQ(env_.view.Count(store_.file().string()), 1);  // the red line names the file

  ASSERT_EQ(AddAccount(Context(), {"2002", "s2", 1, 0}), AddOutcome::kNotSaved);
  EXPECT_EQ(table_.Count(), 0);
  // A record is put straight into the table so the removal has a target; it is still refused
  // because the file cannot be read.
  table_.Append(std::make_shared<BotRecord>("1001", "s1", 1, 0));
  RemoveOptions options;
  // Every removal in these tests zeroes the settle duration.
  options.settle = 0ms;
  EXPECT_FALSE(RemoveAccount(Context(), 1, options));
  EXPECT_EQ(table_.Count(), 1);
  ASSERT_EQ(messages_.size(), 2u);
  for (const Message& message : messages_) {
    EXPECT_EQ(message.text, store_.FailureText(StoreResult::kUnreadable));
    EXPECT_EQ(message.notice, Notice::kError);
  }
  EXPECT_EQ(support::ReadFileBytes(store_.file()), garbled);
}

TEST_F(AccountActionsTest, AccountWithWrongCheckTagFailsItsCheck) {
  // The stored "pwd" of 1001 ends in the lower-case tag: the secret reads as empty.
  std::string text = store_.Format({kThree[0]});
  const std::string tag = store_.codec().tag();
  std::string lower = tag;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the first occurrence of the tag in the formatted text is replaced.
  text.replace(text.find(tag), tag.size(), lower);
  ASSERT_TRUE(support::WriteFileAtomic(store_.file(), text));

  // The empty secret fails the check, so loading stops with nothing in the table and exactly one
  // login-failure message.
  EXPECT_TRUE(Load().stopped);
  EXPECT_EQ(table_.Count(), 0);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].text.starts_with(kLoginFailedText)) << messages_[0].text;
}

// A missing file and an empty object both load nothing and raise no message, and the empty object
// is left as written.
TEST_F(AccountActionsTest, EmptyOrMissingStoreLoadsNothing) {
  EXPECT_EQ(Load().loaded, 0);
  ASSERT_TRUE(support::WriteFileAtomic(store_.file(), "{}"));
  EXPECT_EQ(Load().loaded, 0);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(support::ReadFileBytes(store_.file()), "{}");
}

TEST_F(AccountActionsTest, AddActionRefusesIncompleteDuplicateAndUncheckedAccounts) {
  table_.Append(std::make_shared<BotRecord>("1001", "s1", 1, 0));
  struct Case {
    NewAccount account;
    AddOutcome outcome;
    std::string_view text, title;
  } cases[] = {
      {{"2002", "s2", -1, 0}, AddOutcome::kNoDomain, kChooseTypeText, "提示"},
      {{"", "s2", 1, 0}, AddOutcome::kIncomplete, kIncompleteText, "提示"},
      {{"2002", "", 1, 0}, AddOutcome::kIncomplete, kIncompleteText, "提示"},
      {{"1001", "s1", 1, 0}, AddOutcome::kExists, kExistsText, "提示"},
      {{"2002", "wrong", 1, 0}, AddOutcome::kCheckFailed, kLoginFailedText, "登录失败"},
      {{"9999", "s9", 1, 0}, AddOutcome::kCheckFailed, kLoginFailedText, "登录失败"},
  };
  // Each case raises exactly one message; a credential-check failure appends the failing step
  // after a CRLF, while the other outcomes use the plain text.
  for (const Case& c : cases) {
    messages_.clear();
    EXPECT_EQ(AddAccount(Context(), c.account), c.outcome) << c.text;
    ASSERT_EQ(messages_.size(), 1u) << c.text;
    if (c.outcome == AddOutcome::kCheckFailed) {
      // The check's message, and below it the step that failed.
      EXPECT_TRUE(
          messages_[0].text.starts_with(std::string(c.text) + "\r\n原因：获取AccessToken失败："))
          << messages_[0].text;
    } else {
      EXPECT_EQ(messages_[0].text, c.text);
    }
    EXPECT_EQ(messages_[0].title, c.title);
  }
  // No refused add changes the table or creates the store file.
  EXPECT_EQ(table_.Count(), 1);
  EXPECT_FALSE(std::filesystem::exists(store_.file()));
}

TEST_F(AccountActionsTest, AddAppendsFetchesAndSaves) {
  table_.Append(std::make_shared<BotRecord>("1001", "s1", 1, 0));
  int number = 0;
  // The new account gets the next bot number after the existing record, comes in offline, and
  // causes one list refresh.
  ASSERT_EQ(AddAccount(Context(), {"2002", "s2", kDomainPrivate, kKindWebHook}, &number),
            AddOutcome::kAdded);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(number, 2);
  const BotPtr record = table_.Find(2);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Text(BotText::kToken), env_.platform.CurrentToken("2002"));
  EXPECT_EQ(record->Text(BotText::kName), "二号");
  EXPECT_EQ(record->online, 0);
  EXPECT_EQ(list_refreshes_, 1);
  EXPECT_EQ(store_.Read(), (std::vector<StoredAccount>{{"2002", "s2", 0, 1}}));

  // The file decides: an AppID another process stored meanwhile is not added twice.
  AccountStore other(store_.file(), store_.codec());
  // A second store on the same file adds 3003 behind the first one's back.
  ASSERT_EQ(other.Change([](StoreEdit& edit) {
    edit.Add({"3003", "s3", 1, 0});
  }),
            StoreResult::kDone);
  // The add is refused as a duplicate even though 3003 is not in the table, because the file is
  // read first.
  EXPECT_EQ(AddAccount(Context(), {"3003", "s3", 1, 0}), AddOutcome::kExists);
  EXPECT_EQ(table_.Count(), 2);
  EXPECT_EQ(store_.Read()->size(), 2u);
}

TEST_F(AccountActionsTest, RemovalTakesTheAccountOfflineAndRenumbersTheRest) {
  Store(kThree);
  ASSERT_EQ(Load().loaded, 3);
  const BotPtr second = table_.Find(2);
  const BotPtr third = table_.Find(3);
  // Marked online with a live connection and a running token refresher, so the removal has all
  // three to undo.
  second->online = 1;
  second->connection_id = 77;
  second->token_lifetime = 7200;
  TokenRefresher refresher(tokens_);
  refresher.Start(second);

  std::vector<std::uint64_t> closed;
  RemoveOptions options;
  options.refresher = &refresher;
  options.disconnect = [&](const BotRecord& record) {
    EXPECT_EQ(record.online, 0);  // offline before the close, so no reconnection is tried
    closed.push_back(record.connection_id);
  };
  options.settle = 0ms;
  // Resets the counter from loading, so only the removal's refresh is counted.
  list_refreshes_ = 0;
  EXPECT_TRUE(RemoveAccount(Context(), 2, options));

  // The close is called once with the old connection id. The removed record then has its
  // connection id and bot number zeroed and its refresher stopped. The third account moves up to
  // number 2.
  EXPECT_EQ(closed, std::vector<std::uint64_t>{77});
  EXPECT_EQ(second->connection_id, 0u);
  EXPECT_EQ(second->bot_number, 0);
  EXPECT_FALSE(refresher.Running(second->id));
  EXPECT_EQ(third->bot_number, 2);
  EXPECT_EQ(table_.Find(2), third);
  EXPECT_EQ(list_refreshes_, 1);
  EXPECT_EQ(store_.Read(), (std::vector<StoredAccount>{kThree[0], kThree[2]}));

  // A number out of range removes nothing.
  EXPECT_TRUE(RemoveAccount(Context(), 0, options));
  EXPECT_TRUE(RemoveAccount(Context(), 5, options));
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(table_.Count(), 2);
  EXPECT_EQ(store_.Read(), (std::vector<StoredAccount>{kThree[0], kThree[2]}));
}

// Builds the table from the file alone, secrets included, without any request to the platform.
TEST_F(AccountActionsTest, FillTableFromStoreMakesNoRequest) {
  Store(kThree);
  env_.platform.ClearRequests();
  EXPECT_TRUE(FillTableFromStore(table_, store_));
  EXPECT_EQ(table_.Count(), 3);
  EXPECT_EQ(table_.Find(3)->appid, "3003");
  EXPECT_EQ(table_.Find(3)->secret, "s3");
  EXPECT_TRUE(env_.platform.Requests().empty());
}

}  // namespace
}  // namespace ruda::accounts
