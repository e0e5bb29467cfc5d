/*
 * Tests Send, the shared path that sending commands go through, and its logging helpers. Send
 * posts a SendSpec's body to its path with the account's headers, then reads the answer. An answer
 * with an id is a success: it is counted on the bot and logged green. Any other answer is logged
 * red with the title, the answer rewritten and the spec's failure arguments, and the reason also
 * goes to the console text and the bot's last error. Other tests check the Debug line's layout and
 * that commands write it before touching their file.
 */
#include "openapi/convention.h"

#include <gtest/gtest.h>

#include <fstream>

#include "openapi/channel_messages.h"
#include "openapi/group_messages.h"
#include "openapi/media.h"
#include "openapi/message_parts.h"
#include "openapi_fixture.h"

namespace ruda::openapi {
namespace {

class ConventionTest : public testing::OpenApiFixture {
 protected:
  // The path has no leading slash, yet the request arrives at /v2/groups/G1/messages. The body is
  // sent exactly as written, and failure_arguments become the last lines of a failure message.
  SendSpec GroupSend() const {
    SendSpec spec;
    spec.label = "群聊消息";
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
  // The call context gives the nickname shown on the line and the bot whose counter rises.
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
  // The request carries the fixture's token, its app id and a JSON content type.
  EXPECT_EQ(request.Header("Authorization"), "QQBot TOKEN-XYZ");
  EXPECT_EQ(request.Header("X-Union-Appid"), "1020");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"content":"你好","msg_type":0})");
}

TEST_F(ConventionTest, AnswerWithLineBreaksBetweenTokensStillCountsAsSuccess) {
  platform_.SetReply("POST", "/v2/groups/G1/messages",
                     {200, "{\n  \"id\": \"MSG-2\"\n}\n", {}, {}});
  // Whitespace and line breaks between JSON tokens do not stop the id from being read.
  const SendResult result = Send(services_, {"回声", bot_}, GroupSend());
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "MSG-2");
  EXPECT_EQ(bot_->sent.load(), 1);
}

TEST_F(ConventionTest, FailureLogsRedWithTheBeautifiedAnswerAndReturnsTheMessage) {
  platform_.SetReply("POST", "/v2/groups/G1/messages",
                     {200, R"({"code":22009,"message":"msg limit exceed"})", {}, {}});
  // A 200 status with a code and message in the body still fails, so success is judged by the
  // answer and not by the status alone.
  const SendResult result = Send(services_, {"回声", bot_}, GroupSend());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "msg limit exceed");
  EXPECT_EQ(bot_->sent.load(), 0);
  const std::vector<log::LogLine> lines = view_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  // A failure is logged under the event 插件, not under the spec's label.
  EXPECT_EQ(line.event, "插件");
  EXPECT_EQ(line.colour, log::kRed);
  EXPECT_EQ(line.nickname, "回声");
  EXPECT_EQ(line.content,
            "×发送群消息失败×\r\n[ 双击查看详细错误 ]\r\n{\n    \"code\": 22009,\n    "
            "\"message\": \"msg limit exceed\"\n}\r\n群号：G1\r\n内容：你好");
  // A terminal gets the platform's code and message in words, and so does the account's status.
  EXPECT_EQ(
      line.console,
      "×发送群消息失败×\r\n原因：code 22009：msg limit exceed\r\n{\n    \"code\": 22009,\n    "
      "\"message\": \"msg limit exceed\"\n}\r\n群号：G1\r\n内容：你好");
  // The bot's last error keeps only the title and reason line, without the answer or the
  // arguments.
  EXPECT_EQ(bot_->Text(accounts::BotText::kLastError),
            "×发送群消息失败×\r\n原因：code 22009：msg limit exceed");
}

// The failure line shows the answer parsed and written again, then indented: whatever layout the
// platform used, and nothing for an answer that is not JSON.
TEST_F(ConventionTest, FailureLineShowsTheAnswerAsParsed) {
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::string shown;   // between the title's lines and the arguments
    std::string text;    // what the command returns
    std::string reason;  // what a terminal and the status are told
  };
  const std::vector<Case> cases = {
      {"a proxy's error page", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>\r\n", "",
       "", "127.0.0.1 回答 HTTP 502：<html><body><h1>502 Bad Gateway</h1></body></html>\r\n"},
      {"an answer laid out with line breaks", 400,
       "{\n  \"code\": 40034,\n  \"message\": \"a/b\",\n  \"code\": 40035\n}\n",
       "{\n    \"code\": 40035,\n    \"message\": \"a\\/b\"\n}", "a/b", "code 40035：a/b"},
      {"an escape and a character outside the basic plane", 400,
       "{\"message\":\"\\u4e0d\xF0\x9F\x98\x80\",\"err\":[]}",
       "{\n    \"message\": \"不\xF0\x9F\x98\x80\",\n    \"err\": []\n}", "不\xF0\x9F\x98\x80",
       "不\xF0\x9F\x98\x80"},
      {"an empty answer", 500, "", "", "", "127.0.0.1 回答 HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.SetReply("POST", "/v2/groups/G1/messages", {c.status, c.answer, {}, {}});
    const SendResult result = Send(services_, {"回声", bot_}, GroupSend());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, c.text);
    const log::LogLine line = view_.Lines().back();
    EXPECT_EQ(line.content, "×发送群消息失败×\r\n[ 双击查看详细错误 ]\r\n" + c.shown +
                                "\r\n群号：G1\r\n内容：你好");
    EXPECT_EQ(line.console, "×发送群消息失败×\r\n原因：" + c.reason + "\r\n" + c.shown +
                                "\r\n群号：G1\r\n内容：你好");
  }
  // No answer at all: the host and why.
  settings_.Set("openapi", "http://ruda-test.invalid/", support::kEndpointSection);
  // The .invalid top-level name never resolves, so no answer arrives, and the reason names the
  // host that failed to resolve.
  EXPECT_FALSE(Send(services_, {"回声", bot_}, GroupSend()).ok);
  EXPECT_TRUE(bot_->Text(accounts::BotText::kLastError)
                  .starts_with("×发送群消息失败×\r\n原因：无法解析主机名 ruda-test.invalid"))
      << bot_->Text(accounts::BotText::kLastError);
}

TEST_F(ConventionTest, DebugLineListsTheArgumentsWhenDebugIsOn) {
  // Each field is a label and an argument index. kFlag shows the argument as 真 or 假, so '1' shows
  // as 真. The label 群号： shows G1, the second argument, and argument 0 is not listed.
  constexpr DebugField kFields[] = {{"内容：", 2}, {"删除：", 3, DebugShow::kFlag}};
  const std::vector<std::string> arguments = {"0_1", "G1", "你好", "1"};
  LogDebugLine(services_, "发送群消息", "群号：", kFields, arguments);
  EXPECT_TRUE(view_.Lines().empty());  // Debug is off
  run_log_.set_debug(true);
  LogDebugLine(services_, "发送群消息", "群号：", kFields, arguments);
  const std::vector<log::LogLine> lines = view_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, "Debug");
  EXPECT_EQ(lines[0].content,
            "↑调用发送群消息\r\n[ 双击查看详细 ]\r\n群号：G1\r\n内容：你好\r\n删除：真");
  // Debug lines are orange.
  EXPECT_EQ(lines[0].colour, log::kOrange);
}

// At its Debug line: how many requests the platform had seen, and whether the command's local
// file was still there (the delete flag removes it as it is read).
class DebugMoment : public log::LogView {
 public:
  DebugMoment(const fake::FakePlatform& platform, std::filesystem::path file)
      : platform_(platform), file_(std::move(file)) {}
  void Append(const log::LogLine& line, int, std::string_view) override {
    // Only the first Debug line is recorded; once seen is set, every later line is ignored.
    if (line.event != "Debug" || seen) return;
    seen = true;
    requests = platform_.Requests().size();
    // An empty path means the case has no local file to watch, so it counts as present.
    file_there = file_.empty() || std::filesystem::exists(file_);
  }
  void Clear() override {}

  bool seen = false;
  std::size_t requests = 0;
  bool file_there = false;

 private:
  // Held by reference, so the platform must outlive this view.
  const fake::FakePlatform& platform_;
  std::filesystem::path file_;
};

// A sending command's Debug line comes before the upload, the fetch or the read of its file.
TEST_F(ConventionTest, DebugLineComesBeforeTheFileIsReadFetchedOrUploaded) {
  using Run =
      std::string (*)(const Services&, const CallContext&, int, std::span<const std::string>);
  // One path serves every case, and each iteration writes it again because local cases delete it.
  const std::string picture = dir_.path().string() + "/pic.png";
  const std::string address = platform_.base_url() + "pictures/p.png";
  struct Case {
    const char* name;
    Run run;
    int number;
    std::vector<std::string> arguments;
    bool local;  // the file is the local picture, deleted once read
  };
  const std::vector<Case> cases = {
      {"group image from a file", RunGroupCommand, 34,
       testing::Args({"G1", "c", picture, "1", "M1", "无"}), true},
      {"private image from an address", RunGroupCommand, 52,
       testing::Args({"U1", "c", address, "0", "M1", "无", "0"}), false},
      {"channel image fetched", RunChannelCommand, 2,
       testing::Args({"C1", "c", address, "0", "M1", "无"}), false},
      {"direct message image from a file", RunChannelCommand, 3,
       testing::Args({"GD1", "c", picture, "1", "M1", "无"}), true},
      {"group video from a file", RunMediaCommand, 35,
       testing::Args({"G1", picture, "1", "M1", "无"}), true},
  };
  run_log_.set_debug(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(picture, std::ios::binary) << "\x89PNG\r\n";
    platform_.ClearRequests();
    // Cases with an address watch no file.
    DebugMoment moment(platform_, c.local ? picture : std::string());
    run_log_.SetView(&moment);
    c.run(services_, Context(), c.number, c.arguments);
    // The view is put back before moment goes out of scope at the end of the iteration.
    run_log_.SetView(&view_);
    EXPECT_TRUE(moment.seen);
    // When the Debug line was written, no request had reached the platform and the local file
    // still existed.
    EXPECT_EQ(moment.requests, 0u);
    EXPECT_TRUE(moment.file_there);
    // A local channel picture travels inside the multipart form, so it takes one request. Every
    // other case makes at least two: an upload or a fetch, then the send.
    EXPECT_GE(platform_.Requests().size(), c.local && c.run == RunChannelCommand ? 1u : 2u);
    // Only local cases delete the picture; address cases leave it in place.
    EXPECT_NE(std::filesystem::exists(picture), c.local);
  }
}

TEST_F(ConventionTest, UnreachablePlatformIsAFailureWithEmptyText) {
  // Nothing is expected to listen on port 1, so no answer arrives. The result is a failure with
  // empty text that still writes one 插件 line.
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
  // With no fields the Debug text is just its two heading lines.
  EXPECT_EQ(DebugText("撤回", {}), "↑调用撤回\r\n[ 双击查看详细 ]");
}

}  // namespace
}  // namespace ruda::openapi
