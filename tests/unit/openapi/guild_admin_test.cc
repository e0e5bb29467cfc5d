/*
 * Drives each guild command through RunGuildCommand against the fixture's fake platform and checks
 * the one HTTP request it makes and the text it returns. Case rows feed Expect, which queues a
 * row's answer or leaves the fake's 404, runs the command and compares method, target, body and
 * result. Two further tests check the log. Every command writes one magenta call line, "Api->"
 * plus its name, with the caller's nickname, in call order. Numbers outside the family, or a
 * context whose second member is null, make no request and write no line.
 */
#include "openapi/guild_admin.h"

#include <gtest/gtest.h>

#include "openapi_fixture.h"

namespace ruda::openapi {
namespace {

using testing::Args;

class GuildAdminTest : public testing::OpenApiFixture {
 protected:
  // One command: the request it must make, the answer the platform gives, the text it returns.
  struct Case {
    const char* name;
    // The command number passed to RunGuildCommand. For example, 4 lists guilds and 20 tests one
    // role.
    int number;
    std::vector<std::string> arguments;
    std::string method;
    std::string target;
    std::string body;
    std::string answer;  // "" leaves the fake platform's own answer (404 with its error body)
    // A raw answer for detail commands, a "1" or "0" flag for yes/no commands, or text taken from
    // the answer.
    std::string result;
  };

  // Rows share one fake, so requests are cleared per row. A failed ASSERT returns from Expect, and
  // the rows after it then do not run.
  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      platform_.ClearRequests();
      // Replies are keyed by the path without its query. For a target with no '?', find gives npos
      // and substr keeps the whole string.
      const std::string path = c.target.substr(0, c.target.find('?'));
      // Queuing nothing lets the fake give its default 404 answer. Rows check failure results such
      // as "0" or "" this way.
      if (!c.answer.empty()) {
        fake::Reply reply;
        reply.body = c.answer;
        platform_.PushReply(c.method, path, std::move(reply));
      }
      const std::string result = RunGuildCommand(services_, Context(), c.number, c.arguments);
      const std::vector<fake::RecordedRequest> requests = platform_.Requests();
      // Exactly one request per command, so an extra lookup or a retry fails the row.
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, c.method);
      EXPECT_EQ(requests[0].target, c.target);
      EXPECT_EQ(requests[0].body, c.body);
      EXPECT_EQ(result, c.result);
    }
  }
};

// Marks rows that expect the fake's default 404 rather than a queued answer.
constexpr const char* kNotFound = "";

// Every command: its request byte for byte and what it makes of the answer.
TEST_F(GuildAdminTest, RequestsAndResults) {
  // Reused by the detail row and all role-test rows. With roles "11" and "4", command 17 gives "1"
  // and 18 gives "0". Command 20 gives "1" for "4" but "0" for "1", since ids match whole, not as
  // substrings.
  const std::string member = R"({"user":{"id":"U1"},"roles":["11","4"]})";
  const std::vector<Case> cases = {
      {"guild list: name $ id # count, CR LF between lines only", 4, Args({}), "GET",
       "/users/@me/guilds", "",
       R"([{"id":"G1","name":"甲","member_count":12},{"id":"G2","name":"乙","member_count":"3"}])",
       "甲$G1#12\r\n乙$G2#3"},
      {"empty guild list", 4, Args({}), "GET", "/users/@me/guilds", "", "[]", ""},
      // The platform's error object is a failed list, not a list of its members.
      {"guild list refused", 4, Args({}), "GET", "/users/@me/guilds", "",
       R"({"code":11241,"message":"频道API无权限"})", ""},
      {"guild list answered by an object holding an array", 4, Args({}), "GET", "/users/@me/guilds",
       "", R"({"guilds":[{"id":"G1","name":"g","member_count":1}]})", ""},
      {"guild list answered by a page", 4, Args({}), "GET", "/users/@me/guilds", "",
       "<html>502 Bad Gateway</html>", ""},
      {"channel list refused", 6, Args({"G1"}), "GET", "/guilds/G1/channels", "",
       R"({"code":11241,"message":"no permission"})", ""},
      {"channel list with line breaks in the answer", 6, Args({"G1"}), "GET", "/guilds/G1/channels",
       "", "\n  [{\"id\":\"C1\",\"name\":\"a\"}]\n", "a$C1"},
      {"guild details: the answer as it came", 5, Args({"G1"}), "GET", "/guilds/G1", "",
       R"({"id":"G1","name":"\u7532"})", R"({"id":"G1","name":"\u7532"})"},
      {"channel list", 6, Args({"G1"}), "GET", "/guilds/G1/channels", "",
       R"([{"id":"C1","name":"大厅","type":0},{"id":"C2","name":"b"}])", "大厅$C1\r\nb$C2"},
      {"channel details: the platform's error handed over", 7, Args({"C1"}), "GET", "/channels/C1",
       "", R"({"code":11241,"message":"no permission"})",
       R"({"code":11241,"message":"no permission"})"},
      {"create a channel; a type that is not a number is 0", 8,
       Args({"G1", "新\\u0041", "x", "1", "2", "3", "APP"}), "POST", "/guilds/G1/channels",
       R"({"name":"新A","type":0,"sub_type":1,"private_type":2,"speak_permission":3,)"
       R"("application_id":"APP"})",
       R"({"id":"C9"})", "1"},
      {"failed creation", 8, Args({"G1", "n", "0", "0", "0", "0", ""}), "POST",
       "/guilds/G1/channels",
       R"({"name":"n","type":0,"sub_type":0,"private_type":0,"speak_permission":0,)"
       R"("application_id":""})",
       kNotFound, "0"},
      {"online count", 9, Args({"C1"}), "GET", "/channels/C1/online_nums", "",
       R"({"online_nums":42})", "42"},
      {"member details", 10, Args({"G1", "U1"}), "GET", "/guilds/G1/members/U1", "", member,
       member},
      {"change a channel: everything given", 11, Args({"C1", "名", "1", "2"}), "PATCH",
       "/channels/C1", R"({"name":"名","private_type":1,"speak_permission":2})", R"({"id":"C1"})",
       "1"},
      {"change nothing: an empty object", 11, Args({"C1", "", "-1", "-1"}), "PATCH", "/channels/C1",
       "{}", kNotFound, "0"},
      {"delete a channel", 12, Args({"C1"}), "DELETE", "/channels/C1", "", R"({"id":"C1"})", "1"},
      {"remove a member: 1 for whatever answer", 13, Args({"G1", "U1", "7", "1"}), "DELETE",
       "/guilds/G1/members/U1", R"({"add_blacklist":true,"delete_history_msg_days":7})", kNotFound,
       "1"},
      {"remove a member, no blacklist", 13, Args({"G1", "U1", "-1", "true"}), "DELETE",
       "/guilds/G1/members/U1", R"({"add_blacklist":false,"delete_history_msg_days":-1})",
       kNotFound, "1"},
      {"role list", 14, Args({"G1"}), "GET", "/guilds/G1/roles", "", R"({"roles":[]})",
       R"({"roles":[]})"},
      {"create a role: the new role id", 15, Args({"G1", "管理", "-1", "1"}), "POST",
       "/guilds/G1/roles", R"({"name":"管理","hoist":1})", R"({"role_id":"R7","role":{}})", "R7"},
      {"create a role with a colour, not hoisted", 15, Args({"G1", "", "4278245297", "0"}), "POST",
       "/guilds/G1/roles", R"({"name":"","color":4278245297,"hoist":0})", kNotFound, ""},
      {"change a role: nothing given is an empty object", 16, Args({"G1", "R7", "", "-1"}), "PATCH",
       "/guilds/G1/roles/R7", "{}", R"({"role_id":"R7"})", ""},
      {"change a role's name and colour", 16, Args({"G1", "R7", "新", "5"}), "PATCH",
       "/guilds/G1/roles/R7", R"({"name":"新","color":5})", kNotFound, ""},
      {"owner: roles 11 and 4", 17, Args({"G1", "U1"}), "GET", "/guilds/G1/members/U1", "", member,
       "1"},
      {"administrator", 18, Args({"G1", "U1"}), "GET", "/guilds/G1/members/U1", "", member, "0"},
      {"channel administrator", 19, Args({"G1", "U1"}), "GET", "/guilds/G1/members/U1", "",
       R"({"roles":["5"]})", "1"},
      {"role 1 is not role 11", 20, Args({"G1", "U1", "1"}), "GET", "/guilds/G1/members/U1", "",
       member, "0"},
      {"role 4", 20, Args({"G1", "U1", "4"}), "GET", "/guilds/G1/members/U1", "", member, "1"},
      {"an empty role id is no role", 20, Args({"G1", "U1", ""}), "GET", "/guilds/G1/members/U1",
       "", member, "0"},
      {"failed role test", 17, Args({"G1", "U1"}), "GET", "/guilds/G1/members/U1", "", kNotFound,
       "0"},
      {"delete a role", 21, Args({"G1", "R7"}), "DELETE", "/guilds/G1/roles/R7", "", kNotFound, ""},
      {"add a member to a role", 22, Args({"G1", "U1", "R7"}), "PUT",
       "/guilds/G1/members/U1/roles/R7", "", kNotFound, ""},
      {"remove a member from a role", 23, Args({"G1", "U1", "R7"}), "DELETE",
       "/guilds/G1/members/U1/roles/R7", "", kNotFound, ""},
      {"mute a member: the seconds as a JSON string", 29, Args({"G1", "U1", "60"}), "PATCH",
       "/guilds/G1/members/U1/mute", R"({"mute_seconds":"60"})", kNotFound, ""},
      {"mute everyone", 30, Args({"G1", "0"}), "PATCH", "/guilds/G1/mute",
       R"({"mute_seconds":"0"})", kNotFound, ""},
      {"ids stay inside their path segment", 22, Args({"G1", "../U1", "R7?x=1"}), "PUT",
       "/guilds/G1/members/%2E%2E%2FU1/roles/R7%3Fx%3D1", "", kNotFound, ""},
  };
  // Arguments of "" or -1 are left out of change bodies, so giving nothing sends {}. Member
  // removal gives "1" even on a 404, and only "1" sets add_blacklist; "true" gives false. Colour
  // 4278245297, above the signed 32-bit range, goes out unchanged. Mute seconds go as a JSON
  // string. Ids are percent-encoded whole, dots too: "../U1" becomes %2E%2E%2FU1.
  Expect(cases);
}

TEST_F(GuildAdminTest, EveryCommandWritesItsApiCallLine) {
  RunGuildCommand(services_, Context(), 29, Args({"G1", "U1", "60"}));
  RunGuildCommand(services_, Context(), 17, Args({"G1", "U1"}));
  const std::vector<log::LogLine> lines = view_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].event, "插件调用");
  EXPECT_EQ(lines[0].content, "Api->置频道禁言指定成员");
  EXPECT_EQ(lines[0].colour, log::kMagenta);
  EXPECT_EQ(lines[0].nickname, "回声");
  EXPECT_EQ(lines[1].content, "Api->取是否频道主");
}

TEST_F(GuildAdminTest, OutsideTheFamilyNothingHappens) {
  // 24 lies between 23 and 29, the neighbouring numbers the rows use, and is not in the family,
  // while 30 is.
  EXPECT_FALSE(IsGuildCommand(24));
  EXPECT_TRUE(IsGuildCommand(30));
  EXPECT_EQ(RunGuildCommand(services_, Context(), 2, Args({"C1"})), "");
  EXPECT_EQ(RunGuildCommand(services_, {"回声", nullptr}, 5, Args({"G1"})), "");
  EXPECT_TRUE(platform_.Requests().empty());
  EXPECT_TRUE(view_.Lines().empty());
}

}  // namespace
}  // namespace ruda::openapi
