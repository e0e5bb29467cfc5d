#include "onebot/id_map.h"

#include <sqlite3.h>

#include <utility>

namespace ruda::onebot {
namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS ids(kind INTEGER NOT NULL, text TEXT NOT NULL,"
    " number INTEGER NOT NULL, seen INTEGER NOT NULL, PRIMARY KEY(kind, text)) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX IF NOT EXISTS ids_by_number ON ids(kind, number);"
    "CREATE TABLE IF NOT EXISTS counters(kind INTEGER PRIMARY KEY, next INTEGER NOT NULL);";

// Expiry runs again after this many new message numbers.
constexpr std::int64_t kExpiryEvery = 4096;

std::int64_t FirstNumber(IdKind kind) { return kind == IdKind::kMessage ? 1 : 10001; }

// A prepared statement, reset after every use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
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
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(stmt_); }
  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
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

struct IdMap::Statements {
  explicit Statements(sqlite3* db)
      : find_number(db, "SELECT number FROM ids WHERE kind=?1 AND text=?2"),
        find_text(db, "SELECT text FROM ids WHERE kind=?1 AND number=?2"),
        next(db, "SELECT next FROM counters WHERE kind=?1"),
        insert(db, "INSERT INTO ids(kind, text, number, seen) VALUES(?1, ?2, ?3, ?4)"),
        count(db,
              "INSERT INTO counters(kind, next) VALUES(?1, ?2)"
              " ON CONFLICT(kind) DO UPDATE SET next=excluded.next"),
        begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT"),
        rollback(db, "ROLLBACK"),
        expire_age(db, "DELETE FROM ids WHERE kind=?1 AND seen<?2"),
        expire_count(db,
                     "DELETE FROM ids WHERE kind=?1 AND number<=(SELECT number FROM ids"
                     " WHERE kind=?1 ORDER BY number DESC LIMIT 1 OFFSET ?2)") {}

  bool ok() const {
    for (const Statement* s : {&find_number, &find_text, &next, &insert, &count, &begin, &commit,
                               &rollback, &expire_age, &expire_count}) {
      if (!s->ok()) return false;
    }
    return true;
  }

  Statement find_number, find_text, next, insert, count, begin, commit, rollback, expire_age,
      expire_count;
};

std::filesystem::path IdMap::FileFor(const std::filesystem::path& main_dir,
                                     std::string_view app_id) {
  return main_dir / ("onebot_ids_" + std::string(app_id) + ".db");
}

std::unique_ptr<IdMap> IdMap::Open(const std::filesystem::path& file, std::string& error,
                                   IdMapOptions options) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = "cannot open the id map " + file.string() + ": " +
            (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 2000);
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = "the id map " + file.string() +
            " is unusable: " + (message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<IdMap> map(new IdMap(db, std::move(options)));
  if (!map->statements_->ok()) {
    error = "the id map " + file.string() + " is unusable: " + sqlite3_errmsg(db);
    return nullptr;
  }
  {
    std::lock_guard lock(map->lock_);
    if (map->ExpireLocked() < 0) {
      error = "the id map " + file.string() + " is unusable: " + map->last_error_;
      return nullptr;
    }
  }
  return map;
}

IdMap::IdMap(sqlite3* db, IdMapOptions options)
    : db_(db), options_(std::move(options)), statements_(std::make_unique<Statements>(db)) {}

IdMap::~IdMap() {
  statements_.reset();  // statements go before their connection
  sqlite3_close(db_);
}

std::int64_t IdMap::Now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IdMap::Fail(const char* step) {
  last_error_ = std::string(step) + ": " + sqlite3_errmsg(db_);
  return false;
}

std::int64_t IdMap::FindLocked(IdKind kind, std::string_view text) {
  Use find(statements_->find_number);
  find->Bind(1, static_cast<std::int64_t>(kind)).Bind(2, text);
  const int rc = find->Step();
  if (rc == SQLITE_ROW) return find->Int(0);
  if (rc != SQLITE_DONE) Fail("find");
  return 0;
}

std::int64_t IdMap::Find(IdKind kind, std::string_view text) {
  if (text.empty()) return 0;
  std::lock_guard lock(lock_);
  return FindLocked(kind, text);
}

std::int64_t IdMap::Number(IdKind kind, std::string_view text) {
  if (text.empty()) return 0;
  std::lock_guard lock(lock_);
  if (const std::int64_t known = FindLocked(kind, text); known != 0) return known;

  const auto k = static_cast<std::int64_t>(kind);
  if (Use begin(statements_->begin); begin->Step() != SQLITE_DONE) {
    Fail("begin");
    return 0;
  }
  std::int64_t number = FirstNumber(kind);
  bool ok = true;
  {
    Use next(statements_->next);
    next->Bind(1, k);
    const int rc = next->Step();
    if (rc == SQLITE_ROW) {
      number = next->Int(0);
    } else if (rc != SQLITE_DONE) {
      ok = Fail("next number");
    }
  }
  if (ok) {
    Use insert(statements_->insert);
    insert->Bind(1, k).Bind(2, text).Bind(3, number).Bind(4, Now());
    if (insert->Step() != SQLITE_DONE) ok = Fail("insert");
  }
  if (ok) {
    Use count(statements_->count);
    count->Bind(1, k).Bind(2, number + 1);
    if (count->Step() != SQLITE_DONE) ok = Fail("count");
  }
  if (ok) {
    Use commit(statements_->commit);
    if (commit->Step() != SQLITE_DONE) ok = Fail("commit");
  }
  if (!ok) {
    Use rollback(statements_->rollback);
    rollback->Step();
    return 0;
  }
  if (kind == IdKind::kMessage && ++since_expiry_ >= kExpiryEvery) ExpireLocked();
  return number;
}

std::string IdMap::Text(IdKind kind, std::int64_t number) {
  std::lock_guard lock(lock_);
  Use find(statements_->find_text);
  find->Bind(1, static_cast<std::int64_t>(kind)).Bind(2, number);
  const int rc = find->Step();
  if (rc == SQLITE_ROW) return find->Text(0);
  if (rc != SQLITE_DONE) Fail("find text");
  return {};
}

std::int64_t IdMap::ExpireLocked() {
  since_expiry_ = 0;
  const auto k = static_cast<std::int64_t>(IdKind::kMessage);
  std::int64_t dropped = 0;
  {
    Use age(statements_->expire_age);
    age->Bind(1, k).Bind(2, Now() - options_.message_lifetime.count());
    if (age->Step() != SQLITE_DONE) {
      Fail("expire");
      return -1;
    }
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

std::vector<std::int64_t> IdMap::Numbers(IdKind kind, std::size_t limit) {
  std::vector<std::int64_t> numbers;
  std::lock_guard lock(lock_);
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

std::int64_t IdMap::ExpireMessages() {
  std::lock_guard lock(lock_);
  return ExpireLocked();
}

std::string IdMap::LastError() const {
  std::lock_guard lock(lock_);
  return last_error_;
}

}  // namespace ruda::onebot
