// End-to-end load tool: realistic 1 KB GROUP_AT_MESSAGE_CREATE frames pushed by the fake gateway
// through the real Host (WebSocket component, session, receive pool, frame decoder, event pool)
// into either the Host's event sink (a counting deliver hook) or real no-op plug-ins loaded by
// the plug-in host; and, as a floor, into a bare WebSocket component's receive callback.
//
//   bench_e2e [--frames N] [--runs R] [--window W] [--latency-rates R1,R2,...]
//             [--latency-seconds S] [--flood N] [--only NAME]
//
// The fake platform runs in this process, or (scenarios "separate/...") as its own process
// (ruda-sim, the fake platform's program, driven through its stdin), as a real gateway would.
//
// Throughput: N frames are pushed with at most W in flight (pushed but not yet delivered), so
// neither side's queue grows without bound; the rate is N over the time from the first push to
// the last delivery. The fake writes pushed frames many per system call, so its own cost stays
// small. Allocations are counted by this program's operator new (C code's malloc is not).
// Flood ("flood/..."): with the plug-in holding every call, N frames are pushed at once; the
// peak resident size is read once they have all been delivered after the plug-in lets go. Latency:
// frames are pushed at a fixed rate, each carrying in its content the CLOCK_MONOTONIC time taken
// right before FakePlatform::PushFrame; the interval reported ends at the entry of the deliver hook
// (sink), of the plug-in's Bee_收到群聊消息 export, or of the bare component's receive callback.
// CPU time and context switches per thread group are read from /proc/self/task, the fake platform's
// and this tool's threads included.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.h"
#include "bench_support.h"
#include "fake_platform.h"
#include "plugins/isolated.h"
#include "shell/host.h"
#include "shell/run_directory.h"
#include "ui/headless/console_view.h"

// Every operator new of the program counts: allocations per event. The replacements pair malloc
// with free, which the compiler cannot see through inlined uses.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

std::atomic<std::uint64_t> g_allocations{0};

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using namespace ruda;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAppId = "102000001";
constexpr std::size_t kStampDigits = 20;
constexpr std::size_t kLatencyCapacity = 1 << 20;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The frame decoder benchmark's frame; its content starts with a fixed-width stamp field.
std::string FrameTemplate(std::size_t* stamp_at) {
  std::string frame = bench::GroupFrame(std::string(kStampDigits, '@') + " ");
  *stamp_at = frame.find('@');
  std::fill_n(frame.begin() + static_cast<std::ptrdiff_t>(*stamp_at), kStampDigits, '0');
  return frame;
}

void WriteStamp(std::string& frame, std::size_t at, std::int64_t value) {
  for (std::size_t i = kStampDigits; i-- > 0;) {
    frame[at + i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::int64_t ParseStamp(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

// CPU seconds and context switches per thread group (thread name without its trailing number),
// from /proc. A thread that ended between two readings drops out of the difference.
struct Usage {
  double cpu_seconds = 0;
  double system_seconds = 0;  // the part spent in the kernel
  double switches = 0;        // voluntary and involuntary
};

std::map<std::string, Usage> ThreadUsage() {
  std::map<std::string, Usage> usage;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return usage;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream in(task + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    while (!name.empty() &&
           (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-')) {
      name.pop_back();
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; fields >> field; ++n) {  // field 3 is the state
      if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (n == 15) {
        stime = std::strtoull(field.c_str(), nullptr, 10);
        break;
      }
    }
    Usage& group = usage[name];
    group.cpu_seconds += static_cast<double>(utime + stime) / tick;
    group.system_seconds += static_cast<double>(stime) / tick;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        group.switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
    }
  }
  ::closedir(dir);
  return usage;
}

double ProcessCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class QuietOperator final : public shell::Operator {
 public:
  void Inform(std::string_view text, std::string_view title, shell::Icon) override {
    std::fprintf(stderr, "operator: %.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
  }
  bool Ask(std::string_view, std::string_view) override { return false; }
  void Open(std::string_view) override {}
};

enum class Logging { kFiltersOff, kDiscardingView, kConsoleView };

struct Scenario {
  const char* name;
  int plugins;  // 0: the Host's deliver hook counts the events
  Logging logging;
  // Above 0: no Host; a bare WebSocket component with this many I/O threads counts the frames in
  // its receive callback (the floor the stages behind it add to).
  int bare_io_threads = 0;
  bool separate = false;  // the fake platform in a process of its own
  bool flood = false;     // the peak resident size under a flood against a held plug-in
  bool isolated = false;  // the plug-ins in processes of their own
};

constexpr Scenario kScenarios[] = {
    {"flood/plugin x1 held", 1, Logging::kFiltersOff, 0, false, true},
    {"separate/flood/plugin x1 held", 1, Logging::kFiltersOff, 0, true, true},
    {"websocket only/2 io threads", 0, Logging::kFiltersOff, 2},
    {"websocket only/1 io thread", 0, Logging::kFiltersOff, 1},
    {"sink/filters-off", 0, Logging::kFiltersOff},
    {"sink/filters-on/discarding-view", 0, Logging::kDiscardingView},
    {"sink/filters-on/console-devnull", 0, Logging::kConsoleView},
    {"plugin x1/filters-off", 1, Logging::kFiltersOff},
    {"isolated/plugin x1/filters-off", 1, Logging::kFiltersOff, 0, false, false, true},
    {"plugin x5/filters-off", 5, Logging::kFiltersOff},
    {"plugin x1/filters-on/console-devnull", 1, Logging::kConsoleView},
    {"separate/plugin x1/filters-off", 1, Logging::kFiltersOff, 0, true},
    {"separate/plugin x1/filters-on/console-devnull", 1, Logging::kConsoleView, 0, true},
};

// ruda-sim (tests/fake_platform's program) as a child: its stdin takes "flood N TEXT" lines.
class FakeProcess {
 public:
  FakeProcess() {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::string app = std::string(kAppId) + ":secret";
    const char* argv[] = {RUDA_FAKE_PLATFORM_BIN, "--port", "0", "--app", app.c_str(),
                          "--commands",           nullptr};
    if (posix_spawn(&pid_, RUDA_FAKE_PLATFORM_BIN, &actions, nullptr,
                    const_cast<char* const*>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    commands_ = to_child[1];
    std::FILE* out = ::fdopen(from_child[0], "r");
    char line[512];
    if (out != nullptr && std::fgets(line, sizeof(line), out) != nullptr) {
      std::string text = line;
      if (text.starts_with("listening ")) base_url_ = text.substr(10, text.find('\n') - 10);
    }
    if (out != nullptr) std::fclose(out);
  }
  ~FakeProcess() {
    if (commands_ >= 0) ::close(commands_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && !base_url_.empty(); }
  const std::string& base_url() const { return base_url_; }
  void Flood(const std::string& frame, std::uint64_t count) {
    const std::string line = "flood " + std::to_string(count) + " " + frame + "\n";
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(commands_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  std::string base_url_;
};

// The no-op plug-in's extra exports.
struct NoopModule {
  std::uint64_t (*calls)() = nullptr;
  void (*record)(int) = nullptr;
  void (*hold)(int) = nullptr;
  const std::int64_t* (*latencies)(std::uint64_t*) = nullptr;
};

// One Host in a fresh run directory against its own fake platform, the account online and the
// plug-ins loaded.
class Rig {
 public:
  explicit Rig(const Scenario& scenario) : scenario_(scenario), latencies_(kLatencyCapacity) {
    // Threads inherit the creator's name: the fake platform's I/O thread becomes "fake".
    if (scenario.separate) {
      process_ = std::make_unique<FakeProcess>();
    } else {
      pthread_setname_np(pthread_self(), "fake");
      platform_ = std::make_unique<fake::FakePlatform>();
      pthread_setname_np(pthread_self(), "bench");
      platform_->AddApp(kAppId, "secret");
    }
    frame_ = FrameTemplate(&stamp_at_);
    if (scenario.bare_io_threads > 0) {
      websocket_ = std::make_unique<gateway::WebSocketClient>();
      websocket_->OnReceiveWS([this](int, std::string_view payload, bool) {
        // Hello and the like carry no stamp; only the pushed frames are counted.
        if (payload.size() != frame_.size()) return;
        if (recording_.load(std::memory_order_relaxed)) {
          const std::int64_t now = NowNs();
          const std::size_t slot = recorded_.fetch_add(1, std::memory_order_relaxed);
          if (slot < latencies_.size()) {
            latencies_[slot] =
                now - ParseStamp(std::string(payload.substr(stamp_at_, kStampDigits)));
          }
        }
        delivered_.fetch_add(1, std::memory_order_release);
      });
      return;
    }

    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("ruda_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "main");
    const shell::RunPaths paths(dir_);
    {
      support::Settings settings(paths.settings);
      const std::string base = process_ ? process_->base_url() : platform_->base_url();
      settings.Set("token", base + "app/getAppAccessToken", support::kEndpointSection);
      settings.Set("openapi", base, support::kEndpointSection);
      settings.Set("自动登录", "开启");
      accounts::AccountStore store(paths.user_store, accounts::SecretCodec::FromSettings(settings));
      store.Change([](accounts::StoreEdit& edit) {
        edit.Add({kAppId, "secret", accounts::kDomainPublic, accounts::kKindWebSocket});
      });
    }
    if (scenario.plugins > 0) {
      fs::create_directories(paths.plugins);
      std::ofstream ini(paths.plugin_ini, std::ios::binary);
      for (int i = 1; i <= scenario.plugins; ++i) {
        const std::string name = "noop" + std::to_string(i);
        fs::copy_file(fs::path(RUDA_BENCH_PLUGIN_DIR) / (name + ".so"),
                      paths.plugins / (name + ".so"));
        ini << "[" << name << "]\r\n位置=" << name << ".so\r\n索引=" << (i - 1)
            << "\r\n状态=启用\r\n"
            << (scenario.isolated ? "isolate=开启\r\n" : "");
      }
    }

    host_ = std::make_unique<shell::Host>(dir_, operator_);
    if (scenario.plugins == 0) {
      shell::HostHooks hooks;
      hooks.deliver = [this](const gateway::Event& event) {
        if (recording_.load(std::memory_order_relaxed)) {
          const std::int64_t now = NowNs();
          const std::size_t slot = recorded_.fetch_add(1, std::memory_order_relaxed);
          if (slot < latencies_.size()) latencies_[slot] = now - ParseStamp(event.msg);
        }
        delivered_.fetch_add(1, std::memory_order_release);
      };
      host_->SetHooks(std::move(hooks));
    }
  }

  ~Rig() {
    websocket_.reset();
    if (host_) {
      host_->Close();
      host_->run_log().SetView(nullptr);
      host_.reset();
    }
    console_.reset();
    if (devnull_ != nullptr) std::fclose(devnull_);
    platform_.reset();
    process_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // False (with a message) when the account does not come online or a plug-in is missing.
  bool Start() {
    if (websocket_) {
      gateway::WebSocketOptions options;
      options.io_threads = scenario_.bare_io_threads;
      websocket_->Init(options);
      if (websocket_->Connect(platform_->gateway_url()) == 0) return Fail("no connection");
      return platform_->WaitForConnections(1, 10s) || Fail("the fake saw no connection");
    }
    if (process_ && !process_->ok()) return Fail("the fake platform program did not start");
    if (!host_->Start()) return Fail("Host::Start failed");
    switch (scenario_.logging) {
      case Logging::kFiltersOff:
        host_->run_log().set_all_filters(false);
        break;
      case Logging::kDiscardingView:
        host_->run_log().SetView(&discarding_);
        break;
      case Logging::kConsoleView:
        devnull_ = std::fopen("/dev/null", "w");
        console_ = std::make_unique<ui::ConsoleView>(devnull_, false);
        host_->run_log().SetView(console_.get());
        break;
    }
    const auto deadline = Clock::now() + 20s;
    const auto online = [this] {
      const std::vector<shell::AccountRow> accounts = host_->accounts().List();
      return accounts.size() == 1 && accounts[0].online;
    };
    while (!online()) {
      if (Clock::now() > deadline) return Fail("the account did not come online");
      std::this_thread::sleep_for(5ms);
    }
    const auto registry = host_->PluginSnapshot();
    for (int i = 0; i < scenario_.plugins; ++i) {
      const plugins::PluginEntry* entry = registry->Entry(static_cast<std::size_t>(i));
      if (scenario_.isolated) {
        if (entry == nullptr || !entry->module.process || !entry->enabled) {
          return Fail("plug-in " + std::to_string(i) + " is not isolated and enabled");
        }
        // Its counters are in its own process: the host's count of calls made, less those
        // still running, is the calls done.
        isolated_.push_back(registry);
        continue;
      }
      if (entry == nullptr || entry->module.handle == nullptr || !entry->enabled) {
        return Fail("plug-in " + std::to_string(i) + " is not loaded and enabled");
      }
      NoopModule module;
      module.calls =
          reinterpret_cast<std::uint64_t (*)()>(dlsym(entry->module.handle, "noop_calls"));
      module.record = reinterpret_cast<void (*)(int)>(dlsym(entry->module.handle, "noop_record"));
      module.latencies = reinterpret_cast<const std::int64_t* (*)(std::uint64_t*)>(
          dlsym(entry->module.handle, "noop_latencies"));
      module.hold = reinterpret_cast<void (*)(int)>(dlsym(entry->module.handle, "noop_hold"));
      if (!module.calls || !module.record || !module.latencies || !module.hold) {
        return Fail("plug-in " + std::to_string(i) + " lacks the noop_ exports");
      }
      modules_.push_back(module);
    }
    return true;
  }

  // Events that reached the end of the chain (the last plug-in, or the sink).
  std::uint64_t Delivered() const {
    if (!isolated_.empty()) {
      const plugins::PluginEntry& entry = *isolated_.back()->Entry(isolated_.size() - 1);
      return entry.delivered->load(std::memory_order_acquire) -
             static_cast<std::uint64_t>(entry.lane->Running());
    }
    return modules_.empty() ? delivered_.load(std::memory_order_acquire) : modules_.back().calls();
  }

  // The resident size of the last isolated plug-in's process in MB; -1 when there is none.
  double ChildResidentMb() const {
    if (isolated_.empty()) return -1;
    const plugins::PluginEntry& entry = *isolated_.back()->Entry(isolated_.size() - 1);
    return ResidentMb("VmRSS:", "/proc/" + std::to_string(entry.module.process->pid()) + "/status");
  }

  void Push() {
    std::string frame = frame_;
    WriteStamp(frame, stamp_at_, NowNs());
    platform_->PushFrame(std::move(frame));
  }

  bool WaitDelivered(std::uint64_t target, std::chrono::seconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Delivered() < target) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  // count copies of the frame, written by the fake many per system call.
  void Flood(std::uint64_t count) {
    if (process_) {
      process_->Flood(frame_, count);
    } else {
      platform_->FloodFrame(frame_, count);
    }
  }

  // Pushes count frames with at most window in flight; seconds from the first push to the last
  // delivery, or a negative value when they did not all arrive.
  double Burst(std::uint64_t count, std::uint64_t window) {
    constexpr std::uint64_t kChunk = 1024;
    const std::uint64_t base = Delivered();
    const auto start = Clock::now();
    for (std::uint64_t pushed = 0; pushed < count;) {
      const std::uint64_t in_flight = pushed - (Delivered() - base);
      if (in_flight + kChunk > window && in_flight > 0) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      const std::uint64_t n = std::min(kChunk, count - pushed);
      Flood(n);
      pushed += n;
    }
    if (!WaitDelivered(base + count, 120s)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // The flood: the plug-in holds every call, count frames are pushed at once; once the receive
  // side has had time to fill whatever it buffers, the plug-in lets go. The resident size is read
  // while held and as a peak after the last delivery. False when they did not all arrive.
  bool FloodHeld(std::uint64_t count, double* held_mb, double* peak_mb) {
    const std::uint64_t base = Delivered();
    modules_.back().hold(1);
    Flood(count);
    std::this_thread::sleep_for(3s);
    *held_mb = ResidentMb("VmRSS:");
    modules_.back().hold(0);
    const bool all = WaitDelivered(base + count, 300s);
    *peak_mb = ResidentMb("VmHWM:");
    return all;
  }

  static double ResidentMb(const char* key, const std::string& file = "/proc/self/status") {
    std::ifstream status(file);
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(key))
        return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024;
    }
    return -1;
  }

  // Pushes at a fixed rate for the given time; the latencies in ns, sorted (empty on failure).
  std::vector<std::int64_t> Paced(double rate, double seconds) {
    const std::uint64_t base = Delivered();
    SetRecording(true);
    const auto count = static_cast<std::uint64_t>(rate * seconds);
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(
          start + std::chrono::nanoseconds(static_cast<std::int64_t>(i * 1e9 / rate)));
      Push();
    }
    const bool all = WaitDelivered(base + count, 60s);
    SetRecording(false);
    if (!all) return {};
    std::vector<std::int64_t> result;
    if (modules_.empty()) {
      const std::size_t n = std::min(recorded_.load(), latencies_.size());
      result.assign(latencies_.begin(), latencies_.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      std::uint64_t n = 0;
      const std::int64_t* values = modules_.back().latencies(&n);
      result.assign(values, values + n);
    }
    std::sort(result.begin(), result.end());
    return result;
  }

 private:
  void SetRecording(bool on) {
    if (modules_.empty()) {
      if (on) recorded_.store(0);
      recording_.store(on);
    } else {
      modules_.back().record(on ? 1 : 0);
    }
  }

  bool Fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", scenario_.name, why.c_str());
    return false;
  }

  const Scenario scenario_;
  std::unique_ptr<fake::FakePlatform> platform_;
  std::unique_ptr<FakeProcess> process_;
  fs::path dir_;
  QuietOperator operator_;
  bench::DiscardingView discarding_;
  std::FILE* devnull_ = nullptr;
  std::unique_ptr<ui::ConsoleView> console_;
  std::unique_ptr<shell::Host> host_;
  std::unique_ptr<gateway::WebSocketClient> websocket_;
  std::vector<NoopModule> modules_;
  // Isolated: the registry the plug-ins were found in, once per plug-in.
  std::vector<plugins::RegistrySnapshot> isolated_;
  std::string frame_;
  std::size_t stamp_at_ = 0;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<bool> recording_{false};
  std::atomic<std::size_t> recorded_{0};
  std::vector<std::int64_t> latencies_;
};

struct Options {
  std::uint64_t frames = 200000;
  int runs = 3;
  std::uint64_t window = 8192;
  std::vector<double> latency_rates = {1000, 20000};
  double latency_seconds = 2;
  std::uint64_t flood = 1000000;
  std::string only;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--frames") {
      options->frames = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--runs") {
      options->runs = std::atoi(value.c_str());
    } else if (flag == "--window") {
      options->window = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--latency-rates") {
      options->latency_rates.clear();
      std::istringstream list(value);
      for (std::string rate; std::getline(list, rate, ',');) {
        if (!rate.empty()) options->latency_rates.push_back(std::atof(rate.c_str()));
      }
    } else if (flag == "--latency-seconds") {
      options->latency_seconds = std::atof(value.c_str());
    } else if (flag == "--flood") {
      options->flood = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--only") {
      options->only = value;
    } else {
      return false;
    }
  }
  return options->frames > 0 && options->runs > 0 && options->window > 0;
}

double Percentile(const std::vector<std::int64_t>& sorted, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[at]) / 1000.0;
}

void PrintUsage(const std::map<std::string, Usage>& before,
                const std::map<std::string, Usage>& after, std::uint64_t events) {
  struct Row {
    double cpu, system, switches;
    std::string name;
  };
  std::vector<Row> rows;
  for (const auto& [name, now] : after) {
    const auto it = before.find(name);
    const Usage then = it == before.end() ? Usage{} : it->second;
    if (now.cpu_seconds > then.cpu_seconds || now.switches > then.switches) {
      rows.push_back({now.cpu_seconds - then.cpu_seconds, now.system_seconds - then.system_seconds,
                      now.switches - then.switches, name});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cpu > b.cpu; });
  const auto n = static_cast<double>(events);
  std::printf("    per event by thread group (cpu us (of it in the kernel) / context switches):");
  for (const Row& row : rows) {
    std::printf(" %s=%.2f(%.2f)/%.3f", row.name.c_str(), row.cpu * 1e6 / n, row.system * 1e6 / n,
                row.switches / n);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: bench_e2e [--frames N] [--runs R] [--window W] "
                 "[--latency-rates R1,R2] [--latency-seconds S] [--flood N] "
                 "[--only NAME-PREFIX]\n");
    return 2;
  }
  int failures = 0;
  for (const Scenario& scenario : kScenarios) {
    if (!std::string_view(scenario.name).starts_with(options.only)) continue;
    Rig rig(scenario);
    if (!rig.Start()) {
      ++failures;
      continue;
    }
    std::printf("%s\n", scenario.name);
    if (scenario.flood) {
      // The peak so far is forgotten, so that the one read is this flood's.
      std::ofstream("/proc/self/clear_refs") << "5";
      double held_mb = 0, peak_mb = 0;
      const auto start = Clock::now();
      if (!rig.FloodHeld(options.flood, &held_mb, &peak_mb)) {
        std::printf("  flood: frames did not all arrive\n");
        ++failures;
      } else {
        std::printf(
            "  flood of %llu frames: resident %.1f MB while held, peak %.1f MB, all delivered in "
            "%.1f s\n",
            static_cast<unsigned long long>(options.flood), held_mb, peak_mb,
            std::chrono::duration<double>(Clock::now() - start).count());
      }
      std::fflush(stdout);
      continue;
    }
    if (scenario.isolated) {
      std::printf("  idle plug-in process: resident %.2f MB\n", rig.ChildResidentMb());
    }
    if (rig.Burst(2000, options.window) < 0) {  // warm-up: pools grown, caches filled
      std::printf("  warm-up frames did not all arrive\n");
      ++failures;
      continue;
    }
    for (int run = 0; run < options.runs; ++run) {
      const auto usage_before = ThreadUsage();
      const double process_before = ProcessCpu();
      const std::uint64_t allocations_before = g_allocations.load();
      const double seconds = rig.Burst(options.frames, options.window);
      if (seconds < 0) {
        std::printf("  run %d: frames did not all arrive\n", run + 1);
        ++failures;
        break;
      }
      const double process_cpu = ProcessCpu() - process_before;
      const double allocations = static_cast<double>(g_allocations.load() - allocations_before);
      std::printf(
          "  run %d: %llu events in %.3f s = %.0f events/s, cpu %.2f us/event (%.0f%% of "
          "a core), %.2f allocations/event\n",
          run + 1, static_cast<unsigned long long>(options.frames), seconds,
          static_cast<double>(options.frames) / seconds,
          process_cpu * 1e6 / static_cast<double>(options.frames), 100.0 * process_cpu / seconds,
          allocations / static_cast<double>(options.frames));
      PrintUsage(usage_before, ThreadUsage(), options.frames);
    }
    if (scenario.isolated) {
      std::printf("  plug-in process after the runs: resident %.2f MB\n", rig.ChildResidentMb());
    }
    if (scenario.logging == Logging::kFiltersOff && scenario.plugins <= 1 && !scenario.separate &&
        !scenario.isolated) {
      for (const double rate : options.latency_rates) {
        const std::vector<std::int64_t> sorted = rig.Paced(rate, options.latency_seconds);
        if (sorted.empty()) {
          std::printf("  latency at %.0f/s: frames did not all arrive\n", rate);
          ++failures;
          continue;
        }
        std::printf(
            "  latency push->%s at %.0f/s (%zu events): median %.1f us, p99 %.1f us, "
            "max %.1f us\n",
            scenario.bare_io_threads > 0 ? "receive callback"
            : scenario.plugins == 0      ? "deliver hook"
                                         : "export entry",
            rate, sorted.size(), Percentile(sorted, 0.5), Percentile(sorted, 0.99),
            Percentile(sorted, 1.0));
      }
    }
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
