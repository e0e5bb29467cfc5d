#pragma once

// The OneBot actions a client can call, as one table of names and handlers: sending (send_msg,
// send_group_msg, send_private_msg), recalling and reading recent messages (delete_msg, get_msg),
// and the information actions (login, status, version, groups, members, users, capabilities).
//
// Messages go out through the OpenAPI commands the plug-ins use (group and private text with an
// image, video, voice and file messages), so the log lines, the send counter, msg_seq, the bus
// mode's shared limits and the platform's answers are the same for both. An answer replies to the
// message its reply segment names, else to the chat's newest message within the platform's window,
// else to its newest event, else it goes out as an active message (see recent_messages.h).
//
// RunAction blocks for the requests it makes: call it on a worker, never on a transport's I/O
// thread. Any thread, several at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "accounts/bot_table.h"
#include "onebot/action_frame.h"
#include "onebot/event_json.h"
#include "openapi/convention.h"

namespace ruda::onebot {

class IdMap;
class RecentMessages;

// A failure the platform (or the bridge) reported for a well-formed call.
inline constexpr int kRetcodeFailed = 100;

// One bot as the actions reach it; the pointers stay valid for the call.
struct ActionBot {
  std::int64_t self_id = 0;
  accounts::BotPtr record;
  IdMap* ids = nullptr;
  RecentMessages* recent = nullptr;
  MessageFormat format = MessageFormat::kString;
};

struct ActionEnv {
  const openapi::Services& services;
  // The bot a call's self_id names (0: the only one, when there is exactly one); nullopt when
  // there is none such.
  std::function<std::optional<ActionBot>(std::int64_t self_id)> bot;
  std::function<Status(std::int64_t self_id)> status;
  // Unix seconds now.
  std::function<std::int64_t()> now;
  // Where base64 media are written for their upload (each file removed once it is sent).
  std::filesystem::path scratch;
};

// The name under which the bridge's sends appear in the run log, where a plug-in's name stands.
inline constexpr std::string_view kLogName = "OneBot";

// The names of the actions there are, in table order.
std::vector<std::string_view> ActionNames();

// Carries one call out: retcode 1404 for an unknown action, 1400 with a message for missing or
// malformed parameters or an unknown bot, 100 with the platform's message when a send failed.
ActionResult RunAction(const ActionEnv& env, const ActionCall& call);

}  // namespace ruda::onebot
