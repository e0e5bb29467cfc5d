#pragma once

// What a bot's OneBot side remembers of its chats, for the actions: the recent messages by number
// (get_msg, delete_msg, the quoted message of an answer), and per group or private chat the newest
// message and the newest event received, from which an answer picks what it replies to. The
// platform lets a bot answer a message only within a window (5 minutes in groups, 60 in private
// chats); past it, an answer goes out as an active message.
//
// Bounded: at most `capacity` messages are kept (the oldest go first), and chats whose newest
// message and event are both past the longest window are forgotten. Any thread (one short lock per
// call).

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "onebot/event_json.h"

namespace ruda::onebot {

// Seconds a message or an event can still be answered.
inline constexpr std::int64_t kGroupReplyWindow = 5 * 60;
inline constexpr std::int64_t kPrivateReplyWindow = 60 * 60;

// What an answer carries to count as a reply; both empty: an active message.
struct ReplyTarget {
  std::string msg_id;
  std::string event_id;
  bool operator==(const ReplyTarget&) const = default;
};

class RecentMessages {
 public:
  explicit RecentMessages(std::size_t capacity = 4096) : capacity_(capacity) {}

  // A message of a chat (facts.message_id set). received: it came from the chat, so answers may
  // reply to it; a message the bot sent is only kept for get_msg and delete_msg.
  void Add(MessageFacts facts, bool received);
  // An event of a chat that an answer may reply to by its id (a friend or the group added the
  // bot, a button was pressed).
  void AddEvent(bool group, std::string_view chat_openid, std::string event_id, std::int64_t time);

  std::optional<MessageFacts> Find(std::int64_t message_id) const;

  // What an answer to the chat carries: the message a reply segment names (reply_to, its platform
  // id) when there is one; else the newest message received from the chat within its window;
  // else the newest event within it; else nothing (an active message).
  ReplyTarget ReplyFor(bool group, std::string_view chat_openid, std::string_view reply_to,
                       std::int64_t now) const;

 private:
  struct ChatState {
    std::string msg_id;
    std::int64_t msg_time = 0;
    std::string event_id;
    std::int64_t event_time = 0;
  };
  using ChatKey = std::pair<bool, std::string>;
  ChatState& StateLocked(bool group, std::string_view chat_openid, std::int64_t time);

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::unordered_map<std::int64_t, MessageFacts> messages_;
  std::deque<std::int64_t> order_;  // message numbers, oldest first
  std::map<ChatKey, ChatState, std::less<>> chats_;
  std::int64_t next_prune_ = 0;  // time of the next sweep of forgotten chats
};

}  // namespace ruda::onebot
