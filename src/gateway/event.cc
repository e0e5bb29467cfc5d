/*
 * Resets events for reuse, and hands them out from a batch whose storage grows only when every
 * stored event is in use, so texts keep their capacity.
 */
#include "gateway/event.h"

namespace ruda::gateway {

void Event::Clear() {
  kind = EventKind::kGroupMessage;
  bot_number = 0;
  bot_id = 0;
  raw_parsed = false;
  for (std::string* text : {&msg, &msg_id, &guild_id, &channel_id, &group_id, &form_id,
                            &operator_id, &event_type, &event_id, &raw}) {
    text->clear();
  }
}

Event& EventBatch::Add() {
  if (size_ == events_.size()) events_.emplace_back();
  Event& event = events_[size_++];
  event.Clear();
  return event;
}

void EventBatch::Trim(std::size_t max_bytes) {
  for (Event& event : events_) {
    for (std::string* text : {&event.msg, &event.raw}) {
      // Swapping with an empty string frees the buffer, which clear() would keep.
      if (text->capacity() > max_bytes) std::string().swap(*text);
    }
  }
}

}  // namespace ruda::gateway
