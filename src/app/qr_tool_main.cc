// qbot_qr_auth N [--dir DIR] [--wait SECONDS]: creates a bot by QR code and hands its AppID and
// client secret to the program that started it, through the result file of session N (see
// accounts/qr.h). The desktop's QR add starts it and adds the account it finds there.
//
// The run directory (whose main/setting.ini names the endpoints) is --dir, else the current
// directory, where the desktop starts it. Exit status 0 when the file was written, else 1.

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accounts/qr.h"
#include "app/commands.h"
#include "app/qr_terminal.h"
#include "shell/run_directory.h"
#include "support/settings.h"
#ifdef RUDA_HAVE_GUI
#include "ui/qt/qr_window.h"
#endif

namespace {

constexpr std::string_view kUsage =
    "usage: qbot_qr_auth SESSION [--dir DIR] [--wait SECONDS] [--window|--terminal]\n"
    "  SESSION: a decimal number; the result goes to the temporary directory, in the file named\n"
    "  by the MD5 of \"Ng\" + SESSION, as {\"appId\",\"clientSecret\"} (mode 0600)\n"
    "  The code is shown in a window when there is a display and standard output is no\n"
    "  terminal (or with --window), else on the terminal.\n";

enum class Display { kChoose, kWindow, kTerminal };

bool UseWindow(Display display) {
#ifdef RUDA_HAVE_GUI
  if (display != Display::kChoose) return display == Display::kWindow;
  const bool has_display =
      std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  return has_display && ::isatty(STDOUT_FILENO) != 1;
#else
  (void)display;
  return false;
#endif
}

bool Decimal(std::string_view text, int max_digits) {
  if (text.empty() || text.size() > static_cast<std::size_t>(max_digits)) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string session, dir;
  ruda::accounts::QrOptions options;
  Display display = Display::kChoose;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--window" || arg == "--terminal") {
      display = arg == "--window" ? Display::kWindow : Display::kTerminal;
    } else if ((arg == "--dir" || arg == "--wait") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (arg == "--dir") {
        dir = value;
        continue;
      }
      if (!Decimal(value, 6) || value == "0") return ruda::app::UsageError(stderr, kUsage);
      int seconds = 0;
      std::from_chars(value.data(), value.data() + value.size(), seconds);
      options.limit = std::chrono::seconds(seconds);
    } else if (session.empty() && Decimal(arg, 40)) {
      session = arg;
    } else {
      return ruda::app::UsageError(stderr, kUsage);
    }
  }
  if (session.empty()) return ruda::app::UsageError(stderr, kUsage);
  std::error_code failure;
  const std::filesystem::path run_dir = dir.empty() ? std::filesystem::current_path(failure)
                                                    : std::filesystem::absolute(dir, failure);
  if (failure) {
    ruda::app::PrintLine(stderr, "qbot_qr_auth: run directory: " + failure.message());
    return 1;
  }
  // A result left by an earlier run of this session must not pass for this run's.
  std::filesystem::remove(ruda::accounts::QrResultPath(session), failure);
  const ruda::support::Settings settings(ruda::shell::RunPaths(run_dir).settings);
  ruda::accounts::QrResult result;
#ifdef RUDA_HAVE_GUI
  if (UseWindow(display)) {
    result = ruda::ui::RunQrWindow(settings, options, argc, argv);
  } else {
    result = ruda::app::RunQrOnTerminal(settings, options);
  }
#else
  (void)UseWindow(display);
  result = ruda::app::RunQrOnTerminal(settings, options);
#endif
  if (!result.ok()) {
    ruda::app::PrintLine(stderr, result.error);
    return 1;
  }
  std::string error;
  if (!ruda::accounts::WriteQrResult(session, result.appid, result.secret, &error)) {
    ruda::app::PrintLine(stderr, error);
    return 1;
  }
  std::printf("已获取机器人 %s\n", result.appid.c_str());
  return 0;
}
