#include "openapi/convention.h"

#include <gtest/gtest.h>

#include "openapi_fixture.h"

namespace ruda::openapi {
namespace {

class ConventionTest : public testing::OpenApiFixture {
 protected:
  SendSpec GroupSend() const {
    SendSpec spec;
    spec.label = "群聊消息";
    spec.debug_title = "发送群消息";
    spec.debug_arguments = {{"群号：", "G1"}, {"内容：", "你好"}};
    spec.path = "v2/groups/G1/messages";
    spec.body = R"({"content":"你好","msg_type":0})";
    spec.receiver = "G1";
    spec.failure_title = "×发送群消息失败×";
    spec.failure_arguments = {"群号：G1", "内容：你好"};
    return spec;
  }
};

TEST_F(ConventionTest, SuccessCountsLogsGreenAndReturnsTheId) {
  platform_.SetReply("POST", "/v2/groups/G1/messages",
                     {200, R"({"id":"MSG-1","timestamp":"2026-12-15T10:00:00+08:00"})", {}, {}});
  const SendResult result = Send(services_, {"回声", bot_}, GroupSend());
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "MSG-1");
  EXPECT_EQ(bot_->sent.load(), 1);
  const std::vector<log::LogLine> lines = view_.Lines();
  ASSERT_EQ(lines.size(), 1u);  // Debug is off
  const auto& line = lines[0];
  EXPECT_EQ(line.event, "群聊消息");
  EXPECT_EQ(line.content, "发送成功->MSG-1");
  EXPECT_EQ(line.colour, log::kGreen);
  EXPECT_EQ(line.receiver, "G1");
  EXPECT_EQ(line.nickname, "回声");
  EXPECT_EQ(line.sender, "-");

  const auto requests = platform_.Requests();
  ASSERT_FALSE(requests.empty());
  const auto& request = requests.back();
  EXPECT_EQ(request.Header("Authorization"), "QQBot TOKEN-XYZ");
  EXPECT_EQ(request.Header("X-Union-Appid"), "1020");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"content":"你好","msg_type":0})");
}

TEST_F(ConventionTest, AnswerWithLineBreaksBetweenTokensStillCountsAsSuccess) {
  platform_.SetReply("POST", "/v2/groups/G1/messages",
                     {200, "{\n  \"id\": \"MSG-2\"\n}\n", {}, {}});
  const SendResult result = Send(services_, {"回声", bot_}, GroupSend());
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "MSG-2");
  EXPECT_EQ(bot_->sent.load(), 1);
}

TEST_F(ConventionTest, FailureLogsRedWithTheBeautifiedAnswerAndReturnsTheMessage) {
  platform_.SetReply("POST", "/v2/groups/G1/messages",
                     {200, R"({"code":22009,"message":"msg limit exceed"})", {}, {}});
  const SendResult result = Send(services_, {"回声", bot_}, GroupSend());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "msg limit exceed");
  EXPECT_EQ(bot_->sent.load(), 0);
  const std::vector<log::LogLine> lines = view_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_EQ(line.event, "插件");
  EXPECT_EQ(line.colour, log::kRed);
  EXPECT_EQ(line.nickname, "回声");
  EXPECT_EQ(
      line.content.rfind("×发送群消息失败×\r\n[ 双击查看详细错误 ]\r\n{\n    \"code\": 22009", 0),
      0u)
      << line.content;
  EXPECT_NE(line.content.find("}\r\n群号：G1\r\n内容：你好"), std::string::npos) << line.content;
}

TEST_F(ConventionTest, DebugLineListsTheArgumentsWhenDebugIsOn) {
  platform_.SetReply("POST", "/v2/groups/G1/messages", {200, R"({"id":"M"})", {}, {}});
  run_log_.set_debug(true);
  Send(services_, {"回声", bot_}, GroupSend());
  const std::vector<log::LogLine> lines = view_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].event, "Debug");
  EXPECT_EQ(lines[0].content, "↑调用发送群消息\r\n[ 双击查看详细 ]\r\n群号：G1\r\n内容：你好");
  EXPECT_EQ(lines[0].colour, log::kOrange);
}

TEST_F(ConventionTest, UnreachablePlatformIsAFailureWithEmptyText) {
  settings_.Set("openapi", "http://127.0.0.1:1/", support::kEndpointSection);
  const SendResult result = Send(services_, {"回声", bot_}, GroupSend());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "");
  const std::vector<log::LogLine> lines = view_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, "插件");
}

TEST(ConventionTextTest, ApiCallLineAndBooleans) {
  EXPECT_EQ(BoolText(true), "真");
  EXPECT_EQ(BoolText(false), "假");
  EXPECT_EQ(DebugText("撤回", {}), "↑调用撤回\r\n[ 双击查看详细 ]");
}

}  // namespace
}  // namespace ruda::openapi
