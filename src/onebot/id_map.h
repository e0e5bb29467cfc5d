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
// Lookups are served from memory where they can: a cache of the texts and numbers used lately
// stands in front of the file, both ways. A new number costs no commit on the caller's path:
// numbers are reserved in the file a block at a time before any of them is handed out (so a
// number is never handed out twice, not even after a crash), and new entries are written by the
// map's own thread in one transaction at most every flush_every. A crash loses at most the
// entries of that last moment: their texts get new numbers after the restart. A clean close
// writes everything and gives the unused rest of each block back, so numbers stay dense.
//
// Thread safety: any thread may call any member. One SQLite connection, opened without SQLite's
// own locking and used under the map's database mutex; the cache has a mutex of its own, held
// for memory work and for the lookups that miss the cache. No lock is held across a callback.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
  // New entries wait at most this long before they are written.
  std::chrono::milliseconds flush_every{50};
  // Numbers reserved in the file at a time, per kind.
  std::int64_t reserve_block = 256;
  // Entries kept in memory per kind and direction (twice this at most).
  std::size_t cache_size = 16384;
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
  // Drops message numbers older than the lifetime and those beyond the count; how many went
  // (-1 when the database fails). The map's thread calls it now and then by itself.
  std::int64_t ExpireMessages();
  // Writes every new entry now; false when the database fails (LastError says why).
  bool Flush();

  std::string LastError() const;

 private:
  struct Statements;
  struct Entry {
    IdKind kind;
    std::string text;
    std::int64_t number;
    std::int64_t seen;
  };
  // Recently used pairs of one kind, both ways, in two generations: when the newer is full it
  // becomes the older and the oldest go.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using NumberTable = std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>>;
  using TextTable = std::unordered_map<std::int64_t, std::string>;
  struct Cache {
    NumberTable numbers[2];
    TextTable texts[2];
  };
  struct Kind {
    std::int64_t next = 0;      // the next number to hand out
    std::int64_t reserved = 0;  // numbers below this are reserved in the file
    Cache cache;                // written entries
    // Entries handed out and not yet written, until they are.
    NumberTable unwritten_numbers;
    TextTable unwritten_texts;
  };

  IdMap(sqlite3* db, IdMapOptions options);
  std::int64_t Now() const;
  bool Fail(const char* step);  // records the database's error; always false
  Kind& KindOf(IdKind kind) { return kinds_[static_cast<int>(kind) - 1]; }
  // Under lock_: the cache's number for text, 0 when it has none (or an expired one).
  std::int64_t Cached(IdKind kind, std::string_view text);
  void Remember(IdKind kind, std::string text, std::int64_t number);
  // The same for both nodes of a pair taken out of the unwritten tables: they move into the
  // cache as they are, so a written entry costs no allocation.
  void Remember(IdKind kind, NumberTable::node_type number_node, TextTable::node_type text_node);
  // Under lock_: the newer generation becomes the older when it is full.
  void Rotate(Cache& cache);
  // Under db_lock_.
  bool LoadCounters();
  std::int64_t FindStored(IdKind kind, std::string_view text);
  bool Reserve(IdKind kind, std::int64_t bound);
  bool Write(const std::vector<Entry>& entries);
  std::int64_t ExpireStored();
  // Writes what waits and extends used-up reservations (taking both locks in turn), and expires
  // when asked or due.
  std::int64_t FlushPending(bool expire);  // how many expired; -1 when the database fails
  void FlushLoop();

  sqlite3* db_;
  IdMapOptions options_;
  std::unique_ptr<Statements> statements_;

  // Lock order: lock_ before db_lock_.
  mutable std::mutex lock_;
  Kind kinds_[3];
  std::vector<Entry> pending_;  // to write, in order
  std::int64_t since_expiry_ = 0;  // message numbers given since the last expiry
  std::int64_t expired_below_ = 0;  // message numbers below this are gone from the file
  bool stopping_ = false;
  std::condition_variable wake_;

  mutable std::mutex db_lock_;  // the connection, and last_error_
  std::string last_error_;
  std::thread flusher_;
};

}  // namespace ruda::onebot
