/*
 * Tests how the plug-in host delivers gateway events, using PluginHostFixture to install probe
 * plug-ins, enable rows and record each export call a plug-in receives. Each test builds an Event,
 * passes it to the host's Deliver and checks two things: the returned count of plug-ins called,
 * and the recorded calls (plug-in name, export name, arguments). The first argument is a JSON
 * payload whose members depend on the event kind. Its plugin_id is "<row>_<bot number>". Later
 * tests cover the order of calls, answers that stop an event, disabled and missing rows, throwing
 * plug-ins, changes to accounts, and delivery on several threads.
 */
#include "plugins/delivery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "eventually.h"
#include "plugin_test_support.h"
#include "plugins/api_entry.h"

namespace ruda::plugins {
namespace {

using gateway::Event;
using gateway::EventKind;
using testing::PluginHostFixture;

// Each test gets a fresh fixture holding one bot, so that bot has number 1 and payloads end their
// plugin_id in "_1".
class DeliveryTest : public ::testing::Test {
 protected:
  // bot_ keeps the number AddBot returns, and GroupEvent uses it as the event's bot.
  void SetUp() override { bot_ = fixture_.AddBot("app1", "BOT1"); }
  // Adds the plug-ins in order (rows 0, 1, ...) and enables those listed in enabled.
  void AddPlugins(std::initializer_list<const char*> targets, std::initializer_list<int> enabled) {
    for (const char* target : targets) {
      ASSERT_TRUE(fixture_.lifecycle().Add(fixture_.Install(target)));
    }
    for (int row : enabled) ASSERT_TRUE(fixture_.lifecycle().Enable(row));
    // Enabling a plug-in can itself reach the probe as an export call, so the record is cleared
    // here to leave only calls made by the deliveries under test.
    fixture_.ClearProbe();
  }
  // Returns the host's count of plug-ins that were handed the event.
  int Deliver(const Event& event) { return fixture_.host().Deliver(event); }
  Event GroupEvent() {
    Event event;
    event.kind = EventKind::kGroupMessage;
    event.bot_number = bot_;
    event.msg = "你好 😀";
    event.msg_id = "m1";
    event.group_id = "G1";
    event.form_id = "U1";
    event.event_id = "e1";
    // raw is JSON text; the expected payloads show it embedded as a nested object, not as a
    // string.
    event.raw = "{\"op\":0,\"d\":{\"content\":\"\\u4f60\\u597d\"},\"s\":3}";
    return event;
  }
  // Lists the plug-in of every recorded call in order, whatever its export.
  std::vector<std::string> Receivers() {
    std::vector<std::string> names;
    for (const auto& call : fixture_.ProbeCalls()) names.push_back(call.plugin);
    return names;
  }

  PluginHostFixture fixture_;
  int bot_ = 0;
};

TEST_F(DeliveryTest, AGroupMessageReachesThePluginWithThePayloadAndArguments) {
  AddPlugins({"probe"}, {0});
  // One enabled plug-in gives a count of 1; the extra arguments are group id, sender, message and
  // message id.
  EXPECT_EQ(Deliver(GroupEvent()), 1);
  const auto calls = fixture_.ProbeCalls("Bee_收到群聊消息");
  ASSERT_EQ(calls.size(), 1u);
  // A character GBK lacks travels as a JSON escape; raw is a nested object, decoded.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{
                "{\"api\":\"" + ApiEntryAddressText() +
                    "\",\"msg\":\"你好 \\uD83D\\uDE00\",\"msg_id\":\"m1\",\"guild_id\":\"G1\","
                    "\"form_id\":\"U1\",\"robot_id\":\"BOT1\",\"plugin_id\":\"0_1\","
                    "\"event_id\":\"e1\",\"raw\":{\"op\":0,\"d\":{\"content\":\"你好\"},\"s\":3}}",
                "G1", "U1", "你好 \\uD83D\\uDE00", "m1"}));
}

TEST_F(DeliveryTest, EachKindHasItsMembersAndArguments) {
  AddPlugins({"probe"}, {0});
  struct Case {
    EventKind kind;
    const char* export_name;
    std::vector<std::string> members;  // in order; with their values where checked
    std::vector<std::string> args;
  };
  // The kinds differ in their members and trailing arguments. Channel event and common event pass
  // operator and event type in place of the message id. A common event puts the group id in both
  // channel_id and guild_id. Only private and group messages carry robot_id.
  const std::vector<Case> cases = {
      {EventKind::kChannelMessage,
       "Bee_收到频道消息",
       {"\"msg\":\"M\"", "\"msg_id\":\"I\"", "\"channel_id\":\"CH\"", "\"guild_id\":\"GU\"",
        "\"form_id\":\"F\"", "\"plugin_id\":\"0_1\"", "\"event_id\":\"E\"", "\"raw\":{}"},
       {"GU", "CH", "F", "M", "I"}},
      {EventKind::kChannelDirect,
       "Bee_收到频道私信",
       {"\"msg\":\"M\"", "\"msg_id\":\"I\"", "\"channel_id\":\"CH\"", "\"guild_id\":\"GU\"",
        "\"form_id\":\"F\"", "\"plugin_id\":\"0_1\"", "\"event_id\":\"E\"", "\"raw\":{}"},
       {"GU", "CH", "F", "M", "I"}},
      {EventKind::kChannelEvent,
       "Bee_收到频道事件",
       {"\"msg\":\"M\"", "\"msg_id\":\"I\"", "\"channel_id\":\"CH\"", "\"guild_id\":\"GU\"",
        "\"form_id\":\"F\"", "\"plugin_id\":\"0_1\"", "\"event_id\":\"E\"", "\"raw\":{}"},
       {"GU", "CH", "F", "O", "T", "M"}},
      {EventKind::kCommonEvent,
       "Bee_收到通常事件",
       {"\"msg\":\"M\"", "\"msg_id\":\"I\"", "\"channel_id\":\"GR\"", "\"guild_id\":\"GR\"",
        "\"form_id\":\"F\"", "\"plugin_id\":\"0_1\"", "\"event_id\":\"E\"", "\"raw\":{}"},
       {"GR", "F", "O", "T", "M"}},
      {EventKind::kPrivateMessage,
       "Bee_收到私聊消息",
       {"\"msg\":\"M\"", "\"msg_id\":\"I\"", "\"form_id\":\"F\"", "\"robot_id\":\"BOT1\"",
        "\"plugin_id\":\"0_1\"", "\"event_id\":\"E\"", "\"raw\":{}"},
       {"F", "M", "I"}},
      {EventKind::kGroupMessage,
       "Bee_收到群聊消息",
       {"\"msg\":\"M\"", "\"msg_id\":\"I\"", "\"guild_id\":\"GR\"", "\"form_id\":\"F\"",
        "\"robot_id\":\"BOT1\"", "\"plugin_id\":\"0_1\"", "\"event_id\":\"E\"", "\"raw\":{}"},
       {"GR", "F", "M", "I"}},
  };
  for (const Case& c : cases) {
    fixture_.ClearProbe();
    Event event;
    event.kind = c.kind;
    event.bot_number = bot_;
    event.msg = "M";
    event.msg_id = "I";
    event.guild_id = "GU";
    event.channel_id = "CH";
    event.group_id = "GR";
    event.form_id = "F";
    event.operator_id = "O";
    event.event_type = "T";
    event.event_id = "E";
    event.raw = "{}";
    ASSERT_EQ(Deliver(event), 1) << c.export_name;
    const auto calls = fixture_.ProbeCalls(c.export_name);
    ASSERT_EQ(calls.size(), 1u) << c.export_name;
    // The payload is rebuilt by joining the members after api, so member order and the absence of
    // any other member are both checked.
    std::string expected = "{\"api\":\"" + ApiEntryAddressText() + "\"";
    for (const std::string& member : c.members) expected += "," + member;
    EXPECT_EQ(calls[0].args.at(0), expected + "}") << c.export_name;
    // Arguments after the payload, compared as a whole list.
    EXPECT_EQ(std::vector<std::string>(calls[0].args.begin() + 1, calls[0].args.end()), c.args)
        << c.export_name;
  }
}

// The probe's answer is set through an environment variable. With probe answering 1, probe_b at
// row 1 is never called and Deliver counts 1. With 0, both are called and the count is 2.
TEST_F(DeliveryTest, APluginAnsweringOneStopsTheEventForThoseAfterIt) {
  AddPlugins({"probe", "probe_b"}, {0, 1});
  ::setenv("RUDA_PROBE_ANSWER_probe", "1", 1);
  EXPECT_EQ(Deliver(GroupEvent()), 1);
  EXPECT_EQ(Receivers(), (std::vector<std::string>{"probe"}));
  ::setenv("RUDA_PROBE_ANSWER_probe", "0", 1);
  fixture_.ClearProbe();
  EXPECT_EQ(Deliver(GroupEvent()), 2);
  EXPECT_EQ(Receivers(), (std::vector<std::string>{"probe", "probe_b"}));
  ::unsetenv("RUDA_PROBE_ANSWER_probe");
}

// Row 1 stays disabled. probe_c keeps its row number, so its plugin_id is "2_1" even though it is
// the second plug-in called.
TEST_F(DeliveryTest, ADisabledPluginBetweenTwoEnabledOnesIsSkipped) {
  AddPlugins({"probe", "probe_b", "probe_c"}, {0, 2});
  EXPECT_EQ(Deliver(GroupEvent()), 2);
  EXPECT_EQ(Receivers(), (std::vector<std::string>{"probe", "probe_c"}));
  const auto calls = fixture_.ProbeCalls();
  EXPECT_NE(calls[1].args.at(0).find("\"plugin_id\":\"2_1\""), std::string::npos);
}

// The ini lists a plug-in at index 0 whose library was never installed. After LoadAll, probe still
// holds row 1, so the event of bot 2 carries "1_2".
TEST_F(DeliveryTest, AMissingFirstPluginLeavesTheSecondItsRowNumber) {
  const int second_bot = fixture_.AddBot("app2", "BOT2");
  fixture_.Install("probe");
  fixture_.WriteIni(
      "[lost]\r\n位置=lost.so\r\n索引=0\r\n状态=启用\r\n"
      "[probe]\r\n位置=probe.so\r\n索引=1\r\n状态=启用\r\n");
  fixture_.lifecycle().LoadAll();
  fixture_.ClearProbe();
  Event event = GroupEvent();
  event.bot_number = second_bot;
  EXPECT_EQ(Deliver(event), 1);
  const auto calls = fixture_.ProbeCalls("Bee_收到群聊消息");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].args.at(0).find("\"robot_id\":\"BOT2\",\"plugin_id\":\"1_2\""),
            std::string::npos)
      << calls[0].args.at(0);
}

// The throwing plug-in is still counted in the 2 for both kinds. probe, called after it, hears
// each event, so the recorded receivers are only probe, twice.
TEST_F(DeliveryTest, AThrowingPluginCountsAsZeroAndTheNextStillHearsTheEvent) {
  AddPlugins({"fixture_throws", "probe"}, {0, 1});
  EXPECT_EQ(Deliver(GroupEvent()), 2);
  Event event = GroupEvent();
  event.kind = EventKind::kPrivateMessage;  // throws an int
  EXPECT_EQ(Deliver(event), 2);
  EXPECT_EQ(Receivers(), (std::vector<std::string>{"probe", "probe"}));
}

// Deliver returns 0 both with no plug-ins and with one added but not enabled.
TEST_F(DeliveryTest, NothingIsCalledWithoutAnEnabledPlugin) {
  EXPECT_EQ(Deliver(GroupEvent()), 0);
  AddPlugins({"probe"}, {});
  EXPECT_EQ(Deliver(GroupEvent()), 0);
  EXPECT_TRUE(fixture_.ProbeCalls().empty());
}

// A raw value that does not parse leaves the raw member out, so the payload ends at event_id. Bot
// 9 has no record: robot_id is empty, while plugin_id still uses the event's number 9.
TEST_F(DeliveryTest, UnparsableRawIsLeftOutAndAnUnknownBotGivesAnEmptyRobotId) {
  AddPlugins({"probe"}, {0});
  Event event = GroupEvent();
  event.raw = "{broken";
  event.bot_number = 9;  // no such bot (removed meanwhile)
  EXPECT_EQ(Deliver(event), 1);
  const auto calls = fixture_.ProbeCalls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string& payload = calls[0].args.at(0);
  EXPECT_TRUE(payload.ends_with(",\"robot_id\":\"\",\"plugin_id\":\"0_9\",\"event_id\":\"e1\"}"))
      << payload;
}

// An event names its account by the record: the payload follows the account as it stands at
// delivery (its number after a removal ahead of it, its user id after a change), and an event of
// an account that has been removed reaches no plug-in.
TEST_F(DeliveryTest, TheAccountIsTakenAsItStandsAtDelivery) {
  // The trace runs as follows. Bot 2 first gives "0_2". Changing its user id changes robot_id.
  // Removing bot 1 renumbers it, giving "0_1", although event.bot_number is still 2. Removing it
  // by id leaves nothing delivered.
  AddPlugins({"probe"}, {0});
  const int second = fixture_.AddBot("app2", "BOT2");
  const accounts::BotPtr record = fixture_.bots().Find(second);
  Event event = GroupEvent();
  event.bot_number = second;
  event.bot_id = record->id;
  // Returns the payload of the latest recorded call, or empty when none was recorded.
  const auto payload = [&] {
    const auto calls = fixture_.ProbeCalls();
    return calls.empty() ? std::string() : calls.back().args.at(0);
  };
  EXPECT_EQ(Deliver(event), 1);
  EXPECT_NE(payload().find("\"robot_id\":\"BOT2\",\"plugin_id\":\"0_2\""), std::string::npos)
      << payload();
  record->SetText(accounts::BotText::kUserId, "BOT2B");
  EXPECT_EQ(Deliver(event), 1);
  EXPECT_NE(payload().find("\"robot_id\":\"BOT2B\",\"plugin_id\":\"0_2\""), std::string::npos)
      << payload();
  ASSERT_TRUE(fixture_.bots().Remove(1));
  EXPECT_EQ(Deliver(event), 1);
  EXPECT_NE(payload().find("\"robot_id\":\"BOT2B\",\"plugin_id\":\"0_1\""), std::string::npos)
      << payload();
  fixture_.ClearProbe();
  ASSERT_TRUE(fixture_.bots().RemoveById(record->id));
  EXPECT_EQ(Deliver(event), 0);
  EXPECT_TRUE(fixture_.ProbeCalls().empty());
}

// probe stays enabled throughout, so it must get exactly kThreads × kEvents group messages.
// probe_b gets whatever arrived while it was enabled.
TEST_F(DeliveryTest, DeliveriesOnSeveralThreadsWhileThePluginSetChanges) {
  AddPlugins({"probe", "probe_b"}, {0});
  constexpr int kThreads = 4;
  constexpr int kEvents = 100;
  std::atomic<int> calls{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEvents; ++i) calls += Deliver(GroupEvent());
    });
  }
  // probe_b comes and goes while the events flow.
  for (int i = 0; i < 20; ++i) {
    // Each toggle can record lifecycle exports, which is why only the group-message export is
    // counted below.
    fixture_.lifecycle().Toggle(1);
  }
  for (std::thread& worker : workers) worker.join();

  int torn = 0, probe = 0, probe_b = 0;
  for (const auto& call : fixture_.ProbeCalls()) {
    // A recorded plug-in name of "<torn>" must never appear.
    torn += call.plugin == "<torn>";
    if (call.export_name != "Bee_收到群聊消息") continue;
    probe += call.plugin == "probe";
    probe_b += call.plugin == "probe_b";
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(probe, kThreads * kEvents);
  // The counts summed from Deliver must match the group calls recorded.
  EXPECT_EQ(probe + probe_b, calls.load());
}

TEST_F(DeliveryTest, NoEventExportStartsOnceTheDisableHasBegun) {
  // probe takes its time over the message; probe_b is disabled meanwhile, while the delivery's
  // snapshot still shows it enabled.
  AddPlugins({"probe", "probe_b"}, {0, 1});
  ::setenv("RUDA_PROBE_BLOCK_MS_probe", "300", 1);
  // The probe blocks for 300 ms inside the group export, keeping this delivery in progress while
  // probe_b is disabled.
  std::thread delivery([&] { Deliver(GroupEvent()); });
  const bool started =
      test_support::Eventually([&] { return fixture_.ProbeCalls("Bee_收到群聊消息").size() == 1; });
  // This disable starts after probe has begun the message but before the delivery reaches probe_b.
  EXPECT_TRUE(fixture_.lifecycle().Disable(1));
  delivery.join();
  ::unsetenv("RUDA_PROBE_BLOCK_MS_probe");
  // Checked only after join and unsetenv, so a failing ASSERT cannot leave the thread joinable or
  // the variable set.
  ASSERT_TRUE(started);

  std::vector<std::string> probe_b;
  for (const auto& call : fixture_.ProbeCalls()) {
    if (call.plugin == "probe_b") probe_b.push_back(call.export_name);
  }
  // probe_b hears only of its own disabling, not of the message in flight.
  EXPECT_EQ(probe_b, std::vector<std::string>{"Bee_插件被禁用"});
  // Enabled again, it hears of the next message.
  ASSERT_TRUE(fixture_.lifecycle().Enable(1));
  // Enabled again, both plug-ins are counted.
  EXPECT_EQ(Deliver(GroupEvent()), 2);
}

}  // namespace
}  // namespace ruda::plugins
