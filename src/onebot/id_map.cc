/*
 * Maps text ids of users, groups and messages to positive numbers and back, backed by an SQLite
 * file. New numbers come from a block reserved in the counters table ahead of time, so each number
 * is in the file's reservation before a caller sees it. Each new entry waits in pending_ and in
 * the unwritten maps until FlushPending writes a batch in one transaction; that runs on the
 * flusher thread, on a caller when too many entries wait, in Numbers, and at destruction. Lookups
 * try the unwritten maps, then a two-generation cache, then the file. lock_ guards the memory
 * state and db_lock_ the connection; when both are held, lock_ is always taken first. Message
 * numbers expire by age and by count, and expired_below_ hides every number under the oldest one
 * kept.
 */
#include "onebot/id_map.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace ruda::onebot {
namespace {

// ids is keyed by kind and text, and the unique index allows the reverse lookup by kind and
// number; counters holds the next unreserved number per kind.
constexpr const char* kSchema =
    // The map is the file's only user: no file lock is taken and dropped around every lookup.
    "PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS ids(kind INTEGER NOT NULL, text TEXT NOT NULL,"
    " number INTEGER NOT NULL, seen INTEGER NOT NULL, PRIMARY KEY(kind, text)) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX IF NOT EXISTS ids_by_number ON ids(kind, number);"
    "CREATE TABLE IF NOT EXISTS counters(kind INTEGER PRIMARY KEY, next INTEGER NOT NULL);";

// Expiry runs again after this many new message numbers.
constexpr std::int64_t kExpiryEvery = 4096;
// The map's thread writes early once this many entries wait; beyond kMostPending the caller that
// adds one writes them itself.
constexpr std::size_t kFlushEarly = 1024;
constexpr std::size_t kMostPending = 8192;

// Message numbers start at 1; user and group numbers start at 10001.
std::int64_t FirstNumber(IdKind kind) { return kind == IdKind::kMessage ? 1 : 10001; }

// A prepared statement, reset after every use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // A failed prepare leaves stmt_ null, which ok() reports.
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the bind.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(stmt_); }
  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // A NULL column comes back as an empty string.
    return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(stmt_, column));
  }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, whichever way it ends.
class Use {
 public:
  explicit Use(Statement& statement) : statement_(statement) {}
  ~Use() { statement_.Reset(); }
  Statement* operator->() { return &statement_; }

 private:
  Statement& statement_;
};

}  // namespace

// Prepared once on the map's connection and reused under db_lock_. raise only ever moves a counter
// up, through max, so a reservation never shrinks; give_back sets it outright and is used only at
// destruction.
struct IdMap::Statements {
  explicit Statements(sqlite3* db)
      : find_number(db, "SELECT number FROM ids WHERE kind=?1 AND text=?2"),
        find_text(db, "SELECT text FROM ids WHERE kind=?1 AND number=?2"),
        next(db, "SELECT next FROM counters WHERE kind=?1"),
        insert(db, "INSERT OR IGNORE INTO ids(kind, text, number, seen) VALUES(?1, ?2, ?3, ?4)"),
        raise(db,
              "INSERT INTO counters(kind, next) VALUES(?1, ?2)"
              " ON CONFLICT(kind) DO UPDATE SET next=max(next, excluded.next)"),
        give_back(db, "UPDATE counters SET next=?2 WHERE kind=?1"),
        begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT"),
        rollback(db, "ROLLBACK"),
        // In the order of the numbers, which is the order they were given in: the scan stops at
        // the first number still young enough instead of reading every row.
        expire_age(db,
                   "DELETE FROM ids WHERE kind=?1 AND number<coalesce((SELECT number FROM ids"
                   " WHERE kind=?1 AND seen>=?2 ORDER BY number LIMIT 1), 9223372036854775807)"),
        expire_count(db,
                     "DELETE FROM ids WHERE kind=?1 AND number<=(SELECT number FROM ids"
                     " WHERE kind=?1 ORDER BY number DESC LIMIT 1 OFFSET ?2)"),
        lowest(db, "SELECT min(number) FROM ids WHERE kind=?1") {}

  bool ok() const {
    for (const Statement* s : {&find_number, &find_text, &next, &insert, &raise, &give_back, &begin,
                               &commit, &rollback, &expire_age, &expire_count, &lowest}) {
      if (!s->ok()) return false;
    }
    return true;
  }

  Statement find_number, find_text, next, insert, raise, give_back, begin, commit, rollback,
      expire_age, expire_count, lowest;
};

std::filesystem::path IdMap::FileFor(const std::filesystem::path& main_dir,
                                     std::string_view app_id) {
  // For example, app id X gives main_dir/onebot_ids_X.db.
  return main_dir / ("onebot_ids_" + std::string(app_id) + ".db");
}

std::unique_ptr<IdMap> IdMap::Open(const std::filesystem::path& file, std::string& error,
                                   IdMapOptions options) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves serializing the connection to db_lock_.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = "cannot open the id map " + file.string() + ": " +
            (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to 2 s for a lock on the file before a statement fails as busy.
  sqlite3_busy_timeout(db, 2000);
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = "the id map " + file.string() +
            " is unusable: " + (message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  // From here on the destructor closes the connection; the flusher is not yet running, so nothing
  // is flushed or given back on these failures.
  std::unique_ptr<IdMap> map(new IdMap(db, std::move(options)));
  if (!map->statements_->ok()) {
    error = "the id map " + file.string() + " is unusable: " + sqlite3_errmsg(db);
    return nullptr;
  }
  // The first flush runs with expiry: it deletes stale messages and sets expired_below_ before any
  // lookup. Since next equals reserved after loading, it also reserves the first block of each
  // kind.
  if (!map->LoadCounters() || map->FlushPending(true) < 0) {
    error = "the id map " + file.string() + " is unusable: " + map->LastError();
    return nullptr;
  }
  // Started last, once the map is complete; the destructor joins it before anything it uses goes
  // away.
  map->flusher_ = std::thread([raw = map.get()] { raw->FlushLoop(); });
  return map;
}

IdMap::IdMap(sqlite3* db, IdMapOptions options)
    : db_(db), options_(std::move(options)), statements_(std::make_unique<Statements>(db)) {
  // At least 2 cache entries and a block of at least 1 number.
  options_.cache_size = std::max<std::size_t>(options_.cache_size, 2);
  options_.reserve_block = std::max<std::int64_t>(options_.reserve_block, 1);
  for (IdKind kind : {IdKind::kUser, IdKind::kGroup, IdKind::kMessage}) {
    // Start values, replaced by LoadCounters where the file has a counter.
    KindOf(kind).next = KindOf(kind).reserved = FirstNumber(kind);
  }
}

IdMap::~IdMap() {
  // The flusher stops without flushing; the final flush happens here, after the join.
  if (flusher_.joinable()) {
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    flusher_.join();
    // Everything handed out is written: the unused rest of each block goes back.
    if (FlushPending(false) >= 0) {
      std::lock_guard lock(lock_);
      std::lock_guard db(db_lock_);
      for (IdKind kind : {IdKind::kUser, IdKind::kGroup, IdKind::kMessage}) {
        if (KindOf(kind).reserved == KindOf(kind).next) continue;
        Use give_back(statements_->give_back);
        // Setting the counter to next lets the next run continue right after the last number
        // handed out.
        give_back->Bind(1, static_cast<std::int64_t>(kind)).Bind(2, KindOf(kind).next);
        give_back->Step();
      }
    }
  }
  statements_.reset();  // statements go before their connection
  sqlite3_close(db_);
}

std::int64_t IdMap::Now() const {
  // Seconds since the epoch, unless options_.now supplies the clock.
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IdMap::Fail(const char* step) {
  // Always returns false, so callers can end with "return Fail(...)" or "|| Fail(...)".
  last_error_ = std::string(step) + ": " + sqlite3_errmsg(db_);
  return false;
}

bool IdMap::LoadCounters() {
  std::lock_guard lock(lock_);
  std::lock_guard db(db_lock_);
  for (IdKind kind : {IdKind::kUser, IdKind::kGroup, IdKind::kMessage}) {
    Use next(statements_->next);
    next->Bind(1, static_cast<std::int64_t>(kind));
    const int rc = next->Step();
    if (rc == SQLITE_ROW) {
      // A stored counter below the start value is raised to it; a kind with no row keeps its start
      // value.
      KindOf(kind).next = KindOf(kind).reserved = std::max(next->Int(0), FirstNumber(kind));
    } else if (rc != SQLITE_DONE) {
      return Fail("next number");
    }
  }
  return true;
}

// Caller holds lock_. Returns 0 when nothing is cached. A hit in the older generation is copied
// into the newer one so it survives the next rotation. An expired message number answers 0 even
// while it is still cached.
std::int64_t IdMap::Cached(IdKind kind, std::string_view text) {
  Kind& k = KindOf(kind);
  if (const auto it = k.unwritten_numbers.find(text); it != k.unwritten_numbers.end()) {
    return it->second;
  }
  Cache& cache = k.cache;
  for (int generation = 0; generation < 2; ++generation) {
    const auto it = cache.numbers[generation].find(text);
    if (it == cache.numbers[generation].end()) continue;
    const std::int64_t number = it->second;
    if (kind == IdKind::kMessage && number < expired_below_) return 0;
    if (generation == 1) Remember(kind, std::string(text), number);
    return number;
  }
  return 0;
}

void IdMap::Rotate(Cache& cache) {
  // Rotation happens only when the newer generation is full. The older one is then discarded, so
  // each table holds at most twice cache_size entries per kind.
  if (cache.numbers[0].size() < options_.cache_size) return;
  cache.numbers[1] = std::move(cache.numbers[0]);
  cache.numbers[0].clear();
  cache.numbers[0].reserve(options_.cache_size);
  cache.texts[1] = std::move(cache.texts[0]);
  cache.texts[0].clear();
  cache.texts[0].reserve(options_.cache_size);
}

void IdMap::Remember(IdKind kind, std::string text, std::int64_t number) {
  Cache& cache = KindOf(kind).cache;
  Rotate(cache);
  // texts is keyed by number and numbers by text; both always gain the same pair.
  cache.texts[0][number] = text;
  cache.numbers[0][std::move(text)] = number;
}

// Reuses the nodes extracted from the unwritten maps, so the strings are moved and not copied
// again.
void IdMap::Remember(IdKind kind, NumberTable::node_type number_node,
                     TextTable::node_type text_node) {
  Cache& cache = KindOf(kind).cache;
  Rotate(cache);
  const std::int64_t number = number_node.mapped();
  // A key already in the newer generation keeps its slot and takes the new value from the returned
  // node.
  if (auto placed = cache.numbers[0].insert(std::move(number_node)); !placed.inserted) {
    placed.position->second = number;
  }
  if (auto placed = cache.texts[0].insert(std::move(text_node)); !placed.inserted) {
    placed.position->second = std::move(placed.node.mapped());
  }
}

// Caller holds db_lock_. Both "not stored" and a failed step give 0; a failure also records
// last_error_.
std::int64_t IdMap::FindStored(IdKind kind, std::string_view text) {
  Use find(statements_->find_number);
  find->Bind(1, static_cast<std::int64_t>(kind)).Bind(2, text);
  const int rc = find->Step();
  if (rc == SQLITE_ROW) return find->Int(0);
  if (rc != SQLITE_DONE) Fail("find");
  return 0;
}

// Caller holds db_lock_. Raises the file's counter to at least bound.
bool IdMap::Reserve(IdKind kind, std::int64_t bound) {
  Use raise(statements_->raise);
  raise->Bind(1, static_cast<std::int64_t>(kind)).Bind(2, bound);
  return raise->Step() == SQLITE_DONE || Fail("reserve");
}

// Never hands out a number: an empty text, an unknown one or an expired message gives 0.
std::int64_t IdMap::Find(IdKind kind, std::string_view text) {
  if (text.empty()) return 0;
  std::lock_guard lock(lock_);
  if (const std::int64_t cached = Cached(kind, text); cached != 0) return cached;
  std::int64_t stored = 0;
  {
    std::lock_guard db(db_lock_);
    stored = FindStored(kind, text);
  }
  if (stored == 0 || (kind == IdKind::kMessage && stored < expired_below_)) return 0;
  Remember(kind, std::string(text), stored);
  return stored;
}

// Returns the existing number or a new one, and 0 only for an empty text or a failed reservation.
std::int64_t IdMap::Number(IdKind kind, std::string_view text) {
  if (text.empty()) return 0;
  std::unique_lock lock(lock_);
  if (const std::int64_t cached = Cached(kind, text); cached != 0) return cached;
  Kind& k = KindOf(kind);
  {
    std::lock_guard db(db_lock_);
    const std::int64_t stored = FindStored(kind, text);
    if (stored != 0 && !(kind == IdKind::kMessage && stored < expired_below_)) {
      Remember(kind, std::string(text), stored);
      return stored;
    }
    // The number is in the file's reservation before anyone sees it.
    if (k.next >= k.reserved) {
      if (!Reserve(kind, k.next + options_.reserve_block)) return 0;
      k.reserved = k.next + options_.reserve_block;
    }
  }
  const std::int64_t number = k.next++;
  // The unwritten maps make the new number visible to Find and Text before it is written.
  k.unwritten_numbers.emplace(text, number);
  k.unwritten_texts.emplace(number, text);
  // seen is the creation time that age expiry compares against.
  pending_.push_back({kind, std::string(text), number, Now()});
  if (kind == IdKind::kMessage) ++since_expiry_;
  if (pending_.size() >= kFlushEarly || since_expiry_ >= kExpiryEvery) wake_.notify_one();
  // lock_ must be released first, because FlushPending takes it itself; the caller's return value
  // ignores how the flush went.
  if (pending_.size() >= kMostPending) {
    lock.unlock();
    FlushPending(false);
  }
  return number;
}

std::string IdMap::Text(IdKind kind, std::int64_t number) {
  std::lock_guard lock(lock_);
  Kind& k = KindOf(kind);
  // Zero, negative and not-yet-given numbers give an empty text without touching the file.
  if (number <= 0 || number >= k.next) return {};
  if (kind == IdKind::kMessage && number < expired_below_) return {};
  if (const auto it = k.unwritten_texts.find(number); it != k.unwritten_texts.end()) {
    return it->second;
  }
  for (int generation = 0; generation < 2; ++generation) {
    const auto it = k.cache.texts[generation].find(number);
    if (it == k.cache.texts[generation].end()) continue;
    std::string text = it->second;
    if (generation == 1) Remember(kind, text, number);
    return text;
  }
  std::string text;
  {
    std::lock_guard db(db_lock_);
    Use find(statements_->find_text);
    find->Bind(1, static_cast<std::int64_t>(kind)).Bind(2, number);
    const int rc = find->Step();
    if (rc == SQLITE_ROW) {
      text = find->Text(0);
    } else if (rc != SQLITE_DONE) {
      Fail("find text");
    }
  }
  // An empty result is not cached, so a later call asks the file again.
  if (!text.empty()) Remember(kind, text, number);
  return text;
}

// Caller holds db_lock_. All entries go in one transaction, and a failed insert or commit rolls
// back the whole batch. INSERT OR IGNORE silently skips an entry whose kind and text, or kind and
// number, is already stored.
bool IdMap::Write(const std::vector<Entry>& entries) {
  // The Use in the if's init statement resets begin as soon as the if statement ends.
  if (Use begin(statements_->begin); begin->Step() != SQLITE_DONE) return Fail("begin");
  bool ok = true;
  for (const Entry& entry : entries) {
    Use insert(statements_->insert);
    insert->Bind(1, static_cast<std::int64_t>(entry.kind))
        .Bind(2, entry.text)
        .Bind(3, entry.number)
        .Bind(4, entry.seen);
    if (insert->Step() != SQLITE_DONE) {
      ok = Fail("insert");
      break;
    }
  }
  if (ok) {
    Use commit(statements_->commit);
    if (commit->Step() != SQLITE_DONE) ok = Fail("commit");
  }
  if (!ok) {
    Use rollback(statements_->rollback);
    rollback->Step();
  }
  return ok;
}

// Caller holds db_lock_. Returns the number of message rows deleted, or -1 on failure. With Now()
// at 1000 and a lifetime count of 600, the cutoff for seen is 400.
std::int64_t IdMap::ExpireStored() {
  const auto k = static_cast<std::int64_t>(IdKind::kMessage);
  std::int64_t dropped = 0;
  {
    Use age(statements_->expire_age);
    age->Bind(1, k).Bind(2, Now() - options_.message_lifetime.count());
    if (age->Step() != SQLITE_DONE) {
      Fail("expire");
      return -1;
    }
    // sqlite3_changes64 counts the rows of the DELETE just stepped.
    dropped += sqlite3_changes64(db_);
  }
  {
    Use count(statements_->expire_count);
    count->Bind(1, k).Bind(2, options_.max_messages);
    if (count->Step() != SQLITE_DONE) {
      Fail("expire");
      return -1;
    }
    dropped += sqlite3_changes64(db_);
  }
  return dropped;
}

// Returns the rows expired (0 without expiry), or -1 when the write failed.
std::int64_t IdMap::FlushPending(bool expire) {
  std::vector<Entry> batch;
  std::vector<std::pair<IdKind, std::int64_t>> top_ups;
  // Entries stay findable as unwritten until the write is done.
  std::unique_lock db(db_lock_, std::defer_lock);
  {
    std::lock_guard lock(lock_);
    db.lock();  // in this order, so that writes of two flushes keep the order of the numbers
    // Taking the whole queue lets callers add new entries while this batch is written.
    batch.swap(pending_);
    // Expiry is forced once enough message numbers were given since the last run.
    expire = expire || since_expiry_ >= kExpiryEvery;
    if (expire) since_expiry_ = 0;
    // A block more than half used is extended here, off the callers' path.
    for (IdKind kind : {IdKind::kUser, IdKind::kGroup, IdKind::kMessage}) {
      const Kind& k = KindOf(kind);
      // A block is topped up once fewer than half of it remain: with a block of 100, when fewer
      // than 50 numbers are left, to next plus 100.
      if (k.reserved - k.next < (options_.reserve_block + 1) / 2) {
        top_ups.emplace_back(kind, k.next + options_.reserve_block);
      }
    }
  }
  bool ok = true;
  std::int64_t dropped = 0, lowest = 0;
  {
    if (!batch.empty()) ok = Write(batch);
    for (auto& [kind, bound] : top_ups) {
      // A failed top-up gets bound 0, which the max below ignores.
      if (!Reserve(kind, bound)) bound = 0;
    }
    if (ok && expire) {
      dropped = ExpireStored();
      Use low(statements_->lowest);
      low->Bind(1, static_cast<std::int64_t>(IdKind::kMessage));
      // min over no rows gives one NULL row, read as 0, which the check below treats as "no
      // message stored".
      if (dropped >= 0 && low->Step() == SQLITE_ROW) lowest = low->Int(0);
    }
    db.unlock();
  }
  std::lock_guard lock(lock_);
  for (const auto& [kind, bound] : top_ups) {
    KindOf(kind).reserved = std::max(KindOf(kind).reserved, bound);
  }
  if (!ok) {
    // Tried again next time; when that many wait, they are given up (their numbers stay unused).
    if (pending_.size() + batch.size() < 4 * kMostPending) {
      pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
      return -1;
    }
  }
  for (Entry& entry : batch) {
    Kind& k = KindOf(entry.kind);
    // Entries leave the unwritten maps either way; given-up entries are not cached either, so
    // their texts get new numbers later.
    auto number_node = k.unwritten_numbers.extract(entry.text);
    auto text_node = k.unwritten_texts.extract(entry.number);
    if (!ok) continue;
    if (!number_node.empty() && !text_node.empty()) {
      Remember(entry.kind, std::move(number_node), std::move(text_node));
    } else {
      Remember(entry.kind, std::move(entry.text), entry.number);
    }
  }
  if (!ok) return -1;
  if (expire && dropped >= 0) {
    // An empty table after expiry means every written message expired, so the floor becomes the
    // smallest message number still waiting, or next when none waits.
    if (lowest == 0) {
      // Nothing written is left: what still waits is all there is.
      lowest = KindOf(IdKind::kMessage).next;
      for (const Entry& entry : pending_) {
        if (entry.kind == IdKind::kMessage) lowest = std::min(lowest, entry.number);
      }
    }
    // expired_below_ only ever rises.
    expired_below_ = std::max(expired_below_, lowest);
  }
  return dropped;
}

// Wakes every flush_every, or early when Number signals. On stopping it returns without flushing,
// since the destructor does the final flush.
void IdMap::FlushLoop() {
  std::unique_lock lock(lock_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.flush_every, [this] {
      return stopping_ || pending_.size() >= kFlushEarly || since_expiry_ >= kExpiryEvery;
    });
    if (stopping_) return;
    // A wake with nothing to write and no expiry due goes straight back to waiting.
    if (pending_.empty() && since_expiry_ < kExpiryEvery) continue;
    lock.unlock();
    FlushPending(false);
    lock.lock();
  }
}

// Lists up to limit numbers of a kind, in ascending order; on a failure the numbers read so far
// are returned.
std::vector<std::int64_t> IdMap::Numbers(IdKind kind, std::size_t limit) {
  std::vector<std::int64_t> numbers;
  // Its result is ignored; entries that failed to write are missing from the list.
  FlushPending(false);  // what waits is listed too
  std::lock_guard db(db_lock_);
  // Rare (a client listing groups), so prepared here rather than kept.
  Statement list(db_, "SELECT number FROM ids WHERE kind=?1 ORDER BY number LIMIT ?2");
  if (!list.ok()) {
    Fail("list");
    return numbers;
  }
  list.Bind(1, static_cast<std::int64_t>(kind)).Bind(2, static_cast<std::int64_t>(limit));
  int rc = SQLITE_ROW;
  while ((rc = list.Step()) == SQLITE_ROW) numbers.push_back(list.Int(0));
  if (rc != SQLITE_DONE) Fail("list");
  return numbers;
}

// Forces expiry now and returns the rows dropped, or -1.
std::int64_t IdMap::ExpireMessages() { return FlushPending(true); }

bool IdMap::Flush() { return FlushPending(false) >= 0; }

std::string IdMap::LastError() const {
  // last_error_ is written by Fail while db_lock_ is held, so it is read under the same lock.
  std::lock_guard db(db_lock_);
  return last_error_;
}

}  // namespace ruda::onebot
