// Sequential small OpenAPI-like POSTs over HTTPS to the loopback fake platform, on a kept
// connection and on a new connection per request. Compare the two times per request.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "fake_platform.h"
#include "net/http_request.h"

namespace {

ruda::fake::FakePlatform& Platform() {
  static const std::unique_ptr<ruda::fake::FakePlatform> platform = [] {
    auto fake =
        std::make_unique<ruda::fake::FakePlatform>(ruda::fake::FakePlatformOptions{.tls = true});
    fake->SetReply("POST", "/v2/groups/G/messages", {200, R"({"id":"1"})", {}});
    return fake;
  }();
  return *platform;
}

void SmallPosts(benchmark::State& state, bool reuse) {
  ruda::fake::FakePlatform& fake = Platform();
  ruda::net::HttpRequest request;
  request.url = fake.base_url() + "v2/groups/G/messages";
  request.method = 1;
  request.headers = "Authorization:QQBot token\r\nX-Union-Appid:1\r\nContent-Type:application/json";
  request.byte_body = R"({"content":"hello","msg_type":0,"msg_id":"x","msg_seq":1})";
  request.ca_file = fake.ca_file();
  request.reuse_connection = reuse;
  int failures = 0;
  for (auto _ : state) {
    const ruda::net::HttpResponse response = ruda::net::Perform(request);
    if (response.body.empty()) ++failures;
    benchmark::DoNotOptimize(response.body.data());
    fake.ClearRequests();  // keeps the fake's record from growing over the run
  }
  if (failures > 0) state.SkipWithError("requests failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_HttpsPostReused(benchmark::State& state) { SmallPosts(state, true); }
void BM_HttpsPostFreshConnection(benchmark::State& state) { SmallPosts(state, false); }

BENCHMARK(BM_HttpsPostReused)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpsPostFreshConnection)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
