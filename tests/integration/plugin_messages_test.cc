// End to end: plug-ins inside the real program answer group, private and channel messages, and
// the fake platform receives exactly the bodies the commands describe.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "eventually.h"
#include "fake_platform.h"
#include "platform_run.h"
#include "probe_results.h"
#include "program.h"
#include "support/json.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSeparator[] = "%@#bee#@%";

// A command text with "$PLUGIN_ID" as argument 1, as the probe takes it.
std::string ProbeCommand(int number, std::vector<std::string> rest) {
  std::string text = std::to_string(number) + kSeparator + "$PLUGIN_ID";
  for (const std::string& part : rest) text += kSeparator + part;
  return text;
}

struct Sent {
  std::string method, target, body;
};

// The message requests the platform saw (token, gateway and bot queries left out), with the
// value of "msg_seq" written as "SEQ".
std::vector<Sent> MessageRequests(const fake::FakePlatform& platform) {
  static const std::regex kSequence(R"("msg_seq":"[0-9]+")");
  std::vector<Sent> sent;
  for (const fake::RecordedRequest& request : platform.Requests()) {
    if (!request.target.starts_with("/v2/") && !request.target.starts_with("/channels/") &&
        !request.target.starts_with("/dms/")) {
      continue;
    }
    sent.push_back({request.method, request.target,
                    std::regex_replace(request.body, kSequence, R"("msg_seq":"SEQ")")});
  }
  return sent;
}

class PluginMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("RUDA_KEEPALIVE_MS", "100", 1); }
  void TearDown() override {
    for (const char* name : {"RUDA_KEEPALIVE_MS", "RUDA_PROBE_FILE", "RUDA_PROBE_COMMANDS"}) {
      ::unsetenv(name);
    }
  }
  // An account logging in at start, and the plug-in added and enabled.
  void Prepare(const std::string& appid, const std::string& plugin) {
    ASSERT_TRUE(dir_.Set("自动登录", "开启"));
    ASSERT_TRUE(dir_.AddAccount(appid, "secret", "public"));
    fs::create_directories(dir_.path() / "plugin");
    fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / (plugin + ".so"),
                  dir_.path() / "plugin" / (plugin + ".so"));
    const std::string d = dir_.path().string();
    ASSERT_EQ(RunCommand({"plugin", "add", d + "/plugin/" + plugin + ".so", "--dir", d}).status, 0);
    ASSERT_EQ(RunCommand({"plugin", "enable", plugin, "--dir", d}).status, 0);
  }
  void PushGroupMessage(const std::string& id, const std::string& content) {
    platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                           R"({"id":")" + id + R"(","content":")" + content +
                               R"(","author":{"id":"A1","member_openid":"A1"},)"
                               R"("group_id":"GRP1","group_openid":"GRP1"})");
  }

  fake::FakePlatform platform_;
  PlatformRunDir dir_{platform_};
};

TEST_F(PluginMessagesTest, TheEchoExampleAnswersGroupPrivateAndChannelMessages) {
  Prepare("3002", "echo");
  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("3002", "在线"));
  PushGroupMessage("M1", "ping");
  platform_.PushDispatch("C2C_MESSAGE_CREATE",
                         R"({"id":"M2","content":"你好","author":{"id":"U2","user_openid":"U2"}})");
  platform_.PushDispatch("AT_MESSAGE_CREATE",
                         R"({"id":"M3","content":"频道 \"引号\"","channel_id":"4001",)"
                         R"("guild_id":"5001","author":{"id":"77","username":"u"}})");
  // The echo plug-in logs the platform's answer: a message id for each.
  ASSERT_TRUE(ruda.WaitForLine("\t输出日志\t-\techo\t-\techo group GRP1 -> ROBOT1.0_")) << [&] {
    std::string all;
    for (const auto& l : ruda.Lines()) all += l + "\n";
    return all;
  }();
  ASSERT_TRUE(ruda.WaitForLine("\t输出日志\t-\techo\t-\techo private U2 -> ROBOT1.0_"));
  ASSERT_TRUE(ruda.WaitForLine("\t输出日志\t-\techo\t-\techo channel 4001 -> "));
  // Success lines: event, receiver (the group, the user, the channel's guild), the plug-in.
  EXPECT_TRUE(ruda.WaitForLine("\t发群聊消息\tGRP1\techo\t-\t发送成功->ROBOT1.0_"));
  EXPECT_TRUE(ruda.WaitForLine("\t发好友消息\tU2\techo\t-\t发送成功->ROBOT1.0_"));
  EXPECT_TRUE(ruda.WaitForLine("\t发频道消息\t" + std::string(fake::kChannelGuildId) +
                               "\techo\t-\t发送成功->"));
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);

  std::vector<Sent> sent = MessageRequests(platform_);
  ASSERT_EQ(sent.size(), 3u);
  std::sort(sent.begin(), sent.end(),
            [](const Sent& a, const Sent& b) { return a.target < b.target; });
  EXPECT_EQ(sent[0].target, "/channels/4001/messages");
  EXPECT_EQ(sent[0].body, R"({"content":"频道 \"引号\"","msg_id":"M3"})");
  EXPECT_EQ(sent[1].target, "/v2/groups/GRP1/messages");
  EXPECT_EQ(sent[1].body, R"({"msg_type":0,"msg_id":"M1","content":"ping","msg_seq":"SEQ"})");
  EXPECT_EQ(sent[2].target, "/v2/users/U2/messages");
  EXPECT_EQ(sent[2].body,
            R"({"content":"你好","msg_type":0,"msg_id":"M2","is_wakeup":false,"msg_seq":"SEQ"})");
}

// Command texts from a plug-in inside the program, through the API entry (GBK both ways).
TEST_F(PluginMessagesTest, ProbeCommandsReachThePlatformWithTheirBodies) {
  Prepare("3003", "probe");
  const fs::path probe_file = dir_.path() / "probe.jsonl";
  ::setenv("RUDA_PROBE_FILE", probe_file.c_str(), 1);
  struct Case {
    std::string command;
    std::string method, target, body;
    bool returns_id;
  };
  const std::vector<Case> cases = {
      {ProbeCommand(34, {"GRP1", "群\\ud83d\\ude00", "", "0", "M1"}), "POST",
       "/v2/groups/GRP1/messages",
       "{\"msg_type\":0,\"msg_id\":\"M1\",\"content\":\"群\xF0\x9F\x98\x80\",\"msg_seq\":\"SEQ\"}",
       true},
      {ProbeCommand(52, {"U1", "醒来", "", "0", "M1", "无", "1"}), "POST", "/v2/users/U1/messages",
       R"({"content":"醒来","msg_type":0,"is_wakeup":true,"msg_seq":"SEQ"})", true},
      {ProbeCommand(65, {"GRP1", "KB1", "M1", "GROUP_MSG_RECEIVE:1"}), "POST",
       "/v2/groups/GRP1/messages",
       R"({"msg_type":2,"event_id":"GROUP_MSG_RECEIVE:1","keyboard":{"id":"KB1"},"msg_seq":"SEQ"})",
       true},
      {ProbeCommand(51, {"GRP1", "OLD"}), "DELETE", "/v2/groups/GRP1/messages/OLD", "", false},
      {ProbeCommand(2, {"4001", "频道", "", "0", "M1", "INTERACTION_CREATE:2"}), "POST",
       "/channels/4001/messages",
       R"({"content":"频道","event_id":"INTERACTION_CREATE:2","msg_id":"M1"})", true},
      {ProbeCommand(24, {"4001", "OLD", "1"}), "DELETE", "/channels/4001/messages/OLD?hidetip=true",
       "", false},
  };
  std::string commands;
  for (const Case& c : cases) commands += c.command + "\n";
  ::setenv("RUDA_PROBE_COMMANDS", commands.c_str(), 1);

  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("3003", "在线"));
  // Bee_初始化 ran the commands too: that run ends (a result for each command) before the
  // requests and results of the event's run are counted.
  ASSERT_TRUE(ruda::test_support::Eventually(
      [&] { return ProbeApiResults(probe_file).size() >= cases.size(); }));
  ASSERT_EQ(ProbeApiResults(probe_file).size(), cases.size());
  platform_.ClearRequests();
  fs::remove(probe_file);
  PushGroupMessage("M0", "go");
  ASSERT_TRUE(ruda.WaitForLine("Api->撤回频道消息"));
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);

  // The probe ran the commands in order, one at a time: the requests come in the same order.
  const std::vector<Sent> sent = MessageRequests(platform_);
  ASSERT_EQ(sent.size(), cases.size());
  const std::vector<std::string> results = ProbeApiResults(probe_file);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    EXPECT_EQ(sent[i].method, cases[i].method);
    EXPECT_EQ(sent[i].target, cases[i].target);
    EXPECT_EQ(sent[i].body, cases[i].body);
    EXPECT_EQ(!results[i].empty(), cases[i].returns_id) << results[i];
  }
}

// A send the platform refuses: the terminal and the status say the platform's code and message.
TEST_F(PluginMessagesTest, ARefusedSendSaysWhyOnTheConsoleAndInTheStatus) {
  Prepare("3005", "echo");
  platform_.PushReply("POST", "/v2/groups/GRP1/messages",
                      {200, R"({"code":304003,"message":"url not allowed"})", {}, {}});
  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("3005", "在线"));
  PushGroupMessage("M1", "ping");
  // One console line; its escaped line breaks show as \r\n.
  ASSERT_TRUE(ruda.WaitForLine("\t插件\t-\techo\t-\t×")) << [&] {
    std::string all;
    for (const auto& l : ruda.Lines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(ruda.CountLines("×\\r\\n原因：code 304003：url not allowed\\r\\n{"), 1);
  EXPECT_EQ(ruda.CountLines("双击查看详细错误"), 0);
  const CommandResult status = RunCommand({"status", "--dir", dir_.path().string()});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("原因：code 304003：url not allowed"), std::string::npos) << status.out;
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

// A plug-in blocked in a send holds only its own event-pool thread: the next message is
// delivered, and answered, while the first answer is still on its way (held 12 s by the fake).
TEST_F(PluginMessagesTest, ASlowSendDoesNotHoldTheNextMessage) {
  Prepare("3004", "echo");
  platform_.PushReply("POST", "/v2/groups/GRP1/messages",
                      {200, R"({"id":"SLOW","timestamp":1})", {}, 12s});
  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("3004", "在线"));
  PushGroupMessage("M1", "first");
  ASSERT_TRUE(test_support::Eventually([&] { return MessageRequests(platform_).size() == 1; }));
  PushGroupMessage("M2", "second");
  ASSERT_TRUE(ruda.WaitForLine("\techo group GRP1 -> ROBOT1.0_", 10s));
  EXPECT_EQ(ruda.CountLines("echo group GRP1 -> SLOW"), 0);
  EXPECT_TRUE(ruda.WaitForLine("echo group GRP1 -> SLOW"));
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ruda::testing
