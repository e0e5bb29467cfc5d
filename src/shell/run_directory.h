#pragma once

#include <filesystem>
#include <string>

namespace ruda::shell {

// The run directory: --dir DIR when given (made absolute), else the directory of the executable.
std::filesystem::path ResolveRunDirectory(const std::string& dir_option);
// The directory of the executable (/proc/self/exe); the current directory when unknown.
std::filesystem::path ProgramDirectory();

// Creates main/, plugin/ and plugin_data/ (each with every missing parent). Failures are not
// reported.
void EnsureRunFolders(const std::filesystem::path& run_dir);
// EnsureRunFolders, then deletes temp_plugin/ with all its content (start-up). Failures are not
// reported; start-up goes on.
void PrepareRunDirectory(const std::filesystem::path& run_dir);

// Well-known files of the run directory.
struct RunPaths {
  explicit RunPaths(std::filesystem::path run_dir);
  std::filesystem::path root;
  std::filesystem::path main;          // main/
  std::filesystem::path settings;      // main/setting.ini
  std::filesystem::path user_store;    // main/user.json
  std::filesystem::path plugin_ini;    // main/plugin.ini
  std::filesystem::path plugins;       // plugin/
  std::filesystem::path plugin_data;   // plugin_data/
  std::filesystem::path temp_plugins;  // temp_plugin/
  std::filesystem::path logs;          // log/
};

}  // namespace ruda::shell
