#include "shell/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "accounts/account_actions.h"
#include "gateway/webhook/launch.h"
#include "shell/crash_report.h"
#include "support/files.h"
#include "support/strings.h"
#include "support/time_text.h"

namespace ruda::shell {
namespace {

constexpr int kPoolMinimum = 5;
constexpr int kPoolMaximum = 10;
constexpr const char* kSelfExe = "/proc/self/exe";
// How often main/user.json is looked at for accounts other processes added or removed.
constexpr std::chrono::milliseconds kStoreWatchPeriod{1000};

gateway::SessionTiming TimingFromEnvironment() {
  gateway::SessionTiming timing;
  if (const char* value = std::getenv(kKeepAliveEnv)) {
    const long long ms = support::LeadingInteger(value);
    if (ms > 0 && ms <= 3600000) timing.keep_alive_ms = static_cast<int>(ms);
  }
  return timing;
}

// The arguments this process was started with (argv[0] included).
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return arguments;
}

// Whatever a library opened without O_CLOEXEC must not leak into the new program image.
void MarkDescriptorsCloseOnExec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = static_cast<int>(support::LeadingInteger(entry->d_name));
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

std::string DirectoryTakenText(const std::filesystem::path& run_dir) {
  return "another ruda host is already running on " + run_dir.string() +
         " (stop it first, or give another --dir)";
}

Host::Host(std::filesystem::path run_dir, Operator& operator_port)
    : paths_(std::move(run_dir)),
      operator_(operator_port),
      settings_(paths_.settings),
      run_log_(paths_.root, settings_),
      store_(paths_.user_store, accounts::SecretCodec::FromSettings(settings_)),
      tokens_(settings_, &run_log_),
      refresher_(std::make_unique<accounts::TokenRefresher>(tokens_)),
      websocket_(std::make_unique<gateway::WebSocketClient>()),
      control_(std::make_unique<ControlServer>(paths_.main)),
      arguments_(OwnArguments()),
      started_at_(std::chrono::steady_clock::now()),
      started_wall_(std::chrono::system_clock::now()) {
  plugins_ = std::make_unique<plugins::PluginHost>(plugins::HostServices{
      paths_.root, bots_, run_log_, settings_,
      plugins::OperatorCallbacks{
          [this](std::string_view text, std::string_view title, plugins::Severity severity) {
            operator_.Inform(text, title,
                             severity == plugins::Severity::kError     ? Icon::kError
                             : severity == plugins::Severity::kWarning ? Icon::kWarning
                                                                       : Icon::kInformation);
          },
          [this](std::string_view text, std::string_view title) {
            return operator_.Ask(text, title);
          },
          [this](const std::filesystem::path& path) { operator_.Open(path.string()); }},
      [this] { return Uptime(); }, [this] { Restart(); },
      [this] {
        if (hooks_.plugins_changed) hooks_.plugins_changed();
      },
      &send_policy_});
  gateway::SessionHooks session_hooks;
  session_hooks.inform_error = [this](std::string_view text, std::string_view title) {
    operator_.Inform(text, title, Icon::kError);
  };
  session_hooks.open_main_folder = [this] { operator_.Open(paths_.main.string()); };
  session_hooks.status_changed = [this](const accounts::BotRecord& bot, bool online) {
    {
      std::lock_guard lock(states_lock_);
      states_[bot.id] = AccountState{online, std::chrono::system_clock::now()};
    }
    if (hooks_.status_changed) hooks_.status_changed(bot, online);
  };
  handoff_ = std::make_unique<EventHandoff>(
      event_pool_, [this](const gateway::Event& event) { Deliver(event); },
      EventHandoff::kDefaultLimit,
      [this](std::string line) {
        run_log_.Log({.event = "错误", .content = std::move(line), .colour = log::kRed});
      });
  plugins_->limits().backlog = [this](long long change) { handoff_->Backlog(change); };
  session_hooks.pass_events = [this](std::unique_ptr<gateway::EventBatch>& batch,
                                     std::function<void()> resume) {
    return handoff_->Pass(batch, std::move(resume));
  };
  session_hooks.restart = [this] { Restart(); };
  session_ = std::make_unique<gateway::Session>(
      gateway::SessionContext{*websocket_, bots_, tokens_, *refresher_, run_log_, settings_,
                              receive_pool_},
      std::move(session_hooks), TimingFromEnvironment());
  accounts::StoreWatchHooks watch_hooks;
  watch_hooks.added = [this](const accounts::BotPtr& record) {
    tokens_.FetchToken(*record);
    tokens_.FetchBotInfo(*record);
    run_log_.Log({.event = "账号",
                  .content = "已添加账号（来自账户存储）",
                  .colour = log::kGreen,
                  .receiver = record->appid});
    AccountsChanged();
    if (settings_.IsOn(support::SettingId::kAutoLogin)) session_->Login(record->bot_number);
  };
  watch_hooks.leaving = [this](const accounts::BotPtr& record) {
    session_->TakeOffline(record->bot_number);
    run_log_.Log({.event = "账号",
                  .content = "已删除账号（来自账户存储）",
                  .colour = log::kRed,
                  .receiver = record->appid});
  };
  store_watch_ =
      std::make_unique<accounts::StoreWatch>(bots_, store_, &run_log_, std::move(watch_hooks));
  account_actions_ = std::make_unique<AccountActions>(
      LiveAccounts{bots_, store_, tokens_, *refresher_, *session_, run_log_, settings_});
  plugin_actions_ = std::make_unique<PluginActions>(*plugins_);
}

Host::~Host() {
  Stop();
  // No callback may reach the session or the pools once they are gone.
  websocket_.reset();
  session_.reset();
}

bool Host::Start() {
  started_at_ = std::chrono::steady_clock::now();
  started_wall_ = std::chrono::system_clock::now();
  // Plug-ins run inside the process: a crash of theirs must not end it without a word.
  InstallCrashReport();
  SetCrashMark(plugins_->lifecycle().paths().crash_mark);
  if (!claimed_ && !ClaimDirectory()) return false;
  PrepareRunDirectory(paths_.root);

  support::PoolOptions options;
  options.min_threads = kPoolMinimum;
  options.max_threads = kPoolMaximum;
  options.name = "event";
  // Woken for every batch of events by a connection's thread, which has more to read.
  options.batch_scheduling = true;
  const bool event_ok = event_pool_.Create(options);
  // One plug-in holds at most its share of these workers, so the others always get one.
  plugins::DeliveryLimits& limits = plugins_->limits();
  limits.SetShare(support::LeadingInteger(settings_.Get(support::SettingId::kPluginWorkerShare)),
                  kPoolMaximum);
  const long long stuck_seconds =
      support::LeadingInteger(settings_.Get(support::SettingId::kPluginStuckSeconds));
  limits.stuck_after_ms.store((stuck_seconds > 0 ? stuck_seconds : 30) * 1000);
  options.name = "receive";
  options.batch_scheduling = false;
  const bool receive_ok = event_ok && receive_pool_.Create(options);
  if (!event_ok || !receive_ok) {
    operator_.Inform("线程池创建失败，请重启框架。", "初始化失败", Icon::kError);
    TerminateSelf();
    return false;
  }

  gateway::WebSocketOptions ws_options;
  ws_options.ca_file = settings_.Get(support::SettingId::kCaFile);
  session_->Attach();
  websocket_->Init(ws_options);

  // The opening of the main window: no self-disconnect, filters and auto-scroll on, then the
  // announcements, and last the account loading.
  session_->flags().self_disconnect = false;
  run_log_.set_all_filters(filters_at_start_);
  run_log_.set_auto_scroll(true);
  run_log_.Announce();

  // Before the accounts log in, so that WebHook accounts find their relay.
  StartWebhookReceiver();
  // Before the accounts log in too, so that a client sees their first events.
  StartOneBot();

  plugins_->InstallApiEntry();
  {
    std::lock_guard lock(loading_lock_);
    account_loading_ = std::thread([this] { LoadAccounts(); });
  }
  // As the main window does once it is open: the plug-ins load while the accounts load.
  plugins_->lifecycle().LoadAll();
  OpenDelivery();
  // After the plug-ins: an entry is acknowledged once delivered, so none may reach an empty list.
  StartBus();
  // Commands reach the host once its plug-ins are loaded and its bus is set (status reads it).
  // A command waits for the account loading, so that accounts it adds come after the stored
  // ones and keep the file's order.
  if (hooks_.control) {
    control_->Start([this, run = hooks_.control](const std::vector<std::string>& words) {
      WaitForAccountLoading();
      return run(words);
    });
  }
  return true;
}

bool Host::ClaimDirectory() {
  // Only main/ is needed for the lock and the socket; a running host's main/ exists already.
  support::EnsureDirectory(paths_.main);
  const ClaimOutcome claim = control_->Claim();
  if (claim != ClaimOutcome::kClaimed) {
    operator_.Inform(claim == ClaimOutcome::kTaken ? DirectoryTakenText(paths_.root)
                                                   : "control socket: " + control_->error(),
                     "ruda", Icon::kError);
    stopped_ = true;  // nothing to tear down
    return false;
  }
  claimed_ = true;
  return true;
}

void Host::ReloadSettings() {
  settings_.Reload();
  run_log_.Log(
      {.event = "设置", .content = "已重新读取 " + paths_.settings.string(), .colour = log::kBlue});
}

void Host::LoadAccounts() {
  const accounts::AccountContext context{
      bots_,
      store_,
      tokens_,
      [this](std::string_view text, std::string_view title, accounts::Notice notice) {
        operator_.Inform(text, title,
                         notice == accounts::Notice::kError ? Icon::kError : Icon::kInformation);
      },
      [this] { AccountsChanged(); },
      &run_log_};
  // With "掉线重启" on, a platform that is away at start-up costs no account: each is loaded and
  // its logins keep trying.
  const accounts::LoadOutcome outcome = accounts::LoadAccounts(
      context, settings_, [this] { session_->LoginAll(); },
      settings_.IsOn(support::SettingId::kRelogin));
  if (outcome.loaded > 0 && !outcome.stopped && !outcome.auto_login) {
    run_log_.Log(
        {.event = "登录", .content = std::string(kAutoLoginOffText), .colour = log::kOrange});
  }
  store_watch_->Start(kStoreWatchPeriod);
}

void Host::StartWebhookReceiver() {
  gateway::webhook::LaunchedReceiver launched = gateway::webhook::LaunchReceiver(
      settings_,
      {.bots =
           [this] {
             std::vector<gateway::webhook::WebhookBot> bots;
             for (const accounts::BotPtr& bot : bots_.Snapshot()) {
               bots.push_back({bot->appid, bot->secret});
             }
             return bots;
           },
       .log =
           [this](std::string line) {
             run_log_.Log({.event = "WebHook", .content = std::move(line), .colour = log::kOrange});
           },
       .alert =
           [this](std::string line) {
             run_log_.Log({.event = "WebHook", .content = std::move(line), .colour = log::kRed});
           }});
  using Outcome = gateway::webhook::LaunchedReceiver::Outcome;
  switch (launched.outcome) {
    case Outcome::kOff:
      return;
    case Outcome::kInvalid:
    case Outcome::kInvalidBus:
      run_log_.Log({.event = "错误",
                    .content = "WebHook 接收服务未启动：" + launched.error,
                    .colour = log::kRed});
      return;
    case Outcome::kFailed:
      run_log_.Log({.event = "错误",
                    .content = "WebHook 接收服务启动失败：" + launched.error,
                    .colour = log::kRed});
      return;
    case Outcome::kStarted:
      break;
  }
  webhook_ = std::move(launched.receiver);
  run_log_.Log({.event = "WebHook",
                .content = "WebHook 接收服务已启动：" + launched.host + ":" +
                           std::to_string(webhook_->port()) +
                           (webhook_->tls() ? "（HTTPS）" : "（HTTP）"),
                .colour = log::kGreen});
}

void Host::StartBus() {
  std::string error;
  std::optional<bus::BusOptions> options =
      bus::BusOptionsFromSettings(settings_, bus_address_, &error);
  if (!options) {
    if (!error.empty())
      run_log_.Log({.event = "错误", .content = "总线未启用：" + error, .colour = log::kRed});
    return;
  }
  send_policy_.EnableBus(*options);
  bus_ = std::make_unique<BusLink>(
      *options, BusLinkParts{bots_, *refresher_, *session_, *handoff_, run_log_});
}

void Host::StartOneBot() {
  std::string error;
  std::optional<onebot::BridgeOptions> options =
      onebot::BridgeOptionsFromSettings(settings_, error);
  if (!options) {
    if (!error.empty()) {
      run_log_.Log(
          {.event = "错误", .content = "OneBot 服务未启动：" + error, .colour = log::kRed});
    }
    return;
  }
  onebot_ = std::make_unique<onebot::Bridge>(
      std::move(*options),
      onebot::BridgeParts{bots_,
                          openapi::Services{settings_, run_log_, &send_policy_},
                          paths_.main,
                          [this](std::string line, bool error) {
                            run_log_.Log({.event = error ? "错误" : "OneBot",
                                          .content = std::move(line),
                                          .colour = error ? log::kRed : log::kGreen});
                          },
                          {}});
  // With no transport running, copying every event for nobody would be waste.
  if (!onebot_->Start()) onebot_.reset();
}

void Host::Deliver(const gateway::Event& event) {
  if (!delivery_open_.load(std::memory_order_acquire)) {
    std::unique_lock lock(delivery_lock_);
    delivery_opened_.wait(lock, [this] { return delivery_open_.load(std::memory_order_relaxed); });
  }
  // The bridge takes its copy first: a plug-in that holds its export must not hold OneBot clients.
  if (onebot_) onebot_->Offer(event);
  if (hooks_.deliver) {
    hooks_.deliver(event);
  } else {
    plugins_->Deliver(event);
  }
}

void Host::OpenDelivery() {
  {
    std::lock_guard lock(delivery_lock_);
    delivery_open_.store(true, std::memory_order_release);
  }
  delivery_opened_.notify_all();
}

void Host::AccountsChanged() {
  if (hooks_.accounts_changed) hooks_.accounts_changed();
}

void Host::WaitForAccountLoading() {
  std::lock_guard lock(loading_lock_);
  if (account_loading_.joinable()) account_loading_.join();
}

void Host::Close() {
  session_->flags().closing = true;
  Stop();
}

void Host::Stop() {
  if (stopped_.exchange(true)) return;
  // Events waiting for the plug-in loading must not hold the teardown.
  OpenDelivery();
  // No command may start on a host that is going away.
  control_->Stop();
  store_watch_->Stop();
  // Nothing more is read from the bus; what is being delivered gets a moment to be acknowledged.
  if (bus_) bus_->Stop();
  // Whatever the network does, nothing below waits for it: requests in flight end now, and no
  // login, reconnection or connection starts from here on.
  tokens_.Cancel();
  session_->BeginStop();
  websocket_->CancelConnects();
  // False when a plug-in's event export still runs after the bounded wait: its event-pool
  // worker cannot be joined, so the process ends below without waiting for it.
  bool exports_settled = true;
  if (hooks_.disable_plugins) {
    hooks_.disable_plugins();
  } else {
    exports_settled = plugins_->lifecycle().DisableAll();
  }
  session_->flags().self_disconnect = true;
  session_->DisconnectAll();
  receive_pool_.Destroy();
  if (exports_settled) event_pool_.Destroy();
  WaitForAccountLoading();
  session_->Stop();
  refresher_->StopAll();
  // A login that was under way during the first sweep may have connected since.
  session_->DisconnectAll();
  if (webhook_) webhook_->Stop();
  if (onebot_) onebot_->Stop();
  if (!exports_settled) {
    run_log_.Log({.event = "框架",
                  .content = "有插件仍在处理事件，框架不再等待，直接退出",
                  .colour = log::kRed});
    EndProcess(0);
  }
}

void Host::Restart() {
  if (hooks_.restart) {
    hooks_.restart();
    return;
  }
  if (hooks_.before_exit) hooks_.before_exit();
  std::vector<std::string> arguments = arguments_;
  if (arguments.empty()) arguments.emplace_back(kSelfExe);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  MarkDescriptorsCloseOnExec();
  // The new image inherits the calling thread's mask; it starts with every signal deliverable.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(kSelfExe, argv.data());
  std::fprintf(stderr, "ruda: restart failed\n");
  run_log_.Log({.event = "错误", .content = "重启框架失败", .colour = log::kRed});
}

void Host::TerminateSelf() { EndProcess(1); }

void Host::EndProcess(int status) {
  if (hooks_.terminate) {
    hooks_.terminate();
    return;
  }
  if (hooks_.before_exit) hooks_.before_exit();
  ::_exit(status);
}

long long Host::UptimeSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          started_at_)
      .count();
}

std::string Host::Uptime() const { return support::UptimeText(UptimeSeconds()); }

HostStatus Host::Status() {
  StatusSources sources{UptimeSeconds(),
                        Uptime(),
                        receive_pool_,
                        event_pool_,
                        bots_,
                        *plugins_,
                        bus_.get(),
                        [this](std::uint64_t id) {
                          const AccountState state = StateOf(id);
                          return state.since;
                        },
                        settings_.IsOn(support::SettingId::kRelogin),
                        [this](std::uint64_t id) { return session_->Retrying(id); }};
  sources.onebot = onebot_.get();
  return CollectStatus(sources);
}

Host::Probe Host::Inspect() const {
  Probe probe;
  const gateway::SessionFlags& flags = session_->flags();
  probe.closing = flags.closing.load();
  probe.self_disconnect = flags.self_disconnect.load();
  probe.login_pending = flags.login_pending.load();
  using State = support::WorkerPool::State;
  probe.pools_running =
      receive_pool_.state() == State::kRunning && event_pool_.state() == State::kRunning;
  probe.pools_stopped =
      receive_pool_.state() == State::kStopped && event_pool_.state() == State::kStopped;
  for (const accounts::BotPtr& bot : bots_.Snapshot()) {
    if (bot->connection_id.load() != 0) ++probe.connections;
  }
  probe.session_threads = session_->ThreadCount();
  probe.refresh_tasks = refresher_->Count();
  probe.invalid_sessions = session_->invalid_sessions();
  probe.keep_alive_ms = session_->timing().keep_alive_ms;
  return probe;
}

plugins::RegistrySnapshot Host::PluginSnapshot() const { return plugins_->registry().Load(); }

Host::AccountState Host::StateOf(std::uint64_t bot_id) const {
  std::lock_guard lock(states_lock_);
  const auto found = states_.find(bot_id);
  return found != states_.end() ? found->second : AccountState{false, started_wall_};
}

}  // namespace ruda::shell
