#include "plugins/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace ruda::plugins {
namespace {

TEST(RegistryTest, JsonHasTheMembersInOrderAndNullForMissingPlugins) {
  Registry registry;
  registry.rows.push_back({"lost", nullptr});
  auto entry = std::make_shared<PluginEntry>();
  entry->module.handle = reinterpret_cast<void*>(0x1234);
  entry->name = "回声";
  entry->ver = "1.0";
  entry->author = "ruda \"team\"";
  entry->text = "";
  entry->enabled = true;
  registry.rows.push_back({"回声", entry});
  auto second = std::make_shared<PluginEntry>(*entry);
  second->module.handle = nullptr;
  second->enabled = false;
  second->reload = 2;
  registry.rows.push_back({"x", second});

  EXPECT_EQ(
      registry.ToJson(),
      "{\"plugin\":[null,"
      "{\"address\":\"4660\",\"name\":\"回声\",\"ver\":\"1.0\",\"author\":\"ruda \\\"team\\\"\","
      "\"text\":\"\",\"op\":\"启用\"},"
      "{\"address\":\"0\",\"name\":\"回声\",\"ver\":\"1.0\",\"author\":\"ruda \\\"team\\\"\","
      "\"text\":\"\",\"op\":\"禁用\",\"reload\":\"2\"}]}");
  EXPECT_EQ(Registry().ToJson(), "{\"plugin\":[]}");
  EXPECT_EQ(registry.Entry(0), nullptr);
  EXPECT_EQ(registry.Entry(1), entry.get());
  EXPECT_EQ(registry.Entry(3), nullptr);
}

TEST(RegistryCellTest, ReadersKeepTheirSnapshotWhileItIsReplaced) {
  RegistryCell cell;
  ASSERT_NE(cell.Load(), nullptr);
  EXPECT_TRUE(cell.Load()->rows.empty());

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      auto next = std::make_shared<Registry>();
      next->rows.resize(static_cast<std::size_t>(i % 5));
      cell.Store(std::move(next));
    }
    stop = true;
  });
  // Under AddressSanitizer a snapshot freed while read would show here.
  while (!stop) {
    const RegistrySnapshot snapshot = cell.Load();
    if (snapshot->rows.size() >= 5) {
      ADD_FAILURE() << "a snapshot that was never stored";
      break;
    }
  }
  writer.join();
  EXPECT_EQ(cell.Load()->rows.size(), 4u);  // the last one stored: 1999 % 5
  cell.Store(nullptr);
  ASSERT_NE(cell.Load(), nullptr);
  EXPECT_TRUE(cell.Load()->rows.empty());
}

// Load answers from the thread's memory of its last snapshot: a Store on any thread is seen by
// the next Load, two cells never answer for each other, and a replaced snapshot is not kept alive.
TEST(RegistryCellTest, LoadSeesEveryStoreAndKeepsNoOldSnapshotAlive) {
  RegistryCell first, second;
  auto one = std::make_shared<Registry>();
  one->rows.resize(1);
  first.Store(one);
  const std::weak_ptr<const Registry> old = one;
  one.reset();
  EXPECT_EQ(first.Load()->rows.size(), 1u);
  EXPECT_TRUE(second.Load()->rows.empty());
  EXPECT_EQ(first.Load()->rows.size(), 1u);
  std::thread([&] {
    auto two = std::make_shared<Registry>();
    two->rows.resize(2);
    first.Store(std::move(two));
  }).join();
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(first.Load()->rows.size(), 2u);
  EXPECT_TRUE(second.Load()->rows.empty());
}

TEST(ExportGateTest, CloseStopsNewCallsAndWaitsForRunningOnesUpToTheDeadline) {
  using Clock = std::chrono::steady_clock;
  ExportGate gate;
  ASSERT_TRUE(gate.Enter());
  // One call still running: the close gives up at its deadline, and no new call starts.
  EXPECT_FALSE(gate.Close(Clock::now() + std::chrono::milliseconds(20)));
  EXPECT_FALSE(gate.Enter());
  EXPECT_EQ(gate.running.load(), 1);
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.Leave();
  });
  EXPECT_TRUE(gate.Close(Clock::now() + std::chrono::seconds(10)));
  finisher.join();
  EXPECT_EQ(gate.running.load(), 0);
}

}  // namespace
}  // namespace ruda::plugins
