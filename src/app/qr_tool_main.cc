// qbot_qr_auth N [--dir DIR] [--wait SECONDS]: creates a bot by QR code and hands its AppID and
// client secret to the program that started it, through the result file of session N (see
// accounts/qr.h). The desktop's QR add starts it and adds the account it finds there.
//
// The run directory (whose main/setting.ini names the endpoints) is --dir, else the current
// directory, where the desktop starts it. Exit status 0 when the file was written, else 1.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "accounts/qr.h"
#include "app/commands.h"
#include "app/qr_terminal.h"
#include "shell/run_directory.h"
#include "support/settings.h"

namespace {

constexpr std::string_view kUsage =
    "usage: qbot_qr_auth SESSION [--dir DIR] [--wait SECONDS]\n"
    "  SESSION: a decimal number; the result goes to the temporary directory, in the file named\n"
    "  by the MD5 of \"Ng\" + SESSION, as {\"appId\",\"clientSecret\"} (mode 0600)\n";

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
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--dir" || arg == "--wait") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (arg == "--dir") {
        dir = value;
        continue;
      }
      if (!Decimal(value, 6) || value == "0") return ruda::app::UsageError(kUsage);
      int seconds = 0;
      std::from_chars(value.data(), value.data() + value.size(), seconds);
      options.limit = std::chrono::seconds(seconds);
    } else if (session.empty() && Decimal(arg, 40)) {
      session = arg;
    } else {
      return ruda::app::UsageError(kUsage);
    }
  }
  if (session.empty()) return ruda::app::UsageError(kUsage);
  const std::filesystem::path run_dir =
      dir.empty() ? std::filesystem::current_path() : std::filesystem::absolute(dir);
  const ruda::support::Settings settings(ruda::shell::RunPaths(run_dir).settings);
  const ruda::accounts::QrResult result = ruda::app::RunQrOnTerminal(settings, options);
  if (!result.ok()) {
    ruda::app::PrintLine(result.error);
    return 1;
  }
  std::string error;
  if (!ruda::accounts::WriteQrResult(session, result.appid, result.secret, &error)) {
    ruda::app::PrintLine(error);
    return 1;
  }
  std::printf("已获取机器人 %s\n", result.appid.c_str());
  return 0;
}
