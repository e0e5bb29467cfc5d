#include "plugins/loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "plugins/api_entry.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::plugins {
namespace {

constexpr std::array<std::string_view, kExportCount> kExportNames = {
    "Bee_初始化",       "Bee_插件被启用",   "Bee_插件被禁用",   "Bee_插件被卸载",
    "Bee_插件设置",     "Bee_收到频道消息", "Bee_收到频道事件", "Bee_收到频道私信",
    "Bee_收到通常事件", "Bee_收到私聊消息", "Bee_收到群聊消息",
};

void* FindExport(void* handle, std::string_view utf8_name) {
  const std::string utf8(utf8_name);
  if (void* address = ::dlsym(handle, utf8.c_str())) return address;
  const std::string gbk = support::Utf8ToGbk(utf8, support::GbkFallback::kEscape);
  return ::dlsym(handle, gbk.c_str());
}

}  // namespace

std::string_view ExportName(Export which) { return kExportNames[static_cast<int>(which)]; }

std::filesystem::path MakeWorkingCopy(const std::filesystem::path& source,
                                      const std::filesystem::path& temp_dir,
                                      std::string_view prefix, std::string_view suffix,
                                      std::string* failure) {
  const std::optional<std::string> bytes = support::ReadFileBytes(source);
  if (!bytes) {
    *failure = "无法读取插件文件 " + source.string();
    return {};
  }
  if (!support::EnsureDirectory(temp_dir)) {
    *failure = "无法创建目录 " + temp_dir.string();
    return {};
  }
  std::string file_name(prefix);
  file_name += support::Md5Hex(*bytes);
  file_name += suffix;
  file_name += ".so";
  std::filesystem::path copy = temp_dir / file_name;
  if (!support::WriteFileAtomic(copy, *bytes)) {
    *failure = support::CannotWriteText(copy, errno);
    return {};
  }
  return copy;
}

Module OpenModule(const std::filesystem::path& file) {
  Module module;
  module.handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module.handle == nullptr) {
    const char* error = ::dlerror();
    module.failure_kind = LoadFailure::kNotLoadable;
    module.failure = std::string("无法加载共享库：") + (error != nullptr ? error : file.string());
    return module;
  }
  for (int i = 0; i < kExportCount; ++i) {
    module.exports.address[i] = FindExport(module.handle, kExportNames[i]);
  }
  return module;
}

void CloseModule(Module& module) {
  if (module.handle != nullptr) ::dlclose(module.handle);
  module.handle = nullptr;
  module.exports = {};
}

std::string FileNamePart(std::string_view name) {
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

ExportScope::ExportScope(std::string_view plugin, Export which) : saved_(running_export) {
  const std::size_t size = std::min(plugin.size(), sizeof(running_export.plugin) - 1);
  if (size != 0) std::memcpy(running_export.plugin, plugin.data(), size);
  running_export.plugin[size] = '\0';
  running_export.export_name = kExportNames[static_cast<int>(which)].data();
}

ExportScope::~ExportScope() { running_export = saved_; }

std::optional<PluginInfo> CallInit(const ExportTable& exports, int row, std::string* failure,
                                   std::string_view who) {
  const auto init = reinterpret_cast<InitFunction>(exports.Get(Export::kInit));
  if (init == nullptr) {
    *failure = "没有导出 Bee_初始化";
    return std::nullopt;
  }
  const std::string document = InitDocument(row);
  std::string answer;
  try {
    const ExportScope scope(who, Export::kInit);
    const char* text = init(document.c_str());
    if (text != nullptr) answer = support::GbkToUtf8(text);
  } catch (...) {
    *failure = "Bee_初始化 抛出了异常";
    return std::nullopt;
  }
  support::JsonDocument parsed;
  if (!parsed.Parse(answer, support::ParseMode::kDecode)) {
    *failure = answer.empty() ? "Bee_初始化 的回答为空"
                              : "Bee_初始化 的回答不是 JSON：" + support::Excerpt(answer);
    return std::nullopt;
  }
  return PluginInfo{parsed.GetText("name"), parsed.GetText("ver"), parsed.GetText("author"),
                    parsed.GetText("text")};
}

LoadedPlugin LoadPlugin(const LoadRequest& request) {
  LoadedPlugin loaded;
  Module& module = loaded.module;
  const auto fail = [&](LoadFailure kind, std::string reason) {
    module.failure_kind = kind;
    module.failure = std::move(reason);
    return loaded;
  };
  try {
    std::error_code error;
    if (request.file.empty() || !std::filesystem::is_regular_file(request.file, error)) {
      return fail(LoadFailure::kFileMissing, "插件文件不存在：" + request.file.string());
    }
    std::string failure;
    const std::filesystem::path copy =
        MakeWorkingCopy(request.file, request.temp_dir, request.prefix, request.suffix, &failure);
    if (copy.empty()) return fail(LoadFailure::kCopyFailed, std::move(failure));
    module = OpenModule(copy);
    if (module.handle == nullptr) return loaded;
    if (!module.exports.Has(Export::kInit)) {
      return fail(LoadFailure::kMissingExport,
                  "没有导出 " + std::string(ExportName(Export::kInit)));
    }
    std::optional<PluginInfo> info = CallInit(module.exports, request.row, &failure, request.who);
    if (!info) return fail(LoadFailure::kInitFailed, std::move(failure));
    loaded.info = std::move(*info);
  } catch (const std::exception& e) {
    return fail(LoadFailure::kCopyFailed, e.what());
  }
  return loaded;
}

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

}  // namespace ruda::plugins
