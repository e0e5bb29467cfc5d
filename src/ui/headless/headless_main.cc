#include "ui/headless/headless_main.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "gateway/event_tables.h"
#include "shell/host.h"
#include "shell/run_directory.h"
#include "support/time_text.h"
#include "ui/headless/console_view.h"
#include "ui/headless/headless_operator.h"

namespace ruda::ui {
namespace {

// The log events whose content is a received message text, when the console must not show them.
std::vector<std::string> WithheldEvents(const HeadlessOptions& options) {
  std::vector<std::string> events;
  if (!options.service) return events;
  const support::Settings settings(shell::RunPaths(options.run_dir).settings);
  if (settings.IsOn(support::SettingId::kJournalMessages)) return events;
  for (const gateway::tables::MessageRow& row : gateway::tables::MessageRows()) {
    if (std::find(events.begin(), events.end(), row.log_event) == events.end()) {
      events.emplace_back(row.log_event);
    }
  }
  return events;
}

}  // namespace

int RunHeadless(const HeadlessOptions& options) {
  // Every thread inherits this mask, so the signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ConsoleView view(stdout, isatty(STDOUT_FILENO) != 0, WithheldEvents(options));
  HeadlessOperator operator_port;
  shell::Host host(options.run_dir, operator_port);
  host.set_receive_filters_at_start(!options.quiet);
  host.set_bus_address(options.bus);
  host.run_log().SetView(&view);
  operator_port.SetRunLog(&host.run_log());
  if (options.debug) host.run_log().set_debug(true);
  // A second host on the directory is refused before it writes anything there (its log file
  // included).
  if (!host.ClaimDirectory()) {
    view.Flush();
    return 1;
  }
  if (options.log_file) host.run_log().StartFileLog();
  if (options.service && !shell::WriteServiceDefaults(host.settings())) {
    host.run_log().Log("设置",
                       "无法写入 " + host.settings().file().string() + "（自动登录、掉线重启）",
                       log::kRed, "", "", "");
  }

  shell::HostHooks hooks;
  // A console has no account list: every change of an account's state becomes a line.
  hooks.status_changed = [&view](const accounts::BotRecord& bot, bool online) {
    view.Append(StatusLine(bot, online), 0,
                support::DateTimeText(support::WallClock::now(), 1, 3,
                                      support::ClockStyle::kTwentyFourHour));
  };
  // Lines still buffered would be lost with the process image.
  hooks.before_exit = [&view] { view.Flush(); };
  if (options.control) {
    hooks.control = [&host, control = options.control](const std::vector<std::string>& words) {
      return control(host, words);
    };
  }
  host.SetHooks(std::move(hooks));

  if (!host.Start()) {
    view.Flush();
    return 1;
  }

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) == 0 && signal_number == SIGHUP) {
    host.ReloadSettings();
  }
  host.Close();
  host.run_log().SetView(nullptr);
  view.Flush();
  return 0;
}

log::LogLine StatusLine(const accounts::BotRecord& bot, bool online) {
  return log::LogLine{std::string(kStatusEvent),
                      online ? std::string(kOnlineText) : std::string(kOfflineText),
                      online ? log::kGreen : log::kRed,
                      bot.appid,
                      bot.Text(accounts::BotText::kName),
                      std::to_string(bot.bot_number.load())};
}

}  // namespace ruda::ui
