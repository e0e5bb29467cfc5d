// Frame receiving throughput: a realistic 1 KB GROUP_AT_MESSAGE_CREATE frame decoded and applied
// as the session receives it (a text message, its UTF-8 checked by the frame reader), into a
// batch made per frame (the account looked up each time), and as the receive path does it: into
// a reused batch.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/bot_table.h"
#include "bench_support.h"
#include "gateway/session_frames.h"
#include "log/run_log.h"
#include "support/settings.h"

namespace {

using namespace ruda;

struct Rig {
  explicit Rig(bool filters_on)
      : settings(std::filesystem::temp_directory_path() / "ruda_bench_frame_decoder" /
                 "setting.ini"),
        run_log(settings.file().parent_path(), settings),
        frames(run_log, {}) {
    bots.Append(std::make_shared<accounts::BotRecord>(
        "102000001", "secret", accounts::kDomainPublic, accounts::kKindWebSocket));
    run_log.set_all_filters(filters_on);
  }
  support::Settings settings;
  log::RunLog run_log;
  accounts::BotTable bots;
  gateway::SessionFrames frames;
};

void DecodeGroupFrame(benchmark::State& state, bool filters_on) {
  static Rig* rigs[2] = {new Rig(false), new Rig(true)};
  Rig& rig = *rigs[filters_on ? 1 : 0];
  const std::string frame = bench::GroupFrame();
  for (auto _ : state) {
    gateway::EventBatch batch;
    rig.frames.Receive(frame, *rig.bots.Find(1), batch, support::ScanInput::kUtf8);
    benchmark::DoNotOptimize(batch[0].msg.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

// Filters off: nothing is logged or counted, every frame still becomes an event.
void BM_GroupFrameFiltersOff(benchmark::State& state) { DecodeGroupFrame(state, false); }
BENCHMARK(BM_GroupFrameFiltersOff)->ThreadRange(1, 2)->UseRealTime();

// The receive path: the frame as a view of the read buffer, events into a batch that is reused.
void BM_GroupFrameIntoBatch(benchmark::State& state) {
  static Rig* rig = new Rig(false);
  const std::string frame = bench::GroupFrame();
  accounts::BotRecord& bot = *rig->bots.Find(1);
  gateway::EventBatch batch;
  for (auto _ : state) {
    batch.Clear();
    rig->frames.Receive(frame, bot, batch, support::ScanInput::kUtf8);
    benchmark::DoNotOptimize(batch[0].msg.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_GroupFrameIntoBatch);

// Filters on: one run-log line per frame (no log view attached).
void BM_GroupFrameFiltersOn(benchmark::State& state) { DecodeGroupFrame(state, true); }
BENCHMARK(BM_GroupFrameFiltersOn)->ThreadRange(1, 2)->UseRealTime();

}  // namespace
