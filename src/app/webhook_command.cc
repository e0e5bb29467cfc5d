// ruda webhook serve: the WebHook receiver and relay alone, for a deployment that runs the
// receiver apart from the host (the host then uses it as its custom relay).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "accounts/account_store.h"
#include "accounts/secret_codec.h"
#include "app/commands.h"
#include "app/help.h"
#include "gateway/webhook/launch.h"
#include "shell/run_directory.h"
#include "support/settings.h"
#include "support/time_text.h"

namespace ruda::app {
namespace {

std::string Usage() { return RudaUsage("webhook"); }

}  // namespace

int RunWebhookCommand(const CommandContext& context) {
  const std::vector<std::string>& args = context.args;
  if (args.empty() || args[0] != "serve") return UsageError(context.err, Usage());
  std::string listen, bus_address;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--listen" && args[i] != "--bus") {
      return ArgumentError(context.err, "webhook", "unexpected argument " + Quoted(args[i]),
                           Usage());
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      return ArgumentError(context.err, "webhook", "missing address after " + Quoted(args[i]),
                           Usage());
    }
    (args[i] == "--listen" ? listen : bus_address) = args[i + 1];
    ++i;
  }
  const shell::RunPaths paths(context.run_dir);
  const support::Settings settings(paths.settings);

  // The account store is read again at most once a second, so accounts added meanwhile count.
  auto store = std::make_shared<accounts::AccountStore>(
      paths.user_store, accounts::SecretCodec::FromSettings(settings));
  struct Cache {
    std::chrono::steady_clock::time_point read_at{};
    std::vector<gateway::webhook::WebhookBot> bots;
  };
  auto cache = std::make_shared<Cache>();
  auto bots = [store, cache] {  // I/O thread only
    const auto now = std::chrono::steady_clock::now();
    if (cache->read_at == std::chrono::steady_clock::time_point{} ||
        now - cache->read_at >= std::chrono::seconds(1)) {
      cache->read_at = now;
      if (auto accounts = store->Read()) {
        cache->bots.clear();
        for (const accounts::StoredAccount& account : *accounts) {
          if (!account.secret.empty()) cache->bots.push_back({account.appid, account.secret});
        }
      }
    }
    return cache->bots;
  };
  // Faults the operator has to see carry the event word "错误", in red on a terminal.
  auto print = [colour = ::isatty(STDOUT_FILENO) != 0](std::string_view event, bool fault,
                                                       const std::string& line) {
    const char* on = colour && fault ? "\033[31m" : "";
    const char* off = colour && fault ? "\033[0m" : "";
    std::printf("%s%s\t%.*s\t%s%s\n", on,
                support::DateTimeText(support::WallClock::now(), 1, 0).c_str(),
                static_cast<int>(event.size()), event.data(), line.c_str(), off);
    std::fflush(stdout);
  };

  // Signals are taken by sigwait below; every thread started from here (the receiver's, the
  // bus publisher's) inherits the mask. Failing to start puts the old mask back.
  sigset_t stop_signals, old_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old_signals);

  gateway::webhook::LaunchedReceiver launched = gateway::webhook::LaunchReceiver(
      settings, {.listen = listen,
                 .bus_address = bus_address,
                 .bots = std::move(bots),
                 .log = [print](std::string line) { print("WebHook", false, line); },
                 .alert = [print](std::string line) { print("错误", true, line); }});
  using Outcome = gateway::webhook::LaunchedReceiver::Outcome;
  if (launched.outcome != Outcome::kStarted) pthread_sigmask(SIG_SETMASK, &old_signals, nullptr);
  switch (launched.outcome) {
    case Outcome::kOff:
      PrintLine(context.err, "ruda webhook: [webhook] listen is not set");
      return UsageError(context.err, Usage());
    case Outcome::kInvalid:
      PrintLine(context.err, launched.error);
      return UsageError(context.err, Usage());
    case Outcome::kInvalidBus:
      PrintLine(context.err, "ruda webhook: " + launched.error);
      return UsageError(context.err, Usage());
    case Outcome::kFailed:
      PrintLine(context.err, launched.error);
      return 1;
    case Outcome::kStarted:
      break;
  }
  const std::unique_ptr<gateway::webhook::Receiver>& receiver = launched.receiver;
  const std::string bus_line = launched.bus.empty() ? std::string() : ", bus " + launched.bus;
  std::printf("listening on %s:%u (%s)%s\n", launched.host.c_str(), receiver->port(),
              receiver->tls() ? "https" : "http", bus_line.c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  receiver->Stop();
  return 0;
}

}  // namespace ruda::app
