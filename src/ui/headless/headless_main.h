#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/bot_table.h"
#include "log/run_log.h"
#include "shell/control.h"

namespace ruda::shell {
class Host;
}

namespace ruda::ui {

struct HeadlessOptions {
  std::filesystem::path run_dir;
  bool debug = false;     // Debug lines on
  bool log_file = false;  // every line also to log/<time>.txt
  // Runs a command from the control socket on the running host (the program's subcommands).
  std::function<shell::ControlAnswer(shell::Host&, const std::vector<std::string>&)> control;
  bool quiet = false;  // the six receive filters start off
  std::string bus;     // redis://… : consume the WebHook bus (overrides [bus] address)
  // The system service (--service): "自动登录" and "掉线重启" written as "开启" where the settings
  // have no value yet, and received message texts kept off the console (the journal) unless
  // [service] journal_messages is "开启".
  bool service = false;
};

// Runs ruda without windows until SIGINT or SIGTERM, then tears down in order; SIGHUP re-reads
// the settings file. Returns the exit status. Call from the main thread before any other thread
// exists.
int RunHeadless(const HeadlessOptions& options);

// The console's status line of an account that went online or offline, in the log line layout:
// event "状态", receiver the AppID, nickname the bot's name, sender the bot number, content
// "在线" or "离线". It goes to the console only, not into the run log.
inline constexpr std::string_view kStatusEvent = "状态";
inline constexpr std::string_view kOnlineText = "在线";
inline constexpr std::string_view kOfflineText = "离线";
log::LogLine StatusLine(const accounts::BotRecord& bot, bool online);

}  // namespace ruda::ui
