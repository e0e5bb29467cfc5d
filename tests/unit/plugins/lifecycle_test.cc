/*
 * Tests of Lifecycle, observed only from outside: the registry ini file, the registry's JSON, the
 * calls the probe plug-in records, the message boxes and the log. Each test gets a fresh
 * PluginHostFixture with its own plugin, data and temp folders. Plug-ins are added with Add or
 * listed in a hand-written ini and loaded with LoadAll; commands then address them by row number,
 * which is also their index in the file and in the JSON. Environment variables read by the probe
 * change the name it reports or the API calls it makes from its init, and each test unsets them
 * before it ends.
 */
#include "plugins/lifecycle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "plugin_test_support.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/ini.h"
#include "support/json.h"
#include "support/strings.h"

namespace ruda::plugins {
namespace {

namespace fs = std::filesystem;
using testing::PluginHostFixture;

// Failed loads show this text with their reason joined by support::WithReason, so tests compare
// against the joined text.
constexpr std::string_view kIncompatible = "插件加载失败，这个插件可能不兼容本框架。";

class LifecycleTest : public ::testing::Test {
 protected:
  Lifecycle& lifecycle() { return fixture_.lifecycle(); }
  std::string RegistryJson() { return fixture_.host().registry().Load()->ToJson(); }
  // Parses the registry's JSON and reads one path, such as "plugin[1].op".
  std::string Json(std::string_view path) {
    support::JsonDocument document;
    document.Parse(RegistryJson());
    return document.GetText(path);
  }
  // Counts boxes with exactly this text, so a test can check that a refusal was shown once and
  // only once.
  int MessageCount(std::string_view text) {
    int count = 0;
    for (const auto& message : fixture_.messages()) count += message.text == text;
    return count;
  }
  // Adds plug-in targets in order, each from its own file; they end up in rows 0, 1, ...
  void AddAll(std::initializer_list<const char*> targets) {
    // ASSERT_TRUE here only returns from this helper; the calling test goes on after a failed add.
    for (const char* target : targets) ASSERT_TRUE(lifecycle().Add(fixture_.Install(target)));
  }

  PluginHostFixture fixture_;
};

TEST_F(LifecycleTest, LoadAllListsMissingFilesAndEnablesEnabledPlugins) {
  fixture_.Install("probe");
  fixture_.WriteIni(
      "[A]\r\n位置=a.so\r\n索引=0\r\n状态=启用\r\n"
      "[B]\r\n位置=probe.so\r\n索引=1\r\n状态=启用\r\n");
  // Row A's file is missing, so only probe counts toward the 1 that LoadAll returns.
  EXPECT_EQ(lifecycle().LoadAll(), 1);

  const std::vector<ListRow> rows = lifecycle().Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, RowState::kMissing);
  EXPECT_EQ(rows[0].name, "A");
  // A missing row shows "-" for version and author, unlike a row that failed to load, which shows
  // empty text.
  EXPECT_EQ(rows[0].ver, "-");
  EXPECT_EQ(rows[0].author, "-");
  EXPECT_EQ(rows[1].state, RowState::kEnabled);
  EXPECT_EQ(rows[1].name, "probe");
  EXPECT_EQ(rows[1].ver, "1.0");
  EXPECT_EQ(rows[1].author, "ruda");
  EXPECT_EQ(rows[1].text, "探针");

  // The missing row keeps a null at index 0 in the JSON, so probe stays at index 1 as in the file.
  EXPECT_TRUE(RegistryJson().starts_with("{\"plugin\":[null,{\"address\":\""));
  EXPECT_EQ(Json("plugin[1].op"), "启用");
  EXPECT_EQ(fixture_.log().Count("插件", "[ A ] 插件文件丢失"), 1);
  EXPECT_EQ(fixture_.log().Count("框架", "[ probe ] 加载完成"), 1);
  EXPECT_EQ(fixture_.log().Count("框架", "共加载1个插件"), 1);
  for (const log::LogLine& line : fixture_.log().Lines()) {
    if (line.content == "[ A ] 插件文件丢失") {
      EXPECT_EQ(line.colour, log::kRed);
    }
  }

  // Init, then enabled, both with the row's init document.
  const auto calls = fixture_.ProbeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].export_name, "Bee_初始化");
  EXPECT_EQ(calls[1].export_name, "Bee_插件被启用");
  support::JsonDocument document;
  ASSERT_TRUE(document.Parse(calls[1].args.at(0)));
  // plugin_id is the row index as text, "1" here, and robot_id is the text "null".
  EXPECT_EQ(document.GetText("plugin_id"), "1");
  EXPECT_EQ(document.GetText("robot_id"), "null");
  EXPECT_EQ(document.Serialize(), calls[1].args.at(0));  // compact
}

TEST_F(LifecycleTest, APluginCallsTheApiFromItsInitAtStart) {
  // Its row exists while Bee_初始化 runs, so its log line is written and names it.
  ::setenv("RUDA_PROBE_COMMANDS_probe", "1%@#bee#@%$PLUGIN_ID%@#bee#@%初始化中", 1);
  fixture_.Install("probe");
  fixture_.WriteIni("[probe]\r\n位置=probe.so\r\n索引=0\r\n状态=禁用\r\n");
  // The section is disabled, yet it still counts as loaded and its init still runs.
  EXPECT_EQ(lifecycle().LoadAll(), 1);
  ::unsetenv("RUDA_PROBE_COMMANDS_probe");
  EXPECT_EQ(fixture_.log().Count("输出日志", "初始化中"), 1);
  for (const log::LogLine& line : fixture_.log().Lines()) {
    if (line.event == "输出日志") {
      EXPECT_EQ(line.nickname, "probe");
    }
  }
  EXPECT_EQ(Json("plugin[0].name"), "probe");
}

TEST_F(LifecycleTest, LoadAllWithoutRegistryFileLoadsNothing) {
  EXPECT_EQ(lifecycle().LoadAll(), 0);
  EXPECT_TRUE(lifecycle().Rows().empty());
  // With no ini file the registry is an empty plugin array, not an absent one.
  EXPECT_EQ(RegistryJson(), "{\"plugin\":[]}");
  EXPECT_EQ(fixture_.log().Count("框架", "共加载0个插件"), 1);
}

TEST_F(LifecycleTest, IncompatibleLibrariesAreListedEmptyAndToldWhy) {
  fixture_.Install("fixture_no_exports");
  fixture_.Install("fixture_init_fails");
  ASSERT_TRUE(support::WriteFileAtomic(fixture_.paths().plugins / "text.so", "not an ELF file"));
  fixture_.WriteIni(
      "[N]\r\n位置=fixture_no_exports.so\r\n索引=0\r\n状态=启用\r\n"
      "[F]\r\n位置=fixture_init_fails.so\r\n索引=1\r\n"
      "[T]\r\n位置=text.so\r\n索引=2\r\n");
  // All three count, although none works: LoadAll leaves out only rows it treats as missing.
  EXPECT_EQ(lifecycle().LoadAll(), 3);
  const std::vector<ListRow> rows = lifecycle().Rows();
  ASSERT_EQ(rows.size(), 3u);
  // One entry per row, in file order N, F, T.
  const struct {
    LoadFailure kind;
    std::string_view reason;  // a part of the row's reason
  } expected[] = {
      {LoadFailure::kMissingExport, "没有导出 Bee_初始化"},
      {LoadFailure::kInitFailed, "不是 JSON：this is not JSON"},
      {LoadFailure::kNotLoadable, "无法加载共享库："},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ListRow& row = rows[i];
    // A failed row has empty name and version, because these come from an init that never
    // answered.
    EXPECT_EQ(row.name, "");
    EXPECT_EQ(row.ver, "");
    EXPECT_EQ(row.failure_kind, expected[i].kind) << row.failure;
    EXPECT_NE(row.failure.find(expected[i].reason), std::string::npos) << row.failure;
    // The box keeps its text and says why below it.
    EXPECT_EQ(MessageCount(support::WithReason(kIncompatible, row.failure)), 1) << row.failure;
  }
  // Rows keep the state from the file even when the load failed; F has no state key and shows as
  // disabled.
  EXPECT_EQ(rows[0].state, RowState::kEnabled);
  EXPECT_EQ(rows[1].state, RowState::kDisabled);
}

TEST_F(LifecycleTest, AddRegistersADisabledPluginOnce) {
  // Installed in a subfolder, so the stored location is relative to the plugin folder.
  const fs::path file = fixture_.Install("probe", "sub/probe.so");
  ASSERT_TRUE(lifecycle().Add(file));
  // A first add takes index 0 and the disabled state, and no enabled export is called.
  EXPECT_EQ(fixture_.IniValue("probe", "索引"), "0");
  EXPECT_EQ(fixture_.IniValue("probe", "位置"), "sub/probe.so");
  EXPECT_EQ(fixture_.IniValue("probe", "状态"), "禁用");
  EXPECT_EQ(Json("plugin[0].name"), "probe");
  EXPECT_EQ(Json("plugin[0].op"), "禁用");
  EXPECT_TRUE(fixture_.ProbeCalls("Bee_插件被启用").empty());
  EXPECT_TRUE(fixture_.messages().empty());
  // The working copy carries the file name before the digest.
  bool found = false;
  for (const auto& copy : fs::directory_iterator(fixture_.paths().temp)) {
    found |= copy.path().filename().string().starts_with("probe");
  }
  EXPECT_TRUE(found);

  // The same file again is refused with one box, and neither the rows nor the file grow.
  EXPECT_FALSE(lifecycle().Add(file));
  EXPECT_EQ(MessageCount("插件已存在，请勿重复添加！"), 1);
  EXPECT_EQ(lifecycle().Rows().size(), 1u);
  // find and rfind agree only when the section header appears exactly once.
  EXPECT_EQ(fixture_.ReadIni().find("[probe]"), fixture_.ReadIni().rfind("[probe]"));
}

TEST_F(LifecycleTest, AnIncompatibleAddLeavesNoRow) {
  // An add whose init fails writes nothing: no row and not even an ini file.
  EXPECT_FALSE(lifecycle().Add(fixture_.Install("fixture_init_fails")));
  ASSERT_EQ(fixture_.messages().size(), 1u);
  EXPECT_TRUE(fixture_.messages()[0].text.starts_with(
      support::WithReason(kIncompatible, "Bee_初始化 的回答不是 JSON：this is not JSON")));
  EXPECT_TRUE(lifecycle().Rows().empty());
  EXPECT_FALSE(fs::exists(fixture_.paths().ini));
}

TEST_F(LifecycleTest, AddRefusesFilesOutsideThePluginFolder) {
  const fs::path outside = fixture_.run_dir() / "probe.so";
  fs::copy_file(testing::BuiltPlugin("probe"), outside);
  for (const fs::path& path :
       {outside, fixture_.paths().plugins / ".." / "probe.so", fixture_.paths().plugins}) {
    fixture_.ClearMessages();
    EXPECT_FALSE(lifecycle().Add(path)) << path;
    ASSERT_EQ(fixture_.messages().size(), 1u);
    EXPECT_EQ(fixture_.messages()[0].text,
              "插件添加失败，插件文件只能在框架plugin目录里才可以被添加喔！");
    EXPECT_EQ(fixture_.messages()[0].title, "添加失败");
  }
  EXPECT_TRUE(lifecycle().Rows().empty());
  EXPECT_FALSE(fs::exists(fixture_.paths().ini));
  EXPECT_TRUE(fixture_.ProbeCalls().empty());
}

TEST_F(LifecycleTest, AddRefusesNamesThatCannotNameAFolder) {
  // fixture_hostile_name reports a name that cannot name a folder; then the probe is made to
  // report each of five more such names.
  EXPECT_FALSE(lifecycle().Add(fixture_.Install("fixture_hostile_name")));
  for (const char* name : {"..", ".", "a/b", "a\\b", "x]"}) {
    ::setenv("RUDA_PROBE_NAME_probe", name, 1);
    EXPECT_FALSE(lifecycle().Add(fixture_.Install("probe"))) << name;
  }
  ::unsetenv("RUDA_PROBE_NAME_probe");
  EXPECT_TRUE(lifecycle().Rows().empty());
  EXPECT_FALSE(fs::exists(fixture_.paths().ini));
  // Six refusals, the hostile fixture and the five names, one box each.
  EXPECT_EQ(fixture_.messages().size(), 6u);
  // A case variant of a registered name is the same section of the file.
  ASSERT_TRUE(lifecycle().Add(fixture_.Install("probe")));
  ::setenv("RUDA_PROBE_NAME_probe_b", "PROBE", 1);
  // PROBE differs from the registered probe only in case, so it is refused as a duplicate.
  EXPECT_FALSE(lifecycle().Add(fixture_.Install("probe_b")));
  ::unsetenv("RUDA_PROBE_NAME_probe_b");
  EXPECT_EQ(MessageCount("插件已存在，请勿重复添加！"), 1);
}

TEST_F(LifecycleTest, EnableInitsAgainThenEnablesAndDisableTellsThePlugin) {
  AddAll({"probe"});
  fixture_.ClearProbe();
  // Enable on a disabled row runs init again before the enabled export, two calls in that order.
  ASSERT_TRUE(lifecycle().Enable(0));
  auto calls = fixture_.ProbeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].export_name, "Bee_初始化");
  EXPECT_EQ(calls[1].export_name, "Bee_插件被启用");
  EXPECT_EQ(fixture_.IniValue("probe", "状态"), "启用");
  EXPECT_EQ(Json("plugin[0].op"), "启用");
  // The toggle caption follows the state: an enabled row offers to disable.
  EXPECT_EQ(lifecycle().ToggleCaption(0), "禁用插件");
  EXPECT_EQ(fixture_.log().Count("框架", "[ probe ] 已启用"), 1);

  fixture_.ClearProbe();
  // Toggle on an enabled row disables it and calls only the disabled export.
  ASSERT_TRUE(lifecycle().Toggle(0));
  calls = fixture_.ProbeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].export_name, "Bee_插件被禁用");
  EXPECT_EQ(fixture_.IniValue("probe", "状态"), "禁用");
  EXPECT_EQ(lifecycle().Rows()[0].state, RowState::kDisabled);
  EXPECT_EQ(lifecycle().ToggleCaption(0), "启用插件");
  EXPECT_EQ(fixture_.log().Count("框架", "[ probe ] 已禁用"), 1);

  // Settings works on the now disabled row and calls the settings export once.
  EXPECT_TRUE(lifecycle().Settings(0));
  EXPECT_EQ(fixture_.ProbeCalls("Bee_插件设置").size(), 1u);
}

TEST_F(LifecycleTest, MissingPluginsRefuseEverythingButUnload) {
  fixture_.WriteIni("[gone]\r\n位置=gone.so\r\n索引=0\r\n状态=启用\r\n");
  lifecycle().LoadAll();
  EXPECT_FALSE(lifecycle().Enable(0));
  EXPECT_FALSE(lifecycle().Disable(0));
  EXPECT_FALSE(lifecycle().Settings(0));
  EXPECT_FALSE(lifecycle().Reload(0));
  // Each of the four refused commands shows the same box, and the state in the file stays
  // untouched.
  EXPECT_EQ(MessageCount("插件文件已丢失，请卸载此插件。"), 4);
  EXPECT_EQ(fixture_.IniValue("gone", "状态"), "启用");

  // Unload still works: it removes the row, the JSON entry and the section, but writes no unloaded
  // line for a missing plug-in.
  ASSERT_TRUE(lifecycle().Unload(0));
  EXPECT_TRUE(lifecycle().Rows().empty());
  EXPECT_EQ(RegistryJson(), "{\"plugin\":[]}");
  EXPECT_EQ(fixture_.ReadIni().find("gone"), std::string::npos);
  EXPECT_EQ(fixture_.log().Count("框架", "[ gone ] 已卸载"), 0);
}

TEST_F(LifecycleTest, ReloadProtectionRestartsOnTheFourthReload) {
  AddAll({"probe"});
  // The working copies are named name + digest of the plug-in file + reload count + ".so".
  const std::string digest =
      support::Md5Hex(support::ReadFileBytes(fixture_.paths().plugins / "probe.so").value());
  ASSERT_TRUE(lifecycle().Enable(0));
  // Each of the first three reloads raises the reload count by one and writes a new working copy
  // under the new count.
  for (int reload = 1; reload <= 3; ++reload) {
    fixture_.ClearProbe();
    ASSERT_TRUE(lifecycle().Reload(0)) << reload;
    EXPECT_EQ(Json("plugin[0].reload"), std::to_string(reload));
    EXPECT_TRUE(
        fs::exists(fixture_.paths().temp / ("probe" + digest + std::to_string(reload) + ".so")))
        << reload;
    // The old module is told first, the new one is initialised and enabled.
    const auto calls = fixture_.ProbeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].export_name, "Bee_插件被禁用");
    EXPECT_EQ(calls[1].export_name, "Bee_初始化");
    EXPECT_EQ(calls[2].export_name, "Bee_插件被启用");
    EXPECT_EQ(fixture_.messages().back().text, "[ probe ]\r\n重载完毕！");
  }
  EXPECT_EQ(fixture_.restarts, 0);
  EXPECT_EQ(fixture_.log().Count("框架", "[ probe ] 重载完毕"), 3);
  EXPECT_EQ(lifecycle().Rows()[0].state, RowState::kEnabled);

  fixture_.ClearProbe();
  // The fourth reload asks the host to restart instead: one restart, no export calls, and the
  // count stays at 3.
  EXPECT_TRUE(lifecycle().Reload(0));
  EXPECT_EQ(fixture_.restarts, 1);
  EXPECT_TRUE(fixture_.ProbeCalls().empty());
  EXPECT_EQ(Json("plugin[0].reload"), "3");
}

TEST_F(LifecycleTest, WithoutProtectionReloadsNeverRestartAndKeepNoCount) {
  ASSERT_TRUE(fixture_.settings().Set("插件重载保护", "关闭"));
  AddAll({"probe"});
  // Five reloads, past the three that protection allows, and none restarts.
  for (int reload = 0; reload < 5; ++reload) ASSERT_TRUE(lifecycle().Reload(0));
  EXPECT_EQ(fixture_.restarts, 0);
  // Without protection the JSON holds no reload key at all.
  EXPECT_EQ(RegistryJson().find("reload"), std::string::npos);
  // A disabled plug-in is not told of the reload.
  EXPECT_TRUE(fixture_.ProbeCalls("Bee_插件被禁用").empty());
}

TEST_F(LifecycleTest, AReloadUnderANewNameMovesTheSectionInPlace) {
  AddAll({"probe", "probe_b", "probe_c"});
  ASSERT_TRUE(lifecycle().Enable(1));
  ::setenv("RUDA_PROBE_NAME_probe_b", "renamed", 1);
  ASSERT_TRUE(lifecycle().Reload(1));
  ::unsetenv("RUDA_PROBE_NAME_probe_b");
  // The section keeps its place between its neighbours and keeps index, location and state.
  EXPECT_EQ(support::IniDocument::Load(fixture_.paths().ini).Sections(),
            (std::vector<std::string>{"probe", "renamed", "probe_c"}));
  EXPECT_EQ(fixture_.IniValue("renamed", "索引"), "1");
  EXPECT_EQ(fixture_.IniValue("renamed", "位置"), "probe_b.so");
  EXPECT_EQ(fixture_.IniValue("renamed", "状态"), "启用");
  EXPECT_EQ(Json("plugin[1].name"), "renamed");
  EXPECT_EQ(lifecycle().FindRow("renamed"), 1);
  // Later commands find the moved section.
  ASSERT_TRUE(lifecycle().Disable(1));
  EXPECT_EQ(fixture_.IniValue("renamed", "状态"), "禁用");

  // A new name that is taken or unusable fails the reload and changes nothing.
  for (const char* name : {"probe_c", "../y"}) {
    fixture_.ClearMessages();
    ::setenv("RUDA_PROBE_NAME_probe_b", name, 1);
    EXPECT_FALSE(lifecycle().Reload(1)) << name;
    ::unsetenv("RUDA_PROBE_NAME_probe_b");
    ASSERT_EQ(fixture_.messages().size(), 1u);
    EXPECT_TRUE(fixture_.messages()[0].text.starts_with("[ renamed ]重载失败\r\n原因："));
    EXPECT_EQ(Json("plugin[1].name"), "renamed");
  }
  EXPECT_EQ(support::IniDocument::Load(fixture_.paths().ini).Sections(),
            (std::vector<std::string>{"probe", "renamed", "probe_c"}));
}

TEST_F(LifecycleTest, ReloadOfAMissingFileFailsAndKeepsTheRegistry) {
  AddAll({"probe"});
  const std::string before = RegistryJson();
  fs::remove(fixture_.paths().plugins / "probe.so");
  EXPECT_FALSE(lifecycle().Reload(0));
  EXPECT_EQ(MessageCount("重载插件失败，插件文件不存在。"), 1);
  // The failed reload leaves the registry's JSON exactly as it was.
  EXPECT_EQ(RegistryJson(), before);
  EXPECT_EQ(lifecycle().Rows()[0].state, RowState::kDisabled);
}

TEST_F(LifecycleTest, ReloadWithoutADisableExportWorksAndWithoutAnInitFails) {
  // Enabled, but without Bee_插件被禁用: there is nothing to call, and the reload goes on.
  AddAll({"fixture_gbk_exports", "probe"});
  ASSERT_TRUE(lifecycle().Enable(0));
  const std::string old_address = Json("plugin[0].address");
  EXPECT_TRUE(lifecycle().Reload(0));
  EXPECT_EQ(fixture_.messages().back().text, "[ gbk ]\r\n重载完毕！");
  EXPECT_EQ(Json("plugin[0].reload"), "1");
  // A new address shows the library was loaded afresh.
  EXPECT_NE(Json("plugin[0].address"), old_address);
  EXPECT_EQ(lifecycle().Rows()[0].state, RowState::kEnabled);

  // The file now holds a library without Bee_初始化.
  fs::copy_file(testing::BuiltPlugin("fixture_no_exports"), fixture_.paths().plugins / "probe.so",
                fs::copy_options::overwrite_existing);
  const std::string before = RegistryJson();
  EXPECT_FALSE(lifecycle().Reload(1));
  EXPECT_EQ(fixture_.messages().back().text,
            support::WithReason("[ probe ]重载失败\r\n原因：初始化失败", "没有导出 Bee_初始化"));
  EXPECT_EQ(fixture_.messages().back().title, "重载插件");
  // The failed reload leaves the JSON as it was, and the row stays disabled.
  EXPECT_EQ(RegistryJson(), before);
  EXPECT_EQ(lifecycle().Rows()[1].state, RowState::kDisabled);
}

TEST_F(LifecycleTest, IsolateReloadsALoadedPluginAndAFailedReloadPutsTheKeyBack) {
  AddAll({"probe"});
  ASSERT_TRUE(lifecycle().Enable(0));
  // Reads the probe section's isolate key, empty text when it is absent.
  const auto key = [&] {
    return support::ReadIniValue(fixture_.paths().ini, "probe", "isolate", "");
  };
  const std::string old_address = Json("plugin[0].address");
  // Turning isolation on writes the key and reloads the plug-in at once.
  EXPECT_TRUE(lifecycle().Isolate(0, true));
  EXPECT_EQ(key(), "开启");
  EXPECT_TRUE(lifecycle().Rows()[0].isolated);
  EXPECT_NE(Json("plugin[0].address"), old_address);  // a new load
  EXPECT_EQ(fixture_.log().Count("框架", "[ probe ] 已开启隔离运行，插件已重载"), 1);

  // A reload that fails leaves the plug-in as it runs, and the file saying so.
  fs::copy_file(testing::BuiltPlugin("fixture_no_exports"), fixture_.paths().plugins / "probe.so",
                fs::copy_options::overwrite_existing);
  // probe.so now lacks Bee_初始化, so the reload fails; the key goes back to on and the row stays
  // isolated.
  EXPECT_FALSE(lifecycle().Isolate(0, false));
  EXPECT_EQ(key(), "开启");
  EXPECT_TRUE(lifecycle().Rows()[0].isolated);
  EXPECT_EQ(fixture_.log().Count("框架", "[ probe ] 重载失败，隔离运行没有改变"), 1);

  // A row without its file is refused like every command but unload.
  fs::remove(fixture_.paths().plugins / "probe.so");
  // A fresh file whose only row is missing; Isolate on it is refused and writes no key.
  fixture_.WriteIni("[gone]\r\n位置=gone.so\r\n索引=0\r\n状态=禁用\r\n");
  lifecycle().LoadAll();
  EXPECT_FALSE(lifecycle().Isolate(0, true));
  EXPECT_EQ(support::ReadIniValue(fixture_.paths().ini, "gone", "isolate", ""), "");
}

TEST_F(LifecycleTest, UnloadOfTheFirstOfThreeRenumbersTheRest) {
  AddAll({"probe", "probe_b", "probe_c"});
  // A nested folder shows that Unload removes the whole data folder tree while keeping the data
  // root.
  ASSERT_TRUE(support::EnsureDirectory(fixture_.paths().data / "probe" / "deep"));
  fixture_.ClearProbe();
  // Unloading row 0 calls its unload export, deletes its file and data folder, drops its section
  // and lowers the others' indexes.
  ASSERT_TRUE(lifecycle().Unload(0));

  const auto calls = fixture_.ProbeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].plugin, "probe");
  EXPECT_EQ(calls[0].export_name, "Bee_插件被卸载");
  EXPECT_FALSE(fs::exists(fixture_.paths().plugins / "probe.so"));
  EXPECT_FALSE(fs::exists(fixture_.paths().data / "probe"));
  EXPECT_TRUE(fs::exists(fixture_.paths().data));
  EXPECT_EQ(support::IniDocument::Load(fixture_.paths().ini).Sections(),
            (std::vector<std::string>{"probe_b", "probe_c"}));
  EXPECT_EQ(fixture_.IniValue("probe_b", "索引"), "0");
  EXPECT_EQ(fixture_.IniValue("probe_c", "索引"), "1");
  EXPECT_EQ(Json("plugin[0].name"), "probe_b");
  EXPECT_EQ(Json("plugin[1].name"), "probe_c");
  EXPECT_EQ(fixture_.log().Count("框架", "[ probe ] 已卸载"), 1);

  // The rows behind keep working under their new numbers.
  fixture_.ClearProbe();
  // Row 1 now reaches probe_c, and its init document carries the new plugin_id 1.
  ASSERT_TRUE(lifecycle().Enable(1));
  const auto enabled = fixture_.ProbeCalls("Bee_插件被启用");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].plugin, "probe_c");
  EXPECT_NE(enabled[0].args.at(0).find("\"plugin_id\":\"1\""), std::string::npos);
}

TEST_F(LifecycleTest, UnloadAsksFirst) {
  AddAll({"probe"});
  // The operator answers no, so Unload changes nothing and calls no export.
  fixture_.ask_answer = false;
  EXPECT_FALSE(lifecycle().Unload(0));
  EXPECT_TRUE(fs::exists(fixture_.paths().plugins / "probe.so"));
  EXPECT_EQ(lifecycle().Rows().size(), 1u);
  EXPECT_TRUE(fixture_.ProbeCalls("Bee_插件被卸载").empty());
}

TEST_F(LifecycleTest, UnloadNeverDeletesOutsideItsFolders) {
  // A hand-edited registry file: a plug-in named "../x" (its data folder would be the run
  // directory's x/) and a missing one whose file and name point outside.
  fixture_.Install("fixture_hostile_name");
  const fs::path victim_folder = fixture_.run_dir() / "x";
  const fs::path victim_file = fixture_.run_dir() / "victim.so";
  ASSERT_TRUE(support::EnsureDirectory(victim_folder));
  ASSERT_TRUE(support::WriteFileAtomic(victim_folder / "keep.txt", "data"));
  ASSERT_TRUE(support::WriteFileAtomic(victim_file, "data"));
  fixture_.WriteIni(
      "[hostile]\r\n位置=fixture_hostile_name.so\r\n索引=0\r\n"
      "[../x]\r\n位置=../victim.so\r\n索引=1\r\n");
  lifecycle().LoadAll();
  // Row 0 takes the name "../x" that the loaded hostile fixture reports, so both rows point at the
  // run directory's x/.
  ASSERT_EQ(lifecycle().Rows().at(0).name, "../x");

  ASSERT_TRUE(lifecycle().Unload(1));  // missing file: name and location from the file
  ASSERT_TRUE(lifecycle().Unload(0));  // loaded: name from the plug-in
  EXPECT_TRUE(fs::exists(victim_folder / "keep.txt"));
  EXPECT_TRUE(fs::exists(victim_file));
  EXPECT_FALSE(fs::exists(fixture_.paths().plugins / "fixture_hostile_name.so"));
  EXPECT_TRUE(lifecycle().Rows().empty());
  // Both rows are gone, so OpenDataFolder on row 0 fails and opens nothing.
  EXPECT_FALSE(lifecycle().OpenDataFolder(0));
  EXPECT_TRUE(fixture_.opened.empty());
}

TEST_F(LifecycleTest, LocationsOutsideThePluginFolderAreNeverLoaded) {
  // A hand-edited registry file naming a real plug-in outside plugin/, absolutely and by "..".
  const fs::path outside = fixture_.run_dir() / "probe.so";
  fs::copy_file(testing::BuiltPlugin("probe"), outside);
  fixture_.WriteIni("[abs]\r\n位置=" + outside.string() +
                    "\r\n索引=0\r\n状态=启用\r\n"
                    "[up]\r\n位置=../probe.so\r\n索引=1\r\n状态=启用\r\n");
  // Both rows count as missing: nothing is loaded, each gets its own log line, and reloading is
  // refused too.
  EXPECT_EQ(lifecycle().LoadAll(), 0);
  const auto rows = lifecycle().Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.state, RowState::kMissing) << row.name;
  EXPECT_TRUE(fixture_.ProbeCalls().empty());
  EXPECT_EQ(fixture_.log().Count("[ abs ] 插件位置不在plugin目录里，没有加载"), 1);
  EXPECT_EQ(fixture_.log().Count("[ up ] 插件位置不在plugin目录里，没有加载"), 1);
  EXPECT_FALSE(lifecycle().Reload(0));
}

TEST_F(LifecycleTest, FoldersAreOpenedThroughTheOperator) {
  AddAll({"probe"});
  // Folders are opened through the fixture's operator and recorded in opened in call order; the
  // data folder exists once asked for.
  lifecycle().OpenPluginFolder();
  ASSERT_TRUE(lifecycle().OpenDataFolder(0));
  ASSERT_EQ(fixture_.opened.size(), 2u);
  EXPECT_EQ(fixture_.opened[0], fixture_.paths().plugins);
  EXPECT_EQ(fixture_.opened[1], fixture_.paths().data / "probe");
  EXPECT_TRUE(fs::is_directory(fixture_.paths().data / "probe"));
}

TEST_F(LifecycleTest, DisableAllTellsEveryLoadedPluginAndKeepsTheFile) {
  AddAll({"probe", "probe_b"});
  ASSERT_TRUE(lifecycle().Enable(0));
  fixture_.ClearProbe();
  // Both loaded plug-ins are told, even probe_b, which was never enabled, while the file keeps
  // probe enabled and only the JSON shows it disabled.
  lifecycle().DisableAll();
  const auto calls = fixture_.ProbeCalls("Bee_插件被禁用");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].plugin, "probe");
  EXPECT_EQ(calls[1].plugin, "probe_b");
  EXPECT_EQ(fixture_.IniValue("probe", "状态"), "启用");
  EXPECT_EQ(Json("plugin[0].op"), "禁用");
}

TEST_F(LifecycleTest, ThrowingLifecycleExportsDoNotEndTheHost) {
  AddAll({"fixture_throws"});
  // fixture_throws throws from its exports, yet Enable and Disable both return true and the state
  // still changes.
  EXPECT_TRUE(lifecycle().Enable(0));
  EXPECT_TRUE(lifecycle().Disable(0));
  EXPECT_EQ(lifecycle().Rows()[0].state, RowState::kDisabled);
}

TEST_F(LifecycleTest, TheCommandLineLoadsOnlyThePluginItWorksOn) {
  fixture_.Install("probe");
  fixture_.Install("probe_b");
  fixture_.WriteIni(
      "[probe]\r\n位置=probe.so\r\n索引=0\r\n状态=启用\r\n"
      "[probe_b]\r\n位置=probe_b.so\r\n索引=1\r\n状态=启用\r\n");
  LoadOptions options;
  // Only probe_b is loaded, and with call_enabled off it gets its init alone; probe stays listed
  // in row 0, and LoadAll still returns 2.
  options.load = [](std::string_view section) { return section == "probe_b"; };
  options.call_enabled = false;
  EXPECT_EQ(lifecycle().LoadAll(options), 2);
  const auto calls = fixture_.ProbeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].plugin, "probe_b");
  EXPECT_EQ(calls[0].export_name, "Bee_初始化");
  EXPECT_EQ(lifecycle().FindRow("probe"), 0);
  EXPECT_EQ(lifecycle().FindRow("probe_b"), 1);
}

}  // namespace
}  // namespace ruda::plugins
