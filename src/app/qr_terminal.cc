/*
 * Shows the QR bot-creation flow on stdout. SIGINT and SIGTERM handlers set a flag that the flow
 * reads as its cancel, and the previous handlers are put back once RunQrFlow returns. The task
 * callback prints each new code and its URL. The wait callback rewrites one countdown line in
 * place on a terminal, or prints sparser full lines elsewhere. A shared line_open flag makes each
 * new code, and the return, start on a fresh line.
 */
#include "app/qr_terminal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/qr_code.h"
#include "support/settings.h"

namespace ruda::app {
namespace {

std::atomic<bool> interrupted{false};

void OnSignal(int) { interrupted = true; }

}  // namespace

accounts::QrResult RunQrOnTerminal(const support::Settings& settings, accounts::QrOptions options) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);
  // Reset before each run, so that an interrupt from an earlier call does not cancel this one at
  // once.
  interrupted = false;
  options.cancel = &interrupted;

  bool line_open = false;  // a countdown line waits to be rewritten (terminal only)
  const auto end_line = [&] {
    if (line_open) std::fputc('\n', stdout);
    line_open = false;
  };
  accounts::QrCallbacks callbacks;
  callbacks.on_task = [&](const accounts::QrTask& task) {
    end_line();
    if (task.number > 1) std::printf("二维码已过期，已换一个新的二维码：\n");
    if (const auto matrix = support::EncodeQr(task.url)) {
      std::fputs(support::DrawQrForTerminal(*matrix, terminal).c_str(), stdout);
    }
    std::printf("或在手机QQ中打开：%s\n", task.url.c_str());
    std::fflush(stdout);
  };
  // -1 means nothing printed yet, so off a terminal the first wait always prints; e.g. after 120
  // is printed, 111 with the same status is skipped and 110 prints.
  int last_printed = -1;
  accounts::QrStatus last_status = accounts::QrStatus::kWaiting;
  callbacks.on_wait = [&](accounts::QrStatus status, std::chrono::seconds left) {
    const int seconds = static_cast<int>(left.count());
    const std::string text(accounts::QrStatusText(status));
    if (terminal) {
      std::printf("\r\x1b[K%s，剩余 %d 秒", text.c_str(), seconds);
      line_open = true;
    } else if (last_printed < 0 || status != last_status || last_printed - seconds >= 10) {
      // A pipe or a log file gets a line when something changes and every ten seconds.
      std::printf("%s，剩余 %d 秒\n", text.c_str(), seconds);
      last_printed = seconds;
    }
    last_status = status;
    std::fflush(stdout);
  };
  accounts::QrResult result = accounts::RunQrFlow(settings, callbacks, options);
  end_line();
  std::fflush(stdout);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  return result;
}

}  // namespace ruda::app
