#include "onebot/id_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "eventually.h"
#include "temp_dir.h"

namespace ruda::onebot {
namespace {

// Runs body in a child process that ends with _exit, so that nothing body leaves open is closed
// (a crash, as far as a map can tell); true when body returned true.
template <typename Body>
bool InChild(Body body) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) _exit(body() ? 0 : 1);
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class IdMapTest : public ::testing::Test {
 protected:
  std::unique_ptr<IdMap> OpenMap(IdMapOptions options = {}) {
    std::string error;
    options.message_lifetime = std::chrono::hours(1);
    options.max_messages = 5;
    options.now = [this] { return now_.load(); };
    auto map = IdMap::Open(file_, error, options);
    EXPECT_NE(map, nullptr) << error;
    return map;
  }

  test_support::TempDir dir_;
  std::filesystem::path file_ = IdMap::FileFor(dir_.path(), "102000001");
  std::atomic<std::int64_t> now_{1'700'000'000};
};

TEST_F(IdMapTest, NumbersAreStableBothWaysAndSurviveAReopen) {
  std::int64_t alice = 0, group = 0, message = 0;
  {
    auto map = OpenMap();
    ASSERT_NE(map, nullptr);
    alice = map->Number(IdKind::kUser, "E4F4AEA3000000000000000000000001");
    EXPECT_EQ(alice, 10001);
    EXPECT_EQ(map->Number(IdKind::kUser, "BOB"), 10002);
    // Kinds count apart: the same text in another kind is another entry.
    group = map->Number(IdKind::kGroup, "BOB");
    EXPECT_EQ(group, 10001);
    message = map->Number(IdKind::kMessage, "ROBOT1.0_kq2Vd8xYzA1bC3dE5fG7hJ9kL!");
    EXPECT_EQ(message, 1);
    EXPECT_EQ(map->Number(IdKind::kUser, "E4F4AEA3000000000000000000000001"), alice);
    EXPECT_EQ(map->Text(IdKind::kUser, alice), "E4F4AEA3000000000000000000000001");
    EXPECT_EQ(map->Text(IdKind::kGroup, 10002), "");
    EXPECT_EQ(map->Number(IdKind::kUser, ""), 0);
    EXPECT_EQ(map->Find(IdKind::kUser, "nobody"), 0);
    EXPECT_EQ(map->Find(IdKind::kUser, "nobody"), 0);  // Find stores nothing
  }
  auto map = OpenMap();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Find(IdKind::kUser, "E4F4AEA3000000000000000000000001"), alice);
  EXPECT_EQ(map->Text(IdKind::kGroup, group), "BOB");
  EXPECT_EQ(map->Text(IdKind::kMessage, message), "ROBOT1.0_kq2Vd8xYzA1bC3dE5fG7hJ9kL!");
  // New texts continue the count.
  EXPECT_EQ(map->Number(IdKind::kUser, "CAROL"), 10003);
  EXPECT_EQ(map->Number(IdKind::kMessage, "m2"), 2);
}

TEST_F(IdMapTest, MessageNumbersExpireByAgeAndCountAndAreNeverReused) {
  auto map = OpenMap();
  ASSERT_NE(map, nullptr);
  const std::int64_t user = map->Number(IdKind::kUser, "U");
  const std::int64_t old = map->Number(IdKind::kMessage, "old");
  now_ += 3000;
  const std::int64_t recent = map->Number(IdKind::kMessage, "recent");
  now_ += 1000;  // "old" is 4000 s old, "recent" 1000 s: only "old" is past the hour
  EXPECT_EQ(map->ExpireMessages(), 1);
  EXPECT_EQ(map->Text(IdKind::kMessage, old), "");
  EXPECT_EQ(map->Text(IdKind::kMessage, recent), "recent");
  EXPECT_EQ(map->Text(IdKind::kUser, user), "U");  // users never expire

  // A message seen again after its number expired gets a new one.
  EXPECT_GT(map->Number(IdKind::kMessage, "old"), recent);

  // Beyond the count of five, the oldest go.
  for (int i = 0; i < 10; ++i) map->Number(IdKind::kMessage, "m" + std::to_string(i));
  map->ExpireMessages();
  int kept = 0;
  for (std::int64_t n = 1; n <= 20; ++n) kept += map->Text(IdKind::kMessage, n).empty() ? 0 : 1;
  EXPECT_EQ(kept, 5);
  EXPECT_EQ(map->Text(IdKind::kMessage, map->Find(IdKind::kMessage, "m9")), "m9");
  EXPECT_EQ(map->Find(IdKind::kMessage, "m0"), 0);

  // Expiry also runs when the map opens.
  now_ += 7200;
  map.reset();
  map = OpenMap();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Find(IdKind::kMessage, "m9"), 0);
}

TEST_F(IdMapTest, ACorruptFileIsAClearErrorAndStaysAsItWas) {
  const std::string garbage(8192, '\x5a');
  {
    std::ofstream out(file_, std::ios::binary);
    out << garbage;
  }
  std::string error;
  EXPECT_EQ(IdMap::Open(file_, error), nullptr);
  EXPECT_NE(error.find(file_.string()), std::string::npos) << error;
  EXPECT_NE(error.find("not a database"), std::string::npos) << error;
  std::ifstream in(file_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);

  error.clear();
  EXPECT_EQ(IdMap::Open(dir_.path() / "missing" / "ids.db", error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(IdMapTest, ThreadsAgreeOnEveryNumber) {
  auto map = OpenMap();
  ASSERT_NE(map, nullptr);
  constexpr int kTexts = 200;
  std::vector<std::vector<std::int64_t>> seen(4, std::vector<std::int64_t>(kTexts));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTexts; ++i) {
        const int which = (i + t * 57) % kTexts;  // each thread starts elsewhere
        seen[t][which] = map->Number(IdKind::kUser, "user" + std::to_string(which));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::int64_t> distinct;
  for (int i = 0; i < kTexts; ++i) {
    distinct.insert(seen[0][i]);
    for (int t = 1; t < 4; ++t) {
      EXPECT_EQ(seen[t][i], seen[0][i]) << i;
    }
    EXPECT_EQ(map->Text(IdKind::kUser, seen[0][i]), "user" + std::to_string(i));
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTexts));
  EXPECT_EQ(map->LastError(), "");
}

TEST_F(IdMapTest, ACrashLosesOnlyUnwrittenEntriesAndNoNumberIsHandedOutTwice) {
  // The child hands out numbers, writes some, and dies without closing the map.
  ASSERT_TRUE(InChild([this] {
    IdMapOptions options;
    options.flush_every = std::chrono::hours(1);  // nothing is written unless asked
    std::string error;
    IdMap* map = IdMap::Open(file_, error, options).release();  // never closed
    return map && map->Number(IdKind::kUser, "written") == 10001 &&
           map->Number(IdKind::kMessage, "written") == 1 && map->Flush() &&
           map->Number(IdKind::kUser, "lost") == 10002 &&
           map->Number(IdKind::kMessage, "lost") == 2;
  }));

  auto map = OpenMap();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Find(IdKind::kUser, "written"), 10001);
  EXPECT_EQ(map->Text(IdKind::kMessage, 1), "written");
  EXPECT_EQ(map->Find(IdKind::kUser, "lost"), 0);
  EXPECT_EQ(map->Text(IdKind::kUser, 10002), "");
  // The lost texts come back with new numbers: the ones the child handed out stay unused.
  EXPECT_GT(map->Number(IdKind::kUser, "lost"), 10002);
  EXPECT_GT(map->Number(IdKind::kMessage, "lost"), 2);
  EXPECT_GT(map->Number(IdKind::kUser, "new"), 10002);
}

TEST_F(IdMapTest, NewEntriesReachTheFileWithoutAFlushAndACleanCloseKeepsNumbersDense) {
  // The child's map writes by itself within flush_every; the child then dies without closing it.
  ASSERT_TRUE(InChild([this] {
    IdMapOptions options;
    options.flush_every = std::chrono::milliseconds(5);
    std::string error;
    IdMap* map = IdMap::Open(file_, error, options).release();  // never closed
    if (!map || map->Number(IdKind::kGroup, "G") != 10001) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  }));
  auto map = OpenMap();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Find(IdKind::kGroup, "G"), 10001);
  const std::int64_t after_crash = map->Number(IdKind::kGroup, "H");
  EXPECT_GT(after_crash, 10001);
  map.reset();
  map = OpenMap();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Number(IdKind::kGroup, "I"), after_crash + 1);
}

TEST_F(IdMapTest, ASmallCacheStillAgreesWithTheFileBothWays) {
  IdMapOptions options;
  options.cache_size = 8;  // entries leave memory long before most are written
  options.reserve_block = 3;
  std::vector<std::vector<std::int64_t>> seen(4, std::vector<std::int64_t>(300));
  {
    auto map = OpenMap(options);
    ASSERT_NE(map, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          const int which = (i * 7 + t * 31) % 300;
          seen[t][which] = map->Number(IdKind::kUser, "u" + std::to_string(which));
          EXPECT_EQ(map->Text(IdKind::kUser, seen[t][which]), "u" + std::to_string(which));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(map->LastError(), "");
  }
  auto map = OpenMap(options);
  ASSERT_NE(map, nullptr);
  std::set<std::int64_t> distinct;
  for (int i = 0; i < 300; ++i) {
    for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << i;
    distinct.insert(seen[0][i]);
    EXPECT_EQ(map->Find(IdKind::kUser, "u" + std::to_string(i)), seen[0][i]);
  }
  EXPECT_EQ(distinct.size(), 300u);
}

}  // namespace
}  // namespace ruda::onebot
