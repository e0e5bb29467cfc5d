// Loading as the host does it: the working copy, then the module here or in a process of its own.

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "plugins/isolated.h"
#include "plugins/loader.h"
#include "support/digest.h"
#include "support/files.h"

namespace ruda::plugins {

// Copies source into temp_dir under a name built from prefix, the MD5 hex of the file's bytes,
// suffix and ".so"; with prefix "p_" and suffix "_1" that is "p_<md5>_1.so", so the same bytes
// always get the same name. On each failure it returns an empty path and sets *failure, which must
// not be null.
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
  // errno is read right after the failed write, so the message reports that write's error.
  if (!support::WriteFileAtomic(copy, *bytes)) {
    *failure = support::CannotWriteText(copy, errno);
    return {};
  }
  return copy;
}

LoadedPlugin LoadPlugin(const LoadRequest& request) {
  LoadedPlugin loaded;
  // Each early return goes through fail, which sets the kind and reason on loaded.
  const auto fail = [&](LoadFailure kind, std::string reason) {
    loaded.module.failure_kind = kind;
    loaded.module.failure = std::move(reason);
    return loaded;
  };
  try {
    std::error_code error;
    // The error_code overload makes an unreadable path count as missing instead of throwing.
    if (request.file.empty() || !std::filesystem::is_regular_file(request.file, error)) {
      return fail(LoadFailure::kFileMissing, "插件文件不存在：" + request.file.string());
    }
    std::string failure;
    const std::filesystem::path copy =
        MakeWorkingCopy(request.file, request.temp_dir, request.prefix, request.suffix, &failure);
    if (copy.empty()) return fail(LoadFailure::kCopyFailed, std::move(failure));
    // Only when the request asks for isolation and carries an isolation setting; otherwise the
    // copy opens in this process.
    if (request.isolated && request.isolation) {
      return PluginProcess::Start(copy, request.row, request.who, request.isolation);
    }
    return OpenPlugin(copy, request.row, request.who);
  } catch (const std::exception& e) {
    return fail(LoadFailure::kCopyFailed, e.what());
  }
}

// A module with a process forwards the call to it, without who; otherwise its own exports are
// called here.
bool CallLifecycle(const Module& module, Export which, int row, std::string_view who) {
  if (module.process) return module.process->CallLifecycle(which, row);
  return CallLifecycle(module.exports, which, row, who);
}

}  // namespace ruda::plugins
