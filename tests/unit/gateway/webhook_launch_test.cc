/*
 * Tests LaunchReceiver, which reads the listen and bus settings, applies the listen and
 * bus_address overrides from a ReceiverLaunch, and reports the result as a LaunchedReceiver. The
 * outcome is one of kOff, kInvalid, kInvalidBus, kFailed or kStarted, with an error text, the
 * chosen host and bus, and the receiver itself when one runs. The fixture builds the hooks with
 * one bot, a log hook that gathers lines under a mutex, and no alert hook. Each test changes the
 * settings between launches and checks the outcome, error and stats of each launch.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gateway/webhook/launch.h"
#include "support/settings.h"
#include "temp_dir.h"
#include "webhook_client.h"

namespace ruda::gateway::webhook {
namespace {

using Outcome = LaunchedReceiver::Outcome;

constexpr std::string_view kAppId = "102000001";
constexpr std::string_view kSecret = "launch-test-secret";
constexpr std::string_view kDispatch =
    R"({"op":0,"id":"GROUP_AT_MESSAGE_CREATE:1","t":"GROUP_AT_MESSAGE_CREATE","d":{}})";

class LaunchTest : public ::testing::Test {
 protected:
  // Empty listen or bus_address leaves the setting in force; a non-empty one replaces it, as the
  // overridden launch below shows.
  ReceiverLaunch Hooks(std::string_view listen = {}, std::string_view bus_address = {}) {
    return ReceiverLaunch{
        .listen = listen,
        .bus_address = bus_address,
        .bots =
            [] {
              return std::vector<WebhookBot>{{std::string(kAppId), std::string(kSecret)}};
            },
        .log =
            [this](std::string line) {
              // The receiver calls log from its own threads, so lines_ is only touched under
              // mutex_, here and in Logged.
              std::lock_guard lock(mutex_);
              lines_.push_back(std::move(line));
            },
        .alert = nullptr};
  }
  bool Logged(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  test_support::HttpAnswer PostDispatch(std::uint16_t port) {
    return test_support::PostSigned(port, std::string(kAppId), std::string(kSecret),
                                    std::string(kDispatch));
  }

  test_support::TempDir dir_;
  // The settings file lives in a fresh temp dir, so each test starts with nothing set: no listen
  // address and no bus.
  support::Settings settings_{dir_.path() / "setting.ini"};
  // Declared before the receivers the tests launch, so they outlive the threads that log.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(LaunchTest, EachSettingThatStopsTheReceiverHasItsOutcome) {
  // With no listen address the receiver stays off. This is an outcome of its own, not an error.
  EXPECT_EQ(LaunchReceiver(settings_, Hooks()).outcome, Outcome::kOff) << "no listen address";

  // A port that is not a number gives kInvalid, and the error quotes the address as it was
  // written.
  settings_.Set(support::SettingId::kWebhookListen, "127.0.0.1:x");
  LaunchedReceiver invalid = LaunchReceiver(settings_, Hooks());
  EXPECT_EQ(invalid.outcome, Outcome::kInvalid);
  EXPECT_NE(invalid.error.find("127.0.0.1:x"), std::string::npos) << invalid.error;
  EXPECT_FALSE(invalid.receiver);

  settings_.Set(support::SettingId::kWebhookListen, "127.0.0.1:0");
  settings_.Set(support::SettingId::kBusAddress, "http://127.0.0.1:6379");
  LaunchedReceiver bad_bus = LaunchReceiver(settings_, Hooks());
  EXPECT_EQ(bad_bus.outcome, Outcome::kInvalidBus);
  EXPECT_NE(bad_bus.error.find("redis://"), std::string::npos) << bad_bus.error;
  // An address given in its place is the one used.
  LaunchedReceiver overridden = LaunchReceiver(settings_, Hooks({}, "redis://127.0.0.1:1/lt"));
  ASSERT_EQ(overridden.outcome, Outcome::kStarted) << overridden.error;
  EXPECT_EQ(overridden.bus, "redis://127.0.0.1:1/lt");
  // The bus is cleared so later launches in this test have no bus, which is why first.bus is
  // empty.
  settings_.Set(support::SettingId::kBusAddress, "");

  LaunchedReceiver first = LaunchReceiver(settings_, Hooks());
  ASSERT_EQ(first.outcome, Outcome::kStarted) << first.error;
  EXPECT_EQ(first.host, "127.0.0.1");
  EXPECT_EQ(first.bus, "");
  // Port 0 let the system pick a port. Passing that bound port as the listen override makes the
  // second launch fail to bind, so it reports kFailed and holds no receiver.
  const std::string taken = "127.0.0.1:" + std::to_string(first.receiver->port());
  LaunchedReceiver second = LaunchReceiver(settings_, Hooks(taken));
  EXPECT_EQ(second.outcome, Outcome::kFailed);
  EXPECT_NE(second.error.find("cannot listen on " + taken), std::string::npos) << second.error;
  EXPECT_FALSE(second.receiver);
}

TEST_F(LaunchTest, WithABusDispatchesGoToItAndAreAskedForAgainWhileRedisIsAway) {
  settings_.Set(support::SettingId::kWebhookListen, "127.0.0.1:0");
  LaunchedReceiver relayed = LaunchReceiver(settings_, Hooks());
  ASSERT_EQ(relayed.outcome, Outcome::kStarted) << relayed.error;
  // With no bus the dispatch is acknowledged with op 12 and kept on the receiver's own queue,
  // counted as accepted.
  EXPECT_EQ(PostDispatch(relayed.receiver->port()).body, R"({"op":12,"d":0})");
  EXPECT_EQ(relayed.receiver->stats().accepted, 1u) << "queued for the built-in relay";

  // FreePort gives a port that the test expects nothing to listen on, so the bus is configured but
  // cannot be reached.
  const std::string nobody =
      "redis://127.0.0.1:" + std::to_string(test_support::FreePort()) + "/lt";
  settings_.Set(support::SettingId::kBusAddress, nobody);
  LaunchedReceiver bused = LaunchReceiver(settings_, Hooks());
  ASSERT_EQ(bused.outcome, Outcome::kStarted) << bused.error;
  EXPECT_EQ(bused.bus, nobody);
  // With the bus unreachable the dispatch is answered with kRetryAck. It counts as a retry, not as
  // accepted, so it is asked for again.
  EXPECT_EQ(PostDispatch(bused.receiver->port()).body, kRetryAck);
  const ReceiverStats stats = bused.receiver->stats();
  EXPECT_EQ(stats.retries, 1u);
  EXPECT_EQ(stats.accepted, 0u);
  // The bus reports through the receiver's log when no alert hook was given.
  EXPECT_TRUE(Logged("Redis 不可用"));
}

}  // namespace
}  // namespace ruda::gateway::webhook
