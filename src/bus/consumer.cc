#include "bus/consumer.h"

#include <cstdio>
#include <exception>

namespace ruda::bus {
namespace {

using Clock = std::chrono::steady_clock;

// How long one XREADGROUP waits for new entries; acknowledgements wait at most this long.
constexpr int kBlockMs = 100;
constexpr auto kReconnectPause = std::chrono::seconds(1);
constexpr int kClaimCount = 256;

// The field value of an entry's [field, value, …] array.
std::string FieldOf(const redisReply* fields, std::string_view name) {
  for (std::size_t i = 0; i + 1 < SizeOf(fields); i += 2) {
    if (TextOf(At(fields, i)) == name) return std::string(TextOf(At(fields, i + 1)));
  }
  return {};
}

// [[id, [field, value, …]], …] as entries; entries whose body was trimmed away (nil) are skipped.
void AppendEntries(const redisReply* list, std::string_view fallback_appid,
                   std::vector<Entry>& out) {
  for (std::size_t i = 0; i < SizeOf(list); ++i) {
    const redisReply* item = At(list, i);
    const redisReply* fields = At(item, 1);
    if (SizeOf(item) < 2 || IsNil(fields)) continue;
    Entry entry;
    entry.id = std::string(TextOf(At(item, 0)));
    entry.appid = FieldOf(fields, "appid");
    if (entry.appid.empty()) entry.appid = std::string(fallback_appid);
    entry.frame = FieldOf(fields, "frame");
    out.push_back(std::move(entry));
  }
}

std::string HeldKey(std::string_view appid, std::string_view id) {
  std::string key;
  key.reserve(appid.size() + 1 + id.size());
  key.append(appid).append(1, '\n').append(id);
  return key;
}

}  // namespace

std::vector<Entry> EntriesOfRead(const redisReply* reply) {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < SizeOf(reply); ++i) {
    const redisReply* stream = At(reply, i);
    const std::string_view key = TextOf(At(stream, 0));
    const std::string_view appid = key.substr(key.rfind(':') + 1);
    AppendEntries(At(stream, 1), appid, entries);
  }
  return entries;
}

Consumer::Consumer(ConsumerOptions options)
    : options_(std::move(options)),
      keys_{options_.bus.address.prefix},
      connection_(options_.bus.address) {
  // A blocking read needs its block time on top of the usual reply time.
  connection_.SetTimeout(std::chrono::seconds(5) + std::chrono::milliseconds(kBlockMs));
}

void Consumer::Start() {
  std::lock_guard lock(lock_);
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { Run(); });
}

Consumer::~Consumer() { Stop(std::chrono::milliseconds(0)); }

void Consumer::Log(std::string line) {
  if (options_.log) options_.log(std::move(line));
}

void Consumer::Ack(const Entry& entry) {
  {
    std::lock_guard lock(lock_);
    acks_[entry.appid].push_back(entry.id);
  }
  in_flight_.fetch_sub(1);
  wake_.notify_all();
}

void Consumer::Stop(std::chrono::milliseconds drain) {
  {
    std::lock_guard lock(lock_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    if (!thread_.joinable()) return;
  }
  wake_.notify_all();
  // The thread flushes the acknowledgements that arrive while the entries in flight drain.
  const auto deadline = Clock::now() + drain;
  while (in_flight_.load() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(lock_);
    drained_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

ConsumerStats Consumer::stats() const {
  return ConsumerStats{delivered_.load(), acked_.load(), claimed_.load(), dead_letters_.load()};
}

void Consumer::Run() {
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(lock_);
      stopping = stopping_;
      if (drained_) break;
    }
    try {
      if (!connection_.Ensure()) {
        if (!reported_down_) Log("Redis 不可用（" + connection_.error() + "），每秒重试");
        reported_down_ = true;
        std::unique_lock lock(lock_);
        wake_.wait_for(lock, kReconnectPause, [&] { return drained_; });
        continue;
      }
      if (reported_down_) Log("Redis 已连接，继续消费");
      reported_down_ = false;
      if (stopping) {
        FlushAcks();
        std::unique_lock lock(lock_);
        wake_.wait_for(lock, std::chrono::milliseconds(kBlockMs),
                       [&] { return drained_ || !acks_.empty(); });
        continue;
      }
      Round();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bus consumer: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "bus consumer failed\n");
    }
  }
  if (connection_.connected()) FlushAcks();
}

void Consumer::Round() {
  FlushAcks();
  const std::vector<std::string> appids =
      options_.appids ? options_.appids() : std::vector<std::string>{};
  if (appids.empty()) {
    std::unique_lock lock(lock_);
    wake_.wait_for(lock, std::chrono::milliseconds(kBlockMs), [&] { return stopping_; });
    return;
  }
  EnsureGroups(appids);
  if (Clock::now() >= next_claim_) {
    Reclaim(appids);
    next_claim_ = Clock::now() + std::max<std::chrono::milliseconds>(
                                     options_.bus.claim_idle / 4, std::chrono::milliseconds(250));
  }
  if (in_flight_.load() >= options_.in_flight_limit) {
    std::unique_lock lock(lock_);
    wake_.wait_for(lock, std::chrono::milliseconds(kBlockMs),
                   [&] { return stopping_ || !acks_.empty(); });
    return;
  }
  Read(appids);
}

void Consumer::EnsureGroups(const std::vector<std::string>& appids) {
  for (const std::string& appid : appids) {
    const std::string stream = keys_.Stream(appid);
    if (grouped_.count(stream)) continue;
    // From the start of the stream: what receivers appended before any host ran is delivered.
    Reply reply =
        connection_.Command({"XGROUP", "CREATE", stream, options_.bus.group, "0", "MKSTREAM"});
    if (!reply) return;
    if (IsError(reply.get()) && !TextOf(reply.get()).starts_with("BUSYGROUP")) {
      Log("无法创建消费组 " + stream + "：" + std::string(TextOf(reply.get())));
      continue;
    }
    grouped_.insert(stream);
  }
}

void Consumer::Read(const std::vector<std::string>& appids) {
  std::vector<std::string> argv{"XREADGROUP",
                                "GROUP",
                                options_.bus.group,
                                options_.name,
                                "COUNT",
                                std::to_string(options_.batch),
                                "BLOCK",
                                std::to_string(kBlockMs),
                                "STREAMS"};
  for (const std::string& appid : appids) argv.push_back(keys_.Stream(appid));
  for (std::size_t i = 0; i < appids.size(); ++i) argv.emplace_back(">");
  Reply reply = connection_.Command(argv);
  if (!reply) return;
  if (IsError(reply.get())) {
    // A Redis that lost its data (restarted without persistence) lost the groups too.
    if (TextOf(reply.get()).starts_with("NOGROUP")) grouped_.clear();
    return;
  }
  std::vector<Entry> entries = EntriesOfRead(reply.get());
  if (entries.empty()) return;
  for (const Entry& entry : entries) held_.insert(HeldKey(entry.appid, entry.id));
  in_flight_.fetch_add(entries.size());
  delivered_.fetch_add(entries.size());
  if (options_.deliver) options_.deliver(std::move(entries));
}

void Consumer::Reclaim(const std::vector<std::string>& appids) {
  const std::string idle = std::to_string(options_.bus.claim_idle.count());
  for (const std::string& appid : appids) {
    const std::string stream = keys_.Stream(appid);
    // First the ids alone (JUSTID counts no delivery): an entry this member still holds stays
    // where it is, only kept from the others; the rest are taken with their bodies, which counts
    // the delivery.
    Reply reply =
        connection_.Command({"XAUTOCLAIM", stream, options_.bus.group, options_.name, idle, "0-0",
                             "COUNT", std::to_string(kClaimCount), "JUSTID"});
    if (!reply || IsError(reply.get())) continue;
    const redisReply* ids = At(reply.get(), 1);
    std::vector<std::string> take{"XCLAIM", stream, options_.bus.group, options_.name, "0"};
    const std::size_t fixed = take.size();
    for (std::size_t i = 0; i < SizeOf(ids); ++i) {
      const std::string_view id = TextOf(At(ids, i));
      if (!id.empty() && !held_.contains(HeldKey(appid, id))) take.emplace_back(id);
    }
    if (take.size() == fixed) continue;
    Reply taken = connection_.Command(take);
    if (!taken || IsError(taken.get())) continue;
    std::vector<Entry> claimed;
    AppendEntries(taken.get(), appid, claimed);
    if (claimed.empty()) continue;
    // How often each was delivered, this claim included.
    std::vector<std::vector<std::string>> queries;
    for (const Entry& entry : claimed) {
      queries.push_back({"XPENDING", stream, options_.bus.group, entry.id, entry.id, "1"});
    }
    std::vector<Reply> counts = connection_.Pipeline(queries);
    if (counts.size() != claimed.size()) return;
    std::vector<Entry> again;
    std::vector<std::vector<std::string>> moves;
    for (std::size_t i = 0; i < claimed.size(); ++i) {
      const long long deliveries = IntegerOf(At(At(counts[i].get(), 0), 3));
      Entry& entry = claimed[i];
      if (deliveries <= kMaxDeliveries) {
        again.push_back(std::move(entry));
        continue;
      }
      moves.push_back({"XADD", keys_.DeadLetters(appid), "*", "appid", entry.appid, "frame",
                       entry.frame, "source_id", entry.id, "deliveries",
                       std::to_string(deliveries - 1)});
      moves.push_back({"XACK", stream, options_.bus.group, entry.id});
      Log("事件 " + entry.id + "（机器人 " + appid + "）已投递 " + std::to_string(kMaxDeliveries) +
          " 次仍未确认，移入死信流 " + keys_.DeadLetters(appid));
    }
    if (!moves.empty()) {
      connection_.Pipeline(moves);
      dead_letters_.fetch_add(moves.size() / 2);
    }
    if (again.empty()) continue;
    connection_.Command({"INCRBY", keys_.Claims(appid), std::to_string(again.size())});
    claimed_.fetch_add(again.size());
    Log("接管了停滞的 " + std::to_string(again.size()) + " 个事件（机器人 " + appid + "）");
    for (const Entry& entry : again) held_.insert(HeldKey(entry.appid, entry.id));
    in_flight_.fetch_add(again.size());
    delivered_.fetch_add(again.size());
    if (options_.deliver) options_.deliver(std::move(again));
  }
}

void Consumer::FlushAcks() {
  std::map<std::string, std::vector<std::string>> acks;
  {
    std::lock_guard lock(lock_);
    acks.swap(acks_);
  }
  if (acks.empty()) return;
  std::vector<std::vector<std::string>> commands;
  std::size_t count = 0;
  for (auto& [appid, ids] : acks) {
    std::vector<std::string> argv{"XACK", keys_.Stream(appid), options_.bus.group};
    count += ids.size();
    // Done here either way: an acknowledgement that does not reach Redis leaves the entry to a
    // claim, as any unacknowledged one.
    for (const std::string& id : ids) held_.erase(HeldKey(appid, id));
    argv.insert(argv.end(), std::make_move_iterator(ids.begin()),
                std::make_move_iterator(ids.end()));
    commands.push_back(std::move(argv));
  }
  if (connection_.Pipeline(commands).size() == commands.size()) {
    acked_.fetch_add(count);
  }
  // Otherwise the entries stay pending and are claimed and delivered again: at least once.
}

std::optional<std::vector<StreamStatus>> QueryStatus(const BusOptions& options,
                                                     const std::vector<std::string>& appids,
                                                     std::string* error,
                                                     std::chrono::milliseconds timeout) {
  Connection connection(options.address, timeout);
  const Keys keys{options.address.prefix};
  std::vector<std::vector<std::string>> commands;
  for (const std::string& appid : appids) {
    const std::string stream = keys.Stream(appid);
    commands.push_back({"XLEN", stream});
    commands.push_back({"XPENDING", stream, options.group});
    commands.push_back({"XINFO", "CONSUMERS", stream, options.group});
    commands.push_back({"GET", keys.Claims(appid)});
    commands.push_back({"XLEN", keys.DeadLetters(appid)});
  }
  std::vector<Reply> replies = connection.Pipeline(commands);
  if (replies.size() != commands.size()) {
    if (error) *error = connection.error();
    return std::nullopt;
  }
  std::vector<StreamStatus> status;
  for (std::size_t i = 0; i < appids.size(); ++i) {
    StreamStatus s;
    s.appid = appids[i];
    s.stream = keys.Stream(appids[i]);
    s.dead_stream = keys.DeadLetters(appids[i]);
    s.length = IntegerOf(replies[i * 5].get());
    // A stream without the group yet answers with an error: nothing pending, no consumers.
    s.pending = IsError(replies[i * 5 + 1].get()) ? 0 : IntegerOf(At(replies[i * 5 + 1].get(), 0));
    s.consumers = static_cast<long long>(SizeOf(replies[i * 5 + 2].get()));
    s.claims = IntegerOf(replies[i * 5 + 3].get());
    s.dead_letters = IntegerOf(replies[i * 5 + 4].get());
    status.push_back(std::move(s));
  }
  return status;
}

}  // namespace ruda::bus
