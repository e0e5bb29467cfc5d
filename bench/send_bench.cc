// Load tool: group text messages through command 34, as plug-ins send them (the API entry, GBK
// in and out), against the fake platform on 127.0.0.1 with connections kept open. For each
// thread count it sends N messages in all and prints the rate over the whole run, over its first
// and last 10% and over each tenth (a leak or a slowdown shows as falling rates), the failures,
// the resident memory before and after, the CPU time per send of the sending threads and of
// the whole process, split into the fake platform's threads and every other thread (with one
// sending thread the two sides take turns, so the rate is bound by their sum), and the context
// switches per send.
//
//   bench_send [--sends N] [--threads T1,T2,...] [--tls] [--reply]
//
// --reply sends every message as a reply to one message ("msg_id"), so that the platform's
// duplicate check on "msg_id" and "msg_seq" is in play (the fake keeps every pair it has seen,
// which adds to the memory figures).

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/bot_table.h"
#include "bench_support.h"
#include "fake_platform.h"
#include "log/run_log.h"
#include "plugins/api_entry.h"
#include "plugins/plugin_host.h"
#include "support/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace ruda;
using Clock = std::chrono::steady_clock;

struct Options {
  long sends = 100000;
  std::vector<int> threads = {1, 16};
  bool tls = false;
  bool reply = false;
};

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sends" && i + 1 < argc) {
      options.sends = std::atol(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      options.threads.clear();
      for (char* part = std::strtok(argv[++i], ","); part; part = std::strtok(nullptr, ",")) {
        options.threads.push_back(std::atoi(part));
      }
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--reply") {
      options.reply = true;
    } else {
      std::fprintf(stderr, "usage: bench_send [--sends N] [--threads T1,T2] [--tls] [--reply]\n");
      std::exit(2);
    }
  }
  return options;
}

long ResidentKb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long CpuNs(clockid_t clock) {
  timespec cpu{};
  ::clock_gettime(clock, &cpu);
  return cpu.tv_sec * 1'000'000'000L + cpu.tv_nsec;
}

long ThreadCpuNs() { return CpuNs(CLOCK_THREAD_CPUTIME_ID); }

// The process's threads by id.
std::set<long> ThreadIds() {
  std::set<long> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
    }
    ::closedir(dir);
  }
  return ids;
}

// Time on a CPU of the given threads, in ns (the scheduler's account, exact to the ns).
long ThreadsCpuNs(const std::set<long>& ids) {
  long total = 0;
  for (const long id : ids) {
    const std::string path = "/proc/self/task/" + std::to_string(id) + "/schedstat";
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      long ns = 0;
      if (std::fscanf(f, "%ld", &ns) == 1) total += ns;
      std::fclose(f);
    }
  }
  return total;
}

long ContextSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// A plug-in host with one bot whose OpenAPI is the fake platform, as the API entry's host. No
// plug-in is loaded: the lines name none, which costs the same.
struct Rig {
  explicit Rig(fake::FakePlatform& platform)
      : run_dir(fs::temp_directory_path() / ("ruda_bench_send_" + std::to_string(::getpid()))),
        settings((fs::create_directories(run_dir / "main"), run_dir / "main" / "setting.ini")),
        run_log(run_dir, settings),
        host(plugins::HostServices{
            run_dir, bots, run_log, settings, {}, [] { return std::string(); }, [] {}, nullptr}) {
    settings.Set("openapi", platform.base_url(), support::kEndpointSection);
    settings.Set("ca_file", platform.ca_file(), support::kEndpointSection);
    platform.AddApp("102000001", "secret");
    auto bot = std::make_shared<accounts::BotRecord>("102000001", "secret", accounts::kDomainPublic,
                                                     accounts::kKindWebSocket);
    bot->SetText(accounts::BotText::kToken, "BENCH-TOKEN");
    bots.Append(bot);
    run_log.SetView(&discarding);
    host.InstallApiEntry();
  }
  ~Rig() {
    run_log.SetView(nullptr);
    fs::remove_all(run_dir);
  }

  fs::path run_dir;
  support::Settings settings;
  log::RunLog run_log;
  bench::DiscardingView discarding;
  accounts::BotTable bots;
  plugins::PluginHost host;
};

struct Outcome {
  double seconds = 0;
  std::vector<double> tenth_rates;  // sends/s over each tenth of the run, in order
  long failures = 0;
  double client_cpu_us = 0;  // CPU time of the sending threads (user and kernel) per send
  // CPU time of the whole process per send: the sending threads and the fake platform's
  // threads (the one that answers the requests, and the janitor).
  double process_cpu_us = 0;
  double fake_cpu_us = 0;          // of it the fake platform's threads (and the idle main thread)
  double context_switches = 0;     // per send, every thread of the process
};

Outcome Run(const Options& options, int threads, const std::string& command,
            fake::FakePlatform& platform, const std::set<long>& fake_threads) {
  const long total = options.sends;
  const long tenth = std::max(1L, total / 10);
  std::atomic<long> done{0};
  std::atomic<long> failures{0};
  std::atomic<long> client_cpu_ns{0};
  std::atomic<bool> finished{false};
  std::vector<Clock::time_point> marks(11);  // marks[k]: k tenths done
  std::atomic<bool> go{false};

  // The fake keeps every request it is sent; forget them as the run goes.
  std::thread janitor([&] {
    while (!finished.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      platform.ClearRequests();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    const long share = total / threads + (t < total % threads ? 1 : 0);
    workers.emplace_back([&, share] {
      while (!go.load()) std::this_thread::yield();
      const long cpu_at_start = ThreadCpuNs();
      for (long i = 0; i < share; ++i) {
        const char* result = RudaPluginApi(command.c_str());
        if (std::strncmp(result, "ROBOT1.0_", 9) != 0) failures.fetch_add(1);
        const long n = done.fetch_add(1) + 1;
        if (n % tenth == 0 && n / tenth < 11) marks[n / tenth] = Clock::now();
      }
      client_cpu_ns.fetch_add(ThreadCpuNs() - cpu_at_start);
    });
  }
  const long process_cpu_at_start = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
  const long fake_cpu_at_start = ThreadsCpuNs(fake_threads);
  const long switches_at_start = ContextSwitches();
  const Clock::time_point start = Clock::now();
  marks[0] = start;
  go.store(true);
  for (std::thread& worker : workers) worker.join();
  const Clock::time_point end = Clock::now();
  const long process_cpu_ns = CpuNs(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_at_start;
  const long fake_cpu_ns = ThreadsCpuNs(fake_threads) - fake_cpu_at_start;
  const long switches = ContextSwitches() - switches_at_start;
  finished.store(true);
  janitor.join();

  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  Outcome outcome;
  outcome.seconds = seconds(end - start);
  for (int k = 1; k <= 10 && k * tenth <= total; ++k) {
    outcome.tenth_rates.push_back(tenth / seconds(marks[k] - marks[k - 1]));
  }
  outcome.failures = failures.load();
  outcome.client_cpu_us = client_cpu_ns.load() / 1000.0 / total;
  outcome.process_cpu_us = process_cpu_ns / 1000.0 / total;
  outcome.fake_cpu_us = fake_cpu_ns / 1000.0 / total;
  outcome.context_switches = static_cast<double>(switches) / total;
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  fake::FakePlatform platform(fake::FakePlatformOptions{.tls = options.tls});
  // Every thread so far is the fake platform's (or the main thread, idle during the runs).
  const std::set<long> fake_threads = ThreadIds();
  Rig rig(platform);
  // 34: group openid, content, no image, delete flag, msg id; the event id is left out.
  const std::string command =
      std::string("34%@#bee#@%0_1%@#bee#@%82B3A0C1D2E3F4A5B6C7D8E9F0A1B2C3%@#bee#@%") +
      "pong: today's weather in Beijing is sunny, 12 to 23 degrees%@#bee#@%%@#bee#@%0%@#bee#@%" +
      (options.reply ? "ROBOT1.0_kq2Vd8xYzA1bC3dE5fG7hJ9kL" : "");

  // Warm up: connections open, pages touched.
  for (int i = 0; i < 200; ++i) RudaPluginApi(command.c_str());
  std::printf("group sends through command 34, %ld per run, %s%s\n", options.sends,
              options.tls ? "https" : "http", options.reply ? ", replies to one msg_id" : "");
  std::printf("%8s %10s %12s %12s %12s %9s %10s %10s\n", "threads", "seconds", "sends/s",
              "first10%/s", "last10%/s", "failures", "rss0 KB", "rss1 KB");
  for (const int threads : options.threads) {
    const long rss_before = ResidentKb();
    const Outcome outcome = Run(options, threads, command, platform, fake_threads);
    const std::vector<double>& rates = outcome.tenth_rates;
    std::printf("%8d %10.2f %12.0f %12.0f %12.0f %9ld %10ld %10ld\n", threads, outcome.seconds,
                options.sends / outcome.seconds, rates.front(), rates.back(), outcome.failures,
                rss_before, ResidentKb());
    std::printf("%8s each tenth:", "");
    for (const double rate : rates) std::printf(" %.0f", rate);
    std::printf("\n%8s CPU of the sending threads: %.1f us per send\n", "", outcome.client_cpu_us);
    std::printf("%8s CPU of the whole process (with the fake platform): %.1f us per send\n", "",
                outcome.process_cpu_us);
    std::printf("%8s   of it the fake platform's threads %.1f us, every other thread %.1f us; "
                "%.2f context switches per send\n",
                "", outcome.fake_cpu_us,
                outcome.process_cpu_us - outcome.client_cpu_us - outcome.fake_cpu_us,
                outcome.context_switches);
    std::fflush(stdout);
  }
  return 0;
}
