#include "ui/headless/headless_main.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "plugins/plugin_host.h"
#include "shell/host.h"
#include "support/time_text.h"
#include "ui/headless/console_view.h"
#include "ui/headless/headless_operator.h"

namespace ruda::ui {

int RunHeadless(const HeadlessOptions& options) {
  // Every thread inherits this mask, so the signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ConsoleView view(stdout, isatty(STDOUT_FILENO) != 0);
  HeadlessOperator operator_port;
  shell::Host host(options.run_dir, operator_port);
  host.run_log().SetView(&view);
  operator_port.SetRunLog(&host.run_log());
  if (options.debug) host.run_log().set_debug(true);
  if (options.log_file) host.run_log().StartFileLog();

  // The plug-in host: the API entry points at it before any plug-in is loaded; plug-ins see events
  // through the delivery hook and are disabled first at teardown.
  plugins::HostServices services{
      options.run_dir,
      host.bots(),
      host.run_log(),
      host.settings(),
      plugins::OperatorCallbacks{
          [&operator_port](std::string_view text, std::string_view title, plugins::Severity s) {
            operator_port.Inform(text, title,
                                 s == plugins::Severity::kError     ? shell::Icon::kError
                                 : s == plugins::Severity::kWarning ? shell::Icon::kWarning
                                                                    : shell::Icon::kInformation);
          },
          [&operator_port](std::string_view text, std::string_view title) {
            return operator_port.Ask(text, title);
          },
          [&operator_port](const std::filesystem::path& path) {
            operator_port.Open(path.string());
          }},
      [&host] { return host.Uptime(); },
      [&host] { host.Restart(); },
      {}};
  plugins::PluginHost plugin_host(std::move(services));
  plugin_host.InstallApiEntry();

  shell::HostHooks hooks;
  hooks.disable_plugins = [&plugin_host] { plugin_host.lifecycle().DisableAll(); };
  hooks.deliver = [&plugin_host](const gateway::Event& event) { plugin_host.Deliver(event); };
  // A console has no account list: every change of an account's state becomes a line.
  hooks.status_changed = [&view](const accounts::BotRecord& bot, bool online) {
    view.Append(StatusLine(bot, online), 0,
                support::DateTimeText(support::WallClock::now(), 1, 3,
                                      support::ClockStyle::kTwentyFourHour));
  };
  // Lines still buffered would be lost with the process image.
  hooks.before_exit = [&view] { view.Flush(); };
  host.SetHooks(std::move(hooks));

  if (!host.Start()) {
    view.Flush();
    return 1;
  }
  // As the main window does once it is open: the plug-ins load while the accounts load.
  plugin_host.lifecycle().LoadAll();

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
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
