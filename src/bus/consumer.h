#pragma once

// The host's end of the bus: one member of the hosts' consumer group, reading the streams of its
// bots in batches (XREADGROUP) and acknowledging each entry (XACK) once it was delivered. Entries
// another member took and left unacknowledged for the idle time are claimed (XAUTOCLAIM) and
// delivered again; one that was delivered kMaxDeliveries times without an acknowledgement goes to
// the bot's dead-letter stream instead, with a log line. An entry this member still holds (handed
// over, not yet acknowledged: plug-ins behind) is never delivered here twice; the claims only keep
// it from the others.
//
// An entry larger than `max_entry_bytes` is never taken: Redis moves it to the dead-letter stream
// itself (a script reads and screens each batch), and the host logs its id and size.
//
// Every second the entries that every group of a stream has acknowledged are trimmed away (below
// the oldest entry still pending or not yet delivered), so the streams hold only what is still
// to be handled and a Redis that filled up makes room once the hosts have caught up. A member
// that stops cleanly leaves the group (XGROUP DELCONSUMER) unless it still holds entries, which
// then stay for the others to claim.
//
// One thread of its own owns the connection; deliver runs on it and must not block (it hands the
// batch on). Entries handed over and not yet acknowledged are bounded: past the bound reading
// pauses. Redis going away is logged once; the consumer reconnects every second and goes on
// where the group stands. Public members: any thread. Nothing throws.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bus/redis.h"
#include "support/log_limit.h"

namespace ruda::bus {

inline constexpr int kMaxDeliveries = 3;
// As large as a frame the host takes from any connection.
inline constexpr std::size_t kMaxEntryBytes = 4 << 20;

struct Entry {
  std::string appid;
  std::string id;  // the stream entry id
  std::string frame;
};

struct ConsumerOptions {
  BusOptions bus;
  std::string name;  // this member's name in the group (unique per process)
  std::size_t batch = 256;
  std::size_t in_flight_limit = 4096;
  std::size_t max_entry_bytes = kMaxEntryBytes;  // the fields of an entry together
  // The AppIDs whose streams are read; asked again on every round (accounts come and go).
  std::function<std::vector<std::string>()> appids;
  // A batch to deliver; each entry must later be passed to Ack (from any thread).
  std::function<void(std::vector<Entry>&& entries)> deliver;
  std::function<void(std::string line)> log;
};

struct ConsumerStats {
  std::uint64_t delivered = 0, acked = 0, claimed = 0, dead_letters = 0;
};

// The entries of an XREADGROUP reply ([[stream key, [[id, [field, value, …]], …]], …]), the
// stream's AppID standing in for a missing "appid" field.
std::vector<Entry> EntriesOfRead(const redisReply* reply);

class Consumer {
 public:
  explicit Consumer(ConsumerOptions options);
  ~Consumer();  // Stop()
  // Starts the thread (deliver may then run at once, so Start follows the construction).
  void Start();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The entries were delivered: they are acknowledged on the next round, together (the thread
  // is woken only when reading waits for them).
  void Ack(const Entry& entry);
  void Ack(std::span<const Entry> entries);
  // Stops reading, waits up to `drain` for the entries in flight to be acknowledged, sends the
  // acknowledgements and ends the thread. Unacknowledged entries stay pending for the others.
  void Stop(std::chrono::milliseconds drain = std::chrono::seconds(2));

  ConsumerStats stats() const;
  std::size_t in_flight() const { return in_flight_.load(); }

 private:
  void Run();
  void Round();
  void EnsureGroups(const std::vector<std::string>& appids);
  // False when it found nothing to deliver (the caller pauses).
  bool Read(const std::vector<std::string>& appids);
  void Reclaim(const std::vector<std::string>& appids);
  void Trim(const std::vector<std::string>& appids);
  void LeaveGroup();
  void FlushAcks();
  void Log(std::string line);
  // A Redis error reply to `what`, with its text; at most one line every ten seconds.
  void ReportError(std::string_view what, std::string_view text);
  // The entries a read or claim moved to the dead letters unread, one line each.
  void ReportOversized(const redisReply* oversized);
  // The streams of the bots, then their dead-letter streams.
  std::vector<std::string> ScreenKeys(const std::vector<std::string>& appids) const;

  const ConsumerOptions options_;
  const Keys keys_;
  Connection connection_;          // the thread's own
  std::set<std::string> grouped_;  // streams whose group exists (thread only)
  // Entries handed over and not yet acknowledged in Redis, as HeldKey (thread only).
  std::unordered_set<std::string> held_;
  std::chrono::steady_clock::time_point next_claim_{};
  std::chrono::steady_clock::time_point next_trim_{};
  bool reported_down_ = false;
  support::LogLimit error_log_{std::chrono::seconds(10)};  // thread only

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::string, std::vector<std::string>> acks_;  // entry ids by AppID
  bool stopping_ = false;                                 // no more reading
  bool drained_ = false;                                  // the thread ends
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::uint64_t> delivered_{0}, acked_{0}, claimed_{0}, dead_letters_{0};
  std::thread thread_;
};

// One member of the group, as Redis sees it.
struct MemberStatus {
  std::string name;
  long long pending = 0;  // entries it holds unacknowledged
  long long idle_ms = 0;  // since its last read or claim
};

// What `ruda status` shows of one bot's stream.
struct StreamStatus {
  std::string appid;
  std::string stream;          // the stream's key
  std::string dead_stream;     // the dead-letter stream's key
  long long length = 0;        // entries in the stream
  long long pending = 0;       // delivered to a host, not yet acknowledged
  long long consumers = 0;     // members of the group
  std::vector<MemberStatus> members;
  long long claims = 0;        // entries claimed from stalled members, over all hosts
  long long dead_letters = 0;  // entries in the dead-letter stream
};

// The bus state of the given bots' streams, in one round trip that waits at most `timeout` for
// the connection and for the answer; nullopt (with error) when Redis cannot be reached in time.
std::optional<std::vector<StreamStatus>> QueryStatus(
    const BusOptions& options, const std::vector<std::string>& appids, std::string* error,
    std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace ruda::bus
