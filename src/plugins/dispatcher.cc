/*
 * Turns a plug-in's command text into one handler call and returns that handler's text. Run splits
 * the text on kCommandSeparator and finds the row by its number. It then pads and checks the
 * argument list and replaces a routed row by one of its two targets. Next it fills the call
 * context from argument 0 using one registry snapshot, and runs the handler stored under the row's
 * number. The constructor fills handlers_ from the OpenAPI units, then puts the host's built-in
 * commands over them; SetHandler changes handlers_ without a lock, so Dispatch reads whatever it
 * last stored.
 */
#include "plugins/dispatcher.h"

#include <optional>
#include <utility>

#include "openapi/channel_messages.h"
#include "openapi/group_messages.h"
#include "openapi/guild_admin.h"
#include "openapi/information.h"
#include "openapi/media.h"
#include "support/json.h"
#include "support/strings.h"

namespace ruda::plugins {
namespace {

// Nine nines is 999,999,999, below the int maximum of 2,147,483,647, so value * 10 + digit cannot
// overflow.
constexpr int kMaxDigits = 9;  // keeps every number inside int

// Digits only, 1 to 9 of them.
std::optional<int> ParseNumber(std::string_view text) {
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    // Any non-digit rejects the whole text: "3_1" gives nullopt here, unlike LeadingNumber.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The leading digits of a text ("3" of "3_1"); nullopt when it starts with none.
std::optional<int> LeadingNumber(std::string_view text) {
  // "12ab" gives 12; "ab" gives an empty prefix and so nullopt; more than nine leading digits also
  // gives nullopt.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  return ParseNumber(text.substr(0, digits));
}

// The OpenAPI units and the commands each carries out.
struct OpenApiUnit {
  Family family;
  // Tells whether this unit serves a command number; the constructor pairs a row with a unit only
  // when this and the family both match.
  bool (*carries)(int number);
  std::string (*run)(const openapi::Services&, const openapi::CallContext&, int number,
                     std::span<const std::string> arguments);
};
constexpr OpenApiUnit kOpenApiUnits[] = {
    {Family::kGroup, openapi::IsGroupCommand, openapi::RunGroupCommand},
    {Family::kChannel, openapi::IsChannelCommand, openapi::RunChannelCommand},
    {Family::kGuild, openapi::IsGuildCommand, openapi::RunGuildCommand},
    {Family::kInfo, openapi::IsInformationCommand, openapi::RunInformationCommand},
    {Family::kMedia, openapi::IsMediaCommand, openapi::RunMediaCommand},
};

// Each filler is added at most once, event filler before wake filler. Example: pad_event 3,
// pad_wake 4, one argument: 1+1 < 3 adds the event filler, then 2+1 < 4 adds the wake filler.
void Pad(const CommandRow& row, std::vector<std::string>& arguments) {
  // The padding counts include the command number, which is not in arguments.
  if (row.pad_event > 0 && static_cast<int>(arguments.size()) + 1 < row.pad_event) {
    arguments.emplace_back(kEventIdFiller);
  }
  if (row.pad_wake > 0 && static_cast<int>(arguments.size()) + 1 < row.pad_wake) {
    arguments.emplace_back(kWakeUpFiller);
  }
}

// A plug-in's text shown in a log line: at most kShownBytes, cut at a character boundary.
constexpr std::size_t kShownBytes = 64;
std::string Shown(std::string_view text) {
  if (text.size() <= kShownBytes) return std::string(text);
  std::size_t end = kShownBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// Lines are joined by CRLF with no trailing separator; an empty list gives an empty text.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

}  // namespace

Dispatcher::Dispatcher(const HostServices& services, const RegistryCell& registry)
    : services_(services),
      registry_(registry),
      openapi_{services.settings, services.run_log, services.send_policy} {
  for (const CommandRow& row : CommandTable()) {
    for (const OpenApiUnit& unit : kOpenApiUnits) {
      if (row.family != unit.family || !unit.carries(row.number)) continue;
      handlers_[row.number] = [this, run = unit.run](const CommandCall& call) {
        return run(openapi_, call.context, call.row.number, call.arguments);
      };
    }
  }
  // These follow the loop, so they replace any OpenAPI handler stored at the same numbers.
  handlers_[1] = [this](const CommandCall& call) { return LogOutput(call); };
  handlers_[31] = [this](const CommandCall&) { return BotUserIds(); };
  handlers_[37] = [this](const CommandCall& call) { return FrameworkInformation(call); };
  handlers_[48] = [this](const CommandCall&) { return AppIds(); };
  handlers_[67] = [this](const CommandCall& call) { return Credential(call, false); };
  handlers_[68] = [this](const CommandCall& call) { return Credential(call, true); };
}

bool Dispatcher::SetHandler(int number, CommandHandler handler) {
  const CommandRow* row = FindCommand(number);
  // A routed row never runs its own handler, because Run swaps in the target row before the
  // lookup.
  if (row == nullptr || row->family == Family::kRouted) return false;
  handlers_[number] = std::move(handler);
  return true;
}

bool Dispatcher::Carries(int number) const {
  const CommandRow* row = FindCommand(number);
  if (row == nullptr) return false;
  if (row->family == Family::kRouted) {
    // Either target may be chosen at run time, so both need a handler.
    return static_cast<bool>(handlers_[row->route_letters]) &&
           static_cast<bool>(handlers_[row->route_digits]);
  }
  return static_cast<bool>(handlers_[number]);
}

std::string Dispatcher::Dispatch(std::string_view command, const support::FileReach* reach) const {
  try {
    return Run(command, reach);
  } catch (...) {
    return {};
  }
}

std::string Dispatcher::Run(std::string_view command, const support::FileReach* reach) const {
  // Room for the longest row's fields and a few more, so splitting allocates once.
  std::vector<std::string_view> parts;
  parts.reserve(12);
  support::ForEachPiece(command, kCommandSeparator, [&](std::string_view piece) {
    parts.push_back(piece);
    return true;
  });
  const CommandRow* row = FindCommand(ParseCommandNumber(parts.front()));
  if (row == nullptr) {
    // A plug-in author's typo would otherwise fail without a word.
    if (services_.run_log.debug()) {
      services_.run_log.Debug(
          openapi::DebugText("未知的API命令", {{"命令编号：", Shown(parts.front())}}));
    }
    return {};
  }
  // Holds argument 1 onward; the command number itself is dropped.
  std::vector<std::string> arguments(parts.begin() + 1, parts.end());
  Pad(*row, arguments);
  // The arity check comes after padding, so a list that is short by only the fillers still runs.
  if (static_cast<int>(arguments.size()) < row->arity) return {};
  if (row->family == Family::kRouted) {
    // A group or user openid holds letters; channel and guild ids are digits only. The target
    // runs with the routed command's arguments, padded once: a private chat's wake-up is off.
    const bool openid = !support::LettersOf(arguments[1]).empty();
    const CommandRow* target = FindCommand(openid ? row->route_letters : row->route_digits);
    if (target->pad_wake > 0) {
      // Cutting to the routed row's arity drops anything Pad added for it, so the wake filler
      // lands right after the arity arguments.
      arguments.resize(row->arity);
      arguments.emplace_back(kWakeUpFiller);
    }
    row = target;
  }

  CommandCall call{*row, {}, -1, std::move(arguments)};
  call.context.reach = reach;
  // Loaded once, so every Entry lookup in this call sees the same registry.
  const RegistrySnapshot registry = registry_.Load();
  switch (row->reference) {
    case Reference::kNone:
      break;
    case Reference::kPlugin: {
      // Uses the leading digits, so "3_1" here names plug-in 3; a number with no registry entry
      // ends the call.
      const std::optional<int> plugin = LeadingNumber(call.arguments[0]);
      const PluginEntry* entry = plugin ? registry->Entry(*plugin) : nullptr;
      if (entry == nullptr) return {};
      call.plugin_index = *plugin;
      call.context.plugin_name = entry->name;
      break;
    }
    case Reference::kPluginAndBot: {
      const std::string_view numbers = call.arguments[0];
      const std::size_t underscore = numbers.find('_');
      // Exactly one underscore is required: "3_1" gives plug-in 3 and bot 1, while "31" or "3_1_2"
      // is refused.
      if (underscore == std::string_view::npos ||
          numbers.find('_', underscore + 1) != std::string_view::npos) {
        return {};
      }
      const std::optional<int> plugin = ParseNumber(numbers.substr(0, underscore));
      const std::optional<int> bot = ParseNumber(numbers.substr(underscore + 1));
      if (!plugin || !bot) return {};
      call.context.bot = services_.bots.Find(*bot);
      // The bot must exist in the bot table, but the plug-in number need not be in the registry.
      if (!call.context.bot) return {};
      call.plugin_index = *plugin;
      // A plug-in number outside the registry names no plug-in; the line shows no name.
      if (const PluginEntry* entry = registry->Entry(*plugin)) {
        call.context.plugin_name = entry->name;
      }
      break;
    }
  }

  const CommandHandler& handler = handlers_[row->number];
  if (!handler) return {};
  std::string result = handler(call);
  // The handler still ran for its effects; such rows only discard the text it returned.
  if (row->empty_result) result.clear();
  return result;
}

std::string Dispatcher::LogOutput(const CommandCall& call) const {
  // Argument 1 is written as the line's content under the calling plug-in's name.
  services_.run_log.Log({.event = "输出日志",
                         .content = call.arguments[1],
                         .colour = log::kBlue,
                         .receiver = "-",
                         .nickname = call.context.plugin_name,
                         .sender = "-"});
  return {};
}

std::string Dispatcher::BotUserIds() const {
  std::vector<std::string> ids;
  for (const accounts::BotPtr& bot : services_.bots.Snapshot()) {
    ids.push_back(bot->Text(accounts::BotText::kUserId));
  }
  return JoinLines(ids);
}

std::string Dispatcher::AppIds() const {
  std::vector<std::string> ids;
  for (const accounts::BotPtr& bot : services_.bots.Snapshot()) ids.push_back(bot->appid);
  return JoinLines(ids);
}

std::string Dispatcher::FrameworkInformation(const CommandCall& call) const {
  const accounts::BotRecord& bot = *call.context.bot;
  support::JsonDocument info;
  info.Reset();
  info.SetText("name", "ruda");
  info.SetText("ver", "1.1");
  // The counters are atomics, read once each here.
  info.SetText("send", std::to_string(bot.sent.load()));
  info.SetText("receive", std::to_string(bot.received.load()));
  // Without an uptime callback, "time" is an empty text.
  info.SetText("time", services_.uptime ? services_.uptime() : std::string());
  if (bot.domain == accounts::kDomainPublic) {
    info.SetText("type", "公域");
  } else if (bot.domain == accounts::kDomainPrivate) {
    info.SetText("type", "私域");
  } else if (bot.domain == -1) {
    info.SetText("type", "未知类型");
  }
  openapi::LogApiCall(services_.run_log, call.context.plugin_name, call.row.label);
  return info.Serialize();
}

std::string Dispatcher::Credential(const CommandCall& call, bool secret) const {
  // Only the label reaches the log, never the value.
  openapi::LogApiCall(services_.run_log, call.context.plugin_name, call.row.label);
  // Row 68 passes true and returns the secret; row 67 returns the token text.
  return secret ? call.context.bot->secret : call.context.bot->Text(accounts::BotText::kToken);
}

}  // namespace ruda::plugins
