#pragma once

// Loading one plug-in module: the working copy under temp_plugin/, dlopen, the export table, the
// init document and the calls of the lifecycle exports. The host never loads a file from plugin/
// itself, so a plug-in file can be replaced while its module is in use.
//
// Every call into a plug-in is wrapped: an exception leaving the plug-in is caught and counts as
// a failed call. Any thread (the lifecycle commands use these on the GUI thread).
//
// An isolated plug-in is loaded the same way inside its own process (ruda-plugin): the host makes
// the working copy, the child runs OpenPluginUnread on it, and the module's calls go to that
// process.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/abi.h"

namespace ruda::plugins {

// Why a plug-in module cannot be used, by kind, so a front end can tell them apart; the text of
// Module::failure says the rest.
enum class LoadFailure {
  kNone,
  kFileMissing,    // the plug-in file is not there
  kCopyFailed,     // the file could not be read or its working copy written
  kNotLoadable,    // dlopen refused it (not a shared object, an undefined symbol): dlerror's text
  kMissingExport,  // no Bee_初始化
  kInitFailed,     // Bee_初始化 threw or answered with something that is not JSON (quoted)
};

class PluginProcess;
struct IsolationContext;

// A module opened from a working copy. Modules stay loaded until the process ends (a delivery
// may still be running in an old one); only an add that refuses the plug-in closes its module.
// An isolated module lives in its own process instead, which ends with the module's last copy.
struct Module {
  void* handle = nullptr;  // dlopen handle; null when the copy did not load
  // Where each export is; for an isolated module the addresses are the child's (never called
  // here: they say which exports it has).
  ExportTable exports;
  // Set for an isolated module: every call goes to this process.
  std::shared_ptr<PluginProcess> process;
  LoadFailure failure_kind = LoadFailure::kNone;
  std::string failure;  // why the module cannot be used (empty when it loaded)
};

// Copies source to temp_dir/(prefix + MD5 hex of its bytes + suffix + ".so"), creating temp_dir.
// The copy replaces an older file of that name by rename, so a module still mapped from it keeps
// its bytes. Returns the copy's path, or an empty path with *failure set.
std::filesystem::path MakeWorkingCopy(const std::filesystem::path& source,
                                      const std::filesystem::path& temp_dir,
                                      std::string_view prefix, std::string_view suffix,
                                      std::string* failure);

// dlopen(RTLD_NOW | RTLD_LOCAL) and the export table. Loading the same path twice gives the same
// handle (with a reference per open).
Module OpenModule(const std::filesystem::path& file);
// dlclose (an isolated module's process ends with its last copy); the module must not be used
// afterwards.
void CloseModule(Module& module);

// A plug-in name turned into something that can be part of a file name ("/" and "\" become "_",
// "." and ".." become "_").
std::string FileNamePart(std::string_view name);

// The plug-in init document of a row: {"api":<API entry address>,"robot_id":"null",
// "plugin_id":<row>} in compact JSON.
std::string InitDocument(int row);

// What Bee_初始化 told about the plug-in (UTF-8).
struct PluginInfo {
  std::string name;
  std::string ver;
  std::string author;
  std::string text;
};

// Calls Bee_初始化 with the row's init document and parses its answer (GBK) in decode mode.
// nullopt when the export is missing, throws, or answers with text that is not JSON; *failure
// then says which (quoting the start of the answer). `who` names the plug-in in a crash report.
std::optional<PluginInfo> CallInit(const ExportTable& exports, int row, std::string* failure,
                                   std::string_view who = {});
// CallInit's call alone: the answer as UTF-8 text, unread.
std::optional<std::string> CallInitText(const ExportTable& exports, int row, std::string* failure,
                                        std::string_view who = {});
// The plug-in's texts from Bee_初始化's answer; nullopt when it is not JSON (*failure says so).
std::optional<PluginInfo> ReadInitAnswer(std::string_view answer, std::string* failure);

// What loading a plug-in file needs: the file, where its working copy goes and how the copy is
// named (MakeWorkingCopy), the row whose init document Bee_初始化 gets, and the name a crash
// report gives the plug-in.
struct LoadRequest {
  std::filesystem::path file;
  std::filesystem::path temp_dir;
  std::string prefix;
  std::string suffix;
  int row = 0;
  std::string who;
  // Load it in a process of its own (the plug-in's "isolate" key), with what that process needs.
  bool isolated = false;
  std::shared_ptr<const IsolationContext> isolation;
};

struct LoadedPlugin {
  Module module;    // module.failure_kind says whether the plug-in can be used
  PluginInfo info;  // Bee_初始化's answer; empty texts when it failed
  bool ok() const { return module.failure_kind == LoadFailure::kNone; }
};

// The one way a plug-in file becomes a module: working copy, dlopen, export table, Bee_初始化.
// The first step that fails gives the kind and the reason; a module that opened stays open
// whatever came after (its Bee_初始化 may have started something). Never throws. An isolated
// request runs the steps after the copy in a new process (a child that cannot be started fails
// as kNotLoadable).
LoadedPlugin LoadPlugin(const LoadRequest& request);

// LoadPlugin's steps after the working copy: dlopen, export table, Bee_初始化.
LoadedPlugin OpenPlugin(const std::filesystem::path& copy, int row, std::string_view who);
// The same with Bee_初始化's answer left unread in *answer (info stays empty): the child process
// of an isolated plug-in runs these, and the host reads the answer (ReadInitAnswerInto).
LoadedPlugin OpenPluginUnread(const std::filesystem::path& copy, int row, std::string_view who,
                              std::string* answer);
// A loaded plug-in's texts from the answer, or the kInitFailed failure it gives.
void ReadInitAnswerInto(std::string_view answer, LoadedPlugin* loaded);

// Calls a lifecycle export (enabled, disabled, unloaded, settings) with the row's init document.
// False when the module lacks the export or it threw.
bool CallLifecycle(const ExportTable& exports, Export which, int row, std::string_view who = {});
// The same for a module, in its process when it is isolated.
bool CallLifecycle(const Module& module, Export which, int row, std::string_view who = {});

// Calls an event export with the payload and its count (3 to 6) of arguments after it; 0 when
// it threw or the count fits no event export.
std::int32_t CallEvent(void* address, int count, const char* payload,
                       const std::array<const char*, 6>& arguments);

// The plug-in export the calling thread is running, for a report written when the process
// crashes: set by an ExportScope around every call into a plug-in.
struct RunningExport {
  char plugin[128];         // the plug-in's name, cut to fit, NUL-terminated
  const char* export_name;  // a static text; null when no export runs on this thread
};

// This thread's record. Reading it is async-signal-safe (no allocation, no lock), so a fatal
// signal handler on the crashing thread may use it.
const RunningExport& CurrentExport();

// Marks the calling thread as running one export of one plug-in until destroyed; scopes nest.
class ExportScope {
 public:
  ExportScope(std::string_view plugin, Export which);
  ~ExportScope();
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;

 private:
  RunningExport saved_;
};

}  // namespace ruda::plugins
