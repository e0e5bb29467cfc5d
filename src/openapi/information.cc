#include "openapi/information.h"

#include "net/http_request.h"
#include "net/openapi_request.h"
#include "openapi/message_parts.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/text.h"
#include "support/time_text.h"
#include "support/url.h"

namespace ruda::openapi {
namespace {

// Kinds of command; each is carried out by one function.
enum class Kind { kBotInformation, kNickname, kInteraction, kUserAvatar, kQqAvatar, kStatistics };

struct InformationCommand {
  int number;
  std::string_view label;  // the API call line's; empty: none is written
  Kind kind;
};

constexpr InformationCommand kCommands[] = {
    {32, "取机器人信息", Kind::kBotInformation}, {40, "取某人昵称", Kind::kNickname},
    {46, "响应按钮事件", Kind::kInteraction},    {49, "取某人头像", Kind::kUserAvatar},
    {50, "取某人头像", Kind::kQqAvatar},         {64, "", Kind::kStatistics},
};

constexpr std::string_view kNicknamePath = "/api/qqnick/";

std::string BotInformation(const Services& services, const CallContext& context,
                           std::string_view label) {
  LogApiCall(services.run_log, context.plugin_name, label);
  return support::ResponseText(
      BotRequest(services, *context.bot, "users/@me", static_cast<int>(net::Method::kGet)));
}

// The nickname service is an outside service: it gets the QQ number and the usual headers, never
// the bot's Authorization or AppID. Not contacted while its address is not set.
std::string Nickname(const Services& services, const CallContext& context,
                     std::span<const std::string> arguments, std::string_view label) {
  const std::string base = EndpointAddress(services, support::SettingId::kNickname);
  std::string answer;
  if (!base.empty()) {
    net::HttpRequest request = OutsideRequest(services, base + std::string(kNicknamePath) + "?qq=" +
                                                            support::PercentEncode(arguments[1]));
    request.headers = "Content-Type:application/json";
    request.timeout_seconds = net::kOpenApiTimeoutSeconds;
    answer = net::Perform(request).body;
  }
  support::JsonDocument response;
  response.Parse(answer, support::ParseMode::kDecode);
  LogApiCall(services.run_log, context.plugin_name, label);
  return response.GetText("nick");
}

// {"code": the code read as a whole number} to /interactions/{id}; the answer as it came.
std::string Interaction(const Services& services, const CallContext& context,
                        std::span<const std::string> arguments, std::string_view label) {
  support::JsonDocument body;
  body.Reset();
  body.SetInt64("code", support::LeadingInteger(arguments[2]));
  LogApiCall(services.run_log, context.plugin_name, label);
  return support::ResponseText(BotRequest(
      services, *context.bot, ExpandPath("interactions/{interaction_id}", {arguments[1]}),
      static_cast<int>(net::Method::kPut), body.Serialize()));
}

// The avatar addresses; nothing is fetched. A size of "0" means 4.
std::string Avatar(const Services& services, const CallContext& context,
                   std::span<const std::string> arguments, std::string_view label, Kind kind) {
  LogApiCall(services.run_log, context.plugin_name, label);
  const std::string size = arguments[2] == "0" ? "4" : support::PercentEncode(arguments[2]);
  std::string address = EndpointAddress(services, support::SettingId::kAvatar);
  if (kind == Kind::kUserAvatar) {
    address += "/qqapp/" + support::PercentEncode(context.bot->appid) + "/" +
               support::PercentEncode(arguments[1]) + "/" + size;
  } else {
    address += "/g?b=qq&nk=" + support::PercentEncode(arguments[1]) + "&s=" + size;
  }
  return address;
}

// {"data":[{"date","send_msg","dau","group_count","guild_count"}]}, every member a string. The
// statistics are not kept for plug-ins, so the one entry holds today's date and zeros; a count
// from 1 to the number of entries keeps that many, any other count all of them, which with one
// entry is the same document.
std::string Statistics() {
  support::JsonDocument document;
  document.Reset();
  document.SetText("data[0].date", support::DateTimeText(support::WallClock::now(), 1, 1));
  document.SetText("data[0].send_msg", "");
  for (const std::string_view key : {"dau", "group_count", "guild_count"}) {
    document.SetText("data[0]." + std::string(key), "0");
  }
  return document.Serialize();
}

}  // namespace

bool IsInformationCommand(int number) {
  return FindCommandRow<InformationCommand>(kCommands, number) != nullptr;
}

std::string RunInformationCommand(const Services& services, const CallContext& context, int number,
                                  std::span<const std::string> arguments) {
  const InformationCommand* command = FindCommandRow<InformationCommand>(kCommands, number);
  if (command == nullptr || !context.bot) return {};
  switch (command->kind) {
    case Kind::kBotInformation:
      return BotInformation(services, context, command->label);
    case Kind::kNickname:
      if (arguments.size() < 2) return {};
      return Nickname(services, context, arguments, command->label);
    case Kind::kInteraction:
      if (arguments.size() < 3) return {};
      return Interaction(services, context, arguments, command->label);
    case Kind::kUserAvatar:
    case Kind::kQqAvatar:
      if (arguments.size() < 3) return {};
      return Avatar(services, context, arguments, command->label, command->kind);
    case Kind::kStatistics:
      return Statistics();
  }
  return {};
}

}  // namespace ruda::openapi
