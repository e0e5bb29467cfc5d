#include "onebot/bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "eventually.h"
#include "log/run_log.h"
#include "support/settings.h"
#include "temp_dir.h"

namespace ruda::onebot {
namespace {

using test_support::Eventually;
using namespace std::chrono_literals;

TEST(BridgeOptionsTest, ReadTheOnebotSection) {
  struct Case {
    std::string listen;
    bool enabled;
    std::string host;  // "" with enabled: the value is refused
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"", false, "", 0},
      {"6700", true, "127.0.0.1", 6700},
      {"0.0.0.0:6700", true, "0.0.0.0", 6700},
      {"[::1]:6701", true, "::1", 6701},
      {"127.0.0.1:70000", true, "", 0},
      {"host:", true, "", 0},
  };
  test_support::TempDir dir;
  const support::Settings settings(dir.path() / "setting.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    settings.Set("listen", c.listen, support::kOneBotSection);
    std::string error;
    const std::optional<BridgeOptions> options = BridgeOptionsFromSettings(settings, error);
    if (!c.enabled || c.host.empty()) {
      EXPECT_FALSE(options);
      EXPECT_EQ(error.empty(), !c.enabled) << error;
      continue;
    }
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->listen_host, c.host);
    EXPECT_EQ(options->listen_port, c.port);
  }
  settings.Set("listen", "", support::kOneBotSection);
  settings.Set("post", " http://a/ ,, http://b/", support::kOneBotSection);
  settings.Set("message_format", "array", support::kOneBotSection);
  settings.Set("heartbeat", "250", support::kOneBotSection);
  std::string error;
  const std::optional<BridgeOptions> options = BridgeOptionsFromSettings(settings, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->post, (std::vector<std::string>{"http://a/", "http://b/"}));
  EXPECT_EQ(options->format, MessageFormat::kArray);
  EXPECT_EQ(options->heartbeat, 250ms);
}

// A mapping thread held up (here: inside its clock) never holds up Offer: past the queue's bound
// the oldest events go and are counted, and the rest are mapped once it moves again.
TEST(BridgeTest, AHeldMapperDropsTheOldestEventsAndCountsThem) {
  test_support::TempDir dir;
  const support::Settings settings(dir.path() / "setting.ini");
  log::RunLog run_log(dir.path(), settings);
  accounts::BotTable bots;
  auto bot = std::make_shared<accounts::BotRecord>("1020", "secret", 0, 0);
  bots.Append(bot);

  std::mutex lock;
  std::condition_variable wake;
  bool held = false, released = false;
  BridgeOptions options;
  options.queue_limit = 3;
  Bridge bridge(options, {bots,
                          {settings, run_log},
                          dir.path(),
                          {},
                          [&]() -> std::int64_t {
                            std::unique_lock guard(lock);
                            held = true;
                            wake.notify_all();
                            wake.wait(guard, [&] { return released; });
                            return 1'700'000'000;
                          }});
  EXPECT_FALSE(bridge.Start());  // no transport named: the mapping still runs

  const auto event = [&](int n) {
    gateway::Event e;
    e.kind = gateway::EventKind::kGroupMessage;
    e.bot_id = bot->id;
    e.raw = R"({"op":0,"t":"GROUP_AT_MESSAGE_CREATE","d":{"id":"M)" + std::to_string(n) +
            R"(","content":"hi","group_openid":"G","author":{"member_openid":"A"}}})";
    return e;
  };
  bridge.Offer(event(0));
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(wake.wait_for(guard, 10s, [&] { return held; }));
  }
  for (int n = 1; n <= 5; ++n) bridge.Offer(event(n));
  EXPECT_EQ(bridge.queued(), 3u);
  EXPECT_EQ(bridge.dropped(), 2u);
  {
    std::lock_guard guard(lock);
    released = true;
  }
  wake.notify_all();
  EXPECT_TRUE(Eventually([&] { return bridge.published() == 4; }, 10s)) << bridge.published();
  bridge.Stop();
  bridge.Offer(event(6));  // after Stop: nothing, and no crash
  EXPECT_EQ(bridge.queued(), 0u);
}

}  // namespace
}  // namespace ruda::onebot
