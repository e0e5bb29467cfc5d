#include "accounts/account_store.h"

#include <algorithm>
#include <climits>

#include "support/files.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::accounts {
namespace {

int IntegerOf(std::string_view text) {
  return static_cast<int>(std::clamp<long long>(support::LeadingInteger(text), INT_MIN, INT_MAX));
}

}  // namespace

AccountStore::AccountStore(std::filesystem::path file, SecretCodec codec)
    : file_(std::move(file)), codec_(std::move(codec)) {}

std::filesystem::path AccountStore::FileIn(const std::filesystem::path& run_dir) {
  return run_dir / "main" / "user.json";
}

std::vector<StoredAccount> AccountStore::Read() const {
  const auto bytes = support::ReadFileBytes(file_);
  if (!bytes) return {};
  return Parse(support::FileTextToUtf8(*bytes));
}

std::vector<StoredAccount> AccountStore::Parse(std::string_view text) const {
  std::vector<StoredAccount> accounts;
  support::StoreDocument doc;
  if (text.empty() || !doc.Parse(text)) return accounts;
  const int count = doc.Count("List");
  accounts.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string prefix = "List[" + std::to_string(i) + "].";
    StoredAccount account;
    account.appid = doc.GetText(prefix + "appid");
    account.secret = codec_.Decode(doc.GetText(prefix + "pwd"));
    account.domain = IntegerOf(doc.GetText(prefix + "type"));
    account.kind = IntegerOf(doc.GetText(prefix + "gettype"));
    accounts.push_back(std::move(account));
  }
  return accounts;
}

std::string AccountStore::Format(const std::vector<StoredAccount>& accounts) const {
  support::StoreDocument doc;
  doc.Parse("{}");
  for (const StoredAccount& account : accounts) {
    support::StoreDocument element;
    element.Parse("{}");
    element.SetText("appid", account.appid);
    element.SetText("pwd", codec_.Encode(account.secret));
    element.SetText("type", std::to_string(account.domain));
    element.SetText("gettype", std::to_string(account.kind));
    doc.Push("List", element.Serialize());
  }
  return doc.Serialize();
}

void AccountStore::SetHeld(std::vector<StoredAccount> held) {
  std::lock_guard lock(lock_);
  held_ = std::move(held);
}

std::vector<StoredAccount> AccountStore::Held() const {
  std::lock_guard lock(lock_);
  return held_;
}

bool AccountStore::Save(const BotTable& table) {
  std::lock_guard lock(lock_);
  // The snapshot is taken under the save lock so that the last save to finish wrote the newest
  // table.
  std::vector<StoredAccount> accounts;
  for (const BotPtr& record : table.Snapshot()) {
    accounts.push_back({record->appid, record->secret, record->domain, record->kind});
  }
  const std::size_t in_table = accounts.size();
  for (const StoredAccount& held : held_) {
    const auto end = accounts.begin() + in_table;
    if (std::none_of(accounts.begin(), end,
                     [&](const StoredAccount& a) { return a.appid == held.appid; })) {
      accounts.push_back(held);
    }
  }
  const std::string text =
      support::Utf8ToGbk(Format(accounts), support::GbkFallback::kQuestionMark);
  support::EnsureDirectory(file_.parent_path());
  return support::WriteFileAtomic(
      file_, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace ruda::accounts
