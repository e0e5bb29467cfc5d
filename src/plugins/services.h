#pragma once

// What the plug-in host needs from the rest of the process. The shell fills it in; the front ends
// answer the operator callbacks (the core never includes a user interface).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "accounts/bot_table.h"
#include "log/run_log.h"
#include "support/settings.h"

namespace ruda::openapi {
class SendPolicy;
}

namespace ruda::plugins {

enum class Severity { kInformation, kWarning, kError };

// The operator port as the plug-in host sees it. Lifecycle commands call these on their own
// thread (the GUI thread); a missing callback counts as "nobody there" (Ask answers no).
struct OperatorCallbacks {
  // A message box: text, title, icon.
  std::function<void(std::string_view, std::string_view, Severity)> inform;
  // An OK/Cancel question: text, title; true for OK.
  std::function<bool(std::string_view, std::string_view)> ask;
  // Opens a folder in the desktop's file manager.
  std::function<void(const std::filesystem::path&)> open;
};

struct HostServices {
  std::filesystem::path run_dir;
  accounts::BotTable& bots;
  log::RunLog& run_log;
  const support::Settings& settings;  // main/setting.ini ("插件重载保护")
  OperatorCallbacks operator_port;
  // Uptime text for the framework information command ("0天3时25分"). Any thread.
  std::function<std::string()> uptime;
  // Restarts the program (reload protection's fourth reload). Called on the lifecycle thread.
  std::function<void()> restart;
  // The plug-in list changed (rows, states or texts). Called on the lifecycle thread.
  std::function<void()> list_changed;
  // How the OpenAPI commands send in bus mode (null: never in bus mode).
  openapi::SendPolicy* send_policy = nullptr;
};

// Folders and files of the run directory the plug-in host uses.
struct PluginPaths {
  explicit PluginPaths(const std::filesystem::path& run_dir)
      : ini(run_dir / "main" / "plugin.ini"),
        plugins(run_dir / "plugin"),
        data(run_dir / "plugin_data"),
        temp(run_dir / "temp_plugin"),
        crash_mark(run_dir / "main" / "plugin_crash") {}
  std::filesystem::path ini;      // main/plugin.ini: the registry file
  std::filesystem::path plugins;  // plugin/: the operator's plug-in files
  std::filesystem::path data;     // plugin_data/<name>/: each plug-in's data folder
  std::filesystem::path temp;     // temp_plugin/: working copies
  // main/plugin_crash: the plug-in whose export was running when the process crashed (its name,
  // then the export's, a line each); it stays disabled until the operator enables it again.
  std::filesystem::path crash_mark;
};

}  // namespace ruda::plugins
