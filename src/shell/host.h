#pragma once

// The Host owns the process state: settings, run log, worker pools, bot table, account store and
// tokens, the WebSocket component, the gateway session and the plug-in host. It
// runs the start-up and the teardown in their fixed order, and restarts or ends the process. One
// Host per process; it is passed by reference, never reached through globals.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/bot_table.h"
#include "accounts/store_watch.h"
#include "accounts/token.h"
#include "gateway/event.h"
#include "gateway/session.h"
#include "gateway/webhook/receiver.h"
#include "gateway/websocket.h"
#include "log/run_log.h"
#include "onebot/bridge.h"
#include "openapi/send_policy.h"
#include "plugins/plugin_host.h"
#include "shell/account_actions.h"
#include "shell/bus_link.h"
#include "shell/control.h"
#include "shell/event_handoff.h"
#include "shell/operator.h"
#include "shell/plugin_actions.h"
#include "shell/run_directory.h"
#include "shell/status.h"
#include "support/pool.h"
#include "support/settings.h"

namespace ruda::shell {

// The line of a start whose accounts stay offline because "自动登录" is not "开启".
inline constexpr std::string_view kAutoLoginOffText =
    "自动登录未开启，账号保持离线。开启方法：ruda setting set 自动登录 开启（重启后生效）";

// Environment variable read by the Host: the heartbeat period in milliseconds (default 5000), so
// tests need not wait five seconds for a heartbeat.
inline constexpr const char* kKeepAliveEnv = "RUDA_KEEPALIVE_MS";

// What the layers above the shell plug in. Set before Start; each may be empty.
struct HostHooks {
  // Test replacements for the plug-in host's part: teardown step 1 (every plug-in disabled in
  // list order), and the delivery of one decoded event (on an event-pool worker).
  std::function<void()> disable_plugins;
  std::function<void(const gateway::Event&)> deliver;
  // The plug-in list changed (rows, states or texts): the front end redraws its view.
  std::function<void()> plugins_changed;
  // An account went online or offline (the headless status line). One call at a time.
  std::function<void(const accounts::BotRecord&, bool online)> status_changed;
  // An account joined the bot table: loaded from the store at start-up (each as it comes), or
  // added by the store watch. The front end refills its list. Any thread.
  std::function<void()> accounts_changed;
  // Runs right before the process is replaced or ended (e.g. flushing the console).
  std::function<void()> before_exit;
  // Runs a command that came through the control socket, on the control thread (one at a time).
  // Empty: the socket refuses commands.
  std::function<ControlAnswer(const std::vector<std::string>& words)> control;
  // Test replacements for re-executing and ending the process (start-up failure, or a teardown
  // that leaves a hung plug-in thread behind).
  std::function<void()> restart;
  std::function<void()> terminate;
};

// The message of a start refused because another host runs on the directory.
std::string DirectoryTakenText(const std::filesystem::path& run_dir);

class Host {
 public:
  Host(std::filesystem::path run_dir, Operator& operator_port);
  ~Host();  // Stop()
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void SetHooks(HostHooks hooks) { hooks_ = std::move(hooks); }
  const HostHooks& hooks() const { return hooks_; }
  // Whether Start turns the six receive filters on (the default) or off. Before Start.
  void set_receive_filters_at_start(bool on) { filters_at_start_ = on; }
  // The WebHook bus to consume ("redis://…"; "" = section "bus" decides). Before Start.
  void set_bus_address(std::string address) { bus_address_ = std::move(address); }

  // The start-up: run directory, event pool then receive pool, WebSocket component with the
  // session's callbacks, the opening of the main window's state (log switches, the four
  // announcement lines), then the account loading on a thread of its own, which ends with the
  // login of every account when "自动登录" is "开启"; meanwhile the plug-ins are loaded (the API
  // entry points at this Host's plug-in host first). False when a pool could not be created (the
  // operator has been told and self-termination asked for). Once, from the console or GUI thread.
  bool Start();
  // Claims the run directory for this host (its lock and control socket under main/, creating
  // main/ when missing) before anything else in it changes, so that a second host never touches
  // a running one's files. False (the operator told why) when another host runs on it or the
  // claim failed. Start claims unless this was called first; once, before Start.
  bool ClaimDirectory();
  // A confirmed close: sets the closing flag (no dropped connection is resumed), then Stop().
  void Close();
  // The teardown, in order: plug-ins disabled, every connection closed, receive pool then event
  // pool destroyed, background threads stopped (account loading, logins, reconnections, token
  // refresh). It never waits on the network: requests in flight are cancelled and no login starts
  // once it has begun. It waits at most 2 seconds for plug-in event exports still running; when
  // one is still running after that, the process ends at the end of Stop (exit status 0, through
  // before_exit) without waiting for its thread. Safe to call twice; not from a pool worker or a
  // component thread.
  void Stop();

  // Replaces the process by a new run of the same program with the original arguments; nothing is
  // saved or torn down first. Returns only when that failed. Any thread.
  void Restart();
  // Ends the process at once (start-up failure). Any thread.
  void TerminateSelf();

  const RunPaths& paths() const { return paths_; }
  // main/setting.ini as the settings page and the notices read and write it.
  const support::Settings& settings() const { return settings_; }
  // The run log the front ends show: its view and its switches (filters, debug, file, scroll).
  log::RunLog& run_log() { return run_log_; }

  // The actions every front end calls. Any thread, as each action says.
  AccountActions& accounts() { return *account_actions_; }
  PluginActions& plugins() { return *plugin_actions_; }
  // A snapshot of the host for `ruda status`; any thread of a started host. Locks nothing for
  // longer than a copy; asks Redis (with kBusStatusTimeout) holding no lock.
  HostStatus Status();

  // What the tests look at inside the host (flags, pools, threads). Any thread.
  struct Probe {
    bool closing = false;
    bool self_disconnect = false;
    bool login_pending = false;
    bool pools_running = false;  // both pools
    bool pools_stopped = false;  // both pools
    int connections = 0;         // accounts with a connection
    int session_threads = 0;
    int refresh_tasks = 0;
    int invalid_sessions = 0;
    int keep_alive_ms = 0;
  };
  Probe Inspect() const;
  // The plug-in registry as deliveries see it now (immutable; benchmarks reach the modules).
  plugins::RegistrySnapshot PluginSnapshot() const;

  // SIGHUP: the settings file is read again now and its re-read is logged. Any thread.
  void ReloadSettings();

  // "1天2时3分"; "" during the first second.
  std::string Uptime() const;
  long long UptimeSeconds() const;

  // Whether the account (by its record's stable id) was last seen online and since when; the
  // start of the host when its state never changed. Any thread.
  struct AccountState {
    bool online = false;
    std::chrono::system_clock::time_point since;
  };
  AccountState StateOf(std::uint64_t bot_id) const;
  // Ends when the account loading (and the auto-login it started) has been handed over (tests).
  void WaitForAccountLoading();

 private:
  void LoadAccounts();
  void StartWebhookReceiver();
  void StartBus();
  // The OneBot bridge, when section "onebot" names a transport. A bad value is a red log line; the
  // host goes on without it.
  void StartOneBot();
  // Hands an event to the deliver hook or the plug-ins, on the event pool. Until the plug-ins of
  // the start have loaded (or the host stops), it waits: the accounts log in while the plug-ins
  // load, and an event that came first would otherwise reach none of them.
  void Deliver(const gateway::Event& event);
  void OpenDelivery();
  void AccountsChanged();
  // Ends the process at once with the status (or calls the terminate hook).
  void EndProcess(int status);

  const RunPaths paths_;
  Operator& operator_;
  HostHooks hooks_;
  support::Settings settings_;
  // Reply sequences and shared send limits once the host consumes the bus.
  openapi::SendPolicy send_policy_;
  log::RunLog run_log_;
  accounts::BotTable bots_;
  accounts::AccountStore store_;
  accounts::TokenService tokens_;
  std::unique_ptr<accounts::TokenRefresher> refresher_;
  // Follows main/user.json once the accounts are loaded (accounts the command line adds or
  // removes). Stopped first in the teardown.
  std::unique_ptr<accounts::StoreWatch> store_watch_;
  support::WorkerPool event_pool_;
  support::WorkerPool receive_pool_;
  // Decoded events on their way from the connections to the event pool.
  std::unique_ptr<EventHandoff> handoff_;
  std::unique_ptr<plugins::PluginHost> plugins_;
  std::unique_ptr<AccountActions> account_actions_;
  std::unique_ptr<PluginActions> plugin_actions_;
  // Destroyed before everything its callbacks reach (see ~Host).
  std::unique_ptr<gateway::WebSocketClient> websocket_;
  std::unique_ptr<gateway::Session> session_;
  // The control socket; claimed first in Start, stopped first in Stop.
  std::unique_ptr<ControlServer> control_;
  // The built-in WebHook receiver and relay, when section "webhook" sets "listen".
  std::unique_ptr<gateway::webhook::Receiver> webhook_;
  // The WebHook bus, when --bus or section "bus" names one. Stopped first in the teardown.
  std::unique_ptr<BusLink> bus_;
  // The OneBot bridge: takes every delivered event beside the plug-ins. Stopped after the
  // connections, before the services its actions use go.
  std::unique_ptr<onebot::Bridge> onebot_;
  std::string bus_address_;
  std::thread account_loading_;
  std::mutex loading_lock_;             // guards account_loading_ against a concurrent join
  std::vector<std::string> arguments_;  // the program's own arguments, for Restart
  std::chrono::steady_clock::time_point started_at_;
  std::chrono::system_clock::time_point started_wall_;
  mutable std::mutex states_lock_;  // guards states_
  std::unordered_map<std::uint64_t, AccountState> states_;
  bool claimed_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> delivery_open_{false};
  std::mutex delivery_lock_;  // with delivery_opened_, for events waiting on the plug-in loading
  std::condition_variable delivery_opened_;
  bool filters_at_start_ = true;
};

}  // namespace ruda::shell
