#pragma once

// A decoded gateway event on its way to the plug-ins. The frame decoder makes one per dispatch it
// knows, into the batch of the connection that received it; the session passes batches on through
// a hook (the shell wires it to event delivery), so the gateway layer never knows the plug-in host.

#include <cstdint>
#include <string>
#include <vector>

namespace ruda::gateway {

// Which plug-in export the event ends in.
enum class EventKind : int {
  kChannelMessage = 0,  // Bee_收到频道消息   (channel message record)
  kChannelDirect,       // Bee_收到频道私信   (channel message record, from direct messages)
  kChannelEvent,        // Bee_收到频道事件   (channel event record)
  kCommonEvent,     // Bee_收到通常事件   (common event record: group, friend, button events)
  kPrivateMessage,  // Bee_收到私聊消息   (private message record)
  kGroupMessage,    // Bee_收到群聊消息   (group message record)
};

// The union of the record layouts; a field a layout lacks stays empty.
struct Event {
  EventKind kind = EventKind::kGroupMessage;
  int bot_number = 0;        // the account's bot number when the frame was decoded
  std::uint64_t bot_id = 0;  // the account record's stable id (survives renumbering)
  std::string msg;           // rewritten content or descriptive text
  std::string msg_id;
  std::string guild_id;
  std::string channel_id;
  std::string group_id;  // group openid (or the user openid for friend events)
  std::string form_id;   // the user the event is from or about
  std::string operator_id;
  std::string event_type;   // normalised type name of channel and common events
  std::string event_id;     // the frame's top-level "id"
  std::string raw;          // the whole frame, compact JSON without repeated keys
  bool raw_parsed = false;  // raw is the decoder's text, read by the JSON parser as it is

  // Every text emptied (keeping its capacity).
  void Clear();
};

// Decoded events on their way to delivery, in decoding order. A batch is reused: its events keep
// the capacity of their texts, so a steady stream of events allocates nothing.
class EventBatch {
 public:
  // A new event at the end, every field empty.
  Event& Add();
  std::size_t size() const { return size_; }
  Event& operator[](std::size_t i) { return events_[i]; }
  const Event& operator[](std::size_t i) const { return events_[i]; }
  // No events (their storage is kept).
  void Clear() { size_ = 0; }
  // The first n events stay (n at most size()).
  void Truncate(std::size_t n) { size_ = n < size_ ? n : size_; }
  // Frees the texts of events that grew beyond max_bytes (a huge frame is not kept for reuse).
  void Trim(std::size_t max_bytes);

 private:
  std::vector<Event> events_;
  std::size_t size_ = 0;
};

}  // namespace ruda::gateway
