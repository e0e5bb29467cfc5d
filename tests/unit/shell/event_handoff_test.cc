#include "shell/event_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "eventually.h"

namespace ruda::shell {
namespace {

TEST(EventHandoffTest, ADeliveryThatThrowsIsReportedAndTheRestOfTheBatchGoesOn) {
  support::WorkerPool pool;
  ASSERT_TRUE(pool.Create());
  std::atomic<int> delivered{0};
  std::mutex lock;
  std::vector<std::string> faults;
  EventHandoff handoff(
      pool,
      [&](const gateway::Event&) {
        if (delivered.fetch_add(1) == 0) throw std::runtime_error("decoder state lost");
      },
      [&](std::string line) {
        std::lock_guard guard(lock);
        faults.push_back(std::move(line));
      });
  auto batch = std::make_unique<gateway::EventBatch>();
  batch->Add();
  batch->Add();
  EXPECT_TRUE(handoff.Pass(batch, nullptr));
  ASSERT_TRUE(test_support::Eventually([&] { return handoff.InFlight() == 0; }));
  EXPECT_EQ(delivered.load(), 2);
  std::lock_guard guard(lock);
  EXPECT_EQ(faults, std::vector<std::string>{"事件分发出错：decoder state lost"});
  pool.Destroy();
}

}  // namespace
}  // namespace ruda::shell
