/*
 * Checks the translation of platform gateway frames into OneBot v11 event JSON, along with the
 * meta events and the timestamp parser. Each frame first goes through gateway::DecodeFrame into an
 * EventBatch. EventJson then turns that batch's single event into text, using a BotContext that
 * carries the self id, the id map, the message format and the tiny id. Platform ids become small
 * integers through an IdMap file that persists for the whole test. Cases therefore run in a fixed
 * order, and later expectations reuse numbers that earlier cases handed out.
 */
#include "onebot/event_json.h"

#include <gtest/gtest.h>

#include "accounts/bot_table.h"
#include "gateway/frame_decoder.h"
#include "log/run_log.h"
#include "onebot/id_map.h"
#include "support/json.h"
#include "support/settings.h"
#include "temp_dir.h"

namespace ruda::onebot {
namespace {

// The bot's numeric id matches the decoder record's id text "102000001". It shows as self_id, and
// as the qq of the at-segment that leads a message addressed to the bot.
constexpr std::int64_t kSelf = 102000001;
// The time EventJson is given. It appears as "time" only when the frame has no timestamp, as in
// the private-message case, which expects 1800000000.
constexpr std::int64_t kNow = 1'800'000'000;

// Frames go through the real frame decoder, so the events are the records the host hands on;
// the id map is a real file.
class EventJsonTest : public ::testing::Test {
 protected:
  // One id map serves every Json call of a test, so numbers handed out by earlier calls are found
  // again by later ones. If Open fails, ids_ stays null and the reason is printed with the
  // failure.
  EventJsonTest() {
    std::string error;
    ids_ = IdMap::Open(dir_.path() / "ids.db", error);
    EXPECT_NE(ids_, nullptr) << error;
  }

  // The OneBot JSON of the one event the frame decodes to ("" when it decodes to none).
  std::string Json(std::string_view frame, MessageFormat format = MessageFormat::kString) {
    gateway::EventBatch batch;
    gateway::DecodeFrame(frame, bot_, run_log_, batch);
    // Any count other than one yields a text that no expected JSON equals, so the failure message
    // shows how many events the frame made.
    if (batch.size() != 1) return "(" + std::to_string(batch.size()) + " events)";
    // The last BotContext field, "99", comes out as self_tiny_id on guild events and is the id the
    // channel message mentions.
    return EventJson(batch[0], BotContext{kSelf, ids_.get(), format, "99"}, kNow);
  }

  // dir_ is declared first because members are built in declaration order, and settings_, run_log_
  // and the id map all use its path.
  test_support::TempDir dir_;
  support::Settings settings_{dir_.path() / "setting.ini"};
  log::RunLog run_log_{dir_.path(), settings_};
  accounts::BotRecord bot_{"102000001", "secret", accounts::kDomainPublic,
                           accounts::kKindWebSocket};
  std::unique_ptr<IdMap> ids_;
};

// The JSON writer escapes "/"; expectations are written without it.
std::string Canonical(std::string_view json) {
  // Empty stays empty, so a case that expects no event compares "" with "" without parsing.
  if (json.empty()) return {};
  support::JsonDocument doc;
  EXPECT_TRUE(doc.Parse(json)) << json;
  // Re-serializing sends the expectation through the same writer as EventJson's output, so key
  // order and escaping match without the test spelling them out.
  return doc.Serialize();
}

constexpr std::string_view kGroupAt =
    R"({"op":0,"s":7,"t":"GROUP_AT_MESSAGE_CREATE","id":"GROUP_AT_MESSAGE_CREATE:6f1c",)"
    R"("d":{"id":"ROBOT1.0_kq2!","content":" hello [x] <@!MEMBER2>",)"
    R"("timestamp":"2025-09-08T23:13:34+08:00",)"
    R"("author":{"id":"MEMBER1","member_openid":"MEMBER1","username":"Ann"},)"
    R"("group_id":"GROUP1","group_openid":"GROUP1",)"
    R"("attachments":[{"content_type":"image/png","filename":"A1.png",)"
    R"("url":"multimedia.nt.qq.com.cn/download?appid=1407\u0026fileid=abc"}]}})";

TEST_F(EventJsonTest, MessagesAndNotices) {
  // name labels a failure, frame is the gateway text, and json is the expected event, or "" when
  // the event carries nothing.
  struct Case {
    std::string_view name, frame, json;
  };
  // The expectations imply this numbering. Message ids start at 1: the group-at message is 1, so
  // the later reply becomes id=1. Users MEMBER1, MEMBER2, USER1 and USER9 get 10001 to 10004 in
  // order of first sight. Groups count separately from 10001, so GROUP1 is 10001 and GROUP2 is
  // 10002. Guild ids stay as texts. "+08:00 23:13:34" and "Z 15:13:34" are the same instant,
  // 1757344414. Numeric timestamps pass through unchanged.
  const Case cases[] = {
      {"group message addressed to the bot: an at-segment of the bot leads", kGroupAt,
       R"({"time":1757344414,"self_id":102000001,"post_type":"message","message_type":"group",)"
       R"("sub_type":"normal","message_id":1,"group_id":10001,"user_id":10001,"anonymous":null,)"
       R"("message":"[CQ:at,qq=102000001] hello &#91;x&#93; [CQ:at,qq=10002][CQ:image,file=A1.png,)"
       R"(url=https://multimedia.nt.qq.com.cn/download?appid=1407&amp;fileid=abc]",)"
       R"("raw_message":"[CQ:at,qq=102000001] hello &#91;x&#93; [CQ:at,qq=10002][CQ:image,)"
       R"(file=A1.png,url=https://multimedia.nt.qq.com.cn/download?appid=1407&amp;fileid=abc]",)"
       R"("font":0,"sender":{"user_id":10001,"nickname":"Ann","card":"","role":"member"}})"},
      {"every group message, quoting another: a reply segment leads",
       R"({"op":0,"s":8,"t":"GROUP_MESSAGE_CREATE","id":"GROUP_MESSAGE_CREATE:1",)"
       R"("d":{"id":"M2","content":"same","timestamp":"2025-09-08T15:13:35Z",)"
       R"("author":{"id":"MEMBER1","member_openid":"MEMBER1"},"group_id":"GROUP1",)"
       R"("group_openid":"GROUP1","message_reference":{"message_id":"ROBOT1.0_kq2!"}}})",
       R"({"time":1757344415,"self_id":102000001,"post_type":"message","message_type":"group",)"
       R"("sub_type":"normal","message_id":2,"group_id":10001,"user_id":10001,"anonymous":null,)"
       R"("message":"[CQ:reply,id=1]same","raw_message":"[CQ:reply,id=1]same","font":0,)"
       R"("sender":{"user_id":10001,"nickname":"","card":"","role":"member"}})"},
      {"private message; a frame without a time gets now",
       R"({"op":0,"s":9,"t":"C2C_MESSAGE_CREATE","id":"C2C_MESSAGE_CREATE:1b2c",)"
       R"("d":{"id":"ROBOT1.0_Zx9!","content":"hi \u003c3 \u0026",)"
       R"("author":{"id":"USER1","user_openid":"USER1"},"attachments":[]}})",
       R"({"time":1800000000,"self_id":102000001,"post_type":"message","message_type":"private",)"
       R"("sub_type":"friend","message_id":3,"user_id":10003,"message":"hi <3 &amp;",)"
       R"("raw_message":"hi <3 &amp;","font":0,"sender":{"user_id":10003,"nickname":""}})"},
      {"bot added to a group",
       R"({"op":0,"s":10,"t":"GROUP_ADD_ROBOT","id":"GROUP_ADD_ROBOT:1",)"
       R"("d":{"timestamp":1725000000,"group_openid":"GROUP2","op_member_openid":"MEMBER1"}})",
       R"({"time":1725000000,"self_id":102000001,"post_type":"notice",)"
       R"("notice_type":"group_increase","sub_type":"invite","group_id":10002,)"
       R"("operator_id":10001,"user_id":102000001})"},
      {"bot removed from a group",
       R"({"op":0,"s":11,"t":"GROUP_DEL_ROBOT","id":"GROUP_DEL_ROBOT:1",)"
       R"("d":{"timestamp":1725000001,"group_openid":"GROUP1","op_member_openid":"MEMBER1"}})",
       R"({"time":1725000001,"self_id":102000001,"post_type":"notice",)"
       R"("notice_type":"group_decrease","sub_type":"kick_me","group_id":10001,)"
       R"("operator_id":10001,"user_id":102000001})"},
      {"friend added",
       R"({"op":0,"s":12,"t":"FRIEND_ADD","id":"FRIEND_ADD:1",)"
       R"("d":{"timestamp":1725000002,"openid":"USER1"}})",
       R"({"time":1725000002,"self_id":102000001,"post_type":"notice",)"
       R"("notice_type":"friend_add","user_id":10003})"},
      {"friend removed",
       R"({"op":0,"s":13,"t":"FRIEND_DEL","id":"FRIEND_DEL:1",)"
       R"("d":{"timestamp":1725000003,"openid":"USER9"}})",
       R"({"time":1725000003,"self_id":102000001,"post_type":"notice",)"
       R"("notice_type":"friend_decrease","user_id":10004})"},
      {"channel message through the guild extension: the platform's ids as texts",
       R"({"op":0,"s":15,"t":"AT_MESSAGE_CREATE","id":"AT_MESSAGE_CREATE:1",)"
       R"("d":{"id":"08e0","channel_id":"633","guild_id":"1548","content":"\u003c@!99\u003e go",)"
       R"("timestamp":"2025-09-08T23:13:34+08:00","author":{"id":"144","username":"u"},)"
       R"("member":{"nick":"Nick"},"message_reference":{"message_id":"07ff"},)"
       R"("attachments":[{"content_type":"image/gif","url":"gchat.qpic.cn/x"}]}})",
       R"({"time":1757344414,"self_id":102000001,"post_type":"message","message_type":"guild",)"
       R"("sub_type":"channel","guild_id":"1548","channel_id":"633","user_id":"144",)"
       R"("message_id":"08e0","message":"[CQ:reply,id=07ff][CQ:at,qq=99] go[CQ:image,)"
       R"(file=https://gchat.qpic.cn/x,url=https://gchat.qpic.cn/x]","raw_message":)"
       R"("[CQ:reply,id=07ff][CQ:at,qq=99] go[CQ:image,file=https://gchat.qpic.cn/x,)"
       R"(url=https://gchat.qpic.cn/x]","sender":{"user_id":"144","nickname":"Nick"},)"
       R"("self_tiny_id":"99"})"},
      {"channel direct message",
       R"({"op":0,"s":16,"t":"DIRECT_MESSAGE_CREATE","id":"DIRECT_MESSAGE_CREATE:1",)"
       R"("d":{"id":"09a1","channel_id":"700","guild_id":"800","content":"psst",)"
       R"("timestamp":"2025-09-08T23:13:35+08:00","author":{"id":"145","username":"v"},)"
       R"("direct_message":true,"src_guild_id":"1548"}})",
       R"({"time":1757344415,"self_id":102000001,"post_type":"message","message_type":"guild",)"
       R"("sub_type":"direct","guild_id":"800","channel_id":"700","user_id":"145",)"
       R"("message_id":"09a1","message":"psst","raw_message":"psst",)"
       R"("sender":{"user_id":"145","nickname":"v"},"self_tiny_id":"99"})"},
      {"an event the bridge does not carry",
       R"({"op":0,"s":14,"t":"GROUP_MSG_REJECT","id":"GROUP_MSG_REJECT:1",)"
       R"("d":{"timestamp":1725000004,"group_openid":"GROUP1","op_member_openid":"MEMBER1"}})",
       ""},
  };
  // In order: later cases rely on the numbers earlier ones gave.
  for (const Case& c : cases) EXPECT_EQ(Json(c.frame), Canonical(c.json)) << c.name;
}

// In array format the same message becomes a list of segments. Text inside the segments is
// unescaped, and the "&" in the URL stays bare.
TEST_F(EventJsonTest, ArrayFormatCarriesTheSameSegments) {
  support::JsonDocument doc;
  // ASSERT stops the test if the output does not parse, so later field reads never run on an empty
  // document.
  ASSERT_TRUE(doc.Parse(Json(kGroupAt, MessageFormat::kArray)));
  EXPECT_EQ(
      doc.Serialize("message"),
      Canonical(
          R"([{"type":"at","data":{"qq":"102000001"}},{"type":"text","data":{"text":" hello [x] "}},)"
          R"({"type":"at","data":{"qq":"10002"}},{"type":"image","data":{"file":"A1.png",)"
          R"("url":"https://multimedia.nt.qq.com.cn/download?appid=1407&fileid=abc"}}])"));
  // The first 26 characters are the 20-character at-code plus " hello". This shows raw_message
  // stays in CQ text form even when message is an array.
  EXPECT_EQ(doc.GetText("raw_message").substr(0, 26), "[CQ:at,qq=102000001] hello");
  // The same message seen again keeps its number.
  EXPECT_EQ(doc.GetText("message_id"), "1");
  // Decoding the same frame again looks its platform id up in the map instead of minting 2.
  ASSERT_TRUE(doc.Parse(Json(kGroupAt, MessageFormat::kArray)));
  EXPECT_EQ(doc.GetText("message_id"), "1");
}

// Each record here yields "": text that is not JSON, an unknown type, a missing id map, an event
// kind that disagrees with its payload, and a channel type that is not a message.
TEST_F(EventJsonTest, RecordsThatDoNotReadGiveNothing) {
  // The tiny id is empty because none of these records gets far enough to print it.
  const BotContext bot{kSelf, ids_.get(), MessageFormat::kString, ""};
  gateway::Event event;
  event.kind = gateway::EventKind::kGroupMessage;
  event.raw = "{not json";
  EXPECT_EQ(EventJson(event, bot, kNow), "");
  event.raw = R"({"t":"SOMETHING_ELSE","d":{}})";
  EXPECT_EQ(EventJson(event, bot, kNow), "");
  event.raw = R"({"t":"C2C_MESSAGE_CREATE","d":{"id":"x"}})";
  // A null id map means ids cannot be numbered, so even a readable private message gives nothing.
  EXPECT_EQ(EventJson(event, BotContext{kSelf, nullptr, MessageFormat::kString, ""}, kNow), "");
  // The payload is still a private message, so the event kind, not "t" alone, decides whether the
  // record reads.
  event.kind = gateway::EventKind::kChannelEvent;
  EXPECT_EQ(EventJson(event, bot, kNow), "");
  event.kind = gateway::EventKind::kChannelMessage;
  event.raw = R"({"t":"GUILD_CREATE","d":{}})";
  EXPECT_EQ(EventJson(event, bot, kNow), "");
}

// Records made elsewhere than the frame decoder may carry spaces, repeated or escaped keys and
// escapes in texts: they read as the compact frame they stand for.
TEST_F(EventJsonTest, AnyJsonSpellingOfAFrameReadsTheSame) {
  // The first spelling is compact, with escapes only in the content text.
  const BotContext bot{kSelf, ids_.get(), MessageFormat::kString, ""};
  gateway::Event event;
  event.kind = gateway::EventKind::kPrivateMessage;
  event.raw =
      R"({"t":"C2C_MESSAGE_CREATE","d":{"id":"M9","content":"caf\u00e9 \ud83d\ude00 a\/b\n",)"
      R"("author":{"user_openid":"USER5"},"timestamp":"2025-09-08T15:13:34Z"}})";
  // The reference output keeps é and the emoji as UTF-8 bytes, while the writer escapes "/" and
  // the newline, as the expected substring shows.
  const std::string compact = EventJson(event, bot, kNow);
  EXPECT_NE(compact.find(R"("raw_message":"café 😀 a\/b\n")"), std::string::npos) << compact;
  // The same record with spaces around tokens, an earlier "content" that the later one overrides,
  // and an escaped spelling of the author key must give identical output.
  event.raw =
      R"( { "t" : "C2C_MESSAGE_CREATE" , "d" : { "id" : "M9", "content" : "old", )"
      R"("content":"caf\u00e9 \ud83d\ude00 a\/b\n", "auth\u006fr" : {"user_openid":"USER5"},)"
      R"("timestamp":"2025-09-08T15:13:34Z" } } )";
  EXPECT_EQ(EventJson(event, bot, kNow), compact);
}

// These are compared as exact text without Canonical, since neither event holds a "/" for the
// writer to escape.
TEST(MetaEvents, LifecycleAndHeartbeat) {
  EXPECT_EQ(LifecycleJson(kSelf, kNow, "connect"),
            R"({"time":1800000000,"self_id":102000001,"post_type":"meta_event",)"
            R"("meta_event_type":"lifecycle","sub_type":"connect"})");
  // The interval is echoed as given, and the status object keeps both flags, here online true and
  // good false.
  EXPECT_EQ(HeartbeatJson(kSelf, kNow, 5000, Status{.online = true, .good = false}),
            R"({"time":1800000000,"self_id":102000001,"post_type":"meta_event",)"
            R"("meta_event_type":"heartbeat","status":{"online":true,"good":false},)"
            R"("interval":5000})");
}

TEST(UnixSeconds, PlatformTimes) {
  struct Case {
    std::string_view text;
    std::int64_t seconds;
  };
  // All four zone spellings of one instant give 1757344414, including fractional seconds and a
  // lowercase z. A bare digit string is taken as seconds already. Anything else gives 0: empty
  // text, an impossible day or hour, a missing zone, an offset without a colon, trailing space,
  // overflow, or a negative number.
  const Case cases[] = {
      {"2025-09-08T23:13:34+08:00", 1757344414},
      {"2025-09-08T15:13:34Z", 1757344414},
      {"2025-09-08T15:13:34.250z", 1757344414},
      {"2025-09-08T10:13:34-05:00", 1757344414},
      {"1970-01-01T00:00:00Z", 0},
      {"1725000000", 1725000000},
      {"", 0},
      {"2025-02-30T00:00:00Z", 0},
      {"2025-09-08T25:00:00Z", 0},
      {"2025-09-08T15:13:34", 0},
      {"2025-09-08T15:13:34+0800", 0},
      {"2025-09-08T15:13:34+08:00 ", 0},
      {"9999999999999999999999", 0},
      {"-5", 0},
  };
  // Each failure is labelled with the input text, since several cases share the expected value 0.
  for (const Case& c : cases) EXPECT_EQ(UnixSeconds(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace ruda::onebot
