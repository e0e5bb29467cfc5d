#pragma once

// The bot table: the ordered list of bot accounts. An account is named everywhere by its bot
// number, its 1-based position in the table. Records are shared (std::shared_ptr), so a thread that
// holds one keeps it valid even while the operator removes the account.
//
// Thread safety: the table is guarded by a shared lock; a record's numbers and flags are atomics
// and its texts are replaced whole under a small per-record lock. Any thread may use any operation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/bot_types.h"

namespace ruda::accounts {

// Text fields of a record, each replaced whole.
enum class BotText : int {
  kUserId = 0,  // "d.user.id" of READY, "id" of the bot information
  kSessionId,   // "d.session_id" of the last READY
  kToken,       // current access token: a secret, never logged
  kAvatar,
  kName,
  kGateway,    // the WebSocket address the account connects to
  kLastError,  // the last login or connection failure ("" until one happens), kept for status
  kCount_,
};

class BotRecord {
 public:
  BotRecord(std::string appid, std::string secret, int domain, int kind);

  // Fixed for the record's life.
  const std::uint64_t id;  // unique within the process, never reused (stable across renumbering)
  const std::string appid;
  const std::string secret;  // client secret: never logged
  const Domain domain;
  const ConnectionKind kind;

  std::string Text(BotText field) const;
  // The same written into *out, reusing its storage (no allocation once it is large enough).
  void CopyText(BotText field, std::string* out) const;
  void SetText(BotText field, std::string value);
  // Changes whenever a text is replaced. A copy taken after reading version v is current for as
  // long as TextVersion() still returns v, so a caller may keep it instead of copying again.
  std::uint64_t TextVersion() const { return text_version_.load(std::memory_order_acquire); }

  std::atomic<int> bot_number{0};          // 1-based position; 0 once removed
  std::atomic<int> token_lifetime{0};      // seconds, "expires_in" of the last token response
  std::atomic<int> heartbeat_interval{0};  // ms announced by the first Hello
  std::atomic<std::int64_t> last_seq{0};   // "s" of the last dispatch frame; 0 before the first
  std::atomic<ConnectionId> connection_id{0};  // 0 when none
  std::atomic<int> online{0};
  std::atomic<std::int64_t> received{0};
  std::atomic<std::int64_t> sent{0};

 private:
  mutable std::mutex text_lock_;
  std::string texts_[static_cast<int>(BotText::kCount_)];
  std::atomic<std::uint64_t> text_version_{0};
};

using BotPtr = std::shared_ptr<BotRecord>;

class BotTable {
 public:
  BotTable();

  // nullptr when bot_number is out of range.
  BotPtr Find(int bot_number) const;
  // Exact (case-sensitive) AppID match, nullptr when none.
  BotPtr FindByAppId(std::string_view appid) const;
  // By the record's stable id, nullptr when it was removed. Called for every event: while the
  // table has not changed since the calling thread last looked up this id, the answer comes from
  // that thread's memory of it, without the lock. A lookup that begins after a removal has
  // returned never finds the removed record.
  BotPtr FindById(std::uint64_t id) const;
  // Appends; sets and returns the record's bot number.
  int Append(BotPtr record);
  // Appends unless a record with the same AppID is listed (checked and appended under one lock);
  // the new bot number, or 0 when the AppID is taken.
  int AppendIfAbsent(BotPtr record);
  // Removes slot bot_number; the records behind it move forward and their bot numbers follow.
  // The removed record's bot number becomes 0. False when out of range.
  bool Remove(int bot_number);
  // Removes the record with this stable id wherever it stands now; false when it is not listed.
  bool RemoveById(std::uint64_t id);
  int Count() const;
  // The records in table order.
  std::vector<BotPtr> Snapshot() const;

 private:
  // A new generation; under the unique lock, before records_ changes.
  void Changed();

  mutable std::shared_mutex lock_;
  std::vector<BotPtr> records_;
  // Changes with every change of records_, under the unique lock; drawn from a counter shared by
  // every table, so a value never names another table's state.
  std::atomic<std::uint64_t> generation_;
};

}  // namespace ruda::accounts
