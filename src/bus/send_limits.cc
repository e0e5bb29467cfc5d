/*
 * Takes send tokens from buckets kept in Redis, using one Lua script that either takes a token
 * from every bucket of a target or returns how long to wait. BucketsOf turns a target into bucket
 * keys with their rate, burst and lifetime. Acquire passes these as three script arguments per key
 * and sleeps and retries until it gets the tokens or the wait bound would pass. BackOff writes a
 * hold time into the rate buckets alone. Both borrow a connection from a small mutex-guarded idle
 * list and hand it back when done.
 */
#include "bus/send_limits.h"

#include <algorithm>
#include <thread>

namespace ruda::bus {
namespace {

// KEYS: the buckets. ARGV: rate (tokens/s), burst and lifetime (ms) of each bucket in turn.
// Returns 0 when a token of every bucket was taken, else the milliseconds to wait before asking
// again, or -1 when a bucket that never refills is empty. A bucket's "hold" (a time in ms) keeps
// it closed until then.
constexpr std::string_view kTakeScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local wait = 0
local tokens = {}
for i, key in ipairs(KEYS) do
  local rate = tonumber(ARGV[3 * i - 2])
  local burst = tonumber(ARGV[3 * i - 1])
  local h = redis.call('HMGET', key, 'tokens', 'ts', 'hold')
  local have = tonumber(h[1]) or burst
  local ts = tonumber(h[2]) or now
  local hold = tonumber(h[3]) or 0
  if rate > 0 then have = math.min(burst, have + (now - ts) * rate / 1000) end
  tokens[i] = have
  if hold > now then
    wait = math.max(wait, hold - now)
  elseif have < 1 then
    if rate <= 0 then return -1 end
    wait = math.max(wait, math.ceil((1 - have) * 1000 / rate))
  end
end
if wait > 0 then return wait end
for i, key in ipairs(KEYS) do
  redis.call('HSET', key, 'tokens', tostring(tokens[i] - 1), 'ts', now)
  redis.call('PEXPIRE', key, ARGV[3 * i])
end
return 0
)lua";

// KEYS: the buckets to hold; ARGV[1]: for how many ms.
constexpr std::string_view kHoldScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
for _, key in ipairs(KEYS) do
  redis.call('HSET', key, 'hold', now + tonumber(ARGV[1]))
  if redis.call('PTTL', key) < tonumber(ARGV[1]) then
    redis.call('PEXPIRE', key, tonumber(ARGV[1]) + 60000)
  end
end
return 0
)lua";

// Rate buckets expire a minute after their last take; a missing hash reads as a full bucket, so
// nothing is lost.
constexpr auto kRateLifetime = std::chrono::minutes(1);
// At most this many connections are kept for reuse; any returned beyond that are destroyed.
constexpr std::size_t kIdleConnections = 8;

}  // namespace

SendLimits::SendLimits(BusOptions options)
    : options_(std::move(options)), keys_{options_.address.prefix} {}

SendLimits::~SendLimits() = default;

std::vector<SendLimits::Bucket> SendLimits::BucketsOf(const SendTarget& target,
                                                      bool rate_only) const {
  std::vector<Bucket> buckets;
  if (!target.channel.empty()) {
    // Burst equals the rate, so a channel may send 5 at once, then one every 200 ms.
    buckets.push_back({keys_.Bucket("channel:" + target.channel), kChannelRate,
                       static_cast<int>(kChannelRate), kRateLifetime});
  }
  // Rate 0 with burst kRepliesPerMessage gives five tokens that never refill; the key lives for
  // kReplyWindow after each take.
  if (!target.msg_id.empty() && !rate_only) {
    buckets.push_back({keys_.Bucket("reply:" + target.msg_id), 0, kRepliesPerMessage,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kReplyWindow)});
  }
  if (options_.global_rate > 0) {
    // Burst is the rate truncated, but at least 1; a rate of 0.5 gives burst 1 and one token every
    // 2 s.
    buckets.push_back({keys_.Bucket("global"), options_.global_rate,
                       std::max(1, static_cast<int>(options_.global_rate)), kRateLifetime});
  }
  return buckets;
}

std::unique_ptr<Connection> SendLimits::Borrow() {
  {
    std::lock_guard lock(lock_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return std::make_unique<Connection>(options_.address, std::chrono::seconds(2));
}

void SendLimits::Return(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(lock_);
  if (idle_.size() < kIdleConnections) idle_.push_back(std::move(connection));
}

Grant SendLimits::Acquire(const SendTarget& target) {
  const std::vector<Bucket> buckets = BucketsOf(target, false);
  // No channel, no msg_id and no global rate leave nothing to limit.
  if (buckets.empty()) return Grant::kGranted;
  std::vector<std::string> keys, args;
  for (const Bucket& bucket : buckets) {
    keys.push_back(bucket.key);
    args.push_back(std::to_string(bucket.rate));
    args.push_back(std::to_string(bucket.burst));
    args.push_back(std::to_string(bucket.lifetime.count()));
  }
  std::unique_ptr<Connection> connection = Borrow();
  const auto deadline = std::chrono::steady_clock::now() + options_.send_wait;
  Grant grant = Grant::kUnavailable;
  for (;;) {
    Reply reply = connection->Script(kTakeScript, keys, args);
    // A failed connection or a Redis error leaves kUnavailable, and the caller still sends.
    if (!reply || IsError(reply.get())) break;
    const long long wait = IntegerOf(reply.get());
    if (wait == 0) {
      grant = Grant::kGranted;
      break;
    }
    if (wait < 0) {
      grant = Grant::kExhausted;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Gives up without sleeping when the wait would pass the deadline: with send_wait 5000 ms, a
    // 200 ms wait asked at 4900 ms gives kTimedOut.
    if (now + std::chrono::milliseconds(wait) > deadline) {
      grant = Grant::kTimedOut;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  Return(std::move(connection));
  return grant;
}

void SendLimits::BackOff(const SendTarget& target, std::chrono::milliseconds hold) {
  // Only the channel and global buckets are held; the reply bucket stays as it is.
  const std::vector<Bucket> buckets = BucketsOf(target, true);
  if (buckets.empty()) return;
  std::vector<std::string> keys;
  for (const Bucket& bucket : buckets) keys.push_back(bucket.key);
  std::unique_ptr<Connection> connection = Borrow();
  // The reply is ignored: on failure no hold is set.
  connection->Script(kHoldScript, keys, {std::to_string(hold.count())});
  Return(std::move(connection));
}

}  // namespace ruda::bus
