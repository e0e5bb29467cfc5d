// Command 1 (log output) as a plug-in issues it: through the API entry (GBK in and out, the
// dispatcher's split, padding and plug-in lookup, one run-log line), and through the dispatcher
// alone. The run log's view discards, or is the headless console writing to /dev/null.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "accounts/bot_table.h"
#include "bench_support.h"
#include "log/run_log.h"
#include "plugins/api_entry.h"
#include "plugins/isolated.h"
#include "plugins/plugin_host.h"
#include "support/settings.h"
#include "ui/headless/console_view.h"

namespace {

namespace fs = std::filesystem;
using namespace ruda;

// A plug-in host with the no-op plug-in in row 0 and one bot, as the API entry's host; isolated,
// the plug-in runs in its own process.
struct Rig {
  static fs::path MakeRunDir(bool isolated) {
    const fs::path dir =
        fs::temp_directory_path() /
        ("ruda_bench_api_entry_" + std::to_string(::getpid()) + (isolated ? "_isolated" : ""));
    fs::remove_all(dir);
    fs::create_directories(dir / "main");
    fs::create_directories(dir / "plugin");
    fs::copy_file(fs::path(RUDA_BENCH_PLUGIN_DIR) / "noop1.so", dir / "plugin" / "noop1.so");
    std::ofstream(dir / "main" / "plugin.ini", std::ios::binary)
        << "[noop1]\r\n位置=noop1.so\r\n索引=0\r\n状态=启用\r\n"
        << (isolated ? "isolate=开启\r\n" : "");
    return dir;
  }

  explicit Rig(bool isolated = false)
      : run_dir(MakeRunDir(isolated)),
        settings(run_dir / "main" / "setting.ini"),
        run_log(run_dir, settings),
        devnull(std::fopen("/dev/null", "w")),
        console(devnull, false),
        host(plugins::HostServices{
            run_dir, bots, run_log, settings, {}, [] { return std::string(); }, [] {}, nullptr}) {
    bots.Append(std::make_shared<accounts::BotRecord>(
        "102000001", "secret", accounts::kDomainPublic, accounts::kKindWebSocket));
    host.InstallApiEntry();
    host.limits().child_program = fs::path(RUDA_BINARY_DIR) / "src" / "app" / "ruda-plugin";
    if (host.lifecycle().LoadAll() != 1 || host.registry().Load()->Entry(0) == nullptr) {
      std::fprintf(stderr, "the no-op plug-in did not load\n");
      std::exit(1);
    }
  }

  fs::path run_dir;
  support::Settings settings;
  log::RunLog run_log;
  std::FILE* devnull;
  ui::ConsoleView console;
  bench::DiscardingView discarding;
  accounts::BotTable bots;
  plugins::PluginHost host;
};

Rig& TheRig() {
  static Rig* rig = new Rig();  // left alive: benchmark threads may still be finishing
  return *rig;
}

// "1<sep>0_1<sep>text": argument 1 as a plug-in hands it on from an event payload. The text is
// ASCII, so it is the same in GBK and UTF-8.
const std::string& Command() {
  static const std::string command =
      "1%@#bee#@%0_1%@#bee#@%plugin says: group 82B3A0C1D2E3F4A5B6C7D8E9F0A1B2C3 handled in 12 ms";
  return command;
}

// Run once before a benchmark's threads start.
void UseDiscardingView(const benchmark::State&) { TheRig().run_log.SetView(&TheRig().discarding); }
void UseConsoleView(const benchmark::State&) { TheRig().run_log.SetView(&TheRig().console); }

void BM_Command1ApiEntry(benchmark::State& state) {
  const char* command = Command().c_str();
  for (auto _ : state) benchmark::DoNotOptimize(RudaPluginApi(command));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Command1ApiEntry)->Setup(UseDiscardingView)->ThreadRange(1, 2)->UseRealTime();

void BM_Command1Dispatcher(benchmark::State& state) {
  const plugins::Dispatcher& dispatcher = TheRig().host.dispatcher();
  for (auto _ : state) benchmark::DoNotOptimize(dispatcher.Dispatch(Command()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Command1Dispatcher)->Setup(UseDiscardingView)->ThreadRange(1, 2)->UseRealTime();

// The same through the headless console (buffered, flushed by its own thread) into /dev/null.
void BM_Command1ApiEntryConsole(benchmark::State& state) {
  const char* command = Command().c_str();
  for (auto _ : state) benchmark::DoNotOptimize(RudaPluginApi(command));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Command1ApiEntryConsole)->Setup(UseConsoleView)->ThreadRange(1, 2)->UseRealTime();

// An unknown command: the entry's own cost (conversions, split, table lookup) without a log line.
void BM_UnknownCommandApiEntry(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RudaPluginApi("999%@#bee#@%0_1%@#bee#@%x"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnknownCommandApiEntry)->Setup(UseDiscardingView)->UseRealTime();

// The same command from the no-op plug-in isolated in its own process: its Bee_插件设置 makes
// NOOP_API_LOOP (10000) calls, each a round trip to this process and back; items are API calls.
void BM_UnknownCommandIsolated(benchmark::State& state) {
  static Rig* rig = new Rig(true);
  const plugins::Module& module = rig->host.registry().Load()->Entry(0)->module;
  if (!module.process) {
    state.SkipWithError("the plug-in is not isolated");
    return;
  }
  constexpr int kLoop = 10000;
  for (auto _ : state) {
    if (!plugins::CallLifecycle(module, plugins::Export::kSettings, 0)) {
      state.SkipWithError("Bee_插件设置 failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLoop);
}
BENCHMARK(BM_UnknownCommandIsolated)->Setup(UseDiscardingView)->UseRealTime();

}  // namespace
