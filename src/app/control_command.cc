// The command line and a running host: the words of a subcommand go through the host's control
// socket and run there, inside the host, through the same command functions and actions that act
// on the files when no host runs, so both ways print the same messages and end with the same
// status. Inside the host a command's texts are kept for the answer, never taken from a stream.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/commands.h"
#include "shell/control.h"
#include "shell/host.h"

namespace ruda::app {
namespace {

namespace fs = std::filesystem;

using LiveCommand = int (*)(const CommandContext&, CommandOutput&);

// A command that a running host carries out, on the process's own streams.
template <LiveCommand run>
int OnOwnStreams(const CommandContext& context) {
  CommandOutput output(context.out, context.err);
  return run(context, output);
}

struct NamedCommand {
  std::string_view name;
  Command run;
  // Carried out by the host running on the directory, when there is one; null: always here.
  LiveCommand live;
};
constexpr NamedCommand kCommands[] = {
    {"setting", OnOwnStreams<RunSettingCommand>, RunSettingCommand},
    {"account", OnOwnStreams<RunAccountCommand>, RunAccountCommand},
    {"plugin", OnOwnStreams<RunPluginCommand>, RunPluginCommand},
    {"status", OnOwnStreams<RunStatusCommand>, RunStatusCommand},
    {"webhook", RunWebhookCommand, nullptr},
    {"dev", RunDevCommand, nullptr},
    {"check", RunCheckCommand, nullptr},
    {"help", RunHelpCommand, nullptr},
};

const NamedCommand* FindNamed(std::string_view name) {
  for (const NamedCommand& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool IsVerb(const std::vector<std::string>& words, std::string_view command,
            std::string_view verb) {
  return words.size() >= 2 && words[0] == command && words[1] == verb;
}

// What only this process can do before the words leave it: read the secret given as "-" from its
// standard input, make FILE absolute against its current directory.
void PrepareWords(std::vector<std::string>& words) {
  if (IsVerb(words, "account", "add")) {
    for (std::size_t i = 2; i + 1 < words.size(); i += 2) {
      if (words[i] != "--secret" || words[i + 1] != "-") continue;
      std::string secret;
      if (std::getline(std::cin, secret)) {
        while (!secret.empty() && (secret.back() == '\r' || secret.back() == '\n')) {
          secret.pop_back();
        }
      }
      words[i + 1] = secret;
      break;
    }
  } else if (IsVerb(words, "plugin", "add") && words.size() == 3 && !words[2].starts_with("--")) {
    std::error_code error;
    const fs::path file = fs::absolute(words[2], error);
    if (!error) words[2] = file.string();
  }
}

}  // namespace

Command FindCommand(std::string_view name) {
  const NamedCommand* command = FindNamed(name);
  return command == nullptr ? nullptr : command->run;
}

std::string NoHostText(const fs::path& run_dir, std::string_view command) {
  return "ruda " + std::string(command) + ": no ruda host is running on " + run_dir.string();
}

int NoHostError(const CommandContext& context, std::string_view command) {
  PrintLine(context.err, NoHostText(context.run_dir, command));
  return 1;
}

shell::ControlAnswer RunLiveCommand(shell::Host& host, const fs::path& run_dir,
                                    const std::vector<std::string>& words) {
  const NamedCommand* named = FindNamed(words[0]);
  CommandOutput output;
  if (named == nullptr || named->live == nullptr) {
    output.Err("ruda: unknown command '" + words[0] + "'\n");
    return output.Answer(1);
  }
  const CommandContext context{run_dir, {words.begin() + 1, words.end()}, nullptr, nullptr, &host};
  const int status = named->live(context, output);
  return output.Answer(status);
}

bool ForwardToHost(const fs::path& run_dir, std::vector<std::string>& words, int* status) {
  const NamedCommand* named = words.empty() ? nullptr : FindNamed(words[0]);
  if (named == nullptr || named->live == nullptr) return false;
  // account qr draws its code on this terminal and waits here; only its add goes to the host.
  if (IsVerb(words, "account", "qr")) return false;
  // A secret read here is read once, whichever way the command then goes.
  PrepareWords(words);
  shell::ControlAnswer answer;
  std::string error;
  switch (shell::CallControl(shell::ControlSocketPath(run_dir / "main"), words, &answer, &error,
                             shell::ControlCallTimeout())) {
    case shell::CallOutcome::kNoHost:
      return false;
    case shell::CallOutcome::kFailed:
      std::fprintf(stderr, "ruda: %s\n", error.c_str());
      *status = 1;
      return true;
    case shell::CallOutcome::kAnswered:
      break;
  }
  std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
  std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
  *status = answer.status;
  return true;
}

}  // namespace ruda::app
