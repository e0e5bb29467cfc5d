#pragma once

// The state of a running host as `ruda status` shows it: per account its AppID, name, kind, online
// state and since when, the received and sent counters and the last error, and for an offline one
// why and whether it is being retried; per plug-in its name,
// state, whether it runs isolated, events delivered and why it cannot be used; the host's uptime,
// its two worker pools and its memory; on a host that consumes the WebHook bus, the bus: this
// member's counters and, per bot, its stream as Redis sees it; with the OneBot bridge, its queue
// and each client (transport, peer, bot, queue, drops). Never a secret or a token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/bot_table.h"
#include "bus/consumer.h"

namespace ruda::support {
class WorkerPool;
}
namespace ruda::plugins {
class PluginHost;
}
namespace ruda::onebot {
class Bridge;
}

namespace ruda::shell {

class BusLink;

struct AccountStatus {
  std::string appid;
  std::string name;
  std::string kind;  // "WebSocket", "WebHook", "OpenClaw"
  bool online = false;
  std::string since;  // "yyyy-MM-dd hh:mm:ss", local time
  std::int64_t received = 0;
  std::int64_t sent = 0;
  std::string last_error;
  // An offline account: why (its last failure, "未登录" when it never had one), and whether a
  // round of attempts is under way that brings it back by itself. Since when is `since`.
  std::string offline_reason;
  bool retrying = false;
};

struct PluginStatus {
  std::string name;
  std::string state;  // "启用", "禁用", "丢失", "重载中"
  std::uint64_t delivered = 0;
  std::string last_error;
  bool stuck = false;         // an event export has been running past the deadline
  std::uint64_t queued = 0;   // events waiting for its share of the event workers
  std::uint64_t dropped = 0;  // events it lost in this run (full queue while stuck, disable)
  bool isolated = false;      // runs in a child process of its own
};

struct PoolStatus {
  int threads = 0;
  int busy = 0;
  int queued = 0;
};

struct BusStatus {
  std::string address;  // redis://HOST:PORT/PREFIX
  std::string group;
  std::string member;           // this host's name in the group
  bus::ConsumerStats counters;  // this host's own, since it started
  bool reachable = false;
  std::string error;  // why Redis could not be asked
  std::vector<bus::StreamStatus> streams;
};

// One OneBot client of the bridge.
struct OneBotClientStatus {
  std::string transport;     // "forward", …
  std::string peer;          // address:port
  std::string role;          // "universal", "api", "event"
  std::int64_t self_id = 0;  // the bot it serves; 0: every bot
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
};

// The OneBot bridge: its own queue of events waiting to be mapped, and its clients.
struct OneBotStatus {
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
  std::vector<OneBotClientStatus> clients;
};

// The longest `ruda status` waits for Redis, to connect and again for the answer.
inline constexpr std::chrono::milliseconds kBusStatusTimeout{1000};

struct HostStatus {
  std::string uptime;  // "1天2时3分"
  long long uptime_seconds = 0;
  long long memory_kb = 0;  // resident set
  PoolStatus receive_pool;
  PoolStatus event_pool;
  bool relogin = false;  // "掉线重启" is on: a dropped or refused account is retried without end
  std::vector<AccountStatus> accounts;
  std::vector<PluginStatus> plugins;
  std::optional<BusStatus> bus;        // none without a bus
  std::optional<OneBotStatus> onebot;  // none without the bridge
};

// What the status is read from: a started host's parts.
struct StatusSources {
  long long uptime_seconds = 0;
  std::string uptime;
  const support::WorkerPool& receive_pool;
  const support::WorkerPool& event_pool;
  const accounts::BotTable& bots;
  plugins::PluginHost& plugins;
  BusLink* bus = nullptr;  // none without a bus
  // Since when the account (by its record's id) is in its state.
  std::function<std::chrono::system_clock::time_point(std::uint64_t id)> since;
  bool relogin = false;  // "掉线重启" is on
  // Whether a round of attempts is under way for the account (by its record's id); may be empty.
  std::function<bool(std::uint64_t id)> retrying;
  const onebot::Bridge* onebot = nullptr;  // none without the bridge
};

// A snapshot. Locks nothing for longer than a copy; asks Redis (with kBusStatusTimeout) holding no
// lock. The Host's Status() is how front ends get it.
HostStatus CollectStatus(const StatusSources& sources);

// The status as StatusJson wrote it; nullopt for a text that is not one.
std::optional<HostStatus> ParseStatusJson(std::string_view text);

// One JSON object (compact, one line), for monitoring.
std::string StatusJson(const HostStatus& status);
// The human form: a header line, the account table, the plug-in table and, with a bus, its line and
// its stream table; tab-separated.
std::string StatusTable(const HostStatus& status);

}  // namespace ruda::shell
