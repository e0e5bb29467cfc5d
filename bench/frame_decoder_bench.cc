// Frame decoding throughput: a realistic 1 KB GROUP_AT_MESSAGE_CREATE frame through the decoder
// into a sink that does nothing (the decoder copies the frame in, a batch is made per frame), and
// as the receive path decodes it: a view of the frame into a reused batch.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/bot_table.h"
#include "bench_support.h"
#include "gateway/frame_decoder.h"
#include "log/run_log.h"
#include "support/settings.h"

namespace {

using namespace ruda;

struct Rig {
  explicit Rig(bool filters_on)
      : settings(std::filesystem::temp_directory_path() / "ruda_bench_frame_decoder" /
                 "setting.ini"),
        run_log(settings.file().parent_path(), settings),
        decoder(
            bots, run_log, [](gateway::Event&& event) { benchmark::DoNotOptimize(event); }, session,
            [] {}) {
    bots.Append(std::make_shared<accounts::BotRecord>(
        "102000001", "secret", accounts::kDomainPublic, accounts::kKindWebSocket));
    run_log.set_all_filters(filters_on);
  }
  support::Settings settings;
  log::RunLog run_log;
  gateway::SessionEvents session;
  accounts::BotTable bots;
  gateway::FrameDecoder decoder;
};

void DecodeGroupFrame(benchmark::State& state, bool filters_on) {
  static Rig* rigs[2] = {new Rig(false), new Rig(true)};
  Rig& rig = *rigs[filters_on ? 1 : 0];
  const std::string frame = bench::GroupFrame();
  for (auto _ : state) rig.decoder.Decode(frame, 1);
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
    rig->decoder.Decode(std::string_view(frame), bot, batch);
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
