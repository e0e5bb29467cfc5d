#pragma once

// Subcommands of the ruda program. Each works on the files of the run directory, or on the live
// host when one runs there (the command then runs inside the host, for the control socket), prints
// the system's message texts on its error stream and returns the process exit status (0 success,
// 1 failure). The account, plug-in and status commands call the shell's actions and write to a
// CommandOutput: the process's own streams, or the texts of the control socket's answer.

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

// Where a command's texts go: written to the process's streams as they come, or kept for the
// answer of the control socket. One command's thread at a time.
class CommandOutput {
 public:
  CommandOutput() = default;  // kept
  CommandOutput(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
  void Out(std::string_view text) { Write(out_, out_text_, text); }
  void Err(std::string_view text) { Write(err_, err_text_, text); }
  // What was kept, with the exit status.
  shell::ControlAnswer Answer(int status) const { return {status, out_text_, err_text_}; }

 private:
  static void Write(std::FILE* stream, std::string& kept, std::string_view text) {
    if (stream != nullptr) {
      std::fwrite(text.data(), 1, text.size(), stream);
    } else {
      kept += text;
    }
  }
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::string out_text_;
  std::string err_text_;
};

// "ruda COMMAND: PROBLEM" on a line of its own, then the usage text: what a misused command
// prints. The problem names the word at fault ("unknown argument '--x'").
inline std::string ArgumentText(std::string_view command, std::string_view problem,
                                std::string_view usage) {
  return "ruda " + std::string(command) + ": " + std::string(problem) + "\n" + std::string(usage);
}

// "'word'", for the problems above.
inline std::string Quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// The problem with the words after a verb when they are not exactly `operands`; "" when they are.
inline std::string OperandProblem(const std::vector<std::string>& args, std::size_t operands,
                                  std::string_view missing) {
  if (args.size() < operands + 1) return "missing " + std::string(missing);
  if (args.size() > operands + 1) return "unexpected argument " + Quoted(args[operands + 1]);
  return {};
}

// A message text on a line of its own.
inline void PrintLine(std::FILE* stream, std::string_view text) {
  std::fprintf(stream, "%.*s\n", static_cast<int>(text.size()), text.data());
}
inline void PrintLine(CommandOutput& output, std::string_view text) {
  output.Err(std::string(text) + "\n");
}

// The usage text; returns the exit status of a misused command.
inline int UsageError(std::FILE* stream, std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stream);
  return 1;
}

// ArgumentText on the error stream; the exit status of a misused command.
inline int ArgumentError(std::FILE* stream, std::string_view command, std::string_view problem,
                         std::string_view usage) {
  const std::string text = ArgumentText(command, problem, usage);
  std::fwrite(text.data(), 1, text.size(), stream);
  return 1;
}
inline int ArgumentError(CommandOutput& output, std::string_view command, std::string_view problem,
                         std::string_view usage) {
  output.Err(ArgumentText(command, problem, usage));
  return 1;
}

// Checks the words after a verb: exactly `operands` of them. The exit status of the misuse, or 0.
template <typename Stream>
int OperandError(Stream&& stream, std::string_view command, const std::vector<std::string>& args,
                 std::size_t operands, std::string_view missing, std::string_view usage) {
  const std::string problem = OperandProblem(args, operands, missing);
  return problem.empty() ? 0 : ArgumentError(stream, command, problem, usage);
}

// The refusal of a command that needs a running host when none runs on the directory.
std::string NoHostText(const std::filesystem::path& run_dir, std::string_view command);
int NoHostError(const CommandContext& context, std::string_view command);

int RunWebhookCommand(const CommandContext& context);  // webhook serve
// The commands a running host carries out itself (setting, account, plugin, status): on the host
// of the context when it has one, else on the files.
int RunSettingCommand(const CommandContext& context,
                      CommandOutput& output);  // setting get|set|list|check
int RunAccountCommand(const CommandContext& context,
                      CommandOutput& output);  // account add|qr|list|remove|login|offline
int RunPluginCommand(const CommandContext& context,
                     CommandOutput& output);  // plugin add|enable|disable|reload|unload|list
int RunStatusCommand(const CommandContext& context, CommandOutput& output);  // status [--json]
// dev [--dir DIR] PLUGIN.so [--script FILE]; run_dir is empty when no --dir was given.
int RunDevCommand(const CommandContext& context);
// check: the run directory's files, read only; status 1 when there is any problem.
int RunCheckCommand(const CommandContext& context);
// help [COMMAND].
int RunHelpCommand(const CommandContext& context);

// The help of a command ("" for the overview) on stdout, status 0; an unknown command is a usage
// error.
int PrintHelp(std::string_view command);
// The man page of ruda or ruda-sim on stdout.
int PrintManPage(std::string_view program);
// The words the bash completion offers (commands, verbs COMMAND, options COMMAND, plugins,
// settings [SECTION], sections), one a line; plug-in names from the run directory's files.
int PrintCompletion(const std::vector<std::string>& words, const std::filesystem::path& run_dir);

// The subcommand named by words[0]; nullptr for an unknown one.
using Command = int (*)(const CommandContext&);
Command FindCommand(std::string_view name);

// Runs a command that came through the control socket inside the running host; what it printed
// comes back in the answer.
shell::ControlAnswer RunLiveCommand(shell::Host& host, const std::filesystem::path& run_dir,
                                    const std::vector<std::string>& words);

// The command line's side: prepares the words (a secret read from stdin, a file made absolute) and
// sends them to the host running on the directory. True when a host answered (its output printed,
// *status its exit status) or the exchange failed (*status 1); false when no host runs there and
// the command is to act on the files (words prepared), or the command is one that always runs in
// the calling process (webhook serve, dev, account qr).
bool ForwardToHost(const std::filesystem::path& run_dir, std::vector<std::string>& words,
                   int* status);

}  // namespace ruda::app
