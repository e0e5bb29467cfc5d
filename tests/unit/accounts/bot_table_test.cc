#include "accounts/bot_table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ruda::accounts {
namespace {

BotPtr Record(std::string appid) {
  return std::make_shared<BotRecord>(std::move(appid), "s", 1, 0);
}

TEST(BotTableTest, RemovalMovesTheRestForwardAndRenumbersThem) {
  BotTable table;
  const BotPtr a = Record("a"), b = Record("b"), c = Record("c");
  EXPECT_EQ(table.Append(a), 1);
  EXPECT_EQ(table.Append(b), 2);
  EXPECT_EQ(table.Append(c), 3);
  EXPECT_TRUE(table.Remove(1));
  EXPECT_EQ(a->bot_number, 0);
  EXPECT_EQ(b->bot_number, 1);
  EXPECT_EQ(c->bot_number, 2);
  EXPECT_EQ(table.Find(2), c);
  EXPECT_FALSE(table.Remove(3));
  EXPECT_FALSE(table.Remove(0));

  // By identity, wherever the record stands now.
  EXPECT_TRUE(table.RemoveById(c->id));
  EXPECT_EQ(c->bot_number, 0);
  EXPECT_FALSE(table.RemoveById(c->id));
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(table.FindById(b->id), b);
}

TEST(BotTableTest, AppendIfAbsentAddsEachAppIdOnceUnderConcurrency) {
  BotTable table;
  std::vector<std::thread> threads;
  std::atomic<int> appended{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (table.AppendIfAbsent(Record("id" + std::to_string(i))) != 0) ++appended;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(appended, 50);
  EXPECT_EQ(table.Count(), 50);
  for (int n = 1; n <= 50; ++n) EXPECT_EQ(table.Find(n)->bot_number, n);
}

}  // namespace
}  // namespace ruda::accounts
