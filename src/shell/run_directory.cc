/*
 * Decides where a process keeps its run directory and lays out the folders inside it.
 * CurrentRunDirectorySources gathers the environment, the executable's location and the effective
 * user into a RunDirectorySources. ChooseRunDirectory turns those sources into a path by a fixed
 * precedence, and ResolveRunDirectory chains the two. RunPaths derives every well-known path from
 * one root, and EnsureRunFolders and PrepareRunDirectory use it to create folders and clear
 * temp_plugin/. WriteServiceDefaults turns the service switches on only where the settings file
 * holds no value for them.
 */
#include "shell/run_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "support/files.h"
#include "support/ini.h"
#include "support/settings.h"

namespace ruda::shell {
namespace {

// On failure the path comes back as given, possibly relative. On success lexically_normal folds
// "." and ".." without touching the file system, so "./x/../run" under /home/u becomes
// /home/u/run.
std::filesystem::path Absolute(const std::filesystem::path& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal();
}

// An unset variable and one set to the empty string both read as "", so the callers treat them
// alike.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

struct UserEntry {
  std::string name, home;
};

// The effective user's name and home from the user database; empty when unknown.
UserEntry EffectiveUser() {
  // getpwuid_r writes the entry's strings into this fixed 4096-byte buffer; an entry that does not
  // fit makes the call fail, and the user then reads as unknown.
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // A non-zero return is an error, and a zero return with found left null means there is no entry
  // for this uid; both give an empty name and home.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return {};
  }
  return {found->pw_name != nullptr ? found->pw_name : "",
          found->pw_dir != nullptr ? found->pw_dir : ""};
}

// The switches a service turns on at its first start.
constexpr std::array<support::SettingId, 2> kServiceSwitches = {support::SettingId::kAutoLogin,
                                                                support::SettingId::kRelogin};

}  // namespace

// The first source that applies wins, and only --dir and RUDA_DIR mark the result as named. The
// build tree is tested before the service user. Example: with dir_option empty, dir_variable "run"
// and the current directory /srv, the result is {/srv/run, true}.
RunDirectory ChooseRunDirectory(const RunDirectorySources& sources) {
  if (!sources.dir_option.empty()) return {Absolute(sources.dir_option), true};
  if (!sources.dir_variable.empty()) return {Absolute(sources.dir_variable), true};
  if (sources.in_build_tree) return {sources.program, false};
  if (sources.service_user) return {std::filesystem::path(kServiceDirectory), false};
  // XDG: a relative $XDG_DATA_HOME is to be ignored.
  if (!sources.xdg_data_home.empty() && sources.xdg_data_home.front() == '/') {
    return {std::filesystem::path(sources.xdg_data_home) / "ruda", false};
  }
  // Example: HOME=/home/u gives /home/u/.local/share/ruda.
  if (!sources.home.empty()) {
    return {std::filesystem::path(sources.home) / ".local" / "share" / "ruda", false};
  }
  // No home to speak of (an odd system account): the executable's directory, as before.
  return {sources.program, false};
}

// service_user is set by the --service flag or by the effective user's name equalling
// kServiceUser. The user database is read once here and serves both the name check and the
// fallback home.
RunDirectorySources CurrentRunDirectorySources(std::string dir_option, bool service) {
  RunDirectorySources sources;
  sources.dir_option = std::move(dir_option);
  sources.dir_variable = Variable(kRunDirectoryVariable.data());
  sources.program = ProgramDirectory();
  sources.in_build_tree = InBuildTree(sources.program);
  const UserEntry user = EffectiveUser();
  sources.service_user = service || user.name == kServiceUser;
  sources.xdg_data_home = Variable("XDG_DATA_HOME");
  sources.home = Variable("HOME");
  // Started without an environment (cron, env -i): the account's home from the user database.
  if (sources.home.empty()) sources.home = user.home;
  return sources;
}

RunDirectory ResolveRunDirectory(const std::string& dir_option, bool service) {
  return ChooseRunDirectory(CurrentRunDirectorySources(dir_option, service));
}

// read_symlink on /proc/self/exe gives the executable's full path. When that fails, the current
// directory is returned instead; if that fails too, current_path yields an empty path.
std::filesystem::path ProgramDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

// Tests each level from program_directory up to the root, and stops at a directory that is its own
// parent. A relative or empty path is refused before the walk. An error from is_regular_file
// counts as no file.
bool InBuildTree(const std::filesystem::path& program_directory) {
  if (program_directory.empty() || !program_directory.is_absolute()) return false;
  std::error_code ec;
  for (std::filesystem::path dir = program_directory;; dir = dir.parent_path()) {
    if (std::filesystem::is_regular_file(dir / "CMakeCache.txt", ec)) return true;
    if (dir == dir.parent_path()) return false;
  }
}

// Members are initialised in declaration order, so root is set before the paths built from it, and
// main before the three files inside it.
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

// Only these three folders are made; temp_plugin/ and log/ are left to whatever writes into them.
void EnsureRunFolders(const std::filesystem::path& run_dir) {
  const RunPaths paths(run_dir);
  support::EnsureDirectory(paths.main);
  support::EnsureDirectory(paths.plugin_data);
  support::EnsureDirectory(paths.plugins);
}

// Folders are made first and temp_plugin/ is removed afterwards, so temp_plugin/ is absent after
// each call, whatever it held before.
void PrepareRunDirectory(const std::filesystem::path& run_dir) {
  EnsureRunFolders(run_dir);
  support::RemoveTree(RunPaths(run_dir).temp_plugins);
}

// The settings file's folder is made first so that Set can write into a fresh run directory. ok
// starts true and becomes false on any failed Set, and the loop still tries every switch.
bool WriteServiceDefaults(const support::Settings& settings) {
  bool ok = true;
  support::EnsureDirectory(settings.file().parent_path());
  for (const support::SettingId id : kServiceSwitches) {
    const support::SettingEntry& entry = support::Setting(id);
    // Read from the file itself: the table's default ("关闭") is no value of the operator's.
    if (!support::ReadIniValue(settings.file(), entry.section, entry.key, "").empty()) continue;
    // Set is called before "&& ok", so a failure on the first switch does not skip the write of
    // the second.
    ok = settings.Set(id, support::kSwitchOn) && ok;
  }
  return ok;
}

}  // namespace ruda::shell
