#include "openapi/guild_admin.h"

#include "net/http_request.h"
#include "openapi/message_parts.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::openapi {
namespace {

// Kinds of request body; each is built by one function.
enum class Body { kNone, kChannelCreation, kChannelChange, kMemberRemoval, kRole, kMute };

// What the command makes of the response.
enum class Result {
  kApi,           // the response text
  kGuildLines,    // name "$" id "#" member count, one line per guild
  kChannelLines,  // name "$" id, one line per channel
  kIdFlag,        // "1" when the response has a non-empty "id", else "0"
  kMember,        // one member of the response
  kRoleTest,      // "1" when the member's role list holds the role, else "0"
  kOne,           // "1", the response unread
  kNothing,       // an empty text, the response unread
};

// When the API call line is written.
enum class Line { kBefore, kAfter };

constexpr int kGet = static_cast<int>(net::Method::kGet);
constexpr int kPost = static_cast<int>(net::Method::kPost);
constexpr int kPut = static_cast<int>(net::Method::kPut);
constexpr int kDelete = static_cast<int>(net::Method::kDelete);
constexpr int kPatch = static_cast<int>(net::Method::kPatch);

constexpr std::string_view kGuild = "guilds/{guild_id}";
constexpr std::string_view kChannels = "guilds/{guild_id}/channels";
constexpr std::string_view kChannel = "channels/{channel_id}";
constexpr std::string_view kMember = "guilds/{guild_id}/members/{user_id}";
constexpr std::string_view kRoles = "guilds/{guild_id}/roles";
constexpr std::string_view kRole = "guilds/{guild_id}/roles/{role_id}";
constexpr std::string_view kOnline = "channels/{channel_id}/online_nums";
constexpr std::string_view kMemberMute = "guilds/{guild_id}/members/{user_id}/mute";
constexpr std::string_view kGuildMute = "guilds/{guild_id}/mute";
constexpr std::string_view kMemberRole = "guilds/{guild_id}/members/{user_id}/roles/{role_id}";

// A role test's role: fixed, or (empty) the role id argument.
constexpr std::string_view kOwner = "4";
constexpr std::string_view kAdministrator = "2";
constexpr std::string_view kChannelAdministrator = "5";
constexpr int kTestedRole = 3;  // command 20: guild id, user id, role id

struct GuildCommand {
  int number;
  std::string_view label;  // the API call line's
  std::string_view path;   // placeholders take arguments 2, 3, 4 in turn
  int method;
  Result result;
  Line line;
  std::string_view member = {};  // kMember: the member returned; kRoleTest: the role ("" = asked)
  Body body = Body::kNone;
  int first = 0;  // the argument the body starts with
};

using B = Body;
using R = Result;
constexpr Line kBefore = Line::kBefore;
constexpr Line kAfter = Line::kAfter;
// number, label, path, method, result, API call line, member or role, body, its first argument
// clang-format off
constexpr GuildCommand kCommands[] = {
    {4, "取频道列表", "users/@me/guilds", kGet, R::kGuildLines, kAfter},
    {5, "取频道详细信息", kGuild, kGet, R::kApi, kBefore},
    {6, "取子频道列表", kChannels, kGet, R::kChannelLines, kAfter},
    {7, "取子频道详细信息", kChannel, kGet, R::kApi, kBefore},
    {8, "创建子频道", kChannels, kPost, R::kIdFlag, kAfter, {}, B::kChannelCreation, 2},
    {9, "取子频道在线人数", kOnline, kGet, R::kMember, kAfter, "online_nums"},
    {10, "取频道成员详细", kMember, kGet, R::kApi, kBefore},
    {11, "修改子频道", kChannel, kPatch, R::kIdFlag, kAfter, {}, B::kChannelChange, 2},
    {12, "删除子频道", kChannel, kDelete, R::kIdFlag, kAfter},
    {13, "删除频道成员", kMember, kDelete, R::kOne, kAfter, {}, B::kMemberRemoval, 3},
    {14, "取频道身份组列表", kRoles, kGet, R::kApi, kBefore},
    {15, "创建频道身份组", kRoles, kPost, R::kMember, kAfter, "role_id", B::kRole, 2},
    {16, "创建频道身份组", kRole, kPatch, R::kNothing, kAfter, {}, B::kRole, 3},
    {17, "取是否频道主", kMember, kGet, R::kRoleTest, kBefore, kOwner},
    {18, "取是否频道管理员", kMember, kGet, R::kRoleTest, kBefore, kAdministrator},
    {19, "取是否子频道管理员", kMember, kGet, R::kRoleTest, kBefore, kChannelAdministrator},
    {20, "取是否指定频道身份组", kMember, kGet, R::kRoleTest, kBefore},
    {21, "删除频道身份组", kRole, kDelete, R::kNothing, kAfter},
    {22, "添加频道成员到身份组", kMemberRole, kPut, R::kNothing, kAfter},
    {23, "删除频道成员从身份组", kMemberRole, kDelete, R::kNothing, kAfter},
    {29, "置频道禁言指定成员", kMemberMute, kPatch, R::kNothing, kAfter, {}, B::kMute, 3},
    {30, "置频道全员禁言", kGuildMute, kPatch, R::kNothing, kAfter, {}, B::kMute, 2},
};
// clang-format on

constexpr long long kUnset = -1;  // an integer argument of -1 leaves its member out

// An integer argument: its leading whole number, 0 for a text that is not a number.
long long Integer(std::span<const std::string> arguments, int index) {
  return support::LeadingInteger(ArgumentAt(arguments, index));
}

// name (converted), type, sub_type, private_type, speak_permission, application_id (as given).
void ChannelCreationBody(support::JsonDocument& body, std::span<const std::string> arguments,
                         int first) {
  body.SetText("name", Converted(ArgumentAt(arguments, first)));
  constexpr std::string_view kIntegers[] = {"type", "sub_type", "private_type", "speak_permission"};
  int at = first + 1;
  for (const std::string_view key : kIntegers) body.SetInt64(key, Integer(arguments, at++));
  body.SetText("application_id", ArgumentAt(arguments, at));
}

// name only when given; private_type and speak_permission only when not -1.
void ChannelChangeBody(support::JsonDocument& body, std::span<const std::string> arguments,
                       int first) {
  const std::string_view name = ArgumentAt(arguments, first);
  if (!name.empty()) body.SetText("name", Converted(name));
  int at = first + 1;
  for (const std::string_view key : {"private_type", "speak_permission"}) {
    const long long value = Integer(arguments, at++);
    if (value != kUnset) body.SetInt64(key, value);
  }
}

// Arguments: days of history to delete, add to blacklist.
void MemberRemovalBody(support::JsonDocument& body, std::span<const std::string> arguments,
                       int first) {
  body.SetBool("add_blacklist", ArgumentAt(arguments, first + 1) == "1");
  body.SetInt64("delete_history_msg_days", Integer(arguments, first));
}

// Creation (name always, color unless -1, hoist 1 or 0) and change (name when given, color
// unless -1, no hoist): name, colour[, hoist] from `first` on.
void RoleBody(support::JsonDocument& body, std::span<const std::string> arguments, int first,
              bool creation) {
  const std::string_view name = ArgumentAt(arguments, first);
  if (creation || !name.empty()) body.SetText("name", Converted(name));
  const long long color = Integer(arguments, first + 1);
  if (color != kUnset) body.SetInt64("color", color);
  if (creation) body.SetInt("hoist", ArgumentAt(arguments, first + 2) == "1" ? 1 : 0);
}

std::string RequestBody(const GuildCommand& command, std::span<const std::string> arguments) {
  if (command.body == Body::kNone) return {};
  support::JsonDocument body;
  body.Reset();
  switch (command.body) {
    case Body::kNone:
      break;
    case Body::kChannelCreation:
      ChannelCreationBody(body, arguments, command.first);
      break;
    case Body::kChannelChange:
      ChannelChangeBody(body, arguments, command.first);
      break;
    case Body::kMemberRemoval:
      MemberRemovalBody(body, arguments, command.first);
      break;
    case Body::kRole:
      RoleBody(body, arguments, command.first, command.method == kPost);
      break;
    case Body::kMute:
      // A string, as the platform takes it.
      body.SetText("mute_seconds", ArgumentAt(arguments, command.first));
      break;
  }
  return body.Serialize();
}

// True when the answer's top-level value is an array (the answer parsed).
bool IsArrayAnswer(std::string_view answer) {
  const std::size_t first = answer.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && answer[first] == '[';
}

// One line per element of the top-level array, joined by CR LF: name "$" id, and for guilds
// "#" member count. Anything but an array (the platform's error object) is a failed list: empty.
std::string ListLines(const support::JsonDocument& response, std::string_view answer,
                      bool guilds) {
  std::string text;
  if (!IsArrayAnswer(answer)) return text;
  const int count = response.Count("");
  for (int i = 0; i < count; ++i) {
    const std::string element = "[" + std::to_string(i) + "].";
    if (i > 0) text += "\r\n";
    text += response.GetText(element + "name");
    text += "$";
    text += response.GetText(element + "id");
    if (guilds) {
      text += "#";
      text += response.GetText(element + "member_count");
    }
  }
  return text;
}

// "1" when the member's roles hold the role: the roles written "#" id "#" one after another
// (roles 1 and 4 give "#1##4#"), searched for "#" role "#".
std::string RoleTest(const support::JsonDocument& member, std::string_view role) {
  // An empty role id would find the "##" between two roles.
  if (role.empty()) return "0";
  std::string roles;
  for (const std::string& id : member.GetTextList("roles")) roles += "#" + id + "#";
  const std::string wanted = "#" + std::string(role) + "#";
  return roles.find(wanted) != std::string::npos ? "1" : "0";
}

std::string ResultText(const GuildCommand& command, const std::string& answer,
                       std::span<const std::string> arguments) {
  if (command.result == Result::kOne) return "1";
  if (command.result == Result::kNothing) return {};
  if (command.result == Result::kApi) return support::ResponseText(answer);
  // Parsed as the platform sent it, like every other answer that is read.
  support::JsonDocument response;
  response.Parse(answer, support::ParseMode::kDecode);
  switch (command.result) {
    case Result::kGuildLines:
      return ListLines(response, answer, true);
    case Result::kChannelLines:
      return ListLines(response, answer, false);
    case Result::kIdFlag:
      return response.GetText("id").empty() ? "0" : "1";
    case Result::kMember:
      return response.GetText(command.member);
    case Result::kRoleTest:
      return RoleTest(response,
                      command.member.empty() ? ArgumentAt(arguments, kTestedRole) : command.member);
    default:
      return {};
  }
}

}  // namespace

bool IsGuildCommand(int number) {
  return FindCommandRow<GuildCommand>(kCommands, number) != nullptr;
}

std::string RunGuildCommand(const Services& services, const CallContext& context, int number,
                            std::span<const std::string> arguments) {
  const GuildCommand* command = FindCommandRow<GuildCommand>(kCommands, number);
  if (command == nullptr || !context.bot) return {};
  const std::string path =
      ExpandPath(command->path,
                 {ArgumentAt(arguments, 1), ArgumentAt(arguments, 2), ArgumentAt(arguments, 3)});
  if (command->line == Line::kBefore) {
    LogApiCall(services.run_log, context.plugin_name, command->label);
  }
  const std::string answer =
      BotRequest(services, *context.bot, path, command->method, RequestBody(*command, arguments));
  if (command->line == Line::kAfter) {
    LogApiCall(services.run_log, context.plugin_name, command->label);
  }
  return ResultText(*command, answer, arguments);
}

}  // namespace ruda::openapi
