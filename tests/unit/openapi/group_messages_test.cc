/*
 * Tests the group and private message commands that RunGroupCommand dispatches by number, run
 * against the fixture's fake platform. Table cases fix each command's method, target and exact
 * JSON body, with msg_seq shown as SEQ. Other tests cover success and failure lines, the upload
 * that goes before a picture message, Debug and API-call lines, and argument checks. They also
 * cover the msg_seq source: TimeSequence turns a clock reading into a value, and NextSequence
 * hands out strictly increasing values, across threads too.
 */
#include "openapi/group_messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "openapi/message_parts.h"
#include "openapi_fixture.h"

namespace ruda::openapi {
namespace {

using testing::Args;
using testing::BodyCase;
using testing::Markdown;

class GroupMessagesTest : public testing::OpenApiFixture {};

// A whole keyboard given as JSON, which a markdown body embeds as written under keyboard.
const std::string kKeyboard = R"({"content":{"rows":[{"buttons":[{"id":"1"}]}]}})";

// Every kind of body of the family, in both scenes; members, order and JSON types exactly.
TEST_F(GroupMessagesTest, BodiesCarryTheirMembersInOrder) {
  // A group text carries msg_type 0, then msg_id, content and msg_seq. An event id replaces
  // msg_id, but a GROUP_AT_MESSAGE_CREATE id does not count as an event, so msg_id stays. In the
  // escape case the quote, the lone backslash and CR LF are escaped for JSON, while the
  // surrogate-pair escape text becomes one character. Private text puts content first. Its last
  // argument '0' or '1' sets is_wakeup, and waking drops both msg_id and event_id.
  const std::vector<BodyCase> cases = {
      {"group text replying to a message", 34, Args({"G1", "你好", "", "0", "M1", "无"}), "POST",
       "/v2/groups/G1/messages",
       R"({"msg_type":0,"msg_id":"M1","content":"你好","msg_seq":"SEQ"})"},
      {"group text answering an event sends only event_id", 34,
       Args({"G1", "hi", "", "0", "M1", "GROUP_ADD_ROBOT:e1"}), "POST", "/v2/groups/G1/messages",
       R"({"msg_type":0,"event_id":"GROUP_ADD_ROBOT:e1","content":"hi","msg_seq":"SEQ"})"},
      {"a message's own event id is no event reply", 34,
       Args({"G1", "hi", "", "0", "M1", "GROUP_AT_MESSAGE_CREATE:e2"}), "POST",
       "/v2/groups/G1/messages", R"({"msg_type":0,"msg_id":"M1","content":"hi","msg_seq":"SEQ"})"},
      {"quotes, backslashes, line breaks and a surrogate pair", 34,
       Args({"G1", "a\"b\\c\r\nd\\ud83d\\ude00", "", "0", "", "无"}), "POST",
       "/v2/groups/G1/messages",
       "{\"msg_type\":0,\"content\":\"a\\\"b\\\\c\\r\\nd\xF0\x9F\x98\x80\",\"msg_seq\":\"SEQ\"}"},
      {"private text: content first, is_wakeup false", 52,
       Args({"U1", "hi", "", "0", "M1", "无", "0"}), "POST", "/v2/users/U1/messages",
       R"({"content":"hi","msg_type":0,"msg_id":"M1","is_wakeup":false,"msg_seq":"SEQ"})"},
      {"private wake-up drops both reply ids", 52,
       Args({"U1", "hi", "", "0", "M1", "C2C_MSG_RECEIVE:e3", "1"}), "POST",
       "/v2/users/U1/messages",
       R"({"content":"hi","msg_type":0,"is_wakeup":true,"msg_seq":"SEQ"})"},
      {"private event reply", 52, Args({"U1", "hi", "", "0", "M1", "FRIEND_ADD:e4", "0"}), "POST",
       "/v2/users/U1/messages",
       R"({"content":"hi","msg_type":0,"event_id":"FRIEND_ADD:e4","is_wakeup":false,"msg_seq":"SEQ"})"},
      {"markdown content with a keyboard", 38,
       Markdown("G1", "**粗**", "", "", {}, "M1", kKeyboard, "无", ""), "POST",
       "/v2/groups/G1/messages",
       R"({"msg_type":2,"msg_id":"M1","msg_seq":"SEQ","keyboard":)" + kKeyboard +
           R"(,"markdown":{"content":"**粗**"}})"},
      {"empty markdown: template mode, pairs without gaps, filler keyboard id", 55,
       [] {
         auto a = Markdown("U1", "", "abc", "",
                           {"", "", "k2", "值\\u4e8c", "k3", "", "", "", "k5", "v5"}, "M1", "",
                           "无", "无");
         // Private markdown takes the wake flag as one more argument.
         a.push_back("0");
         return a;
       }(),
       "POST", "/v2/users/U1/messages",
       R"({"msg_type":2,"msg_id":"M1","is_wakeup":false,"msg_seq":"SEQ","markdown":{)"
       R"("template_id":0,"custom_template_id":"","params":[{"key":"k2","values":["值二"]},)"
       R"({"key":"k5","values":["v5"]}]}})"},
      {"markdown template number and keyboard id", 38,
       Markdown("G1", "", "102", "tpl_1", {"a", "1"}, "", "", "INTERACTION_CREATE:i1", "KB"),
       "POST", "/v2/groups/G1/messages",
       R"({"msg_type":2,"event_id":"INTERACTION_CREATE:i1","msg_seq":"SEQ","keyboard":{"id":"KB"},)"
       R"("markdown":{"template_id":102,"custom_template_id":"tpl_1","params":[{"key":"a","values":["1"]}]}})"},
      {"markdown given a keyboard twice sends none", 38,
       Markdown("G1", "x", "", "", {}, "M1", kKeyboard, "无", "KB"), "POST",
       "/v2/groups/G1/messages",
       R"({"msg_type":2,"msg_id":"M1","msg_seq":"SEQ","markdown":{"content":"x"}})"},
      {"group text card: one item per line, empty ones too", 39,
       Args({"G1", "提示", "a\r\n\r\nb", "M1", "无"}), "POST", "/v2/groups/G1/messages",
       R"({"msg_id":"M1","msg_seq":"SEQ","msg_type":3,"ark":{"template_id":23,"kv":[)"
       R"({"key":"#DESC#","value":"[PavoBot]卡片消息"},{"key":"#PROMPT#","value":"提示"},)"
       R"({"key":"#LIST#","obj":[{"obj_kv":[{"key":"desc","value":"a"}]},)"
       R"({"obj_kv":[{"key":"desc","value":""}]},{"obj_kv":[{"key":"desc","value":"b"}]}]}]}})"},
      {"private text card", 56, Args({"U1", "p", "one", "M1", "无", "0"}), "POST",
       "/v2/users/U1/messages",
       R"({"msg_id":"M1","is_wakeup":false,"msg_seq":"SEQ","msg_type":3,"ark":{"template_id":23,)"
       R"("kv":[{"key":"#DESC#","value":"Bee框架 - 卡片消息"},{"key":"#PROMPT#","value":"p"},)"
       R"({"key":"#LIST#","obj":[{"obj_kv":[{"key":"desc","value":"one"}]}]}]}})"},
      {"big image card: the jump URL is not sent", 57,
       Args({"U1", "标题", "副", "外显", "https://i/c.png", "https://jump/", "M1", "无", "0"}),
       "POST", "/v2/users/U1/messages",
       R"({"msg_id":"M1","is_wakeup":false,"msg_seq":"SEQ","msg_type":3,"ark":{"template_id":37,)"
       R"("kv":[{"key":"#PROMPT#","value":"外显"},{"key":"#METATITLE#","value":"标题"},)"
       R"({"key":"#METASUBTITLE#","value":"副"},{"key":"#METACOVER#","value":"https:\/\/i\/c.png"}]}})"},
      {"thumbnail card", 43, Args({"G1", "T", "S", "P", "IMG", "LINK", "M1", "无"}), "POST",
       "/v2/groups/G1/messages",
       R"({"msg_id":"M1","msg_seq":"SEQ","msg_type":3,"ark":{"template_id":24,"kv":[)"
       R"({"key":"#DESC#","value":"Bee框架 - 卡片消息"},{"key":"#PROMPT#","value":"P"},)"
       R"({"key":"#TITLE#","value":"T"},{"key":"#METADESC#","value":"S"},)"
       R"({"key":"#IMG#","value":"IMG"},{"key":"#LINK#","value":"LINK"},)"
       R"({"key":"#SUBTITLE#","value":"Bee框架 - 卡片消息"}]}})"},
      {"group button message", 65, Args({"G1", "KB1", "M1", "无"}), "POST",
       "/v2/groups/G1/messages",
       R"({"msg_type":2,"msg_id":"M1","keyboard":{"id":"KB1"},"msg_seq":"SEQ"})"},
      {"private button message woken up", 66, Args({"U1", "KB1", "M1", "无", "1"}), "POST",
       "/v2/users/U1/messages",
       R"({"msg_type":2,"is_wakeup":true,"keyboard":{"id":"KB1"},"msg_seq":"SEQ"})"},
      {"group recall", 51, Args({"G1", "MSG9"}), "DELETE", "/v2/groups/G1/messages/MSG9", ""},
      {"private recall", 59, Args({"U1", "MSG9"}), "DELETE", "/v2/users/U1/messages/MSG9", ""},
      {"ids cannot leave their path segment", 34, Args({"a/../b?x=1#", "hi", "", "0", "", "无"}),
       "POST", "/v2/groups/a%2F%2E%2E%2Fb%3Fx%3D1%23/messages",
       R"({"msg_type":0,"content":"hi","msg_seq":"SEQ"})"},
  };
  // A keyboard given both as JSON and by id sends neither. A text card makes one #LIST# item per
  // line and keeps the empty middle line, so 'a\r\n\r\nb' gives three items. The private big image
  // card leaves out the jump URL, and button messages carry only the keyboard id. Recalls are
  // DELETEs without a body. The target id is percent-encoded, dots included, so '/', '?', '=' and
  // '#' stay inside its segment.
  ExpectRequests(cases, RunGroupCommand);
}

TEST_F(GroupMessagesTest, SuccessCountsAndLogsGreenUnderTheTarget) {
  // A success counts one send and logs 发群聊消息 in green under the group, with the context's
  // nickname.
  const std::string id =
      RunGroupCommand(services_, Context(), 34, Args({"G1", "hi", "", "0", "M1", "无"}));
  EXPECT_EQ(bot_->sent.load(), 1);
  EXPECT_EQ(view_.Count("发群聊消息", "发送成功->" + id), 1);
  const log::LogLine line = view_.Lines().back();
  EXPECT_EQ(line.receiver, "G1");
  EXPECT_EQ(line.nickname, "回声");
  EXPECT_EQ(line.colour, log::kGreen);
}

TEST_F(GroupMessagesTest, FailureReturnsTheMessageAndLogsRedWithWhatTheCommandAdds) {
  const std::string answer = R"({"code":304003,"message":"url not allowed"})";
  platform_.SetReply("POST", "/v2/groups/G1/messages", {400, answer, {}, {}});
  platform_.SetReply("POST", "/v2/users/U1/messages", {400, answer, {}, {}});
  const std::string beautified =
      "{\n    \"code\": 304003,\n    \"message\": \"url not allowed\"\n}";
  struct FailureCase {
    int number;
    std::vector<std::string> arguments;
    std::string content;
  };
  // Each failing command returns the platform's message and logs a red line under receiver '-'.
  // After the rewritten answer each command adds its own lines. Text adds its content then an
  // empty line, and the private card adds its items one per line. Markdown adds one empty line,
  // and the big image card adds nothing.
  const std::vector<FailureCase> cases = {
      {34, Args({"G1", "内容", "", "0", "M1", "无"}),
       "×群聊消息发送失败×\r\n[ 双击查看详细错误 ]\r\n" + beautified + "\r\n内容\r\n"},
      {56, Args({"U1", "p", "a\r\nb", "M1", "无", "0"}),
       "×好友文字卡片消息发送失败×\r\n[ 双击查看详细错误 ]\r\n" + beautified + "\r\na\r\nb"},
      {38, Markdown("G1", "x", "", "", {}, "M1", "", "无", "无"),
       "×群Markdown发送失败×\r\n[ 双击查看详细错误 ]\r\n" + beautified + "\r\n"},
      {41, Args({"G1", "t", "s", "p", "i", "j", "M1", "无"}),
       "×群聊大图卡片消息发送失败×\r\n[ 双击查看详细错误 ]\r\n" + beautified},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(RunGroupCommand(services_, Context(), c.number, c.arguments), "url not allowed");
    const log::LogLine line = view_.Lines().back();
    EXPECT_EQ(line.event, "插件");
    EXPECT_EQ(line.colour, log::kRed);
    EXPECT_EQ(line.receiver, "-");
    EXPECT_EQ(line.nickname, "回声");
    EXPECT_EQ(line.content, c.content);
  }
  // No failure counts as sent.
  EXPECT_EQ(bot_->sent.load(), 0);
}

TEST_F(GroupMessagesTest, AnImageGoesUpFirstAndTheMessageCarriesItsFileInfo) {
  const std::filesystem::path image = dir_.path() / "图.png";
  // Eight bytes with an embedded NUL, hence the explicit length.
  std::ofstream(image, std::ios::binary) << std::string("\x89PNG\r\n\0x", 8);
  // The upload answer's file_info is what the message then carries under media.
  platform_.SetReply("POST", "/v2/groups/G1/files",
                     {200, R"({"file_uuid":"u","file_info":"FILEINFO","ttl":0})", {}, {}});
  RunGroupCommand(services_, Context(), 34,
                  Args({"G1", "看图", image.string(), "1", "M1", "GROUP_MSG_RECEIVE:e"}));
  const std::vector<fake::RecordedRequest> requests = platform_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v2/groups/G1/files");
  // The upload comes first, with srv_send_msg false, file_type 1 and the file in Base64 as
  // file_data. The 8 bytes give 12 Base64 characters, the last one padding.
  EXPECT_EQ(requests[0].body, R"({"srv_send_msg":false,"file_type":1,"file_data":"iVBORw0KAHg="})");
  // The message follows with msg_type 7 and the file_info. GROUP_MSG_RECEIVE counts as an event
  // here, so event_id is sent in place of msg_id.
  EXPECT_EQ(WithoutSequence(requests[1].body),
            R"({"msg_type":7,"media":{"file_info":"FILEINFO"},"event_id":"GROUP_MSG_RECEIVE:e",)"
            R"("content":"看图","msg_seq":"SEQ"})");
  EXPECT_FALSE(std::filesystem::exists(image));  // the delete flag was "1"

  // An address is handed to the platform; a failed upload still sends, with an empty file_info.
  platform_.ClearRequests();
  // The private upload fails with status 500.
  platform_.SetReply("POST", "/v2/users/U1/files", {500, R"({"code":1,"message":"x"})", {}, {}});
  RunGroupCommand(services_, Context(), 52,
                  Args({"U1", "c", "https://img/p.png", "0", "M1", "无", "0"}));
  const std::vector<fake::RecordedRequest> second = platform_.Requests();
  ASSERT_EQ(second.size(), 2u);
  // An address goes to the upload as url rather than as file data.
  EXPECT_EQ(second[0].body, R"({"srv_send_msg":false,"file_type":1,"url":"https:\/\/img\/p.png"})");
  // The send still goes out with an empty file_info, in private order with content first.
  EXPECT_EQ(WithoutSequence(second[1].body),
            R"({"content":"c","msg_type":7,"media":{"file_info":""},"msg_id":"M1",)"
            R"("is_wakeup":false,"msg_seq":"SEQ"})");
}

TEST_F(GroupMessagesTest, DebugLineAndRecallLine) {
  run_log_.set_debug(true);
  RunGroupCommand(services_, Context(), 34, Args({"G1", "hi", "", "1", "M1", "无"}));
  // Flag '1' shows as 真, the empty image argument as a bare label line, and 无 as written.
  EXPECT_EQ(
      view_.Count("Debug",
                  "↑调用发群消息\r\n[ 双击查看详细 ]\r\n群ID：G1\r\n发送内容：hi\r\n图片：\r\n"
                  "发送完毕后删除图片：真\r\n消息ID：M1\r\n事件ID：无"),
      1);
  std::vector<std::string> markdown = Markdown("U1", "x", "", "tpl", {}, "M2", "", "E", "无");
  markdown.push_back("0");
  RunGroupCommand(services_, Context(), 55, markdown);
  // The private markdown Debug line lists only the friend, template, message and event ids.
  EXPECT_EQ(
      view_.Count("Debug",
                  "↑调用发好友Markdown消息\r\n[ 双击查看详细 ]\r\n好友ID：U1\r\n模板ID：tpl\r\n"
                  "消息ID：M2\r\n事件ID：E"),
      1);
  RunGroupCommand(services_, Context(), 59, Args({"U1", "M3"}));
  // A recall logs an API-call line naming it.
  EXPECT_EQ(view_.Count("插件调用", "Api->撤回好友消息"), 1);
}

TEST(SequenceTest, TimeValueIsSecondsMinusMillisecondsAndNeverRepeats) {
  using namespace std::chrono;
  const support::WallClock::time_point at(milliseconds(1700000000999));
  // 1700000000999 ms is second 1700000000 plus 999 ms, so the value is 1700000000 - 999 =
  // 1699999001.
  EXPECT_EQ(TimeSequence(at), 1700000000 - 999);
  // A reading one second and one millisecond later gives the same time value...
  const support::WallClock::time_point early(milliseconds(1700000000123));
  // 1700000000123 ms gives 1700000000 - 123 = 1699999877. 1001 ms later, 1700000001124 ms gives
  // 1700000001 - 124, the same value, so raw readings can repeat.
  EXPECT_EQ(TimeSequence(early + milliseconds(1001)), TimeSequence(early));
  // ...so the values handed out are kept strictly increasing, across threads too.
  std::vector<std::vector<std::int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& values : seen) {
    // Four threads each draw 2000 values. Each thread's values must rise, and all 8000 must
    // differ.
    threads.emplace_back([&values] {
      for (int i = 0; i < 2000; ++i) values.push_back(std::stoll(NextSequence()));
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::int64_t> all;
  for (const auto& values : seen) {
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]);
    all.insert(values.begin(), values.end());
  }
  EXPECT_EQ(all.size(), 8000u);
  // The smallest value is at most 1000 below the time value read afterwards, so the values stay
  // tied to the clock.
  EXPECT_GE(*all.begin(), TimeSequence(support::WallClock::now()) - 1000);
}

TEST_F(GroupMessagesTest, TwoQuickRepliesToOneMessageAreBothAccepted) {
  for (int i = 0; i < 3; ++i) {
    // Three replies in a row to the same M1 are each answered with an id and each counted.
    EXPECT_TRUE(RunGroupCommand(services_, Context(), 34, Args({"G1", "hi", "", "0", "M1", "无"}))
                    .starts_with("ROBOT1.0_"));
  }
  EXPECT_EQ(bot_->sent.load(), 3);
}

TEST_F(GroupMessagesTest, ShortListsAndOtherNumbersSendNothing) {
  // Command 52 needs its wake flag, so six arguments are one short, and 2 is a channel number. A
  // context without a bot sends nothing.
  EXPECT_EQ(RunGroupCommand(services_, Context(), 52, Args({"U1", "hi", "", "0", "M1", "无"})), "");
  EXPECT_EQ(RunGroupCommand(services_, Context(), 2, Args({"C1", "hi", "", "0", "M1", "无"})), "");
  EXPECT_EQ(
      RunGroupCommand(services_, {"回声", nullptr}, 34, Args({"G1", "hi", "", "0", "", "无"})), "");
  std::vector<std::string> markdown = Markdown("G1", "x", "", "", {}, "M1", "", "无", "无");
  markdown.pop_back();  // one short
  EXPECT_EQ(RunGroupCommand(services_, Context(), 38, markdown), "");
  EXPECT_TRUE(platform_.Requests().empty());
  EXPECT_FALSE(IsGroupCommand(2));
  // Every number the group dispatcher claims.
  for (int number : {34, 38, 39, 41, 43, 51, 52, 55, 56, 57, 58, 59, 65, 66}) {
    EXPECT_TRUE(IsGroupCommand(number)) << number;
  }
}

}  // namespace
}  // namespace ruda::openapi
