#pragma once

// Subcommands of the ruda program. Each works on the files of the run directory, prints the
// system's message texts on stderr and returns the process exit status (0 success, 1 failure).

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ruda::app {

struct CommandContext {
  std::filesystem::path run_dir;
  std::vector<std::string> args;  // the words after the subcommand's name, --dir removed
};

// A message text on stderr, on a line of its own.
inline void PrintLine(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// The usage text on stderr; returns the exit status of a misused command.
inline int UsageError(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return 1;
}

// "ruda COMMAND: PROBLEM" on a line of its own, then the usage text; the exit status of a misused
// command. The problem names the word at fault ("unknown argument '--x'").
inline int ArgumentError(std::string_view command, std::string_view problem,
                         std::string_view usage) {
  std::fprintf(stderr, "ruda %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(problem.size()), problem.data());
  return UsageError(usage);
}

// "'word'", for the problems above.
inline std::string Quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// Checks the words after a verb: exactly `operands` of them. The exit status of the misuse, or 0.
inline int OperandError(std::string_view command, const std::vector<std::string>& args,
                        std::size_t operands, std::string_view missing, std::string_view usage) {
  if (args.size() < operands + 1)
    return ArgumentError(command, "missing " + std::string(missing), usage);
  if (args.size() > operands + 1) {
    return ArgumentError(command, "unexpected argument " + Quoted(args[operands + 1]), usage);
  }
  return 0;
}

int RunSettingCommand(const CommandContext& context);  // setting get|set
int RunAccountCommand(const CommandContext& context);  // account add|list|remove
int RunWebhookCommand(const CommandContext& context);  // webhook serve
int RunPluginCommand(
    const CommandContext& context);  // plugin add|enable|disable|reload|unload|list

}  // namespace ruda::app
