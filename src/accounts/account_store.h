#pragma once

// The account store main/user.json: the durable part of every account (AppID, client secret,
// domain type, connection kind). Compact JSON in GBK:
//   {"List":[{"appid":"…","pwd":"<encoded secret>","type":"1","gettype":"0"},…]}
// or "{}" when there is no account. The file is replaced whole and atomically, readable by its
// owner only.
//
// Thread safety: every member may be called from any thread; saves are serialised, so the file
// always holds the table as one save saw it.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/bot_table.h"
#include "accounts/secret_codec.h"

namespace ruda::accounts {

struct StoredAccount {
  std::string appid;
  std::string secret;  // decoded; empty when its "pwd" failed the check tag
  int domain = 0;
  int kind = 0;

  bool operator==(const StoredAccount&) const = default;
};

class AccountStore {
 public:
  AccountStore(std::filesystem::path file, SecretCodec codec);

  // main/user.json under the run directory.
  static std::filesystem::path FileIn(const std::filesystem::path& run_dir);

  // The accounts of the file in order. A missing, empty or unparsable file gives none.
  std::vector<StoredAccount> Read() const;
  // The file's JSON text (UTF-8) for the accounts, and back. Unparsable text gives no account;
  // a "type" or "gettype" that is not a number reads as 0.
  std::string Format(const std::vector<StoredAccount>& accounts) const;
  std::vector<StoredAccount> Parse(std::string_view text) const;

  // Accounts that stay in the file without being in the table: those a stopped load did not
  // reach. Every save writes them after the table's records, leaving out any whose AppID the
  // table now holds. Replaces the previous list.
  void SetHeld(std::vector<StoredAccount> held);
  std::vector<StoredAccount> Held() const;

  // Rewrites the file from the table (then the held accounts). False when it cannot be written.
  bool Save(const BotTable& table);

  const std::filesystem::path& file() const { return file_; }
  const SecretCodec& codec() const { return codec_; }

 private:
  const std::filesystem::path file_;
  const SecretCodec codec_;
  mutable std::mutex lock_;  // guards held_ and orders saves
  std::vector<StoredAccount> held_;
};

}  // namespace ruda::accounts
