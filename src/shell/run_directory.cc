#include "shell/run_directory.h"

#include <system_error>

#include "support/files.h"

namespace ruda::shell {

std::filesystem::path ResolveRunDirectory(const std::string& dir_option) {
  std::error_code ec;
  if (!dir_option.empty()) {
    auto dir = std::filesystem::absolute(dir_option, ec);
    return ec ? std::filesystem::path(dir_option) : dir.lexically_normal();
  }
  return ProgramDirectory();
}

std::filesystem::path ProgramDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

RunPaths::RunPaths(std::filesystem::path run_dir)
    : root(std::move(run_dir)),
      main(root / "main"),
      settings(main / "setting.ini"),
      user_store(main / "user.json"),
      plugin_ini(main / "plugin.ini"),
      plugins(root / "plugin"),
      plugin_data(root / "plugin_data"),
      temp_plugins(root / "temp_plugin"),
      logs(root / "log") {}

void EnsureRunFolders(const std::filesystem::path& run_dir) {
  const RunPaths paths(run_dir);
  support::EnsureDirectory(paths.main);
  support::EnsureDirectory(paths.plugin_data);
  support::EnsureDirectory(paths.plugins);
}

void PrepareRunDirectory(const std::filesystem::path& run_dir) {
  EnsureRunFolders(run_dir);
  support::RemoveTree(RunPaths(run_dir).temp_plugins);
}

}  // namespace ruda::shell
