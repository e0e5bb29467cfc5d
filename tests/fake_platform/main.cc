// ruda-sim: the fake QQ bot platform as a program, for trying plug-ins without a bot (ruda dev
// starts it) and for load tools.
//
//   ruda-sim [--port P] [--tls] [--app APPID:SECRET]... [--script FILE.jsonl] [--commands]
//            [--print-requests] [--close-after-hello CODE|plain]
//
// Serves on 127.0.0.1 until SIGINT or SIGTERM (or the end of its input with --commands); prints
// "listening <base_url>" once ready. --commands reads lines from stdin:
//   group TEXT | private TEXT | channel TEXT   a message event with TEXT to every connected bot
//   requests on | requests off                 print every request a host makes as it arrives
//                                              (method, target, body pretty-printed; the token
//                                              endpoint and WebSocket upgrades are left out)
//   sync                                       prints what has arrived, then the line "sync"
//   flood N TEXT                               N copies of the frame TEXT to every connection
//   close-after-hello CODE | plain | off       every new gateway connection is closed right
//                                              after its Hello (a relay's when it opens), with
//                                              close code CODE or without a code; off: served
// --print-requests: requests on from the start. --close-after-hello: as the command, from the
// start.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/help.h"
#include "fake_platform.h"
#include "simulator.h"

namespace {

using ruda::fake::FakePlatform;

// The usage (or with --help the whole help) from the help table shared with ruda's man pages.
std::string HelpOf(bool whole) {
  const ruda::app::ProgramHelp& sim = *ruda::app::FindProgram("ruda-sim");
  const ruda::app::CommandHelp& own = *ruda::app::FindCommandHelp(sim, "");
  return whole ? ruda::app::HelpText(sim, own) : ruda::app::UsageText(sim, own);
}

int Usage() {
  std::fputs(HelpOf(false).c_str(), stderr);
  return 2;
}

// The argument of close-after-hello: a close code (1000..4999), "plain" or "off"; false when it
// is none of them.
bool ParseCloseAfterHello(const std::string& text, std::optional<uint16_t>* code) {
  if (text == "off") {
    *code = std::nullopt;
    return true;
  }
  if (text == "plain") {
    *code = FakePlatform::kPlainClose;
    return true;
  }
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1000 || value > 4999) return false;
  *code = static_cast<uint16_t>(value);
  return true;
}

// Prints the requests that arrived since the last call, while printing is on.
class RequestPrinter {
 public:
  explicit RequestPrinter(const FakePlatform& platform) : platform_(platform) {}
  void set_on(bool on) {
    std::lock_guard lock(lock_);
    // What came while printing was off is not printed later.
    if (on && !on_) printed_ = platform_.Requests().size();
    on_ = on;
  }
  void PrintNew() {
    std::lock_guard lock(lock_);
    const std::vector<ruda::fake::RecordedRequest> requests = platform_.Requests();
    if (!on_) {
      printed_ = requests.size();
      return;
    }
    for (; printed_ < requests.size(); ++printed_) {
      if (ruda::fake::IsPlumbing(requests[printed_])) continue;
      const std::string text = ruda::fake::DescribeRequest(requests[printed_]);
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fflush(stdout);
  }
  std::size_t printed() const {
    std::lock_guard lock(lock_);
    return printed_;
  }

 private:
  const FakePlatform& platform_;
  mutable std::mutex lock_;
  bool on_ = false;
  std::size_t printed_ = 0;
};

// One line of --commands; false when the line was not understood.
bool RunCommand(FakePlatform& platform, RequestPrinter& printer, const std::string& line,
                int* events) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  words.get();  // the blank before the rest
  std::string rest((std::istreambuf_iterator<char>(words)), {});
  if (const auto scene = ruda::fake::SceneNamed(verb)) {
    auto [type, d] = ruda::fake::MessageEvent(*scene, rest, ++*events);
    platform.PushDispatch(std::move(type), std::move(d));
    return true;
  }
  if (verb == "requests" && (rest == "on" || rest == "off")) {
    printer.set_on(rest == "on");
    return true;
  }
  if (verb == "sync") {
    printer.PrintNew();
    std::printf("sync\n");
    std::fflush(stdout);
    return true;
  }
  if (verb == "flood") {
    std::istringstream flood(rest);
    uint64_t count = 0;
    if (!(flood >> count)) return false;
    flood.get();
    std::string text((std::istreambuf_iterator<char>(flood)), {});
    platform.FloodFrame(std::move(text), count);
    return true;
  }
  if (verb == "close-after-hello") {
    std::optional<uint16_t> code;
    if (!ParseCloseAfterHello(rest, &code)) return false;
    platform.CloseAfterHello(code);
    return true;
  }
  return verb.empty();
}

}  // namespace

int main(int argc, char** argv) {
  ruda::fake::FakePlatformOptions options;
  std::vector<std::pair<std::string, std::string>> apps;
  std::string script;
  bool commands = false;
  bool print_requests = false;
  std::optional<uint16_t> close_after_hello;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(HelpOf(true).c_str(), stdout);
      return 0;
    } else if (arg == "--tls") {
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
    } else if (arg == "--print-requests") {
      print_requests = true;
    } else if (arg == "--close-after-hello" && has_value) {
      if (!ParseCloseAfterHello(argv[++i], &close_after_hello) || !close_after_hello) {
        return Usage();
      }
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
    FakePlatform platform(options);
    for (auto& [appid, secret] : apps) platform.AddApp(appid, secret);
    if (!script.empty() && !platform.LoadScript(script)) return 1;
    platform.CloseAfterHello(close_after_hello);
    std::printf("listening %s\n", platform.base_url().c_str());
    if (options.tls) std::printf("ca_file %s\n", platform.ca_file().c_str());
    std::fflush(stdout);
    RequestPrinter printer(platform);
    printer.set_on(print_requests);
    // Detached, as the command thread: they may sit in a wait or a read when the signal comes.
    std::thread([&platform, &printer] {
      for (;;) {
        platform.WaitForRequests(printer.printed() + 1, std::chrono::milliseconds(200));
        printer.PrintNew();
      }
    }).detach();
    if (commands) {
      std::thread([&platform, &printer] {
        std::string line;
        int events = 0;
        while (std::getline(std::cin, line)) {
          if (!RunCommand(platform, printer, line, &events)) {
            std::fprintf(stderr, "ruda-sim: not understood: %s\n", line.c_str());
          }
        }
        // The end of the input ends the simulator, as a signal would.
        ::kill(::getpid(), SIGTERM);
      }).detach();
    }
    int signal = 0;
    sigwait(&signals, &signal);
    printer.PrintNew();
    std::_Exit(0);  // the detached threads may still use the platform
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ruda-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
