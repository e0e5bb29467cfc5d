#pragma once

// Subcommands of the ruda program. Each works on the files of the run directory, prints the
// system's message texts on stderr and returns the process exit status (0 success, 1 failure).

#include <filesystem>
#include <string>
#include <vector>

namespace ruda::app {

struct CommandContext {
  std::filesystem::path run_dir;
  std::vector<std::string> args;  // the words after the subcommand's name, --dir removed
};

int RunSettingCommand(const CommandContext& context);  // setting get|set
int RunAccountCommand(const CommandContext& context);  // account add|list|remove
int RunPluginCommand(
    const CommandContext& context);  // plugin add|enable|disable|reload|unload|list

}  // namespace ruda::app
