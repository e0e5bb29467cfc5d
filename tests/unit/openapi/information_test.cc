/*
 * Runs information commands through RunInformationCommand and checks which ones call the platform,
 * an outside nickname service or nothing, what they send, and the call lines they log.
 */
#include "openapi/information.h"

#include <gtest/gtest.h>

#include <regex>

#include "openapi_fixture.h"
#include "support/json.h"

namespace ruda::openapi {
namespace {

using testing::Args;

class InformationTest : public testing::OpenApiFixture {
 protected:
  void Answer(std::string method, std::string path, std::string body) {
    fake::Reply reply;
    reply.body = std::move(body);
    platform_.PushReply(std::move(method), std::move(path), std::move(reply));
  }
  std::string Run(int number, std::initializer_list<std::string> rest) {
    return RunInformationCommand(services_, Context(), number, Args(rest));
  }
};

TEST_F(InformationTest, BotInformationAndInteractionHandTheAnswerOver) {
  Answer("GET", "/users/@me", R"({"id":"B1","username":"机器人"})");
  EXPECT_EQ(Run(32, {}), R"({"id":"B1","username":"机器人"})");
  EXPECT_EQ(LastRequest().method, "GET");
  // Platform calls carry the fixture's bot token.
  EXPECT_EQ(LastRequest().Header("Authorization"), "QQBot TOKEN-XYZ");

  struct Case {
    std::string code, body;
  };
  // A numeric code is sent as a number, and "abc" is sent as 0. The id's slash is percent-encoded,
  // and the platform's answer comes back unchanged.
  for (const Case& c : std::vector<Case>{{"1", R"({"code":1})"}, {"abc", R"({"code":0})"}}) {
    SCOPED_TRACE(c.code);
    Answer("PUT", "/interactions/I%2F1", R"({"code":40034})");
    EXPECT_EQ(Run(46, {"I/1", c.code}), R"({"code":40034})");
    EXPECT_EQ(LastRequest().method, "PUT");
    EXPECT_EQ(LastRequest().target, "/interactions/I%2F1");
    EXPECT_EQ(LastRequest().body, c.body);
  }
  EXPECT_EQ(view_.Count("插件调用", "Api->取机器人信息"), 1);
  EXPECT_EQ(view_.Count("插件调用", "Api->响应按钮事件"), 2);
}

TEST_F(InformationTest, NicknameServiceNeverSeesTheBotsCredentials) {
  // Pointed at the platform fake only to record the request. Neither credential header goes out.
  settings_.Set("nickname", platform_.base_url(), support::kEndpointSection);
  Answer("GET", "/api/qqnick/", R"({"qq":"10001","nick":"小明"})");
  EXPECT_EQ(Run(40, {"10001"}), "小明");
  const fake::RecordedRequest request = LastRequest();
  EXPECT_EQ(request.target, "/api/qqnick/?qq=10001");
  EXPECT_EQ(request.Header("Authorization"), "");
  EXPECT_EQ(request.Header("X-Union-Appid"), "");
  EXPECT_EQ(view_.Count("插件调用", "Api->取某人昵称"), 1);

  // An answer without "nick" and a query that tries to add its own key.
  EXPECT_EQ(Run(40, {"1&qq=2"}), "");
  // Encoding keeps "&" and "=" inside the qq value, so no second key is added.
  EXPECT_EQ(LastRequest().target, "/api/qqnick/?qq=1%26qq%3D2");

  // No address: the service is not contacted.
  settings_.Set("nickname", "", support::kEndpointSection);
  platform_.ClearRequests();
  EXPECT_EQ(Run(40, {"10001"}), "");
  EXPECT_TRUE(platform_.Requests().empty());
}

TEST_F(InformationTest, AvatarAddressesAreBuiltNotFetched) {
  settings_.Set("avatar", "https://avatar.example/", support::kEndpointSection);
  // Size "0" becomes 4 in both forms, and other sizes pass through. Both commands only build text
  // from the avatar setting, logging one line per call.
  EXPECT_EQ(Run(49, {"OPENID", "0"}), "https://avatar.example/qqapp/1020/OPENID/4");
  EXPECT_EQ(Run(49, {"OPENID", "100"}), "https://avatar.example/qqapp/1020/OPENID/100");
  EXPECT_EQ(Run(50, {"10001", "0"}), "https://avatar.example/g?b=qq&nk=10001&s=4");
  EXPECT_EQ(Run(50, {"10001", "640"}), "https://avatar.example/g?b=qq&nk=10001&s=640");
  EXPECT_TRUE(platform_.Requests().empty());
  EXPECT_EQ(view_.Count("插件调用", "Api->取某人头像"), 4);
}

TEST_F(InformationTest, StatisticsHoldOneEntryWhateverTheCount) {
  static const std::regex kDate(R"(\d{4}-\d{2}-\d{2})");
  // Even "0" and the non-numeric "x" give one entry. Its date has YYYY-MM-DD form and the other
  // fields are fixed; nothing is logged or requested.
  for (const char* count : {"0", "1", "5", "x"}) {
    SCOPED_TRACE(count);
    support::JsonDocument document;
    ASSERT_TRUE(document.Parse(Run(64, {count})));
    ASSERT_EQ(document.Count("data"), 1);
    const std::string date = document.GetText("data[0].date");
    EXPECT_TRUE(std::regex_match(date, kDate)) << date;
    EXPECT_EQ(document.Serialize("data[0]"),
              R"({"date":")" + date +
                  R"(","send_msg":"","dau":"0","group_count":"0","guild_count":"0"})");
  }
  EXPECT_TRUE(view_.Lines().empty());
  EXPECT_TRUE(platform_.Requests().empty());
}

}  // namespace
}  // namespace ruda::openapi
