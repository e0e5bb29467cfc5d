/*
 * Tests RunAction, which carries out action calls against an ActionEnv. The env supplies the
 * services, a lookup from self id to ActionBot, a status probe, a clock and a scratch directory.
 * The fixture maps platform openids to numbers through IdMap and seeds RecentMessages. Each test
 * builds a call with Call, runs it, and checks the retcode, the JSON data and the requests the
 * fake platform recorded. Send actions turn CQ text or segment arrays into platform message
 * bodies, uploading media first. Information actions answer from the bot and its map without
 * contacting the platform.
 */
#include "onebot/actions.h"

#include <gtest/gtest.h>

#include "onebot/id_map.h"
#include "onebot/recent_messages.h"
#include "openapi/openapi_fixture.h"
#include "support/json.h"

namespace ruda::onebot {
namespace {

// A fixed clock keeps recent-message times, such as the time field in get_msg, predictable.
constexpr std::int64_t kNow = 1'700'000'000;

// The actions against the fake platform: one bot (AppID 1020) whose id map knows group GRP1,
// users A1 and U2 and the message M9, and whose group got the message M1 ten seconds ago.
class OneBotActionsTest : public openapi::testing::OpenApiFixture {
 protected:
  OneBotActionsTest() {
    std::string error;
    // The map assigns the numbers, so the tests always use the returned values and never literal
    // numbers.
    ids_ = IdMap::Open(dir_.path() / "ids.db", error);
    group_ = ids_->Number(IdKind::kGroup, "GRP1");
    a1_ = ids_->Number(IdKind::kUser, "A1");
    u2_ = ids_->Number(IdKind::kUser, "U2");
    m9_ = ids_->Number(IdKind::kMessage, "M9");
    m1_ = ids_->Number(IdKind::kMessage, "M1");
    // Recording M1 as the group's newest message gives group sends something to answer, which
    // appears as msg_id M1 in their bodies.
    recent_.Add({.group = true,
                 .chat_openid = "GRP1",
                 .message_openid = "M1",
                 .message_id = m1_,
                 .user_id = a1_,
                 .group_id = group_,
                 .time = kNow - 10,
                 .nickname = "甲",
                 .raw_message = "ping"},
                true);
    bot_->SetText(accounts::BotText::kName, "测试机器人");
  }

  ActionResult Call(const std::string& action, const std::string& params,
                    std::int64_t self_id = 1020) {
    ActionCall call;
    call.self_id = self_id;
    call.action = action;
    call.params.Parse(params);
    // Only self id 1020 resolves to a bot; any other id yields no bot, and the last test below
    // shows RunAction then answers kRetcodeBadRequest. The status probe always reports online and
    // good.
    const ActionEnv env{
        services_,
        [this](std::int64_t id) -> std::optional<ActionBot> {
          if (id != 1020) return std::nullopt;
          return ActionBot{1020, bot_, ids_.get(), &recent_, MessageFormat::kString};
        },
        [](std::int64_t) {
          return Status{true, true};
        },
        [] { return kNow; }, dir_.path() / "scratch"};
    return RunAction(env, call);
  }
  // Turns a map-assigned number into decimal text for building params and expected JSON.
  std::string N(std::int64_t number) const { return std::to_string(number); }

  std::unique_ptr<IdMap> ids_;
  RecentMessages recent_;
  std::int64_t group_ = 0, a1_ = 0, u2_ = 0, m9_ = 0, m1_ = 0;
};

// Each send: the message request the platform got (the last one), and the answer's message_id
// standing for the platform's id.
TEST_F(OneBotActionsTest, SendsGoOutAsThePluginCommandsSendThem) {
  struct Case {
    const char* name;
    std::string action;
    std::string params;
    std::size_t requests;  // uploads included
    std::string target;
    std::string body;
  };
  // The expected bodies show the translation rules. Text is HTML-escaped, so & becomes &amp;, and
  // an at segment becomes an at-user tag naming the mapped openid. A group send answers the newest
  // recent message, and a reply segment sets msg_id to the mapped message. auto_escape keeps CQ
  // text literal. A media send makes two requests, the upload and then the message with msg_type
  // 7.
  const std::vector<Case> cases = {
      {"a group answer replies to the newest message", "send_group_msg",
       R"({"group_id":)" + N(group_) + R"(,"message":"hi & [CQ:at,qq=)" + N(a1_) + R"(]"})", 1,
       "/v2/groups/GRP1/messages",
       R"({"msg_type":0,"msg_id":"M1","content":"hi &amp; <qqbot-at-user id=\"A1\" \/>","msg_seq":"SEQ"})"},
      {"ids as texts, a reply segment names the message", "send_msg",
       R"({"message_type":"private","user_id":")" + N(u2_) +
           R"(","message":[)"
           R"({"type":"reply","data":{"id":")" +
           N(m9_) + R"("}},{"type":"text","data":{"text":"yo"}}]})",
       1, "/v2/users/U2/messages",
       R"({"content":"yo","msg_type":0,"msg_id":"M9","is_wakeup":false,"msg_seq":"SEQ"})"},
      {"nothing to answer: an active message", "send_private_msg",
       R"({"user_id":)" + N(a1_) + R"(,"message":"[CQ:face,id=1]","auto_escape":true})", 1,
       "/v2/users/A1/messages",
       R"({"content":"[CQ:face,id=1]","msg_type":0,"is_wakeup":false,"msg_seq":"SEQ"})"},
      {"an image is uploaded by address, then sent with the text", "send_msg",
       R"({"group_id":)" + N(group_) +
           R"(,"message":"see[CQ:image,file=https://example.invalid/a.png]"})",
       2, "/v2/groups/GRP1/messages",
       R"({"msg_type":7,"media":{"file_info":"FILEINFO"},"msg_id":"M1","content":"see","msg_seq":"SEQ"})"},
      {"a video goes by the video command", "send_group_msg",
       R"({"group_id":)" + N(group_) +
           R"(,"message":"[CQ:video,file=https://example.invalid/v.mp4]"})",
       2, "/v2/groups/GRP1/messages",
       R"({"content":" ","msg_type":7,"media":{"file_info":"FILEINFO"},"msg_id":"M1","msg_seq":"SEQ"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearRequests();
    const ActionResult result = Call(c.action, c.params);
    ASSERT_EQ(result.retcode, kRetcodeOk) << result.message;
    const std::vector<fake::RecordedRequest> requests = platform_.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests.back().target, c.target);
    // msg_seq differs between sends, so it is normalised first. The file_info the upload returned
    // is replaced by fixed text so the bodies can be compared exactly.
    std::string body = WithoutSequence(requests.back().body);
    support::JsonDocument sent;
    sent.Parse(body);
    if (const std::string info = sent.GetText("media.file_info"); !info.empty()) {
      body.replace(body.find(info), info.size(), "FILEINFO");
    }
    EXPECT_EQ(body, c.body);
    // The answer names the new message by a number the map gives back as the platform's id.
    support::JsonDocument data;
    ASSERT_TRUE(data.Parse(result.data));
    // message_id in the answer must map back to a platform id and be accepted by get_msg, which
    // only reads recent messages, so each send also records its new message.
    const std::int64_t number = std::stoll(data.GetText("message_id"));
    EXPECT_FALSE(ids_->Text(IdKind::kMessage, number).empty());
    EXPECT_EQ(Call("get_msg", R"({"message_id":)" + N(number) + "}").retcode, kRetcodeOk);
  }
}

// base64 data reaches the upload as the bytes it encodes, through a private file that is gone once
// the message is sent.
TEST_F(OneBotActionsTest, Base64MediaAreUploadedAsTheirBytes) {
  const ActionResult result =
      Call("send_private_msg",
           R"({"user_id":)" + N(u2_) + R"(,"message":"[CQ:image,file=base64://aGVsbG8=]"})");
  ASSERT_EQ(result.retcode, kRetcodeOk) << result.message;
  const std::vector<fake::RecordedRequest> requests = platform_.Requests();
  // The first request is the upload to the user's files path and the second is the message, with
  // file_data carrying the given base64 text unchanged.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v2/users/U2/files");
  support::JsonDocument upload;
  ASSERT_TRUE(upload.Parse(requests[0].body));
  EXPECT_EQ(upload.GetText("file_data"), "aGVsbG8=");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "scratch"));
}

TEST_F(OneBotActionsTest, BadCallsAnswer1400WithTheReasonAndSendNothing) {
  struct Case {
    std::string action;
    std::string params;
    std::string message;
  };
  // A result message need only start with the listed reason. An image named by a bare file name
  // leaves nothing to send, and 99 was never assigned by the map. delete_msg accepts only messages
  // among the recent ones.
  const std::vector<Case> cases = {
      {"send_group_msg", R"({"message":"hi"})", "group_id is missing"},
      {"send_group_msg", R"({"group_id":"x1","message":"hi"})", "group_id is not an id: \"x1\""},
      {"send_group_msg", R"({"group_id":99,"message":"hi"})", "unknown group 99"},
      {"send_private_msg", R"({"user_id":)" + N(u2_) + "}", "the message is missing"},
      {"send_msg", R"({"message_type":"guild","group_id":1,"message":"x"})",
       "message_type \"guild\" is not group or private"},
      {"send_group_msg",
       R"({"group_id":)" + N(group_) + R"(,"message":"[CQ:image,file=photo.png]"})",
       "nothing to send: "},
      {"delete_msg", R"({"message_id":4242})", "message 4242 is not among the recent messages"},
      {"get_group_member_info", R"({"group_id":)" + N(group_) + R"(,"user_id":5})",
       "unknown user 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.params);
    platform_.ClearRequests();
    const ActionResult result = Call(c.action, c.params);
    EXPECT_EQ(result.retcode, kRetcodeBadRequest);
    EXPECT_TRUE(result.message.starts_with(c.message)) << result.message;
    EXPECT_TRUE(platform_.Requests().empty());
  }
  // A self id without a bot is a bad request, while an unknown action name gets its own retcode.
  EXPECT_EQ(Call("get_login_info", "{}", 7).retcode, kRetcodeBadRequest);
  const ActionResult unknown = Call("set_group_kick", "{}");
  EXPECT_EQ(unknown.retcode, kRetcodeUnknownAction);
}

TEST_F(OneBotActionsTest, APlatformRefusalIsAFailureWithItsMessage) {
  // The reply is HTTP 200, yet its JSON carries an error code. RunAction still treats it as a
  // failure and passes the platform's message through.
  platform_.SetReply("POST", "/v2/groups/GRP1/messages",
                     {200, R"({"code":304003,"message":"url not allowed"})", {}, {}});
  const ActionResult result =
      Call("send_group_msg", R"({"group_id":)" + N(group_) + R"(,"message":"hi"})");
  EXPECT_EQ(result.retcode, kRetcodeFailed);
  EXPECT_EQ(result.message, "url not allowed");
}

TEST_F(OneBotActionsTest, RecallsAndReadsRecentMessages) {
  // The number is mapped back to M1 and its group through the recent messages, giving a DELETE on
  // that group's message path.
  EXPECT_EQ(Call("delete_msg", R"({"message_id":)" + N(m1_) + "}").retcode, kRetcodeOk);
  ASSERT_FALSE(platform_.Requests().empty());
  EXPECT_EQ(LastRequest().method, "DELETE");
  EXPECT_EQ(LastRequest().target, "/v2/groups/GRP1/messages/M1");

  const ActionResult got = Call("get_msg", R"({"message_id":)" + N(m1_) + "}");
  // get_msg rebuilds the answer from the stored entry: real_id equals message_id, sender and
  // raw_message come from what the fixture added, and message is in string format.
  EXPECT_EQ(got.data, R"({"time":)" + N(kNow - 10) + R"(,"message_type":"group","message_id":)" +
                          N(m1_) + R"(,"real_id":)" + N(m1_) + R"(,"group_id":)" + N(group_) +
                          R"(,"sender":{"user_id":)" + N(a1_) +
                          R"(,"nickname":"甲"},"message":"ping","raw_message":"ping"})");
}

TEST_F(OneBotActionsTest, InformationActionsAnswerFromTheBotAndItsMap) {
  struct Case {
    std::string action;
    std::string params;
    std::string data;
  };
  // With the platform never asked, group_name falls back to the group's openid and both member
  // counts are 0. A stranger has an empty nickname, unknown sex and age 0.
  const std::vector<Case> cases = {
      {"get_login_info", "{}", R"({"user_id":1020,"nickname":"测试机器人"})"},
      {"get_status", "{}", R"({"online":true,"good":true})"},
      {"get_group_info", R"({"group_id":)" + N(group_) + "}",
       R"({"group_id":)" + N(group_) +
           R"(,"group_name":"GRP1","member_count":0,"max_member_count":0})"},
      {"get_group_list", "{}",
       R"([{"group_id":)" + N(group_) +
           R"(,"group_name":"GRP1","member_count":0,"max_member_count":0}])"},
      {"get_stranger_info", R"({"user_id":)" + N(u2_) + "}",
       R"({"user_id":)" + N(u2_) + R"(,"nickname":"","sex":"unknown","age":0})"},
      {"can_send_image", "{}", R"({"yes":true})"},
      {"can_send_record", "{}", R"({"yes":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const ActionResult result = Call(c.action, c.params);
    EXPECT_EQ(result.retcode, kRetcodeOk) << result.message;
    EXPECT_EQ(result.data, c.data);
  }
  support::JsonDocument version;
  ASSERT_TRUE(version.Parse(Call("get_version_info", "{}").data));
  EXPECT_EQ(version.GetText("app_name"), "ruda");
  EXPECT_EQ(version.GetText("protocol_version"), "v11");
  EXPECT_EQ(
      Call("get_group_member_info", R"({"group_id":)" + N(group_) + R"(,"user_id":)" + N(a1_) + "}")
          .retcode,
      kRetcodeOk);
  // None of these calls, member info included, sent a request to the platform.
  EXPECT_TRUE(platform_.Requests().empty());
}

}  // namespace
}  // namespace ruda::onebot
