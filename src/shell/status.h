#pragma once

// The state of a running host as `ruda status` shows it: per account its AppID, name, kind, online
// state and since when, the received and sent counters and the last error; per plug-in its name,
// state, events delivered and why it cannot be used; the host's uptime, its two worker pools and
// its memory. Never a secret or a token.

#include <cstdint>
#include <string>
#include <vector>

namespace ruda::shell {

class Host;

struct AccountStatus {
  std::string appid;
  std::string name;
  std::string kind;  // "WebSocket", "WebHook", "OpenClaw"
  bool online = false;
  std::string since;  // "yyyy-MM-dd hh:mm:ss", local time
  std::int64_t received = 0;
  std::int64_t sent = 0;
  std::string last_error;
};

struct PluginStatus {
  std::string name;
  std::string state;  // "启用", "禁用", "丢失", "重载中"
  std::uint64_t delivered = 0;
  std::string last_error;
};

struct PoolStatus {
  int threads = 0;
  int busy = 0;
  int queued = 0;
};

struct HostStatus {
  std::string uptime;  // "1天2时3分"
  long long uptime_seconds = 0;
  long long memory_kb = 0;  // resident set
  PoolStatus receive_pool;
  PoolStatus event_pool;
  std::vector<AccountStatus> accounts;
  std::vector<PluginStatus> plugins;
};

// A snapshot; any thread of a started host. Locks nothing for longer than a copy.
HostStatus CollectStatus(Host& host);

// One JSON object (compact, one line), for monitoring.
std::string StatusJson(const HostStatus& status);
// The human form: a header line, the account table and the plug-in table, tab-separated.
std::string StatusTable(const HostStatus& status);

}  // namespace ruda::shell
