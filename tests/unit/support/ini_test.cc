/*
 * Tests IniDocument parsing, editing and output, and the one-shot file helpers built on it.
 * Lookups ignore case, names and values are trimmed, the first copy of a section or key wins, and
 * lines that are not keys are kept when the text is written again. Output uses CRLF; Save stores
 * GBK, and loading also accepts UTF-8 with a byte order mark. WriteIniValue reads, edits and
 * replaces the file, so it must refuse a file it cannot read and must not lose keys when threads
 * write at the same time.
 */
#include "support/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace ruda::support {
namespace {

namespace fs = std::filesystem;

class IniFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // The stream is opened in binary mode so that CR LF pairs and encoded bytes are compared exactly
  // as stored.
  static std::string Bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteBytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  test_support::TempDir temp_{"ini_test_"};
  fs::path dir_ = temp_.path();
  fs::path file_ = dir_ / "setting.ini";
};

TEST(IniDocumentTest, ParsesProfileText) {
  // "orphan" sits before any section, a ";" line is a comment, and a line with no "=" is not a
  // key, so none of these can be read.
  const IniDocument doc = IniDocument::FromText(
      "orphan=ignored\n"
      "[Setting]\r\n"
      "  Auto = on  \r\n"
      "; comment=not a key\n"
      "url=ws://h/a?b=c\n"
      "line without equals sign\n"
      "Auto=second copy\n"
      "empty=\n"
      "  [ Other ]  \n"
      "k=v\n"
      "[setting]\n"
      "auto=later section\n"
      "extra=only here\n");
  const struct {
    const char* section;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"setting", "auto", "on"},
      {"SETTING", "AUTO", "on"},  // first key of the first section wins
      {"setting", "url", "ws://h/a?b=c"},
      {"setting", "empty", ""},
      {"setting", "; comment", std::nullopt},
      {"setting", "line without equals sign", std::nullopt},
      {"setting", "extra", std::nullopt},  // a duplicate section is never read
      {"other", "k", "v"},
      {"", "orphan", std::nullopt},
      {"missing", "k", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc.Get(c.section, c.key), c.value) << c.section << "/" << c.key;
  }
  // The three-argument Get returns the fallback string instead of an empty optional.
  EXPECT_EQ(doc.Get("missing", "k", "fallback"), "fallback");
  // Section names keep their first spelling, trimmed (" Other " becomes "Other"); the later
  // "[setting]" is not listed again.
  EXPECT_EQ(doc.Sections(), (std::vector<std::string>{"Setting", "Other"}));
  // Keys come from the first section only, in file order, with the repeated "Auto" listed once in
  // its first spelling.
  EXPECT_EQ(doc.Keys("setting"), (std::vector<std::string>{"Auto", "url", "empty"}));
  EXPECT_TRUE(doc.HasSection("OTHER"));
  EXPECT_FALSE(doc.HasSection("none"));
}

TEST(IniDocumentTest, SetReplacesInPlaceAndAppends) {
  IniDocument doc = IniDocument::FromText("[a]\r\nx=1\r\ny=2\r\n[b]\r\nz=3\r\n");
  // Matching ignores case, and the line is replaced in place, keeping the stored spelling "x".
  EXPECT_TRUE(doc.Set("A", "X", "10"));
  // A new key goes after the section's last key, and its blanks are written as given.
  EXPECT_TRUE(doc.Set("a", "w", " padded "));
  // A new section goes at the end; the output shows a blank line before each following section.
  EXPECT_TRUE(doc.Set("c", "new", "4"));
  EXPECT_EQ(doc.ToText(),
            "[a]\r\nx=10\r\ny=2\r\nw= padded \r\n\r\n[b]\r\nz=3\r\n\r\n[c]\r\nnew=4\r\n");
  // Blanks around a value are not kept by the format, as on Windows.
  EXPECT_EQ(IniDocument::FromText(doc.ToText()).Get("a", "w"), "padded");
}

TEST(IniDocumentTest, RefusesTextThatWouldChangeTheFileStructure) {
  IniDocument doc;
  // Keys and values that could create a new line, section or key are refused: line breaks, "=", an
  // empty key, a leading "[" or ";", or "]" in a section name.
  EXPECT_FALSE(doc.Set("s", "k", "a\r\n[evil]\r\nk=b"));
  EXPECT_FALSE(doc.Set("s", "k\nx", "v"));
  EXPECT_FALSE(doc.Set("s", "a=b", "v"));
  EXPECT_FALSE(doc.Set("s", "", "v"));
  EXPECT_FALSE(doc.Set("s", "[k]", "v"));
  EXPECT_FALSE(doc.Set("s", ";k", "v"));
  EXPECT_FALSE(doc.Set("s]x", "k", "v"));
  // The refused Set calls left no section behind.
  EXPECT_TRUE(doc.Sections().empty());
  // Inside a value, "=", ";" and brackets are plain text, because a line splits only at its first
  // "=".
  EXPECT_TRUE(doc.Set("s", "k", "a=b;c[d]"));
  EXPECT_EQ(IniDocument::FromText(doc.ToText()).Get("s", "k"), "a=b;c[d]");
}

TEST(IniDocumentTest, RemovesKeysAndSections) {
  IniDocument doc = IniDocument::FromText("[a]\nx=1\ny=2\nX=3\n[b]\nz=1\n[A]\nq=1\n");
  // Every key matching "x" in any case goes, "X" included, so the second call finds nothing and
  // returns false.
  EXPECT_TRUE(doc.RemoveKey("a", "x"));
  EXPECT_FALSE(doc.RemoveKey("a", "x"));
  EXPECT_FALSE(doc.RemoveKey("none", "x"));
  EXPECT_EQ(doc.Keys("a"), (std::vector<std::string>{"y"}));
  EXPECT_TRUE(doc.RemoveSection("a"));
  EXPECT_FALSE(doc.HasSection("a"));  // the duplicate went too
  EXPECT_FALSE(doc.RemoveSection("a"));
  // The remaining text is rewritten with CRLF even though it was read with LF.
  EXPECT_EQ(doc.ToText(), "[b]\r\nz=1\r\n");
}

TEST(IniDocumentTest, KeepsCommentsAndOtherLines) {
  const std::string text = "top line\r\n\r\n[s]\r\n; note\r\nk=v\r\nbare\r\n";
  IniDocument doc = IniDocument::FromText(text);
  // An unedited document comes back byte for byte, with its top line, blank line, comment and bare
  // line kept.
  EXPECT_EQ(doc.ToText(), text);
  doc.Set("s", "k", "w");
  EXPECT_EQ(doc.ToText(), "top line\r\n\r\n[s]\r\n; note\r\nk=w\r\nbare\r\n");
}

TEST_F(IniFileTest, SavesGbkWithCrlf) {
  IniDocument doc;
  doc.Set("setting", "自动登录", "开启");
  doc.Set("setting", "表情",
          "a\xF0\x9F\x98\x80"
          "b");  // GBK has no emoji: "?" in files
  ASSERT_TRUE(doc.Save(file_));
  // The emoji has no GBK form and is stored as "?", while the "a" and "b" around it stay.
  EXPECT_EQ(Bytes(file_),
            "[setting]\r\n"
            "\xD7\xD4\xB6\xAF\xB5\xC7\xC2\xBC=\xBF\xAA\xC6\xF4\r\n"
            "\xB1\xED\xC7\xE9=a?b\r\n");
  // Load converts back, so UTF-8 keys and an upper-case section name still find the values.
  const IniDocument loaded = IniDocument::Load(file_);
  EXPECT_EQ(loaded.Get("SETTING", "自动登录"), "开启");
  EXPECT_EQ(loaded.Get("setting", "表情"), "a?b");
  // Nothing but the file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(IniFileTest, ReadsAHandEditInUtf8) {
  // The file begins with the UTF-8 byte order mark and uses LF line endings, as a hand edit might.
  WriteBytes(file_, "\xEF\xBB\xBF[setting]\n日志清理=800\nwebhook=ws://中文/\n");
  EXPECT_EQ(ReadIniValue(file_, "setting", "日志清理", "500"), "800");
  EXPECT_EQ(ReadIniValue(file_, "setting", "webhook", ""), "ws://中文/");
  // A write keeps the other keys and stores GBK.
  ASSERT_TRUE(WriteIniValue(file_, "setting", "自动登录", "开启"));
  EXPECT_EQ(ReadIniValue(file_, "setting", "webhook", ""), "ws://中文/");
  // The untouched key is rewritten in the stored encoding and ends with CRLF.
  EXPECT_NE(Bytes(file_).find("\xC8\xD5\xD6\xBE\xC7\xE5\xC0\xED=800\r\n"), std::string::npos);
}

TEST_F(IniFileTest, OneShotHelpers) {
  // A missing file reads as the default and has no sections.
  EXPECT_EQ(ReadIniValue(file_, "s", "k", "default"), "default");
  EXPECT_TRUE(ReadIniSections(file_).empty());
  // Removing from a missing file succeeds without creating it.
  EXPECT_TRUE(RemoveIniKey(file_, "s", "k"));
  EXPECT_TRUE(RemoveIniSection(file_, "s"));
  EXPECT_FALSE(fs::exists(file_));

  ASSERT_TRUE(WriteIniValue(file_, "s", "k", "1"));
  ASSERT_TRUE(WriteIniValue(file_, "t", "k", "2"));
  EXPECT_EQ(ReadIniSections(file_), (std::vector<std::string>{"s", "t"}));
  // The helpers also ignore case in section and key names.
  EXPECT_TRUE(RemoveIniKey(file_, "S", "K"));
  EXPECT_EQ(ReadIniValue(file_, "s", "k", "gone"), "gone");
  EXPECT_TRUE(RemoveIniSection(file_, "T"));
  EXPECT_EQ(ReadIniSections(file_), (std::vector<std::string>{"s"}));
  // The helper applies the same refusal as Set to a value with a line break.
  EXPECT_FALSE(WriteIniValue(file_, "s", "k", "two\nlines"));
}

TEST_F(IniFileTest, WriteFailsWithoutDirectoryAndKeepsModeOnReplace) {
  EXPECT_FALSE(WriteIniValue(dir_ / "missing" / "setting.ini", "s", "k", "v"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  ASSERT_TRUE(WriteIniValue(file_, "s", "k", "v"));
  // Replacing the file keeps its existing 0600 mode.
  ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
  ASSERT_TRUE(WriteIniValue(file_, "s", "k", "w"));
  struct stat info {};
  ASSERT_EQ(stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(IniFileTest, DoesNotReplaceAFileItCannotRead) {
  // Root can read a file whatever its permission bits, so the unreadable case cannot be set up.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteBytes(file_, "[s]\r\nkeep=1\r\n");
  // The file is now write-only; a write must fail rather than replace it with a document that has
  // lost keep=1.
  ASSERT_EQ(chmod(file_.c_str(), 0200), 0);
  EXPECT_FALSE(WriteIniValue(file_, "s", "k", "v"));
  ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
  EXPECT_EQ(ReadIniValue(file_, "s", "keep", ""), "1");
}

TEST_F(IniFileTest, ConcurrentWritesOfDifferentKeysLoseNothing) {
  // Six threads of twenty keys each should leave 120 distinct keys.
  constexpr int kThreads = 6;
  constexpr int kKeysEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int k = 0; k < kKeysEach; ++k) {
        const std::string key = "key" + std::to_string(t) + "_" + std::to_string(k);
        // Half the writers name the file by another spelling of the same path.
        const fs::path path = t % 2 ? file_ : dir_ / "." / "setting.ini";
        // Results are not checked here; the final count and values show whether any write was
        // lost.
        WriteIniValue(path, "s", key, std::to_string(t * 1000 + k));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const IniDocument doc = IniDocument::Load(file_);
  EXPECT_EQ(doc.Keys("s").size(), static_cast<std::size_t>(kThreads * kKeysEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysEach; ++k) {
      // Each value encodes its writer: thread 3, key 7 stores "3007".
      EXPECT_EQ(doc.Get("s", "key" + std::to_string(t) + "_" + std::to_string(k)),
                std::to_string(t * 1000 + k));
    }
  }
}

}  // namespace
}  // namespace ruda::support
