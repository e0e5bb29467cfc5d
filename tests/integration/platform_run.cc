/*
 * Drives the real program's command line against a temporary run directory. The constructor writes
 * the fake platform's token URL, OpenAPI URL and, if it has one, its CA file into the endpoints
 * section. Set and AddAccount then change the same directory's files through `ruda setting set`
 * and `ruda account add`, and HeadlessArgs gives the arguments for starting the program on that
 * directory.
 */
#include "platform_run.h"

#include <cstdio>

namespace ruda::testing {

PlatformRunDir::PlatformRunDir(fake::FakePlatform& platform) : platform_(platform) {
  Set("token", platform_.token_url(), "endpoints");
  Set("openapi", platform_.base_url(), "endpoints");
  // The results of these Set calls are ignored; the CA file is written only when the fake serves
  // one.
  if (!platform_.ca_file().empty()) Set("ca_file", platform_.ca_file(), "endpoints");
}

bool PlatformRunDir::Set(const std::string& key, const std::string& value,
                         const std::string& section) const {
  return RunCommand({"setting", "set", key, value, "--section", section, "--dir", path().string()})
             .status == 0;
}

bool PlatformRunDir::AddAccount(const std::string& appid, const std::string& secret,
                                const std::string& domain, const std::string& kind) const {
  // The app is registered with the fake before the command runs, and stays registered even if the
  // command fails.
  platform_.AddApp(appid, secret);
  const CommandResult result =
      RunCommand({"account", "add", "--appid", appid, "--secret", secret, "--domain", domain,
                  "--kind", kind, "--dir", path().string()});
  // On failure the command's stderr is printed, so a failed ASSERT on the result shows why.
  if (result.status != 0) std::fprintf(stderr, "account add: %s\n", result.err.c_str());
  return result.status == 0;
}

// For example, {"--quiet"} gives `--headless --dir <dir> --quiet`.
std::vector<std::string> PlatformRunDir::HeadlessArgs(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"--headless", "--dir", path().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace ruda::testing
