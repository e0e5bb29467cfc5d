/*
 * Turns a OneBot quick-operation answer to an event into the action calls that carry it out.
 * QuickOperationCalls picks the handler by the event's post_type; any other type yields no calls.
 * Message events may produce a reply, delete, kick and ban, and request events an approve call.
 * Every call is built by CallFor from the event's self_id and chosen event keys. error is set only
 * when the reply cannot be read, and the other calls are still produced.
 */
#include "onebot/quick_operation.h"

#include <charconv>

#include "onebot/segment.h"

namespace ruda::onebot {
namespace {

using support::JsonDocument;

// A call for the event's bot with the event's own values of keys copied into its parameters.
ActionCall CallFor(const JsonDocument& event, std::string action,
                   std::initializer_list<std::string_view> keys) {
  ActionCall call;
  const std::string self_id = event.GetText("self_id");
  // When self_id does not parse, from_chars leaves call.self_id unchanged.
  std::from_chars(self_id.data(), self_id.data() + self_id.size(), call.self_id);
  call.action = std::move(action);
  call.params.Reset();
  for (std::string_view key : keys) {
    // Values are copied as serialized JSON, so numbers keep their type; keys that serialize to
    // nothing are left out.
    const std::string value = event.Serialize(key);
    if (!value.empty()) call.params.SetJson(key, value);
  }
  return call;
}

bool Has(const JsonDocument& doc, std::string_view key) { return !doc.Serialize(key).empty(); }

// A flag of the answer; fallback when it has none.
bool Flag(const JsonDocument& answer, std::string_view key, bool fallback) {
  // The defaults differ by key: at_sender falls back to true, while delete, kick and ban fall back
  // to false.
  return Has(answer, key) ? answer.GetBool(key) : fallback;
}

void MessageCalls(const JsonDocument& event, const JsonDocument& answer,
                  std::vector<ActionCall>& calls, std::string& error) {
  const std::string type = event.GetText("message_type");
  const bool group = type == "group";
  if (Has(answer, "reply")) {
    Message reply;
    // When the reply fails to parse, only the send is dropped; delete, kick and ban below still
    // run.
    if (!ReadMessage(answer, "reply", answer.GetBool("auto_escape"), reply, error)) {
      error = "the quick reply is no message: " + error;
    } else {
      Message message;
      // The quick reply quotes the event's message first. In groups it also mentions the sender,
      // followed by a space, unless at_sender is false.
      message.push_back({"reply", {{"id", event.GetText("message_id")}}});
      if (group && Flag(answer, "at_sender", true)) {
        message.push_back({"at", {{"qq", event.GetText("user_id")}}});
        message.push_back(TextSegment(" "));
      }
      for (Segment& segment : reply) {
        if (segment.type == "text") {
          AppendText(message, segment.Get("text"));
        } else {
          message.push_back(std::move(segment));
        }
      }
      // Guild events are answered with a channel send keyed by guild_id and channel_id. All others
      // use send_msg with message_type and group_id or user_id.
      ActionCall call =
          type == "guild"
              ? CallFor(event, "send_guild_channel_msg", {"guild_id", "channel_id"})
              : CallFor(event, "send_msg", {"message_type", group ? "group_id" : "user_id"});
      call.params.SetJson("message", ToArrayJson(message));
      calls.push_back(std::move(call));
    }
  }
  if (Flag(answer, "delete", false)) calls.push_back(CallFor(event, "delete_msg", {"message_id"}));
  // Kick and ban apply only to group messages.
  if (!group) return;
  if (Flag(answer, "kick", false)) {
    calls.push_back(CallFor(event, "set_group_kick", {"group_id", "user_id"}));
  }
  if (Flag(answer, "ban", false)) {
    ActionCall call = CallFor(event, "set_group_ban", {"group_id", "user_id"});
    // ban_duration is given in minutes and sent in seconds; the default 30 becomes 1800.
    const std::int64_t minutes = Has(answer, "ban_duration") ? answer.GetInt("ban_duration") : 30;
    call.params.SetInt64("duration", minutes * 60);
    calls.push_back(std::move(call));
  }
}

void RequestCalls(const JsonDocument& event, const JsonDocument& answer,
                  std::vector<ActionCall>& calls) {
  // Without an approve key no call is made, even when remark or reason is given.
  if (!Has(answer, "approve")) return;
  const std::string type = event.GetText("request_type");
  ActionCall call;
  if (type == "friend") {
    call = CallFor(event, "set_friend_add_request", {"flag"});
    if (Has(answer, "remark")) call.params.SetText("remark", answer.GetText("remark"));
  } else if (type == "group") {
    call = CallFor(event, "set_group_add_request", {"flag", "sub_type"});
    if (Has(answer, "reason")) call.params.SetText("reason", answer.GetText("reason"));
  } else {
    // Request types other than friend and group are ignored.
    return;
  }
  // An approve of false is sent too, as a refusal.
  call.params.SetBool("approve", answer.GetBool("approve"));
  calls.push_back(std::move(call));
}

}  // namespace

std::vector<ActionCall> QuickOperationCalls(const JsonDocument& event, const JsonDocument& answer,
                                            std::string& error) {
  std::vector<ActionCall> calls;
  const std::string post_type = event.GetText("post_type");
  if (post_type == "message") {
    MessageCalls(event, answer, calls, error);
  } else if (post_type == "request") {
    RequestCalls(event, answer, calls);
  }
  return calls;
}

}  // namespace ruda::onebot
