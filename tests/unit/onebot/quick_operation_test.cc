/*
 * Checks that QuickOperationCalls turns an event and the application's quick-operation answer into
 * the action calls that carry it out. Each case parses both JSON texts and joins every call as
 * "action params" to compare with the expected list. It also requires an empty error and the
 * event's self_id on every call. Unusable answer fields produce no call; a reply that is no
 * message is dropped with a reason in error.
 */
#include "onebot/quick_operation.h"

#include <gtest/gtest.h>

namespace ruda::onebot {
namespace {

// A group message event: message_id, group_id and user_id feed the reply, mention, delete, kick
// and ban calls.
constexpr const char* kGroup =
    R"({"self_id":102000001,"post_type":"message","message_type":"group","message_id":42,)"
    R"("group_id":10007,"user_id":10003})";
constexpr const char* kPrivate =
    R"({"self_id":102000001,"post_type":"message","message_type":"private","message_id":43,)"
    R"("user_id":10003})";
// Guild ids stay strings, and replies go to send_guild_channel_msg with guild and channel ids.
constexpr const char* kGuild =
    R"({"self_id":102000001,"post_type":"message","message_type":"guild","sub_type":"channel",)"
    R"("message_id":"m1","guild_id":"g1","channel_id":"c1","user_id":"u1"})";
// Request events carry a flag that the approve answer must pass back.
constexpr const char* kFriendRequest =
    R"({"self_id":102000001,"post_type":"request","request_type":"friend","flag":"f1"})";
constexpr const char* kGroupRequest =
    R"({"self_id":102000001,"post_type":"request","request_type":"group","sub_type":"invite",)"
    R"("flag":"f2"})";
// A notice takes no quick operation, so every field of its answer is ignored.
constexpr const char* kNotice = R"({"self_id":102000001,"post_type":"notice"})";

// By default a group reply starts with a reply segment to the event, then an at of the sender,
// with a space put before the text (" hi"). ban_duration 5 becomes 300 seconds, and a ban with no
// duration becomes 1800. Calls come in the order delete, kick, ban. kick on a private message,
// reply on a request and delete:false all yield nothing.
TEST(QuickOperationTest, AnswersBecomeTheMatchingActions) {
  struct Case {
    const char* event;
    const char* answer;
    std::vector<std::string> calls;  // "action params"
  };
  const Case cases[] = {
      {kGroup,
       R"({"reply":"hi"})",
       {R"(send_msg {"message_type":"group","group_id":10007,"message":[{"type":"reply","data":{"id":"42"}},{"type":"at","data":{"qq":"10003"}},{"type":"text","data":{"text":" hi"}}]})"}},
      // at_sender false, a CQ string read as codes, then as plain text with auto_escape.
      {kGroup,
       R"({"reply":"a[CQ:face,id=1]","at_sender":false})",
       {R"(send_msg {"message_type":"group","group_id":10007,"message":[{"type":"reply","data":{"id":"42"}},{"type":"text","data":{"text":"a"}},{"type":"face","data":{"id":"1"}}]})"}},
      {kGroup,
       R"({"reply":"a[CQ:face,id=1]","at_sender":false,"auto_escape":true})",
       {R"(send_msg {"message_type":"group","group_id":10007,"message":[{"type":"reply","data":{"id":"42"}},{"type":"text","data":{"text":"a[CQ:face,id=1]"}}]})"}},
      // No sender mention in private chats; an array reply.
      {kPrivate,
       R"({"reply":[{"type":"text","data":{"text":"x"}}],"at_sender":true,"kick":true})",
       {R"(send_msg {"message_type":"private","user_id":10003,"message":[{"type":"reply","data":{"id":"43"}},{"type":"text","data":{"text":"x"}}]})"}},
      {kGuild,
       R"({"reply":"y","at_sender":false})",
       {R"(send_guild_channel_msg {"guild_id":"g1","channel_id":"c1","message":[{"type":"reply","data":{"id":"m1"}},{"type":"text","data":{"text":"y"}}]})"}},
      {kGroup,
       R"({"delete":true,"kick":true,"ban":true,"ban_duration":5})",
       {R"(delete_msg {"message_id":42})", R"(set_group_kick {"group_id":10007,"user_id":10003})",
        R"(set_group_ban {"group_id":10007,"user_id":10003,"duration":300})"}},
      {kGroup, R"({"ban":1})",
       {R"(set_group_ban {"group_id":10007,"user_id":10003,"duration":1800})"}},
      {kGroup, R"({"delete":false,"unknown":1})", {}},
      {kFriendRequest, R"({"approve":true,"remark":"pal"})",
       {R"(set_friend_add_request {"flag":"f1","remark":"pal","approve":true})"}},
      {kGroupRequest, R"({"approve":false,"reason":"no"})",
       {R"(set_group_add_request {"flag":"f2","sub_type":"invite","reason":"no","approve":false})"}},
      {kFriendRequest, R"({"reply":"x"})", {}},
      {kNotice, R"({"reply":"x","approve":true})", {}},
  };
  for (const Case& c : cases) {
    support::JsonDocument event, answer;
    ASSERT_TRUE(event.Parse(c.event));
    ASSERT_TRUE(answer.Parse(c.answer));
    std::string error;
    std::vector<std::string> got;
    for (const ActionCall& call : QuickOperationCalls(event, answer, error)) {
      EXPECT_EQ(call.self_id, 102000001);
      got.push_back(call.action + " " + call.params.Serialize());
    }
    EXPECT_EQ(got, c.calls) << c.answer;
    EXPECT_EQ(error, "") << c.answer;
  }
}

// A reply given as a number is left out while delete_msg still runs, and the reason is put in
// error.
TEST(QuickOperationTest, AReplyThatIsNoMessageIsLeftOutWithAReason) {
  support::JsonDocument event, answer;
  ASSERT_TRUE(event.Parse(kGroup));
  ASSERT_TRUE(answer.Parse(R"({"reply":12,"delete":true})"));
  std::string error;
  const std::vector<ActionCall> calls = QuickOperationCalls(event, answer, error);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "delete_msg");
  EXPECT_NE(error.find("the quick reply is no message"), std::string::npos);
}

}  // namespace
}  // namespace ruda::onebot
