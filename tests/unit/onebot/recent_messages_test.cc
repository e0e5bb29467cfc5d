#include "onebot/recent_messages.h"

#include <gtest/gtest.h>

namespace ruda::onebot {
namespace {

constexpr std::int64_t kStart = 1'700'000'000;

MessageFacts Received(bool group, std::string chat, std::string id, std::int64_t number,
                      std::int64_t time) {
  return {.group = group,
          .chat_openid = std::move(chat),
          .message_openid = std::move(id),
          .message_id = number,
          .user_id = 10001,
          .group_id = group ? 10002 : 0,
          .time = time,
          .nickname = "n",
          .raw_message = "hi"};
}

// What an answer replies to, by the platform's windows: the clock is the `now` each case asks at.
TEST(RecentMessagesTest, AnswersPickTheMessageOrEventTheyReplyTo) {
  struct Case {
    const char* name;
    bool group;
    std::string reply_to;
    std::int64_t now;
    ReplyTarget expected;
  };
  // History: group G got M1 at +0 and M2 at +10 and the event E1 at +20; private chat U got P1 at
  // +0; the private chat V only the event F1 at +0; the bot's own message S1 in group G at +100.
  RecentMessages recent;
  recent.Add(Received(true, "G", "M1", 1, kStart), true);
  recent.Add(Received(true, "G", "M2", 2, kStart + 10), true);
  recent.AddEvent(true, "G", "GROUP_ADD_ROBOT:E1", kStart + 20);
  recent.Add(Received(false, "U", "P1", 3, kStart), true);
  recent.AddEvent(false, "V", "FRIEND_ADD:F1", kStart);
  recent.Add(Received(true, "G", "S1", 4, kStart + 100), false);

  const std::vector<Case> cases = {
      {"a reply segment wins, even past the window", true, "M1", kStart + 9999, {"M1", ""}},
      {"the newest message within the group window", true, "", kStart + 10 + 300, {"M2", ""}},
      {"group window over: the event still in its window",
       true,
       "",
       kStart + 311,
       {"", "GROUP_ADD_ROBOT:E1"}},
      {"group window over for both: active", true, "", kStart + 321, {}},
      {"private window is an hour", false, "", kStart + 3600, {"P1", ""}},
      {"private window over: active", false, "", kStart + 3601, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recent.ReplyFor(c.group, c.group ? "G" : "U", c.reply_to, c.now), c.expected);
  }
  EXPECT_EQ(recent.ReplyFor(false, "V", "", kStart + 60), (ReplyTarget{"", "FRIEND_ADD:F1"}));
  // Chats are kept apart by kind: a group and a user with the same openid are two chats.
  EXPECT_EQ(recent.ReplyFor(false, "G", "", kStart + 20), ReplyTarget{});
  EXPECT_EQ(recent.ReplyFor(true, "nobody", "", kStart), ReplyTarget{});
}

TEST(RecentMessagesTest, KeepsTheNewestMessagesUpToItsCapacity) {
  RecentMessages recent(2);
  for (std::int64_t n = 1; n <= 3; ++n) {
    recent.Add(Received(true, "G", "M" + std::to_string(n), n, kStart + n), true);
  }
  EXPECT_FALSE(recent.Find(1));
  ASSERT_TRUE(recent.Find(3));
  EXPECT_EQ(recent.Find(3)->message_openid, "M3");
  EXPECT_EQ(recent.Find(2)->chat_openid, "G");
  // A message older than the chat's newest does not take its place as the one answered.
  recent.Add(Received(true, "G", "OLD", 9, kStart), true);
  EXPECT_EQ(recent.ReplyFor(true, "G", "", kStart + 10).msg_id, "M3");
}

}  // namespace
}  // namespace ruda::onebot
