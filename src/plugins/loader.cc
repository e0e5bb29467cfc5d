/*
 * Opens a plug-in's shared object with dlopen and resolves its fixed set of exports, trying each
 * name first as UTF-8 and then as GBK bytes. Calls into the init, lifecycle and event exports run
 * inside try blocks, so an exception leaving a plug-in becomes a failed call. Each call is also
 * wrapped in an ExportScope, which records the running plug-in and export in a thread-local and
 * restores the previous record when the scope ends. OpenPluginUnread chains OpenModule, the
 * init-export check and CallInitText, and turns the first failing step into a LoadFailure kind and
 * a reason. The init and lifecycle exports both receive the document InitDocument builds from the
 * row.
 */
#include "plugins/loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "plugins/api_entry.h"
#include "support/text.h"

namespace ruda::plugins {
namespace {

// Indexed by the Export enum's integer value in ExportName, OpenModule and ExportScope, so its
// order must follow that enum.
constexpr std::array<std::string_view, kExportCount> kExportNames = {
    "Bee_初始化",       "Bee_插件被启用",   "Bee_插件被禁用",   "Bee_插件被卸载",
    "Bee_插件设置",     "Bee_收到频道消息", "Bee_收到频道事件", "Bee_收到频道私信",
    "Bee_收到通常事件", "Bee_收到私聊消息", "Bee_收到群聊消息",
};

// The UTF-8 spelling is tried first, then the same name converted to GBK with unconvertible
// characters escaped, because a module may carry either encoding of the name; null when neither
// resolves.
void* FindExport(void* handle, std::string_view utf8_name) {
  const std::string utf8(utf8_name);
  if (void* address = ::dlsym(handle, utf8.c_str())) return address;
  const std::string gbk = support::Utf8ToGbk(utf8, support::GbkFallback::kEscape);
  return ::dlsym(handle, gbk.c_str());
}

}  // namespace

std::string_view ExportName(Export which) { return kExportNames[static_cast<int>(which)]; }

Module OpenModule(const std::filesystem::path& file) {
  Module module;
  // RTLD_NOW resolves every undefined symbol at open, so a missing dependency fails here rather
  // than at a first call; RTLD_LOCAL keeps this module's symbols out of other plug-ins' lookups.
  module.handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module.handle == nullptr) {
    // dlerror is read at once because a later dl call would replace its text; when it has none,
    // the file's path is used as the reason.
    const char* error = ::dlerror();
    module.failure_kind = LoadFailure::kNotLoadable;
    module.failure = std::string("无法加载共享库：") + (error != nullptr ? error : file.string());
    return module;
  }
  // An export the module lacks leaves its slot null; only the init export is required, and
  // OpenPluginUnread checks for it.
  for (int i = 0; i < kExportCount; ++i) {
    module.exports.address[i] = FindExport(module.handle, kExportNames[i]);
  }
  return module;
}

void CloseModule(Module& module) {
  if (module.handle != nullptr) ::dlclose(module.handle);
  module.handle = nullptr;
  module.exports = {};
  module.process.reset();
}

std::string FileNamePart(std::string_view name) {
  // "." and ".." would name a directory itself or its parent; every other name keeps all its bytes
  // except path separators and NUL.
  if (name == "." || name == "..") return "_";
  std::string part(name);
  for (char& c : part) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return part;
}

std::string InitDocument(int row) {
  // Every member is digits or ASCII, so no escaping is needed.
  return "{\"api\":\"" + ApiEntryAddressText() + "\",\"robot_id\":\"null\",\"plugin_id\":\"" +
         std::to_string(row) + "\"}";
}

namespace {
thread_local RunningExport running_export{};
}  // namespace

const RunningExport& CurrentExport() { return running_export; }

// The whole previous record is saved so that nested scopes restore the outer one. The name is cut
// to leave room for the terminator: a 200-byte name keeps its first 127 bytes. export_name points
// at a static literal, which is NUL-terminated.
ExportScope::ExportScope(std::string_view plugin, Export which) : saved_(running_export) {
  const std::size_t size = std::min(plugin.size(), sizeof(running_export.plugin) - 1);
  if (size != 0) std::memcpy(running_export.plugin, plugin.data(), size);
  running_export.plugin[size] = '\0';
  running_export.export_name = kExportNames[static_cast<int>(which)].data();
}

ExportScope::~ExportScope() { running_export = saved_; }

std::optional<std::string> CallInitText(const ExportTable& exports, int row, std::string* failure,
                                        std::string_view who) {
  const auto init = reinterpret_cast<InitFunction>(exports.Get(Export::kInit));
  if (init == nullptr) {
    *failure = "没有导出 Bee_初始化";
    return std::nullopt;
  }
  const std::string document = InitDocument(row);
  std::string answer;
  try {
    // The scope sits inside the try block, so its destructor restores the record as an exception
    // unwinds.
    const ExportScope scope(who, Export::kInit);
    const char* text = init(document.c_str());
    // A null answer gives an empty string rather than a failure.
    if (text != nullptr) answer = support::GbkToUtf8(text);
  } catch (...) {
    *failure = "Bee_初始化 抛出了异常";
    return std::nullopt;
  }
  return answer;
}

LoadedPlugin OpenPluginUnread(const std::filesystem::path& copy, int row, std::string_view who,
                              std::string* answer) {
  LoadedPlugin loaded;
  Module& module = loaded.module;
  // Marks the failure on loaded and returns it; a module that opened stays open in the returned
  // value.
  const auto fail = [&](LoadFailure kind, std::string reason) {
    module.failure_kind = kind;
    module.failure = std::move(reason);
    return loaded;
  };
  try {
    module = OpenModule(copy);
    if (module.handle == nullptr) return loaded;
    if (!module.exports.Has(Export::kInit)) {
      return fail(LoadFailure::kMissingExport,
                  "没有导出 " + std::string(ExportName(Export::kInit)));
    }
    std::string failure;
    std::optional<std::string> text = CallInitText(module.exports, row, &failure, who);
    if (!text) return fail(LoadFailure::kInitFailed, std::move(failure));
    *answer = std::move(*text);
  } catch (const std::exception& e) {
    // Exceptions thrown while opening or handling the path land here and are reported as
    // kCopyFailed.
    return fail(LoadFailure::kCopyFailed, e.what());
  }
  return loaded;
}

// The export's result is ignored; false only for a missing export or a throw.
bool CallLifecycle(const ExportTable& exports, Export which, int row, std::string_view who) {
  const auto function = reinterpret_cast<LifecycleFunction>(exports.Get(which));
  if (function == nullptr) return false;
  const std::string document = InitDocument(row);
  try {
    const ExportScope scope(who, which);
    function(document.c_str());
  } catch (...) {
    return false;
  }
  return true;
}

// count is the number of arguments after payload: 3 to 6 select the 4- to 7-parameter types, so a
// count of 4 calls Event5Function with a[0] to a[3]. Any other count, or a throw, gives 0.
std::int32_t CallEvent(void* address, int count, const char* payload,
                       const std::array<const char*, 6>& a) {
  try {
    switch (count) {
      case 3:
        return reinterpret_cast<Event4Function>(address)(payload, a[0], a[1], a[2]);
      case 4:
        return reinterpret_cast<Event5Function>(address)(payload, a[0], a[1], a[2], a[3]);
      case 5:
        return reinterpret_cast<Event6Function>(address)(payload, a[0], a[1], a[2], a[3], a[4]);
      case 6:
        return reinterpret_cast<Event7Function>(address)(payload, a[0], a[1], a[2], a[3], a[4],
                                                         a[5]);
    }
  } catch (...) {
  }
  return 0;
}

std::string ApiEntryAddressText() {
  // Computed once on first use, as the decimal value of the API entry's address.
  static const std::string text = std::to_string(reinterpret_cast<std::uintptr_t>(&RudaPluginApi));
  return text;
}

}  // namespace ruda::plugins
