/*
 * Carries out the plug-in commands against one plug-in host: either the host a running process
 * passes in, or a private one built over a run directory's files with only the named plug-in
 * loaded. Each command resolves its plug-in to a row, wraps the caller's callbacks in a recorder
 * that keeps the last message shown, and runs one lifecycle call on that row. A refused command
 * returns that recorded message as its failure. Unload also wraps the caller's question, so that a
 * confirmation flag or a missing answer decides the result.
 */
#include "shell/plugin_actions.h"

#include "accounts/bot_table.h"
#include "log/run_log.h"
#include "plugins/plugin_host.h"
#include "support/settings.h"

namespace ruda::shell {
namespace {

// The run-log lines of a command on the files, as they come.
class LineView final : public log::LogView {
 public:
  // The callback may be empty, in which case every line is dropped.
  explicit LineView(std::function<void(std::string_view, std::string_view)> line)
      : line_(std::move(line)) {}
  // Only the line's event and content are passed on; the other two arguments are ignored.
  void Append(const log::LogLine& line, int, std::string_view) override {
    if (line_) line_(line.event, line.content);
  }
  void Clear() override {}

 private:
  std::function<void(std::string_view, std::string_view)> line_;
};

// A caller that passes everything on to `to` and keeps the last message, for the result.
struct Recorder {
  std::string text;
  std::string title;
  plugins::CommandCaller caller;

  // The callbacks come from the given caller when there is one, else from the host's operator. The
  // inform callback is wrapped so each message is stored here before being passed on, and a later
  // message overwrites an earlier one. Ask and open are copied unchanged, and echo is copied only
  // from a given caller.
  Recorder(const plugins::OperatorCallbacks& to, const plugins::CommandCaller* given) {
    const plugins::OperatorCallbacks& port = given != nullptr ? given->operator_port : to;
    caller.operator_port.inform = [this, inform = port.inform](std::string_view shown,
                                                               std::string_view shown_title,
                                                               plugins::Severity severity) {
      text = shown;
      title = shown_title;
      if (inform) inform(shown, shown_title, severity);
    };
    caller.operator_port.ask = port.ask;
    caller.operator_port.open = port.open;
    if (given != nullptr) caller.echo = given->echo;
  }
  // The caller's callbacks point at this recorder.
  Recorder(const Recorder&) = delete;
  // Copying is forbidden because the wrapped inform captures `this`, so a copy would write into
  // the original recorder.
  Recorder& operator=(const Recorder&) = delete;
};

// Whether the row is in that state already (false for a row that is not there).
bool InState(const plugins::Lifecycle& lifecycle, int row, plugins::RowState state) {
  // Rows() returns the list by value, and the bounds check keeps a stale or negative row from
  // indexing it.
  const std::vector<plugins::ListRow> rows = lifecycle.Rows();
  return row >= 0 && row < static_cast<int>(rows.size()) && rows[row].state == state;
}

}  // namespace

struct PluginActions::Files {
  Files(const std::filesystem::path& run_dir, FilePluginOptions options)
      : settings(run_dir / "main" / "setting.ini"),
        run_log(run_dir, settings),
        host(plugins::HostServices{run_dir, bots, run_log, settings,
                                   std::move(options.operator_port), [] { return std::string(); },
                                   std::move(options.restart), nullptr}),
        view(std::move(options.log_line)) {
    // A private host is built over the files, with its own settings, run log and an empty bot
    // table.
    host.InstallApiEntry();
    // Only the plug-in named is loaded, and without announcing it: a command then does what the
    // menu item does on a running host.
    plugins::LoadOptions load;
    load.call_enabled = false;
    // The predicate loads only the section equal to options.load. With load = "demo", only section
    // "demo" loads; with an empty name, nothing does.
    load.load = [name = options.load](std::string_view section) {
      return !name.empty() && section == name;
    };
    host.lifecycle().LoadAll(load);
    // The view is attached after loading, so lines written while the plug-in loads are not
    // forwarded.
    run_log.SetView(&view);
  }
  // Members are destroyed in reverse order, so the view goes before the host. Detaching it first
  // keeps the host's teardown from writing lines to a destroyed view.
  ~Files() { run_log.SetView(nullptr); }

  support::Settings settings;
  log::RunLog run_log;
  accounts::BotTable bots;  // no account is logged in here: commands naming a bot return empty
  plugins::PluginHost host;
  LineView view;
};

PluginActions::PluginActions(plugins::PluginHost& host) : host_(&host) {}

PluginActions::PluginActions(const std::filesystem::path& run_dir, FilePluginOptions options)
    : files_(std::make_unique<Files>(run_dir, std::move(options))), host_(&files_->host) {}

PluginActions::~PluginActions() = default;

ActionValue<int> PluginActions::Find(const PluginRef& plugin) const {
  // With no name, the row is taken as given, even -1. The lifecycle call that follows decides what
  // to do with it.
  if (plugin.name.empty()) return {ActionResult::Ok(), plugin.row};
  const int row = host_->lifecycle().FindRow(plugin.name);
  if (row < 0)
    return {ActionResult::Fail(FailureKind::kNotFound, "插件不存在：" + plugin.name), -1};
  return {ActionResult::Ok(), row};
}

ActionResult PluginActions::Run(
    const PluginRef& plugin, const plugins::CommandCaller* caller,
    const std::function<bool(plugins::Lifecycle&, int, const plugins::CommandCaller*)>& command) {
  const ActionValue<int> found = Find(plugin);
  if (!found.result) return found.result;
  Recorder recorder(host_->services().operator_port, caller);
  // If nothing was told before the refusal, the failure's text and title are empty.
  if (command(host_->lifecycle(), found.value, &recorder.caller)) return ActionResult::Ok();
  // The caller or the operator has been told why; the result says it again for whoever shows it.
  return ActionResult::Fail(FailureKind::kRefused, std::move(recorder.text),
                            std::move(recorder.title));
}

ActionResult PluginActions::Add(const std::filesystem::path& file,
                                const plugins::CommandCaller* caller) {
  Recorder recorder(host_->services().operator_port, caller);
  if (host_->lifecycle().Add(file, &recorder.caller)) return ActionResult::Ok();
  return ActionResult::Fail(FailureKind::kRefused, std::move(recorder.text),
                            std::move(recorder.title));
}

ActionResult PluginActions::Enable(const PluginRef& plugin, const plugins::CommandCaller* caller) {
  return Run(plugin, caller, [](plugins::Lifecycle& lifecycle, int row, const auto* told) {
    // An already-enabled row short-circuits to Ok without calling the lifecycle. Any other row,
    // including one out of range, goes to Enable.
    return InState(lifecycle, row, plugins::RowState::kEnabled) || lifecycle.Enable(row, told);
  });
}

ActionResult PluginActions::Disable(const PluginRef& plugin, const plugins::CommandCaller* caller) {
  return Run(plugin, caller, [](plugins::Lifecycle& lifecycle, int row, const auto* told) {
    return InState(lifecycle, row, plugins::RowState::kDisabled) || lifecycle.Disable(row, told);
  });
}

ActionResult PluginActions::Reload(const PluginRef& plugin, const plugins::CommandCaller* caller) {
  return Run(plugin, caller, [](plugins::Lifecycle& lifecycle, int row, const auto* told) {
    return lifecycle.Reload(row, told);
  });
}

ActionResult PluginActions::Isolate(const PluginRef& plugin, bool on,
                                    const plugins::CommandCaller* caller) {
  return Run(plugin, caller, [on](plugins::Lifecycle& lifecycle, int row, const auto* told) {
    return lifecycle.Isolate(row, on, told);
  });
}

// Only the exact lower-case words are accepted, so "ON" or "1" gives kInvalid.
ActionValue<bool> PluginActions::IsolationSwitch(std::string_view word) {
  if (word == "on") return {ActionResult::Ok(), true};
  if (word == "off") return {ActionResult::Ok(), false};
  return {ActionResult::Fail(FailureKind::kInvalid,
                             "隔离运行只能是 on 或 off，不能是：" + std::string(word)),
          false};
}

ActionResult PluginActions::Unload(const PluginRef& plugin, bool confirmed,
                                   const plugins::CommandCaller* caller) {
  // Unanswered: the caller has no way to ask, and `confirmed` did not answer for it.
  bool unanswered = false;
  plugins::CommandCaller answering;
  if (caller != nullptr) {
    // The copy keeps echo and the other callbacks; only ask is replaced. The lambda captures
    // `unanswered` by reference, which is valid because Run completes before this function
    // returns.
    answering = *caller;
    answering.operator_port.ask = [&unanswered, confirmed, ask = caller->operator_port.ask](
                                      std::string_view text, std::string_view title) {
      // `confirmed` answers yes without asking. Otherwise the caller's own ask is used, and only a
      // caller with no ask marks the question unanswered.
      if (confirmed) return true;
      if (ask) return ask(text, title);
      unanswered = true;
      return false;
    };
  }
  ActionResult result = Run(plugin, caller != nullptr ? &answering : nullptr,
                            [](plugins::Lifecycle& lifecycle, int row, const auto* told) {
                              return lifecycle.Unload(row, told);
                            });
  // An unanswered question replaces whatever Run returned, so the result says how to confirm
  // rather than repeating the refusal.
  if (unanswered) {
    return ActionResult::Fail(FailureKind::kNeedsConfirm, std::string(kConfirmWithYesText));
  }
  return result;
}

ActionResult PluginActions::Toggle(const PluginRef& plugin) {
  // The desktop's menu calls pass no caller, so the recorder wraps the host's operator and still
  // captures the message behind a refusal.
  return Run(plugin, nullptr, [](plugins::Lifecycle& lifecycle, int row, const auto*) {
    return lifecycle.Toggle(row);
  });
}

ActionResult PluginActions::Settings(const PluginRef& plugin) {
  return Run(plugin, nullptr, [](plugins::Lifecycle& lifecycle, int row, const auto*) {
    return lifecycle.Settings(row);
  });
}

ActionResult PluginActions::OpenDataFolder(const PluginRef& plugin) {
  return Run(plugin, nullptr, [](plugins::Lifecycle& lifecycle, int row, const auto*) {
    return lifecycle.OpenDataFolder(row);
  });
}

void PluginActions::OpenPluginFolder() { host_->lifecycle().OpenPluginFolder(); }

std::vector<plugins::ListRow> PluginActions::List() const { return host_->lifecycle().Rows(); }

std::string_view PluginActions::ToggleCaption(int row) const {
  return host_->lifecycle().ToggleCaption(row);
}

std::filesystem::path PluginActions::Folder() const { return host_->lifecycle().paths().plugins; }

}  // namespace ruda::shell
