/*
 * Reads the bridge's settings into options, then runs the bridge. Offer queues copies of host
 * events; one mapping thread drains the queue, turns each event into OneBot JSON through its bot's
 * id map and recent-message record, and hands it to every started transport. Actions arriving from
 * transports are posted to a worker pool, which resolves the call's bot into a slot and runs
 * RunAction. Slots are made per AppID on first use and shared by the mapping thread and the
 * workers. Start fills the transport list before launching the mapping thread, and Stop ends the
 * transports and workers before waking and joining it.
 */
#include "onebot/bridge.h"

#include <charconv>

#include "onebot/actions.h"
#include "onebot/event_poster.h"
#include "onebot/forward_server.h"
#include "onebot/id_map.h"
#include "onebot/recent_messages.h"
#include "onebot/reverse_client.h"
#include "openapi/message_parts.h"
#include "support/strings.h"

namespace ruda::onebot {
namespace {

using support::SettingId;

// Workers for the clients' actions: each may wait on the platform for a while, so a few run at
// once.
constexpr int kActionWorkersMin = 2;
constexpr int kActionWorkersMax = 8;

// The AppID as a positive number using every character, else 0: "1024" gives 1024, while "1024a",
// "-5" and "" give 0, and 0 marks a bot the bridge does not serve.
std::int64_t SelfIdOf(std::string_view appid) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(appid.data(), appid.data() + appid.size(), value);
  return ec == std::errc() && end == appid.data() + appid.size() && value > 0 ? value : 0;
}

std::vector<std::string> AddressList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : support::Split(text, ",")) {
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// "HOST:PORT", "[V6]:PORT" or "PORT" (on 127.0.0.1, so nothing is opened to the network unasked).
bool ParseListen(std::string_view listen, std::string& host, std::uint16_t& port) {
  std::string_view port_text = listen;
  host = "127.0.0.1";
  if (const auto colon = listen.rfind(':'); colon != std::string_view::npos) {
    host = std::string(listen.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    port_text = listen.substr(colon + 1);
  }
  // The port text must be all digits up to 65535; an empty one, as in "host:", fails in
  // from_chars.
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535 ||
      host.empty()) {
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

// An empty listen setting means no forward server, any other value must parse. When no transport
// is named, nullopt comes back with error empty, which is how a caller tells "off" from "bad". A
// heartbeat that is zero, negative or not a number keeps the 5000 ms default, and only the exact
// value "array" switches the format.
std::optional<BridgeOptions> BridgeOptionsFromSettings(const support::Settings& settings,
                                                       std::string& error) {
  error.clear();
  BridgeOptions options;
  const std::string listen = settings.Get(SettingId::kOneBotListen);
  if (!listen.empty() && !ParseListen(listen, options.listen_host, options.listen_port)) {
    error = "invalid listen address: " + listen;
    return std::nullopt;
  }
  options.reverse = AddressList(settings.Get(SettingId::kOneBotReverse));
  options.post = AddressList(settings.Get(SettingId::kOneBotPost));
  if (!options.enabled()) return std::nullopt;
  options.access_token = settings.Get(SettingId::kOneBotAccessToken);
  options.secret = settings.Get(SettingId::kOneBotSecret);
  const long long heartbeat = support::LeadingInteger(settings.Get(SettingId::kOneBotHeartbeat));
  if (heartbeat > 0) options.heartbeat = std::chrono::milliseconds(heartbeat);
  if (settings.Get(SettingId::kOneBotMessageFormat) == "array") {
    options.format = MessageFormat::kArray;
  }
  return options;
}

// One bot's state, shared by the mapping thread and the action workers through shared_ptr; opened
// makes the id map open once, and recent holds what reply targeting reads.
struct Bridge::BotSlot {
  std::string appid;
  std::int64_t self_id = 0;
  std::once_flag opened;
  std::unique_ptr<IdMap> ids;  // null when the file could not be opened
  RecentMessages recent;
};

Bridge::Bridge(BridgeOptions options, BridgeParts parts)
    : options_(std::move(options)), parts_(std::move(parts)) {}

Bridge::~Bridge() { Stop(); }

// Tests may set parts_.now to fix the clock.
std::int64_t Bridge::Now() const {
  if (parts_.now) return parts_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Null for a missing record, an AppID SelfIdOf rejects, or an id map that failed to open. The
// once_flag remembers that failure, so later calls return null again without retrying or logging
// twice. The slot is created under the lock, so concurrent callers for one AppID share a single
// slot.
std::shared_ptr<Bridge::BotSlot> Bridge::SlotFor(const accounts::BotPtr& record) {
  if (!record) return nullptr;
  const std::int64_t self_id = SelfIdOf(record->appid);
  if (self_id == 0) return nullptr;
  std::shared_ptr<BotSlot> slot;
  {
    std::lock_guard lock(slots_lock_);
    std::shared_ptr<BotSlot>& entry = slots_[record->appid];
    if (!entry) {
      entry = std::make_shared<BotSlot>();
      entry->appid = record->appid;
      entry->self_id = self_id;
    }
    slot = entry;
  }
  // Opened outside the lock: SQLite reads the file, and another bot need not wait for it.
  std::call_once(slot->opened, [&] {
    std::string error;
    slot->ids = IdMap::Open(IdMap::FileFor(parts_.main_dir, slot->appid), error);
    if (!slot->ids && parts_.log) parts_.log("OneBot: " + error, true);
  });
  return slot->ids ? slot : nullptr;
}

std::shared_ptr<Bridge::BotSlot> Bridge::SlotBySelfId(std::int64_t self_id) {
  // A nonzero self_id is turned back into its decimal AppID text for the lookup: 1024 looks up
  // "1024".
  if (self_id != 0) return SlotFor(parts_.bots.FindByAppId(std::to_string(self_id)));
  // A connection that names no bot: the only one, when there is exactly one.
  const std::vector<accounts::BotPtr> bots = parts_.bots.Snapshot();
  return bots.size() == 1 ? SlotFor(bots.front()) : nullptr;
}

Status Bridge::BotStatus(std::int64_t self_id) const {
  const accounts::BotPtr bot = parts_.bots.FindByAppId(std::to_string(self_id));
  const bool online = bot && bot->online.load() != 0;
  return Status{online, online && running_.load()};
}

// Every transport gets its own copy of these hooks; all of them capture this, so the transports
// must stop before the bridge goes, as Stop ensures.
TransportHooks Bridge::Hooks() {
  TransportHooks hooks;
  hooks.bots = [this] {
    std::vector<std::int64_t> ids;
    for (const accounts::BotPtr& bot : parts_.bots.Snapshot()) {
      if (const std::int64_t id = SelfIdOf(bot->appid); id != 0) ids.push_back(id);
    }
    return ids;
  };
  hooks.status = [this](std::int64_t self_id) { return BotStatus(self_id); };
  hooks.now = [this] { return Now(); };
  hooks.action = [this](ActionCall call, std::function<void(ActionResult)> done) {
    // The callback sits in a shared_ptr so that the task and the refusal branch below reach the
    // same function, and a caller is still answered when Post declines while the bridge stops.
    auto shared_done = std::make_shared<std::function<void(ActionResult)>>(std::move(done));
    const bool posted = workers_.Post([this, call = std::move(call), shared_done]() mutable {
      ActionEnv env{parts_.services,
                    [this](std::int64_t self_id) -> std::optional<ActionBot> {
                      const std::shared_ptr<BotSlot> slot = SlotBySelfId(self_id);
                      // The record is looked up again by AppID, so a bot gone from the table since
                      // its slot was made yields nullopt and the call gets an unknown-bot answer.
                      const accounts::BotPtr record =
                          slot ? parts_.bots.FindByAppId(slot->appid) : nullptr;
                      if (!record) return std::nullopt;
                      return ActionBot{slot->self_id, record, slot->ids.get(), &slot->recent,
                                       options_.format};
                    },
                    [this](std::int64_t self_id) { return BotStatus(self_id); },
                    [this] { return Now(); }, parts_.main_dir / "temp_onebot"};
      (*shared_done)(RunAction(env, call));
    });
    if (!posted) (*shared_done)({kRetcodeFailed, "null", "the bridge is stopping"});
  };
  return hooks;
}

// A second Start while running returns true and does nothing. The workers exist before any
// transport starts, so an action that arrives at once has a pool to run on; clearing stopping_
// lets a stopped bridge start again.
bool Bridge::Start() {
  if (running_.exchange(true)) return true;
  support::PoolOptions pool;
  pool.min_threads = kActionWorkersMin;
  pool.max_threads = kActionWorkersMax;
  pool.name = "onebot";
  workers_.Create(pool);
  {
    std::lock_guard lock(queue_lock_);
    stopping_ = false;
  }

  if (!options_.listen_host.empty()) {
    ForwardServerOptions forward;
    forward.host = options_.listen_host;
    forward.port = options_.listen_port;
    forward.access_token = options_.access_token;
    forward.heartbeat = options_.heartbeat;
    auto server = std::make_unique<ForwardServer>(forward, Hooks());
    std::string error;
    const std::string address = options_.listen_host + ":" + std::to_string(options_.listen_port);
    if (server->Start(error)) {
      forward_port_ = server->port();
      if (parts_.log) {
        parts_.log(
            "OneBot 服务已启动：" + options_.listen_host + ":" + std::to_string(forward_port_),
            false);
      }
      std::lock_guard lock(transports_lock_);
      transports_.push_back({"forward", std::move(server)});
    } else if (parts_.log) {
      parts_.log("OneBot 服务启动失败（" + address + "）：" + error, true);
    }
  }
  // The reverse WebSocket clients and the HTTP event poster; each says which addresses it serves.
  const auto start = [this](const char* name, const std::string& what,
                            const std::vector<std::string>& addresses,
                            std::unique_ptr<Transport> transport) {
    std::string error;
    if (!transport->Start(error)) {
      if (parts_.log) parts_.log("OneBot " + what + "启动失败：" + error, true);
      return;
    }
    if (parts_.log) {
      std::string list;
      for (const std::string& address : addresses) list += (list.empty() ? "" : ", ") + address;
      parts_.log("OneBot " + what + "已启动：" + list, false);
    }
    std::lock_guard lock(transports_lock_);
    transports_.push_back({name, std::move(transport)});
  };
  if (!options_.reverse.empty()) {
    ReverseClientOptions reverse;
    reverse.addresses = options_.reverse;
    reverse.access_token = options_.access_token;
    reverse.heartbeat = options_.heartbeat;
    start("reverse", "反向 WebSocket ", options_.reverse,
          std::make_unique<ReverseClients>(reverse, Hooks()));
  }
  if (!options_.post.empty()) {
    EventPosterOptions post;
    post.addresses = options_.post;
    post.secret = options_.secret;
    start("post", "HTTP 上报", options_.post, std::make_unique<EventPoster>(post, Hooks()));
  }

  // Last: the mapping thread reads the transport list without a lock, so it starts once the list
  // is complete (events offered meanwhile wait in the queue).
  mapper_ = std::thread([this] { MapLoop(); });
  // The mapping thread and the workers run even when this returns false because no transport
  // started.
  std::lock_guard lock(transports_lock_);
  return !transports_.empty();
}

// Transports stop first so no new actions or publishes arrive, then the workers end, then the
// mapping thread wakes; events still queued then are not mapped. The list is cleared only after
// the join because the mapping thread reads it without the lock.
void Bridge::Stop() {
  if (!running_.exchange(false)) return;
  for (Named& named : transports_) named.transport->Stop();
  workers_.Destroy();
  {
    std::lock_guard lock(queue_lock_);
    stopping_ = true;
  }
  queue_wake_.notify_all();
  if (mapper_.joinable()) mapper_.join();
  std::lock_guard lock(transports_lock_);
  transports_.clear();
}

// With the default limit of 10000 and 10000 waiting, the oldest is popped and counted and the new
// one pushed, so the queue stays at 10000.
void Bridge::Offer(const gateway::Event& event) {
  if (!running_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(queue_lock_);
    if (stopping_) return;
    if (queue_.size() >= options_.queue_limit) {
      queue_.pop_front();
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    queue_.push_back(event);
  }
  queue_wake_.notify_one();
}

// The whole queue is swapped out under the lock, so mapping, which may write SQLite, runs without
// queue_lock_ and Offer never waits on it. One event that throws is logged and the rest of the
// batch still maps.
void Bridge::MapLoop() {
  std::deque<gateway::Event> taken;
  for (;;) {
    {
      std::unique_lock lock(queue_lock_);
      queue_wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      taken.swap(queue_);
    }
    for (const gateway::Event& event : taken) {
      try {
        Map(event);
      } catch (const std::exception& error) {
        if (parts_.log)
          parts_.log(std::string("OneBot: an event could not be mapped: ") + error.what(), true);
      }
    }
    taken.clear();
  }
}

// Events of bots without a slot are dropped here, before any JSON is built.
void Bridge::Map(const gateway::Event& event) {
  const accounts::BotPtr record = parts_.bots.FindById(event.bot_id);
  const std::shared_ptr<BotSlot> slot = SlotFor(record);
  if (!slot) return;
  const BotContext bot{slot->self_id, slot->ids.get(), options_.format,
                       record->Text(accounts::BotText::kUserId)};
  const std::int64_t now = Now();
  MessageFacts facts;
  std::string json = EventJson(event, bot, now, &facts);
  if (facts.message_id != 0) slot->recent.Add(std::move(facts), true);
  if (event.kind == gateway::EventKind::kCommonEvent && openapi::IsPassiveEvent(event.event_id)) {
    // A friend's event names the friend twice; a group's names the group and the member.
    const bool group = event.group_id != event.form_id;
    slot->recent.AddEvent(group, event.group_id, event.event_id, now);
  }
  // An event with no OneBot form is still recorded above for reply targeting, but nothing is
  // published.
  if (json.empty()) return;
  // The last transport gets the moved string and the others copies: three transports cost two
  // copies.
  for (std::size_t i = 0; i < transports_.size(); ++i) {
    if (i + 1 == transports_.size()) {
      transports_[i].transport->Publish(slot->self_id, std::move(json));
    } else {
      transports_[i].transport->Publish(slot->self_id, json);
    }
  }
  published_.fetch_add(1, std::memory_order_relaxed);
}

// Taken under transports_lock_ so it does not race Start adding transports or Stop clearing them.
std::vector<BridgeClient> Bridge::Clients() const {
  std::vector<BridgeClient> out;
  std::lock_guard lock(transports_lock_);
  for (const Named& named : transports_) {
    for (ClientInfo& info : named.transport->Clients())
      out.push_back({named.name, std::move(info)});
  }
  return out;
}

// Events the mapping thread has already swapped out are not counted.
std::size_t Bridge::queued() const {
  std::lock_guard lock(queue_lock_);
  return queue_.size();
}

}  // namespace ruda::onebot
