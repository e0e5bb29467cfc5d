#include "plugins/delivery.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/api_entry.h"
#include "plugins/isolated.h"
#include "support/json.h"
#include "support/text.h"

namespace ruda::plugins {
namespace {

enum class Field {
  kNone,
  kMsg,
  kMsgId,
  kGuildId,
  kChannelId,
  kGroupId,
  kFormId,
  kOperatorId,
  kEventType
};

// One row per event kind: the export, where the payload's "channel_id" and "guild_id" come from
// (kNone: the member is left out), whether it carries "robot_id", and the export's arguments
// after the payload.
struct DeliveryRow {
  Export target;
  Field channel_member;
  Field guild_member;
  bool robot_id;
  int argument_count;
  std::array<Field, 6> arguments;
};

using F = Field;
// In gateway::EventKind order.
constexpr std::array<DeliveryRow, 6> kDelivery = {{
    {Export::kChannelMessage,
     F::kChannelId,
     F::kGuildId,
     false,
     5,
     {F::kGuildId, F::kChannelId, F::kFormId, F::kMsg, F::kMsgId}},
    {Export::kChannelDirect,
     F::kChannelId,
     F::kGuildId,
     false,
     5,
     {F::kGuildId, F::kChannelId, F::kFormId, F::kMsg, F::kMsgId}},
    {Export::kChannelEvent,
     F::kChannelId,
     F::kGuildId,
     false,
     6,
     {F::kGuildId, F::kChannelId, F::kFormId, F::kOperatorId, F::kEventType, F::kMsg}},
    {Export::kCommonEvent,
     F::kGroupId,
     F::kGroupId,
     false,
     5,
     {F::kGroupId, F::kFormId, F::kOperatorId, F::kEventType, F::kMsg}},
    {Export::kPrivateMessage, F::kNone, F::kNone, true, 3, {F::kFormId, F::kMsg, F::kMsgId}},
    {Export::kGroupMessage,
     F::kNone,
     F::kGroupId,
     true,
     4,
     {F::kGroupId, F::kFormId, F::kMsg, F::kMsgId}},
}};

const std::string& FieldOf(const gateway::Event& event, Field field) {
  static const std::string kEmpty;
  switch (field) {
    case Field::kMsg:
      return event.msg;
    case Field::kMsgId:
      return event.msg_id;
    case Field::kGuildId:
      return event.guild_id;
    case Field::kChannelId:
      return event.channel_id;
    case Field::kGroupId:
      return event.group_id;
    case Field::kFormId:
      return event.form_id;
    case Field::kOperatorId:
      return event.operator_id;
    case Field::kEventType:
      return event.event_type;
    case Field::kNone:
      break;
  }
  return kEmpty;
}

// This thread's delivery texts, reused from event to event so that a steady stream allocates
// nothing: the export arguments and then the payload, all in GBK and NUL-terminated.
struct DeliveryBuffers {
  std::string text;
  std::string utf8;      // one text on its way to GBK
  std::string robot_id;  // the account's user id, as of the record's text version below
  std::uint64_t robot_id_record = 0;
  std::uint64_t robot_id_version = 0;
  // The event's content is in an argument, in "msg" and in "raw": its characters are looked up
  // in the GBK table once.
  support::GbkRunMemo gbk_runs;
};

// The thread's buffers; a delivery nested in a plug-in's call (the first payload is still in use)
// gets buffers of its own.
class BuffersLease {
 public:
  BuffersLease() : buffers_(busy_ ? own_ : kept_), mine_(!busy_) { busy_ = true; }
  ~BuffersLease() {
    if (mine_) busy_ = false;
  }
  DeliveryBuffers& get() { return buffers_; }

 private:
  static thread_local DeliveryBuffers kept_;
  static thread_local bool busy_;
  DeliveryBuffers own_;
  DeliveryBuffers& buffers_;
  const bool mine_;
};
thread_local DeliveryBuffers BuffersLease::kept_;
thread_local bool BuffersLease::busy_ = false;

void AppendGbk(std::string_view utf8, DeliveryBuffers& buffers) {
  support::AppendUtf8AsGbk(utf8, support::GbkFallback::kEscape, buffers.text, &buffers.gbk_runs);
}

// `,"key":"value"` (the comma left out for the first member) in GBK.
void AppendMember(std::string_view key, std::string_view value, DeliveryBuffers& buffers) {
  std::string& out = buffers.text;
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
  // Written straight into the buffer; only a value with other characters than ASCII (which GBK
  // keeps as it is) goes through the conversion.
  const std::size_t at = out.size();
  support::AppendJsonString(value, out);
  const std::string_view written = std::string_view(out).substr(at);
  if (support::AsciiPrefixLength(written) == written.size()) return;
  std::string& utf8 = buffers.utf8;
  utf8.assign(written);
  out.resize(at);
  AppendGbk(utf8, buffers);
}

// The "raw" member's value: the event's frame text as a decoded document serialises it.
bool AppendRaw(const gateway::Event& event, DeliveryBuffers& buffers) {
  const std::string& raw = event.raw;
  std::string& utf8 = buffers.utf8;
  utf8.clear();
  if (!(event.raw_parsed ? support::AppendDecodedParsedJson(raw, utf8)
                         : support::AppendDecodedJson(raw, utf8))) {
    // Not the decoder's compact text (a hand-made event): the document's way.
    support::JsonDocument doc;
    if (!doc.Parse(raw, support::ParseMode::kDecode)) return false;
    utf8 = doc.Serialize();
  }
  AppendGbk(utf8, buffers);
  return true;
}

// What is left to do on this worker once an event's chain has ended: a lane whose queue may
// have an event for a free share (event null), or an event a full queue pushed out, to go on to
// the plug-ins after that lane's (the plug-in that could not take it loses only its own event).
struct Work {
  std::shared_ptr<DeliveryLane> lane;
  std::shared_ptr<const gateway::Event> event;
};

// Where a chain starts: at the first row, or at a lane's row (with a slot of it already taken,
// or just after it).
struct ChainStart {
  const std::shared_ptr<DeliveryLane>* lane = nullptr;
  int held_slot = -1;
  bool after = false;
};

// The row of a lane in the snapshot; rows.size() when the plug-in has gone meanwhile.
std::size_t RowOfLane(const Registry& registry, const DeliveryLane* lane) {
  for (std::size_t n = 0; n < registry.rows.size(); ++n) {
    const PluginEntry* entry = registry.rows[n].entry.get();
    if (entry != nullptr && entry->lane.get() == lane) return n;
  }
  return registry.rows.size();
}

void ReportDrop(const DeliveryContext& context, const PluginEntry& entry) {
  if (!context.alarm || !entry.lane->TakeDropReport()) return;
  context.alarm("[ " + entry.name +
                " ] 的事件处理未返回，排队的事件已满，丢弃了最早的事件（共丢弃 " +
                std::to_string(entry.lane->Dropped()) + " 个）");
}

// One event offered to the plug-ins in registry order from `start` on, until one answers 1. A
// plug-in whose share of the workers is taken (or which has events waiting before this one) gets
// the event queued: the chain goes on from it once a worker takes it from the queue.
int RunChain(const DeliveryContext& context, const gateway::Event& event,
             const std::shared_ptr<const gateway::Event>* shared, ChainStart start,
             std::vector<Work>& work) {
  const RegistrySnapshot snapshot = context.registry.Load();
  std::size_t first = 0;
  if (start.lane != nullptr) {
    first = RowOfLane(*snapshot, start.lane->get());
    if (start.after && first < snapshot->rows.size()) ++first;
  }
  // The slot taken for the first row, given back unless that row's call uses it.
  struct HeldSlot {
    DeliveryLane* lane;
    int slot;
    ~HeldSlot() {
      if (slot >= 0) lane->Release(slot);
    }
  } held{start.lane != nullptr ? start.lane->get() : nullptr, start.held_slot};

  const auto kind = static_cast<std::size_t>(event.kind);
  if (kind >= kDelivery.size()) return 0;
  const DeliveryRow& row = kDelivery[kind];

  bool anyone = false;
  for (std::size_t n = first; n < snapshot->rows.size(); ++n) {
    const PluginEntry* plugin = snapshot->rows[n].entry.get();
    if (plugin != nullptr && plugin->enabled && plugin->module.exports.Has(row.target)) {
      anyone = true;
      break;
    }
  }
  if (!anyone) return 0;
  const accounts::BotTable& bots = context.bots;

  // The account as it stands now: its number may have moved since the frame was decoded. An
  // event of an account removed meanwhile goes nowhere: its number may belong to another account
  // by now. (Events made without a record, bot_id 0, are known by their number alone.)
  accounts::BotPtr bot;
  if (event.bot_id != 0) {
    bot = bots.FindById(event.bot_id);
    if (!bot) return 0;
  } else {
    bot = bots.Find(event.bot_number);
  }
  const int bot_number =
      bot && bot->bot_number.load() > 0 ? bot->bot_number.load() : event.bot_number;

  // One pass writes the arguments and the payload, in GBK, into this thread's buffer; the
  // payload's members are in order, and "plugin_id", the only one that differs per plug-in, is
  // patched in place for each.
  BuffersLease lease;
  DeliveryBuffers& buffers = lease.get();
  std::string& text = buffers.text;
  text.clear();
  buffers.gbk_runs.Clear();
  std::array<std::size_t, 6> argument_at{};
  for (int i = 0; i < row.argument_count; ++i) {
    argument_at[i] = text.size();
    AppendGbk(FieldOf(event, row.arguments[i]), buffers);
    text += '\0';
  }
  const std::size_t payload_at = text.size();
  text += '{';
  AppendMember("api", ApiEntryAddressText(), buffers);
  AppendMember("msg", event.msg, buffers);
  AppendMember("msg_id", event.msg_id, buffers);
  if (row.channel_member != Field::kNone) {
    AppendMember("channel_id", FieldOf(event, row.channel_member), buffers);
  }
  if (row.guild_member != Field::kNone) {
    AppendMember("guild_id", FieldOf(event, row.guild_member), buffers);
  }
  AppendMember("form_id", event.form_id, buffers);
  if (row.robot_id) {
    if (!bot) {
      buffers.robot_id.clear();
      buffers.robot_id_record = 0;
    } else if (const std::uint64_t version = bot->TextVersion();
               buffers.robot_id_record != bot->id || buffers.robot_id_version != version) {
      bot->CopyText(accounts::BotText::kUserId, &buffers.robot_id);
      buffers.robot_id_record = bot->id;
      buffers.robot_id_version = version;
    }
    AppendMember("robot_id", buffers.robot_id, buffers);
  }
  text += ",\"plugin_id\":\"";
  const std::size_t plugin_at = text.size();
  std::size_t plugin_digits = 0;
  text += '_';
  text += std::to_string(bot_number);
  text += '"';
  AppendMember("event_id", event.event_id, buffers);
  const std::size_t raw_at = text.size();
  text += ",\"raw\":";
  if (!AppendRaw(event, buffers)) text.resize(raw_at);
  text += '}';
  text += '\0';

  int called = 0;
  std::array<const char*, 6> arguments{};
  char digits[24];
  const int share = context.limits.share.load(std::memory_order_relaxed);
  for (std::size_t n = first; n < snapshot->rows.size(); ++n) {
    const PluginEntry* entry = snapshot->rows[n].entry.get();
    if (entry == nullptr || !entry->enabled) continue;
    void* address = entry->module.exports.Get(row.target);
    if (address == nullptr) continue;
    DeliveryLane& lane = *entry->lane;
    int slot = -1;
    if (held.slot >= 0 && held.lane == &lane) {
      std::swap(slot, held.slot);
    } else if (!entry->gate->open.load()) {
      continue;
    } else if (lane.Queued() > 0 || (slot = lane.Acquire(share)) < 0) {
      // Its share is taken: the event waits in its queue, and this worker goes on to other work.
      std::shared_ptr<const gateway::Event> own =
          shared != nullptr ? *shared : std::make_shared<const gateway::Event>(event);
      const std::chrono::milliseconds after(
          context.limits.stuck_after_ms.load(std::memory_order_relaxed));
      std::shared_ptr<const gateway::Event> pushed_out =
          lane.Push(std::move(own), lane.Stuck(after));
      context.limits.Backlog(1);
      work.push_back({entry->lane, nullptr});
      if (pushed_out) {
        ReportDrop(context, *entry);
        work.push_back({entry->lane, std::move(pushed_out)});
      }
      break;
    }
    const auto [end, error] = std::to_chars(digits, digits + sizeof(digits), n);
    const std::size_t length = static_cast<std::size_t>(end - digits);
    text.replace(plugin_at, plugin_digits, digits, length);
    plugin_digits = length;
    // The text may have moved: the pointers are taken afresh.
    for (int i = 0; i < row.argument_count; ++i) arguments[i] = text.data() + argument_at[i];
    // The snapshot may be older than a disable that has begun since: the gate has the last word.
    ExportGate& gate = *entry->gate;
    if (!gate.Enter()) {
      lane.Release(slot);
      if (lane.Queued() > 0) work.push_back({entry->lane, nullptr});
      continue;
    }
    ++called;
    entry->delivered->fetch_add(1, std::memory_order_relaxed);
    std::int32_t answer;
    if (PluginProcess* process = entry->module.process.get()) {
      answer =
          process->CallEvent(row.target, text.data() + payload_at, arguments, row.argument_count);
    } else {
      const ExportScope scope(entry->name, row.target);
      answer = CallEvent(address, row.argument_count, text.data() + payload_at, arguments);
    }
    gate.Leave();
    lane.Release(slot);
    if (lane.Queued() > 0) work.push_back({entry->lane, nullptr});
    if (answer == 1) break;
  }
  return called;
}

}  // namespace

int DeliverEvent(const DeliveryContext& context, const gateway::Event& event) {
  std::vector<Work> work;
  int called = RunChain(context, event, nullptr, {}, work);
  while (!work.empty()) {
    Work next = std::move(work.back());
    work.pop_back();
    if (next.event) {
      // Pushed out of a full queue: counted in when it was queued, out once it has gone on.
      called += RunChain(context, *next.event, &next.event, {&next.lane, -1, true}, work);
      context.limits.Backlog(-1);
      continue;
    }
    DeliveryLane& lane = *next.lane;
    const int slot = lane.Acquire(context.limits.share.load(std::memory_order_relaxed));
    // Every share taken: the call that gives one back takes the queue on.
    if (slot < 0) continue;
    std::shared_ptr<const gateway::Event> queued = lane.Pop();
    if (!queued) {
      lane.Release(slot);
      // An event queued while this worker held the slot: its pusher may have found no share.
      if (lane.Queued() > 0) work.push_back(std::move(next));
      continue;
    }
    called += RunChain(context, *queued, &queued, {&next.lane, slot, false}, work);
    context.limits.Backlog(-1);
    if (lane.Queued() > 0) work.push_back(std::move(next));
  }
  return called;
}

}  // namespace ruda::plugins
