/*
 * Runs BusLink against a real redis-server started for each test, skipping the test when Redis is
 * not installed. The fixture builds what the link needs: settings and a run log in a temp
 * directory, a token service and refresher, single-thread receive and event pools, a session, and
 * one web-hook bot record. Frames appended to the stream "bl:events:301" are read by the link,
 * passed through the session and on to an EventHandoff whose delivery blocks until the test calls
 * Open. The test checks that reading stops while delivery is behind and that only delivered
 * entries are acknowledged.
 */
#include "shell/bus_link.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "eventually.h"
#include "redis_server.h"
#include "temp_dir.h"

namespace ruda::shell {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;

// Appid of the only bot record; it also names the stream that Append writes to.
constexpr const char* kAppId = "301";

// A host's bus link against a real Redis, its events going to a delivery the test holds.
class BusLinkTest : public ::testing::Test {
 protected:
  // The initializer list follows declaration order: settings_ uses dir_, run_log_ uses settings_,
  // tokens_ uses both, and refresher_ uses tokens_.
  BusLinkTest()
      : settings_(dir_.path() / "main" / "setting.ini"),
        run_log_(dir_.path(), settings_),
        tokens_(settings_, &run_log_),
        refresher_(tokens_) {
    support::PoolOptions options;
    // One thread in each pool, so a delivery blocked on the gate holds the whole event pool.
    options.min_threads = options.max_threads = 1;
    receive_pool_.Create(options);
    event_pool_.Create(options);
    bots_.Append(std::make_shared<accounts::BotRecord>(kAppId, "secret", accounts::kDomainPublic,
                                                       accounts::kKindWebHook));
  }
  // Open runs first so that no delivery is left waiting on opened_ while the link, the event pool
  // and the refresher are torn down.
  ~BusLinkTest() override {
    Open();
    link_.reset();
    event_pool_.Destroy();
    refresher_.StopAll();
  }

  void SetUp() override {
    if (!test_support::RedisAvailable()) GTEST_SKIP() << "redis-server is not installed";
    redis_ = std::make_unique<test_support::RedisServer>();
    // The link's address comes from the per-test Redis server and the prefix "bl", which is the
    // start of the stream name used in Append.
    options_.address = redis_->address("bl");
  }

  // Frames s = first .. first+count-1, each a private message.
  void Append(int first, int count) {
    // A fresh connection for each call. "*" lets Redis choose each entry id, and the frame's "s"
    // carries the sequence number, so Append(1, 10) writes s = 1..10.
    bus::Connection connection(options_.address);
    for (int s = first; s < first + count; ++s) {
      connection.Command({"XADD", std::string("bl:events:") + kAppId, "*", "appid", kAppId, "frame",
                          R"({"op":0,"s":)" + std::to_string(s) +
                              R"(,"t":"C2C_MESSAGE_CREATE","id":"E","d":{"id":"M","content":"hi",)"
                              R"("author":{"id":"U"}}})"});
    }
  }
  void Open() {
    {
      // open_ is set under the mutex before notify_all, so a delivery that checks the predicate
      // cannot miss the wake-up.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  int Delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  test_support::TempDir dir_;
  support::Settings settings_;
  log::RunLog run_log_;
  accounts::BotTable bots_;
  accounts::TokenService tokens_;
  accounts::TokenRefresher refresher_;
  support::WorkerPool receive_pool_;
  support::WorkerPool event_pool_;
  gateway::WebSocketClient ws_;
  gateway::Session session_{gateway::SessionContext{ws_, bots_, tokens_, refresher_, run_log_,
                                                    settings_, receive_pool_}};
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int delivered_ = 0;
  // Limit 4. Each delivery waits until Open and then counts itself, so delivered_ stays 0 until
  // the test opens the gate.
  EventHandoff handoff_{event_pool_,
                        [this](const gateway::Event&) {
                          std::unique_lock lock(mutex_);
                          opened_.wait(lock, [this] { return open_; });
                          ++delivered_;
                        },
                        /*limit=*/4};
  std::unique_ptr<test_support::RedisServer> redis_;
  bus::BusOptions options_;
  std::unique_ptr<BusLink> link_;
};

TEST_F(BusLinkTest, WhileDeliveryIsBehindTheConsumerWaitsAndAcknowledgesOnlyWhatWasDelivered) {
  Append(1, 10);  // before the group exists: it starts at the beginning of the stream
  link_ = std::make_unique<BusLink>(
      options_, BusLinkParts{bots_, refresher_, session_, handoff_, run_log_});
  // One read, its events counted against the hand-off's bound like a connection's.
  ASSERT_TRUE(Eventually([&] { return handoff_.InFlight() == 10; }));
  // Ten events are in flight against a bound of 4, so the link should be paused. After 300 ms it
  // must still report 10 delivered to the hand-off and 0 acknowledged, with none of the second ten
  // read.
  Append(11, 10);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(link_->stats().delivered, 10u) << "read on while delivery was behind";
  EXPECT_EQ(link_->stats().acked, 0u);
  EXPECT_EQ(Delivered(), 0);

  // Once the gate opens, all 20 entries are delivered and acknowledged, and nothing is left in
  // flight.
  Open();
  ASSERT_TRUE(Eventually([&] { return link_->stats().acked == 20; }));
  EXPECT_EQ(Delivered(), 20);
  EXPECT_EQ(handoff_.InFlight(), 0u);
  // Received through the session: the account's sequence number follows the entries.
  EXPECT_EQ(bots_.Find(1)->last_seq.load(), 20);
}

}  // namespace
}  // namespace ruda::shell
