// End to end over the Redis bus: WebHook receivers and hosts as real processes, a real
// redis-server, the fake platform and the probe plug-in. Signed callbacks (some sent twice) go in
// through three receivers; three hosts consume them as one group; one host is killed with SIGKILL
// while it holds unacknowledged entries; Redis is restarted while callbacks keep coming.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "bus/consumer.h"
#include "fake_platform.h"
#include "platform_run.h"
#include "program.h"
#include "redis_server.h"
#include "support/json.h"
#include "webhook_client.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppId = "3201";
constexpr const char* kSecret = "bus-secret-3201";
constexpr const char* kRetry = R"({"op":12,"d":1})";
constexpr const char* kAck = R"({"op":12,"d":0})";
// Callbacks of the main run.
constexpr int kEvents = 10000;
constexpr int kClaimIdleSeconds = 2;

std::string Frame(int n) {
  const std::string id = std::to_string(n);
  return R"({"op":0,"id":"GROUP_AT_MESSAGE_CREATE:bus)" + id +
         R"(","s":1,"t":"GROUP_AT_MESSAGE_CREATE","d":{"id":"BM)" + id +
         R"(","content":" 总线 ","author":{"id":"A1","member_openid":"A1"},)"
         R"("group_id":"GRP1","group_openid":"GRP1"}})";
}

template <typename F>
bool Eventually(F done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Deliveries of group messages recorded by one probe, by message number.
std::map<int, int> Deliveries(const fs::path& probe_file) {
  std::map<int, int> seen;
  std::ifstream in(probe_file);
  static const std::regex kMessage("\"BM([0-9]+)\"");
  for (std::string line; std::getline(in, line);) {
    if (line.find("Bee_收到群聊消息") == std::string::npos) continue;
    std::smatch match;
    if (std::regex_search(line, match, kMessage)) ++seen[std::stoi(match[1])];
  }
  return seen;
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::RedisAvailable()) GTEST_SKIP() << "redis-server is not installed";
    redis_ = std::make_unique<test_support::RedisServer>();
    ::setenv("RUDA_KEEPALIVE_MS", "100", 1);
  }
  void TearDown() override {
    for (const char* name :
         {"RUDA_PROBE_FILE", "RUDA_KEEPALIVE_MS", "RUDA_PROBE_COMMANDS", "RUDA_PROBE_BLOCK_MS"}) {
      ::unsetenv(name);
    }
  }

  std::unique_ptr<PlatformRunDir> NewRunDir() {
    auto dir = std::make_unique<PlatformRunDir>(platform_);
    EXPECT_TRUE(dir->AddAccount(kAppId, kSecret, "public", "webhook"));
    EXPECT_TRUE(dir->Set("claim_idle", std::to_string(kClaimIdleSeconds), "bus"));
    return dir;
  }

  // `ruda webhook serve --bus …` on a free port; the port.
  std::uint16_t StartReceiver() {
    auto dir = NewRunDir();
    const std::uint16_t port = test_support::FreePort();
    EXPECT_TRUE(dir->Set("listen", "127.0.0.1:" + std::to_string(port), "webhook"));
    receivers_.push_back(std::make_unique<Program>(std::vector<std::string>{
        "webhook", "serve", "--bus", redis_->url(), "--dir", dir->path().string()}));
    EXPECT_TRUE(receivers_.back()->WaitForLine("listening on"));
    dirs_.push_back(std::move(dir));
    return port;
  }

  // `ruda --headless --bus …` with the probe, which answers every message with one reply.
  void StartHost() {
    auto dir = NewRunDir();
    fs::create_directories(dir->path() / "plugin");
    fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "probe.so",
                  dir->path() / "plugin" / "probe.so");
    const std::string d = dir->path().string();
    ASSERT_EQ(RunCommand({"plugin", "add", d + "/plugin/probe.so", "--dir", d}).status, 0);
    ASSERT_EQ(RunCommand({"plugin", "enable", "probe", "--dir", d}).status, 0);
    probe_files_.push_back(dir->path() / "probe.jsonl");
    ::setenv("RUDA_PROBE_FILE", probe_files_.back().c_str(), 1);
    hosts_.push_back(
        std::make_unique<Program>(dir->HeadlessArgs({"--quiet", "--bus", redis_->url()})));
    ASSERT_TRUE(hosts_.back()->WaitForLine("已加入消费组"));
    host_dirs_.push_back(dir->path());
    dirs_.push_back(std::move(dir));
  }

  // Posts until the receiver acknowledges, as the platform retries; the answers seen.
  std::vector<std::string> PostUntilAcked(std::uint16_t port, int n,
                                          std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> answers;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const test_support::HttpAnswer answer =
          test_support::PostSigned(port, kAppId, kSecret, Frame(n));
      answers.push_back(answer.body);
      if (answer.body == kAck || Clock::now() > deadline) return answers;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::map<int, int> AllDeliveries() const {
    std::map<int, int> all;
    for (const fs::path& file : probe_files_) {
      for (const auto& [n, count] : Deliveries(file)) all[n] += count;
    }
    return all;
  }

  bus::BusOptions Options() const {
    bus::BusOptions options;
    options.address = redis_->address();
    return options;
  }
  bus::StreamStatus Status() const {
    std::string error;
    auto status = bus::QueryStatus(Options(), {kAppId}, &error);
    EXPECT_TRUE(status) << error;
    return status ? status->front() : bus::StreamStatus{};
  }
  // Entries ever appended to the bot's stream (its length shrinks as handled entries are trimmed).
  long long EntriesAdded() const {
    bus::Connection connection(redis_->address());
    bus::Reply reply = connection.Command({"XINFO", "STREAM", std::string("ruda:events:") + kAppId});
    for (std::size_t i = 0; i + 1 < bus::SizeOf(reply.get()); i += 2) {
      if (bus::TextOf(bus::At(reply.get(), i)) == "entries-added") {
        return bus::IntegerOf(bus::At(reply.get(), i + 1));
      }
    }
    return -1;
  }
  // `ruda status` of host i, through its control socket.
  CommandResult HostStatus(std::size_t i, bool json) const {
    std::vector<std::string> args{"status", "--dir", host_dirs_[i].string()};
    if (json) args.push_back("--json");
    return RunCommand(args);
  }
  support::JsonDocument HostStatusJson(std::size_t i) const {
    const CommandResult result = HostStatus(i, true);
    support::JsonDocument status;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(status.Parse(result.out)) << result.out;
    return status;
  }
  // Entries the member of this pid holds unacknowledged.
  long long PendingOf(pid_t pid) const {
    bus::Connection connection(redis_->address());
    bus::Reply reply =
        connection.Command({"XPENDING", std::string("ruda:events:") + kAppId, "ruda"});
    const auto* members = bus::At(reply.get(), 3);
    const std::string suffix = ":" + std::to_string(pid);
    for (std::size_t i = 0; i < bus::SizeOf(members); ++i) {
      const std::string_view name = bus::TextOf(bus::At(bus::At(members, i), 0));
      if (name.ends_with(suffix)) return bus::IntegerOf(bus::At(bus::At(members, i), 1));
    }
    return 0;
  }

  fake::FakePlatform platform_;
  std::unique_ptr<test_support::RedisServer> redis_;
  std::vector<std::unique_ptr<PlatformRunDir>> dirs_;
  std::vector<std::unique_ptr<Program>> receivers_;
  std::vector<std::unique_ptr<Program>> hosts_;
  std::vector<fs::path> probe_files_;
  std::vector<fs::path> host_dirs_;
};

TEST_F(BusTest, ThreeReceiversThreeHostsAKilledHostAndARedisRestartLoseNothing) {
  // One reply per message, naming it; a little time per event so that hosts hold entries.
  ::setenv("RUDA_PROBE_COMMANDS",
           "34%@#bee#@%$PLUGIN_ID%@#bee#@%GRP1%@#bee#@%回复%@#bee#@%%@#bee#@%0%@#bee#@%$MSG_ID", 1);
  ::setenv("RUDA_PROBE_BLOCK_MS", "20", 1);
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) ports.push_back(StartReceiver());
  for (int i = 0; i < 3; ++i) StartHost();
  ASSERT_FALSE(HasFatalFailure());

  // The platform's side: every callback through one of the receivers, every tenth twice (the
  // repeat through another receiver).
  std::thread sender([&] {
    for (int n = 0; n < kEvents; ++n) {
      EXPECT_EQ(test_support::PostSigned(ports[n % 3], kAppId, kSecret, Frame(n)).body, kAck) << n;
      if (n % 10 == 0) {
        EXPECT_EQ(test_support::PostSigned(ports[(n + 1) % 3], kAppId, kSecret, Frame(n)).body,
                  kAck);
      }
    }
  });
  // Host 0 dies while it holds entries it has not acknowledged.
  const pid_t victim = hosts_[0]->pid();
  const bool holding = Eventually([&] { return PendingOf(victim) >= 1; }, 30s);
  const long long held = PendingOf(victim);
  ::kill(victim, SIGKILL);
  const auto killed_at = Clock::now();
  // Watched while the sending goes on, so the time is the claim's alone.
  const bool claimed = Eventually([&] { return PendingOf(victim) == 0; }, 30s);
  const auto claimed_after = Clock::now() - killed_at;
  sender.join();
  EXPECT_TRUE(holding) << "host 0 never held entries";
  ASSERT_TRUE(claimed);
  // Claimed once idle for the idle time, by a member that looks every quarter of it.
  EXPECT_LT(claimed_after, std::chrono::seconds(kClaimIdleSeconds) + 3s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(claimed_after).count() << " ms";

  ASSERT_TRUE(Eventually([&] { return static_cast<int>(AllDeliveries().size()) == kEvents; }, 60s))
      << AllDeliveries().size() << " of " << kEvents << " delivered";
  bus::StreamStatus status = Status();
  EXPECT_EQ(EntriesAdded(), kEvents) << "a repeated callback is never appended twice";
  EXPECT_GE(status.claims, std::min<long long>(held, 1));
  EXPECT_EQ(status.dead_letters, 0);
  ASSERT_TRUE(Eventually([&] { return Status().pending == 0; }, 20s));
  EXPECT_TRUE(Eventually([&] { return Status().length == 0; }, 10s))
      << "what every host acknowledged is trimmed: " << Status().length;

  // Redis goes away: callbacks are answered "send again"; it comes back: their retries get in.
  redis_->Stop();
  for (int n = kEvents; n < kEvents + 10; ++n) {
    EXPECT_EQ(test_support::PostSigned(ports[n % 3], kAppId, kSecret, Frame(n)).body, kRetry);
  }
  ASSERT_TRUE(redis_->Start());
  for (int n = kEvents; n < kEvents + 10; ++n) {
    const std::vector<std::string> answers = PostUntilAcked(ports[n % 3], n);
    EXPECT_EQ(answers.back(), kAck) << n;
  }
  ASSERT_TRUE(
      Eventually([&] { return static_cast<int>(AllDeliveries().size()) == kEvents + 10; }, 30s));
  EXPECT_EQ(EntriesAdded(), kEvents + 10) << "nothing appended before the restart was lost";

  // A host that still holds entries at its stop stays in the group for others to claim them, so
  // the last acknowledgements come first.
  ASSERT_TRUE(Eventually([&] { return Status().pending == 0; }, 20s));
  for (std::size_t i = 1; i < hosts_.size(); ++i) EXPECT_EQ(hosts_[i]->Stop(SIGTERM), 0);
  EXPECT_EQ(Status().consumers, 1) << "the hosts that stopped cleanly left, the killed one stays";
  for (auto& receiver : receivers_) EXPECT_EQ(receiver->Stop(SIGTERM), 0);

  // Every delivery beyond the first of a message came from a claim (at least once, and only as
  // often as claims made it happen) …
  const std::map<int, int> deliveries = AllDeliveries();
  long long extra = 0;
  for (const auto& [n, count] : deliveries) extra += count - 1;
  EXPECT_LE(extra, Status().claims);
  // … and the reply to a message handled twice carried the same msg_seq both times, so the
  // platform posted it once and refused the repeat.
  std::map<std::string, std::set<std::string>> sequences;
  std::map<std::string, int> replies;
  for (const fake::RecordedRequest& request : platform_.Requests()) {
    if (request.target != "/v2/groups/GRP1/messages") continue;
    static const std::regex kReply(R"re("msg_id":"(BM[0-9]+)".*"msg_seq":"?([0-9]+))re");
    std::smatch match;
    if (!std::regex_search(request.body, match, kReply)) continue;
    sequences[match[1]].insert(match[2]);
    ++replies[match[1]];
  }
  EXPECT_EQ(static_cast<int>(replies.size()), kEvents + 10);
  for (const auto& [msg_id, seqs] : sequences) {
    EXPECT_EQ(seqs, std::set<std::string>{"1"}) << msg_id;
  }
  int refused_lines = 0;
  for (const auto& host : hosts_) refused_lines += host->CountLines("40054005");
  long long repeated_replies = 0;
  for (const auto& [msg_id, count] : replies) repeated_replies += count - 1;
  EXPECT_EQ(refused_lines, repeated_replies) << "every repeated reply was refused as a duplicate";
}

TEST_F(BusTest, AReceiverWithoutRedisAsksForARetryAndAnUnsignedCallbackIsRefused) {
  const std::uint16_t port = StartReceiver();
  EXPECT_EQ(test_support::PostSigned(port, kAppId, "not-the-secret", Frame(1)).status, 401);
  EXPECT_EQ(test_support::PostSigned(port, kAppId, kSecret, Frame(1)).body, kAck);
  redis_->Stop();
  const test_support::HttpAnswer answer = test_support::PostSigned(port, kAppId, kSecret, Frame(2));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kRetry);
  EXPECT_TRUE(receivers_.back()->WaitForLine("回调将请平台重试"));
  ASSERT_TRUE(redis_->Start());
  EXPECT_EQ(PostUntilAcked(port, 2).back(), kAck);
  EXPECT_EQ(test_support::PostSigned(port, kAppId, kSecret, Frame(1)).body, kAck)
      << "a repeat is acknowledged";
  EXPECT_EQ(Status().length, 2) << "…but not appended";
  for (const std::string& line : receivers_.back()->Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

TEST_F(BusTest, StatusShowsTheStreamItsPendingEntriesClaimsAndDeadLetters) {
  // An entry a member that is gone took, delivered three times already: the next claim moves it
  // to the dead letters instead of delivering it a fourth time.
  const std::string stream = std::string("ruda:events:") + kAppId;
  {
    bus::Connection redis(redis_->address());
    ASSERT_TRUE(redis.Ensure()) << redis.error();
    redis.Command({"XGROUP", "CREATE", stream, "ruda", "0", "MKSTREAM"});
    const bus::Reply added =
        redis.Command({"XADD", stream, "*", "appid", kAppId, "frame", Frame(900)});
    const std::string id(bus::TextOf(added.get()));
    redis.Command({"XREADGROUP", "GROUP", "ruda", "gone:1", "COUNT", "1", "STREAMS", stream, ">"});
    const bus::Reply claimed = redis.Command(
        {"XCLAIM", stream, "ruda", "gone:1", "0", id, "IDLE", "60000", "RETRYCOUNT", "3"});
    ASSERT_EQ(bus::SizeOf(claimed.get()), 1u);
  }
  const std::uint16_t port = StartReceiver();
  StartHost();
  ASSERT_FALSE(HasFatalFailure());
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(test_support::PostSigned(port, kAppId, kSecret, Frame(n)).body, kAck);
  }

  // Six entries (the poisoned one and five callbacks), all settled: five delivered and
  // acknowledged, one dead letter; two members (the one gone stays in the group).
  support::JsonDocument status;
  const bool settled = Eventually(
      [&] {
        status = HostStatusJson(0);
        return status.GetInt("bus.acked") == 5 && status.GetInt("bus.dead_letters") == 1 &&
               status.GetInt("bus.streams[0].pending") == 0 &&
               status.GetInt("bus.streams[0].length") == 0;  // all handled, so trimmed
      },
      20s);
  ASSERT_TRUE(settled) << status.Serialize();
  EXPECT_EQ(status.GetText("bus.address"), redis_->url());
  EXPECT_EQ(status.GetText("bus.group"), "ruda");
  EXPECT_TRUE(status.GetText("bus.member").ends_with(":" + std::to_string(hosts_[0]->pid())));
  EXPECT_TRUE(status.GetBool("bus.reachable"));
  EXPECT_EQ(status.GetText("bus.error"), "");
  EXPECT_EQ(status.GetInt("bus.delivered"), 5);
  EXPECT_EQ(status.GetInt("bus.claimed"), 0);
  ASSERT_EQ(status.Count("bus.streams"), 1);
  EXPECT_EQ(status.GetText("bus.streams[0].appid"), kAppId);
  EXPECT_EQ(status.GetText("bus.streams[0].stream"), stream);
  EXPECT_EQ(status.GetText("bus.streams[0].dead_stream"), std::string("ruda:dead:") + kAppId);
  EXPECT_EQ(status.GetInt("bus.streams[0].consumers"), 2);
  ASSERT_EQ(status.Count("bus.streams[0].members"), 2);
  std::set<std::string> names;
  for (int m = 0; m < 2; ++m) {
    const std::string at = "bus.streams[0].members[" + std::to_string(m) + "].";
    names.insert(status.GetText(at + "name"));
    EXPECT_EQ(status.GetInt(at + "pending"), 0);
    EXPECT_NE(status.GetText(at + "idle_ms"), "") << "each member's idle time";
  }
  EXPECT_EQ(names.count("gone:1"), 1u);
  EXPECT_EQ(status.GetInt("bus.streams[0].claims"), 0);
  EXPECT_EQ(status.GetInt("bus.streams[0].dead_letters"), 1);
  EXPECT_TRUE(hosts_[0]->WaitForLine("移入死信流"));
  EXPECT_EQ(AllDeliveries().count(900), 0u) << "the dead letter was not delivered again";
  const CommandResult table = HostStatus(0, false);
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("总线 " + redis_->url() + "\t消费组 ruda"), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find(std::string(kAppId) + "\t" + stream + "\t0\t0\t2\t0\t1\t"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("\t成员 gone:1\t待确认 0\t空闲 "), std::string::npos) << table.out;

  // A Redis that hangs, then one that is gone: status still answers, the bus unreachable and why.
  redis_->Freeze();
  status = HostStatusJson(0);
  EXPECT_FALSE(status.GetBool("bus.reachable")) << status.Serialize();
  EXPECT_NE(status.GetText("bus.error"), "");
  redis_->Thaw();
  EXPECT_TRUE(Eventually([&] { return HostStatusJson(0).GetBool("bus.reachable"); }, 10s));
  redis_->Stop();
  status = HostStatusJson(0);
  EXPECT_FALSE(status.GetBool("bus.reachable")) << status.Serialize();
  EXPECT_NE(status.GetText("bus.error"), "");
  EXPECT_EQ(status.Count("bus.streams"), 0);
  EXPECT_EQ(status.GetInt("bus.acked"), 5) << "this host's own counters stay";
  EXPECT_NE(HostStatus(0, false).out.find("Redis 无法连接："), std::string::npos);
}

}  // namespace
}  // namespace ruda::testing
