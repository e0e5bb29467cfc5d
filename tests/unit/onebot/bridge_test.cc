/*
 * Tests Bridge and its settings. BridgeOptionsFromSettings reads the onebot section into a listen
 * address, post addresses, a message format and a heartbeat. Bridge takes gateway events through
 * Offer, queues them up to queue_limit for a mapping thread, and publishes each mapped event to
 * the transports the options name. The tests inject the clock and the log-line callback through
 * the bridge's dependencies to observe queuing, dropping and publishing. Start returns false when
 * no transport is named and true when post and reverse addresses are. After Stop, Offer neither
 * queues nor crashes.
 */
#include "onebot/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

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
    // An empty listen with nothing else set disables the bridge: no options and no error. A
    // refused value also gives no options, but with an error text.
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
  // Post addresses are split on commas, trimmed, and empty entries dropped. The heartbeat is read
  // as milliseconds. Options now exist even with listen empty, because post names a transport.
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
                            // The mapping thread calls the clock while mapping, so this blocks it
                            // there until released. Setting held tells the test the first event
                            // has left the queue.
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
  // The mapper takes event 0 off the queue and blocks on it, so the queue is empty before the next
  // offers.
  bridge.Offer(event(0));
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(wake.wait_for(guard, 10s, [&] { return held; }));
  }
  // Five offers against a limit of 3 drop the two oldest, events 1 and 2, leaving 3, 4 and 5.
  // Offer returns at once although the mapper is held.
  for (int n = 1; n <= 5; ++n) bridge.Offer(event(n));
  EXPECT_EQ(bridge.queued(), 3u);
  EXPECT_EQ(bridge.dropped(), 2u);
  {
    std::lock_guard guard(lock);
    released = true;
  }
  wake.notify_all();
  // After release, event 0 plus the three still queued are published, four in all.
  EXPECT_TRUE(Eventually([&] { return bridge.published() == 4; }, 10s)) << bridge.published();
  bridge.Stop();
  bridge.Offer(event(6));  // after Stop: nothing, and no crash
  EXPECT_EQ(bridge.queued(), 0u);
}

// The addresses named in post and reverse become transports: an event offered to the bridge is
// posted, signed, to the receiver, and a reverse address nobody serves is a client with a reason.
TEST(BridgeTest, PostAndReverseAddressesBecomeTransports) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  test_support::TempDir dir;
  const support::Settings settings(dir.path() / "setting.ini");
  log::RunLog run_log(dir.path(), settings);
  accounts::BotTable bots;
  auto bot = std::make_shared<accounts::BotRecord>("1020", "secret", 0, 0);
  bots.Append(bot);

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // A free port is bound and then closed, so the reverse address points where no server listens.
  asio::ip::tcp::acceptor unserved(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string unserved_address =
      "ws://127.0.0.1:" + std::to_string(unserved.local_endpoint().port()) + "/";
  unserved.close();
  http::request<http::string_body> posted;
  // Accepts exactly one connection, reads one request and answers 204 so the post completes; join
  // then waits for it.
  std::thread receiver([&] {
    beast::tcp_stream stream(acceptor.accept());
    stream.expires_after(10s);
    beast::flat_buffer buffer;
    beast::error_code ec;
    http::read(stream, buffer, posted, ec);
    http::response<http::string_body> answer{http::status::no_content, 11};
    http::write(stream, answer, ec);
  });

  BridgeOptions options;
  options.post = {"http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/e"};
  options.reverse = {unserved_address};
  // With a secret set, the post carries an X-Signature starting "sha1=", and X-Self-ID holds the
  // bot's app id.
  options.secret = "k";
  std::vector<std::string> lines;
  std::mutex lines_lock;
  Bridge bridge(options, {bots,
                          {settings, run_log},
                          dir.path(),
                          [&](std::string line, bool) {
                            std::lock_guard guard(lines_lock);
                            lines.push_back(std::move(line));
                          },
                          {}});
  ASSERT_TRUE(bridge.Start());
  gateway::Event event;
  event.kind = gateway::EventKind::kGroupMessage;
  event.bot_id = bot->id;
  event.raw = R"({"op":0,"t":"GROUP_AT_MESSAGE_CREATE","d":{"id":"M1","content":"hi",)"
              R"("group_openid":"G","author":{"member_openid":"A"}}})";
  bridge.Offer(event);
  receiver.join();
  EXPECT_EQ(posted.target(), "/e");
  EXPECT_EQ(posted["X-Self-ID"], "1020");
  EXPECT_TRUE(posted["X-Signature"].starts_with("sha1=")) << posted["X-Signature"];
  EXPECT_NE(posted.body().find(R"("post_type":"message")"), std::string::npos) << posted.body();

  // The reverse client connects asynchronously, so its last_error is polled until it reports the
  // failed connection.
  EXPECT_TRUE(Eventually([&] {
    for (const BridgeClient& client : bridge.Clients()) {
      if (client.transport == "reverse" && client.info.self_id == 1020 &&
          client.info.last_error.find("cannot connect") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  bridge.Stop();
  std::lock_guard guard(lines_lock);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "OneBot HTTP 上报已启动：" + options.post[0]),
            lines.end());
}

}  // namespace
}  // namespace ruda::onebot
