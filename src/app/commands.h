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

int RunSettingCommand(const CommandContext& context);  // setting get|set
int RunAccountCommand(const CommandContext& context);  // account add|list|remove
int RunPluginCommand(
    const CommandContext& context);  // plugin add|enable|disable|reload|unload|list

}  // namespace ruda::app
