// The JSON document against simdjson on a realistic group-message gateway frame: the goal is a
// raw-mode parse plus ten path reads within three times simdjson's DOM parse.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/json_fields.h"

namespace {

using ruda::support::JsonDocument;
using ruda::support::ParseMode;

// About 1.5 KB: a group @-message with two attachments, a mention, Go-style \u escapes and
// Chinese text, as the gateway sends it.
const std::string kFrame =
    R"({"op":0,"s":1873,"t":"GROUP_AT_MESSAGE_CREATE",)"
    R"("id":"GROUP_AT_MESSAGE_CREATE:6f1c0d2e-8b1a-4c55-9e0e-2a7d5b3c9f10e4b2a91c7d3f5e8a",)"
    R"("d":{"id":"ROBOT1.0_kq2Vd8xYzA1bC3dE5fG7hJ9kL.mN0pQ2rS4tU6vW8xY0zA2bC4dE6fG8hJ0kL2mN4pQ!",)"
    R"("content":" 查天气 北京 \u003c明天\u003e \u0026 后天, please reply in detail",)"
    R"("timestamp":"2025-09-08T23:13:34+08:00",)"
    R"("author":{"id":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9D",)"
    R"("member_openid":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9D",)"
    R"("union_openid":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9D","bot":false,"member_role":"member",)"
    R"("username":"用户昵称"},)"
    R"("group_id":"82B3A0C1D2E3F4A5B6C7D8E9F0A1B2C3","group_openid":"82B3A0C1D2E3F4A5B6C7D8E9F0A1B2C3",)"
    R"("attachments":[{"content_type":"image/png","filename":"A1B2C3D4E5F60718293A4B5C6D7E8F90.png",)"
    R"("height":512,"width":512,"size":20480,)"
    R"("url":"https://multimedia.nt.qq.com.cn/download?appid=1407\u0026fileid=EhRkZjM0YjU2Nzg5MGFiY2RlZjEyMzQ1\u0026spec=0\u0026rkey=CAQSKAB6JWENi5LMtWVWVxS2RAZkfK2fsLUb"},)"
    R"({"content_type":"image/jpeg","filename":"0F1E2D3C4B5A69788796A5B4C3D2E1F0.jpg",)"
    R"("height":1080,"width":1920,"size":311296,)"
    R"("url":"https://multimedia.nt.qq.com.cn/download?appid=1407\u0026fileid=EhQ3ZDhlOWYwYTFiMmMzZDRlNWY2\u0026spec=0\u0026rkey=CAQSKAB6JWENi5LMtWVWVxS2RAZkfK2fsLUc"}],)"
    R"("mentions":[{"scope":"single","id":"E4F4AEA3000000000000000000000001",)"
    R"("member_openid":"E4F4AEA3000000000000000000000001","username":"机器人","bot":true,"is_you":true}],)"
    R"("message_scene":{"source":"default","ext":["ref_msg_idx=REFIDX_CJ2yxsAGEJ2yxsAGGI"]},)"
    R"("message_type":0,"seq":1873,"seq_in_channel":"1873"}})";

void ReadTen(const JsonDocument& doc) {
  benchmark::DoNotOptimize(doc.GetInt("op"));
  benchmark::DoNotOptimize(doc.GetText("s"));
  benchmark::DoNotOptimize(doc.GetText("t"));
  benchmark::DoNotOptimize(doc.GetText("id"));
  benchmark::DoNotOptimize(doc.GetText("d.id"));
  benchmark::DoNotOptimize(doc.GetText("d.content"));
  benchmark::DoNotOptimize(doc.GetText("d.group_openid"));
  benchmark::DoNotOptimize(doc.GetText("d.author.member_openid"));
  benchmark::DoNotOptimize(doc.GetText("d.attachments[0].url"));
  benchmark::DoNotOptimize(doc.GetText("d.timestamp"));
}

// The decoder's pattern: one document per worker thread, parsed again for every frame.
void BM_RawParseTenReads(benchmark::State& state) {
  JsonDocument doc;
  for (auto _ : state) {
    if (!doc.Parse(kFrame, ParseMode::kRaw)) std::abort();
    ReadTen(doc);
  }
  // The same bytes count as in BM_RawParseTenReads, so the two throughputs differ only by what
  // reusing one document saves.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_RawParseTenReads);

// The same with a new document per frame (every buffer allocated again).
void BM_RawParseTenReadsNewDocument(benchmark::State& state) {
  for (auto _ : state) {
    // Constructed inside the loop, so each iteration also pays for building and destroying the
    // document.
    JsonDocument doc;
    if (!doc.Parse(kFrame, ParseMode::kRaw)) std::abort();
    ReadTen(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_RawParseTenReadsNewDocument);

// Times the parse alone; with BM_TenReads it splits BM_RawParseTenReads into its parse and its
// reads.
void BM_RawParse(benchmark::State& state) {
  JsonDocument doc;
  for (auto _ : state) {
    if (!doc.Parse(kFrame, ParseMode::kRaw)) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_RawParse);

void BM_TenReads(benchmark::State& state) {
  JsonDocument doc;
  // Parsed once, before timing, so each iteration times only the ten path lookups; no bytes are
  // parsed per iteration, so no bytes processed are reported.
  if (!doc.Parse(kFrame, ParseMode::kRaw)) std::abort();
  for (auto _ : state) ReadTen(doc);
}
BENCHMARK(BM_TenReads);

void BM_DecodeParse(benchmark::State& state) {
  JsonDocument doc;
  for (auto _ : state) {
    // Same as BM_RawParse but in kDecode mode, so the gap between the two is the cost of that mode
    // on this frame.
    if (!doc.Parse(kFrame, ParseMode::kDecode)) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_DecodeParse);

// The field scan reading the same ten values, and scanning with nothing to record (its checks
// alone).
void FieldScan(benchmark::State& state, bool record) {
  ruda::support::JsonFieldSet set;
  // Holds the slot number that Add returned for each path, in the order of the list below; when
  // record is false it stays empty, the inner loop never runs, and only Scan is timed.
  std::vector<int> slots;
  if (record) {
    for (const char* path : {"op", "s", "t", "id", "d.id", "d.content", "d.group_openid",
                             "d.author.member_openid", "d.attachments[*].url", "d.timestamp"}) {
      slots.push_back(set.Add(path));
    }
  }
  ruda::support::JsonFields fields;
  // Scan is given this copy of the frame rather than kFrame itself.
  std::string text = kFrame;
  std::string out;
  for (auto _ : state) {
    if (!fields.Scan(text, set)) std::abort();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // Cleared before each value so out never grows across reads and each AppendText call writes
      // one value.
      out.clear();
      // Slot 8 is the wildcard path d.attachments[*].url, the only one passed 0 as the last
      // argument; every other slot gets -1. Reordering the path list above would move that index.
      fields.AppendText(slots[i], out, i == 8 ? 0 : -1);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
void BM_FieldScanTenReads(benchmark::State& state) { FieldScan(state, true); }
BENCHMARK(BM_FieldScanTenReads);
void BM_FieldScanNothingRecorded(benchmark::State& state) { FieldScan(state, false); }
BENCHMARK(BM_FieldScanNothingRecorded);

void BM_SimdjsonDomParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  // padded_string copies the frame once, with the trailing padding simdjson requires, outside the
  // timed loop.
  const simdjson::padded_string frame(kFrame);
  for (auto _ : state) {
    simdjson::dom::element root;
    // The parser is reused across iterations so it keeps its buffers; any error code other than
    // SUCCESS aborts the run.
    if (parser.parse(frame).get(root) != simdjson::SUCCESS) std::abort();
    // root is passed to DoNotOptimize so the parse result counts as used.
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_SimdjsonDomParse);

void BM_Serialize(benchmark::State& state) {
  JsonDocument doc;
  // The document is parsed in kRaw mode before timing, so each iteration times Serialize alone.
  if (!doc.Parse(kFrame, ParseMode::kRaw)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(doc.Serialize());
  // Bytes processed use the input frame's size, not the size of the serialized output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_Serialize);

void BM_SerializeDecoded(benchmark::State& state) {
  JsonDocument doc;
  // As BM_Serialize, but the document was parsed in kDecode mode; the pair compares serializing
  // from the two parse modes.
  if (!doc.Parse(kFrame, ParseMode::kDecode)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(doc.Serialize());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_SerializeDecoded);

}  // namespace
