// Frame decoding throughput: a realistic 1 KB GROUP_AT_MESSAGE_CREATE frame through the decoder
// into a sink that does nothing. The decoder copies the frame in (as the receive callback hands it
// over), so the copy is part of the measured cost.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/bot_table.h"
#include "gateway/frame_decoder.h"
#include "log/run_log.h"
#include "support/settings.h"

namespace {

using namespace ruda;

std::string GroupFrame() {
  std::string frame =
      R"({"op":0,"s":4242,"t":"GROUP_AT_MESSAGE_CREATE","id":"GROUP_AT_MESSAGE_CREATE:6f1c0d2e-8b1a-4c55-9e0e-2a7d5b3c9f10",)"
      R"("d":{"id":"ROBOT1.0_kq2Vd8xYzA1bC3dE5fG7hJ9kL.sM2nB4vC6xZ8aS0dF2gH4jK6lQ8wE0rT2yU4iO6pA8sD0fG2hJ4kL6zX8cV0bN2mQ4wE6rT8yU0iO2pA4sD6fG8hJ0kL2!",)"
      R"("content":" 今天天气怎么样？帮我查一下北京的天气预报，顺便看看明天会不会下雨 \u003c3",)"
      R"("timestamp":"2025-09-08T23:13:34+08:00",)"
      R"("author":{"id":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9D","member_openid":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9D",)"
      R"("union_openid":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9D","member_role":"member","bot":false},)"
      R"("group_id":"82B3A0C1D2E3F4A5B6C7D8E9F0A1B2C3","group_openid":"82B3A0C1D2E3F4A5B6C7D8E9F0A1B2C3",)"
      R"("attachments":[{"content_type":"image/png","filename":"A1B2C3D4E5F60718293A4B5C6D7E8F90.png",)"
      R"("height":512,"width":512,"size":20480,)"
      R"("url":"https://multimedia.nt.qq.com.cn/download?appid=1407\u0026fileid=EhQxYjJjM2Q0ZTVmNjA3YTliOGM5ZBjA8wEg_woo4pH2rL2TkANQgL2jAQ\u0026rkey=CAQSKAB6JWENi5LMtWVWVxS2RBZkSRgJ4ZOmTKI\u0026spec=0"}],)"
      R"("message_scene":{"source":"default","ext":["ref_msg_idx=REFIDX_CKvT4O0GEL3H9bIG","msg_idx=REFIDX_CKvT4O0GEL3H9bIG"]},)"
      R"("message_type":0,"mentions":[{"scope":"single","id":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9E","bot":true,"is_you":true}]}})";
  return frame;
}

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
  const std::string frame = GroupFrame();
  for (auto _ : state) rig.decoder.Decode(frame, 1);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

// Filters off: nothing is logged or counted, every frame still becomes an event.
void BM_GroupFrameFiltersOff(benchmark::State& state) { DecodeGroupFrame(state, false); }
BENCHMARK(BM_GroupFrameFiltersOff)->ThreadRange(1, 2)->UseRealTime();

// Filters on: one run-log line per frame (no log view attached).
void BM_GroupFrameFiltersOn(benchmark::State& state) { DecodeGroupFrame(state, true); }
BENCHMARK(BM_GroupFrameFiltersOn)->ThreadRange(1, 2)->UseRealTime();

}  // namespace
