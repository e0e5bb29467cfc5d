#include "support/json_fields.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/json.h"
#include "support/text.h"

namespace ruda::support {
namespace {

namespace fs = std::filesystem;

// Paths of every kind the set holds: keys, a fixed index, "[*]" under a key, the root.
const std::vector<std::string> kPaths = {"",
                                         "op",
                                         "s",
                                         "t",
                                         "id",
                                         "d",
                                         "d.id",
                                         "d.n",
                                         "d.content",
                                         "d.author",
                                         "d.author.id",
                                         "d.mentions[0].is_you",
                                         "d.x",
                                         "d.list",
                                         "d.list[*]",
                                         "d.list[*].k",
                                         "d.list[*].deep.v",
                                         "d.obj",
                                         "d.obj[1]",
                                         "d.empty",
                                         "d.flag",
                                         "d.real",
                                         "d.big"};

struct Scanned {
  JsonFieldSet set;
  std::vector<int> slots;
  Scanned() {
    for (const std::string& path : kPaths) slots.push_back(set.Add(path));
  }
};

// Every path and every element read through the scan reads as through the document.
void ExpectSameReads(const JsonFields& fields, const Scanned& scanned, const JsonDocument& doc,
                     const std::string& label) {
  for (std::size_t i = 0; i < kPaths.size(); ++i) {
    const std::string& path = kPaths[i];
    const int slot = scanned.slots[i];
    const std::size_t star = path.find("[*]");
    if (star == std::string::npos) {
      EXPECT_EQ(fields.GetText(slot), doc.GetText(path)) << label << " " << path;
      EXPECT_EQ(fields.GetInt(slot), doc.GetInt(path)) << label << " " << path;
      EXPECT_EQ(fields.GetBool(slot), doc.GetBool(path)) << label << " " << path;
      EXPECT_EQ(fields.Count(slot), doc.Count(path)) << label << " " << path;
      EXPECT_EQ(fields.Json(slot), doc.Serialize(path)) << label << " " << path;
      continue;
    }
    const int elements = doc.Count(path.substr(0, star));
    for (int e = 0; e <= elements; ++e) {  // one past the end reads as missing
      std::string at = path;
      at.replace(star, 3, "[" + std::to_string(e) + "]");
      EXPECT_EQ(fields.GetText(slot, e), doc.GetText(at)) << label << " " << at;
      EXPECT_EQ(fields.GetInt(slot, e), doc.GetInt(at)) << label << " " << at;
      EXPECT_EQ(fields.Count(slot, e), doc.Count(at)) << label << " " << at;
      EXPECT_EQ(fields.Json(slot, e), doc.Serialize(at)) << label << " " << at;
    }
  }
}

// The scan accepts what the raw-mode parser accepts; a canonical text is its own serialisation and
// reads as the document; any other reads as the document once written by it. A text that is
// valid UTF-8 scans the same when the scan is told so and leaves its UTF-8 unchecked.
void CheckAgainstDocument(const std::string& text, const std::string& label, const Scanned& scanned,
                          JsonFields& fields) {
  for (const ScanInput input : {ScanInput::kUnchecked, ScanInput::kUtf8}) {
    if (input == ScanInput::kUtf8 && !IsValidUtf8(text)) continue;
    SCOPED_TRACE(input == ScanInput::kUtf8 ? "known UTF-8" : "unchecked");
    JsonDocument doc;
    const bool parsed = doc.Parse(text, ParseMode::kRaw);
    std::string copy = text;
    const bool scanned_ok = fields.Scan(copy, scanned.set, input);
    EXPECT_EQ(copy, text) << label;
    ASSERT_EQ(scanned_ok, parsed) << label;
    if (!parsed) continue;
    const std::string written = doc.Serialize();
    const bool own_form = doc.ParsedTextWasCompact() && written == text;
    EXPECT_EQ(fields.canonical(), own_form) << label;
    if (!fields.canonical()) {
      copy = written;
      ASSERT_TRUE(fields.Scan(copy, scanned.set)) << label;
      ASSERT_TRUE(fields.canonical()) << label;
    }
    ExpectSameReads(fields, scanned, doc, label);
  }
}

TEST(JsonFieldsTest, ReadsAsTheRawDocumentTable) {
  const std::vector<std::string> texts = {
      // A frame as the platform sends it.
      R"({"op":0,"s":42,"t":"GROUP_AT_MESSAGE_CREATE","id":"E1","d":{"id":"M1","content":" hi \u003c3 \"q\" \\u0026 \n","author":{"id":"U1","bot":false},"mentions":[{"id":"B","is_you":true}],"list":[{"k":"a","deep":{"v":7}},{"k":2},{"x":1},3,{"k":"\u00e9"}]}})",
      // Text that is not ASCII, before, between and after escapes.
      R"({"d":{"content":"群聊\n消息\u003c末\"尾","id":"编号"}})",
      // Values of every kind, and a name the set does not hold.
      R"({"op":"12x","s":-0,"d":{"flag":1,"real":1.5e-9,"big":123456789012345,"empty":{},"x":null,"n":[],"other":{"id":"no"}}})",
      R"({"op":true,"s":1.50,"d":{"flag":0.5,"real":-0,"x":false,"content":"\/\b\f\t\r"}})",
      // Positions in an object, and elements that are objects of objects.
      R"({"d":{"obj":{"a":1,"b":"two","c":3},"mentions":{"first":{"is_you":1}},"list":{"p":{"k":"v1"},"q":{"k":"v2","deep":{"v":"w"}}}}})",
      // Not the document's own form: spaces, a repeated key (the later value wins), escaped keys.
      R"({ "op" : 1 , "d" : { "id" : "M" } })",
      R"({"op":1,"d":{"id":"first","x":1,"id":"second"},"op":2})",
      R"({"d":{"list":[{"k":"a","k":"b"}]}})",
      R"({"\u006fp":3,"d":{"i\u0064":"escaped key"}})",
      R"({"d":{"a\"b":1,"id":"M"}})",
      // A large object with and without a repeated key.
      R"({"d":{"a1":1,"a2":2,"a3":3,"a4":4,"a5":5,"a6":6,"a7":7,"a8":8,"a9":9,"b1":1,"b2":2,"b3":3,"b4":4,"b5":5,"b6":6,"b7":7,"id":"L"}})",
      R"({"d":{"a1":1,"a2":2,"a3":3,"a4":4,"a5":5,"a6":6,"a7":7,"a8":8,"a9":9,"b1":1,"b2":2,"b3":3,"b4":4,"b5":5,"b6":6,"b7":7,"a3":"again","id":"L"}})",
      // Roots that are not objects.
      "null",
      "7",
      R"("text")",
      "[1,2]",
      // Not JSON.
      "",
      " ",
      R"({"op":1,})",
      R"({"op":01})",
      R"({"op":1}x)",
      R"({"d":{"id":"a)",
      "{\"d\":{\"id\":\"\x01\"}}",
      "{\"d\":{\"id\":\"\xC3\x28\"}}",
      "{\"d\":{\"id\":\"\xED\xA0\x80\"}}",
      R"({"d":{"id":"\x"}})",
      R"({"d":{"id":"\u12"}})",
      R"({"d":tru})",
      R"([1,2)",
      std::string(513, '[') + std::string(513, ']'),
      std::string(512, '[') + std::string(512, ']'),
  };
  Scanned scanned;
  JsonFields fields;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    CheckAgainstDocument(texts[i], "case " + std::to_string(i), scanned, fields);
  }
}

TEST(JsonFieldsTest, AcceptsWhatTheParserAcceptsOnTheConformanceSuite) {
  Scanned scanned;
  JsonFields fields;
  const fs::path suite = fs::path(RUDA_TEST_DATA_DIR) / "jsontestsuite" / "test_parsing";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(suite)) {
    ++files;
    CheckAgainstDocument(ReadFileBytes(entry.path()).value_or(""), entry.path().filename().string(),
                         scanned, fields);
  }
  EXPECT_GT(files, 100);
}

TEST(JsonFieldsTest, ValuesOfAnEarlierScanAreGone) {
  Scanned scanned;
  JsonFields fields;
  std::string first = R"({"op":9,"d":{"list":[{"k":"a"}]}})";
  ASSERT_TRUE(fields.Scan(first, scanned.set));
  std::string second = R"({"t":"x"})";
  ASSERT_TRUE(fields.Scan(second, scanned.set));
  EXPECT_EQ(fields.GetInt(scanned.slots[1]), 0);
  EXPECT_EQ(fields.GetText(scanned.slots[15], 0), "");
  std::string bad = R"({"op":1)";
  EXPECT_FALSE(fields.Scan(bad, scanned.set));
  EXPECT_EQ(fields.GetText(scanned.slots[3]), "");
}

TEST(JsonFieldSetTest, PathGrammar) {
  JsonFieldSet set;
  EXPECT_EQ(set.Add("a.b"), 0);
  EXPECT_EQ(set.Add("a.b"), 0);
  EXPECT_EQ(set.Add("a.c[2].d"), 1);
  EXPECT_EQ(set.Add("e[*].f"), 2);
  EXPECT_EQ(set.Add(""), 3);
  // Two "[*]", a key and an index on one container, an index and "[*]" on one container, and
  // malformed steps are refused.
  for (const char* refused : {"e[*].g[*]", "a[0]", "a.c.x", "a.c[*]", "e[1]", "x[", "x]", "x[a]",
                              "x[-1]", "x\\.y", "x[1]y"}) {
    EXPECT_EQ(set.Add(refused), -1) << refused;
  }
  EXPECT_EQ(set.size(), 4);
}

}  // namespace
}  // namespace ruda::support
