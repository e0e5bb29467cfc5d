#pragma once

// The frame decoder's event tables (internal to the gateway layer): one row per dispatch type,
// read by one function per shape in frame_decoder.cc.
//
// Field texts are templates: literal text with "{path}" replaced by the frame's text at that JSON
// path (missing: empty) and "{json:path}" by the compact JSON of the value there. An empty
// template gives empty text.

#include <cstdint>
#include <span>
#include <string_view>

#include "gateway/event.h"
#include "log/run_log.h"

namespace ruda::gateway::tables {

inline constexpr std::uint32_t kMessageColour = 0xFF8800;  // 16746496
inline constexpr std::uint32_t kEventColour = 0x8050FF;    // 8409343

// How a message's content is cleaned before delivery.
enum class Mention {
  kKeep,
  kStripBotMention,   // every "<@!" + bot user id + "> " removed (case-insensitive)
  kTextAfterMention,  // when "d.mentions[0].is_you" is true: the text right of the first ">"
};

// A message (counted, logged under the row's filter, delivered with its record layout).
struct MessageRow {
  std::string_view type = {};
  // kChannelMessage, kChannelDirect, kGroupMessage or kPrivateMessage.
  EventKind kind = EventKind::kGroupMessage;
  Mention mention = Mention::kKeep;
  log::Filter filter = log::Filter::kGroupEvents;
  std::string_view log_event = {};
  std::string_view receiver = {};
  std::string_view nickname = {};
  std::string_view sender = {};
};

// Which INTERACTION_CREATE scene a row serves; kNone for every other type.
enum class Scene { kNone, kPrivate, kGroup, kChannel };

// A channel event (channel event record) or a group, friend or button event (common event record).
struct EventRow {
  std::string_view type = {};        // also the record's event type
  std::string_view aliases[2] = {};  // further dispatch types delivered as `type`
  Scene scene = Scene::kNone;
  log::Filter filter = log::Filter::kGroupEvents;
  std::string_view log_event = {};
  std::uint32_t colour = kEventColour;
  // Record fields; channel rows use guild_id and channel_id, common rows group_id.
  std::string_view guild_id = {};
  std::string_view channel_id = {};
  std::string_view group_id = {};
  std::string_view form_id = {};
  std::string_view operator_id = {};
  std::string_view msg = {};
  // Log line; an empty log_content logs msg.
  std::string_view log_content = {};
  std::string_view receiver = {};
  std::string_view nickname = {};
  std::string_view sender = {};
};

std::span<const MessageRow> MessageRows();
std::span<const EventRow> ChannelEventRows();  // delivered as EventKind::kChannelEvent
std::span<const EventRow> CommonEventRows();   // delivered as EventKind::kCommonEvent

// Dispatch types that produce nothing at all (no log line, no record).
std::span<const std::string_view> IgnoredTypes();

}  // namespace ruda::gateway::tables
