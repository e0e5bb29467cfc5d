#pragma once

// A plug-in host in a temporary run directory, with the built test plug-ins, a captured run log
// and operator, and the probe's record file.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/bot_table.h"
#include "log/run_log.h"
#include "plugins/plugin_host.h"
#include "support/json.h"
#include "support/settings.h"
#include "temp_dir.h"
#include "test_support.h"

namespace ruda::plugins::testing {

// Path of a plug-in built by sdk/CMakeLists.txt ("probe", "fixture_throws", ...).
std::filesystem::path BuiltPlugin(std::string_view target);

using CapturedLog = test_support::CapturingView;

struct Message {
  std::string text;
  std::string title;
  Severity severity;
};

// One recorded export call of a probe.
struct ProbeCall {
  std::string plugin;
  std::string export_name;
  std::vector<std::string> args;
  std::string command;  // "api" lines
  std::string result;
};

class PluginHostFixture {
 public:
  PluginHostFixture();
  ~PluginHostFixture();

  const std::filesystem::path& run_dir() const { return run_dir_; }
  const PluginPaths& paths() const { return paths_; }
  PluginHost& host() { return *host_; }
  Lifecycle& lifecycle() { return host_->lifecycle(); }
  accounts::BotTable& bots() { return bots_; }
  support::Settings& settings() { return settings_; }
  CapturedLog& log() { return log_; }
  log::RunLog& run_log() { return run_log_; }

  // Copies a built plug-in into plugin/ as file (default: target + ".so"); its path.
  std::filesystem::path Install(std::string_view target, std::string file = {});
  // Writes main/plugin.ini (UTF-8 text; the host reads it as written by a hand edit).
  void WriteIni(std::string_view text);
  std::string ReadIni() const;  // as UTF-8
  // The section names and the value of a key, as the file holds them now.
  std::string IniValue(std::string_view section, std::string_view key) const;

  // Calls recorded by the probes so far, in order; ClearProbe forgets them.
  std::vector<ProbeCall> ProbeCalls() const;
  std::vector<ProbeCall> ProbeCalls(std::string_view export_name) const;
  void ClearProbe();
  // The probes record into plugin_data/probe/ from now on, where an isolated probe's sandbox lets
  // it write (its data folder goes when the plug-in is unloaded).
  void RecordInProbeDataFolder();

  // Operator: messages told so far, the answer to questions, restarts and opened folders.
  std::vector<Message> messages() const;
  void ClearMessages();
  bool ask_answer = true;
  int restarts = 0;
  std::vector<std::filesystem::path> opened;

  // Adds a bot; its bot number.
  int AddBot(std::string appid, std::string user_id, int domain = accounts::kDomainPublic);

 private:
  test_support::TempDir temp_dir_{"ruda-plugins-"};  // removed after everything else
  std::filesystem::path run_dir_;
  PluginPaths paths_;
  std::filesystem::path probe_file_;
  support::Settings settings_;
  log::RunLog run_log_;
  CapturedLog log_;
  accounts::BotTable bots_;
  mutable std::mutex messages_lock_;
  std::vector<Message> messages_;
  std::unique_ptr<PluginHost> host_;
};

}  // namespace ruda::plugins::testing
