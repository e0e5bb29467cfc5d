#pragma once

// The account store main/user.json: the durable part of every account (AppID, client secret,
// domain type, connection kind). Compact JSON in GBK:
//   {"List":[{"appid":"…","pwd":"<encoded secret>","type":"1","gettype":"0"},…]}
// or "{}" when there is no account. Readable by its owner only.
//
// Several processes change the file (a running host, any number of `ruda account` commands), so
// every change is a transaction: an exclusive flock on main/user.json.lock, the file read as it is
// now, the one change applied, the file replaced atomically, the lock released. Accounts the change
// does not touch are written back exactly as they were read (their "pwd" text included). A file
// that holds text which is not an account store is never written over.
//
// Thread safety: every member may be called from any thread. No lock is held while the caller's
// functions run other than the store's own (they must not block on the network).

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/secret_codec.h"

namespace ruda::accounts {

struct StoredAccount {
  std::string appid;
  std::string secret;  // decoded; empty when its "pwd" failed the check tag
  int domain = 0;
  int kind = 0;

  bool operator==(const StoredAccount&) const = default;
};

enum class StoreResult {
  kDone,
  kUnreadable,  // the file holds something that is not an account store; it was left alone
  kNotWritten,  // the file (or its lock file) could not be written
};

// The file's accounts inside one transaction (AccountStore::Change).
class StoreEdit {
 public:
  const std::vector<StoredAccount>& accounts() const { return accounts_; }
  bool Contains(std::string_view appid) const;
  // Appends the account, its secret encoded.
  void Add(const StoredAccount& account);
  // Removes the first account with this AppID; false when there is none.
  bool Remove(std::string_view appid);

 private:
  friend class AccountStore;
  const SecretCodec* codec_ = nullptr;
  std::vector<StoredAccount> accounts_;
  std::vector<std::string> elements_;  // each account's JSON object as the file holds it
  bool changed_ = false;
  bool blank_ = false;  // the file was missing or held only white space
};

class AccountStore {
 public:
  AccountStore(std::filesystem::path file, SecretCodec codec);

  // main/user.json under the run directory.
  static std::filesystem::path FileIn(const std::filesystem::path& run_dir);

  // The accounts of the file in order: none for a missing or empty file, nullopt when the file
  // holds something else than an account store (it does not parse, its root is no object, or its
  // "List" is no array). What it read becomes the accounts this process knows (Follow).
  std::optional<std::vector<StoredAccount>> Read();
  // The file's JSON text (UTF-8) for the accounts, and back (nullopt as for Read).
  std::string Format(const std::vector<StoredAccount>& accounts) const;
  std::optional<std::vector<StoredAccount>> Parse(std::string_view text) const;

  // One transaction: change edits the file's accounts as they are now; when it changed them, the
  // file is replaced. committed runs after that succeeded (or nothing had to be written), still
  // inside the transaction. Neither runs when the file is unreadable.
  StoreResult Change(const std::function<void(StoreEdit&)>& change,
                     const std::function<void()>& committed = {});
  // What other processes changed since this one last read or changed the file: apply receives
  // the accounts that left the file and those that came (an account whose texts changed is in
  // both), inside a transaction that writes nothing. A file that is missing or empty while this
  // process knows accounts counts as unchanged.
  using FollowFn = std::function<void(const std::vector<StoredAccount>& gone,
                                      const std::vector<StoredAccount>& came)>;
  StoreResult Follow(const FollowFn& apply);

  // The operator's message for a failed result, naming the file.
  std::string FailureText(StoreResult result) const;

  const std::filesystem::path& file() const { return file_; }
  std::filesystem::path lock_file() const;
  const SecretCodec& codec() const { return codec_; }

 private:
  // Reads the file into edit; false when it is unreadable.
  bool Load(StoreEdit& edit) const;
  bool ParseInto(std::string_view text, StoreEdit& edit) const;
  StoreResult Transaction(const std::function<void(StoreEdit&)>& body,
                          const std::function<void()>& committed);

  const std::filesystem::path file_;
  const SecretCodec codec_;
  std::mutex lock_;                   // orders this process's transactions; guards known_
  std::vector<StoredAccount> known_;  // the file as this process last saw it
  std::atomic<int> write_error_{0};   // errno of the last write that failed, for FailureText
};

}  // namespace ruda::accounts
