// The real program's plug-in commands on a temporary run directory, with the probe plug-in.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "probe_results.h"
#include "program.h"
#include "support/ini.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh run directory with probe.so already in its plugin folder, and
// RUDA_PROBE_FILE is set so that every command it runs records the probe's exports in probe.jsonl.
class PluginCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "plugin");
    fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "probe.so",
                  dir_.path() / "plugin" / "probe.so");
    probe_file_ = dir_.path() / "probe.jsonl";
    ::setenv("RUDA_PROBE_FILE", probe_file_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("RUDA_PROBE_FILE"); }

  // Puts "plugin" in front and "--dir <run dir>" at the end; {"enable", "probe"} becomes `plugin
  // enable probe --dir <dir>`.
  CommandResult Plugin(std::vector<std::string> words) {
    words.insert(words.begin(), "plugin");
    words.push_back("--dir");
    words.push_back(dir_.path().string());
    return RunCommand(words);
  }
  // The exports the probe saw, in order, then forgets them.
  std::vector<std::string> TakeExports() { return TakeProbeExports(probe_file_); }
  // Reads the isolate key of the [probe] section in main/plugin.ini, or "" when it is not there.
  std::string IsolateKey() {
    return support::ReadIniValue(dir_.path() / "main" / "plugin.ini", "probe", "isolate", "");
  }

  TempRunDir dir_;
  fs::path probe_file_;
};

// The header row of `plugin list`; a list with no plug-ins is exactly this line.
constexpr std::string_view kListHeader = "索引\t状态\t名称\t位置\t隔离\t原因\n";

TEST_F(PluginCommandTest, TheMenuCommandsFromTheCommandLine) {
  // FILE is relative to the current directory, as for any command.
  const fs::path relative = fs::relative(dir_.path() / "plugin" / "probe.so", fs::current_path());
  ASSERT_FALSE(relative.empty());
  CommandResult result = Plugin({"add", relative.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(TakeExports(), (std::vector<std::string>{"Bee_初始化"}));
  EXPECT_EQ(Plugin({"list"}).out, std::string(kListHeader) + "0\t禁用\tprobe\tprobe.so\t关闭\t\n");

  result = Plugin({"add", (dir_.path() / "plugin" / "probe.so").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("插件已存在，请勿重复添加！"), std::string::npos) << result.err;
  // The refused add may still have loaded the plug-in, so its exports are thrown away and the next
  // expectation starts clean.
  TakeExports();

  result = Plugin({"enable", "probe"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("[ probe ] 已启用"), std::string::npos) << result.err;
  // Loaded to be worked on, then enabled as the menu does: init again, then enabled.
  EXPECT_EQ(TakeExports(),
            (std::vector<std::string>{"Bee_初始化", "Bee_初始化", "Bee_插件被启用"}));
  EXPECT_EQ(Plugin({"list"}).out, std::string(kListHeader) + "0\t启用\tprobe\tprobe.so\t关闭\t\n");

  result = Plugin({"reload", "probe"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("重载完毕"), std::string::npos) << result.err;
  // Each command loads the plug-in afresh (the first Bee_初始化); the reload then disables it,
  // initialises it again and enables it.
  EXPECT_EQ(TakeExports(), (std::vector<std::string>{"Bee_初始化", "Bee_插件被禁用", "Bee_初始化",
                                                     "Bee_插件被启用"}));

  result = Plugin({"disable", "probe"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(TakeExports(), (std::vector<std::string>{"Bee_初始化", "Bee_插件被禁用"}));
  EXPECT_EQ(Plugin({"list"}).out, std::string(kListHeader) + "0\t禁用\tprobe\tprobe.so\t关闭\t\n");

  result = Plugin({"unload", "probe", "--yes"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Unload deletes the file as well, so the list shows only the header afterwards.
  EXPECT_EQ(TakeExports(), (std::vector<std::string>{"Bee_初始化", "Bee_插件被卸载"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "plugin" / "probe.so"));
  EXPECT_EQ(Plugin({"list"}).out, kListHeader);
}

TEST_F(PluginCommandTest, AnEnabledPluginWithoutADisableExportReloads) {
  // Its only lifecycle export is Bee_初始化.
  const fs::path file = dir_.path() / "plugin" / "gbk.so";
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "fixture_gbk_exports.so", file);
  ASSERT_EQ(Plugin({"add", file.string()}).status, 0);
  ASSERT_EQ(Plugin({"enable", "gbk"}).status, 0);
  // gbk.so has no Bee_插件被禁用, so this reload must go ahead without calling a disable export.
  const CommandResult result = Plugin({"reload", "gbk"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("[ gbk ] 重载完毕"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("重载失败"), std::string::npos) << result.err;
  EXPECT_EQ(Plugin({"list"}).out, std::string(kListHeader) + "0\t启用\tgbk\tgbk.so\t关闭\t\n");
}

// Without a host the key is stored for the next load; nothing is loaded for it.
TEST_F(PluginCommandTest, IsolateOnTheFilesStoresTheKeyForTheNextLoad) {
  ASSERT_EQ(Plugin({"add", (dir_.path() / "plugin" / "probe.so").string()}).status, 0);
  TakeExports();
  CommandResult result = Plugin({"isolate", "probe", "on"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("[ probe ] 已开启隔离运行，下次启动或加载插件时生效"),
            std::string::npos)
      << result.err;
  // Setting the key loads nothing, so the probe records no export.
  EXPECT_TRUE(TakeExports().empty());
  EXPECT_EQ(IsolateKey(), "开启");
  EXPECT_EQ(Plugin({"list"}).out, std::string(kListHeader) + "0\t禁用\tprobe\tprobe.so\t开启\t\n");
  // Asking for the state it already has is not an error: the exit status is 0 and the key is left
  // as it is.
  result = Plugin({"isolate", "probe", "on"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("已开启隔离运行，无需改动"), std::string::npos) << result.err;

  // Enabling loads it the way the key says, and the key stays.
  ASSERT_EQ(Plugin({"enable", "probe"}).status, 0);
  EXPECT_EQ(Plugin({"list"}).out, std::string(kListHeader) + "0\t启用\tprobe\tprobe.so\t开启\t\n");
  result = Plugin({"isolate", "probe", "off"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("[ probe ] 已关闭隔离运行，下次启动或加载插件时生效"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(IsolateKey(), "关闭");
  EXPECT_EQ(Plugin({"list"}).out, std::string(kListHeader) + "0\t启用\tprobe\tprobe.so\t关闭\t\n");

  // Each refused call must exit with 1 and print its message; the check after the loop shows that
  // none of them touched the key.
  const struct {
    std::vector<std::string> words;
    std::string said;
  } refused[] = {
      {{"isolate", "nobody", "on"}, "插件不存在：nobody"},
      {{"isolate", "probe", "maybe"}, "隔离运行只能是 on 或 off，不能是：maybe"},
      {{"isolate", "probe"}, "missing on|off"},
      {{"isolate"}, "missing NAME"},
      {{"isolate", "probe", "on", "off"}, "unexpected argument 'off'"},
  };
  for (const auto& c : refused) {
    result = Plugin(c.words);
    EXPECT_EQ(result.status, 1) << c.said;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
  }
  EXPECT_EQ(IsolateKey(), "关闭");
}

TEST_F(PluginCommandTest, FailuresExitWithOne) {
  fs::copy_file(dir_.path() / "plugin" / "probe.so", dir_.path() / "outside.so");
  CommandResult result = Plugin({"add", (dir_.path() / "outside.so").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("插件文件只能在框架plugin目录里"), std::string::npos) << result.err;
  // Each verb that names a plug-in refuses an unknown name the same way.
  for (const char* verb : {"enable", "disable", "reload", "unload"}) {
    result = Plugin({verb, "nobody"});
    EXPECT_EQ(result.status, 1) << verb;
    EXPECT_NE(result.err.find("插件不存在：nobody"), std::string::npos) << result.err;
  }
  // A bare name is not looked for in plugin/: it is a file of the current directory.
  result = Plugin({"add", "probe.so"});
  EXPECT_EQ(result.status, 1);
  // An unknown verb, and no verb at all, both exit with 1.
  EXPECT_EQ(Plugin({"frobnicate", "probe"}).status, 1);
  EXPECT_EQ(Plugin({}).status, 1);

  // A registry file naming a plug-in outside plugin/: listed as missing, never enabled.
  const std::string outside = (dir_.path() / "outside.so").string();
  fs::create_directories(dir_.path() / "main");  // failed commands made no folder
  // Binary mode keeps the \r\n line endings exactly as written.
  std::ofstream(dir_.path() / "main" / "plugin.ini", std::ios::binary)
      << "[far]\r\n位置=" << outside << "\r\n索引=0\r\n状态=禁用\r\n";
  EXPECT_EQ(Plugin({"list"}).out, std::string(kListHeader) + "0\t丢失\tfar\t" + outside +
                                      "\t关闭\t插件位置不在plugin目录里\n");
  EXPECT_EQ(Plugin({"enable", "far"}).status, 1);
  // The refused enable of "far" ran no export.
  EXPECT_TRUE(TakeExports().empty());
}

TEST_F(PluginCommandTest, AnIncompatibleFileIsRefusedWithItsReason) {
  const fs::path plugins = dir_.path() / "plugin";
  std::ofstream(plugins / "text.so") << "not a shared object";
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "fixture_no_exports.so", plugins / "none.so");
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "fixture_init_fails.so", plugins / "bad.so");
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "fixture_undefined_symbol.so",
                plugins / "needy.so");
  // Each file fails at a different stage: it is not a shared library, it needs a symbol that is
  // not there, it has no Bee_初始化, or its Bee_初始化 answers with text that is not JSON.
  const struct {
    const char* file;
    const char* reason;  // the line below the message
    const char* detail;  // further along it
  } cases[] = {
      {"text.so", "\r\n原因：无法加载共享库：", "file too short"},
      {"needy.so", "\r\n原因：无法加载共享库：", "undefined symbol: ruda_fixture_missing_function"},
      {"none.so", "\r\n原因：没有导出 Bee_初始化", ""},
      {"bad.so", "\r\n原因：Bee_初始化 的回答不是 JSON：this is not JSON", ""},
  };
  for (const auto& c : cases) {
    const CommandResult result = Plugin({"add", (plugins / c.file).string()});
    EXPECT_EQ(result.status, 1) << c.file;
    // The detail is searched for from where the reason was found, so it must come after it; an
    // empty detail always matches.
    const std::size_t at =
        result.err.find(std::string("插件加载失败，这个插件可能不兼容本框架。") + c.reason);
    ASSERT_NE(at, std::string::npos) << c.file << ": " << result.err;
    EXPECT_NE(result.err.find(c.detail, at), std::string::npos) << result.err;
  }
  // No refused file was registered.
  EXPECT_EQ(Plugin({"list"}).out, kListHeader);
}

TEST_F(PluginCommandTest, APluginThatCrashesOnAddLeavesALineNamingItsExport) {
  ::setenv("RUDA_PROBE_CRASH", "init", 1);
  const CommandResult result = Plugin({"add", (dir_.path() / "plugin" / "probe.so").string()});
  ::unsetenv("RUDA_PROBE_CRASH");
  // The add is killed by the crash, so only a nonzero status is required, not 1.
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("ruda: fatal signal SIGSEGV in plug-in [ "), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(" ] export Bee_初始化"), std::string::npos) << result.err;
  // Nothing was registered by the add that did not finish.
  EXPECT_EQ(Plugin({"list"}).out, kListHeader);
}

}  // namespace
}  // namespace ruda::testing
