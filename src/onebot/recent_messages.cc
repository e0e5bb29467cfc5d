/*
 * Keeps two views under one mutex: recent messages by number, with order_ as a first-in first-out
 * list trimmed to capacity_, and per chat (keyed by group flag and chat openid) the newest
 * received message id and newest event id with their times. Add and AddEvent write chat state
 * through StateLocked, which also sweeps stale chats; Find and ReplyFor only read.
 */
#include "onebot/recent_messages.h"

#include <algorithm>

namespace ruda::onebot {
namespace {

std::int64_t WindowOf(bool group) { return group ? kGroupReplyWindow : kPrivateReplyWindow; }

bool Within(std::int64_t time, std::int64_t now, bool group) {
  // A time of 0 is ChatState's unset value, so an empty slot never counts. In a group with now
  // 1000, time 700 is within (300 <= 300) and 699 is not.
  return time != 0 && now - time <= WindowOf(group);
}

}  // namespace

RecentMessages::ChatState& RecentMessages::StateLocked(bool group, std::string_view chat_openid,
                                                       std::int64_t time) {
  // Now and then the chats nobody can answer any more go, so the map follows the active chats.
  if (time >= next_prune_) {
    // At most one sweep per hour of message or event time; it uses the longer window, so no chat
    // still answerable in either kind is dropped.
    next_prune_ = time + kPrivateReplyWindow;
    std::erase_if(chats_, [time](const auto& entry) {
      const ChatState& state = entry.second;
      return time - std::max(state.msg_time, state.event_time) > kPrivateReplyWindow;
    });
  }
  auto found = chats_.find(ChatKey{group, chat_openid});
  if (found == chats_.end()) {
    found = chats_.emplace(ChatKey{group, std::string(chat_openid)}, ChatState{}).first;
  }
  return found->second;
}

void RecentMessages::Add(MessageFacts facts, bool received) {
  if (facts.message_id == 0) return;
  std::lock_guard lock(lock_);
  if (received && !facts.chat_openid.empty()) {
    ChatState& state = StateLocked(facts.group, facts.chat_openid, facts.time);
    // A message that arrives late with an older time does not displace the newer one.
    if (facts.time >= state.msg_time) {
      state.msg_id = facts.message_openid;
      state.msg_time = facts.time;
    }
  }
  const std::int64_t number = facts.message_id;
  // A repeated number replaces its facts but keeps its first place in order_, so each number
  // appears there once and trimming stays in step with messages_.
  if (messages_.insert_or_assign(number, std::move(facts)).second) order_.push_back(number);
  while (order_.size() > capacity_) {
    messages_.erase(order_.front());
    order_.pop_front();
  }
}

void RecentMessages::AddEvent(bool group, std::string_view chat_openid, std::string event_id,
                              std::int64_t time) {
  if (chat_openid.empty() || event_id.empty()) return;
  std::lock_guard lock(lock_);
  ChatState& state = StateLocked(group, chat_openid, time);
  if (time >= state.event_time) {
    state.event_id = std::move(event_id);
    state.event_time = time;
  }
}

std::optional<MessageFacts> RecentMessages::Find(std::int64_t message_id) const {
  std::lock_guard lock(lock_);
  const auto found = messages_.find(message_id);
  if (found == messages_.end()) return std::nullopt;
  return found->second;
}

ReplyTarget RecentMessages::ReplyFor(bool group, std::string_view chat_openid,
                                     std::string_view reply_to, std::int64_t now) const {
  if (!reply_to.empty()) return {std::string(reply_to), {}};
  std::lock_guard lock(lock_);
  const auto found = chats_.find(ChatKey{group, chat_openid});
  if (found == chats_.end()) return {};
  const ChatState& state = found->second;
  if (Within(state.msg_time, now, group)) return {state.msg_id, {}};
  if (Within(state.event_time, now, group)) return {{}, state.event_id};
  return {};
}

}  // namespace ruda::onebot
