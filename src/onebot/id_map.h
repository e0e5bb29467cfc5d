#pragma once

// The id map of one bot: OneBot numbers users, groups and messages with integers, the platform
// names them with strings (openids, group openids, message ids). Each string gets a number on
// first sight, kept in an SQLite file so that it is the same after a restart, and found again
// both ways. User and group numbers live as long as the file; message numbers expire (by age
// and by count), so the file does not grow without bound and a number of an expired message
// simply reads as unknown.
//
// Numbers count up per kind and are never reused, not even after expiry: users and groups from
// 10001, messages from 1 (OneBot clients read message_id as a 32-bit integer, and JavaScript ones
// read every id as a double, so the numbers stay small).
//
// Thread safety: one connection per map, opened without SQLite's own locking, and every use of it
// under the map's mutex, so any thread may call any member. The lock is held for one statement
// or one short transaction, never across a callback.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace ruda::onebot {

enum class IdKind : int { kUser = 1, kGroup = 2, kMessage = 3 };

struct IdMapOptions {
  // A message number is forgotten this long after it was given.
  std::chrono::seconds message_lifetime = std::chrono::hours(72);
  // At most this many message numbers are kept; the oldest go first.
  std::int64_t max_messages = 200000;
  // Unix seconds now; the system clock when empty (tests inject their own).
  std::function<std::int64_t()> now;
};

class IdMap {
 public:
  // The file of the bot with this AppID under the run directory's main/ folder.
  static std::filesystem::path FileFor(const std::filesystem::path& main_dir,
                                       std::string_view app_id);

  // Opens (or creates) the map in file and drops expired message numbers. nullptr with error set
  // when the file cannot be opened or is not a map (a corrupt or foreign file is left as it is).
  static std::unique_ptr<IdMap> Open(const std::filesystem::path& file, std::string& error,
                                     IdMapOptions options = {});
  ~IdMap();
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;

  // The number of text, given now when text has none; 0 for an empty text or when the database
  // fails (LastError says why).
  std::int64_t Number(IdKind kind, std::string_view text);
  // The number text already has, 0 when none (nothing is stored).
  std::int64_t Find(IdKind kind, std::string_view text);
  // The text of a number; "" when unknown or expired.
  std::string Text(IdKind kind, std::int64_t number);
  // The numbers of a kind, lowest first, at most limit of them (the groups a bot knows).
  std::vector<std::int64_t> Numbers(IdKind kind, std::size_t limit = 10000);
  // Drops message numbers older than the lifetime and those beyond the count; how many went.
  // Number() calls it now and then by itself.
  std::int64_t ExpireMessages();

  std::string LastError() const;

 private:
  struct Statements;
  IdMap(sqlite3* db, IdMapOptions options);
  std::int64_t Now() const;
  bool Fail(const char* step);  // records the database's error; always false
  std::int64_t FindLocked(IdKind kind, std::string_view text);
  std::int64_t ExpireLocked();

  mutable std::mutex lock_;
  sqlite3* db_;
  IdMapOptions options_;
  std::unique_ptr<Statements> statements_;
  std::string last_error_;
  std::int64_t since_expiry_ = 0;  // message numbers given since the last expiry
};

}  // namespace ruda::onebot
