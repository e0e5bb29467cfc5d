#pragma once

// Plug-in lifecycle: loading every registered plug-in at start, and the commands of the plug-in
// menu (add, enable, disable, settings, reload, unload, open folders) and of teardown (disable
// all). Each command keeps three things in step: main/plugin.ini, the registry snapshot and the
// plug-in list rows derived from it.
//
// Thread: the commands run on one thread at a time (the GUI thread, or the command line's), call
// the plug-in's lifecycle exports there, and hold no lock while a plug-in runs; deliveries and
// API calls go on meanwhile on other threads and see a change from their next snapshot on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/registry.h"
#include "plugins/services.h"
#include "support/ini.h"

namespace ruda::plugins {

enum class RowState { kEnabled, kDisabled, kMissing, kReloading };
// "启用", "禁用", "丢失", "重载中".
std::string_view RowStateText(RowState state);

// Row colours (0x00BBGGRR): missing rows red on white, disabled rows grey on white; enabled rows
// keep the list's own colours.
inline constexpr std::uint32_t kMissingRowColour = 255;
inline constexpr std::uint32_t kDisabledRowColour = 0x808080;
inline constexpr std::uint32_t kRowBackground = 0xFFFFFF;

// The plug-in file a section's "位置" names below plugin/; empty when the text (an absolute path,
// "..", a link) reaches outside that folder: a hand-edited or copied registry file must not load a
// library from elsewhere.
std::filesystem::path StoredPluginFile(const std::filesystem::path& plugins,
                                       const support::IniDocument& ini, const std::string& section);

// One row of the plug-in list.
struct ListRow {
  RowState state = RowState::kDisabled;
  std::string name;  // the plug-in's name; its section name when the file is missing
  std::string ver;   // "-" when missing
  std::string author;
  std::string text;
  std::string section;
  LoadFailure failure_kind = LoadFailure::kNone;
  std::string failure;  // why the module cannot be used; empty when it loaded
  // Delivery: an event export has been running past the deadline; events waiting for a worker
  // share; events dropped in this run (a full queue while stuck, a disable, the teardown).
  bool stuck = false;
  long long stuck_after_s = 0;  // the deadline it is past
  std::size_t queued = 0;
  std::uint64_t dropped = 0;
  bool isolated = false;  // runs (or, not loaded, would run) in a child process of its own
};

// What a front end shows for a stuck row: the state "卡住" and why.
inline constexpr std::string_view kStuckStateText = "卡住";
std::string StuckText(const ListRow& row);

// The plug-in a crash mark names (empty when there is none or it cannot be read).
std::string ReadCrashMark(const std::filesystem::path& mark);

// Who a command runs for when it is not the host's operator (the command line): its messages and
// its question go there instead, and its run-log lines are told to it as well as logged.
struct CommandCaller {
  OperatorCallbacks operator_port;
  std::function<void(std::string_view event, std::string_view content)> echo;  // may be empty
};

struct LoadOptions {
  // Which plug-ins to load; the others are listed from the registry file alone (no working copy,
  // no export called). Empty: all. The command line loads only the one it works on.
  std::function<bool(std::string_view section)> load;
  // Call Bee_插件被启用 for the enabled plug-ins loaded.
  bool call_enabled = true;
};

class Lifecycle {
 public:
  // services, registry and limits must outlive the lifecycle.
  Lifecycle(const HostServices& services, RegistryCell& registry, const DeliveryLimits& limits);

  // Loads every plug-in of main/plugin.ini and replaces the registry; the number of plug-ins
  // whose file was found. Once, right after the main window opened.
  int LoadAll(const LoadOptions& options = {});

  // Each command returns true when it was carried out; false when it was refused or failed (the
  // operator, or the caller when one is given, has been told) or cancelled.
  bool Add(const std::filesystem::path& file, const CommandCaller* caller = nullptr);
  bool Enable(int row, const CommandCaller* caller = nullptr);
  bool Disable(int row, const CommandCaller* caller = nullptr);
  // Enable or disable, by the row's state; the menu caption for it ("启用插件"/"禁用插件").
  bool Toggle(int row);
  std::string_view ToggleCaption(int row) const;
  bool Settings(int row);
  bool Reload(int row, const CommandCaller* caller = nullptr);
  // Stores the section's "isolate" key and, for a loaded plug-in, reloads it so it runs that way;
  // a plug-in not loaded here (the command line's others, one held by a crash mark) takes it at
  // its next load. Nothing changes when it already runs that way. A failed reload puts the key
  // back as it was.
  bool Isolate(int row, bool on, const CommandCaller* caller = nullptr);
  bool Unload(int row, const CommandCaller* caller = nullptr);
  void OpenPluginFolder();
  bool OpenDataFolder(int row);
  // Teardown: the disable step for every loaded plug-in, first to last; main/plugin.ini keeps the
  // states, so enabled plug-ins start enabled next time. A disable first stops new event exports
  // of the plug-in and waits for its running ones; the teardown waits 2 seconds in all. False
  // when an event export still runs after that (its thread cannot be waited for).
  bool DisableAll();

  std::vector<ListRow> Rows() const;
  // The row whose plug-in name (or else section name) is name; -1 when none.
  int FindRow(std::string_view name) const;
  const PluginPaths& paths() const { return paths_; }
  const DeliveryLimits& limits() const { return limits_; }

 private:
  std::shared_ptr<PluginEntry> LoadOne(const std::string& section, int row, bool announce,
                                       const support::IniDocument& ini);
  // False when an event export of the plug-in still ran at the deadline.
  bool DisableStep(int row, std::chrono::steady_clock::time_point deadline);
  bool CloseGate(const PluginEntry& entry, std::chrono::steady_clock::time_point deadline);
  // At start: the plug-in the crash mark names stays disabled, unloaded, with a red line.
  bool HeldByCrashMark(const std::string& section, const std::string& marked);
  // Replaces one row of the current registry and publishes it.
  void Publish(int row, PluginRow replacement);
  void Publish(std::shared_ptr<Registry> registry);
  bool Missing(const RegistrySnapshot& snapshot, int row);
  void Inform(std::string_view text, std::string_view title, Severity severity) const;
  bool Ask(std::string_view text, std::string_view title) const;
  // The caller of the command under way for its duration (commands run one at a time).
  class CallerScope;
  void Log(std::string_view event, std::string content, std::uint32_t colour) const;
  void SetReloading(const std::string& section, bool on);
  bool IsReloading(const std::string& section) const;
  void Changed() const;

  const HostServices& services_;
  RegistryCell& registry_;
  const DeliveryLimits& limits_;
  const PluginPaths paths_;
  mutable std::mutex reloading_lock_;
  std::set<std::string> reloading_;        // sections whose reload is running
  const CommandCaller* caller_ = nullptr;  // of the command under way; null: the operator
};

}  // namespace ruda::plugins
