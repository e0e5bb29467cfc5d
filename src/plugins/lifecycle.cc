/*
 * Carries out the plug-in operations (the load at start, add, enable, disable, reload, isolation
 * switch and unload) and keeps three things in step: the registry file at paths_.ini, the Registry
 * snapshot published in registry_, and each plug-in's loaded module. Changes copy the current
 * snapshot, edit one row and store the copy, after which list_changed is told; readers keep
 * whatever snapshot they loaded. Messages go to the operator port of the caller installed by
 * CallerScope, else to the host's. Paths taken from the file or from plug-in names are checked to
 * lie inside plugin/ or plugin_data/ before anything is loaded or deleted.
 */
#include "plugins/lifecycle.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "plugins/isolated.h"
#include "plugins/plugin_ini.h"
#include "support/files.h"
#include "support/strings.h"

namespace ruda::plugins {
namespace {

constexpr std::string_view kIncompatible = "插件加载失败，这个插件可能不兼容本框架。";
constexpr std::string_view kMissingText = "插件文件已丢失，请卸载此插件。";
constexpr std::string_view kReloadTitle = "重载插件";
constexpr std::string_view kAddTitle = "添加失败";
// How long a disable (or the whole teardown) waits for event exports already running.
constexpr std::chrono::seconds kExportWait{2};

namespace fs = std::filesystem;

// The path with its folder resolved (links and ".." included) and its last component kept, so a
// link inside a folder counts as inside.
fs::path Resolved(const fs::path& path) {
  // The error_code overloads keep a bad path from throwing; whatever they return is used as it is.
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  // Example: "plugin/sub/../a.so" becomes <absolute plugin folder>/a.so, while a link named a.so
  // keeps its own name.
  const fs::path parent = fs::weakly_canonical(absolute.parent_path(), error);
  return parent / absolute.filename();
}

// target's path relative to folder when it names something strictly inside it; empty otherwise.
fs::path PathInside(const fs::path& folder, const fs::path& target) {
  std::error_code error;
  const fs::path base = fs::weakly_canonical(fs::absolute(folder, error), error);
  const fs::path resolved = Resolved(target);
  const std::string last = resolved.filename().string();
  // Rejects targets such as "plugin/" or "plugin/sub/..", whose last component would name the
  // folder itself or its parent.
  if (last.empty() || last == "." || last == "..") return {};
  fs::path relative = resolved.lexically_relative(base);
  // Example: with base /r/plugin, /r/plugin/a/b.so gives a/b.so; /r/other.so gives ../other.so and
  // the folder itself gives ".", and both of those are rejected.
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return {};
  return relative;
}

bool Inside(const fs::path& folder, const fs::path& target) {
  return !PathInside(folder, target).empty();
}

bool IsFile(const fs::path& path) {
  std::error_code error;
  // A missing or unreadable path simply counts as not a file, and so does an empty path.
  return fs::is_regular_file(path, error);
}

// Case-insensitive, matching the way sections are matched in the INI file.
bool SameName(std::string_view a, std::string_view b) { return support::EqualsIgnoreCase(a, b); }

// The texts a row shows, from the plug-in's answer to Bee_初始化.
void TakeTexts(PluginEntry& entry, const PluginInfo& info) {
  entry.name = info.name;
  entry.ver = info.ver;
  entry.author = info.author;
  entry.text = info.text;
}

// The row of a plug-in whose Bee_初始化 is running: disabled, with the name it is known by so far.
std::shared_ptr<PluginEntry> ProvisionalEntry(std::string name) {
  auto entry = std::make_shared<PluginEntry>();
  entry->name = std::move(name);
  return entry;
}

// Whether the row's plug-in was loaded here, whatever came of it: a module opened in this process
// or in one of its own (its exports known), or a load that failed. A row listed from the registry
// file alone, or held back by a crash mark, has none.
bool LoadMade(const Module& module) {
  // Three signs of a load: a handle for an in-process module, the Bee_初始化 export known for a
  // module in a child process, or a recorded failure.
  return module.handle != nullptr || module.exports.Has(Export::kInit) ||
         module.failure_kind != LoadFailure::kNone;
}

// The name a row shows: its plug-in's, or its section's when the file is missing.
std::string ListName(const PluginRow& row) { return row.entry ? row.entry->name : row.section; }

}  // namespace

fs::path StoredPluginFile(const fs::path& plugins, const support::IniDocument& ini,
                          const std::string& section) {
  // Callers treat the empty result for a location outside plugin/ like a missing file, since
  // IsFile of an empty path is false.
  const fs::path file = plugins / support::PathFromStored(ini.Get(section, kLocationKey, ""));
  return Inside(plugins, file) ? file : fs::path();
}

std::string_view RowStateText(RowState state) {
  switch (state) {
    case RowState::kEnabled:
      return "启用";
    case RowState::kDisabled:
      return "禁用";
    case RowState::kMissing:
      return "丢失";
    case RowState::kReloading:
      return "重载中";
  }
  // Reached only for a value outside the four listed states.
  return "";
}

std::string StuckText(const ListRow& row) {
  // Example: stuck_after_s 30, queued 5 and dropped 2 put 30, 5 and 2 into the text in that order.
  return "事件处理超过" + std::to_string(row.stuck_after_s) + "秒未返回（排队 " +
         std::to_string(row.queued) + " 个，已丢弃 " + std::to_string(row.dropped) + " 个）";
}

std::string ReadCrashMark(const fs::path& mark) {
  const std::optional<std::string> text = support::ReadFileBytes(mark);
  if (!text) return {};
  // Only the first line holds the name; with no newline, npos makes substr take the whole text. A
  // missing or unreadable mark gives empty, meaning no plug-in is held.
  return text->substr(0, text->find('\n'));
}

Lifecycle::Lifecycle(const HostServices& services, RegistryCell& registry,
                     const DeliveryLimits& limits)
    : services_(services), registry_(registry), limits_(limits), paths_(services.run_dir) {}

bool Lifecycle::HeldByCrashMark(const std::string& section, const std::string& marked) {
  // An empty mark holds nothing back.
  if (marked.empty() || !SameName(section, marked)) return false;
  // Stored, so that the plug-in stays disabled even if the mark goes.
  support::WriteIniValue(paths_.ini, section, kStateKey, kDisabledText);
  Log("框架",
      "[ " + section +
          " ] 上次运行时使框架崩溃，已禁用且没有加载；确认插件无误后，用 ruda plugin enable " +
          section + " 或插件菜单的“启用插件”重新启用",
      log::kRed);
  return true;
}

// Installs a caller for one operation and puts back the one before it on exit, so a nested call
// such as Isolate's Reload or Toggle's Enable and Disable, given no caller, keeps reporting to the
// outer operation's caller.
class Lifecycle::CallerScope {
 public:
  CallerScope(Lifecycle& lifecycle, const CommandCaller* caller)
      : lifecycle_(lifecycle), outer_(lifecycle.caller_) {
    if (caller != nullptr) lifecycle_.caller_ = caller;
  }
  ~CallerScope() { lifecycle_.caller_ = outer_; }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  Lifecycle& lifecycle_;
  const CommandCaller* outer_;
};

void Lifecycle::Inform(std::string_view text, std::string_view title, Severity severity) const {
  const OperatorCallbacks& to =
      caller_ != nullptr ? caller_->operator_port : services_.operator_port;
  if (to.inform) to.inform(text, title, severity);
}

bool Lifecycle::Ask(std::string_view text, std::string_view title) const {
  const OperatorCallbacks& to =
      caller_ != nullptr ? caller_->operator_port : services_.operator_port;
  // Without an ask callback the answer is no, so an unload asked for with no operator to confirm
  // does nothing.
  return to.ask && to.ask(text, title);
}

void Lifecycle::Log(std::string_view event, std::string content, std::uint32_t colour) const {
  // The caller only gets an echo; the run log always gets the line.
  if (caller_ != nullptr && caller_->echo) caller_->echo(event, content);
  services_.run_log.Log(
      {.event = std::string(event), .content = std::move(content), .colour = colour});
}

void Lifecycle::Changed() const {
  if (services_.list_changed) services_.list_changed();
}

void Lifecycle::Publish(std::shared_ptr<Registry> registry) {
  registry_.Store(std::move(registry));
  Changed();
}

void Lifecycle::Publish(int row, PluginRow replacement) {
  // publish_lock_ serialises these read-modify-writes: the copy starts from the latest snapshot,
  // not the caller's, so concurrent row replacements do not lose each other.
  std::lock_guard lock(publish_lock_);
  auto registry = std::make_shared<Registry>(*registry_.Load());
  // The row may have gone in the meantime, for example through an unload; then nothing is
  // published.
  if (row < 0 || row >= static_cast<int>(registry->rows.size())) return;
  registry->rows[row] = std::move(replacement);
  Publish(std::move(registry));
}

bool Lifecycle::Missing(const RegistrySnapshot& snapshot, int row) {
  // An out-of-range row fails without a message; only a row without an entry tells the operator
  // its file is lost.
  if (row < 0 || row >= static_cast<int>(snapshot->rows.size())) return true;
  if (snapshot->rows[row].entry) return false;
  Inform(kMissingText, "插件丢失", Severity::kError);
  return true;
}

void Lifecycle::SetReloading(const std::string& section, bool on) {
  {
    std::lock_guard lock(reloading_lock_);
    if (on) {
      reloading_.insert(section);
    } else {
      reloading_.erase(section);
    }
  }
  // Told after the lock is released, since a listener reading Rows takes reloading_lock_ again
  // through IsReloading.
  Changed();
}

bool Lifecycle::IsReloading(const std::string& section) const {
  std::lock_guard lock(reloading_lock_);
  return reloading_.contains(section);
}

LoadRequest Lifecycle::Isolated(LoadRequest request, const support::IniDocument& ini,
                                const std::string& section) {
  request.isolated = SectionIsolated(ini, section);
  // A section that is not isolated gets its request back unchanged, with no isolation context.
  if (!request.isolated) return request;
  auto context = std::make_shared<IsolationContext>();
  context->limits = &limits_;
  context->data = paths_.data / FileNamePart(section);
  context->temp = paths_.temp;
  // The lambdas capture this, so the Lifecycle has to outlive the context and the processes that
  // use it.
  context->log = [this](std::string content, std::uint32_t colour) {
    services_.run_log.Log({.event = "框架", .content = std::move(content), .colour = colour});
  };
  // Called on the watch thread; it names the section captured when the load was made.
  context->give_up = [this, section](const std::string&) { GiveUp(section); };
  request.isolation = std::move(context);
  return request;
}

void Lifecycle::GiveUp(const std::string& section) {
  // Takes the same lock as Publish(int, PluginRow), so a give-up does not interleave with a row
  // replacement.
  std::lock_guard lock(publish_lock_);
  const RegistrySnapshot snapshot = registry_.Load();
  for (std::size_t row = 0; row < snapshot->rows.size(); ++row) {
    const PluginRow& current = snapshot->rows[row];
    // Only an enabled row with this section is affected; a disabled or missing row needs nothing.
    if (current.section != section || !current.entry || !current.entry->enabled) continue;
    // As a disable does, without calling the plug-in: its process is gone.
    current.entry->gate->open.store(false);
    // The cleared events leave the backlog as a negative change of their count.
    limits_.Backlog(-static_cast<long long>(current.entry->lane->Clear()));
    support::WriteIniValue(paths_.ini, section, kStateKey, kDisabledText);
    auto entry = std::make_shared<PluginEntry>(*current.entry);
    entry->enabled = false;
    auto registry = std::make_shared<Registry>(*snapshot);
    registry->rows[row] = {section, std::move(entry)};
    // Stored directly, because Publish(int, PluginRow) would lock publish_lock_ a second time.
    registry_.Store(std::move(registry));
    Changed();
    return;
  }
}

std::shared_ptr<PluginEntry> Lifecycle::LoadOne(const std::string& section, int row, bool announce,
                                                const support::IniDocument& ini) {
  auto entry = std::make_shared<PluginEntry>();
  entry->isolated = SectionIsolated(ini, section);
  // Isolated adds the process context when the file marks the section isolated; otherwise the
  // plug-in loads in this process.
  LoadedPlugin loaded = LoadPlugin(Isolated({StoredPluginFile(paths_.plugins, ini, section),
                                             paths_.temp,
                                             "",
                                             "",
                                             row,
                                             section,
                                             false,
                                             {}},
                                            ini, section));
  entry->module = std::move(loaded.module);
  if (loaded.ok()) {
    TakeTexts(*entry, loaded.info);
  } else {
    // A failed load still yields an entry; its module carries the failure the list shows.
    Inform(support::WithReason(kIncompatible, entry->module.failure), "插件加载", Severity::kError);
  }
  // The enabled state comes from the file, not from whether the load succeeded.
  entry->enabled = SectionEnabled(ini, section);
  Log("框架", "[ " + entry->name + (announce ? " ] 已启用" : " ] 加载完成"), log::kGreen);
  return entry;
}

int Lifecycle::LoadAll(const LoadOptions& options) {
  // The file's section order fixes the row order and therefore each row's index.
  const std::vector<std::string> sections = ReadSectionNames(paths_.ini);
  const support::IniDocument ini = support::IniDocument::Load(paths_.ini);
  // The crash mark is read once for the whole pass.
  const std::string marked = ReadCrashMark(paths_.crash_mark);
  auto registry = std::make_shared<Registry>();
  // An empty registry is published first, replacing any earlier one before any plug-in's Bee_初始化
  // runs.
  Publish(std::make_shared<Registry>(*registry));
  int count = 0;
  // Rows follow the section order; the registry grows row by row, so a plug-in that calls the
  // API from Bee_插件被启用 already finds itself.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::string& section = sections[i];
    const int row = static_cast<int>(i);
    const fs::path file = StoredPluginFile(paths_.plugins, ini, section);
    if (file.empty()) {
      Log("插件", "[ " + section + " ] 插件位置不在plugin目录里，没有加载", log::kRed);
    } else if (!IsFile(file)) {
      Log("插件", "[ " + section + " ] 插件文件丢失", log::kRed);
    }
    // Covers both cases above, since an empty path is not a file either; the row stays as missing
    // so later rows keep their indexes.
    if (!IsFile(file)) {
      registry->rows.push_back({section, nullptr});
      Publish(std::make_shared<Registry>(*registry));
      continue;
    }
    // Counts every file present, including plug-ins held back by the crash mark or skipped by
    // options.load.
    ++count;
    std::shared_ptr<PluginEntry> entry;
    // A held plug-in gets an entry with no load at all, which LoadMade reports as not loaded.
    if (HeldByCrashMark(section, marked)) {
      entry = std::make_shared<PluginEntry>();
      entry->name = section;
      entry->isolated = SectionIsolated(ini, section);
    } else if (options.load && !options.load(section)) {
      entry = std::make_shared<PluginEntry>();
      entry->name = section;
      entry->enabled = SectionEnabled(ini, section);
      entry->isolated = SectionIsolated(ini, section);
    } else {
      // The row exists while Bee_初始化 runs, so the plug-in's own API calls find it.
      registry->rows.push_back({section, ProvisionalEntry(section)});
      Publish(std::make_shared<Registry>(*registry));
      // Popped from the working copy so the push below replaces the provisional row instead of
      // adding a second one.
      registry->rows.pop_back();
      entry = LoadOne(section, row, false, ini);
    }
    registry->rows.push_back({section, entry});
    Publish(std::make_shared<Registry>(*registry));
    // Bee_插件被启用 is called only after the row with the loaded module is published.
    if (entry->enabled && options.call_enabled) {
      CallLifecycle(entry->module, Export::kEnabled, row, entry->name);
    }
  }
  Log("框架", "共加载" + std::to_string(count) + "个插件", log::kGreen);
  return count;
}

bool Lifecycle::Add(const fs::path& file, const CommandCaller* caller) {
  const CallerScope scope(*this, caller);
  // chosen is used for both the inside check and the load, so both see the same resolved file.
  const fs::path chosen = Resolved(file);
  const fs::path relative = PathInside(paths_.plugins, chosen);
  if (relative.empty()) {
    Inform("插件添加失败，插件文件只能在框架plugin目录里才可以被添加喔！", kAddTitle,
           Severity::kWarning);
    return false;
  }
  if (!IsFile(chosen)) {
    Inform("插件添加失败，插件文件不存在。", kAddTitle, Severity::kError);
    return false;
  }
  // Stored with forward slashes, for example "sub/a.so".
  const std::string location = relative.generic_string();
  const RegistrySnapshot before = registry_.Load();
  // The new row goes after the last one, and the file's index key is written with this number.
  const int row = static_cast<int>(before->rows.size());

  // The row exists while Bee_初始化 runs (named after the file until the plug-in names itself),
  // so the plug-in's own API calls find it; a refused add takes it away again.
  auto provisional = std::make_shared<Registry>(*before);
  // The provisional row has no section yet; the plug-in has not told its name.
  provisional->rows.push_back({"", ProvisionalEntry(chosen.stem().string())});
  Publish(std::move(provisional));
  // Republishes a copy of the snapshot taken before the add, which drops the provisional row.
  const auto withdraw = [&] { Publish(std::make_shared<Registry>(*before)); };
  LoadedPlugin loaded = LoadPlugin({chosen,
                                    paths_.temp,
                                    chosen.stem().string(),
                                    "",
                                    row,
                                    chosen.filename().string(),
                                    false,
                                    {}});
  if (!loaded.ok()) {
    withdraw();
    // The module stays loaded: its Bee_初始化 may have started something.
    Inform(support::WithReason(kIncompatible, loaded.module.failure), "插件加载", Severity::kError);
    return false;
  }
  auto entry = std::make_shared<PluginEntry>();
  entry->module = std::move(loaded.module);
  // Points into loaded, which lives until the function returns.
  const PluginInfo* const info = &loaded.info;
  // The name becomes a section of the registry file and a folder below plugin_data/, which
  // unload deletes: it must not reach outside that folder or break the file.
  if (!IsUsablePluginName(info->name)) {
    withdraw();
    // Closed here because the plug-in never gets a row, unlike the failed load above.
    CloseModule(entry->module);
    Inform("插件添加失败，插件名称 [ " + info->name + " ] 不能用作插件数据目录名。", kAddTitle,
           Severity::kWarning);
    return false;
  }
  // Sections match without regard to case in the INI file, so a case variant is the same
  // plug-in too.
  const std::vector<std::string> sections = ReadSectionNames(paths_.ini);
  const bool registered = std::any_of(sections.begin(), sections.end(), [&](const auto& section) {
    return SameName(section, info->name);
  });
  if (registered) {
    withdraw();
    CloseModule(entry->module);
    Inform("插件已存在，请勿重复添加！", "提示", Severity::kInformation);
    return false;
  }
  // Makes sure the folder exists, so the first add can create the file.
  support::EnsureDirectory(paths_.ini.parent_path());
  const bool written = support::EditIniFile(paths_.ini, [&](support::IniDocument& ini) {
    // A new plug-in is stored disabled; the && chain makes the edit report false at the first Set
    // that fails.
    return ini.Set(info->name, kIndexKey, std::to_string(row)) &&
           ini.Set(info->name, kLocationKey, location) &&
           ini.Set(info->name, kStateKey, kDisabledText);
  });
  if (!written) {
    // errno is saved at once, before withdraw and CloseModule can change it.
    const int error = errno;
    withdraw();
    CloseModule(entry->module);
    Inform("插件添加失败，" + support::CannotWriteText(paths_.ini, error), kAddTitle,
           Severity::kError);
    return false;
  }
  TakeTexts(*entry, *info);
  // The plug-in stays disabled until it is enabled; Bee_插件被启用 is not called here.
  entry->enabled = false;
  // Built from before rather than the provisional copy, so the named row takes the placeholder's
  // place.
  auto registry = std::make_shared<Registry>(*before);
  registry->rows.push_back({info->name, std::move(entry)});
  Publish(std::move(registry));
  return true;
}

bool Lifecycle::Enable(int row, const CommandCaller* caller) {
  const CallerScope scope(*this, caller);
  const RegistrySnapshot snapshot = registry_.Load();
  if (Missing(snapshot, row)) return false;
  const PluginRow& current = snapshot->rows[row];
  // An enabled row is left alone and counts as success.
  if (current.entry->enabled) return true;
  const support::IniDocument ini = support::IniDocument::Load(paths_.ini);
  // Each enable loads the file again; true picks the "已启用" wording of LoadOne's log line.
  const std::shared_ptr<PluginEntry> fresh = LoadOne(current.section, row, true, ini);
  // Enabling loads the file again but keeps the texts the row shows (a plug-in not loaded at
  // start has none yet).
  auto entry = std::make_shared<PluginEntry>(*current.entry);
  // A module in a child process has no handle here either, so an isolated plug-in's texts are
  // refreshed on every enable, as are those of a row never loaded in this process.
  if (current.entry->module.handle == nullptr) {
    entry->name = fresh->name;
    entry->ver = fresh->ver;
    entry->author = fresh->author;
    entry->text = fresh->text;
  }
  // The fresh module replaces the old one even when its load failed, carrying that failure to the
  // list.
  entry->module = fresh->module;
  entry->isolated = fresh->isolated;
  entry->enabled = true;
  entry->gate = std::make_shared<ExportGate>();  // the old one stays closed for the old snapshots
  Publish(row, {current.section, entry});
  // The operator's word for a plug-in that crashed the process: its mark goes.
  if (const std::string marked = ReadCrashMark(paths_.crash_mark);
      !marked.empty() && (SameName(marked, current.section) || SameName(marked, entry->name))) {
    support::RemoveTree(paths_.crash_mark);
  }
  // Told after the row is published, so the plug-in already finds itself enabled; the file is
  // written afterwards.
  CallLifecycle(entry->module, Export::kEnabled, row, entry->name);
  support::WriteIniValue(paths_.ini, current.section, kStateKey, kEnabledText);
  return true;
}

bool Lifecycle::CloseGate(const PluginEntry& entry,
                          std::chrono::steady_clock::time_point deadline) {
  // Close waits until the deadline for running event exports; false means some are still running.
  if (entry.gate->Close(deadline)) return true;
  Log("框架", "[ " + entry.name + " ] 的事件处理超过2秒仍未结束，不再等待", log::kRed);
  return false;
}

bool Lifecycle::DisableStep(int row, std::chrono::steady_clock::time_point deadline) {
  const RegistrySnapshot snapshot = registry_.Load();
  if (row < 0 || row >= static_cast<int>(snapshot->rows.size())) return true;
  const PluginRow& current = snapshot->rows[row];
  if (!current.entry) return true;
  // No event export starts from here on, its queued events are dropped at once, and those
  // running end before the plug-in hears of it.
  current.entry->gate->open.store(false);
  if (const std::size_t dropped = current.entry->lane->Clear(); dropped > 0) {
    // The dropped events leave the backlog as a negative change.
    limits_.Backlog(-static_cast<long long>(dropped));
    Log("框架",
        "[ " + current.entry->name + " ] 丢弃了 " + std::to_string(dropped) + " 个排队的事件",
        log::kRed);
  }
  // Running exports get until the deadline to finish before Bee_插件被禁用 is called; once it passes,
  // the plug-in is told anyway.
  const bool settled = CloseGate(*current.entry, deadline);
  CallLifecycle(current.entry->module, Export::kDisabled, row, current.entry->name);
  auto entry = std::make_shared<PluginEntry>(*current.entry);
  entry->enabled = false;
  // Publish(int, PluginRow) copies the latest snapshot, so other rows changed since this snapshot
  // keep their changes.
  Publish(row, {current.section, entry});
  Log("框架", "[ " + entry->name + " ] 已禁用", log::kGreen);
  return settled;
}

bool Lifecycle::Disable(int row, const CommandCaller* caller) {
  const CallerScope scope(*this, caller);
  const RegistrySnapshot snapshot = registry_.Load();
  if (Missing(snapshot, row)) return false;
  // The file is written before the disable runs, so the state is stored even if the plug-in hangs.
  support::WriteIniValue(paths_.ini, snapshot->rows[row].section, kStateKey, kDisabledText);
  DisableStep(row, std::chrono::steady_clock::now() + kExportWait);
  return true;
}

bool Lifecycle::Toggle(int row) {
  const RegistrySnapshot snapshot = registry_.Load();
  const PluginEntry* entry = snapshot->Entry(row);
  // A row without an entry goes to Enable, whose Missing check informs the operator.
  return entry != nullptr && entry->enabled ? Disable(row) : Enable(row);
}

std::string_view Lifecycle::ToggleCaption(int row) const {
  const PluginEntry* entry = registry_.Load()->Entry(row);
  // The caption names the action a toggle would take now.
  return entry != nullptr && entry->enabled ? "禁用插件" : "启用插件";
}

bool Lifecycle::Settings(int row) {
  const RegistrySnapshot snapshot = registry_.Load();
  if (Missing(snapshot, row)) return false;
  const PluginEntry& entry = *snapshot->rows[row].entry;
  CallLifecycle(entry.module, Export::kSettings, row, entry.name);
  return true;
}

bool Lifecycle::Reload(int row, const CommandCaller* caller) {
  const CallerScope scope(*this, caller);
  const RegistrySnapshot snapshot = registry_.Load();
  if (Missing(snapshot, row)) return false;
  const std::string section = snapshot->rows[row].section;
  const std::shared_ptr<const PluginEntry> old = snapshot->rows[row].entry;
  // A second reload of a section while one is running is refused.
  if (IsReloading(section)) {
    Inform("[ " + old->name + " ]正在重载中，请耐心等待。", kReloadTitle, Severity::kInformation);
    return false;
  }
  SetReloading(section, true);
  // The row leaves "重载中" however the reload ends.
  struct Done {
    Lifecycle* self;
    const std::string& section;
    bool active = true;
    void Finish() {
      if (active) self->SetReloading(section, false);
      active = false;
    }
    ~Done() { Finish(); }
  } done{this, section};

  const support::IniDocument ini = support::IniDocument::Load(paths_.ini);
  const fs::path file = StoredPluginFile(paths_.plugins, ini, section);
  if (!IsFile(file)) {
    Inform("重载插件失败，插件文件不存在。", kReloadTitle, Severity::kError);
    return false;
  }
  const bool protection = services_.settings.IsOn(support::SettingId::kReloadProtection);
  // Example with protection on: successive reloads store counts 1, 2 and 3, so the fourth reload
  // finds 3 > 2 and restarts the host instead.
  if (protection && old->reload > 2) {
    if (services_.restart) services_.restart();
    return true;
  }
  // A failed reload leaves the registry as it was.
  const auto fail = [&](std::string_view reason) {
    Inform("[ " + old->name + std::string(reason), kReloadTitle, Severity::kError);
    return false;
  };
  // A plug-in without Bee_插件被禁用 has nothing to be told: like every missing export, it is
  // not called, and the reload goes on.
  if (old->enabled) CallLifecycle(old->module, Export::kDisabled, row, old->name);
  // Without protection the count is carried over unchanged.
  const int count = protection ? std::max(old->reload, 0) + 1 : old->reload;
  const bool isolated = SectionIsolated(ini, section);
  // With protection on, the count makes every reload's copy a new file and so a new module.
  LoadedPlugin loaded = LoadPlugin(Isolated({file,
                                             paths_.temp,
                                             FileNamePart(old->name),
                                             protection ? std::to_string(count) : "",
                                             row,
                                             old->name,
                                             false,
                                             {}},
                                            ini, section));
  if (!loaded.ok()) {
    // The old row stays published as it was; its plug-in has already been told it is disabled when
    // it was enabled.
    return fail(support::WithReason(" ]重载失败\r\n原因：初始化失败", loaded.module.failure));
  }
  Module module = std::move(loaded.module);
  const PluginInfo* const info = &loaded.info;

  std::string new_section = section;
  // A plug-in that now reports another name must pass the name checks, and its section is renamed
  // to match.
  if (info->name != old->name) {
    if (!IsUsablePluginName(info->name)) {
      return fail(" ]重载失败\r\n原因：插件名称 [ " + info->name + " ] 不能用作插件数据目录名");
    }
    const std::vector<std::string> sections = ReadSectionNames(paths_.ini);
    const bool taken = std::any_of(sections.begin(), sections.end(), [&](const auto& other) {
      // The row's own section is excluded, so a change in case of its own name passes.
      return SameName(other, info->name) && !SameName(other, section);
    });
    if (taken) return fail(" ]重载失败\r\n原因：插件 [ " + info->name + " ] 已存在");
    // Renamed in place, so the plug-in keeps its place in the file and its keys.
    const bool renamed = support::EditIniFile(paths_.ini, [&](support::IniDocument& document) {
      return RenameSection(document, section, info->name);
    });
    if (!renamed) {
      return fail(" ]重载失败\r\n原因：" + support::CannotWriteText(paths_.ini, errno));
    }
    new_section = info->name;
  }
  // The copy keeps the old row's enabled state, gate and lane.
  auto entry = std::make_shared<PluginEntry>(*old);
  entry->module = std::move(module);
  entry->isolated = isolated;
  TakeTexts(*entry, *info);
  entry->reload = count;
  Publish(row, {new_section, entry});
  // An enabled plug-in is told it is enabled again, now in the new module.
  if (entry->enabled) CallLifecycle(entry->module, Export::kEnabled, row, entry->name);
  Log("框架", "[ " + entry->name + " ] 重载完毕", log::kGreen);
  // The reloading mark is cleared before the message, so the list shows the finished state while
  // the operator reads it.
  done.Finish();
  Inform("[ " + entry->name + " ]\r\n重载完毕！", kReloadTitle, Severity::kInformation);
  return true;
}

bool Lifecycle::Isolate(int row, bool on, const CommandCaller* caller) {
  const CallerScope scope(*this, caller);
  const RegistrySnapshot snapshot = registry_.Load();
  if (Missing(snapshot, row)) return false;
  const std::string section = snapshot->rows[row].section;
  const std::shared_ptr<const PluginEntry> current = snapshot->rows[row].entry;
  // A section without the key counts as not isolated.
  const std::string before =
      support::IniDocument::Load(paths_.ini).Get(section, kIsolateKey, IsolationText(false));
  // Loaded here: the change needs a new load to take effect; else the next load reads the key.
  const bool loaded = LoadMade(current->module);
  const std::string what =
      "[ " + current->name + " ] " + (on ? "已开启隔离运行" : "已关闭隔离运行");
  // Example: asking for isolation when the file already says so and the loaded module already runs
  // isolated changes nothing; if it was loaded in-process, the reload below is needed.
  if (before == IsolationText(on) && (!loaded || current->isolated == on)) {
    Log("框架", what + "，无需改动", log::kGreen);
    return true;
  }
  if (!support::WriteIniValue(paths_.ini, section, kIsolateKey, IsolationText(on))) {
    Inform(support::CannotWriteText(paths_.ini, errno), "隔离运行", Severity::kError);
    return false;
  }
  // With no load made, the next load reads the new key.
  if (!loaded) {
    Log("框架", what + "，下次启动或加载插件时生效", log::kGreen);
    return true;
  }
  // The same caller is passed on, so the reload's messages reach the same operator.
  if (!Reload(row, caller)) {
    // The plug-in runs as it did: the file says so again.
    support::WriteIniValue(paths_.ini, section, kIsolateKey, before);
    Log("框架", "[ " + current->name + " ] 重载失败，隔离运行没有改变", log::kRed);
    return false;
  }
  Log("框架", what + "，插件已重载", log::kGreen);
  return true;
}

bool Lifecycle::Unload(int row, const CommandCaller* caller) {
  const CallerScope scope(*this, caller);
  const RegistrySnapshot snapshot = registry_.Load();
  if (row < 0 || row >= static_cast<int>(snapshot->rows.size())) return false;
  const PluginRow current = snapshot->rows[row];
  const std::string name = ListName(current);
  const bool asked =
      Ask("确定要卸载 [ " + name + " ] 吗？\r\n你的插件数据也会被一起删除，请谨慎操作！", "提示");
  // A refusal, or no ask callback, leaves everything as it was.
  if (!asked) return false;
  if (current.entry) {
    // Running exports get until the deadline before Bee_插件被卸载 is called; the unload goes on either
    // way.
    CloseGate(*current.entry, std::chrono::steady_clock::now() + kExportWait);
    CallLifecycle(current.entry->module, Export::kUnloaded, row, current.entry->name);
  }

  // Both paths come from outside (the file's "位置", the plug-in's name): nothing outside
  // plugin/ and plugin_data/ is ever deleted.
  const support::IniDocument ini = support::IniDocument::Load(paths_.ini);
  const std::string location = ini.Get(current.section, kLocationKey, "");
  // The stored location is relative to plugin/ and is deleted only when it lies inside.
  const fs::path file = paths_.plugins / support::PathFromStored(location);
  if (Inside(paths_.plugins, file)) {
    support::RemoveTree(file);
  } else if (!location.empty()) {
    Log("框架", "[ " + name + " ] 插件文件不在plugin目录里，没有删除：" + file.string(), log::kRed);
  }
  const fs::path data = paths_.data / name;
  // The name is used as a folder name only when it passes IsUsablePluginName and stays inside
  // plugin_data/.
  if (IsUsablePluginName(name) && Inside(paths_.data, data)) {
    support::RemoveTree(data);
  } else {
    Log("框架", "[ " + name + " ] 插件数据目录不在plugin_data目录里，没有删除", log::kRed);
  }

  auto registry = std::make_shared<Registry>(*snapshot);
  // Removing the row moves every later row up by one.
  registry->rows.erase(registry->rows.begin() + row);
  // One write: the section goes and the rows behind it move up.
  const bool written = support::EditIniFile(paths_.ini, [&](support::IniDocument& document) {
    document.RemoveSection(current.section);
    for (std::size_t i = 0; i < registry->rows.size(); ++i) {
      // Example: removing row 1 of A, B and C writes index 1 for C, keeping the file's indexes
      // equal to the rows.
      document.Set(registry->rows[i].section, kIndexKey, std::to_string(i));
    }
    return true;
  });
  if (!written) Log("框架", support::CannotWriteText(paths_.ini, errno), log::kRed);
  if (current.entry) Log("框架", "[ " + name + " ] 已卸载", log::kGreen);
  // The snapshot is published even when the file could not be written.
  Publish(std::move(registry));
  return true;
}

void Lifecycle::OpenPluginFolder() {
  support::EnsureDirectory(paths_.plugins);
  // Without an open callback the folder is only made.
  if (services_.operator_port.open) services_.operator_port.open(paths_.plugins);
}

bool Lifecycle::OpenDataFolder(int row) {
  const RegistrySnapshot snapshot = registry_.Load();
  if (row < 0 || row >= static_cast<int>(snapshot->rows.size())) return false;
  const std::string name = ListName(snapshot->rows[row]);
  const fs::path folder = paths_.data / name;
  if (!IsUsablePluginName(name) || !Inside(paths_.data, folder)) return false;
  // Made first so the open callback has a folder to show.
  if (!support::EnsureDirectory(folder)) return false;
  if (services_.operator_port.open) services_.operator_port.open(folder);
  return true;
}

bool Lifecycle::DisableAll() {
  // One wait for the whole teardown, however many plug-ins hang.
  const auto deadline = std::chrono::steady_clock::now() + kExportWait;
  // The row count comes from one snapshot; each step loads its own, and a row gone by then counts
  // as settled.
  const int rows = static_cast<int>(registry_.Load()->rows.size());
  bool settled = true;
  // DisableStep comes first so every row is disabled even after one fails to settle; && would
  // otherwise skip it.
  for (int row = 0; row < rows; ++row) settled = DisableStep(row, deadline) && settled;
  return settled;
}

std::vector<ListRow> Lifecycle::Rows() const {
  const RegistrySnapshot snapshot = registry_.Load();
  std::vector<ListRow> rows;
  rows.reserve(snapshot->rows.size());
  for (const PluginRow& row : snapshot->rows) {
    ListRow list_row;
    list_row.section = row.section;
    if (!row.entry) {
      list_row.state = RowState::kMissing;
      list_row.name = row.section;
      list_row.ver = "-";
      list_row.author = "-";
    } else {
      list_row.state = row.entry->enabled ? RowState::kEnabled : RowState::kDisabled;
      list_row.name = row.entry->name;
      list_row.ver = row.entry->ver;
      list_row.author = row.entry->author;
      list_row.text = row.entry->text;
      list_row.failure_kind = row.entry->module.failure_kind;
      list_row.failure = row.entry->module.failure;
      list_row.isolated = row.entry->isolated;
      const DeliveryLane& lane = *row.entry->lane;
      // The stuck threshold is read on every call, so a changed setting shows in the next list.
      const std::chrono::milliseconds after(limits_.stuck_after_ms.load());
      list_row.stuck = lane.Stuck(after);
      // Example: 30000 ms shows as 30 seconds.
      list_row.stuck_after_s = std::chrono::duration_cast<std::chrono::seconds>(after).count();
      list_row.queued = lane.Queued();
      list_row.dropped = lane.Dropped();
    }
    // Reloading overrides every other state, a missing one included.
    if (IsReloading(row.section)) list_row.state = RowState::kReloading;
    rows.push_back(std::move(list_row));
  }
  return rows;
}

// Plug-in names are searched first and section names second; the first match wins.
int Lifecycle::FindRow(std::string_view name) const {
  const RegistrySnapshot snapshot = registry_.Load();
  for (std::size_t i = 0; i < snapshot->rows.size(); ++i) {
    if (ListName(snapshot->rows[i]) == name) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < snapshot->rows.size(); ++i) {
    if (snapshot->rows[i].section == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace ruda::plugins
