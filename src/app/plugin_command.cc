// ruda plugin add FILE | enable NAME | disable NAME | reload NAME | unload NAME [--yes] | list
//
// Carries out the plug-in menu's commands. On a running host they act on its plug-ins as the menu
// would. Without one they act on the run directory's files: the plug-in's exports are called and
// main/plugin.ini is updated as the desktop would, but only the plug-in named is loaded (the others
// are listed from the registry file alone). Messages go to the error stream.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/bot_table.h"
#include "app/commands.h"
#include "log/run_log.h"
#include "plugins/lifecycle.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_ini.h"
#include "shell/crash_report.h"
#include "shell/host.h"
#include "support/files.h"
#include "support/ini.h"
#include "support/settings.h"

namespace ruda::app {
namespace {

namespace fs = std::filesystem;

constexpr const char kUsage[] =
    "usage: ruda plugin add FILE | plugin enable NAME | plugin disable NAME | plugin reload NAME\n"
    "       ruda plugin unload NAME [--yes] | plugin list\n";

// The run-log lines of the command itself ("[ x ] 已启用", ...), on the error stream.
class CommandLogView final : public log::LogView {
 public:
  explicit CommandLogView(std::FILE* stream) : stream_(stream) {}
  void Append(const log::LogLine& line, int, std::string_view) override {
    std::fprintf(stream_, "%s\t%s\n", line.event.c_str(), line.content.c_str());
  }
  void Clear() override {}

 private:
  std::FILE* stream_;
};

bool AskOnTerminal(std::string_view text, bool yes) {
  if (yes) return true;
  if (::isatty(STDIN_FILENO) == 0) {
    PrintLine(stderr, shell::kConfirmWithYesText);
    return false;
  }
  std::fprintf(stderr, "%.*s [y/N] ", static_cast<int>(text.size()), text.data());
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

// live: the rows of a running host, whose load failures the file cannot tell.
int List(std::FILE* out, const plugins::PluginPaths& paths,
         const std::vector<plugins::ListRow>& live = {}) {
  const support::IniDocument ini = support::IniDocument::Load(paths.ini);
  std::fprintf(out, "索引\t状态\t名称\t位置\t原因\n");
  for (const std::string& section : plugins::ReadSectionNames(paths.ini)) {
    const std::string location = ini.Get(section, plugins::kLocationKey, "");
    // As the host sees it: a location outside plugin/ is never loaded, so it counts as missing.
    const fs::path file = plugins::StoredPluginFile(paths.plugins, ini, section);
    std::error_code error;
    const bool present = !file.empty() && fs::is_regular_file(file, error);
    const std::string_view state = !present                                ? "丢失"
                                   : plugins::SectionEnabled(ini, section) ? "启用"
                                                                           : "禁用";
    std::string reason = file.empty() ? "插件位置不在plugin目录里" : !present ? "插件文件丢失" : "";
    for (const plugins::ListRow& row : live) {
      if (present && row.section == section) reason = row.failure;
    }
    // One line per plug-in: a quoted answer may hold tabs and line breaks.
    std::replace_if(
        reason.begin(), reason.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; },
        ' ');
    std::fprintf(out, "%s\t%.*s\t%s\t%s\t%s\n", ini.Get(section, plugins::kIndexKey, "").c_str(),
                 static_cast<int>(state.size()), state.data(), section.c_str(), location.c_str(),
                 reason.c_str());
  }
  return 0;
}

// FILE as every command line reads a file: relative to the current directory.
fs::path PluginFile(const std::string& word) {
  std::error_code error;
  const fs::path file = fs::absolute(word, error);
  return error ? fs::path(word) : file;
}

// The command on a lifecycle whose plug-in, when it exists, is loaded.
int RunOnLifecycle(const CommandContext& context, plugins::Lifecycle& lifecycle,
                   const std::string& verb, const std::string& operand) {
  if (verb == "add") return lifecycle.Add(PluginFile(operand)) ? 0 : 1;

  const int row = lifecycle.FindRow(operand);
  if (row < 0) {
    PrintLine(context.err, "插件不存在：" + operand);
    return 1;
  }
  const plugins::RowState state = lifecycle.Rows()[row].state;
  if (verb == "enable") {
    if (state == plugins::RowState::kEnabled) return 0;
    return lifecycle.Enable(row) ? 0 : 1;
  }
  if (verb == "disable") {
    if (state == plugins::RowState::kDisabled) return 0;
    return lifecycle.Disable(row) ? 0 : 1;
  }
  if (verb == "reload") return lifecycle.Reload(row) ? 0 : 1;
  return lifecycle.Unload(row) ? 0 : 1;
}

// On a running host: its own plug-ins, the messages and log lines of the command to the caller.
int RunLive(const CommandContext& context, const std::string& verb, const std::string& operand,
            bool yes) {
  shell::CommandCaller caller;
  caller.inform = [&context](std::string_view text) { PrintLine(context.err, text); };
  caller.confirmed = yes;
  CommandLogView echo(context.err);
  shell::Host::SetThreadCaller(&caller);
  log::RunLog::SetThreadEcho(&echo);
  const int status = RunOnLifecycle(context, context.host->plugins().lifecycle(), verb, operand);
  log::RunLog::SetThreadEcho(nullptr);
  shell::Host::SetThreadCaller(nullptr);
  return status;
}

}  // namespace

int RunPluginCommand(const CommandContext& context) {
  const std::vector<std::string>& args = context.args;
  std::FILE* err = context.err;
  if (args.empty()) return ArgumentError(err, "plugin", "missing subcommand", kUsage);
  const std::string& verb = args[0];
  if (verb != "list" && verb != "add" && verb != "enable" && verb != "disable" &&
      verb != "reload" && verb != "unload") {
    return ArgumentError(err, "plugin", "unknown subcommand " + Quoted(verb), kUsage);
  }
  const std::string command = "plugin " + verb;
  bool yes = false;
  std::string operand;
  bool have_operand = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--yes" && verb == "unload") {
      yes = true;
    } else if (!have_operand && verb != "list" && !args[i].starts_with("--")) {
      operand = args[i];
      have_operand = true;
    } else {
      return ArgumentError(err, command, "unexpected argument " + Quoted(args[i]), kUsage);
    }
  }
  const plugins::PluginPaths paths(context.run_dir);
  if (verb == "list") {
    return context.host != nullptr
               ? List(context.out, paths, context.host->plugins().lifecycle().Rows())
               : List(context.out, paths);
  }
  if (!have_operand) {
    return ArgumentError(err, command, verb == "add" ? "missing FILE" : "missing NAME", kUsage);
  }
  if (context.host != nullptr) return RunLive(context, verb, operand, yes);
  // The plug-in named runs in this process: a crash of its must not end it without a word.
  shell::InstallCrashReport();

  support::Settings settings(context.run_dir / "main" / "setting.ini");
  log::RunLog run_log(context.run_dir, settings);
  accounts::BotTable bots;  // no account is logged in here: commands naming a bot return empty
  plugins::OperatorCallbacks operator_port;
  operator_port.inform = [err](std::string_view text, std::string_view, plugins::Severity) {
    PrintLine(err, text);
  };
  operator_port.ask = [yes](std::string_view text, std::string_view) {
    return AskOnTerminal(text, yes);
  };
  operator_port.open = [err](const fs::path& path) { PrintLine(err, path.string()); };
  plugins::PluginHost host(plugins::HostServices{
      context.run_dir, bots, run_log, settings, std::move(operator_port),
      [] { return std::string(); }, [err] { PrintLine(err, "插件重载保护：请重启框架后再重载"); },
      nullptr});
  host.InstallApiEntry();
  plugins::Lifecycle& lifecycle = host.lifecycle();

  // Only the plug-in named is loaded, and without announcing it: the command then does what the
  // menu item does on a running host.
  plugins::LoadOptions options;
  options.call_enabled = false;
  options.load = [&](std::string_view section) { return verb != "add" && section == operand; };
  lifecycle.LoadAll(options);
  CommandLogView view(err);
  run_log.SetView(&view);
  struct Detach {
    log::RunLog& run_log;
    ~Detach() { run_log.SetView(nullptr); }
  } detach{run_log};
  return RunOnLifecycle(context, lifecycle, verb, operand);
}

}  // namespace ruda::app
