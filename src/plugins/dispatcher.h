#pragma once

// The API dispatcher: splits a command text, completes a short argument list, checks argument 1
// and runs the numbered command's handler. The host's own commands (log output, bot lists,
// framework information, credentials) are built in; every other command runs in the OpenAPI
// family its row names.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/convention.h"
#include "plugins/command_table.h"
#include "plugins/registry.h"
#include "plugins/services.h"

namespace ruda::plugins {

// One command ready to run.
struct CommandCall {
  const CommandRow& row;  // the row that runs (a routed command's target)
  // The calling plug-in's name and the bot argument 1 names; the bot is null for commands
  // without a bot reference (1, 31, 45, 48).
  openapi::CallContext context;
  int plugin_index = -1;  // -1 for commands without a plug-in reference
  // Argument 1 onward (UTF-8), padded; never fewer than row.arity.
  std::vector<std::string> arguments;
};

// Carries out one command; its result text (UTF-8). May block (a network request); must not
// throw, but an exception is caught and gives an empty result. Any thread.
using CommandHandler = std::function<std::string(const CommandCall&)>;

class Dispatcher {
 public:
  // services and registry must outlive the dispatcher.
  Dispatcher(const HostServices& services, const RegistryCell& registry);

  // Sets the handler of a command row (replacing a built-in one). At start-up only, before the
  // API entry is published: not synchronised with Dispatch. False for a number outside the
  // table or a routed command (those run their target's handler).
  bool SetHandler(int number, CommandHandler handler);

  // Runs one command text; the result text. A list too short for the command (after one filler
  // "无", and a routed command's wake-up "0"), or an argument 1 naming no bot of the bot table,
  // gives an empty text and does nothing; a number outside the table gives an empty text and a
  // Debug line naming it. Any thread, several at once; never throws.
  std::string Dispatch(std::string_view command) const { return Dispatch(command, nullptr); }
  // The same for a plug-in whose files the host may touch only within reach (an isolated
  // plug-in): a file the command names outside it is neither read nor deleted and the command
  // fails (empty result, a red run-log line). reach null: any file, as Dispatch(command). reach
  // must stay alive for the call.
  std::string Dispatch(std::string_view command, const support::FileReach* reach) const;

  // True when the command has a handler (a routed command: both of its targets).
  bool Carries(int number) const;

 private:
  std::string Run(std::string_view command, const support::FileReach* reach) const;
  std::string LogOutput(const CommandCall& call) const;
  std::string BotUserIds() const;
  std::string AppIds() const;
  std::string FrameworkInformation(const CommandCall& call) const;
  std::string Credential(const CommandCall& call, bool secret) const;

  const HostServices& services_;
  const RegistryCell& registry_;
  const openapi::Services openapi_;
  std::array<CommandHandler, kCommandCount + 1> handlers_;  // by command number
};

}  // namespace ruda::plugins
