#pragma once

// The Host owns the process state: settings, run log, worker pools, bot table, and (as the layers
// grow) the WebSocket component and the plug-in registry. It runs the start-up and the teardown in
// their fixed order. One Host per process; it is passed by reference, never reached through
// globals.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/bot_table.h"
#include "log/run_log.h"
#include "shell/operator.h"
#include "shell/run_directory.h"
#include "support/pool.h"
#include "support/settings.h"

namespace ruda::shell {

class Host {
 public:
  Host(std::filesystem::path run_dir, Operator& operator_port);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The start-up: run directory, pools, then the opening of the main window's state (log
  // switches, the four announcement lines). False when a pool could not be created (the operator
  // has been told). Call once, from the console or GUI thread.
  bool Start();
  // The teardown of a confirmed close, in order. Safe to call twice.
  void Stop();

  const RunPaths& paths() const { return paths_; }
  const support::Settings& settings() const { return settings_; }
  log::RunLog& run_log() { return run_log_; }
  Operator& operator_port() { return operator_; }
  accounts::BotTable& bots() { return bots_; }
  support::WorkerPool& event_pool() { return event_pool_; }
  support::WorkerPool& receive_pool() { return receive_pool_; }

  // "1天2时3分"; "" during the first second.
  std::string Uptime() const;

 private:
  const RunPaths paths_;
  Operator& operator_;
  support::Settings settings_;
  log::RunLog run_log_;
  accounts::BotTable bots_;
  support::WorkerPool event_pool_;
  support::WorkerPool receive_pool_;
  std::chrono::steady_clock::time_point started_at_;
  std::atomic<bool> stopped_{false};
};

}  // namespace ruda::shell
