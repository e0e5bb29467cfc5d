#pragma once

// The plug-in actions every front end calls: add, enable, disable, reload, isolate, unload, list,
// and the desktop's toggle, settings and folders. They work on a running host's plug-ins (the Host
// builds them over its plug-in host) or, when no host runs on the directory, on its files: there
// only the plug-in named is loaded (its exports are called and main/plugin.ini is updated as on a
// host), the others are listed from the registry file alone.
//
// A command given a caller tells it its messages, its question and its run-log lines; without one
// they reach the host's operator (the desktop's message boxes). Threads: the lifecycle thread of
// the host (the desktop's plug-in worker, the control socket's thread; one command at a time).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/lifecycle.h"
#include "shell/action_result.h"

namespace ruda::plugins {
class PluginHost;
}

namespace ruda::shell {

// The refusal of an unload nobody confirmed: "--yes" answers the question.
inline constexpr std::string_view kConfirmWithYesText = "需要确认：加上 --yes 以卸载";

// A plug-in as the command line names it, or a row as the desktop's list selects it.
struct PluginRef {
  int row = -1;
  std::string name;  // set: the row whose plug-in (or else section) has this name
  static PluginRef Row(int row) { return {row, {}}; }
  static PluginRef Named(std::string name) { return {-1, std::move(name)}; }
};

// What the files' plug-in actions need from the command line.
struct FilePluginOptions {
  std::string load;                          // the one plug-in (section) to load; empty: none
  plugins::OperatorCallbacks operator_port;  // for the plug-in's own messages and questions
  std::function<void()> restart;             // what the reload guard's restart does here
  // Every run-log line once the plug-in is loaded (the command's and the plug-in's own).
  std::function<void(std::string_view event, std::string_view content)> log_line;
};

class PluginActions {
 public:
  // On a running host's plug-ins; the plug-in host outlives the actions.
  explicit PluginActions(plugins::PluginHost& host);
  // On the files of a run directory.
  PluginActions(const std::filesystem::path& run_dir, FilePluginOptions options);
  ~PluginActions();
  PluginActions(const PluginActions&) = delete;
  PluginActions& operator=(const PluginActions&) = delete;

  // FILE must lie in plugin/.
  ActionResult Add(const std::filesystem::path& file,
                   const plugins::CommandCaller* caller = nullptr);
  // Ok at once when the plug-in already is in that state.
  ActionResult Enable(const PluginRef& plugin, const plugins::CommandCaller* caller = nullptr);
  ActionResult Disable(const PluginRef& plugin, const plugins::CommandCaller* caller = nullptr);
  ActionResult Reload(const PluginRef& plugin, const plugins::CommandCaller* caller = nullptr);
  // Runs the plug-in in a child process of its own (on) or in the host (off): stored in its
  // section of main/plugin.ini; a plug-in loaded here is reloaded so the change takes effect, on
  // the files it takes effect at its next load. Ok at once when it already runs that way.
  ActionResult Isolate(const PluginRef& plugin, bool on,
                       const plugins::CommandCaller* caller = nullptr);
  // "on" / "off" as the command line gives them; kInvalid for any other word.
  static ActionValue<bool> IsolationSwitch(std::string_view word);
  // Asks whether to unload, and deletes the file and the data folder too. With a caller the
  // question is answered by `confirmed`, else by the caller's ask when it has one, else the
  // result is kNeedsConfirm; without a caller the operator is asked.
  ActionResult Unload(const PluginRef& plugin, bool confirmed,
                      const plugins::CommandCaller* caller = nullptr);
  // The desktop's menu: enable or disable by the row's state, the plug-in's settings, its folders.
  ActionResult Toggle(const PluginRef& plugin);
  ActionResult Settings(const PluginRef& plugin);
  ActionResult OpenDataFolder(const PluginRef& plugin);
  void OpenPluginFolder();

  std::vector<plugins::ListRow> List() const;
  // "启用插件" / "禁用插件" for the row.
  std::string_view ToggleCaption(int row) const;
  // plugin/ of the run directory, where the file dialog opens.
  std::filesystem::path Folder() const;

 private:
  struct Files;
  // The row, or a failure naming the plug-in.
  ActionValue<int> Find(const PluginRef& plugin) const;
  // A lifecycle command on the row, its refusal kept with the last message told.
  ActionResult Run(const PluginRef& plugin, const plugins::CommandCaller* caller,
                   const std::function<bool(plugins::Lifecycle&, int row,
                                            const plugins::CommandCaller*)>& command);

  std::unique_ptr<Files> files_;  // set when working on the files
  plugins::PluginHost* host_;
};

}  // namespace ruda::shell
