/*
 * Tests the Redis-stream consumer in two layers. EntriesOfRead is fed hand-written XREADGROUP
 * replies through hiredis's reader with no server. The ConsumerTest fixture starts a throwaway
 * redis-server whose keys carry the prefix "ct". Each fixture test appends to ct:events:<appid>
 * with XADD, runs Consumer members with deliver and log callbacks, then checks the group through
 * QueryStatus and the dead-letter stream ct:dead:<appid>. Callbacks may run while the test thread
 * polls, so shared vectors and counters sit behind a mutex and are waited on with Eventually.
 */
#include "bus/consumer.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <mutex>
#include <set>

#include "redis_server.h"

namespace ruda::bus {
namespace {

using namespace std::chrono_literals;

// The entries of one XREADGROUP reply given in the protocol's text.
std::vector<Entry> EntriesOfText(std::string_view resp) {
  // Parses raw RESP text with hiredis's reader, so no server is needed; a reply that is incomplete
  // or fails to parse leaves entries empty.
  redisReader* reader = redisReaderCreate();
  redisReaderFeed(reader, resp.data(), resp.size());
  void* reply = nullptr;
  std::vector<Entry> entries;
  if (redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr) {
    entries = EntriesOfRead(static_cast<redisReply*>(reply));
    freeReplyObject(reply);
  }
  redisReaderFree(reader);
  return entries;
}

// The reply holds two streams. Under ct:events:7, entry 1-0 has both fields and 1-1 has a nil
// field list, the form XREADGROUP gives for a trimmed entry. Entry 1-2 has three field items, so
// appid has no value and falls back to 7 from the stream name. Under ct:events:8, entry 2-0 is a
// bare id with no field list and is dropped too, leaving two entries.
TEST(EntriesOfReadTest, TakesFieldsByNameFallsBackToTheStreamsAppIdAndSkipsTrimmedEntries) {
  const std::vector<Entry> entries = EntriesOfText(
      "*2\r\n"
      "*2\r\n$11\r\nct:events:7\r\n*3\r\n"
      "*2\r\n$3\r\n1-0\r\n*4\r\n$5\r\nframe\r\n$2\r\n{}\r\n$5\r\nappid\r\n$2\r\n42\r\n"
      "*2\r\n$3\r\n1-1\r\n*-1\r\n"
      "*2\r\n$3\r\n1-2\r\n*3\r\n$5\r\nframe\r\n$1\r\nx\r\n$5\r\nappid\r\n"
      "*2\r\n$11\r\nct:events:8\r\n*1\r\n*1\r\n$3\r\n2-0\r\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "1-0");
  EXPECT_EQ(entries[0].appid, "42");
  EXPECT_EQ(entries[0].frame, "{}");
  // A field without its value is no field; the stream names the bot.
  EXPECT_EQ(entries[1].id, "1-2");
  EXPECT_EQ(entries[1].appid, "7");
  EXPECT_EQ(entries[1].frame, "x");
  // A nil reply, an error reply, an array holding an integer and a plain bulk string each yield no
  // entries rather than failing.
  for (std::string_view nothing : {"*-1\r\n", "-NOGROUP gone\r\n", "*1\r\n:5\r\n", "$3\r\nabc\r\n"}) {
    EXPECT_TRUE(EntriesOfText(nothing).empty()) << nothing;
  }
}

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when redis-server is missing; redis_ then stays null and the test
    // body never runs.
    if (!test_support::RedisAvailable()) GTEST_SKIP() << "redis-server is not installed";
    redis_ = std::make_unique<test_support::RedisServer>();
    options_.address = redis_->address("ct");
    // A 150 ms idle time before a claim lets the claim and dead-letter paths run within the tests'
    // time bounds.
    options_.claim_idle = 150ms;
  }
  // Each frame is {"n":i} with i counting from 0 on every call, so two calls for one appid repeat
  // the same frames.
  void Append(const std::string& appid, int count) {
    Connection connection(options_.address);
    for (int i = 0; i < count; ++i) {
      connection.Command({"XADD", "ct:events:" + appid, "*", "appid", appid, "frame",
                          "{\"n\":" + std::to_string(i) + "}"});
    }
  }
  // Polls every 10 ms until done() holds or the deadline passes, then checks once more, so a
  // condition met right at the deadline still counts.
  template <typename F>
  bool Eventually(F done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  std::unique_ptr<test_support::RedisServer> redis_;
  BusOptions options_;
};

TEST_F(ConsumerTest, TwoMembersShareTheStreamAndAcknowledgeEveryEntry) {
  Append("201", 300);  // before any member: the group starts at the beginning of the stream
  std::mutex lock;
  std::multiset<std::string> frames;
  std::vector<std::unique_ptr<Consumer>> members;
  for (const char* name : {"a", "b"}) {
    ConsumerOptions options;
    options.bus = options_;
    options.name = name;
    options.batch = 16;
    options.appids = [] { return std::vector<std::string>{"201"}; };
    // members is indexed inside deliver at delivery time; Start only runs after both members are
    // pushed, so the vector no longer grows while callbacks read it.
    const std::size_t index = members.size();
    options.deliver = [&, index](std::vector<Entry>&& entries) {
      for (const Entry& entry : entries) {
        {
          std::lock_guard guard(lock);
          frames.insert(entry.frame);
        }
        members[index]->Ack(entry);
      }
    };
    members.push_back(std::make_unique<Consumer>(std::move(options)));
  }
  for (auto& member : members) member->Start();
  // Frames n 0 to 199 repeat those of the first 300, giving 500 entries but only 300 distinct
  // frames.
  Append("201", 200);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    // The multiset counts repeats, so reaching 500 means every entry was delivered; a redelivery
    // would push past it and fail the exact check below.
    return frames.size() >= 500;
  }));
  for (auto& member : members) member->Stop();
  std::lock_guard guard(lock);
  EXPECT_EQ(frames.size(), 500u);
  EXPECT_EQ(std::set<std::string>(frames.begin(), frames.end()).size(), 300u)
      << "each of the 300 distinct frames at least once";
  std::string error;
  const auto status = QueryStatus(options_, {"201"}, &error);
  ASSERT_TRUE(status) << error;
  // Length may be below 500 because handled entries can already be trimmed; pending 0 means every
  // entry was acknowledged.
  EXPECT_LE((*status)[0].length, 500);
  EXPECT_EQ((*status)[0].pending, 0);
  EXPECT_EQ((*status)[0].consumers, 0) << "both left the group at their clean stop";
  EXPECT_EQ(members[0]->stats().acked + members[1]->stats().acked, 500u);
}

TEST_F(ConsumerTest, AnEntryEveryTakerDiesOnIsClaimedThenDeadLettered) {
  Append("202", 1);
  std::mutex lock;
  int deliveries = 0;
  std::vector<std::string> lines;
  auto member = [&](int n) {
    ConsumerOptions options;
    options.bus = options_;
    options.name = "dies-" + std::to_string(n);
    options.appids = [] { return std::vector<std::string>{"202"}; };
    options.deliver = [&](std::vector<Entry>&& entries) {
      std::lock_guard guard(lock);
      deliveries += static_cast<int>(entries.size());  // and never acknowledged
    };
    options.log = [&](std::string line) {
      std::lock_guard guard(lock);
      lines.push_back(std::move(line));
    };
    return std::make_unique<Consumer>(std::move(options));
  };
  // Each member takes the entry and goes away without acknowledging it (a host the frame kills).
  for (int n = 1; n <= kMaxDeliveries; ++n) {
    auto taker = member(n);
    taker->Start();
    // Waiting for delivery n before stopping makes each taker hold the entry once; the next member
    // can get it only by claiming it after claim_idle.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard guard(lock);
      return deliveries == n;
    })) << n;
    taker->Stop(0ms);
  }
  // This member is the entry's kMaxDeliveries + 1th taker, so instead of delivering it again the
  // consumer dead-letters it, leaving deliveries at kMaxDeliveries.
  auto last = member(kMaxDeliveries + 1);
  last->Start();
  std::string error;
  ASSERT_TRUE(Eventually([&] {
    const auto status = QueryStatus(options_, {"202"}, &error);
    return status && (*status)[0].dead_letters == 1;
  }));
  last->Stop(0ms);
  const auto status = QueryStatus(options_, {"202"}, &error);
  ASSERT_TRUE(status) << error;
  EXPECT_EQ((*status)[0].pending, 0) << "the dead letter is acknowledged in its stream";
  // The first taker read the entry fresh, so only the later kMaxDeliveries - 1 takes count as
  // claims.
  EXPECT_EQ((*status)[0].claims, kMaxDeliveries - 1);
  std::lock_guard guard(lock);
  EXPECT_EQ(deliveries, kMaxDeliveries);
  bool logged = false;
  // Looks for the expected marker text in any logged line.
  for (const std::string& line : lines) logged |= line.find("死信") != std::string::npos;
  EXPECT_TRUE(logged);
  Connection connection(options_.address);
  // The dead-lettered copy goes to the separate stream ct:dead:202, which must hold exactly this
  // one entry.
  Reply dead = connection.Command({"XRANGE", "ct:dead:202", "-", "+"});
  ASSERT_EQ(SizeOf(dead.get()), 1u);
}

TEST_F(ConsumerTest, EntriesAMemberStillHoldsPastTheIdleTimeAreNotDeliveredAgain) {
  Append("203", 20);
  std::mutex lock;
  std::vector<Entry> held;
  int deliveries = 0;
  ConsumerOptions options;
  options.bus = options_;
  options.name = "slow";
  options.appids = [] { return std::vector<std::string>{"203"}; };
  options.deliver = [&](std::vector<Entry>&& entries) {
    std::lock_guard guard(lock);
    deliveries += static_cast<int>(entries.size());
    for (Entry& entry : entries) held.push_back(std::move(entry));
  };
  Consumer consumer(std::move(options));
  consumer.Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return deliveries == 20;
  }));
  // Plug-ins behind: held for many idle times, with a claim every quarter of one.
  std::this_thread::sleep_for(options_.claim_idle * 6);
  std::vector<Entry> done;
  {
    std::lock_guard guard(lock);
    // Moves the entries out under the lock so the Ack calls below run without holding it.
    done.swap(held);
  }
  for (const Entry& entry : done) consumer.Ack(entry);
  std::string error;
  ASSERT_TRUE(Eventually([&] {
    const auto status = QueryStatus(options_, {"203"}, &error);
    return status && (*status)[0].pending == 0;
  }));
  consumer.Stop();
  std::lock_guard guard(lock);
  EXPECT_EQ(deliveries, 20) << "each once";
  EXPECT_EQ(consumer.stats().claimed, 0u);
  const auto status = QueryStatus(options_, {"203"}, &error);
  ASSERT_TRUE(status) << error;
  EXPECT_EQ((*status)[0].dead_letters, 0);
}

TEST_F(ConsumerTest, RedisComingBackIsRejoinedAndNothingAcknowledgedIsLost) {
  std::mutex lock;
  std::set<std::string> frames;
  Consumer* self = nullptr;
  ConsumerOptions options;
  options.bus = options_;
  options.name = "m";
  options.appids = [] { return std::vector<std::string>{"203"}; };
  options.deliver = [&](std::vector<Entry>&& entries) {
    for (const Entry& entry : entries) {
      {
        std::lock_guard guard(lock);
        frames.insert(entry.frame);
      }
      self->Ack(entry);
    }
  };
  auto consumer = std::make_unique<Consumer>(std::move(options));
  // self is set before Start, and deliver only runs once the consumer is started, so the callback
  // never sees it null.
  self = consumer.get();
  consumer->Start();
  Append("203", 10);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return frames.size() == 10;
  }));
  // Stops and restarts the same server; the consumer is not restarted, so the five entries added
  // afterward reach it only if it rejoins on its own.
  redis_->Stop();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(redis_->Start());
  Connection connection(options_.address);
  EXPECT_EQ(IntegerOf(connection.Command({"XLEN", "ct:events:203"}).get()), 10)
      << "appended entries survive the restart";
  for (int i = 10; i < 15; ++i) {
    connection.Command({"XADD", "ct:events:203", "*", "appid", "203", "frame",
                        "{\"n\":" + std::to_string(i) + "}"});
  }
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    // frames is a set, so 15 means the new frames n 10 to 14 arrived; a redelivered old frame
    // would not raise the count.
    return frames.size() == 15;
  }));
  consumer->Stop();
  std::string error;
  EXPECT_EQ((*QueryStatus(options_, {"203"}, &error))[0].pending, 0) << error;
}

TEST_F(ConsumerTest, HandledEntriesAreTrimmedAndAMemberHoldingEntriesStaysInTheGroup) {
  Append("204", 10);
  std::mutex lock;
  std::vector<Entry> held;
  std::vector<std::string> lines;
  ConsumerOptions options;
  options.bus = options_;
  options.name = "holder";
  options.batch = 4;
  options.in_flight_limit = 4;  // no more reads while 4 are held
  options.appids = [] { return std::vector<std::string>{"204"}; };
  options.deliver = [&](std::vector<Entry>&& entries) {
    std::lock_guard guard(lock);
    for (Entry& entry : entries) held.push_back(std::move(entry));
  };
  options.log = [&](std::string line) {
    std::lock_guard guard(lock);
    lines.push_back(std::move(line));
  };
  Consumer consumer(std::move(options));
  consumer.Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return held.size() == 4;
  }));
  // Two of the four acknowledged, so four more are read: two handled, six held, two unread.
  consumer.Ack(held[0]);
  consumer.Ack(held[1]);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    // held is never shrunk, so its size counts deliveries: 8 means four more were read after the
    // two acknowledgements.
    return held.size() == 8;
  }));
  std::string error;
  ASSERT_TRUE(Eventually([&] {
    const auto status = QueryStatus(options_, {"204"}, &error);
    // 10 appended minus the 2 acknowledged gives a length of 8.
    return status && (*status)[0].length == 8;
  })) << "the two handled entries are trimmed";
  std::this_thread::sleep_for(1500ms);  // another trim or two: nothing pending or unread goes
  auto status = QueryStatus(options_, {"204"}, &error);
  ASSERT_TRUE(status) << error;
  EXPECT_EQ((*status)[0].length, 8);
  EXPECT_EQ((*status)[0].pending, 6);
  ASSERT_EQ((*status)[0].members.size(), 1u);
  EXPECT_EQ((*status)[0].members[0].name, "holder");
  EXPECT_EQ((*status)[0].members[0].pending, 6);
  EXPECT_LT((*status)[0].members[0].idle_ms, 60000);
  // Stops while six entries are still unacknowledged; the member is left in the group rather than
  // removed, and a log line says so.
  consumer.Stop(0ms);
  status = QueryStatus(options_, {"204"}, &error);
  ASSERT_TRUE(status) << error;
  EXPECT_EQ((*status)[0].consumers, 1) << "its six entries stay claimable";
  EXPECT_EQ((*status)[0].pending, 6);
  std::lock_guard guard(lock);
  bool stayed = false;
  for (const std::string& line : lines) stayed |= line.find("仍有未确认的事件") != std::string::npos;
  EXPECT_TRUE(stayed);
}

TEST_F(ConsumerTest, AnEntryLargerThanTheBoundIsDeadLetteredWithoutBeingRead) {
  Connection connection(options_.address);
  connection.Command({"XADD", "ct:events:205", "*", "appid", "205", "frame", "{\"n\":0}"});
  connection.Command(
      {"XADD", "ct:events:205", "*", "appid", "205", "frame", std::string(64 * 1024, 'x')});
  connection.Command({"XADD", "ct:events:205", "*", "appid", "205", "frame", "{\"n\":2}"});
  std::mutex lock;
  std::vector<std::string> frames;
  std::vector<std::string> lines;
  Consumer* self = nullptr;
  ConsumerOptions options;
  options.bus = options_;
  options.name = "m";
  // A 16 KiB bound against the 64 KiB second frame; the first and third frames stay well under it.
  options.max_entry_bytes = 16 * 1024;
  options.appids = [] { return std::vector<std::string>{"205"}; };
  options.deliver = [&](std::vector<Entry>&& entries) {
    for (const Entry& entry : entries) {
      {
        std::lock_guard guard(lock);
        frames.push_back(entry.frame);
      }
      self->Ack(entry);
    }
  };
  options.log = [&](std::string line) {
    std::lock_guard guard(lock);
    lines.push_back(std::move(line));
  };
  Consumer consumer(std::move(options));
  self = &consumer;
  consumer.Start();
  std::string error;
  ASSERT_TRUE(Eventually([&] {
    const auto status = QueryStatus(options_, {"205"}, &error);
    // One dead letter with nothing pending means the oversized entry was copied out and
    // acknowledged in its stream.
    return status && (*status)[0].dead_letters == 1 && (*status)[0].pending == 0;
  }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return frames.size() == 2;
  }));
  consumer.Stop();
  EXPECT_EQ(consumer.stats().dead_letters, 1u);
  std::lock_guard guard(lock);
  // The big frame never reaches deliver, and the other two arrive in stream order.
  EXPECT_EQ(frames, (std::vector<std::string>{"{\"n\":0}", "{\"n\":2}"}));
  bool logged = false;
  // 65549 is the 65536 frame bytes plus the 13 bytes of "appid", "205" and "frame", so the logged
  // size counts field names and values together.
  for (const std::string& line : lines) logged |= line.find("65549 字节") != std::string::npos;
  EXPECT_TRUE(logged) << "the line names its size";
  Reply dead = connection.Command({"XRANGE", "ct:dead:205", "-", "+"});
  ASSERT_EQ(SizeOf(dead.get()), 1u);
}

}  // namespace
}  // namespace ruda::bus
