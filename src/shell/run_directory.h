#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ruda::support {
class Settings;
}

namespace ruda::shell {

// The system user the packaged service runs as, and its run directory (systemd's StateDirectory).
inline constexpr std::string_view kServiceUser = "ruda";
inline constexpr std::string_view kServiceDirectory = "/var/lib/ruda";
// The environment variable naming the run directory when --dir does not.
inline constexpr std::string_view kRunDirectoryVariable = "RUDA_DIR";

// What decides the run directory.
struct RunDirectorySources {
  std::string dir_option;         // --dir DIR ("" when not given)
  std::string dir_variable;       // $RUDA_DIR
  std::filesystem::path program;  // the directory of the executable
  bool in_build_tree = false;     // the executable is the one its build made, in its build tree
  bool service_user = false;      // --service, or running as kServiceUser
  std::string xdg_data_home;      // $XDG_DATA_HOME
  std::string home;               // $HOME
};

struct RunDirectory {
  std::filesystem::path path;  // absolute, normalised where it could be made so
  // Named by --dir or RUDA_DIR: it must exist already (a typing error must not become a new, empty
  // run directory). A default one is created by whatever first writes into it.
  bool named = false;
};

// --dir, else RUDA_DIR, else for a build run from its tree the directory of the executable, else
// /var/lib/ruda for the service user, else $XDG_DATA_HOME/ruda (~/.local/share/ruda).
RunDirectory ChooseRunDirectory(const RunDirectorySources& sources);
// The sources of this process: the environment, the executable and the effective user.
RunDirectorySources CurrentRunDirectorySources(std::string dir_option, bool service);
// ChooseRunDirectory(CurrentRunDirectorySources(…)).
RunDirectory ResolveRunDirectory(const std::string& dir_option, bool service = false);

// The directory of the executable (/proc/self/exe); the current directory when unknown.
std::filesystem::path ProgramDirectory();
// Whether the executable runs from a CMake build tree: its directory or one above it holds
// CMakeCache.txt. An installed copy (/usr/bin, /usr/local/bin, /opt/…) has none above it.
bool InBuildTree(const std::filesystem::path& program_directory);

// Creates main/, plugin/ and plugin_data/ (each with every missing parent). Failures are not
// reported.
void EnsureRunFolders(const std::filesystem::path& run_dir);
// EnsureRunFolders, then deletes temp_plugin/ with all its content (start-up). Failures are not
// reported; start-up goes on.
void PrepareRunDirectory(const std::filesystem::path& run_dir);

// A service keeps its bots online by itself: "自动登录" and "掉线重启" are written as "开启"
// where the settings file has no value for them (a first start); a value the operator wrote, "关闭"
// included, stays. False when a needed write failed.
bool WriteServiceDefaults(const support::Settings& settings);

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
