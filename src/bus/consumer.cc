#include "bus/consumer.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "support/strings.h"

namespace ruda::bus {
namespace {

using Clock = std::chrono::steady_clock;

// How long an idle round waits before it looks again; acknowledgements wait at most this long.
constexpr auto kWait = std::chrono::milliseconds(100);
// After a read that found nothing: the pause before the next (the read cannot block, see below).
constexpr auto kIdlePoll = std::chrono::milliseconds(20);
constexpr auto kReconnectPause = std::chrono::seconds(1);
constexpr int kClaimCount = 256;
// How often the handled entries of each stream are trimmed away.
constexpr auto kTrimPeriod = std::chrono::seconds(1);

// Shared by the read and the claim: an entry larger than ARGV[1] bytes is moved to its dead-letter
// stream inside Redis and acknowledged, so that the host never takes its body; the rest is
// returned. KEYS are the streams, then their dead-letter streams, in the same order.
constexpr std::string_view kScreenLua = R"lua(
local n = #KEYS / 2
local dead_of = {}
for i = 1, n do dead_of[KEYS[i]] = KEYS[n + i] end
local oversized = {}
local function screen(key, group, entries)
  local kept = {}
  for _, entry in ipairs(entries) do
    local fields = entry[2]
    local size = 0
    if fields then for _, v in ipairs(fields) do size = size + #v end end
    if size > tonumber(ARGV[1]) then
      local copy = {'XADD', dead_of[key], '*'}
      for _, v in ipairs(fields) do copy[#copy + 1] = v end
      for _, v in ipairs({'source_id', entry[1], 'reason', 'too_large', 'bytes', tostring(size)}) do
        copy[#copy + 1] = v
      end
      local moved = redis.pcall(unpack(copy))
      redis.call('XACK', key, group, entry[1])
      local failure = ''
      if type(moved) == 'table' and moved.err then failure = moved.err end
      oversized[#oversized + 1] = {key, entry[1], tostring(size), failure}
    else
      kept[#kept + 1] = entry
    end
  end
  return kept
end
)lua";

// ARGV: max bytes, group, consumer, count. XREADGROUP without BLOCK (a script cannot block):
// {{stream, entries}, …}, {oversized}.
constexpr std::string_view kReadLua = R"lua(
local args = {'XREADGROUP', 'GROUP', ARGV[2], ARGV[3], 'COUNT', ARGV[4], 'STREAMS'}
for i = 1, n do args[#args + 1] = KEYS[i] end
for i = 1, n do args[#args + 1] = '>' end
local reply = redis.call(unpack(args))
local out = {}
if reply then
  for _, stream in ipairs(reply) do out[#out + 1] = {stream[1], screen(stream[1], ARGV[2], stream[2])} end
end
return {out, oversized}
)lua";

// ARGV: max bytes, group, consumer, ids…; KEYS: the stream and its dead-letter stream. XCLAIM:
// {entries}, {oversized}.
constexpr std::string_view kClaimLua = R"lua(
local args = {'XCLAIM', KEYS[1], ARGV[2], ARGV[3], '0'}
for i = 4, #ARGV do args[#args + 1] = ARGV[i] end
return {screen(KEYS[1], ARGV[2], redis.call(unpack(args))), oversized}
)lua";

// KEYS[1]: a stream. Removes the entries that every group of the stream has acknowledged: those
// below both the oldest entry still pending and the first not yet delivered, in every group.
// Only commands that free memory, so it runs on a full Redis too.
constexpr std::string_view kTrimScript = R"lua(
local groups = redis.pcall('XINFO', 'GROUPS', KEYS[1])
if type(groups) ~= 'table' or groups.err or #groups == 0 then return 0 end
local function parse(id)
  local ms, seq = string.match(id, '^(%d+)-(%d+)$')
  return tonumber(ms), tonumber(seq)
end
local function less(a, b) return a[1] < b[1] or (a[1] == b[1] and a[2] < b[2]) end
local floor
for _, g in ipairs(groups) do
  local name, last
  for i = 1, #g, 2 do
    if g[i] == 'name' then name = g[i + 1] elseif g[i] == 'last-delivered-id' then last = g[i + 1] end
  end
  local ms, seq = parse(last)
  local keep = {ms, seq + 1}
  local pending = redis.call('XPENDING', KEYS[1], name)
  if pending[1] > 0 then
    local pms, pseq = parse(pending[2])
    if less({pms, pseq}, keep) then keep = {pms, pseq} end
  end
  if not floor or less(keep, floor) then floor = keep end
end
return redis.call('XTRIM', KEYS[1], 'MINID', string.format('%d-%d', floor[1], floor[2]))
)lua";

// KEYS[1]: a stream; ARGV: group, consumer. The member leaves the group only when it holds
// nothing: its pending entries would go with it and never be claimed. -1 when it stays.
constexpr std::string_view kLeaveScript = R"lua(
if #redis.call('XPENDING', KEYS[1], ARGV[1], '-', '+', 1, ARGV[2]) > 0 then return -1 end
return redis.call('XGROUP', 'DELCONSUMER', KEYS[1], ARGV[1], ARGV[2])
)lua";

const std::string& ReadScript() {
  static const std::string script = std::string(kScreenLua) + std::string(kReadLua);
  return script;
}
const std::string& ClaimScript() {
  static const std::string script = std::string(kScreenLua) + std::string(kClaimLua);
  return script;
}

// The value of a [field, value, …] array (an entry's fields, an XINFO record); null when absent.
const redisReply* FieldReply(const redisReply* fields, std::string_view name) {
  for (std::size_t i = 0; i + 1 < SizeOf(fields); i += 2) {
    if (TextOf(At(fields, i)) == name) return At(fields, i + 1);
  }
  return nullptr;
}
std::string FieldOf(const redisReply* fields, std::string_view name) {
  return std::string(TextOf(FieldReply(fields, name)));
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
      connection_(options_.bus.address) {}

void Consumer::Start() {
  std::lock_guard lock(lock_);
  if (!thread_.joinable() && !stopping_) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "bus-consume");
      Run();
    });
  }
}

Consumer::~Consumer() { Stop(std::chrono::milliseconds(0)); }

void Consumer::Log(std::string line) {
  if (options_.log) options_.log(std::move(line));
}

void Consumer::Ack(const Entry& entry) { Ack(std::span<const Entry>(&entry, 1)); }

void Consumer::Ack(std::span<const Entry> entries) {
  if (entries.empty()) return;
  bool wake = false;
  {
    std::lock_guard lock(lock_);
    for (const Entry& entry : entries) acks_[entry.appid].push_back(entry.id);
    // Under the lock, so that a reader that saw the bound reached and found no acknowledgement
    // yet is waiting by now, and is woken. Otherwise they go with the next round: no wake-up
    // per entry.
    const std::size_t before = in_flight_.fetch_sub(entries.size());
    wake = stopping_ || before >= options_.in_flight_limit;
  }
  if (wake) wake_.notify_all();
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
        wake_.wait_for(lock, kWait,
                       [&] { return drained_ || !acks_.empty(); });
        continue;
      }
      Round();
    } catch (...) {
      support::ReportCaught([this](std::string line) { Log(std::move(line)); }, "总线消费出错：");
    }
  }
  // One more try when Redis was away at the last look (it may be back by now): a stop that skips
  // this leaves the member in the group and its acknowledgements unsent.
  if (connection_.connected() || connection_.Ensure()) {
    FlushAcks();
    LeaveGroup();
  }
}

void Consumer::Round() {
  FlushAcks();
  const std::vector<std::string> appids =
      options_.appids ? options_.appids() : std::vector<std::string>{};
  if (appids.empty()) {
    std::unique_lock lock(lock_);
    wake_.wait_for(lock, kWait, [&] { return stopping_; });
    return;
  }
  EnsureGroups(appids);
  if (Clock::now() >= next_claim_) {
    Reclaim(appids);
    next_claim_ = Clock::now() + std::max<std::chrono::milliseconds>(
                                     options_.bus.claim_idle / 4, std::chrono::milliseconds(250));
  }
  if (Clock::now() >= next_trim_) {
    Trim(appids);
    next_trim_ = Clock::now() + kTrimPeriod;
  }
  if (in_flight_.load() >= options_.in_flight_limit) {
    std::unique_lock lock(lock_);
    wake_.wait_for(lock, kWait,
                   [&] { return stopping_ || !acks_.empty(); });
    return;
  }
  if (!Read(appids)) {
    std::unique_lock lock(lock_);
    wake_.wait_for(lock, kIdlePoll, [&] { return stopping_; });
  }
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

std::vector<std::string> Consumer::ScreenKeys(const std::vector<std::string>& appids) const {
  std::vector<std::string> keys;
  for (const std::string& appid : appids) keys.push_back(keys_.Stream(appid));
  for (const std::string& appid : appids) keys.push_back(keys_.DeadLetters(appid));
  return keys;
}

void Consumer::ReportOversized(const redisReply* oversized) {
  for (std::size_t i = 0; i < SizeOf(oversized); ++i) {
    const redisReply* item = At(oversized, i);
    const std::string key(TextOf(At(item, 0)));
    const std::string dead = keys_.DeadLetters(key.substr(key.rfind(':') + 1));
    const std::string_view failure = TextOf(At(item, 3));
    dead_letters_.fetch_add(1);
    Log("事件 " + std::string(TextOf(At(item, 1))) + "（" + key + "）有 " +
        std::string(TextOf(At(item, 2))) + " 字节，超过 " + std::to_string(options_.max_entry_bytes) +
        " 字节的上限，未读取即" +
        (failure.empty() ? "移入死信流 " + dead
                         : "确认跳过（无法移入死信流：" + std::string(failure) + "）"));
  }
}

bool Consumer::Read(const std::vector<std::string>& appids) {
  Reply reply = connection_.Script(
      ReadScript(), ScreenKeys(appids),
      {std::to_string(options_.max_entry_bytes), options_.bus.group, options_.name,
       std::to_string(options_.batch)});
  if (!reply) return false;
  if (IsError(reply.get())) {
    // A Redis that lost its data (restarted without persistence) lost the groups too.
    if (TextOf(reply.get()).find("NOGROUP") != std::string_view::npos) grouped_.clear();
    ReportError("读取", TextOf(reply.get()));
    return false;
  }
  ReportOversized(At(reply.get(), 1));
  // The read script answers the XREADGROUP reply and, beside it, what it dead-lettered unread.
  std::vector<Entry> entries = EntriesOfRead(At(reply.get(), 0));
  if (entries.empty()) return SizeOf(At(reply.get(), 1)) > 0;
  for (const Entry& entry : entries) held_.insert(HeldKey(entry.appid, entry.id));
  in_flight_.fetch_add(entries.size());
  delivered_.fetch_add(entries.size());
  if (options_.deliver) options_.deliver(std::move(entries));
  return true;
}

void Consumer::ReportError(std::string_view what, std::string_view text) {
  if (auto line = error_log_.Line("Redis 拒绝了总线" + std::string(what) + "（" +
                                  std::string(text) + "）")) {
    Log(std::move(*line));
  }
}

void Consumer::Trim(const std::vector<std::string>& appids) {
  std::vector<std::vector<std::string>> commands;
  for (const std::string& appid : appids) {
    commands.push_back({"EVAL", std::string(kTrimScript), "1", keys_.Stream(appid)});
  }
  for (const Reply& reply : connection_.Pipeline(commands)) {
    if (IsError(reply.get())) ReportError("清理", TextOf(reply.get()));
  }
}

void Consumer::LeaveGroup() {
  std::size_t stayed = 0;
  for (const std::string& stream : grouped_) {
    Reply reply = connection_.Script(kLeaveScript, {stream}, {options_.bus.group, options_.name});
    if (!reply || IsError(reply.get()) || IntegerOf(reply.get()) < 0) ++stayed;
  }
  if (grouped_.empty()) return;
  Log(stayed == 0 ? "已离开消费组 " + options_.bus.group + "（成员 " + options_.name + "）"
                  : "成员 " + options_.name + " 在 " + std::to_string(stayed) +
                        " 个流中仍有未确认的事件，留在消费组 " + options_.bus.group +
                        " 中，由其他主机接管");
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
    std::vector<std::string> take{std::to_string(options_.max_entry_bytes), options_.bus.group,
                                  options_.name};
    const std::size_t fixed = take.size();
    for (std::size_t i = 0; i < SizeOf(ids); ++i) {
      const std::string_view id = TextOf(At(ids, i));
      if (!id.empty() && !held_.contains(HeldKey(appid, id))) take.emplace_back(id);
    }
    if (take.size() == fixed) continue;
    Reply taken = connection_.Script(ClaimScript(), ScreenKeys({appid}), take);
    if (!taken || IsError(taken.get())) {
      if (taken) ReportError("接管", TextOf(taken.get()));
      continue;
    }
    ReportOversized(At(taken.get(), 1));
    std::vector<Entry> claimed;
    AppendEntries(At(taken.get(), 0), appid, claimed);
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
    const redisReply* members = replies[i * 5 + 2].get();
    s.consumers = static_cast<long long>(SizeOf(members));
    for (std::size_t m = 0; m < SizeOf(members); ++m) {
      const redisReply* fields = At(members, m);
      s.members.push_back(MemberStatus{FieldOf(fields, "name"),
                                       IntegerOf(FieldReply(fields, "pending")),
                                       IntegerOf(FieldReply(fields, "idle"))});
    }
    s.claims = IntegerOf(replies[i * 5 + 3].get());
    s.dead_letters = IntegerOf(replies[i * 5 + 4].get());
    status.push_back(std::move(s));
  }
  return status;
}

}  // namespace ruda::bus
