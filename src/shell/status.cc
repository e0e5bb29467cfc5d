/*
 * Gathers the running host's state into a HostStatus and moves it between three forms: live
 * objects, JSON text and an operator table. CollectStatus reads memory, pool counters, the bot
 * snapshot, the plugin registry and lifecycle rows, the OneBot bridge and, last, the Redis bus.
 * StatusJson writes each field by a dotted path into a JsonDocument, and ParseStatusJson reads the
 * same paths back, so the two must keep matching keys. StatusTable renders a HostStatus as
 * tab-separated lines, with Cell keeping each text on one line. The bus and OneBot parts are
 * optional: they are null in JSON and left out of the table when absent.
 */
#include "shell/status.h"

#include <fstream>

#include "onebot/bridge.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_ini.h"
#include "shell/bus_link.h"
#include "support/json.h"
#include "support/pool.h"
#include "support/strings.h"
#include "support/time_text.h"

namespace ruda::shell {
namespace {

constexpr std::string_view kNeverLoggedInText = "未登录";

// Finds the VmRSS: line of /proc/self/status and parses the number after it. Example: "VmRSS:\t
// 1234 kB" gives 1234. A missing file or line, or a line without digits, gives 0.
long long ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    const std::size_t digits = line.find_first_of("0123456789");
    return digits == std::string::npos ? 0 : support::LeadingInteger(line.substr(digits));
  }
  return 0;
}

PoolStatus PoolOf(const support::WorkerPool& pool) {
  return PoolStatus{pool.ThreadCount(), pool.BusyCount(), pool.QueuedCount()};
}

// Writes path.threads, path.busy and path.queued; ReadPool reads the same three keys back.
void SetPool(support::JsonDocument& document, const std::string& path, const PoolStatus& pool) {
  document.SetInt(path + ".threads", pool.threads);
  document.SetInt(path + ".busy", pool.busy);
  document.SetInt(path + ".queued", pool.queued);
}

// Example: name N with 4 threads, 1 busy and 0 queued gives "N 4 线程 / 1 忙 / 0 排队".
std::string PoolText(const char* name, const PoolStatus& pool) {
  return std::string(name) + " " + std::to_string(pool.threads) + " 线程 / " +
         std::to_string(pool.busy) + " 忙 / " + std::to_string(pool.queued) + " 排队";
}

// Cells are one line each: a tab or line break inside a text would break the table.
std::string Cell(std::string text) {
  // Characters are replaced one for one, so the length stays the same. An empty text becomes "-"
  // so the column does not collapse.
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text.empty() ? "-" : text;
}

// Whether an offline account comes back by itself, and when it does not for want of "掉线重启",
// how to turn that on.
std::string RetryCell(const AccountStatus& account, bool relogin) {
  // An online account shows "-" and a retrying one shows the retrying text. Otherwise it shows the
  // not-retrying text, with the command that turns the relogin switch on appended when relogin is
  // off.
  if (account.online) return "-";
  if (account.retrying) return "重试中";
  return relogin ? "未重试" : "未重试（掉线重启未开启：ruda setting set 掉线重启 开启）";
}

std::optional<BusStatus> CollectBus(BusLink* link, const std::vector<AccountStatus>& accounts) {
  // Without a link there is no bus part; StatusJson then writes bus as null.
  if (link == nullptr) return std::nullopt;
  BusStatus bus;
  bus.address = bus::AddressText(link->options().address);
  bus.group = link->options().group;
  bus.member = link->name();
  bus.counters = link->stats();
  // Streams are asked for by the appid of each collected account.
  std::vector<std::string> appids;
  for (const AccountStatus& account : accounts) appids.push_back(account.appid);
  // When QueryStatus returns nothing, its error text is left in bus.error, reachable stays false
  // and streams stay empty. The link's own counters are still reported.
  if (auto streams = bus::QueryStatus(link->options(), appids, &bus.error, kBusStatusTimeout)) {
    bus.reachable = true;
    bus.streams = std::move(*streams);
  }
  return bus;
}

void SetBus(support::JsonDocument& document, const std::optional<BusStatus>& bus) {
  if (!bus) {
    // An absent part is written as JSON null so the key still exists. ReadBus tests bus.address
    // instead, while ReadOneBot tests the serialised onebot value.
    document.SetJson("bus", "null");
    return;
  }
  document.SetText("bus.address", bus->address);
  document.SetText("bus.group", bus->group);
  document.SetText("bus.member", bus->member);
  document.SetInt64("bus.delivered", static_cast<std::int64_t>(bus->counters.delivered));
  document.SetInt64("bus.acked", static_cast<std::int64_t>(bus->counters.acked));
  document.SetInt64("bus.claimed", static_cast<std::int64_t>(bus->counters.claimed));
  document.SetInt64("bus.dead_letters", static_cast<std::int64_t>(bus->counters.dead_letters));
  document.SetBool("bus.reachable", bus->reachable);
  document.SetText("bus.error", bus->error);
  // The array is set to [] first so that a bus with no streams still serialises an empty array;
  // the indexed paths below fill it in order.
  document.SetJson("bus.streams", "[]");
  for (std::size_t n = 0; n < bus->streams.size(); ++n) {
    const bus::StreamStatus& stream = bus->streams[n];
    const std::string at = "bus.streams[" + std::to_string(n) + "].";
    document.SetText(at + "appid", stream.appid);
    document.SetText(at + "stream", stream.stream);
    document.SetText(at + "dead_stream", stream.dead_stream);
    document.SetInt64(at + "length", stream.length);
    document.SetInt64(at + "pending", stream.pending);
    document.SetInt64(at + "consumers", stream.consumers);
    document.SetInt64(at + "claims", stream.claims);
    document.SetInt64(at + "dead_letters", stream.dead_letters);
    document.SetJson(at + "members", "[]");
    for (std::size_t m = 0; m < stream.members.size(); ++m) {
      const std::string member = at + "members[" + std::to_string(m) + "].";
      document.SetText(member + "name", stream.members[m].name);
      document.SetInt64(member + "pending", stream.members[m].pending);
      document.SetInt64(member + "idle_ms", stream.members[m].idle_ms);
    }
  }
}

// Builds a header line with the local consumer counters, then either the Redis error or one row
// per stream followed by one row per member. Idle time is shown in whole seconds, so 2500 ms shows
// as 2.
std::string BusTable(const BusStatus& bus) {
  const bus::ConsumerStats& own = bus.counters;
  std::string text = "\n总线 " + bus.address + "\t消费组 " + bus.group + "\t成员 " + bus.member +
                     "\t本机 已投递 " + std::to_string(own.delivered) + " / 已确认 " +
                     std::to_string(own.acked) + " / 接管 " + std::to_string(own.claimed) +
                     " / 死信 " + std::to_string(own.dead_letters) + "\n";
  // When Redis is unreachable the table ends after the header, since there are no streams to show.
  if (!bus.reachable) return text + "Redis 无法连接：" + Cell(bus.error) + "\n";
  text += "AppID\t流\t长度\t待确认\t消费者\t接管\t死信\t死信流\n";
  for (const bus::StreamStatus& stream : bus.streams) {
    text += Cell(stream.appid) + "\t" + stream.stream + "\t" + std::to_string(stream.length) +
            "\t" + std::to_string(stream.pending) + "\t" + std::to_string(stream.consumers) + "\t" +
            std::to_string(stream.claims) + "\t" + std::to_string(stream.dead_letters) + "\t" +
            stream.dead_stream + "\n";
    for (const bus::MemberStatus& member : stream.members) {
      text += "\t成员 " + Cell(member.name) + "\t待确认 " + std::to_string(member.pending) +
              "\t空闲 " + std::to_string(member.idle_ms / 1000) + " 秒\n";
    }
  }
  return text;
}

// Counts are read through GetText and LeadingInteger, while ReadPool uses GetInt only for the pool
// fields.
long long Number(const support::JsonDocument& document, const std::string& path) {
  return support::LeadingInteger(document.GetText(path));
}

PoolStatus ReadPool(const support::JsonDocument& document, const std::string& path) {
  return PoolStatus{document.GetInt(path + ".threads"), document.GetInt(path + ".busy"),
                    document.GetInt(path + ".queued")};
}

// kUniversal and kNone both break out of the switch and share the final return, so a client
// without a role shows as universal.
std::string_view RoleText(onebot::Role role) {
  switch (role) {
    case onebot::Role::kApi:
      return "api";
    case onebot::Role::kEvent:
      return "event";
    case onebot::Role::kUniversal:
    case onebot::Role::kNone:
      break;
  }
  return "universal";
}

// Returns nothing without a bridge. Otherwise it copies the bridge's queued and dropped counters
// and adds one row per client from Clients(), with the role turned into text.
std::optional<OneBotStatus> CollectOneBot(const onebot::Bridge* bridge) {
  if (bridge == nullptr) return std::nullopt;
  OneBotStatus status;
  status.queued = bridge->queued();
  status.dropped = bridge->dropped();
  for (const onebot::BridgeClient& client : bridge->Clients()) {
    status.clients.push_back({client.transport, client.info.peer,
                              std::string(RoleText(client.info.role)), client.info.self_id,
                              client.info.queued, client.info.dropped});
  }
  return status;
}

void SetOneBot(support::JsonDocument& document, const std::optional<OneBotStatus>& onebot) {
  if (!onebot) {
    document.SetJson("onebot", "null");
    return;
  }
  document.SetInt64("onebot.queued", static_cast<std::int64_t>(onebot->queued));
  document.SetInt64("onebot.dropped", static_cast<std::int64_t>(onebot->dropped));
  document.SetJson("onebot.clients", "[]");
  for (std::size_t n = 0; n < onebot->clients.size(); ++n) {
    const OneBotClientStatus& client = onebot->clients[n];
    const std::string at = "onebot.clients[" + std::to_string(n) + "].";
    document.SetText(at + "transport", client.transport);
    document.SetText(at + "peer", client.peer);
    document.SetText(at + "role", client.role);
    document.SetInt64(at + "self_id", client.self_id);
    document.SetInt64(at + "queued", static_cast<std::int64_t>(client.queued));
    document.SetInt64(at + "dropped", static_cast<std::int64_t>(client.dropped));
  }
}

std::optional<OneBotStatus> ReadOneBot(const support::JsonDocument& document) {
  // Both an empty serialisation and "null" count as no bridge, which covers what SetOneBot writes
  // for an absent one.
  if (document.Serialize("onebot").empty() || document.Serialize("onebot") == "null") {
    return std::nullopt;
  }
  OneBotStatus onebot;
  onebot.queued = static_cast<std::uint64_t>(Number(document, "onebot.queued"));
  onebot.dropped = static_cast<std::uint64_t>(Number(document, "onebot.dropped"));
  for (int n = 0; n < document.Count("onebot.clients"); ++n) {
    const std::string at = "onebot.clients[" + std::to_string(n) + "].";
    onebot.clients.push_back({document.GetText(at + "transport"), document.GetText(at + "peer"),
                              document.GetText(at + "role"), Number(document, at + "self_id"),
                              static_cast<std::uint64_t>(Number(document, at + "queued")),
                              static_cast<std::uint64_t>(Number(document, at + "dropped"))});
  }
  return onebot;
}

std::string OneBotTable(const OneBotStatus& onebot) {
  std::string text = "\nOneBot\t待映射 " + std::to_string(onebot.queued) + "\t丢弃 " +
                     std::to_string(onebot.dropped) + "\n";
  text += "方式\t对端\t角色\t机器人\t排队\t丢弃\n";
  for (const OneBotClientStatus& client : onebot.clients) {
    // A self_id of 0 is shown as the all-bots text rather than a number.
    text += client.transport + "\t" + Cell(client.peer) + "\t" + client.role + "\t" +
            (client.self_id == 0 ? std::string("全部") : std::to_string(client.self_id)) + "\t" +
            std::to_string(client.queued) + "\t" + std::to_string(client.dropped) + "\n";
  }
  return text;
}

std::optional<BusStatus> ReadBus(const support::JsonDocument& document) {
  // The bus is taken as present only when its address is non-empty, so a bus written with an empty
  // address also reads back as absent.
  if (document.GetText("bus.address").empty()) return std::nullopt;
  BusStatus bus;
  bus.address = document.GetText("bus.address");
  bus.group = document.GetText("bus.group");
  bus.member = document.GetText("bus.member");
  bus.counters.delivered = static_cast<std::uint64_t>(Number(document, "bus.delivered"));
  bus.counters.acked = static_cast<std::uint64_t>(Number(document, "bus.acked"));
  bus.counters.claimed = static_cast<std::uint64_t>(Number(document, "bus.claimed"));
  bus.counters.dead_letters = static_cast<std::uint64_t>(Number(document, "bus.dead_letters"));
  bus.reachable = document.GetBool("bus.reachable");
  bus.error = document.GetText("bus.error");
  for (int n = 0; n < document.Count("bus.streams"); ++n) {
    const std::string at = "bus.streams[" + std::to_string(n) + "].";
    bus::StreamStatus stream;
    stream.appid = document.GetText(at + "appid");
    stream.stream = document.GetText(at + "stream");
    stream.dead_stream = document.GetText(at + "dead_stream");
    stream.length = Number(document, at + "length");
    stream.pending = Number(document, at + "pending");
    stream.consumers = Number(document, at + "consumers");
    stream.claims = Number(document, at + "claims");
    stream.dead_letters = Number(document, at + "dead_letters");
    for (int m = 0; m < document.Count(at + "members"); ++m) {
      const std::string member = at + "members[" + std::to_string(m) + "].";
      stream.members.push_back({document.GetText(member + "name"),
                                Number(document, member + "pending"),
                                Number(document, member + "idle_ms")});
    }
    bus.streams.push_back(std::move(stream));
  }
  return bus;
}

}  // namespace

std::optional<HostStatus> ParseStatusJson(std::string_view text) {
  support::JsonDocument document;
  // A text that does not parse, or that has nothing under pools, is refused. StatusJson always
  // writes pools, so it marks a status document.
  if (!document.Parse(text) || document.Count("pools") == 0) return std::nullopt;
  HostStatus status;
  status.uptime = document.GetText("uptime");
  status.uptime_seconds = Number(document, "uptime_seconds");
  status.memory_kb = Number(document, "memory_kb");
  status.receive_pool = ReadPool(document, "pools.receive");
  status.event_pool = ReadPool(document, "pools.event");
  status.relogin = document.GetBool("relogin");
  // Accounts and plugins are read back in array order, the order in which StatusJson wrote them.
  for (int n = 0; n < document.Count("accounts"); ++n) {
    const std::string at = "accounts[" + std::to_string(n) + "].";
    AccountStatus account;
    account.appid = document.GetText(at + "appid");
    account.name = document.GetText(at + "name");
    account.kind = document.GetText(at + "kind");
    account.online = document.GetBool(at + "online");
    account.since = document.GetText(at + "since");
    account.received = Number(document, at + "received");
    account.sent = Number(document, at + "sent");
    account.last_error = document.GetText(at + "last_error");
    account.offline_reason = document.GetText(at + "offline_reason");
    account.retrying = document.GetBool(at + "retrying");
    status.accounts.push_back(std::move(account));
  }
  for (int n = 0; n < document.Count("plugins"); ++n) {
    const std::string at = "plugins[" + std::to_string(n) + "].";
    PluginStatus plugin;
    plugin.name = document.GetText(at + "name");
    plugin.state = document.GetText(at + "state");
    plugin.delivered = static_cast<std::uint64_t>(Number(document, at + "delivered"));
    plugin.last_error = document.GetText(at + "last_error");
    plugin.stuck = document.GetBool(at + "stuck");
    plugin.queued = static_cast<std::uint64_t>(Number(document, at + "queued"));
    plugin.dropped = static_cast<std::uint64_t>(Number(document, at + "dropped"));
    plugin.isolated = document.GetBool(at + "isolated");
    status.plugins.push_back(std::move(plugin));
  }
  status.bus = ReadBus(document);
  status.onebot = ReadOneBot(document);
  return status;
}

// Sources are read one at a time: memory and pools, then the bot snapshot, then the plugin
// registry and lifecycle rows, then the OneBot bridge, then the bus.
HostStatus CollectStatus(const StatusSources& sources) {
  HostStatus status;
  status.uptime = sources.uptime;
  status.uptime_seconds = sources.uptime_seconds;
  status.memory_kb = ResidentKb();
  status.receive_pool = PoolOf(sources.receive_pool);
  status.event_pool = PoolOf(sources.event_pool);
  status.relogin = sources.relogin;
  for (const accounts::BotPtr& record : sources.bots.Snapshot()) {
    const auto since = sources.since(record->id);
    AccountStatus account;
    account.appid = record->appid;
    account.name = record->Text(accounts::BotText::kName);
    account.kind = std::string(accounts::KindText(record->kind));
    account.online = record->online.load() != 0;
    account.since = support::DateTimeText(since, 1, 0, support::ClockStyle::kTwentyFourHour);
    account.received = record->received.load();
    account.sent = record->sent.load();
    account.last_error = record->Text(accounts::BotText::kLastError);
    // offline_reason and retrying are filled only for offline accounts. An offline account with no
    // last error gets kNeverLoggedInText, and an unset retrying callback counts as not retrying.
    if (!account.online) {
      account.offline_reason =
          account.last_error.empty() ? std::string(kNeverLoggedInText) : account.last_error;
      account.retrying = sources.retrying && sources.retrying(record->id);
    }
    status.accounts.push_back(std::move(account));
  }
  // Lifecycle rows and registry entries are paired by index n; a row with no registry entry at n
  // keeps delivered at 0.
  const plugins::RegistrySnapshot registry = sources.plugins.registry().Load();
  const std::vector<plugins::ListRow> rows = sources.plugins.lifecycle().Rows();
  for (std::size_t n = 0; n < rows.size(); ++n) {
    PluginStatus plugin;
    plugin.name = rows[n].name;
    plugin.state = std::string(plugins::RowStateText(rows[n].state));
    plugin.last_error = rows[n].failure;
    plugin.stuck = rows[n].stuck;
    plugin.queued = rows[n].queued;
    plugin.dropped = rows[n].dropped;
    plugin.isolated = rows[n].isolated;
    if (const plugins::PluginEntry* entry = registry->Entry(n)) {
      // A relaxed load suffices here because the counter is only reported, not used to order other
      // reads.
      plugin.delivered = entry->delivered->load(std::memory_order_relaxed);
    }
    status.plugins.push_back(std::move(plugin));
  }
  status.onebot = CollectOneBot(sources.onebot);
  // Last, with every snapshot taken: Redis is asked holding nothing.
  status.bus = CollectBus(sources.bus, status.accounts);
  return status;
}

// Each field is written by its dotted path, and the arrays are first set to [] so an empty list
// still serialises. Every path here must match the one ParseStatusJson reads.
std::string StatusJson(const HostStatus& status) {
  support::JsonDocument document;
  document.Reset();
  document.SetText("uptime", status.uptime);
  document.SetInt64("uptime_seconds", status.uptime_seconds);
  document.SetInt64("memory_kb", status.memory_kb);
  SetPool(document, "pools.receive", status.receive_pool);
  SetPool(document, "pools.event", status.event_pool);
  document.SetBool("relogin", status.relogin);
  document.SetJson("accounts", "[]");
  for (std::size_t n = 0; n < status.accounts.size(); ++n) {
    const AccountStatus& account = status.accounts[n];
    const std::string at = "accounts[" + std::to_string(n) + "].";
    document.SetText(at + "appid", account.appid);
    document.SetText(at + "name", account.name);
    document.SetText(at + "kind", account.kind);
    document.SetBool(at + "online", account.online);
    document.SetText(at + "since", account.since);
    document.SetInt64(at + "received", account.received);
    document.SetInt64(at + "sent", account.sent);
    document.SetText(at + "last_error", account.last_error);
    document.SetText(at + "offline_reason", account.offline_reason);
    document.SetBool(at + "retrying", account.retrying);
  }
  document.SetJson("plugins", "[]");
  for (std::size_t n = 0; n < status.plugins.size(); ++n) {
    const PluginStatus& plugin = status.plugins[n];
    const std::string at = "plugins[" + std::to_string(n) + "].";
    document.SetText(at + "name", plugin.name);
    document.SetText(at + "state", plugin.state);
    document.SetInt64(at + "delivered", static_cast<std::int64_t>(plugin.delivered));
    document.SetText(at + "last_error", plugin.last_error);
    document.SetBool(at + "stuck", plugin.stuck);
    document.SetInt64(at + "queued", static_cast<std::int64_t>(plugin.queued));
    document.SetInt64(at + "dropped", static_cast<std::int64_t>(plugin.dropped));
    document.SetBool(at + "isolated", plugin.isolated);
  }
  SetBus(document, status.bus);
  SetOneBot(document, status.onebot);
  return document.Serialize();
}

std::string StatusTable(const HostStatus& status) {
  // An empty uptime is shown as a zero duration.
  std::string text = "运行时间 " + (status.uptime.empty() ? "0天0时0分" : status.uptime) +
                     "\t内存 " + std::to_string(status.memory_kb) + " KB\t" +
                     PoolText("接收线程池", status.receive_pool) + "\t" +
                     PoolText("事件线程池", status.event_pool) + "\n\n";
  text += "AppID\t昵称\t连接方式\t状态\t自从\t收到\t发送\t最近错误\t离线原因\t重试\n";
  for (const AccountStatus& account : status.accounts) {
    text += Cell(account.appid) + "\t" + Cell(account.name) + "\t" + account.kind + "\t" +
            (account.online ? "在线" : "离线") + "\t" + account.since + "\t" +
            std::to_string(account.received) + "\t" + std::to_string(account.sent) + "\t" +
            Cell(account.last_error) + "\t" + Cell(account.offline_reason) + "\t" +
            RetryCell(account, status.relogin) + "\n";
  }
  text += "\n插件\t状态\t隔离\t已投递\t排队\t丢弃\t最近错误\n";
  for (const PluginStatus& plugin : status.plugins) {
    // A stuck plugin shows kStuckStateText in place of its state.
    text += Cell(plugin.name) + "\t" +
            (plugin.stuck ? std::string(plugins::kStuckStateText) : plugin.state) + "\t" +
            std::string(plugins::IsolationText(plugin.isolated)) + "\t" +
            std::to_string(plugin.delivered) + "\t" + std::to_string(plugin.queued) + "\t" +
            std::to_string(plugin.dropped) + "\t" + Cell(plugin.last_error) + "\n";
  }
  // The bus and OneBot sections are appended only when present.
  if (status.bus) text += BusTable(*status.bus);
  if (status.onebot) text += OneBotTable(*status.onebot);
  return text;
}

}  // namespace ruda::shell
