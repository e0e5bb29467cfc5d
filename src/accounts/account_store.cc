/*
 * Keeps each account both decoded and as its JSON element exactly as read, so a transaction writes
 * back untouched accounts verbatim. Load reads the file (missing or white-space-only counts as
 * blank, with no accounts), ParseInto checks its shape and fills the two parallel vectors, the
 * caller's body edits a StoreEdit, and Transaction writes only when that edit changed something.
 * It does so while holding both the in-process mutex and an flock on the lock file. known_ holds
 * the accounts last read or committed, which Follow compares with the file as it is now.
 */
#include "accounts/account_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "support/files.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::accounts {
namespace {

namespace fs = std::filesystem;

// Values outside the int range are pinned to the nearest bound, so a stored "99999999999" becomes
// INT_MAX instead of wrapping.
int IntegerOf(std::string_view text) {
  return static_cast<int>(std::clamp<long long>(support::LeadingInteger(text), INT_MIN, INT_MAX));
}

// Only space, tab, CR and LF count as white space; an empty view is blank too, since the search
// then returns npos.
bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Every field is stored as text: the secret goes through the codec, and domain and kind become
// decimal strings such as "1".
std::string ElementOf(const StoredAccount& account, const SecretCodec& codec) {
  support::StoreDocument element;
  element.SetText("appid", account.appid);
  element.SetText("pwd", codec.Encode(account.secret));
  element.SetText("type", std::to_string(account.domain));
  element.SetText("gettype", std::to_string(account.kind));
  return element.Serialize();
}

// Elements are pushed as ready JSON, so those kept from the file are written back unchanged.
std::string FormatElements(const std::vector<std::string>& elements) {
  support::StoreDocument doc;
  for (const std::string& element : elements) doc.Push("List", element);
  return doc.Serialize();
}

// Accounts of `from` that `in` does not hold (each account of `in` matches one of `from` at most).
std::vector<StoredAccount> Missing(const std::vector<StoredAccount>& from,
                                   std::vector<StoredAccount> in) {
  // A multiset difference: from = [A, A, B] and in = [A] gives [A, B]. `in` is a copy, so erasing
  // each match keeps one account of `in` from cancelling two of `from`.
  std::vector<StoredAccount> missing;
  for (const StoredAccount& account : from) {
    const auto match = std::find(in.begin(), in.end(), account);
    if (match == in.end()) {
      missing.push_back(account);
    } else {
      in.erase(match);
    }
  }
  return missing;
}

// The lock file's descriptor, locked exclusively; closing it releases the lock.
class FileLock {
 public:
  // O_CREAT makes the lock file on first use; O_NOFOLLOW refuses a symbolic link at that path.
  explicit FileLock(const fs::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ < 0) return;
    // The lock is retried after a signal interrupts the wait. Any other error closes the
    // descriptor, and held() is then false.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

bool StoreEdit::Contains(std::string_view appid) const {
  return std::any_of(accounts_.begin(), accounts_.end(),
                     [&](const StoredAccount& a) { return a.appid == appid; });
}

void StoreEdit::Add(const StoredAccount& account) {
  // accounts_ and elements_ stay parallel (index i of one is index i of the other), which Remove
  // relies on.
  accounts_.push_back(account);
  elements_.push_back(ElementOf(account, *codec_));
  changed_ = true;
}

bool StoreEdit::Remove(std::string_view appid) {
  const auto it = std::find_if(accounts_.begin(), accounts_.end(),
                               [&](const StoredAccount& a) { return a.appid == appid; });
  if (it == accounts_.end()) return false;
  // The element's index is taken from `it` before accounts_.erase invalidates that iterator.
  elements_.erase(elements_.begin() + (it - accounts_.begin()));
  accounts_.erase(it);
  changed_ = true;
  return true;
}

AccountStore::AccountStore(fs::path file, SecretCodec codec)
    : file_(std::move(file)), codec_(std::move(codec)) {}

fs::path AccountStore::FileIn(const fs::path& run_dir) { return run_dir / "main" / "user.json"; }

fs::path AccountStore::lock_file() const {
  fs::path lock = file_;
  lock += ".lock";
  return lock;
}

bool AccountStore::Load(StoreEdit& edit) const {
  // The codec is set before the file is read, so Add also works on a blank file.
  edit.codec_ = &codec_;
  edit.blank_ = true;
  const auto bytes = support::ReadFileBytes(file_);
  if (!bytes) return true;
  const std::string text = support::FileTextToUtf8(*bytes);
  if (Blank(text)) return true;
  edit.blank_ = false;
  return ParseInto(text, edit);
}

bool AccountStore::ParseInto(std::string_view text, StoreEdit& edit) const {
  using Shape = support::StoreDocument::Shape;
  support::StoreDocument doc;
  // Anything but an object root with an absent or array "List" is unreadable, so Transaction
  // returns before writing.
  if (!doc.Parse(text) || doc.ShapeAt("") != Shape::kObject) return false;
  const Shape list = doc.ShapeAt("List");
  if (list != Shape::kMissing && list != Shape::kArray) return false;
  const int count = doc.Count("List");
  edit.accounts_.reserve(count);
  edit.elements_.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string prefix = "List[" + std::to_string(i) + "].";
    StoredAccount account;
    account.appid = doc.GetText(prefix + "appid");
    // Only the decoded secret goes into the account; the element below keeps the original "pwd"
    // text for rewriting.
    account.secret = codec_.Decode(doc.GetText(prefix + "pwd"));
    account.domain = IntegerOf(doc.GetText(prefix + "type"));
    account.kind = IntegerOf(doc.GetText(prefix + "gettype"));
    edit.accounts_.push_back(std::move(account));
    edit.elements_.push_back(doc.ElementJson("List", i));
  }
  return true;
}

std::optional<std::vector<StoredAccount>> AccountStore::Parse(std::string_view text) const {
  StoreEdit edit;
  edit.codec_ = &codec_;
  // Blank text gives an empty list, not nullopt.
  if (!Blank(text) && !ParseInto(text, edit)) return std::nullopt;
  return std::move(edit.accounts_);
}

std::string AccountStore::Format(const std::vector<StoredAccount>& accounts) const {
  std::vector<std::string> elements;
  for (const StoredAccount& account : accounts) elements.push_back(ElementOf(account, codec_));
  return FormatElements(elements);
}

std::optional<std::vector<StoredAccount>> AccountStore::Read() {
  StoreEdit edit;
  if (!Load(edit)) return std::nullopt;
  // The file is read before lock_ is taken; only the update of known_ needs the lock.
  std::lock_guard lock(lock_);
  known_ = edit.accounts_;
  return std::move(edit.accounts_);
}

StoreResult AccountStore::Transaction(const std::function<void(StoreEdit&)>& body,
                                      const std::function<void()>& committed) {
  // lock_ is taken before the flock, so threads of this process queue on the mutex and only one at
  // a time waits on the file lock.
  std::lock_guard lock(lock_);
  support::EnsureDirectory(file_.parent_path());
  const FileLock file_lock(lock_file());
  if (!file_lock.held()) {
    // errno is saved for FailureText before anything else can change it.
    write_error_.store(errno);
    return StoreResult::kNotWritten;
  }
  StoreEdit edit;
  // An unreadable file returns before body runs, so neither body nor committed runs and the file
  // stays as it was.
  if (!Load(edit)) return StoreResult::kUnreadable;
  body(edit);
  // An unchanged edit writes nothing, so a Follow transaction never rewrites the file. Characters
  // with no GBK form are written as '?'.
  if (edit.changed_) {
    const std::string text =
        support::Utf8ToGbk(FormatElements(edit.elements_), support::GbkFallback::kQuestionMark);
    if (!support::WriteFileAtomic(file_, text, fs::perms::owner_read | fs::perms::owner_write)) {
      write_error_.store(errno);
      return StoreResult::kNotWritten;
    }
  }
  // known_ follows the file even when nothing was written; committed still runs under lock_ and
  // the flock.
  known_ = std::move(edit.accounts_);
  if (committed) committed();
  return StoreResult::kDone;
}

StoreResult AccountStore::Change(const std::function<void(StoreEdit&)>& change,
                                 const std::function<void()>& committed) {
  return Transaction(change, committed);
}

StoreResult AccountStore::Follow(const FollowFn& apply) {
  return Transaction(
      [&](StoreEdit& edit) {
        // A file that vanished or was emptied is taken for one being rewritten in place (an
        // editor's save), not for the removal of every account: that writes "{}".
        if (edit.blank_ && !known_.empty()) {
          // Restoring known_ keeps it unchanged after the transaction. apply is not called, and
          // changed_ stays false, so nothing is written.
          edit.accounts_ = known_;
          return;
        }
        // known_ is still the file as this process last saw it (the transaction holds lock_).
        apply(Missing(known_, edit.accounts_), Missing(edit.accounts_, known_));
      },
      {});
}

std::string AccountStore::FailureText(StoreResult result) const {
  switch (result) {
    case StoreResult::kDone:
      return {};
    case StoreResult::kUnreadable:
      return "账户存储 " + file_.string() +
             " 无法解析，已保持原样、未做任何更改；请修复或移走该文件后重试";
    case StoreResult::kNotWritten:
      break;
  }
  // kNotWritten falls through to here and uses the errno of the last failed write.
  return support::CannotWriteText(file_, write_error_.load());
}

}  // namespace ruda::accounts
