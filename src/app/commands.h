#pragma once

// Subcommands of the ruda program. Each works on the files of the run directory, or on the live
// host when one runs there (the command then runs inside the host, for the control socket), prints
// the system's message texts on its error stream and returns the process exit status (0 success,
// 1 failure). The streams are the process's own, or buffers handed back to the calling process.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/control.h"

namespace ruda::shell {
class Host;
}

namespace ruda::app {

struct CommandContext {
  std::filesystem::path run_dir;
  std::vector<std::string> args;  // the words after the subcommand's name, --dir removed
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  shell::Host* host = nullptr;  // the running host the command acts on; null: the files
};

// A message text on a line of its own.
inline void PrintLine(std::FILE* stream, std::string_view text) {
  std::fprintf(stream, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// The usage text; returns the exit status of a misused command.
inline int UsageError(std::FILE* stream, std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stream);
  return 1;
}

// "ruda COMMAND: PROBLEM" on a line of its own, then the usage text; the exit status of a misused
// command. The problem names the word at fault ("unknown argument '--x'").
inline int ArgumentError(std::FILE* stream, std::string_view command, std::string_view problem,
                         std::string_view usage) {
  std::fprintf(stream, "ruda %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(problem.size()), problem.data());
  return UsageError(stream, usage);
}

// "'word'", for the problems above.
inline std::string Quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// Checks the words after a verb: exactly `operands` of them. The exit status of the misuse, or 0.
inline int OperandError(std::FILE* stream, std::string_view command,
                        const std::vector<std::string>& args, std::size_t operands,
                        std::string_view missing, std::string_view usage) {
  if (args.size() < operands + 1)
    return ArgumentError(stream, command, "missing " + std::string(missing), usage);
  if (args.size() > operands + 1) {
    return ArgumentError(stream, command, "unexpected argument " + Quoted(args[operands + 1]),
                         usage);
  }
  return 0;
}

// The refusal of a command that needs a running host when none runs on the directory.
int NoHostError(const CommandContext& context, std::string_view command);

int RunSettingCommand(const CommandContext& context);  // setting get|set
int RunAccountCommand(const CommandContext& context);  // account add|list|remove|login|offline
int RunWebhookCommand(const CommandContext& context);  // webhook serve
int RunPluginCommand(
    const CommandContext& context);  // plugin add|enable|disable|reload|unload|list
int RunStatusCommand(const CommandContext& context);  // status [--json]
// dev [--dir DIR] PLUGIN.so [--script FILE]; run_dir is empty when no --dir was given.
int RunDevCommand(const CommandContext& context);

// The subcommand named by words[0]; nullptr for an unknown one.
using Command = int (*)(const CommandContext&);
Command FindCommand(std::string_view name);

// Runs a command that came through the control socket inside the running host; what it printed
// comes back in the answer.
shell::ControlAnswer RunLiveCommand(shell::Host& host, const std::filesystem::path& run_dir,
                                    const std::vector<std::string>& words);

// The command line's side: prepares the words (a secret read from stdin, a file made absolute, an
// unload confirmed on the terminal) and sends them to the host running on the directory. True when
// a host answered (its output printed, *status its exit status) or the exchange failed (*status
// 1); false when no host runs there and the command is to act on the files (words prepared), or
// the command is one that always runs in the calling process (webhook serve, account qr).
bool ForwardToHost(const std::filesystem::path& run_dir, std::vector<std::string>& words,
                   int* status);

}  // namespace ruda::app
