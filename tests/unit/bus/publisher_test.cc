/*
 * Tests Publisher against a throwaway redis-server with key prefix "pt": each Publish appends a
 * frame to pt:events:<appid> and answers its callback with a PublishResult. A non-empty event id
 * is marked under pt:seen:<appid>:<id>, so a repeat is answered kDuplicate. A failed append must
 * leave that mark unset so a later retry can still succeed. PublishAndWait turns the callback into
 * a blocking call, while other tests collect callbacks, log lines and alert lines behind a mutex.
 * The last test fills Redis to its memory limit and drains it with a Consumer.
 */
#include "bus/publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "bus/consumer.h"
#include "eventually.h"
#include "redis_server.h"
#include "support/strings.h"

namespace ruda::bus {
namespace {

PublishResult PublishAndWait(Publisher& publisher, const std::string& appid,
                             const std::string& event_id, const std::string& frame) {
  // The promise is held by a shared pointer so the callback can capture it by copy; the 10 s wait
  // only reports a missing answer, and get() below still blocks for it.
  auto promise = std::make_shared<std::promise<PublishResult>>();
  auto future = promise->get_future();
  EXPECT_TRUE(publisher.Publish(appid, event_id, frame,
                                [promise](PublishResult result) { promise->set_value(result); }));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::RedisAvailable()) GTEST_SKIP() << "redis-server is not installed";
    redis_ = std::make_unique<test_support::RedisServer>();
    options_.address = redis_->address("pt");
  }
  // Opens its own connection each call, so it reads Redis directly rather than through the
  // publisher.
  long long Length(const std::string& key) {
    Connection connection(options_.address);
    return IntegerOf(connection.Command({"XLEN", key}).get());
  }
  std::unique_ptr<test_support::RedisServer> redis_;
  BusOptions options_;
  // Filled only by the log and alert callbacks of the tests that pass them.
  std::vector<std::string> lines_;
};

TEST_F(PublisherTest, AnEventIdIsAppendedOnceAndAFrameWithoutIdEveryTime) {
  Publisher publisher(PublisherOptions{.bus = options_});
  EXPECT_EQ(PublishAndWait(publisher, "101", "E1", "{\"op\":0}"), PublishResult::kAppended);
  EXPECT_EQ(PublishAndWait(publisher, "101", "E1", "{\"op\":0}"), PublishResult::kDuplicate);
  // The same id for another bot is another event.
  EXPECT_EQ(PublishAndWait(publisher, "102", "E1", "{\"op\":0}"), PublishResult::kAppended);
  // An empty id is never deduplicated: the same frame published twice gives two entries.
  EXPECT_EQ(PublishAndWait(publisher, "101", "", "{\"op\":0,\"n\":1}"), PublishResult::kAppended);
  EXPECT_EQ(PublishAndWait(publisher, "101", "", "{\"op\":0,\"n\":1}"), PublishResult::kAppended);
  // Bot 101 holds E1 and both id-less frames; bot 102 holds only its E1.
  EXPECT_EQ(Length("pt:events:101"), 3);
  EXPECT_EQ(Length("pt:events:102"), 1);
  Connection connection(options_.address);
  // A TTL above 500 s shows the seen mark is set with an expiry rather than kept without one.
  EXPECT_GT(IntegerOf(connection.Command({"TTL", "pt:seen:101:E1"}).get()), 500);
  const PublisherStats stats = publisher.stats();
  // Four appends: E1 for both bots and the two id-less frames.
  EXPECT_EQ(stats.appended, 4u);
  EXPECT_EQ(stats.duplicates, 1u);
}

TEST_F(PublisherTest, WithRedisGoneTheAnswerIsUnavailableAndTheIdIsNotSpent) {
  std::mutex lock;
  Publisher publisher(PublisherOptions{.bus = options_, .log = [&](std::string line) {
                                         std::lock_guard guard(lock);
                                         lines_.push_back(std::move(line));
                                       }});
  redis_->Stop();
  EXPECT_EQ(PublishAndWait(publisher, "101", "E9", "{}"), PublishResult::kUnavailable);
  // The second refusal adds no log line; only the change to unavailable and the change back are
  // logged.
  EXPECT_EQ(PublishAndWait(publisher, "101", "E9", "{}"), PublishResult::kUnavailable);
  ASSERT_TRUE(redis_->Start());
  // The platform's retry of the refused callback goes through, once.
  EXPECT_EQ(PublishAndWait(publisher, "101", "E9", "{}"), PublishResult::kAppended);
  EXPECT_EQ(PublishAndWait(publisher, "101", "E9", "{}"), PublishResult::kDuplicate);
  std::lock_guard guard(lock);
  ASSERT_EQ(lines_.size(), 2u) << "one line when Redis went away, one when it came back";
  EXPECT_NE(lines_[0].find("不可用"), std::string::npos);
  EXPECT_NE(lines_[1].find("恢复"), std::string::npos);
}

TEST_F(PublisherTest, AFailedAppendLeavesTheIdUnseen) {
  // A key of the wrong type in the stream's place makes XADD fail inside the script.
  Connection connection(options_.address);
  connection.Command({"SET", "pt:events:101", "not a stream"});
  Publisher publisher(PublisherOptions{.bus = options_});
  EXPECT_EQ(PublishAndWait(publisher, "101", "E5", "{}"), PublishResult::kUnavailable);
  // The seen mark is absent, so the same id appends once the blocking key is removed.
  EXPECT_EQ(IntegerOf(connection.Command({"EXISTS", "pt:seen:101:E5"}).get()), 0);
  connection.Command({"DEL", "pt:events:101"});
  EXPECT_EQ(PublishAndWait(publisher, "101", "E5", "{}"), PublishResult::kAppended);
}

// Callbacks queued together are appended by one call; each still gets its own outcome, and one
// that Redis refuses spends neither its id nor its neighbours'.
TEST_F(PublisherTest, ABatchAnswersEachCallbackForItself) {
  // pt:events:666 is a plain string key, so every append for bot 666 fails while those for 101 go
  // through in the same batches.
  Connection connection(options_.address);
  connection.Command({"SET", "pt:events:666", "not a stream"});
  Publisher publisher(PublisherOptions{.bus = options_});
  std::mutex lock;
  std::map<std::string, std::vector<PublishResult>> results;
  // Counted atomically because callbacks may run while the test thread polls; sent is only touched
  // on this thread.
  std::atomic<int> answered{0};
  int sent = 0;
  auto publish = [&](const std::string& appid, const std::string& id) {
    ++sent;
    ASSERT_TRUE(publisher.Publish(appid, id, "{\"op\":0,\"id\":\"" + id + "\"}",
                                  [&, key = appid + "/" + id](PublishResult result) {
                                    std::lock_guard guard(lock);
                                    results[key].push_back(result);
                                    ++answered;
                                  }));
  };
  // 400 publishes for bot 101 plus 10 for bot 666 (n = 0, 20, …, 180), so sent ends at 410.
  for (int n = 0; n < 200; ++n) {
    publish("101", "E" + std::to_string(n));
    publish("101", "E" + std::to_string(n));  // the platform's retry, on another connection
    if (n % 20 == 0) publish("666", "B" + std::to_string(n));
  }
  ASSERT_TRUE(test_support::Eventually([&] { return answered.load() == sent; }));
  for (int n = 0; n < 200; ++n) {
    std::vector<PublishResult> twice = results["101/E" + std::to_string(n)];
    // The two answers for one id can come in either order; sorted, they must be one kAppended and
    // one kDuplicate.
    std::sort(twice.begin(), twice.end());
    EXPECT_EQ(twice, (std::vector<PublishResult>{PublishResult::kAppended,
                                                 PublishResult::kDuplicate}))
        << n;
  }
  for (int n = 0; n < 200; n += 20) {
    EXPECT_EQ(results["666/B" + std::to_string(n)],
              std::vector<PublishResult>{PublishResult::kUnavailable});
    EXPECT_EQ(IntegerOf(connection.Command({"EXISTS", "pt:seen:666:B" + std::to_string(n)}).get()),
              0);
  }
  // One entry per distinct id: the duplicates and bot 666's refusals added none.
  EXPECT_EQ(Length("pt:events:101"), 200);
}

TEST_F(PublisherTest, AFullRedisIsReportedWithItsTextAndTakesCallbacksOnceTheHostsCaughtUp) {
  Connection admin(options_.address);
  const std::string info(TextOf(admin.Command({"INFO", "memory"}).get()));
  // 12 is the length of "used_memory:", so the parse starts at the byte count.
  const long long used = support::LeadingInteger(info.substr(info.find("used_memory:") + 12));
  // The hosts' group was there before Redis filled up (they were down or behind meanwhile).
  admin.Command({"XGROUP", "CREATE", "pt:events:101", "ruda", "0", "MKSTREAM"});
  // noeviction makes Redis refuse writes with an OOM error instead of evicting keys; the limit
  // leaves 512 KiB (524288 bytes) above current use.
  admin.Command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  admin.Command({"CONFIG", "SET", "maxmemory", std::to_string(used + (512 << 10))});
  std::mutex lock;
  Publisher publisher(PublisherOptions{.bus = options_,
                                       .log = [&](std::string line) {
                                         std::lock_guard guard(lock);
                                         lines_.push_back("log " + line);
                                       },
                                       .alert = [&](std::string line) {
                                         std::lock_guard guard(lock);
                                         lines_.push_back("alert " + line);
                                       }});
  // 8 KiB frames fill the 512 KiB of headroom in about 64 appends, so Redis refuses well within
  // the loop's 1000.
  const std::string frame(8 * 1024, 'f');
  int appended = 0;
  PublishResult result = PublishResult::kAppended;
  for (; appended < 1000; ++appended) {
    result = PublishAndWait(publisher, "101", "F" + std::to_string(appended), frame);
    if (result != PublishResult::kAppended) break;
  }
  ASSERT_EQ(result, PublishResult::kUnavailable) << "Redis never filled up";
  // Twenty more refusals after the first make 21, and the alert must still be raised only once.
  for (int n = 0; n < 20; ++n) {
    EXPECT_EQ(PublishAndWait(publisher, "101", "G" + std::to_string(n), frame),
              PublishResult::kUnavailable);
  }
  {
    std::lock_guard guard(lock);
    int alerts = 0;
    for (const std::string& line : lines_) {
      if (line.starts_with("alert ") && line.find("OOM") != std::string::npos) ++alerts;
    }
    EXPECT_EQ(alerts, 1) << "Redis's own text, once for 21 refusals";
  }
  // A host takes and acknowledges everything; the handled entries are trimmed and there is room.
  Consumer* self = nullptr;
  ConsumerOptions consumer_options;
  consumer_options.bus = options_;
  consumer_options.name = "host";
  consumer_options.appids = [] { return std::vector<std::string>{"101"}; };
  consumer_options.deliver = [&](std::vector<Entry>&& entries) {
    for (const Entry& entry : entries) self->Ack(entry);
  };
  Consumer consumer(std::move(consumer_options));
  self = &consumer;
  consumer.Start();
  bool recovered = false;
  // Retries up to 100 times, 100 ms apart, giving the consumer about ten seconds to acknowledge
  // and trim enough to free room.
  for (int n = 0; n < 100 && !recovered; ++n) {
    recovered = PublishAndWait(publisher, "101", "H" + std::to_string(n), frame) ==
                PublishResult::kAppended;
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(recovered);
  // appended counts the frames Redis took before filling, so a shorter stream shows trimming freed
  // the room.
  EXPECT_LT(Length("pt:events:101"), appended) << "handled entries were trimmed";
  consumer.Stop();
  std::lock_guard guard(lock);
  // The last log line must carry the same marker text checked after the restart above, logged once
  // appends succeed again.
  EXPECT_TRUE(lines_.back().starts_with("log ") && lines_.back().find("恢复") != std::string::npos)
      << lines_.back();
}

}  // namespace
}  // namespace ruda::bus
