// The setting commands through the real program: set refuses what a key's validator refuses and
// says what is accepted, on the files and on a running host alike; list, get across sections,
// check of a hand-edited file; the file stays GBK.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "eventually.h"
#include "program.h"
#include "support/files.h"
#include "support/ini.h"
#include "support/setting_table.h"
#include "support/text.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;

// Every test works on its own fresh run directory. The settings file lives under its "main"
// subdirectory and does not exist until something writes it.
class SettingCommandTest : public ::testing::Test {
 protected:
  // args is taken by value so the "setting" prefix and the --dir suffix change only this copy.
  // Every call therefore acts on this fixture's directory.
  CommandResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), "setting");
    args.insert(args.end(), {"--dir", dir_.path().string()});
    return RunCommand(args);
  }
  fs::path File() const { return dir_.path() / "main" / "setting.ini"; }
  // Reads the file in binary mode so the GBK bytes come back unconverted. If there is no file, the
  // stream fails and the result is an empty string.
  std::string Bytes() const {
    std::ifstream in(File(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Reads back through the ini parser. The result is empty when the section or key is absent,
  // which lets a refused set be compared against "never stored".
  std::optional<std::string> Stored(const std::string& section, const std::string& key) const {
    return support::IniDocument::Load(File()).Get(section, key);
  }
  // A file as an operator's editor leaves it (the host writes GBK; a UTF-8 edit reads too).
  void WriteByHand(std::string_view text) const {
    fs::create_directories(File().parent_path());
    std::ofstream(File(), std::ios::binary) << text;
  }

  // Every case sets the value and looks at the file: an accepted value is stored as given, a
  // refused one leaves the file as it was and says what the key takes.
  void SetsAsTheValidatorsSay() const {
    // The file only has to exist for ca_file: its contents are a bare header line, and the refused
    // case below differs only in naming a path that is not there.
    const std::string ca = (dir_.path() / "ca.pem").string();
    std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
    struct Case {
      std::string key;
      std::string value;
      std::string section;
      // This is a fragment of the accepted-values text, not the whole refusal; the full message is
      // rebuilt from AcceptedText below.
      const char* refusal;  // null: accepted; else what the refusal must say is accepted
    };
    // The cases run in order against one shared file, so a refused case's "before" is whatever the
    // last accepted case stored. For example, 日志清理 ends at "0", and "-5", "abc" and "" must all
    // leave it at "0".
    const Case cases[] = {
        {"日志清理", "600", "setting", nullptr},
        {"日志清理", "12abc", "setting", nullptr},  // the run log reads its leading 12
        {"日志清理", "0", "setting", nullptr},
        {"日志清理", "-5", "setting", "a number ≥ 0"},
        {"日志清理", "abc", "setting", "a number ≥ 0"},
        {"日志清理", "", "setting", "a number ≥ 0"},
        {"自动登录", "开启", "setting", nullptr},
        {"掉线重启", "关闭", "setting", nullptr},
        {"插件重载保护", "on", "setting", "开启 or 关闭"},
        {"自动登录", "", "setting", "开启 or 关闭"},
        {"使用WebHook的方案", "3", "setting", nullptr},
        {"使用WebHook的方案", "4", "setting", "0, 1, 2 or 3"},
        {"webhook", "ws://127.0.0.1:8000/ws/", "setting", nullptr},
        {"webhook", "", "setting", nullptr},
        {"webhook", "http://127.0.0.1:8000/ws/", "setting", "a ws(s) address"},
        {"openapi", "https://sandbox.api.sgroup.qq.com/", "endpoints", nullptr},
        {"token", "http://127.0.0.1:9/app/getAppAccessToken", "endpoints", nullptr},
        {"version", "", "endpoints", nullptr},
        {"openapi", "api.sgroup.qq.com", "endpoints", "an http(s) address"},
        {"openapi", "ftp://files.example/", "endpoints", "an http(s) address"},
        {"openapi", "http://two words/", "endpoints", "an http(s) address"},
        {"openapi", "http://host:99999/", "endpoints", "an http(s) address"},
        {"relay_official", "wss://relay.example/ws/", "endpoints", nullptr},
        {"ca_file", ca, "endpoints", nullptr},
        {"ca_file", ca + ".missing", "endpoints", "the path of an existing file"},
        {"listen", "127.0.0.1:8000", "webhook", nullptr},
        {"listen", "8000", "webhook", nullptr},
        {"listen", "[::1]:0", "webhook", nullptr},
        {"listen", "", "webhook", nullptr},
        {"listen", "localhost", "webhook", "HOST:PORT"},
        {"listen", "127.0.0.1:65536", "webhook", "HOST:PORT"},
        {"listen", ":8000", "webhook", "HOST:PORT"},
        {"queue", "250", "webhook", nullptr},
        {"queue", "0", "webhook", "a whole number > 0"},
        {"address", "redis://127.0.0.1:6379/ruda", "bus", nullptr},
        {"address", "redis://:pass@127.0.0.1", "bus", "redis://HOST[:PORT][/PREFIX]"},
        {"address", "redis://127.0.0.1/a*b", "bus", "redis://HOST[:PORT][/PREFIX]"},
        {"global_rate", "1.5", "bus", "a whole number ≥ 0"},
        {"secret_mask", "0x11", "store", nullptr},
        {"secret_mask", "256", "store", "a number from 0 to 255"},
    };
    for (const Case& c : cases) {
      // Labels any failure with section/key=value, since one loop covers every case.
      SCOPED_TRACE(c.section + "/" + c.key + "=" + c.value);
      const std::optional<std::string> before = Stored(c.section, c.key);
      // Even a key whose section is "setting" gets --section, so every case names its section
      // explicitly.
      const CommandResult result = Run({"set", c.key, c.value, "--section", c.section});
      // set never prints to stdout, whether it accepts or refuses.
      EXPECT_EQ(result.out, "");
      if (c.refusal == nullptr) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // Accepted values are stored verbatim, not normalized: "12abc" stays "12abc" and "0x11"
        // stays "0x11".
        EXPECT_EQ(Stored(c.section, c.key), c.value);
      } else {
        EXPECT_EQ(result.status, 1);
        // FindSetting is dereferenced without a check, so every refused key must be in the setting
        // table.
        const support::SettingKind kind = support::FindSetting(c.section, c.key)->kind;
        // The whole message is built from the table's kind. For "abc" on 日志清理 it reads: ruda
        // setting set: '日志清理' takes a number ≥ 0, not 'abc'.
        EXPECT_EQ(result.err, "ruda setting set: '" + c.key + "' takes " +
                                  std::string(support::AcceptedText(kind)) + ", not '" + c.value +
                                  "'\n");
        // This ties the table's expected fragment to AcceptedText, so the two cannot drift apart
        // unnoticed.
        EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
        // A refused set must leave the stored value exactly as it was, including leaving an absent
        // key absent.
        EXPECT_EQ(Stored(c.section, c.key), before);
      }
    }
  }

  TempRunDir dir_;
};

// No host is running, so set writes the files directly.
TEST_F(SettingCommandTest, SetTakesOnlyWhatEachKeyAcceptsOnTheFiles) { SetsAsTheValidatorsSay(); }

TEST_F(SettingCommandTest, SetTakesOnlyWhatEachKeyAcceptsOnARunningHost) {
  Program host({"--headless", "--dir", dir_.path().string()});
  // Polls `ruda status` until it exits 0, so the cases below run while the host is up.
  ASSERT_TRUE(test_support::Eventually(
      [&] {
        return RunCommand({"status", "--dir", dir_.path().string()}).status == 0;
      },
      std::chrono::seconds(20)));
  SetsAsTheValidatorsSay();
  // The host reads what was set through it.
  EXPECT_EQ(Run({"get", "日志清理"}).out, "0\n");
  EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST_F(SettingCommandTest, StoredFileIsGbk) {
  ASSERT_EQ(Run({"set", "自动登录", "开启"}).status, 0);
  ASSERT_EQ(Run({"set", "relay_cloud1_name", "云转发甲", "--section", "endpoints"}).status, 0);
  const std::string bytes = Bytes();
  // The file must contain the GBK encoding of both the key=value line and the value given in
  // UTF-8.
  EXPECT_NE(bytes.find(support::Utf8ToGbk("自动登录=开启", support::GbkFallback::kQuestionMark)),
            std::string::npos);
  EXPECT_NE(bytes.find(support::Utf8ToGbk("云转发甲", support::GbkFallback::kQuestionMark)),
            std::string::npos);
  // The UTF-8 bytes of the key must not appear anywhere in the file.
  EXPECT_EQ(bytes.find("自动登录"), std::string::npos);
  // get converts the GBK value back to UTF-8 for output.
  EXPECT_EQ(Run({"get", "relay_cloud1_name", "--section", "endpoints"}).out, "云转发甲\n");
}

TEST_F(SettingCommandTest, ListShowsEveryKeyWithValueAndDefault) {
  ASSERT_EQ(Run({"set", "日志清理", "42"}).status, 0);
  // The appended section is plain ASCII, so adding it to the GBK bytes keeps the file consistent.
  WriteByHand(Bytes() + "[bus]\npassword=hunter2\n");

  const CommandResult all = Run({"list"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<std::string> lines;
  std::istringstream in(all.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One row per table entry plus the header, so the hand-added bus password is counted only
  // because it is a table key.
  ASSERT_EQ(lines.size(), support::SettingTable().size() + 1);
  EXPECT_EQ(lines[0], "section\tkey\tvalue\tdefault\tdescription");
  // rfind(..., 0) == 0 is a starts-with test. An unset key shows its default as its value: 自动登录
  // reads 关闭 in both columns.
  EXPECT_EQ(lines[1].rfind("setting\t自动登录\t关闭\t关闭\t", 0), 0u) << lines[1];
  EXPECT_NE(all.out.find("\nsetting\t日志清理\t42\t500\t"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("\nendpoints\topenapi\thttps://api.sgroup.qq.com/\t"
                         "https://api.sgroup.qq.com/\t"),
            std::string::npos);
  // A password is never shown.
  EXPECT_NE(all.out.find("\nbus\tpassword\t(hidden)\t\t"), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("hunter2"), std::string::npos);

  // The section is given as "WebHook", yet every row must begin with "webhook", so the section
  // name is matched regardless of case.
  const CommandResult webhook = Run({"list", "--section", "WebHook"});
  ASSERT_EQ(webhook.status, 0) << webhook.err;
  std::istringstream rows(webhook.out);
  std::string line;
  std::getline(rows, line);  // the header
  int count = 0;
  for (; std::getline(rows, line); ++count) EXPECT_EQ(line.rfind("webhook\t", 0), 0u) << line;
  // The webhook section has six rows in this list.
  EXPECT_EQ(count, 6);

  // An unknown section prints nothing to stdout and lists every known section on stderr.
  const CommandResult unknown = Run({"list", "--section", "plugins"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "ruda setting list: unknown section 'plugins'; the sections are setting, endpoints, "
            "webhook, bus, store, service, onebot\n");
}

TEST_F(SettingCommandTest, AKeyOfAnotherSectionIsNamedWithItsSection) {
  for (const char* verb : {"get", "set"}) {
    std::vector<std::string> args{verb, "openapi"};
    // set needs a value, so only that verb gets one; otherwise the error would be about usage.
    if (std::string(verb) == "set") args.push_back("https://api.example/");
    const CommandResult result = Run(args);
    EXPECT_EQ(result.status, 1) << verb;
    EXPECT_EQ(result.err, std::string("ruda setting ") + verb +
                              ": unknown key 'openapi' in section 'setting': it is in section "
                              "'endpoints' (--section endpoints)\n");
  }
  EXPECT_EQ(Run({"get", "openapi", "--section", "endpoints"}).out, "https://api.sgroup.qq.com/\n");
  // The failed get and set calls, and the successful get, must not create the settings file.
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(SettingCommandTest, APasswordIsNeitherShownNorTakenFromTheCommandLine) {
  WriteByHand("[bus]\npassword=hunter2\n");
  const CommandResult get = Run({"get", "password", "--section", "bus"});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(get.err.find("hunter2"), std::string::npos);
  // The refusal points to editing main/setting.ini and never echoes the stored text.
  EXPECT_NE(get.err.find("edit main/setting.ini"), std::string::npos) << get.err;
  const CommandResult set = Run({"set", "password", "other", "--section", "bus"});
  EXPECT_EQ(set.status, 1);
  // The message mentions the process list, because a value given on the command line would be
  // visible there. The stored password is left as it was.
  EXPECT_NE(set.err.find("process list"), std::string::npos) << set.err;
  EXPECT_EQ(Stored("bus", "password"), "hunter2");
}

TEST_F(SettingCommandTest, CheckNamesEveryBadStoredValueWithItsFix) {
  // With no file, every key holds its default, and check passes silently.
  EXPECT_EQ(Run({"check"}).status, 0);  // no file: all defaults
  ASSERT_EQ(Run({"set", "日志清理", "800"}).status, 0);
  const CommandResult clean = Run({"check"});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(clean.out, "");

  // Written as GBK, as the host itself would write it. The errors cover a bad value, a misspelt
  // key, keys placed in the wrong section, and a section that is never read.
  WriteByHand(support::Utf8ToGbk(
      "[setting]\n日志清理=abc\n自动登录=开启\n自动登陆=开启\nopenapi=https://a/\n"
      "[endpoints]\nopenapi=api.example\n[webhook]\nlisten=8000\n"
      "[bus]\npassword=hunter2\nlisten=1\n[plugins]\nx=1\n",
      support::GbkFallback::kQuestionMark));
  // Problems go to stdout, one line each and in file order, with exit status 1. The bus password
  // line is not reported.
  const CommandResult checked = Run({"check"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(checked.out,
            "[setting] 日志清理: '日志清理' takes a number ≥ 0, not 'abc'; fix: set it to a number "
            "≥ 0, or back to its default: ruda setting set 日志清理 500\n"
            "[setting] 自动登陆: '自动登陆' is not read in section 'setting'; fix: remove it, or "
            "correct its spelling\n"
            "[setting] openapi: 'openapi' is not read in section 'setting'; fix: move it to "
            "section 'endpoints'\n"
            "[endpoints] openapi: 'openapi' takes an http(s) address, "
            "http://HOST[:PORT][/PATH] (empty: none), not 'api.example'; fix: set it to an "
            "http(s) address, http://HOST[:PORT][/PATH] (empty: none), or back to its default: "
            "ruda setting set openapi https://api.sgroup.qq.com/ --section endpoints\n"
            "[bus] listen: 'listen' is not read in section 'bus'; fix: move it to section "
            "'webhook'\n"
            "[plugins]: section 'plugins' is not read; fix: remove it from main/setting.ini\n");
  // The check only reads.
  EXPECT_EQ(Stored("setting", "日志清理"), "abc");
}

TEST_F(SettingCommandTest, UsageNamesEveryForm) {
  const CommandResult result = Run({"frob"});
  EXPECT_EQ(result.status, 1);
  // An unknown subcommand prints the whole usage on stderr and exits 1.
  EXPECT_EQ(result.err,
            "ruda setting: unknown subcommand 'frob'\n"
            "usage: ruda setting get KEY [--section S]\n"
            "       ruda setting set KEY VALUE [--section S]\n"
            "       ruda setting list [--section S]\n"
            "       ruda setting check\n"
            "options:\n"
            "  --section S                 the key's section, default setting (list: every "
            "section)\n"
            "  --dir DIR                   the run directory to act on\n");
  // check accepts no --section, and list takes no positional argument. Either one is reported as
  // an unexpected argument.
  EXPECT_NE(Run({"check", "--section", "bus"}).err.find("unexpected argument '--section'"),
            std::string::npos);
  EXPECT_NE(Run({"list", "extra"}).err.find("unexpected argument 'extra'"), std::string::npos);
}

}  // namespace
}  // namespace ruda::testing
