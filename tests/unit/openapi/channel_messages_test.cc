/*
 * Tests the channel and direct-message commands that RunChannelCommand dispatches by number, run
 * against the fixture's fake platform. Table cases fix the method, target and exact JSON body each
 * command builds. Other tests cover the log lines on success and failure, and the multipart form
 * used when a text carries a picture. They also cover the Debug and API-call lines and argument
 * lists too short to send. view_, bot_ and platform_ come from OpenApiFixture and record log
 * lines, sends and requests.
 */
#include "openapi/channel_messages.h"

#include <gtest/gtest.h>

#include <fstream>

#include "openapi_fixture.h"

namespace ruda::openapi {
namespace {

using testing::Args;
using testing::BodyCase;
using testing::Markdown;

class ChannelMessagesTest : public testing::OpenApiFixture {};

// Every kind of body of the family; members, order and JSON types exactly.
TEST_F(ChannelMessagesTest, BodiesCarryTheirMembersInOrder) {
  // Each case gives a name, a command number, its arguments, and the expected method, target and
  // body. In the first case the argument holds a surrogate-pair escape as text, and the body holds
  // the one UTF-8 character instead. A channel text keeps both event_id and msg_id. An empty
  // msg_id and an event id of 无 add no member. Slashes in URLs are written as \/.
  const std::vector<BodyCase> cases = {
      {"channel text: event_id and msg_id both", 2,
       Args({"C1", "你好\\ud83d\\ude00", "", "0", "M1", "GROUP_ADD_ROBOT:e1"}), "POST",
       "/channels/C1/messages",
       "{\"content\":\"你好\xF0\x9F\x98\x80\",\"event_id\":\"GROUP_ADD_ROBOT:e1\",\"msg_id\":"
       "\"M1\"}"},
      {"direct message", 3, Args({"GD1", "hi", "", "0", "", "无"}), "POST", "/dms/GD1/messages",
       R"({"content":"hi"})"},
      {"quote reply with an image address", 25,
       Args({"C1", "Q1", "引用", "https://i/p.png", "M1", "无"}), "POST", "/channels/C1/messages",
       R"({"content":"引用","message_reference":{"message_id":"Q1"},"msg_id":"M1",)"
       R"("image":"https:\/\/i\/p.png"})"},
      {"embed: one field per line, first line first", 26,
       Args({"C1", "标题", "外显", "l1\r\nl2", "https://t/u.png", "M1", "无"}), "POST",
       "/channels/C1/messages",
       R"({"msg_id":"M1","embed":{"title":"标题","prompt":"外显","thumbnail":)"
       R"({"url":"https:\/\/t\/u.png"},"fields":[{"name":"l1"},{"name":"l2"}]}})"},
      {"custom message: reply members written over the plug-in's", 27,
       Args({"C1", R"({"content":"x\"y","msg_id":"OLD","embed":{"title":"t"}})", "M1", "无"}),
       "POST", "/channels/C1/messages",
       R"({"content":"x\"y","msg_id":"M1","embed":{"title":"t"}})"},
      {"custom message that is not JSON", 27, Args({"C1", "{oops", "M1", "无"}), "POST",
       "/channels/C1/messages", R"({"msg_id":"M1"})"},
      {"big image card with its jump URL", 28,
       Args({"C1", "T", "S", "P", "IMG", "JUMP", "M1", "INTERACTION_CREATE:i"}), "POST",
       "/channels/C1/messages",
       R"({"event_id":"INTERACTION_CREATE:i","msg_id":"M1","ark":{"template_id":37,"kv":[)"
       R"({"key":"#PROMPT#","value":"P"},{"key":"#METATITLE#","value":"T"},)"
       R"({"key":"#METASUBTITLE#","value":"S"},{"key":"#METACOVER#","value":"IMG"},)"
       R"({"key":"#METAURL#","value":"JUMP"}]}})"},
      {"thumbnail card", 44, Args({"C1", "T", "S", "P", "IMG", "LINK", "", "无"}), "POST",
       "/channels/C1/messages",
       R"({"ark":{"template_id":24,"kv":[{"key":"#DESC#","value":"[PavoBot] 卡片消息"},)"
       R"({"key":"#PROMPT#","value":"P"},{"key":"#TITLE#","value":"T"},)"
       R"({"key":"#METADESC#","value":"S"},{"key":"#IMG#","value":"IMG"},)"
       R"({"key":"#LINK#","value":"LINK"},{"key":"#SUBTITLE#","value":"Bee框架 - 卡片消息"}]}})"},
      {"markdown: no msg_type, no msg_seq", 47,
       Markdown("C1", "", "7", "", {"k", "v"}, "M1", "", "无", "KB"), "POST",
       "/channels/C1/messages",
       R"({"msg_id":"M1","keyboard":{"id":"KB"},"markdown":{"template_id":7,)"
       R"("custom_template_id":"","params":[{"key":"k","values":["v"]}]}})"},
      {"recall hiding the tip", 24, Args({"C1", "M9", "1"}), "DELETE",
       "/channels/C1/messages/M9?hidetip=true", ""},
      {"recall showing the tip", 24, Args({"C1", "M9", "true"}), "DELETE",
       "/channels/C1/messages/M9?hidetip=false", ""},
      {"recall with an empty flag", 24, Args({"C1", "M9", ""}), "DELETE",
       "/channels/C1/messages/M9?hidetip=false", ""},
      {"add a reaction", 61, Args({"C1", "M9", "1", "4"}), "PUT",
       "/channels/C1/messages/M9/reactions/1/4", ""},
      {"remove a reaction", 62, Args({"C1", "M9", "2", "128512"}), "DELETE",
       "/channels/C1/messages/M9/reactions/2/128512", ""},
      {"ids are percent-encoded", 62, Args({"C1", "M9?hidetip=true", "1", "../4"}), "DELETE",
       "/channels/C1/messages/M9%3Fhidetip%3Dtrue/reactions/1/%2E%2E%2F4", ""},
  };
  // An embed makes one field per line of its text. A custom message keeps the plug-in's JSON but
  // replaces its msg_id; text that is not JSON leaves only msg_id. The big image card sends its
  // jump URL as #METAURL#. Markdown has neither msg_type nor msg_seq. For recall only the flag '1'
  // gives hidetip=true: 'true' and '' both give false. Ids are percent-encoded, dots included, so
  // '?' and '../' cannot leave their path segment.
  ExpectRequests(cases, RunChannelCommand);
}

TEST_F(ChannelMessagesTest, SuccessLinesNameTheGuildExceptForMarkdown) {
  const std::string id =
      RunChannelCommand(services_, Context(), 2, Args({"C1", "hi", "", "0", "M1", "无"}));
  EXPECT_EQ(view_.Count("发频道消息", "发送成功->" + id), 1);
  // A channel success line is logged under fake::kChannelGuildId rather than C1. A direct message
  // is logged under the id given, and markdown under the channel itself with its own event name.
  // All three count as sent.
  EXPECT_EQ(view_.Lines().back().receiver, fake::kChannelGuildId);
  RunChannelCommand(services_, Context(), 3, Args({"GD7", "hi", "", "0", "M1", "无"}));
  EXPECT_EQ(view_.Lines().back().receiver, "GD7");
  RunChannelCommand(services_, Context(), 47, Markdown("C1", "x", "", "", {}, "", "", "无", "无"));
  EXPECT_EQ(view_.Lines().back().event, "发频道Markdown消息");
  EXPECT_EQ(view_.Lines().back().receiver, "C1");
  EXPECT_EQ(bot_->sent.load(), 3);
}

TEST_F(ChannelMessagesTest, TextWithAnImageIsAMultipartForm) {
  const std::filesystem::path image = dir_.path() / "pic.png";
  // The length is passed because the bytes hold a NUL; built from the pointer alone the string
  // would stop there.
  const std::string bytes("\x89PNG\r\n\0\x01", 8);
  std::ofstream(image, std::ios::binary) << bytes;
  // The content holds the old template's placeholder texts; they stay as they are.
  RunChannelCommand(services_, Context(), 2,
                    Args({"C1", "消息ID 图片数据", image.string(), "1", "", "无"}));
  fake::RecordedRequest request = LastRequest();
  EXPECT_EQ(request.target, "/channels/C1/messages");
  // The header's boundary lacks the two leading hyphens that each delimiter line in the body has,
  // and the closing delimiter adds two more after it. The form holds file_image, content and
  // msg_id in that order, with msg_id sent empty here.
  EXPECT_EQ(request.Header("Content-Type"),
            "multipart/form-data; boundary=--WebKitFormBoundary7MA4YWxkTrZu0gW");
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  EXPECT_EQ(request.body,
            boundary + "\r\nContent-Disposition: form-data; name=\"file_image\"; " +
                "filename=\"image\"\r\n\r\n" + bytes + "\r\n" + boundary +
                "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n消息ID 图片数据\r\n" +
                boundary + "\r\nContent-Disposition: form-data; name=\"msg_id\"\r\n\r\n\r\n" +
                boundary + "--");
  // The delete flag was '1', so the local picture is gone once read.
  EXPECT_FALSE(std::filesystem::exists(image));

  // An address is fetched; its bytes go as the picture, the address itself is not sent.
  platform_.SetReply("GET", "/pic/1.png", {200, "PICTURE", {}, {}});
  // This direct message gives an address on the fake platform. The fetched bytes fill file_image,
  // and the address text appears nowhere in the body.
  RunChannelCommand(services_, Context(), 3,
                    Args({"GD1", "c", platform_.base_url() + "pic/1.png", "0", "M1", "无"}));
  request = LastRequest();
  EXPECT_EQ(request.target, "/dms/GD1/messages");
  EXPECT_NE(request.body.find("filename=\"image\"\r\n\r\nPICTURE\r\n"), std::string::npos);
  EXPECT_NE(request.body.find("name=\"msg_id\"\r\n\r\nM1\r\n"), std::string::npos);
  EXPECT_EQ(request.body.find("pic/1.png"), std::string::npos);
}

TEST_F(ChannelMessagesTest, FailureLineDebugLineAndApiCallLines) {
  platform_.SetReply("POST", "/channels/C1/messages",
                     {400, R"({"code":50006,"message":"empty"})", {}, {}});
  // A 400 answer with a code and message is a failure, and the command returns the message text.
  // The log line gives the title, then the answer rewritten with a four-space indent, then the
  // content argument. Nothing counts as sent.
  EXPECT_EQ(RunChannelCommand(services_, Context(), 2, Args({"C1", "内容", "", "0", "M1", "无"})),
            "empty");
  EXPECT_EQ(view_.Lines().back().content,
            "×频道消息发送失败×\r\n[ 双击查看详细错误 ]\r\n{\n    \"code\": 50006,\n    "
            "\"message\": \"empty\"\n}\r\n内容");
  EXPECT_EQ(bot_->sent.load(), 0);

  run_log_.set_debug(true);
  // With debug on, command 28 logs its arguments under labels, as one Debug line.
  RunChannelCommand(services_, Context(), 28, Args({"C1", "T", "S", "P", "I", "J", "M", "E"}));
  EXPECT_EQ(
      view_.Count("Debug",
                  "↑调用发频道大图卡片\r\n[ 双击查看详细 ]\r\n子频道ID：C1\r\n大标题：T\r\n"
                  "小标题：S卡片外显：P\r\n图片URL：I\r\n跳转URL：J\r\n消息ID：M\r\n事件ID：E"),
      1);

  // Command 63 returns the platform's answer as it came, and logs an API-call line naming it.
  EXPECT_EQ(RunChannelCommand(services_, Context(), 63, Args({"C1", "M9", "1", "4"})),
            R"({"users":[],"cookie":"","is_end":true})");
  EXPECT_EQ(view_.Count("插件调用", "Api->取频道表情表态用户列表"), 1);
}

TEST_F(ChannelMessagesTest, ShortListsSendNothing) {
  std::vector<std::string> markdown = Markdown("C1", "x", "", "", {}, "M1", "", "无", "无");
  markdown.pop_back();
  // Each list is one argument short: the markdown list after pop_back, 26 with six arguments and
  // 61 with three. Each returns empty text, and no request reaches the platform.
  EXPECT_EQ(RunChannelCommand(services_, Context(), 47, markdown), "");
  EXPECT_EQ(RunChannelCommand(services_, Context(), 26, Args({"C1", "t", "p", "c", "u", "M1"})),
            "");
  EXPECT_EQ(RunChannelCommand(services_, Context(), 61, Args({"C1", "M9", "1"})), "");
  EXPECT_TRUE(platform_.Requests().empty());
  // 34 belongs to the group family, so the channel dispatcher does not claim it.
  EXPECT_FALSE(IsChannelCommand(34));
}

}  // namespace
}  // namespace ruda::openapi
