// The cost of one hand-off to a worker pool sized as the Host sizes its receive and event pools
// (5 to 10 threads): a stream of no-op tasks from one poster, and one task at a time (post, then
// wait until it ran), which is what a lightly loaded receive path sees per frame.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "support/pool.h"

namespace {

using ruda::support::PoolOptions;
using ruda::support::WorkerPool;

WorkerPool& HostSizedPool() {
  static WorkerPool* pool = [] {
    auto* made = new WorkerPool();  // left alive: workers may still be finishing at exit
    PoolOptions options;
    options.min_threads = 5;
    options.max_threads = 10;
    options.name = "bench";
    made->Create(options);
    return made;
  }();
  return *pool;
}

void WaitFor(const std::atomic<std::int64_t>& counter, std::int64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// Tasks posted back to back; the time includes running the last of them.
void BM_PostStream(benchmark::State& state) {
  WorkerPool& pool = HostSizedPool();
  std::atomic<std::int64_t> ran{0};
  std::int64_t posted = 0;
  for (auto _ : state) {
    pool.Post([&ran] { ran.fetch_add(1, std::memory_order_release); });
    ++posted;
  }
  WaitFor(ran, posted);
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_PostStream)->UseRealTime();

// One task in flight: post, then wait until it has run.
void BM_PostRoundTrip(benchmark::State& state) {
  WorkerPool& pool = HostSizedPool();
  std::atomic<std::int64_t> ran{0};
  std::int64_t posted = 0;
  for (auto _ : state) {
    pool.Post([&ran] { ran.fetch_add(1, std::memory_order_release); });
    WaitFor(ran, ++posted);
  }
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_PostRoundTrip)->UseRealTime();

}  // namespace
