#include "accounts/bot_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

// FindById answers from the thread's memory while the table is unchanged: every change, on this
// thread or another, is seen by the next lookup, and two tables never answer for each other.
TEST(BotTableTest, FindByIdFollowsEveryChangeOfTheTable) {
  BotTable table;
  const BotPtr a = Record("a"), b = Record("b");
  table.Append(a);
  table.Append(b);
  EXPECT_EQ(table.FindById(a->id), a);
  EXPECT_EQ(table.FindById(a->id), a);
  std::thread([&] { EXPECT_TRUE(table.RemoveById(a->id)); }).join();
  EXPECT_EQ(table.FindById(a->id), nullptr);
  EXPECT_EQ(table.FindById(b->id), b);
  EXPECT_TRUE(table.Remove(1));
  EXPECT_EQ(table.FindById(b->id), nullptr);
  table.Append(a);
  EXPECT_EQ(table.FindById(a->id), a);

  BotTable other;
  EXPECT_EQ(other.FindById(a->id), nullptr);
  other.Append(b);
  EXPECT_EQ(other.FindById(b->id), b);
  EXPECT_EQ(table.FindById(b->id), nullptr);
  EXPECT_EQ(table.FindById(a->id), a);

  // The thread's memory does not keep a removed record alive.
  BotPtr c = Record("c");
  const std::uint64_t c_id = c->id;
  const std::weak_ptr<BotRecord> gone = c;
  table.Append(std::move(c));
  EXPECT_NE(table.FindById(c_id), nullptr);
  EXPECT_TRUE(table.RemoveById(c_id));
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(table.FindById(c_id), nullptr);
}

// Readers on several threads while another adds and removes the record: once RemoveById has
// returned, no reader that starts afterwards finds it.
TEST(BotTableTest, NoLookupFindsARecordAfterItsRemovalReturned) {
  BotTable table;
  const BotPtr stays = Record("stays");
  table.Append(stays);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> removed_id{0};  // set after RemoveById returned
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  std::vector<BotPtr> records;
  for (int i = 0; i < 200; ++i) records.push_back(Record("r" + std::to_string(i)));
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::uint64_t id = removed_id.load();
        if (id != 0 && table.FindById(id) != nullptr) ++stale;
        if (table.FindById(stays->id) != stays) ++stale;
      }
    });
  }
  for (const BotPtr& record : records) {
    table.Append(record);
    EXPECT_EQ(table.FindById(record->id), record);
    EXPECT_TRUE(table.RemoveById(record->id));
    removed_id = record->id;
    std::this_thread::yield();
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(stale, 0);
}

// A text copy may be kept while the version stands; every replacement moves it.
TEST(BotRecordTest, TextVersionMovesWithEveryReplacedText) {
  const BotPtr record = Record("a");
  const std::uint64_t before = record->TextVersion();
  record->SetText(BotText::kUserId, "U1");
  const std::uint64_t after_user = record->TextVersion();
  EXPECT_NE(after_user, before);
  record->SetText(BotText::kToken, "t");
  EXPECT_NE(record->TextVersion(), after_user);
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
