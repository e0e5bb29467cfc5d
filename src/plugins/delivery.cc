#include "plugins/delivery.h"

#include <array>
#include <string>
#include <string_view>

#include "plugins/api_entry.h"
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

std::int32_t CallExport(void* address, int count, const char* payload,
                        const std::array<const char*, 6>& a) {
  try {
    switch (count) {
      case 3:
        return reinterpret_cast<Event4Function>(address)(payload, a[0], a[1], a[2]);
      case 4:
        return reinterpret_cast<Event5Function>(address)(payload, a[0], a[1], a[2], a[3]);
      case 5:
        return reinterpret_cast<Event6Function>(address)(payload, a[0], a[1], a[2], a[3], a[4]);
      case 6:
        return reinterpret_cast<Event7Function>(address)(payload, a[0], a[1], a[2], a[3], a[4],
                                                         a[5]);
    }
  } catch (...) {
  }
  return 0;
}

std::string Gbk(std::string_view utf8) {
  return support::Utf8ToGbk(utf8, support::GbkFallback::kEscape);
}

}  // namespace

int DeliverEvent(const RegistryCell& registry, const accounts::BotTable& bots,
                 const gateway::Event& event) {
  const auto kind = static_cast<std::size_t>(event.kind);
  if (kind >= kDelivery.size()) return 0;
  const DeliveryRow& row = kDelivery[kind];

  const RegistrySnapshot snapshot = registry.Load();
  bool anyone = false;
  for (const PluginRow& plugin : snapshot->rows) {
    if (plugin.entry && plugin.entry->enabled && plugin.entry->module.exports.Has(row.target)) {
      anyone = true;
      break;
    }
  }
  if (!anyone) return 0;

  // The account as it stands now: its number may have moved since the frame was decoded.
  accounts::BotPtr bot = event.bot_id != 0 ? bots.FindById(event.bot_id) : nullptr;
  if (!bot) bot = bots.Find(event.bot_number);
  const int bot_number =
      bot && bot->bot_number.load() > 0 ? bot->bot_number.load() : event.bot_number;

  // The payload's members in order; "plugin_id" is the only one that differs per plug-in, so the
  // members before it and after it are serialised once.
  support::JsonDocument head;
  head.Reset();
  head.SetText("api", ApiEntryAddressText());
  head.SetText("msg", event.msg);
  head.SetText("msg_id", event.msg_id);
  if (row.channel_member != Field::kNone) {
    head.SetText("channel_id", FieldOf(event, row.channel_member));
  }
  if (row.guild_member != Field::kNone) head.SetText("guild_id", FieldOf(event, row.guild_member));
  head.SetText("form_id", event.form_id);
  if (row.robot_id) head.SetText("robot_id", bot ? bot->Text(accounts::BotText::kUserId) : "");
  support::JsonDocument tail;
  tail.Reset();
  tail.SetText("event_id", event.event_id);
  std::string tail_text = tail.Serialize();  // {"event_id":…}
  tail_text.front() = ',';
  support::JsonDocument raw;
  if (raw.Parse(event.raw, support::ParseMode::kDecode)) {
    // Spliced as text: the same as a nested member, without copying the document.
    tail_text.pop_back();
    tail_text += ",\"raw\":";
    tail_text += raw.Serialize();
    tail_text += '}';
  }

  std::string head_text = head.Serialize();  // {"api":…,"form_id":…}
  head_text.pop_back();
  head_text += ",\"plugin_id\":\"";
  const std::string head_gbk = Gbk(head_text);
  const std::string tail_gbk = "_" + std::to_string(bot_number) + "\"" + Gbk(tail_text);

  std::array<std::string, 6> argument_texts;
  std::array<const char*, 6> arguments{};
  for (int i = 0; i < row.argument_count; ++i) {
    argument_texts[i] = Gbk(FieldOf(event, row.arguments[i]));
    arguments[i] = argument_texts[i].c_str();
  }

  int called = 0;
  std::string payload;
  for (std::size_t n = 0; n < snapshot->rows.size(); ++n) {
    const PluginEntry* entry = snapshot->rows[n].entry.get();
    if (entry == nullptr || !entry->enabled) continue;
    void* address = entry->module.exports.Get(row.target);
    if (address == nullptr) continue;
    payload.assign(head_gbk);
    payload += std::to_string(n);
    payload += tail_gbk;
    ++called;
    entry->delivered->fetch_add(1, std::memory_order_relaxed);
    if (CallExport(address, row.argument_count, payload.c_str(), arguments) == 1) break;
  }
  return called;
}

}  // namespace ruda::plugins
