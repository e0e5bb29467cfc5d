/*
 * Tests of the loader's free functions, each on its own. MakeWorkingCopy copies a plug-in into the
 * temp folder under a name built from the digest of its bytes. OpenModule opens a library and
 * finds its exports by UTF-8 or GBK name. CallInit and CallLifecycle call exports on the opened
 * module, and LoadPlugin runs these steps in order and records the kind of the step that failed.
 * FileNamePart turns a plug-in name into a part of a file name that stays inside one folder.
 */
#include "plugins/loader.h"

#include <gtest/gtest.h>

#include "plugin_test_support.h"
#include "plugins/api_entry.h"
#include "support/digest.h"
#include "support/files.h"

namespace ruda::plugins {
namespace {

namespace fs = std::filesystem;
using testing::BuiltPlugin;
using testing::PluginHostFixture;

class LoaderTest : public ::testing::Test {
 protected:
  PluginHostFixture fixture_;
};

TEST_F(LoaderTest, WorkingCopyIsNamedAfterTheBytes) {
  const fs::path file = fixture_.Install("probe");
  const std::string bytes = support::ReadFileBytes(file).value();
  std::string failure;
  // With empty prefix and suffix the copy is the MD5 hex of the bytes plus ".so" in the temp
  // folder, holding the same bytes.
  const fs::path copy = MakeWorkingCopy(file, fixture_.paths().temp, "", "", &failure);
  EXPECT_EQ(copy, fixture_.paths().temp / (support::Md5Hex(bytes) + ".so"));
  EXPECT_EQ(support::ReadFileBytes(copy), bytes);
  // Same bytes, same name; a prefix and a suffix frame the digest.
  EXPECT_EQ(MakeWorkingCopy(file, fixture_.paths().temp, "", "", &failure), copy);
  EXPECT_EQ(MakeWorkingCopy(file, fixture_.paths().temp, "probe", "3", &failure).filename(),
            "probe" + support::Md5Hex(bytes) + "3.so");

  std::string changed = bytes;
  // Flipping the lowest bit of the last byte changes the digest, and with it the copy's name.
  changed.back() ^= 1;
  ASSERT_TRUE(support::WriteFileAtomic(file, changed));
  EXPECT_NE(MakeWorkingCopy(file, fixture_.paths().temp, "", "", &failure), copy);

  // A missing source gives an empty path and a filled failure text.
  EXPECT_TRUE(MakeWorkingCopy(fixture_.paths().plugins / "missing.so", fixture_.paths().temp, "",
                              "", &failure)
                  .empty());
  EXPECT_FALSE(failure.empty());
}

TEST_F(LoaderTest, ExportsAreFoundByUtf8AndByGbkName) {
  const Module probe = OpenModule(BuiltPlugin("probe"));
  ASSERT_NE(probe.handle, nullptr) << probe.failure;
  // probe exports every one of the kExportCount exports.
  for (int i = 0; i < kExportCount; ++i) {
    EXPECT_TRUE(probe.exports.Has(static_cast<Export>(i))) << ExportName(static_cast<Export>(i));
  }

  // The GBK fixture's exports are found under their GBK names: init and group message, not private
  // message, and its init answer still parses.
  const Module gbk = OpenModule(BuiltPlugin("fixture_gbk_exports"));
  ASSERT_NE(gbk.handle, nullptr) << gbk.failure;
  EXPECT_TRUE(gbk.exports.Has(Export::kInit));
  EXPECT_TRUE(gbk.exports.Has(Export::kGroupMessage));
  EXPECT_FALSE(gbk.exports.Has(Export::kPrivateMessage));
  std::string failure;
  const std::optional<PluginInfo> info = CallInit(gbk.exports, 0, &failure);
  ASSERT_TRUE(info) << failure;
  EXPECT_EQ(info->name, "gbk");

  const Module none = OpenModule(BuiltPlugin("fixture_no_exports"));
  ASSERT_NE(none.handle, nullptr);
  for (int i = 0; i < kExportCount; ++i) EXPECT_FALSE(none.exports.Has(static_cast<Export>(i)));
}

TEST_F(LoaderTest, AFileThatIsNoLibraryKeepsTheReason) {
  const fs::path file = fixture_.paths().plugins / "text.so";
  ASSERT_TRUE(support::WriteFileAtomic(file, "not an ELF file"));
  // Text that is no ELF file: null handle and a reason; the call helpers on its empty export table
  // return false.
  const Module module = OpenModule(file);
  EXPECT_EQ(module.handle, nullptr);
  EXPECT_NE(module.failure.find("无法加载"), std::string::npos) << module.failure;
  std::string failure;
  EXPECT_FALSE(CallInit(module.exports, 0, &failure));
  EXPECT_FALSE(CallLifecycle(module.exports, Export::kEnabled, 0));
}

TEST_F(LoaderTest, LoadPluginNamesTheStepThatFailed) {
  const fs::path text = fixture_.paths().plugins / "text.so";
  ASSERT_TRUE(support::WriteFileAtomic(text, "not an ELF file"));
  const struct {
    fs::path file;
    LoadFailure kind;
    std::string_view reason;  // a part of the reason
  } cases[] = {
      {fixture_.paths().plugins / "gone.so", LoadFailure::kFileMissing, "gone.so"},
      {text, LoadFailure::kNotLoadable, "无法加载共享库："},
      {fixture_.Install("fixture_undefined_symbol"), LoadFailure::kNotLoadable,
       "undefined symbol: ruda_fixture_missing_function"},
      {fixture_.Install("fixture_no_exports"), LoadFailure::kMissingExport, "Bee_初始化"},
      {fixture_.Install("fixture_init_fails"), LoadFailure::kInitFailed, "this is not JSON"},
      {fixture_.Install("probe"), LoadFailure::kNone, ""},
  };
  for (const auto& c : cases) {
    // Every case is loaded the same way with plugin id 0, only the file differs.
    const LoadedPlugin loaded = LoadPlugin({c.file, fixture_.paths().temp, "", "", 0, "who", false, {}});
    EXPECT_EQ(loaded.module.failure_kind, c.kind) << c.file << ": " << loaded.module.failure;
    EXPECT_NE(loaded.module.failure.find(c.reason), std::string::npos) << loaded.module.failure;
    // ok() holds only when no step failed.
    EXPECT_EQ(loaded.ok(), c.kind == LoadFailure::kNone);
    // Whatever came after dlopen, a module that opened stays open.
    EXPECT_EQ(loaded.module.handle != nullptr,
              c.kind >= LoadFailure::kMissingExport || c.kind == LoadFailure::kNone);
  }
  // A load that succeeds takes its info name from the plug-in's init answer.
  EXPECT_EQ(LoadPlugin({fixture_.Install("probe"), fixture_.paths().temp, "", "", 0, "", false, {}}).info.name,
            "probe");
}

TEST_F(LoaderTest, InitGetsTheInitDocumentAndItsAnswerIsParsed) {
  const Module probe = OpenModule(BuiltPlugin("probe"));
  std::string failure;
  // The init document holds the API entry address, robot_id "null" and the plugin id given here as
  // the text "3", compact and in that order.
  const std::optional<PluginInfo> info = CallInit(probe.exports, 3, &failure);
  ASSERT_TRUE(info) << failure;
  EXPECT_EQ(info->name, "probe");
  EXPECT_EQ(info->ver, "1.0");
  EXPECT_EQ(info->author, "ruda");
  EXPECT_EQ(info->text, "探针");  // GBK from the plug-in, UTF-8 here
  const auto calls = fixture_.ProbeCalls("Bee_初始化");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at(0), "{\"api\":\"" + ApiEntryAddressText() +
                                     "\",\"robot_id\":\"null\",\"plugin_id\":\"3\"}");

  // CallLifecycle returns true when the export is present and returns normally.
  EXPECT_TRUE(CallLifecycle(probe.exports, Export::kSettings, 3));
  EXPECT_EQ(fixture_.ProbeCalls("Bee_插件设置").size(), 1u);
}

TEST_F(LoaderTest, InitFailuresSayWhy) {
  struct Case {
    const char* plugin;
    const char* reason;
  };
  for (const Case& c : {Case{"fixture_init_fails", "不是 JSON"},
                        Case{"fixture_no_exports", "没有导出 Bee_初始化"}}) {
    const Module module = OpenModule(BuiltPlugin(c.plugin));
    std::string failure;
    // Both fail, one because its answer is not JSON and one because there is no init export, and
    // each says which.
    EXPECT_FALSE(CallInit(module.exports, 0, &failure)) << c.plugin;
    EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
  }
  // An exception out of a lifecycle export is a failed call, not the host's end.
  const Module thrower = OpenModule(BuiltPlugin("fixture_throws"));
  EXPECT_FALSE(CallLifecycle(thrower.exports, Export::kEnabled, 0));
}

TEST(FileNamePartTest, NamesCannotLeaveTheFolder) {
  EXPECT_EQ(FileNamePart("echo"), "echo");
  // Either slash becomes "_", so "../x" keeps its dots but cannot climb; a name of only "." or
  // ".." becomes "_".
  EXPECT_EQ(FileNamePart("../x"), ".._x");
  EXPECT_EQ(FileNamePart("a\\b/c"), "a_b_c");
  EXPECT_EQ(FileNamePart(".."), "_");
  EXPECT_EQ(FileNamePart("."), "_");
}

}  // namespace
}  // namespace ruda::plugins
