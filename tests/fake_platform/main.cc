// fake_platform --port P [--tls] [--app APPID:SECRET]... [--script FILE.jsonl] [--commands]
// Serves the fake platform until SIGINT or SIGTERM; prints "listening <base_url>" once ready.
// --commands: reads lines from stdin; "flood N TEXT" sends N copies of the frame TEXT (the rest
// of the line) to every open connection (load tools).

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_platform.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fake_platform --port P [--tls] [--app APPID:SECRET]... "
               "[--script FILE.jsonl] [--commands]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ruda::fake::FakePlatformOptions options;
  std::vector<std::pair<std::string, std::string>> apps;
  std::string script;
  bool commands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--port" && has_value) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage();
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--app" && has_value) {
      const std::string value = argv[++i];
      const auto colon = value.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return Usage();
      apps.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else if (arg == "--commands") {
      commands = true;
    } else if (arg == "--script" && has_value) {
      script = argv[++i];
    } else {
      return Usage();
    }
  }

  // Block the signals before the server's thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    ruda::fake::FakePlatform platform(options);
    for (auto& [appid, secret] : apps) platform.AddApp(appid, secret);
    if (!script.empty() && !platform.LoadScript(script)) return 1;
    std::printf("listening %s\n", platform.base_url().c_str());
    if (options.tls) std::printf("ca_file %s\n", platform.ca_file().c_str());
    std::fflush(stdout);
    if (commands) {
      // Detached: it may sit in a read of stdin when the signal comes.
      std::thread([&platform] {
        std::string line;
        while (std::getline(std::cin, line)) {
          std::istringstream words(line);
          std::string verb;
          uint64_t count = 0;
          if (words >> verb >> count && verb == "flood") {
            words.get();  // the blank before the text
            std::string text((std::istreambuf_iterator<char>(words)), {});
            platform.FloodFrame(std::move(text), count);
          }
        }
      }).detach();
    }
    int signal = 0;
    sigwait(&signals, &signal);
    if (commands) std::_Exit(0);  // the command thread may still use the platform
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_platform: %s\n", e.what());
    return 1;
  }
  return 0;
}
