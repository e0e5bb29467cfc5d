// ruda plugin add FILE | enable NAME | disable NAME | reload NAME | isolate NAME on|off |
//             unload NAME [--yes] | list
//
// Carries out the plug-in menu's commands. On a running host they act on its plug-ins as the menu
// would. Without one they act on the run directory's files: the plug-in's exports are called and
// main/plugin.ini is updated as the desktop would, but only the plug-in named is loaded (the others
// are listed from the registry file alone). Messages go to the error stream.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/help.h"
#include "plugins/lifecycle.h"
#include "plugins/plugin_ini.h"
#include "shell/crash_report.h"
#include "shell/host.h"
#include "shell/plugin_actions.h"
#include "support/ini.h"

namespace ruda::app {
namespace {

namespace fs = std::filesystem;

std::string Usage() { return RudaUsage("plugin"); }

// On a terminal the unload asks; elsewhere it needs --yes.
bool AskOnTerminal(std::string_view text) {
  std::fprintf(stderr, "%.*s [y/N] ", static_cast<int>(text.size()), text.data());
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

// live: the rows of a running host, whose load failures the file cannot tell.
int List(CommandOutput& output, const plugins::PluginPaths& paths,
         const std::vector<plugins::ListRow>& live = {}) {
  const support::IniDocument ini = support::IniDocument::Load(paths.ini);
  output.Out("索引\t状态\t名称\t位置\t隔离\t原因\n");
  for (const std::string& section : plugins::ReadSectionNames(paths.ini)) {
    const std::string location = ini.Get(section, plugins::kLocationKey, "");
    // As the host sees it: a location outside plugin/ is never loaded, so it counts as missing.
    const fs::path file = plugins::StoredPluginFile(paths.plugins, ini, section);
    std::error_code error;
    const bool present = !file.empty() && fs::is_regular_file(file, error);
    std::string_view state = !present                                ? "丢失"
                                   : plugins::SectionEnabled(ini, section) ? "启用"
                                                                           : "禁用";
    std::string reason = file.empty() ? "插件位置不在plugin目录里" : !present ? "插件文件丢失" : "";
    // The file's key, or on a running host how the plug-in was loaded.
    bool isolated = plugins::SectionIsolated(ini, section);
    for (const plugins::ListRow& row : live) {
      if (!present || row.section != section) continue;
      reason = row.failure;
      isolated = row.isolated;
      if (row.stuck) {
        state = plugins::kStuckStateText;
        reason = plugins::StuckText(row);
      }
    }
    // One line per plug-in: a quoted answer may hold tabs and line breaks.
    std::replace_if(
        reason.begin(), reason.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; },
        ' ');
    output.Out(ini.Get(section, plugins::kIndexKey, "") + "\t" + std::string(state) + "\t" +
               section + "\t" + location + "\t" + std::string(plugins::IsolationText(isolated)) +
               "\t" + reason + "\n");
  }
  return 0;
}

// FILE as every command line reads a file: relative to the current directory.
fs::path PluginFile(const std::string& word) {
  std::error_code error;
  const fs::path file = fs::absolute(word, error);
  return error ? fs::path(word) : file;
}

// The verb's action; its messages and run-log lines have been told to the caller as they came.
shell::ActionResult RunAction(shell::PluginActions& actions, const std::string& verb,
                              const std::string& operand, bool isolated, bool yes,
                              const plugins::CommandCaller& caller) {
  if (verb == "add") return actions.Add(PluginFile(operand), &caller);
  const shell::PluginRef plugin = shell::PluginRef::Named(operand);
  if (verb == "enable") return actions.Enable(plugin, &caller);
  if (verb == "disable") return actions.Disable(plugin, &caller);
  if (verb == "reload") return actions.Reload(plugin, &caller);
  if (verb == "isolate") return actions.Isolate(plugin, isolated, &caller);
  return actions.Unload(plugin, yes, &caller);
}

}  // namespace

int RunPluginCommand(const CommandContext& context, CommandOutput& output) {
  const std::vector<std::string>& args = context.args;
  if (args.empty()) return ArgumentError(output, "plugin", "missing subcommand", Usage());
  const std::string& verb = args[0];
  if (verb != "list" && verb != "add" && verb != "enable" && verb != "disable" &&
      verb != "reload" && verb != "isolate" && verb != "unload") {
    return ArgumentError(output, "plugin", "unknown subcommand " + Quoted(verb), Usage());
  }
  const std::string command = "plugin " + verb;
  bool yes = false;
  // FILE or NAME, and isolate's on|off.
  const std::size_t wanted = verb == "list" ? 0 : verb == "isolate" ? 2 : 1;
  std::vector<std::string> operands;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--yes" && verb == "unload") {
      yes = true;
    } else if (operands.size() < wanted && !args[i].starts_with("--")) {
      operands.push_back(args[i]);
    } else {
      return ArgumentError(output, command, "unexpected argument " + Quoted(args[i]), Usage());
    }
  }
  const plugins::PluginPaths paths(context.run_dir);
  if (verb == "list") {
    return context.host != nullptr ? List(output, paths, context.host->plugins().List())
                                   : List(output, paths);
  }
  if (operands.empty()) {
    return ArgumentError(output, command, verb == "add" ? "missing FILE" : "missing NAME", Usage());
  }
  if (operands.size() < wanted) return ArgumentError(output, command, "missing on|off", Usage());
  const std::string& operand = operands[0];
  bool isolated = false;
  if (verb == "isolate") {
    const shell::ActionValue<bool> word = shell::PluginActions::IsolationSwitch(operands[1]);
    if (!word.result) {
      PrintLine(output, word.result.text);
      return 1;
    }
    isolated = word.value;
  }
  // The command's messages, and its run-log lines as "EVENT\tCONTENT", on the error stream.
  const auto line = [&output](std::string_view event, std::string_view content) {
    output.Err(std::string(event) + "\t" + std::string(content) + "\n");
  };
  plugins::CommandCaller caller;
  caller.operator_port.inform = [&output](std::string_view text, std::string_view,
                                          plugins::Severity) { PrintLine(output, text); };
  caller.operator_port.open = [&output](const fs::path& path) { PrintLine(output, path.string()); };

  std::unique_ptr<shell::PluginActions> on_files;
  if (context.host == nullptr) {
    // The plug-in named runs in this process: a crash of its must not end it without a word.
    shell::InstallCrashReport();
    // Only a terminal can be asked.
    if (::isatty(STDIN_FILENO) != 0) {
      caller.operator_port.ask = [](std::string_view text, std::string_view) {
        return AskOnTerminal(text);
      };
    }
    shell::FilePluginOptions options;
    // isolate only writes the key: the plug-in takes it at its next load.
    options.load = verb == "add" || verb == "isolate" ? std::string() : operand;
    options.operator_port = caller.operator_port;
    options.restart = [&output] { PrintLine(output, "插件重载保护：请重启框架后再重载"); };
    // Every line of the run log is the command's here: the files' log has no other writer.
    options.log_line = line;
    on_files = std::make_unique<shell::PluginActions>(context.run_dir, std::move(options));
  } else {
    caller.echo = line;
  }
  shell::PluginActions& actions = on_files ? *on_files : context.host->plugins();
  const shell::ActionResult result = RunAction(actions, verb, operand, isolated, yes, caller);
  if (result) return 0;
  // A refusal has been told as it came; what is left is the one the action gives itself.
  if (result.kind == shell::FailureKind::kNotFound ||
      result.kind == shell::FailureKind::kNeedsConfirm) {
    PrintLine(output, result.text);
  }
  return 1;
}

}  // namespace ruda::app
