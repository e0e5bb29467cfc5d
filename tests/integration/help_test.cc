// The help through the real program: every command's --help, ruda help, a misused command's
// usage, the man pages and the completion words (the bash script itself included), and ruda check
// on a good and a broken run directory. None of these may create a folder or change a file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "accounts/account_store.h"
#include "accounts/bot_types.h"
#include "program.h"
#include "support/settings.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;

// Build output directory, where the man pages, the simulator and the sdk plug-ins are found.
const fs::path kBinary(RUDA_BINARY_DIR);

// Every path below dir with its size and time of change: what "nothing created or changed" means.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  // Directories are recorded with size 0, so they change only through their write time; a created
  // or removed path changes the set of keys.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    std::ostringstream state;
    state << (entry.is_regular_file() ? entry.file_size() : 0) << " "
          << entry.last_write_time().time_since_epoch().count();
    // Keys are paths relative to dir, and std::map orders them, so two snapshots compare equal
    // entry by entry only when nothing was added, removed or rewritten.
    entries[fs::relative(entry.path(), dir).string()] = state.str();
  }
  return entries;
}

void Write(const fs::path& file, std::string_view text) {
  // Parent folders are made first, so a test can write main/plugin.ini into an empty run
  // directory.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each command with the options its help must name (--dir and the example come on top).
struct CommandOptions {
  std::string command;
  std::vector<std::string> options;
};
// Shared by the help, help-list and man-page tests, so adding a command here checks it in all
// three.
const CommandOptions kCommands[] = {
    {"account", {"--appid ID", "--secret S|-", "--domain public|private", "--kind", "--wait"}},
    {"plugin", {"--yes"}},
    {"setting", {"--section S"}},
    {"status", {"--json"}},
    {"check", {}},
    {"webhook", {"--listen [HOST:]PORT", "--bus redis://"}},
    {"dev", {"--script FILE", "--verbose"}},
    {"help", {}},
};

TEST(HelpTest, EveryCommandHasItsOwnHelp) {
  const TempRunDir dir;
  for (const CommandOptions& command : kCommands) {
    SCOPED_TRACE(command.command);
    const CommandResult result = RunCommand({command.command, "--help", "--dir", dir.path()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("ruda " + command.command + ": ")) << result.out;
    EXPECT_TRUE(Contains(result.out, "\nusage: ruda " + command.command)) << result.out;
    for (const std::string& option : command.options) {
      EXPECT_TRUE(Contains(result.out, "\n  " + option)) << option << "\n" << result.out;
    }
    // Every command's help names --dir except help, which takes none.
    EXPECT_EQ(Contains(result.out, "\n  --dir DIR"), command.command != "help");
    EXPECT_TRUE(Contains(result.out, "\nexample:\n  ruda " + command.command)) << result.out;
    // ruda help COMMAND is the same text.
    const CommandResult help = RunCommand({"help", command.command});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, result.out);
  }
  // Asking for help makes no run directory.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(HelpTest, HelpListsEveryCommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, std::vector<std::string>{"--help"}}) {
    const CommandResult result = RunCommand(args);
    EXPECT_EQ(result.status, 0);
    for (const CommandOptions& command : kCommands) {
      EXPECT_TRUE(Contains(result.out, "\n  " + command.command + " ")) << command.command;
    }
    EXPECT_TRUE(Contains(result.out, "--headless")) << result.out;
  }
  const CommandResult unknown = RunCommand({"help", "frob"});
  EXPECT_EQ(unknown.status, 1);
  // An unknown topic fails with status 1, and the problem comes first on stderr.
  EXPECT_TRUE(unknown.err.starts_with("ruda help: unknown command 'frob'\n")) << unknown.err;
}

TEST(HelpTest, MisuseShowsThatCommandsUsage) {
  const TempRunDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // the problem
    std::string usage;       // how the usage that follows begins
  };
  // The last case is an unknown top-level word, so the top-level usage follows rather than one
  // command's.
  const Case cases[] = {
      {{"account"}, "ruda account: missing subcommand", "usage: ruda account add "},
      {{"account", "add", "--appid"},
       "ruda account add: missing value after '--appid'",
       "usage: ruda account add "},
      {{"plugin", "frob"}, "ruda plugin: unknown subcommand 'frob'", "usage: ruda plugin add FILE"},
      {{"setting", "get"}, "ruda setting get: missing KEY", "usage: ruda setting get KEY"},
      {{"status", "--yaml"},
       "ruda status: unexpected argument '--yaml'",
       "usage: ruda status [--json]"},
      {{"webhook", "serve", "--port"},
       "ruda webhook: unexpected argument '--port'",
       "usage: ruda webhook serve"},
      {{"dev"}, "ruda dev: missing PLUGIN.so", "usage: ruda dev "},
      {{"check", "extra"}, "ruda check: unexpected argument 'extra'", "usage: ruda check"},
      {{"help", "account", "extra"}, "ruda help: unexpected argument 'extra'", "usage: ruda help"},
      {{"frob"}, "ruda: unknown command 'frob'", "ruda: the desktop window"},
  };
  for (const Case& test : cases) {
    std::vector<std::string> args = test.args;
    args.insert(args.end(), {"--dir", dir.path().string()});
    SCOPED_TRACE(test.first_line);
    const CommandResult result = RunCommand(args);
    EXPECT_EQ(result.status, 1);
    // The usage must follow the problem line directly, with nothing between.
    EXPECT_TRUE(result.err.starts_with(test.first_line + "\n" + test.usage)) << result.err;
    // Misuse writes only to stderr.
    EXPECT_EQ(result.out, "");
  }
}

TEST(HelpTest, ManPagesComeFromTheSameTextAndAreValidRoff) {
  for (const std::string program : {"ruda", "ruda-sim"}) {
    SCOPED_TRACE(program);
    const CommandResult page = RunCommand({"--man-page", program});
    ASSERT_EQ(page.status, 0);
    // The build wrote the same page for installing.
    EXPECT_EQ(Read(kBinary / "man" / (program + ".1")), page.out);
    EXPECT_TRUE(page.out.starts_with(".TH ")) << page.out.substr(0, 80);
    for (const std::string section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n",
                                      ".SH OPTIONS\n", ".SH EXAMPLES\n", ".SH \"SEE ALSO\"\n"}) {
      EXPECT_TRUE(Contains(page.out, section)) << section;
    }
    // Every line that starts with a dot is a request the man macros know.
    std::istringstream lines(page.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(".")) continue;
      // The request is the text up to the first space, or the whole line when there is none, as
      // with .nf and .fi.
      const std::string request = line.substr(0, line.find(' '));
      EXPECT_TRUE(request == ".TH" || request == ".SH" || request == ".SS" || request == ".PP" ||
                  request == ".TP" || request == ".I" || request == ".nf" || request == ".fi")
          << line;
    }
    // groff, where it is installed, reads it without a warning.
    if (std::system("command -v groff >/dev/null 2>&1") == 0) {
      const TempRunDir dir;
      Write(dir.path() / "page.1", page.out);
      // -ww turns on all warnings and -z discards the formatted output, so with 2>&1 any output at
      // all is a warning; the page path reaches groff as $0.
      const CommandResult groff = RunProgram(
          "/bin/sh", {"-c", "groff -man -Tutf8 -ww -z \"$0\" 2>&1", (dir.path() / "page.1")});
      EXPECT_EQ(groff.status, 0);
      EXPECT_EQ(groff.out, "");
    }
  }
  const std::string ruda = RunCommand({"--man-page", "ruda"}).out;
  for (const CommandOptions& command : kCommands) {
    // Each command has its own subsection in ruda's page.
    EXPECT_TRUE(Contains(ruda, ".SS " + command.command + "\n")) << command.command;
  }
  // A man page for an unknown program is refused.
  EXPECT_EQ(RunCommand({"--man-page", "frob"}).status, 1);
}

TEST(HelpTest, SimulatorHelpAndUsage) {
  const fs::path simulator = kBinary / "src" / "app" / "ruda-sim";
  const CommandResult help = RunProgram(simulator, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const std::string option : {"--port P", "--tls", "--app APPID:SECRET", "--script FILE.jsonl",
                                   "--commands", "--print-requests", "--close-after-hello"}) {
    EXPECT_TRUE(Contains(help.out, "\n  " + option)) << option;
  }
  const CommandResult misuse = RunProgram(simulator, {"--frob"});
  // The simulator's misuse exits with 2, unlike ruda's 1, and begins with its usage.
  EXPECT_EQ(misuse.status, 2);
  EXPECT_TRUE(misuse.err.starts_with("usage: ruda-sim [--port P]")) << misuse.err;
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two plug-ins, the second with a space in its name, give the completion a list to offer from
    // the run directory.
    Write(dir_.path() / "main" / "plugin.ini",
          "[probe]\n位置=probe.so\n索引=0\n状态=启用\n[echo 2]\n位置=echo.so\n索引=1\n状态=禁用\n");
  }
  // What the completion script offers for the words typed so far (the last one being completed).
  std::vector<std::string> Offered(const std::vector<std::string>& typed) const {
    // Each word is single-quoted and the program path takes COMP_WORDS[0], so COMP_CWORD equal to
    // typed.size() points at the last typed word: for {"account", "l"} it is 2, the "l" being
    // completed.
    std::string words = "'" + ProgramPath().string() + "'";
    for (const std::string& word : typed) words += " '" + word + "'";
    const std::string script = ". \"$0\"; COMP_WORDS=(" + words +
                               "); COMP_CWORD=" + std::to_string(typed.size()) +
                               "; _ruda; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const CommandResult result =
        RunProgram("/bin/bash",
                   {"-c", script, (fs::path(RUDA_SOURCE_DIR) / "contrib" / "ruda.bash").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> offered;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      // Empty lines are dropped, so no offer at all gives an empty vector.
      if (!line.empty()) offered.push_back(line);
    }
    return offered;
  }
  const TempRunDir dir_;
};

TEST_F(CompletionTest, WordsComeFromTheProgramAndTheRunDirectory) {
  const std::string d = dir_.path().string();
  // Taken before any completion, so the final comparison shows completing wrote nothing into the
  // run directory.
  const auto before = Snapshot(dir_.path());
  using Words = std::vector<std::string>;
  EXPECT_EQ(Offered({"ch"}), Words({"check"}));
  EXPECT_EQ(Offered({"account", "l"}), Words({"list", "login"}));
  EXPECT_EQ(Offered({"account", "add", "--d"}), Words({"--domain", "--dir"}));
  EXPECT_EQ(Offered({"account", "add", "--domain", "p"}), Words({"public", "private"}));
  // The name with a space is offered with the space escaped by a backslash, ready to be typed as
  // one word.
  EXPECT_EQ(Offered({"--dir", d, "plugin", "enable", ""}), Words({"probe", "echo\\ 2"}));
  // --dir is found even between the command and its subcommand.
  EXPECT_EQ(Offered({"plugin", "--dir", d, "disable", "pr"}), Words({"probe"}));
  EXPECT_EQ(Offered({"plugin", "--dir", d, "isolate", "pr"}), Words({"probe"}));
  EXPECT_EQ(Offered({"plugin", "isolate", "probe", "o"}), Words({"on", "off"}));
  EXPECT_EQ(Offered({"setting", "get", "日志"}), Words({"日志清理"}));
  EXPECT_EQ(Offered({"setting", "set", "--section", "endpoints", "open"}), Words({"openapi"}));
  EXPECT_EQ(Offered({"help", "se"}), Words({"setting"}));
  EXPECT_EQ(Snapshot(dir_.path()), before);
  // A directory that is not there has no plug-ins, and is not made.
  const CommandResult none = RunCommand({"--complete", "plugins", "--dir", d + "/nowhere"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(fs::exists(d + "/nowhere"));
}

class CheckTest : public ::testing::Test {
 protected:
  CommandResult Check() const { return RunCommand({"check", "--dir", dir_.path().string()}); }
  // Copies a built sdk plug-in into the run directory under a new name, making plugin/ first.
  void CopyPlugin(const std::string& from, const std::string& to) const {
    fs::create_directories(dir_.path() / "plugin");
    fs::copy_file(kBinary / "sdk" / from, dir_.path() / "plugin" / to);
  }
  const TempRunDir dir_;
};

TEST_F(CheckTest, EmptyDirectoryIsFineAndStaysEmpty) {
  const CommandResult result = Check();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "no problems found in " + dir_.path().string() + "\n");
  // Checking an empty directory finds nothing wrong and creates nothing, not even main/.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(CheckTest, GoodDirectoryHasNoProblem) {
  // Writing a setting first creates main/setting.ini, which the settings object below reads from.
  ASSERT_EQ(RunCommand({"setting", "set", "日志清理", "600", "--dir", dir_.path().string()}).status,
            0);
  // An account as the host stores it (adding one through the program would log in first).
  const support::Settings settings(dir_.path() / "main" / "setting.ini");
  // The secret codec comes from the same settings, so the stored secret decodes when check reads
  // it back.
  accounts::AccountStore store(accounts::AccountStore::FileIn(dir_.path()),
                               accounts::SecretCodec::FromSettings(settings));
  // Change applies the edit and saves it; kDone means the account was written.
  ASSERT_EQ(store.Change([](accounts::StoreEdit& edit) {
    edit.Add({"102000001", "s3cret", accounts::kDomainPublic, accounts::kKindWebSocket});
  }),
            accounts::StoreResult::kDone);
  CopyPlugin("probe.so", "probe.so");
  CopyPlugin("fixture_gbk_exports.so", "gbk.so");  // its exports spelt in GBK
  Write(dir_.path() / "main" / "plugin.ini",
        "[probe]\n位置=probe.so\n索引=0\n状态=启用\n[gbk]\n位置=gbk.so\n索引=1\n状态=禁用\n");
  // Taken after all setup, so only check itself could change what follows.
  const auto before = Snapshot(dir_.path());
  const CommandResult result = Check();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.out, "no problems found in " + dir_.path().string() + "\n");
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

TEST_F(CheckTest, BrokenDirectoryGivesEachProblemWithItsFix) {
  // One bad value and one section the program does not read, two problems in one file.
  Write(dir_.path() / "main" / "setting.ini", "[setting]\n日志清理=abc\n[plugins]\nx=1\n");
  Write(dir_.path() / "main" / "user.json",
        R"({"List":[{"appid":"7","pwd":"zz","type":"1","gettype":"5"},{"appid":"","pwd":""}]})");
  CopyPlugin("fixture_no_exports.so", "none.so");
  Write(dir_.path() / "plugin" / "text.so", "not a library");
  const std::string probe = Read(kBinary / "sdk" / "probe.so");
  // The first 4000 bytes of a real plug-in: the report is that it is cut short, not that it is not
  // an ELF file.
  Write(dir_.path() / "plugin" / "short.so", probe.substr(0, 4000));
  // Each section carries its own fault: a bad 状态, a bad 索引, a missing file, a bad isolate value, a
  // path outside plugin/, and no 位置 at all.
  Write(dir_.path() / "main" / "plugin.ini",
        "[none]\n位置=none.so\n索引=0\n状态=开\n"
        "[text]\n位置=text.so\n索引=x\n状态=禁用\n"
        "[short]\n位置=short.so\n索引=2\n状态=启用\n"
        "[gone]\n位置=gone.so\n索引=3\n状态=禁用\nisolate=是\n"
        "[out]\n位置=../x.so\n索引=4\n状态=禁用\n"
        "[blank]\n索引=5\n状态=禁用\n");
  const auto before = Snapshot(dir_.path());
  const CommandResult result = Check();
  EXPECT_EQ(result.status, 1);
  const std::string reload =
      "; fix: replace it with a Bee plug-in built for this machine, then "
      "ruda plugin reload ";
  // The whole report is compared at once, so order matters: setting.ini, then user.json, then
  // plugin.ini in section order, each plug-in file's problem right after its section's.
  EXPECT_EQ(
      result.out,
      "main/setting.ini: [setting] 日志清理: '日志清理' takes a number ≥ 0, not 'abc'; fix: "
      "set it to a number ≥ 0, or back to its default: ruda setting set 日志清理 500\n"
      "main/setting.ini: [plugins]: section 'plugins' is not read; fix: remove it from "
      "main/setting.ini\n"
      "main/user.json: AppID 7: its secret does not decode (the file was edited, or comes "
      "from another installation); fix: ruda account remove 7, then ruda account add "
      "--appid 7 --secret -\n"
      "main/user.json: AppID 7: its \"gettype\" is 5, not 0 or 1; fix: ruda account remove "
      "7, then ruda account add --appid 7 --secret -\n"
      "main/user.json: account 2: has no AppID; fix: remove it from the file and add the "
      "account again\n"
      "main/plugin.ini: [none]: 状态 is '开', read as 禁用; fix: ruda plugin enable none, or "
      "ruda plugin disable none\n"
      "plugin/none.so: does not export Bee_初始化" +
          reload +
          "none\n"
          "main/plugin.ini: [text]: 索引 is 'x', not a row number; fix: set it to the plug-in's "
          "row in the list, counted from 0\n"
          "plugin/text.so: is not an ELF file" +
          reload +
          "text\n"
          "plugin/short.so: is cut short" +
          reload +
          "short\n"
          "main/plugin.ini: [gone]: isolate is '是', read as 关闭; fix: ruda plugin isolate "
          "gone on, or ruda plugin isolate gone off\n"
          "main/plugin.ini: [gone]: plugin/gone.so is missing; fix: copy the plug-in file there, "
          "or ruda plugin unload gone --yes\n"
          "main/plugin.ini: [out]: 位置 '../x.so' is outside plugin/, so it is never loaded; "
          "fix: ruda plugin add FILE copies the plug-in into plugin/\n"
          "main/plugin.ini: [blank]: 位置 is not set; fix: remove the section, then ruda plugin "
          "add FILE\n");
  // Even with every problem reported, check changes no file.
  EXPECT_EQ(Snapshot(dir_.path()), before);

  // A store that is not one at all is said once.
  Write(dir_.path() / "main" / "user.json", "[1,2]");
  // A file that parses but is not an object holding List is reported in one line, not per account.
  EXPECT_TRUE(Contains(Check().out,
                       "main/user.json: is not an account store (expected {\"List\":[...]}); fix: "
                       "repair it, or move it away and add the accounts again\n"));
}

}  // namespace
}  // namespace ruda::testing
