#pragma once

// Gateway events as OneBot v11 events: group and private messages as message events, channel
// messages and channel direct messages as message_type "guild" (sub_type "channel" or "direct",
// ids as the platform's texts, the guild extension's shape), the bot
// joining or leaving a group and friends adding or removing it as notices, and the meta events
// (lifecycle, heartbeat) of a connection. Pure functions from the decoded event record and the
// bot's id map to compact JSON; safe on any thread (the id map locks itself).

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/event.h"

namespace ruda::onebot {

class IdMap;

enum class MessageFormat { kString, kArray };

// The bot an event belongs to, as the bridge shows it.
struct BotContext {
  std::int64_t self_id = 0;  // the bot's AppID as a number
  IdMap* ids = nullptr;      // the bot's id map (required)
  MessageFormat format = MessageFormat::kString;
  std::string self_user_id;  // the bot's own user id in channels (from READY); "" when unknown
};

// What the bridge keeps of a group or private message it mapped, for get_msg, delete_msg and
// choosing the message an answer replies to.
struct MessageFacts {
  bool group = false;
  std::string chat_openid;      // the group's openid, or the user's in a private chat
  std::string message_openid;   // the platform's id of the message
  std::int64_t message_id = 0;  // 0: the event was no group or private message
  std::int64_t user_id = 0;
  std::int64_t group_id = 0;
  std::int64_t time = 0;
  std::string nickname;
  std::string raw_message;
};

// The OneBot event for a gateway event; "" for one the bridge does not carry (or an event whose
// frame does not read). now (Unix seconds) stands in when the frame has no readable time. facts,
// when given, receives what a group or private message event says.
std::string EventJson(const gateway::Event& event, const BotContext& bot, std::int64_t now,
                      MessageFacts* facts = nullptr);

// What get_status answers and heartbeats carry.
struct Status {
  bool online = false;  // the bot's event connection is up
  bool good = false;    // and the bridge works as it should
};
std::string StatusJson(const Status& status);

// Meta events of a connection: lifecycle (sub_type "connect", "enable" or "disable") and the
// heartbeat sent every interval_ms.
std::string LifecycleJson(std::int64_t self_id, std::int64_t now, std::string_view sub_type);
std::string HeartbeatJson(std::int64_t self_id, std::int64_t now, std::int64_t interval_ms,
                          const Status& status);

// Unix seconds of a platform time: an RFC 3339 text ("2025-09-08T23:13:34+08:00", fractions and
// "Z" allowed) or a decimal count of seconds; 0 when it reads as neither.
std::int64_t UnixSeconds(std::string_view time);

}  // namespace ruda::onebot
