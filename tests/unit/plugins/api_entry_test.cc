/*
 * Tests RudaPluginApi, the C entry that plug-ins call with a GBK command text: a command number
 * and its arguments, joined by "%@#bee#@%". It dispatches through the host's handlers and returns
 * GBK text. With no host, every command returns an empty text. The tests cover the decimal address
 * text handed to plug-ins, calls made from a probe and an echo plug-in during delivery, and the
 * lifetime of the returned pointer under concurrent calls.
 */
#include "plugins/api_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "plugin_test_support.h"
#include "support/text.h"

namespace ruda::plugins {
namespace {

using testing::PluginHostFixture;

std::string Gbk(std::string_view utf8) {
  return support::Utf8ToGbk(utf8, support::GbkFallback::kEscape);
}

TEST(ApiEntryTest, TheAddressTextIsTheEntry) {
  // The address text is the entry's function pointer, written in decimal.
  const auto address = std::stoull(ApiEntryAddressText());
  EXPECT_EQ(reinterpret_cast<ApiFunction>(static_cast<std::uintptr_t>(address)), &RudaPluginApi);
}

TEST(ApiEntryTest, WithoutAHostEveryCommandIsEmpty) {
  // A null host makes every command, and a null command, return an empty text.
  SetApiHost(nullptr);
  EXPECT_STREQ(RudaPluginApi("31"), "");
  EXPECT_STREQ(RudaPluginApi(nullptr), "");
}

class ApiEntryHostTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.AddBot("app1", "BOT1"); }
  PluginHostFixture fixture_;
};

TEST_F(ApiEntryHostTest, TextsAreGbkBothWays) {
  ASSERT_TRUE(fixture_.host().dispatcher().SetHandler(
      32, [](const CommandCall& call) { return "收到 " + call.context.plugin_name + " 😀"; }));
  ASSERT_TRUE(fixture_.lifecycle().Add(fixture_.Install("probe")));
  EXPECT_STREQ(RudaPluginApi(nullptr), "");
  // Command 1 logs its last argument under the plug-in's name and returns an empty text.
  EXPECT_EQ(std::string(RudaPluginApi(Gbk("1%@#bee#@%0%@#bee#@%中文日志").c_str())), "");
  EXPECT_EQ(fixture_.log().Count("输出日志", "中文日志"), 1);
  // A character GBK lacks comes back as a \u escape.
  EXPECT_EQ(std::string(RudaPluginApi("32%@#bee#@%0_1")), Gbk("收到 probe ") + "\\uD83D\\uDE00");
}

TEST_F(ApiEntryHostTest, APluginCallsTheEntryFromItsExports) {
  ::setenv("RUDA_PROBE_COMMANDS_probe",
           "1%@#bee#@%$PLUGIN_ID%@#bee#@%探针在说话\n37%@#bee#@%$PLUGIN_ID\n71", 1);
  ASSERT_TRUE(fixture_.lifecycle().Add(fixture_.Install("probe")));
  ASSERT_TRUE(fixture_.lifecycle().Enable(0));
  fixture_.ClearProbe();
  gateway::Event event;
  event.kind = gateway::EventKind::kGroupMessage;
  event.bot_number = 1;
  event.raw = "{}";
  EXPECT_EQ(fixture_.host().Deliver(event), 1);
  ::unsetenv("RUDA_PROBE_COMMANDS_probe");

  const auto calls = fixture_.ProbeCalls("api");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].command, "1%@#bee#@%0_1%@#bee#@%探针在说话");
  EXPECT_EQ(calls[0].result, "");
  EXPECT_EQ(calls[1].command, "37%@#bee#@%0_1");
  // Command 37 answers with a JSON status text.
  EXPECT_EQ(calls[1].result,
            "{\"name\":\"ruda\",\"ver\":\"1.1\",\"send\":\"0\",\"receive\":\"0\","
            "\"time\":\"0天3时25分\",\"type\":\"公域\"}");
  EXPECT_EQ(calls[2].result, "");
  // From Bee_初始化 at the add and when enabled (its row exists during the call and names it),
  // and from the message.
  EXPECT_EQ(fixture_.log().Count("输出日志", "探针在说话"), 3);
  for (const log::LogLine& line : fixture_.log().Lines()) {
    if (line.event == "输出日志") {
      EXPECT_EQ(line.nickname, "probe");
    }
  }
}

TEST_F(ApiEntryHostTest, TheEchoExampleAnswersThroughTheApi) {
  std::vector<std::string> sent;
  // 34 is the group send and 52 the private one; each handler records its number and arguments and
  // returns a message id.
  for (int number : {34, 52}) {
    ASSERT_TRUE(fixture_.host().dispatcher().SetHandler(number, [&sent](const CommandCall& call) {
      std::string text = std::to_string(call.row.number);
      for (const std::string& argument : call.arguments) text += "|" + argument;
      sent.push_back(text);
      return std::string("msg-id");
    }));
  }
  ASSERT_TRUE(fixture_.lifecycle().Add(fixture_.Install("echo")));
  ASSERT_TRUE(fixture_.lifecycle().Enable(0));
  gateway::Event event;
  event.bot_number = 1;
  event.kind = gateway::EventKind::kGroupMessage;
  event.group_id = "GROUP";
  event.form_id = "USER";
  event.msg = "回声 😀";
  event.msg_id = "m1";
  EXPECT_EQ(fixture_.host().Deliver(event), 1);
  event.kind = gateway::EventKind::kPrivateMessage;
  EXPECT_EQ(fixture_.host().Deliver(event), 1);
  // The text goes back as it came (a character GBK lacks stays a \u escape, which the sending
  // commands decode); the event id is filled in, and for private chat the wake-up flag.
  EXPECT_EQ(sent, (std::vector<std::string>{"34|0_1|GROUP|回声 \\uD83D\\uDE00||0|m1|无",
                                            "52|0_1|USER|回声 \\uD83D\\uDE00||0|m1|无|0"}));
  EXPECT_EQ(fixture_.log().Count("输出日志", "echo group GROUP -> msg-id"), 1);
  EXPECT_EQ(fixture_.log().Count("输出日志", "echo private USER -> msg-id"), 1);
  // The echo plug-in's registry entry ends up holding the word it answers to.
  EXPECT_EQ(fixture_.host().registry().Load()->Entry(0)->text, "回声");
}

// Each thread has its own result buffer: 4 threads × 500 calls plus the first call makes 2001
// handler runs. The first pointer must still read its own text after all of them.
TEST_F(ApiEntryHostTest, AResultStaysValidUntilTheSameThreadCallsAgain) {
  std::atomic<int> counter{0};
  ASSERT_TRUE(fixture_.host().dispatcher().SetHandler(
      32, [&](const CommandCall&) { return "result-" + std::to_string(counter++); }));
  const char* mine = RudaPluginApi("32%@#bee#@%0_1");
  const std::string copy = mine;
  std::vector<std::thread> others;
  for (int t = 0; t < 4; ++t) {
    others.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        const char* result = RudaPluginApi("32%@#bee#@%0_1");
        if (std::string(result).rfind("result-", 0) != 0) ADD_FAILURE() << result;
      }
    });
  }
  for (std::thread& other : others) other.join();
  EXPECT_EQ(std::string(mine), copy);
  EXPECT_EQ(counter.load(), 2001);
}

}  // namespace
}  // namespace ruda::plugins
