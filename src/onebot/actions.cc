/*
 * Implements the OneBot actions for one bot. RunAction finds the handler by name in kActions,
 * resolves the bot through env.bot, and turns a thrown std::exception into a failed result. The
 * send actions pass through SendChat, which maps the OneBot id to a platform id, and then SendTo.
 * SendTo converts the message to platform content and sends the text with its first image, then
 * each remaining medium, through OneSend and the OpenAPI group or media commands. A sent message
 * is numbered and stored in the bot's recent list, which delete_msg and get_msg later read; the
 * info actions answer from the bot's id map and record.
 */
#include "onebot/actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <system_error>
#include <vector>

#include "onebot/id_map.h"
#include "onebot/platform_content.h"
#include "onebot/recent_messages.h"
#include "onebot/segment.h"
#include "openapi/group_messages.h"
#include "openapi/media.h"
#include "openapi/message_parts.h"
#include "support/digest.h"
#include "support/json.h"

#ifndef RUDA_VERSION
// Used when the build defines no version, so get_version_info always has an app_version text.
#define RUDA_VERSION "0"
#endif

namespace ruda::onebot {
namespace {

using support::JsonDocument;

// The OpenAPI command that carries each kind of message, for a group and for a private chat.
struct CarrierRow {
  int file_type;  // 0: text (with at most one image), else the platform's media type
  // group and user are the command numbers passed to RunGroupCommand or RunMediaCommand for a
  // group chat and for a private chat.
  int group;
  int user;
};
// Row 0 must stay the text row: SendTo uses kCarriers[0] for the text, and also as the fallback
// for any medium whose type has no row of its own, images included.
constexpr CarrierRow kCarriers[] = {
    {0, 34, 52},  // text, image
    {2, 35, 53},  // video
    {3, 36, 54},  // voice
    {4, 69, 70},  // file
};
// Images have no row in kCarriers; the first one rides with the text, and later ones take row 0
// through the fallback.
constexpr int kImage = 1;
constexpr int kRecallGroup = 51;
constexpr int kRecallUser = 59;

ActionResult Ok(std::string data = "null") { return {kRetcodeOk, std::move(data), {}}; }
ActionResult Bad(std::string message) { return {kRetcodeBadRequest, "null", std::move(message)}; }

// An id parameter: a JSON number or a decimal text; nullopt (error set) when absent or not one.
std::optional<std::int64_t> IdParam(const JsonDocument& params, std::string_view key,
                                    std::string& error) {
  const std::string text = params.GetText(key);
  std::int64_t value = 0;
  // from_chars takes an optional leading '-' but no '+' or blanks; "12" gives 12.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, trailing characters, overflow beyond int64, zero and negatives are all rejected,
  // so "12a", "0" and "-3" fail.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    error = text.empty() ? std::string(key) + " is missing"
                         : std::string(key) + " is not an id: \"" + text + "\"";
    return std::nullopt;
  }
  return value;
}

// The platform's id behind a number of the bot's map; "" (error set) when it has none.
std::string PlatformId(const ActionBot& bot, IdKind kind, std::int64_t number,
                       std::string_view what, std::string& error) {
  // The empty text is the only signal of an unknown number; it is returned either way, and callers
  // test it instead of error.
  std::string text = bot.ids->Text(kind, number);
  if (text.empty()) error = "unknown " + std::string(what) + " " + std::to_string(number);
  return text;
}

std::int64_t ParseNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Any text that is not wholly a decimal int64, "" and "7x" included, gives 0, and callers pass
  // that straight on to the id map.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// A base64 medium as a private file of the scratch folder (the upload commands read files);
// "" when it cannot be written.
std::string ScratchFile(const ActionEnv& env, std::string_view base64) {
  const std::optional<std::string> bytes = support::Base64Decode(base64);
  if (!bytes) return {};
  std::error_code ec;
  // A failure to create the folder is ignored here; mkstemp then fails and the function returns
  // "".
  std::filesystem::create_directories(env.scratch, ec);
  std::string path = (env.scratch / "onebot-media-XXXXXX").string();
  // mkstemp rewrites the trailing XXXXXX of path in place and creates the file readable only by
  // its owner, which is why path is a mutable string.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  std::size_t written = 0;
  // write may take fewer bytes than asked, hence the loop; a zero or negative return stops it, and
  // the length check below removes the partial file.
  while (written < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + written, bytes->size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (written != bytes->size()) {
    std::filesystem::remove(path, ec);
    return {};
  }
  return path;
}

// One command of a carrier, run as the dispatcher would run it for a plug-in.
struct OneSend {
  // References are held, so a OneSend must not outlive the env and bot of the SendTo call that
  // builds it.
  const ActionEnv& env;
  const ActionBot& bot;
  bool group;
  std::string target;
  // Resolved once by SendTo, so every part of one message answers the same message.
  ReplyTarget reply;

  // The send's result: ok with the new message's id, or the platform's message.
  openapi::SendResult Run(const CarrierRow& carrier, std::string_view content,
                          const OutgoingMedia* media) const {
    std::string file;
    bool scratch = false;
    // A medium with a url is passed on as it is. One without a url is written from its base64 data
    // to a scratch file, flagged "1" in the arguments, and removed after the command.
    if (media != nullptr) {
      if (media->url.empty()) {
        file = ScratchFile(env, media->data);
        if (file.empty()) return {false, "the base64 data does not decode", {}};
        scratch = true;
      } else {
        file = media->url;
      }
    }
    // Without an event to answer, openapi::kNoEventId is sent in its place.
    const std::string event_id =
        reply.event_id.empty() ? std::string(openapi::kNoEventId) : reply.event_id;
    const std::string reference = "0_" + std::to_string(bot.record->bot_number.load());
    std::vector<std::string> arguments;
    // The text carrier takes the content as its third argument and the file fourth; the media
    // carriers take the file third, so their lists are one item shorter.
    if (carrier.file_type == 0) {
      arguments = {reference,    target,  std::string(content), file, scratch ? "1" : "0",
                   reply.msg_id, event_id};
    } else {
      arguments = {reference, target, file, scratch ? "1" : "0", reply.msg_id, event_id};
    }
    if (!group) arguments.emplace_back("0");  // no wake-up message

    openapi::SendResult result;
    // The command reports through outcome into result, and Run returns that result unchanged.
    const openapi::CallContext context{
        .plugin_name = std::string(kLogName), .bot = bot.record, .outcome = &result};
    const int number = group ? carrier.group : carrier.user;
    if (carrier.file_type == 0) {
      openapi::RunGroupCommand(env.services, context, number, arguments);
    } else {
      openapi::RunMediaCommand(env.services, context, number, arguments);
    }
    // The scratch file is removed whatever the result, after the command has run.
    if (scratch) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
    return result;
  }
};

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  // Parts are joined with "; ", so {"a","b"} gives "a; b"; an empty list gives "".
  for (const std::string& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

// A message to a group or a user (its openid) as one or more platform messages: the text with the
// first image, then every other medium on its own, each answering the same message.
ActionResult SendTo(const ActionEnv& env, const ActionBot& bot, bool group, std::string target,
                    const Message& message) {
  // Mentions and replies arrive as OneBot numbers, and the lambdas turn them back into platform
  // ids through the bot's map; a number that does not parse is looked up as 0.
  const OutgoingMessage out = ToPlatformContent(
      message,
      [&bot](std::string_view number) { return bot.ids->Text(IdKind::kUser, ParseNumber(number)); },
      [&bot](std::string_view number) {
        return bot.ids->Text(IdKind::kMessage, ParseNumber(number));
      });
  // With nothing sendable, the skipped parts, if there are any, explain why in the error.
  if (out.content.empty() && out.media.empty()) {
    return Bad(out.skipped.empty() ? "the message is empty"
                                   : "nothing to send: " + Joined(out.skipped));
  }
  const OneSend send{env, bot, group, target,
                     bot.recent->ReplyFor(group, target, out.reply_to, env.now())};

  const OutgoingMedia* first_image = nullptr;
  std::vector<const OutgoingMedia*> others;
  for (const OutgoingMedia& media : out.media) {
    // Only the first image joins the text; later images and every other medium go into others in
    // their original order.
    if (media.file_type == kImage && first_image == nullptr) {
      first_image = &media;
    } else {
      others.push_back(&media);
    }
  }
  std::vector<std::string> sent;
  std::string failure;
  if (!out.content.empty() || first_image != nullptr) {
    const openapi::SendResult result = send.Run(kCarriers[0], out.content, first_image);
    if (result.ok) {
      sent.push_back(result.text);
    } else {
      failure = result.text;
      // Clearing others skips every later part, so a failed first send ends the message with
      // nothing sent.
      others.clear();
    }
  }
  for (const OutgoingMedia* media : others) {
    // An image beyond the first goes as a message of its own, like the text with its image.
    const CarrierRow* carrier = &kCarriers[0];
    // The last matching row wins; a type with no row keeps the text row.
    for (const CarrierRow& row : kCarriers) {
      if (row.file_type == media->file_type) carrier = &row;
    }
    const openapi::SendResult result = send.Run(*carrier, "", media);
    // A failed part stops the loop; the parts already sent stay sent, and the failure becomes a
    // note in the answer.
    if (!result.ok) {
      failure = result.text;
      break;
    }
    sent.push_back(result.text);
  }
  // The action fails only when no part went out, with the platform's text or a generic one.
  if (sent.empty()) {
    return {kRetcodeFailed, "null", failure.empty() ? "the platform refused the message" : failure};
  }

  // Only the first sent message's platform id is numbered and returned; later parts get no number
  // in this function.
  const std::int64_t number = bot.ids->Number(IdKind::kMessage, sent.front());
  // The bot itself is recorded as the sender, and group_id is 0 in a private chat. raw_message
  // holds the CQ string of the requested message, skipped parts included, and get_msg later
  // returns that string.
  MessageFacts facts{.group = group,
                     .chat_openid = target,
                     .message_openid = sent.front(),
                     .message_id = number,
                     .user_id = bot.self_id,
                     .group_id = group ? bot.ids->Find(IdKind::kGroup, target) : 0,
                     .time = env.now(),
                     .nickname = bot.record->Text(accounts::BotText::kName),
                     .raw_message = ToCqString(message)};
  bot.recent->Add(std::move(facts), false);
  JsonDocument data;
  data.Reset();
  data.SetInt64("message_id", number);
  // Skipped parts and a later failure are reported in message while the retcode stays ok.
  std::vector<std::string> notes = out.skipped;
  if (!failure.empty()) notes.push_back("a later part failed: " + failure);
  return {kRetcodeOk, data.Serialize(), Joined(notes)};
}

bool ReadOutgoing(const JsonDocument& params, Message& message, std::string& error) {
  return ReadMessage(params, "message", params.GetBool("auto_escape"), message, error);
}

ActionResult SendChat(const ActionEnv& env, const ActionBot& bot, const JsonDocument& params,
                      bool group) {
  std::string error;
  const std::optional<std::int64_t> id = IdParam(params, group ? "group_id" : "user_id", error);
  if (!id) return Bad(error);
  std::string target =
      PlatformId(bot, group ? IdKind::kGroup : IdKind::kUser, *id, group ? "group" : "user", error);
  if (target.empty()) return Bad(error);
  Message message;
  if (!ReadOutgoing(params, message, error)) return Bad(error);
  return SendTo(env, bot, group, std::move(target), message);
}

ActionResult SendGroupMsg(const ActionEnv& env, const ActionBot& bot, const JsonDocument& params) {
  return SendChat(env, bot, params, true);
}

ActionResult SendPrivateMsg(const ActionEnv& env, const ActionBot& bot,
                            const JsonDocument& params) {
  return SendChat(env, bot, params, false);
}

ActionResult SendMsg(const ActionEnv& env, const ActionBot& bot, const JsonDocument& params) {
  const std::string type = params.GetText("message_type");
  // An explicit message_type decides; any other non-empty type is refused.
  if (type == "group" || type == "private") return SendChat(env, bot, params, type == "group");
  if (!type.empty()) return Bad("message_type \"" + type + "\" is not group or private");
  // Without message_type, a non-empty group_id chooses a group, and anything else a private chat.
  return SendChat(env, bot, params, !params.GetText("group_id").empty());
}

// A recent message by its number; nullopt with error set when it is not one.
std::optional<MessageFacts> RecentMessage(const ActionBot& bot, const JsonDocument& params,
                                          std::string& error) {
  const std::optional<std::int64_t> id = IdParam(params, "message_id", error);
  if (!id) return std::nullopt;
  // Only messages still held in the bot's recent list can be found; others fail with an error.
  std::optional<MessageFacts> facts = bot.recent->Find(*id);
  if (!facts) error = "message " + std::to_string(*id) + " is not among the recent messages";
  return facts;
}

ActionResult DeleteMsg(const ActionEnv& env, const ActionBot& bot, const JsonDocument& params) {
  std::string error;
  const std::optional<MessageFacts> facts = RecentMessage(bot, params, error);
  if (!facts) return Bad(error);
  // The recall uses the chat and message openids stored when the message was recorded. No outcome
  // is passed, so the answer is ok as soon as the command has run.
  const std::vector<std::string> arguments = {"0_" + std::to_string(bot.record->bot_number.load()),
                                              facts->chat_openid, facts->message_openid};
  openapi::RunGroupCommand(env.services, {.plugin_name = std::string(kLogName), .bot = bot.record},
                           facts->group ? kRecallGroup : kRecallUser, arguments);
  return Ok();
}

ActionResult GetMsg(const ActionEnv&, const ActionBot& bot, const JsonDocument& params) {
  std::string error;
  const std::optional<MessageFacts> facts = RecentMessage(bot, params, error);
  if (!facts) return Bad(error);
  // The stored CQ string is parsed again so that an array-format connection gets segments.
  const Message message = ParseCqString(facts->raw_message);
  JsonDocument data;
  data.Reset();
  data.SetInt64("time", facts->time);
  data.SetText("message_type", facts->group ? "group" : "private");
  data.SetInt64("message_id", facts->message_id);
  // real_id repeats message_id, because a message has only the one number.
  data.SetInt64("real_id", facts->message_id);
  if (facts->group) data.SetInt64("group_id", facts->group_id);
  data.SetInt64("sender.user_id", facts->user_id);
  data.SetText("sender.nickname", facts->nickname);
  if (bot.format == MessageFormat::kArray) {
    data.SetJson("message", ToArrayJson(message));
  } else {
    data.SetText("message", facts->raw_message);
  }
  data.SetText("raw_message", facts->raw_message);
  return Ok(data.Serialize());
}

ActionResult GetLoginInfo(const ActionEnv&, const ActionBot& bot, const JsonDocument&) {
  JsonDocument data;
  data.Reset();
  data.SetInt64("user_id", bot.self_id);
  data.SetText("nickname", bot.record->Text(accounts::BotText::kName));
  return Ok(data.Serialize());
}

ActionResult GetStatus(const ActionEnv& env, const ActionBot& bot, const JsonDocument&) {
  // Without a status callback, a default Status is reported.
  return Ok(StatusJson(env.status ? env.status(bot.self_id) : Status{}));
}

ActionResult GetVersionInfo(const ActionEnv&, const ActionBot&, const JsonDocument&) {
  JsonDocument data;
  data.Reset();
  data.SetText("app_name", "ruda");
  data.SetText("app_version", RUDA_VERSION);
  data.SetText("protocol_version", "v11");
  return Ok(data.Serialize());
}

// The platform tells a bot neither the names nor the members of its groups: a group shows its
// openid as its name, and the counts stay 0.
void GroupInfo(JsonDocument& data, std::string_view path, std::int64_t number,
               std::string_view openid) {
  // An empty path writes the fields at the top level; otherwise each key is prefixed with the path
  // and a dot, as in "list[0].group_id".
  const std::string at = path.empty() ? std::string() : std::string(path) + ".";
  data.SetInt64(at + "group_id", number);
  data.SetText(at + "group_name", openid);
  data.SetInt(at + "member_count", 0);
  data.SetInt(at + "max_member_count", 0);
}

ActionResult GetGroupInfo(const ActionEnv&, const ActionBot& bot, const JsonDocument& params) {
  std::string error;
  const std::optional<std::int64_t> id = IdParam(params, "group_id", error);
  if (!id) return Bad(error);
  const std::string openid = PlatformId(bot, IdKind::kGroup, *id, "group", error);
  if (openid.empty()) return Bad(error);
  JsonDocument data;
  data.Reset();
  GroupInfo(data, "", *id, openid);
  return Ok(data.Serialize());
}

ActionResult GetGroupList(const ActionEnv&, const ActionBot& bot, const JsonDocument&) {
  JsonDocument data;
  data.Reset();
  // list starts as an empty array so that a bot without groups still answers [], and
  // Serialize("list") returns that array alone.
  data.SetJson("list", "[]");
  int n = 0;
  for (const std::int64_t number : bot.ids->Numbers(IdKind::kGroup)) {
    // n counts from 0, so the groups fill list[0], list[1], … in the order Numbers returns them.
    GroupInfo(data, "list[" + std::to_string(n++) + "]", number,
              bot.ids->Text(IdKind::kGroup, number));
  }
  return Ok(data.Serialize("list"));
}

ActionResult GetGroupMemberInfo(const ActionEnv&, const ActionBot& bot,
                                const JsonDocument& params) {
  std::string error;
  const std::optional<std::int64_t> group = IdParam(params, "group_id", error);
  if (!group) return Bad(error);
  const std::optional<std::int64_t> user = IdParam(params, "user_id", error);
  if (!user) return Bad(error);
  // Both numbers must map to platform ids; beyond the two ids, every field of the answer is a
  // fixed placeholder.
  if (PlatformId(bot, IdKind::kGroup, *group, "group", error).empty() ||
      PlatformId(bot, IdKind::kUser, *user, "user", error).empty()) {
    return Bad(error);
  }
  JsonDocument data;
  data.Reset();
  data.SetInt64("group_id", *group);
  data.SetInt64("user_id", *user);
  data.SetText("nickname", "");
  data.SetText("card", "");
  data.SetText("sex", "unknown");
  data.SetInt("age", 0);
  data.SetInt("join_time", 0);
  data.SetInt("last_sent_time", 0);
  data.SetText("role", "member");
  return Ok(data.Serialize());
}

ActionResult GetStrangerInfo(const ActionEnv&, const ActionBot& bot, const JsonDocument& params) {
  std::string error;
  const std::optional<std::int64_t> user = IdParam(params, "user_id", error);
  if (!user) return Bad(error);
  if (PlatformId(bot, IdKind::kUser, *user, "user", error).empty()) return Bad(error);
  JsonDocument data;
  data.Reset();
  data.SetInt64("user_id", *user);
  data.SetText("nickname", "");
  data.SetText("sex", "unknown");
  data.SetInt("age", 0);
  return Ok(data.Serialize());
}

// Shared by can_send_image and can_send_record; both answer yes without asking the platform.
ActionResult Yes(const ActionEnv&, const ActionBot&, const JsonDocument&) {
  return Ok(R"({"yes":true})");
}

using Handler = ActionResult (*)(const ActionEnv&, const ActionBot&, const JsonDocument&);
struct ActionRow {
  std::string_view name;
  Handler handler;
};
// ActionNames lists these rows in order, and RunAction scans them by name.
constexpr ActionRow kActions[] = {
    {"send_msg", SendMsg},
    {"send_group_msg", SendGroupMsg},
    {"send_private_msg", SendPrivateMsg},
    {"delete_msg", DeleteMsg},
    {"get_msg", GetMsg},
    {"get_login_info", GetLoginInfo},
    {"get_status", GetStatus},
    {"get_version_info", GetVersionInfo},
    {"get_group_info", GetGroupInfo},
    {"get_group_list", GetGroupList},
    {"get_group_member_info", GetGroupMemberInfo},
    {"get_stranger_info", GetStrangerInfo},
    {"can_send_image", Yes},
    {"can_send_record", Yes},
};

}  // namespace

std::vector<std::string_view> ActionNames() {
  std::vector<std::string_view> names;
  for (const ActionRow& row : kActions) names.push_back(row.name);
  return names;
}

ActionResult RunAction(const ActionEnv& env, const ActionCall& call) {
  const ActionRow* row = nullptr;
  for (const ActionRow& candidate : kActions) {
    // The scan does not stop at a match, so with a duplicate name the later row would be used.
    if (candidate.name == call.action) row = &candidate;
  }
  if (row == nullptr) {
    return {kRetcodeUnknownAction, "null", "unknown action \"" + call.action + "\""};
  }
  // The bot is looked up for call.self_id. A missing callback, an unknown bot, or a bot lacking
  // its record, id map or recent list is refused before any handler runs, so handlers can
  // dereference all three.
  const std::optional<ActionBot> bot = env.bot ? env.bot(call.self_id) : std::nullopt;
  if (!bot || !bot->record || bot->ids == nullptr || bot->recent == nullptr) {
    // self_id 0 means the connection named no bot, and the text asks the client to name one with
    // X-Self-ID.
    return Bad(call.self_id == 0 ? "this connection serves several bots: name one with X-Self-ID"
                                 : "no bot with self_id " + std::to_string(call.self_id));
  }
  // Any std::exception a handler throws becomes a failed answer that carries its text; other
  // exception types are not caught here.
  try {
    return row->handler(env, *bot, call.params);
  } catch (const std::exception& error) {
    return {kRetcodeFailed, "null", std::string("the action failed: ") + error.what()};
  }
}

}  // namespace ruda::onebot
