/*
 * Tests the plug-in list helpers: section names read line by line from a GBK-encoded file,
 * renaming a section inside a loaded IniDocument, and the rule for which plug-in names are
 * accepted.
 */
#include "plugins/plugin_ini.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/files.h"
#include "support/text.h"
#include "temp_dir.h"

namespace ruda::plugins {
namespace {

namespace fs = std::filesystem;

class PluginIniTest : public ::testing::Test {
 protected:
  // dir_ is taken from temp_, which is declared just above it, so an empty path means the
  // temporary folder could not be made and the test stops here.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  test_support::TempDir temp_{"ruda-ini-"};
  fs::path dir_ = temp_.path();
};

TEST_F(PluginIniTest, SectionNamesAreFoundLineByLine) {
  const fs::path file = dir_ / "plugin.ini";
  // GBK on disk, as the host writes it.
  const std::string text =
      "; comment\r\n[甲]\r\n位置=a.so\r\n[B]trailing\r\n[no close\r\n [indented]\r\n[a]b]\r\n"
      "[]\r\nkey=[x]\r\n";
  ASSERT_TRUE(
      support::WriteFileAtomic(file, support::Utf8ToGbk(text, support::GbkFallback::kEscape)));
  // Traced line by line: "[B]trailing" yields B, "[no close" and " [indented]" yield nothing,
  // "[a]b]" stops at the first ']' and gives "a", "[]" gives an empty name, and "key=[x]" is not a
  // header.
  EXPECT_EQ(ReadSectionNames(file), (std::vector<std::string>{"甲", "B", "a", ""}));
  EXPECT_TRUE(ReadSectionNames(dir_ / "missing.ini").empty());
}

TEST_F(PluginIniTest, RenameKeepsPlaceAndKeys) {
  support::IniDocument ini = support::IniDocument::FromText(
      "[A]\r\n位置=a.so\r\n索引=0\r\n[B]\r\n位置=b.so\r\n索引=1\r\n状态=启用\r\n[C]\r\n索引=2\r\n");
  // Lowercase "b" finds section B, so the lookup ignores letter case; the renamed section keeps
  // its place between A and C and keeps all three keys.
  ASSERT_TRUE(RenameSection(ini, "b", "Bee"));
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"A", "Bee", "C"}));
  EXPECT_EQ(ini.Get("Bee", "位置", ""), "b.so");
  EXPECT_EQ(ini.Get("Bee", "索引", ""), "1");
  EXPECT_EQ(ini.Get("Bee", "状态", ""), "启用");
  EXPECT_FALSE(ini.HasSection("B"));

  EXPECT_FALSE(RenameSection(ini, "missing", "X"));
  // A new name that fails IsUsablePluginName is refused, and the sections stay as they were.
  EXPECT_FALSE(RenameSection(ini, "A", "../x"));
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"A", "Bee", "C"}));
}

TEST(PluginNameTest, OnlyNamesThatStayInsideTheirFolderAndTheFile) {
  for (const char* good : {"echo", "回声插件", "a.b", "..x", "a b", "x|y"}) {
    EXPECT_TRUE(IsUsablePluginName(good)) << good;
  }
  for (const char* bad :
       {"", ".", "..", "../x", "a/b", "a\\b", "/abs", "a]b", "a\nb", " a", "a\t"}) {
    EXPECT_FALSE(IsUsablePluginName(bad)) << bad;
  }
  EXPECT_FALSE(IsUsablePluginName(std::string_view("a\0b", 3)));
  EXPECT_FALSE(IsUsablePluginName("\xff"));
  // kMaxPluginNameBytes is the longest accepted length; one byte more fails.
  EXPECT_TRUE(IsUsablePluginName(std::string(kMaxPluginNameBytes, 'a')));
  EXPECT_FALSE(IsUsablePluginName(std::string(kMaxPluginNameBytes + 1, 'a')));
}

}  // namespace
}  // namespace ruda::plugins
