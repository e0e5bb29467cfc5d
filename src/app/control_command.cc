// The command line and a running host: the words of a subcommand go through the host's control
// socket and run there, inside the host, through the same command functions that act on the files
// when no host runs, so both ways print the same messages and end with the same status.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/commands.h"
#include "shell/control.h"
#include "shell/host.h"

namespace ruda::app {
namespace {

namespace fs = std::filesystem;

struct NamedCommand {
  std::string_view name;
  Command run;
  bool live;  // carried out by the host running on the directory, when there is one
};
constexpr NamedCommand kCommands[] = {
    {"setting", RunSettingCommand, true},  {"account", RunAccountCommand, true},
    {"plugin", RunPluginCommand, true},    {"status", RunStatusCommand, true},
    {"webhook", RunWebhookCommand, false}, {"dev", RunDevCommand, false},
};

const NamedCommand* FindNamed(std::string_view name) {
  for (const NamedCommand& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// A stream into a string, for what a command prints inside the host.
class Capture {
 public:
  Capture() : stream_(::open_memstream(&buffer_, &size_)) {}
  ~Capture() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(buffer_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* stream() const { return stream_; }
  std::string Take() {
    if (stream_ == nullptr) return {};
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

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

int NoHostError(const CommandContext& context, std::string_view command) {
  std::fprintf(context.err, "ruda %.*s: no ruda host is running on %s\n",
               static_cast<int>(command.size()), command.data(), context.run_dir.c_str());
  return 1;
}

shell::ControlAnswer RunLiveCommand(shell::Host& host, const fs::path& run_dir,
                                    const std::vector<std::string>& words) {
  Capture out, err;
  shell::ControlAnswer answer;
  const NamedCommand* named = FindNamed(words[0]);
  const Command command = named != nullptr && named->live ? named->run : nullptr;
  if (out.stream() == nullptr || err.stream() == nullptr) {
    answer.err = "ruda: out of memory\n";
    return answer;
  }
  if (command == nullptr) {
    std::fprintf(err.stream(), "ruda: unknown command '%s'\n", words[0].c_str());
  } else {
    const CommandContext context{
        run_dir, {words.begin() + 1, words.end()}, out.stream(), err.stream(), &host};
    answer.status = command(context);
  }
  answer.out = out.Take();
  answer.err = err.Take();
  return answer;
}

bool ForwardToHost(const fs::path& run_dir, std::vector<std::string>& words, int* status) {
  const NamedCommand* named = words.empty() ? nullptr : FindNamed(words[0]);
  if (named == nullptr || !named->live) return false;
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
