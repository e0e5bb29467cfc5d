/*
 * Keeps the records in a vector under a shared_mutex and writes each record's 1-based position
 * back into it whenever the order changes. Each change takes a new generation from a process-wide
 * counter while the unique lock is held and before records_ is modified. FindById compares that
 * generation with a per-thread cache to answer repeated lookups without the lock. Ids come from a
 * second process-wide counter, so a record's id stays the same while bot numbers shift.
 */
#include "accounts/bot_table.h"

#include <algorithm>

namespace ruda::accounts {
namespace {

// Both counters start at 1, so the zero defaults of FoundRecord never match a real id or
// generation, and a thread's first lookup always scans.
std::atomic<std::uint64_t> next_record_id{1};
std::atomic<std::uint64_t> next_generation{1};

// The record this thread found by id last, and the table generation it was found in.
struct FoundRecord {
  std::uint64_t generation = 0;
  std::uint64_t id = 0;
  std::weak_ptr<BotRecord> record;
};
// One cached entry per thread. The weak_ptr does not keep a removed record alive.
thread_local FoundRecord found_last;

}  // namespace

// The integers are cast unchanged, so a stored kind of 7 stays 7 and KindText shows it as
// "OpenClaw".
BotRecord::BotRecord(std::string appid_in, std::string secret_in, int domain_in, int kind_in)
    : id(next_record_id.fetch_add(1)),
      appid(std::move(appid_in)),
      secret(std::move(secret_in)),
      domain(static_cast<Domain>(domain_in)),
      kind(static_cast<ConnectionKind>(kind_in)) {}

std::string BotRecord::Text(BotText field) const {
  std::lock_guard lock(text_lock_);
  return texts_[static_cast<int>(field)];
}

void BotRecord::CopyText(BotText field, std::string* out) const {
  std::lock_guard lock(text_lock_);
  out->assign(texts_[static_cast<int>(field)]);
}

void BotRecord::SetText(BotText field, std::string value) {
  std::string old;
  {
    std::lock_guard lock(text_lock_);
    // The old text is swapped out so that it is freed after the lock is released. The version is
    // bumped while the lock is still held.
    old.swap(texts_[static_cast<int>(field)]);
    texts_[static_cast<int>(field)] = std::move(value);
    text_version_.fetch_add(1, std::memory_order_release);
  }
  // `old` is freed outside the lock.
}

BotTable::BotTable() : generation_(next_generation.fetch_add(1)) {}

BotPtr BotTable::Find(int bot_number) const {
  std::shared_lock lock(lock_);
  if (bot_number < 1 || bot_number > static_cast<int>(records_.size())) return nullptr;
  return records_[bot_number - 1];
}

BotPtr BotTable::FindByAppId(std::string_view appid) const {
  std::shared_lock lock(lock_);
  for (const auto& record : records_) {
    if (record->appid == appid) return record;
  }
  return nullptr;
}

BotPtr BotTable::FindById(std::uint64_t id) const {
  // Acquire: pairs with the release of a change, so a removal that has returned is seen here.
  if (found_last.id == id && found_last.generation == generation_.load(std::memory_order_acquire)) {
    // Listed in this very state of the table, so still listed (and held by it).
    if (BotPtr record = found_last.record.lock()) return record;
  }
  std::shared_lock lock(lock_);
  for (const auto& record : records_) {
    if (record->id == id) {
      // Relaxed is enough here: the generation changes only under the unique lock, and the shared
      // lock is held.
      found_last = {generation_.load(std::memory_order_relaxed), id, record};
      return record;
    }
  }
  return nullptr;
}

void BotTable::Changed() {
  generation_.store(next_generation.fetch_add(1), std::memory_order_release);
}

int BotTable::Append(BotPtr record) {
  std::unique_lock lock(lock_);
  Changed();
  records_.push_back(std::move(record));
  const int number = static_cast<int>(records_.size());
  records_.back()->bot_number = number;
  return number;
}

int BotTable::AppendIfAbsent(BotPtr record) {
  std::unique_lock lock(lock_);
  for (const auto& listed : records_) {
    // A duplicate returns 0 without a new generation, so the per-thread caches stay valid.
    if (listed->appid == record->appid) return 0;
  }
  Changed();
  records_.push_back(std::move(record));
  const int number = static_cast<int>(records_.size());
  records_.back()->bot_number = number;
  return number;
}

bool BotTable::RemoveById(std::uint64_t id) {
  BotPtr removed;
  {
    std::unique_lock lock(lock_);
    const auto it = std::find_if(records_.begin(), records_.end(),
                                 [id](const BotPtr& record) { return record->id == id; });
    if (it == records_.end()) return false;
    Changed();
    removed = std::move(*it);
    const auto index = records_.erase(it) - records_.begin();
    // Renumbers from the removed slot on: removing id X at number 2 of 4 turns numbers 3 and 4
    // into 2 and 3.
    for (auto i = index; i < static_cast<decltype(i)>(records_.size()); ++i) {
      records_[i]->bot_number = static_cast<int>(i) + 1;
    }
  }
  // Zeroed after the lock is released; threads still holding the BotPtr see 0.
  removed->bot_number = 0;
  return true;
}

bool BotTable::Remove(int bot_number) {
  BotPtr removed;
  {
    std::unique_lock lock(lock_);
    // An out-of-range number returns before Changed, so the generation is kept.
    if (bot_number < 1 || bot_number > static_cast<int>(records_.size())) return false;
    Changed();
    removed = std::move(records_[bot_number - 1]);
    records_.erase(records_.begin() + (bot_number - 1));
    for (std::size_t i = bot_number - 1; i < records_.size(); ++i) {
      records_[i]->bot_number = static_cast<int>(i) + 1;
    }
  }
  removed->bot_number = 0;
  return true;
}

int BotTable::Count() const {
  std::shared_lock lock(lock_);
  return static_cast<int>(records_.size());
}

std::vector<BotPtr> BotTable::Snapshot() const {
  std::shared_lock lock(lock_);
  return records_;
}

}  // namespace ruda::accounts
