#include "plugins/dispatcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "fake_platform.h"
#include "plugin_test_support.h"
#include "support/strings.h"

namespace ruda::plugins {
namespace {

using testing::PluginHostFixture;

// Joins a command number and its arguments.
std::string Command(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) {
    if (!text.empty()) text += kCommandSeparator;
    text += part;
  }
  return text;
}

struct Seen {
  int number = 0;
  std::vector<std::string> arguments;
  std::string plugin_name;
  accounts::BotPtr bot;
  int calls = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.AddBot("app1", "BOT1");
    ASSERT_TRUE(fixture_.lifecycle().Add(fixture_.Install("probe")));
  }
  Dispatcher& dispatcher() { return fixture_.host().dispatcher(); }
  // Records what command numbers receive.
  void Capture(std::initializer_list<int> numbers, std::string result = "done") {
    for (int number : numbers) {
      ASSERT_TRUE(dispatcher().SetHandler(number, [this, result](const CommandCall& call) {
        seen_.number = call.row.number;
        seen_.arguments = call.arguments;
        seen_.plugin_name = call.context.plugin_name;
        seen_.bot = call.context.bot;
        ++seen_.calls;
        return result;
      }));
    }
  }

  PluginHostFixture fixture_;
  Seen seen_;
};

TEST_F(DispatcherTest, LogOutputWritesABlueLineUnderThePluginsName) {
  for (const char* reference : {"0", "0_1"}) {
    EXPECT_EQ(dispatcher().Dispatch(Command({"1", reference, "来自插件的日志"})), "");
  }
  int lines = 0;
  for (const log::LogLine& line : fixture_.log().Lines()) {
    if (line.event != "输出日志") continue;
    ++lines;
    EXPECT_EQ(line.content, "来自插件的日志");
    EXPECT_EQ(line.colour, log::kBlue);
    EXPECT_EQ(line.receiver, "-");
    EXPECT_EQ(line.nickname, "probe");
    EXPECT_EQ(line.sender, "-");
  }
  EXPECT_EQ(lines, 2);
  // A plug-in number outside the registry names nobody: nothing is written.
  for (const char* reference : {"1", "x", "", "-1"}) {
    dispatcher().Dispatch(Command({"1", reference, "lost"}));
  }
  EXPECT_EQ(fixture_.log().Count("输出日志", "lost"), 0);
}

TEST_F(DispatcherTest, ShortArgumentListsArePadded) {
  Capture({34, 52, 38, 55, 2});
  struct Case {
    std::string command;
    int number;
    std::vector<std::string> tail;  // the last arguments the command sees
    std::size_t count;              // arguments including argument 1
  };
  std::vector<std::string> markdown(27, "m");
  std::string markdown_command = Command({"38", "0_1", "group"});
  for (int i = 0; i < 26; ++i) markdown_command += std::string(kCommandSeparator) + "m";
  std::string private_markdown = Command({"55", "0_1", "user"});
  for (int i = 0; i < 26; ++i) private_markdown += std::string(kCommandSeparator) + "m";
  const std::vector<Case> cases = {
      // Event id left out: "无".
      {Command({"34", "0_1", "group", "hi", "", "0", "msg"}), 34, {"msg", "无"}, 7},
      {Command({"34", "0_1", "group", "hi", "", "0", "msg", "ev"}), 34, {"msg", "ev"}, 7},
      // Private chat: "无" and wake-up "0"; with the event id given only the wake-up.
      {Command({"52", "0_1", "user", "hi", "", "0", "msg"}), 52, {"msg", "无", "0"}, 8},
      {Command({"52", "0_1", "user", "hi", "", "0", "msg", "ev"}), 52, {"ev", "0"}, 8},
      {Command({"52", "0_1", "user", "hi", "", "0", "msg", "ev", "1"}), 52, {"ev", "1"}, 8},
      // Markdown: the filler lands on the keyboard id.
      {markdown_command, 38, {"m", "无"}, 29},
      {private_markdown, 55, {"m", "无", "0"}, 30},
      // Extra arguments are passed on.
      {Command({"2", "0_1", "ch", "hi", "", "0", "msg", "ev", "extra"}), 2, {"ev", "extra"}, 8},
  };
  for (const Case& c : cases) {
    seen_ = {};
    EXPECT_EQ(dispatcher().Dispatch(c.command), "done") << c.command;
    ASSERT_EQ(seen_.number, c.number) << c.command;
    ASSERT_EQ(seen_.arguments.size(), c.count) << c.command;
    EXPECT_TRUE(std::equal(c.tail.rbegin(), c.tail.rend(), seen_.arguments.rbegin())) << c.command;
    EXPECT_EQ(seen_.plugin_name, "probe");
    EXPECT_EQ(seen_.bot, fixture_.bots().Find(1));
  }
}

// A number the table does not know runs nothing; with Debug on it gets one line naming it.
TEST_F(DispatcherTest, OnlyExactCommandNumbersOfTheTableRun) {
  Capture({1, 34, 37});
  struct Case {
    std::string command;
    std::string named;  // what the Debug line shows as the number
  };
  const std::string long_number = std::string(63, '9') + "数字";
  const std::vector<Case> cases = {
      {Command({"71", "0_1"}), "71"},
      {Command({"01", "0_1", "x"}), "01"},
      {Command({"abc", "0_1"}), "abc"},
      {Command({" 34", "0_1", "g", "c", "", "0", "m", "e"}), " 34"},
      {Command({"0"}), "0"},
      {Command({"-1"}), "-1"},
      {std::string(), ""},
      {Command({"37 ", "0_1"}), "37 "},
      {Command({"1e1", "0_1"}), "1e1"},
      // A long text is cut at a character boundary.
      {Command({long_number, "0_1"}), std::string(63, '9') + "…"},
  };
  for (const bool debug : {false, true}) {
    fixture_.run_log().set_debug(debug);
    for (const Case& c : cases) {
      EXPECT_EQ(dispatcher().Dispatch(c.command), "") << c.command;
      EXPECT_EQ(fixture_.log().Count(
                    "Debug", "↑调用未知的API命令\r\n[ 双击查看详细 ]\r\n命令编号：" + c.named),
                debug ? 1 : 0)
          << c.command;
    }
  }
  EXPECT_EQ(seen_.calls, 0);
  // Known commands write no such line.
  dispatcher().Dispatch(Command({"37", "0_1"}));
  EXPECT_EQ(fixture_.log().Count("未知的API命令"), static_cast<int>(cases.size()));
}

TEST_F(DispatcherTest, ArgumentOneMustNameABotOfTheTable) {
  Capture({34, 37, 4});
  for (const char* reference :
       {"0_2", "0_0", "0", "x_1", "0_1_2", "_1", "0_", "0-1", "0_1x", "0_99999999999", " 0_1"}) {
    EXPECT_EQ(dispatcher().Dispatch(Command({"4", reference})), "") << reference;
  }
  EXPECT_EQ(seen_.calls, 0);
  // A plug-in number outside the registry still runs for the bot, without a name.
  EXPECT_EQ(dispatcher().Dispatch(Command({"4", "7_1"})), "done");
  EXPECT_EQ(seen_.plugin_name, "");
  EXPECT_EQ(seen_.bot, fixture_.bots().Find(1));
}

TEST_F(DispatcherTest, ListsTooShortAfterPaddingRunNothing) {
  Capture({34, 10, 52});
  EXPECT_EQ(dispatcher().Dispatch(Command({"34", "0_1", "group", "hi"})), "");
  EXPECT_EQ(dispatcher().Dispatch(Command({"10", "0_1", "guild"})), "");
  EXPECT_EQ(dispatcher().Dispatch(Command({"52", "0_1", "user", "hi", "", "0"})), "");
  EXPECT_EQ(dispatcher().Dispatch(Command({"34"})), "");
  EXPECT_EQ(seen_.calls, 0);
}

TEST_F(DispatcherTest, RoutedCommandsGoByTheLetterTest) {
  Capture({2, 3, 28, 34, 41, 52});
  struct Case {
    std::string number;
    std::string target;
    int runs;
  };
  for (const Case& c : {Case{"33", "123456", 2}, Case{"33", "A1B2", 34}, Case{"33", "1a", 34},
                        Case{"60", "987", 3}, Case{"60", "openid", 52}, Case{"42", "42", 28},
                        Case{"42", "G", 41}, Case{"33", "中文123", 2}}) {
    std::vector<std::string> parts = {c.number, "0_1", c.target, "t", "", "0", "msg"};
    if (c.number == "42") parts = {c.number, "0_1", c.target, "a", "b", "c", "d", "e", "msg"};
    std::string command;
    for (const std::string& part : parts) {
      command += (command.empty() ? "" : std::string(kCommandSeparator)) + part;
    }
    seen_ = {};
    EXPECT_EQ(dispatcher().Dispatch(command), "done") << command;
    EXPECT_EQ(seen_.number, c.runs) << command;
    EXPECT_EQ(seen_.arguments.at(1), c.target);
    EXPECT_EQ(seen_.arguments.back(), c.runs == 52 ? "0" : "无") << command;
  }
  EXPECT_FALSE(dispatcher().SetHandler(33, [](const CommandCall&) { return std::string(); }));
}

// A routed command is padded once, by its own row, whatever its target pads: a list two short
// runs nothing (the target does not pad it again, so no "无" goes out as a msg id), and a private
// chat reached by routing has its wake-up off.
TEST_F(DispatcherTest, RoutedCommandsArePaddedOnce) {
  Capture({2, 3, 28, 34, 41, 52});
  struct Case {
    std::vector<std::string_view> parts;
    int runs;                       // 0: nothing runs
    std::vector<std::string> tail;  // the last arguments the command sees
    std::size_t count;              // arguments including argument 1
  };
  const std::vector<Case> cases = {
      {{"33", "0_1", "G1", "hi", "", "0"}, 0, {}, 0},
      {{"33", "0_1", "123", "hi", "", "0"}, 0, {}, 0},
      {{"42", "0_1", "G1", "t", "s", "p", "i", "j"}, 0, {}, 0},
      {{"42", "0_1", "42", "t", "s", "p", "i", "j"}, 0, {}, 0},
      {{"60", "0_1", "U1", "hi", "", "0"}, 0, {}, 0},
      {{"60", "0_1", "987", "hi", "", "0"}, 0, {}, 0},
      {{"60", "0_1", "U1", "hi", "", "0", "M", "E"}, 52, {"M", "E", "0"}, 8},
      {{"60", "0_1", "U1", "hi", "", "0", "M", "E", "1"}, 52, {"M", "E", "0"}, 8},
      {{"60", "0_1", "987", "hi", "", "0", "M", "E", "x"}, 3, {"E", "x"}, 8},
      {{"33", "0_1", "G1", "hi", "", "0", "M", "E"}, 34, {"M", "E"}, 7},
      {{"42", "0_1", "G1", "t", "s", "p", "i", "j", "M"}, 41, {"M", "无"}, 9},
  };
  for (const Case& c : cases) {
    std::string command;
    for (const std::string_view part : c.parts) {
      command += (command.empty() ? "" : std::string(kCommandSeparator)) + std::string(part);
    }
    seen_ = {};
    EXPECT_EQ(dispatcher().Dispatch(command), c.runs == 0 ? "" : "done") << command;
    EXPECT_EQ(seen_.number, c.runs) << command;
    if (c.runs == 0) continue;
    ASSERT_EQ(seen_.arguments.size(), c.count) << command;
    EXPECT_TRUE(std::equal(c.tail.rbegin(), c.tail.rend(), seen_.arguments.rbegin())) << command;
  }
}

TEST_F(DispatcherTest, BotListsFollowTheTable) {
  EXPECT_EQ(dispatcher().Dispatch("31"), "BOT1");
  EXPECT_EQ(dispatcher().Dispatch("48"), "app1");
  fixture_.AddBot("app2", "BOT2");
  EXPECT_EQ(dispatcher().Dispatch(Command({"31", "ignored"})), "BOT1\r\nBOT2");
  EXPECT_EQ(dispatcher().Dispatch("48"), "app1\r\napp2");
  fixture_.bots().Remove(1);
  fixture_.bots().Remove(1);
  EXPECT_EQ(dispatcher().Dispatch("31"), "");
  EXPECT_EQ(dispatcher().Dispatch("48"), "");
}

TEST_F(DispatcherTest, FrameworkInformationByDomainType) {
  const accounts::BotPtr bot = fixture_.bots().Find(1);
  bot->sent = 5;
  bot->received = 7;
  EXPECT_EQ(dispatcher().Dispatch(Command({"37", "0_1"})),
            "{\"name\":\"ruda\",\"ver\":\"1.1\",\"send\":\"5\",\"receive\":\"7\","
            "\"time\":\"0天3时25分\",\"type\":\"公域\"}");
  EXPECT_EQ(fixture_.log().Count("插件调用", "Api->取框架信息"), 1);
  struct Case {
    int domain;
    const char* type;
  };
  for (const Case& c : {Case{0, ",\"type\":\"私域\"}"}, Case{-1, ",\"type\":\"未知类型\"}"},
                        Case{5, "\"time\":\"0天3时25分\"}"}}) {
    fixture_.bots().Append(
        std::make_shared<accounts::BotRecord>("d", "s", c.domain, accounts::kKindWebSocket));
    const int number = fixture_.bots().Count();
    EXPECT_TRUE(
        dispatcher().Dispatch(Command({"37", "0_" + std::to_string(number)})).ends_with(c.type))
        << c.domain;
  }
}

TEST_F(DispatcherTest, CredentialsAreReturnedButNeverLogged) {
  fixture_.bots().Find(1)->SetText(accounts::BotText::kToken, "TOKEN-VALUE");
  EXPECT_EQ(dispatcher().Dispatch(Command({"67", "0_1"})), "TOKEN-VALUE");
  EXPECT_EQ(dispatcher().Dispatch(Command({"68", "0_1"})), "secret-BOT1");
  EXPECT_EQ(fixture_.log().Count("插件调用", "Api->取机器人Token"), 1);
  EXPECT_EQ(fixture_.log().Count("插件调用", "Api->取机器人密钥"), 1);
  for (const log::LogLine& line : fixture_.log().Lines()) {
    for (const std::string* field :
         {&line.event, &line.content, &line.receiver, &line.nickname, &line.sender}) {
      EXPECT_EQ(field->find("TOKEN-VALUE"), std::string::npos);
      EXPECT_EQ(field->find("secret-BOT1"), std::string::npos);
    }
  }
}

// Every command of the table is carried out by some unit (routed ones by both targets); a handler
// set later replaces it, and neither an empty-result row nor a throwing handler breaks a call.
TEST_F(DispatcherTest, EveryCommandHasAHandlerAndHandlersCannotBreakIt) {
  for (const CommandRow& row : CommandTable()) {
    EXPECT_TRUE(dispatcher().Carries(row.number)) << row.number;
  }
  EXPECT_FALSE(dispatcher().Carries(71));
  Capture({35});
  EXPECT_EQ(dispatcher().Dispatch(Command({"35", "0_1", "g", "f", "0", "m"})), "done");
  // Rows whose result is empty stay empty whatever the handler says.
  Capture({51}, "ignored");
  EXPECT_EQ(dispatcher().Dispatch(Command({"51", "0_1", "g", "m"})), "");
  EXPECT_EQ(seen_.number, 51);
  ASSERT_TRUE(dispatcher().SetHandler(
      32, [](const CommandCall&) -> std::string { throw std::runtime_error("boom"); }));
  EXPECT_EQ(dispatcher().Dispatch(Command({"32", "0_1"})), "");
  EXPECT_FALSE(dispatcher().SetHandler(71, nullptr));
}

// Command texts as plug-ins send them reach the message families, padded and routed.
TEST_F(DispatcherTest, MessageCommandsRunInTheirFamilies) {
  fake::FakePlatform platform;
  fixture_.settings().Set("openapi", platform.base_url(), support::kEndpointSection);
  struct Case {
    std::string command;
    std::string target;
    std::string body;
  };
  std::string markdown = Command({"55", "0_1", "U1", "**md**"});
  for (int i = 0; i < 22; ++i) markdown += std::string(kCommandSeparator);
  // msg id, keyboard JSON, event id; the keyboard id is left out (the dispatcher adds "无").
  markdown += std::string(kCommandSeparator) + Command({"M1", "", "无"});
  const std::vector<Case> cases = {
      {Command({"33", "0_1", "123", "hi", "", "0", "M1"}), "/channels/123/messages",
       R"({"content":"hi","msg_id":"M1"})"},
      {Command({"60", "0_1", "U1", "hi", "", "0", "M1"}), "/v2/users/U1/messages",
       R"({"content":"hi","msg_type":0,"msg_id":"M1","is_wakeup":false,"msg_seq":"#"})"},
      {markdown, "/v2/users/U1/messages",
       R"({"msg_type":2,"msg_id":"M1","is_wakeup":false,"msg_seq":"#","markdown":{"content":"**md**"}})"},
  };
  for (const Case& c : cases) {
    platform.ClearRequests();
    const std::string id = dispatcher().Dispatch(c.command);
    EXPECT_FALSE(id.empty()) << c.command;
    const std::vector<fake::RecordedRequest> requests = platform.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.command;
    EXPECT_EQ(requests[0].target, c.target);
    const std::size_t seq = requests[0].body.find(R"("msg_seq":")");
    std::string body = requests[0].body;
    if (seq != std::string::npos) body.replace(seq + 11, body.find('"', seq + 11) - seq - 11, "#");
    EXPECT_EQ(body, c.body) << c.command;
  }
  EXPECT_EQ(fixture_.bots().Find(1)->sent.load(), 3);
}

// Guild administration and information commands reach their families through the command text.
TEST_F(DispatcherTest, GuildAndInformationCommandsRunInTheirFamilies) {
  fake::FakePlatform platform;
  fixture_.settings().Set("openapi", platform.base_url(), support::kEndpointSection);
  fake::Reply guilds;
  guilds.body = R"([{"id":"G1","name":"g","member_count":2}])";
  platform.PushReply("GET", "/users/@me/guilds", std::move(guilds));
  EXPECT_EQ(dispatcher().Dispatch(Command({"4", "0_1"})), "g$G1#2");
  platform.ClearRequests();
  EXPECT_EQ(dispatcher().Dispatch(Command({"29", "0_1", "G1", "U1", "60"})), "");
  const std::vector<fake::RecordedRequest> requests = platform.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].target, "/guilds/G1/members/U1/mute");
  EXPECT_EQ(requests[0].body, R"({"mute_seconds":"60"})");
  EXPECT_EQ(dispatcher().Dispatch(Command({"50", "0_1", "10001", "0"})),
            "https://q.qlogo.cn/g?b=qq&nk=10001&s=4");
}

// An isolated plug-in's command names its files within reach: one outside is neither read nor
// deleted, whatever command carries it and whatever its delete flag says, and nothing is sent.
TEST_F(DispatcherTest, AFileOutsideTheCallersReachIsNeitherReadNorDeleted) {
  fake::FakePlatform platform;
  fixture_.settings().Set("openapi", platform.base_url(), support::kEndpointSection);
  const std::filesystem::path data = fixture_.run_dir() / "plugin_data" / "probe";
  std::filesystem::create_directories(data);
  const std::filesystem::path secret = fixture_.run_dir() / "main" / "user.json";
  std::filesystem::create_directories(secret.parent_path());
  std::ofstream(secret) << "secret";
  const support::FileReach reach({data});
  const std::string outside = secret.string();
  const std::string escape = (data / ".." / ".." / "main" / "user.json").string();
  const std::vector<std::string> commands = {
      Command({"60", "0_1", "U1", "hi", outside, "1", "M1"}),   // private text with an image
      Command({"34", "0_1", "G1", "hi", escape, "1", "M1"}),    // group text with an image
      Command({"33", "0_1", "123", "hi", outside, "1", "M1"}),  // channel text with an image
      Command({"35", "0_1", "G1", outside, "1", "M1"}),         // group video
      Command({"54", "0_1", "U1", escape, "1", "M1"}),          // private voice
      Command({"45", "0", outside}),                            // image hosting
  };
  for (const std::string& command : commands) {
    EXPECT_EQ(dispatcher().Dispatch(command, &reach), "") << command;
    EXPECT_TRUE(std::filesystem::exists(secret)) << command;
  }
  EXPECT_TRUE(platform.Requests().empty());
  int refusals = 0;
  for (const log::LogLine& line : fixture_.log().Lines()) {
    if (line.event != "拒绝文件") continue;
    ++refusals;
    EXPECT_EQ(line.colour, log::kRed);
    EXPECT_NE(line.content.find("文件不在插件可访问的目录里"), std::string::npos) << line.content;
    EXPECT_FALSE(line.nickname.empty());  // the calling plug-in's name
  }
  // Image hosting is not set up, so its command stops before it reads anything.
  EXPECT_EQ(refusals, static_cast<int>(commands.size()) - 1);

  // Inside the reach the same send reads the file, uploads it and deletes it as asked.
  const std::filesystem::path picture = data / "pic.png";
  std::ofstream(picture) << "png";
  EXPECT_FALSE(
      dispatcher()
          .Dispatch(Command({"60", "0_1", "U1", "hi", picture.string(), "1", "M1"}), &reach)
          .empty());
  EXPECT_FALSE(std::filesystem::exists(picture));
  ASSERT_EQ(platform.Requests().size(), 2u);
  EXPECT_EQ(platform.Requests()[0].target, "/v2/users/U1/files");
}

TEST(CommandTableTest, RowsAreNumberedAndPaddingFitsTheArity) {
  ASSERT_EQ(CommandTable().size(), 70u);
  for (const CommandRow& row : CommandTable()) {
    EXPECT_EQ(FindCommand(row.number), &row);
    // The "无" lands on the event id, the last argument (or the one before the wake-up).
    if (row.pad_wake > 0) {
      EXPECT_EQ(row.pad_wake, row.arity + 1) << row.number;
      EXPECT_EQ(row.pad_event, row.arity) << row.number;
    } else if (row.pad_event > 0) {
      EXPECT_EQ(row.pad_event, row.arity + 1) << row.number;
    }
    EXPECT_EQ(row.family == Family::kRouted, row.route_letters != 0) << row.number;
    // A routed command's list, padded by its own row, is all its targets read (a private
    // chat's wake-up is added by the routing).
    if (row.family != Family::kRouted) continue;
    for (const int target : {row.route_letters, row.route_digits}) {
      const CommandRow& to = *FindCommand(target);
      EXPECT_EQ(to.arity, row.arity + (to.pad_wake > 0 ? 1 : 0)) << row.number << "->" << target;
    }
  }
  EXPECT_EQ(FindCommand(0), nullptr);
  EXPECT_EQ(FindCommand(71), nullptr);
  EXPECT_EQ(ParseCommandNumber("70"), 70);
  EXPECT_EQ(ParseCommandNumber("7"), 7);
}

}  // namespace
}  // namespace ruda::plugins
