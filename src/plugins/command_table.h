#pragma once

// The API command table: the 70 numbered commands plug-ins send through the API entry, as data.
// A row says how the dispatcher completes and checks the argument list; the handler that carries
// a command out is the dispatcher's (built in for the host's own commands, registered by the
// OpenAPI families for the rest).

#include <span>
#include <string_view>

namespace ruda::plugins {

inline constexpr std::string_view kCommandSeparator = "%@#bee#@%";
inline constexpr int kCommandCount = 70;

// Fillers the dispatcher appends to a short argument list.
inline constexpr std::string_view kEventIdFiller = "无";
inline constexpr std::string_view kWakeUpFiller = "0";

// What argument 1 is.
enum class Reference {
  kNone,          // nothing (31, 48) or not a reference (45: the file)
  kPlugin,        // a plug-in number, alone or at the start of a reference (1)
  kPluginAndBot,  // "<plug-in number>_<bot number>"
};

// Which unit carries a command out.
enum class Family {
  kHost,     // the dispatcher itself
  kGroup,    // group and private-chat messages
  kChannel,  // channel messages and direct messages
  kGuild,    // guild administration
  kMedia,    // video, voice, files and image hosting
  kInfo,     // information queries and interaction replies
  kRouted,   // runs as another command chosen by its target id (33, 42, 60)
};

struct CommandRow {
  int number;
  std::string_view label;  // log label; empty where the command has none
  // Padding: a list (number included) shorter than pad_event gets one "无"; then one shorter
  // than pad_wake gets one "0". 0: no padding.
  int pad_event;
  int pad_wake;
  // Arguments the command reads, argument 1 included; a list still shorter after padding runs
  // nothing.
  int arity;
  Reference reference;
  Family family;
  bool empty_result;  // the command's result is always an empty text
  // Routed commands: the command run when argument 2 holds an ASCII letter, and otherwise.
  int route_letters;
  int route_digits;
};

// The row of a command number (1..70); null outside the table.
const CommandRow* FindCommand(int number);
// All rows in number order.
std::span<const CommandRow> CommandTable();
// The command number a text names: exactly "1" to "70" (no sign, blank or leading zero); 0
// otherwise.
int ParseCommandNumber(std::string_view text);

}  // namespace ruda::plugins
