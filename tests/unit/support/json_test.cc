/*
 * Exercises the JSON support library: JsonDocument parsing in decode and raw modes, conformance
 * against the JSONTestSuite files, dotted and indexed path reads and writes, serialisation, and
 * the large-object member lookup. It also covers the one-pass AppendDecodedJson helpers and
 * StoreDocument, which has its own path rules, number texts and escape set. Suite files are read
 * from disk byte for byte. Every test builds its own documents, and only the JsonPathTest fixture
 * shares a parsed document, set up before each of its tests.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ruda::support {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode so that a BOM, CR bytes or invalid UTF-8 in a suite file
// reach Parse unchanged.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Parses with a non-fatal check, so a refused text is reported with its content while the test
// goes on with the document as Parse left it.
JsonDocument Parsed(std::string_view text, ParseMode mode = ParseMode::kDecode) {
  JsonDocument doc;
  EXPECT_TRUE(doc.Parse(text, mode)) << text;
  return doc;
}

// Suite files follow the JSONTestSuite naming: a leading y must parse, n must fail, and i leaves
// the choice to the parser.
const fs::path kSuite = fs::path(RUDA_TEST_DATA_DIR) / "jsontestsuite";

// ---- Conformance ----

TEST(JsonParseTest, JsonTestSuiteAcceptsEveryYAndRefusesEveryN) {
  // Failures are collected rather than asserted one by one, so a single run lists every misjudged
  // file in both modes.
  std::vector<std::string> failures;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(kSuite / "test_parsing")) {
    const std::string name = entry.path().filename().string();
    const std::string text = ReadFile(entry.path());
    ++files;
    for (ParseMode mode : {ParseMode::kDecode, ParseMode::kRaw}) {
      JsonDocument doc;
      const bool parsed = doc.Parse(text, mode);
      const char* mode_name = mode == ParseMode::kRaw ? " (raw)" : " (decode)";
      // Every file name is non-empty, so name[0] is always readable.
      if (name[0] == 'y' && !parsed) failures.push_back("refused " + name + mode_name);
      if (name[0] == 'n' && parsed) failures.push_back("accepted " + name + mode_name);
      if (parsed) {
        // Whatever parses serialises to JSON that parses again to the same text.
        const std::string json = doc.Serialize();
        // Serialise, reparse in the same mode, serialise again: the second text must equal the
        // first, so the output is a fixed point of the parser.
        JsonDocument again;
        if (!again.Parse(json, mode) || again.Serialize() != json) {
          failures.push_back("no round trip " + name + mode_name);
        }
      }
    }
  }
  // The loop finds no failures when the directory is nearly empty, so this count makes a short or
  // wrong suite directory fail the test.
  EXPECT_GT(files, 300);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

TEST(JsonParseTest, ImplementationDefinedCasesOfTheSuite) {
  // Invalid UTF-8 is refused; huge exponents keep their text; deep but legal nesting parses.
  struct Case {
    const char* file;
    bool parses;
  };
  // Pins the implementation-defined choices: malformed or non-UTF-8 bytes and a leading BOM are
  // refused, while huge exponents, lone escaped surrogates and 500 nested arrays are accepted.
  const Case cases[] = {
      {"i_string_UTF-8_invalid_sequence.json", false},
      {"i_string_overlong_sequence_2_bytes.json", false},
      {"i_string_UTF8_surrogate_U+D800.json", false},
      {"i_string_not_in_unicode_range.json", false},
      {"i_string_iso_latin_1.json", false},
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
      {"i_number_huge_exp.json", true},
      {"i_number_double_huge_neg_exp.json", true},
      {"i_string_1st_surrogate_but_2nd_missing.json", true},
      {"i_string_incomplete_surrogate_pair.json", true},
      {"i_structure_500_nested_arrays.json", true},
  };
  for (const Case& c : cases) {
    JsonDocument doc;
    EXPECT_EQ(doc.Parse(ReadFile(kSuite / "test_parsing" / c.file)), c.parses) << c.file;
  }
}

TEST(JsonParseTest, TransformCasesKeepNumberTextsAndResolveKeysAndStrings) {
  struct Case {
    const char* file;
    ParseMode mode;
    const char* serialized;  // nullptr: refused
  };
  const Case cases[] = {
      {"number_1.0.json", ParseMode::kDecode, "[1.0]"},
      {"number_1e6.json", ParseMode::kDecode, "[1E6]"},
      {"number_1e-999.json", ParseMode::kDecode, "[1E-999]"},
      {"number_1.000000000000000005.json", ParseMode::kDecode, "[1.000000000000000005]"},
      {"number_10000000000000000999.json", ParseMode::kDecode, "[10000000000000000999]"},
      {"number_-9223372036854775809.json", ParseMode::kDecode, "[-9223372036854775809]"},
      {"object_same_key_different_values.json", ParseMode::kDecode, "{\"a\":2}"},
      {"object_same_key_same_value.json", ParseMode::kDecode, "{\"a\":1}"},
      {"object_same_key_unclear_values.json", ParseMode::kDecode, "{\"a\":-0}"},
      {"object_key_nfc_nfd.json", ParseMode::kDecode,
       "{\"\xC3\xA9\":\"NFC\",\"e\xCC\x81\":\"NFD\"}"},
      {"string_1_escaped_invalid_codepoint.json", ParseMode::kDecode, "[\"\xEF\xBF\xBD\"]"},
      {"string_1_escaped_invalid_codepoint.json", ParseMode::kRaw, "[\"\\uD800\"]"},
      {"string_2_escaped_invalid_codepoints.json", ParseMode::kDecode,
       "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"string_with_escaped_NULL.json", ParseMode::kDecode, "[\"AB\"]"},
      {"string_with_escaped_NULL.json", ParseMode::kRaw, "[\"A\\u0000B\"]"},
      {"string_1_invalid_codepoint.json", ParseMode::kDecode, nullptr},
      {"string_3_invalid_codepoints.json", ParseMode::kRaw, nullptr},
  };
  for (const Case& c : cases) {
    JsonDocument doc;
    const bool parsed = doc.Parse(ReadFile(kSuite / "test_transform" / c.file), c.mode);
    // Stops at the first mismatch in acceptance, since comparing the serialised text of a document
    // that should not exist would mean nothing.
    ASSERT_EQ(parsed, c.serialized != nullptr) << c.file;
    if (parsed) {
      EXPECT_EQ(doc.Serialize(), c.serialized) << c.file;
    }
  }
}

TEST(JsonParseTest, StrictGrammarAndWhitespace) {
  // Refused in both modes: empty or blank text, trailing commas, leading zeros, bare signs and
  // dots, raw tabs or control bytes in strings, bad escapes, unquoted or single-quoted keys,
  // trailing content and a UTF-8 BOM.
  const char* refused[] = {
      "",      " ",        "[1,]",    "{\"a\":1,}", "01",         "[01]",           "-",
      "1.",    ".5",       "1e",      "+1",         "[\"a\tb\"]", "\"\\x\"",        "\"\\u12\"",
      "{a:1}", "{'a':1}",  "[1] [2]", "[1]x",       "nul",        "True",           "[\x01]",
      "\"abc", "[\"\\\"]", "{\"a\"}", "{\"a\" 1}",  "[1 2]",      "\xEF\xBB\xBF{}",
  };
  for (const char* text : refused) {
    for (ParseMode mode : {ParseMode::kDecode, ParseMode::kRaw}) {
      JsonDocument doc;
      EXPECT_FALSE(doc.Parse(text, mode)) << "accepted: " << text;
      // A refused parse leaves the document without a root, not with a partly built tree.
      EXPECT_FALSE(doc.HasRoot());
    }
  }
  const char* accepted[] = {
      " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",        "0", "-0.0e+0", "\"\"", "null", "[]", "{}",
      "[\"\\/\\b\\f\\n\\r\\t\\\"\\\\\\u00e9\"]"};
  for (const char* text : accepted) {
    JsonDocument doc;
    EXPECT_TRUE(doc.Parse(text)) << "refused: " << text;
  }
  // A NUL byte inside the text is not the end of it.
  JsonDocument doc;
  // The explicit lengths put the NUL inside the view. After "[1]" it is trailing content, and
  // inside a string it is a raw control byte, so both texts are refused.
  EXPECT_FALSE(doc.Parse(std::string_view("[1]\0", 4)));
  EXPECT_FALSE(doc.Parse(std::string_view("[\"a\0\"]", 6)));
}

TEST(JsonParseTest, CompactTextIsToldApartFromSpacedText) {
  // Compact means the serialised document would reproduce the text. Any whitespace outside strings
  // breaks that, and so does a repeated key, since the document keeps one member where the text
  // has two. Whitespace inside strings does not count.
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":1,"b":[true,null]})", true},
      {R"({"a":"x y\t z"})", true},
      {R"(" \" ")", true},
      {R"({"a": 1})", false},
      {R"( {"a":1})", false},
      {R"({"a":1} )", false},
      {"[1,\n2]", false},
      {R"({"a":{"b" :1}})", false},
      // A repeated key: the document holds one member, the text two.
      {R"({"a":1,"b":2,"a":3})", false},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,)"
       R"("k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k0":17})",
       false},
  };
  for (const auto& [text, compact] : cases) {
    for (ParseMode mode : {ParseMode::kDecode, ParseMode::kRaw}) {
      JsonDocument doc;
      ASSERT_TRUE(doc.Parse(text, mode)) << text;
      EXPECT_EQ(doc.ParsedTextWasCompact(), compact) << text;
    }
  }
  JsonDocument doc;
  // The flag is false before any parse, cleared by any write such as SetJson, and false again
  // after a refused parse.
  EXPECT_FALSE(doc.ParsedTextWasCompact());  // nothing parsed
  ASSERT_TRUE(doc.Parse(R"({"a":1})"));
  ASSERT_TRUE(doc.SetJson("b", "[2]"));
  EXPECT_FALSE(doc.ParsedTextWasCompact());  // no longer the parsed text
  EXPECT_FALSE(doc.Parse("[1 2]"));
  EXPECT_FALSE(doc.ParsedTextWasCompact());
}

// The one-pass form must give what a decode-mode parse followed by Serialize gives.
TEST(AppendDecodedJsonTest, MatchesParseAndSerialize) {
  // Covers escaped solidus, an escaped NUL, a surrogate pair, a lone surrogate followed by a
  // letter, raw CJK and an escaped letter inside a key, so the one-pass output must match the
  // decoded document on each.
  const char* const cases[] = {
      R"({"a":1,"b":[true,false,null],"c":{},"d":[]})",
      R"({"url":"https://x/y?a=1&b=2","s":"a\/b \u003c\u0000 \ud83d\ude00 \ud800x \u00e9"})",
      R"({"k\u0041ey":"\"\\\b\f\n\r\t","n":-1.50e+3,"e":"","u":"你好/😀"})",
      R"(["a\\",1,"\\\"q"])",
      R"("only a string")",
      R"({"path":"/a//b/","msg":"你好 <at user_id=\"1\"/>","n":[0,-2]})",
      R"({"plain":"no solidus, no escape","zh":"群聊消息"})",
  };
  for (const char* text : cases) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(text, ParseMode::kDecode)) << text;
    // Starting from "prefix" shows that the helpers append to out rather than replace it.
    std::string out = "prefix";
    ASSERT_TRUE(support::AppendDecodedJson(text, out)) << text;
    EXPECT_EQ(out, "prefix" + doc.Serialize()) << text;
    // The quick form for texts the parser has read gives the same bytes.
    out = "prefix";
    // This variant is only fed texts that Parse has just accepted, and it must give the same
    // bytes.
    ASSERT_TRUE(support::AppendDecodedParsedJson(text, out)) << text;
    EXPECT_EQ(out, "prefix" + doc.Serialize()) << text;
  }
  // Not the compact text it is meant for: refused, nothing written.
  for (const char* text : {"", R"({"a": 1})", R"({"a":"open)", "{broken}", R"({"a":1,})", R"([1]])",
                           R"({"a":01})", R"(["\x"])", R"({"a":tru})", "[1"}) {
    // Spaced, malformed or truncated texts return false and leave out exactly as it was, so a
    // caller never sees partial output.
    std::string out = "x";
    EXPECT_FALSE(support::AppendDecodedJson(text, out)) << text;
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonParseTest, NestingIsBoundedWithoutRecursion) {
  // Builds depth opening brackets followed by depth closing brackets; nested(3) is "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  JsonDocument doc;
  // Exactly kJsonMaxDepth levels parse and round-trip, and one more is refused. Very long unclosed
  // runs are refused without exhausting the stack.
  EXPECT_TRUE(doc.Parse(nested(kJsonMaxDepth)));
  EXPECT_EQ(doc.Serialize(), nested(kJsonMaxDepth));
  EXPECT_FALSE(doc.Parse(nested(kJsonMaxDepth + 1)));
  EXPECT_FALSE(doc.Parse(std::string(1'000'000, '[')));
  EXPECT_FALSE(doc.Parse(std::string(500'000, '{')));

  // Paths may build deeper documents than Parse accepts; serialising and copying them must not
  // recurse either.
  doc.Reset();
  std::string path;
  // Builds "a.a.a...." with 100000 segments, so SetInt creates 100000 nested objects, far deeper
  // than Parse would allow.
  for (int i = 0; i < 100'000; ++i) path += "a.";
  ASSERT_TRUE(doc.SetInt(path + "x", 1));
  const JsonDocument copy(doc);
  const std::string json = copy.Serialize();
  // Each level adds {"a": (5 bytes) plus a closing brace (1 byte), and the innermost {"x":1} adds
  // 7, so the size is 100000 * 6 + 7.
  EXPECT_EQ(json.size(), 100'000 * 6 + 7u);  // {"a": ... } per level
  EXPECT_EQ(copy.GetInt(path + "x"), 1);
}

// ---- Paths and reads ----

class JsonPathTest : public ::testing::Test {
 protected:
  // Keys containing ".", "[", "]" and a backslash let the grammar table check escaping. The
  // assertion aborts the test if the fixture text is refused.
  void SetUp() override {
    ASSERT_TRUE(doc_.Parse(R"({"d":{"author":{"id":"42"},"attachments":[{"url":"u0"},{"url":"u1"}],
      "content":"hi"},"a.b":"dotted","a":{"b":"nested"},"x[1]":"bracket","back\\slash":"bs",
      "arr":[[10,11],[20,21]],"o":{"x":"first","y":"second"}})"));
  }
  JsonDocument doc_;
};

TEST_F(JsonPathTest, GrammarTable) {
  struct Case {
    const char* path;
    const char* text;
  };
  // Empty segments from repeated or edge dots are skipped. An index is read from its leading
  // digits, and text that starts with neither a digit nor "-" reads as 0. "[]" and negative
  // indexes read nothing, and an overflowing index reads nothing.
  const Case cases[] = {
      {"d.author.id", "42"},
      {"d..author...id", "42"},
      {".d.author.id.", "42"},
      {"d.attachments[1].url", "u1"},
      {"d.attachments[0]url", "u0"},  // a key may follow "]" directly
      {"d.attachments[].url", ""},    // "[]" is -1: nothing to read
      {"d.attachments[-1].url", ""},
      {"d.attachments[x].url", "u0"},   // text not starting with a digit or "-" reads as 0
      {"d.attachments[ 1].url", "u0"},  // a blank is such text
      {"d.attachments[1x].url", "u1"},  // leading digits count
      {"d.attachments[2].url", ""},
      {"d.attachments[99999999999999999999].url", ""},
      {"a\\.b", "dotted"},
      {"a.b", "nested"},
      {"x\\[1\\]", "bracket"},
      {"back\\\\slash", "bs"},
      {"back\\slash", "bs"},  // a backslash before another character is a key character
      {"arr[1][0]", "20"},
      {"arr[1].0", ""},    // keys never read arrays
      {"o[1]", "second"},  // an index on an object reads the member at that position
      {"o[2]", ""},
      {"D.author.id", ""},  // keys compare exactly
      {"d.author.id.more", ""},
      {"d.attachments[0.url", ""},  // unclosed index runs to the end of the path
  };
  for (const Case& c : cases) EXPECT_EQ(doc_.GetText(c.path), c.text) << c.path;
  // Root members in order are d, a.b, a, so index 2 is "a" and serialises to its object.
  EXPECT_EQ(doc_.Serialize("[2]"), R"({"b":"nested"})");
}

TEST_F(JsonPathTest, MissingPathsGiveTheMissingValues) {
  // Every getter has a fixed result for a missing path: empty text, zero count or integer, false,
  // empty lists and an empty serialisation.
  JsonDocument frame = Parsed(R"({"op":0,"s":7})");
  EXPECT_EQ(frame.GetText("d.content"), "");
  EXPECT_EQ(frame.Count("d.attachments"), 0);
  EXPECT_EQ(frame.GetInt("d.seq"), 0);
  EXPECT_FALSE(frame.GetBool("d.x"));
  EXPECT_TRUE(frame.GetTextList("d.list").empty());
  EXPECT_TRUE(frame.GetIntList("d.list").empty());
  EXPECT_EQ(frame.Serialize("d"), "");
  // Reads create nothing.
  EXPECT_EQ(frame.Serialize(), R"({"op":0,"s":7})");
}

TEST_F(JsonPathTest, ContainersReadAsEmptyTextButSerialise) {
  EXPECT_EQ(doc_.GetText("d.author"), "");
  EXPECT_EQ(doc_.Serialize("d.author"), R"({"id":"42"})");
  EXPECT_EQ(doc_.GetText("d.attachments"), "");
  EXPECT_EQ(doc_.Serialize("d.attachments"), R"([{"url":"u0"},{"url":"u1"}])");
  // Count gives the member count of an object and the length of an array, and 0 for a string. The
  // root holds seven members: d, a.b, a, x[1], back\slash, arr and o.
  EXPECT_EQ(doc_.Count("d"), 3);
  EXPECT_EQ(doc_.Count("d.attachments"), 2);
  EXPECT_EQ(doc_.Count("d.content"), 0);
  EXPECT_EQ(doc_.Count(""), 7);
}

TEST(JsonReadTest, ReadsByValueKind) {
  JsonDocument doc = Parsed(R"({"t":true,"f":false,"n":null,"i":-42,"big":1234567890123456789,
    "real":1.50,"exp":1e5,"tiny":1e-8,"small":2e-7,"neg":-3.99,"s":"12abc","ns":"-7x",
    "blank":" 5","plus":"+5","word":"abc","zero":0,"huge":1e400,"hugeint":99999999999999999999,
    "arr":[1],"obj":{"k":1}})");
  struct Case {
    const char* path;
    const char* text;
    int32_t int_value;
    bool bool_value;
  };
  // GetInt truncates toward zero (-3.99 gives -3), reads the leading digits of strings ("-7x"
  // gives -7), and gives 0 for a leading blank or plus. GetBool is false for every string here,
  // even "12abc", and is true for true and for the non-zero numbers listed, except "tiny".
  const Case cases[] = {
      {"t", "true", 1, true},
      {"f", "false", 0, false},
      {"n", "", 0, false},
      {"i", "-42", -42, true},
      {"big", "1234567890123456789", static_cast<int32_t>(1234567890123456789LL), true},
      {"real", "1.50", 1, true},
      {"exp", "1e5", 100000, true},
      {"tiny", "1e-8", 0, false},
      {"small", "2e-7", 0, true},
      {"neg", "-3.99", -3, true},
      {"s", "12abc", 12, false},
      {"ns", "-7x", -7, false},
      {"blank", " 5", 0, false},
      {"plus", "+5", 0, false},
      {"word", "abc", 0, false},
      {"zero", "0", 0, false},
      {"huge", "1e400", -1, true},                    // saturates at INT64_MAX, then cut
      {"hugeint", "99999999999999999999", -1, true},  // likewise
      {"arr", "", 0, false},
      {"obj", "", 0, false},
      {"missing", "", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doc.GetText(c.path), c.text) << c.path;
    EXPECT_EQ(doc.GetInt(c.path), c.int_value) << c.path;
    EXPECT_EQ(doc.GetBool(c.path), c.bool_value) << c.path;
  }
}

TEST(JsonReadTest, ListsOfTextsAndIntegers) {
  JsonDocument doc =
      Parsed(R"({"l":["a\n\u00e9",7,1.5,true,null,[1],"-12x",9007199254740993]})", ParseMode::kRaw);
  EXPECT_EQ(doc.GetTextList("l"), (std::vector<std::string>{"a\n\xC3\xA9", "7", "1.5", "true", "",
                                                            "", "-12x", "9007199254740993"}));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the exact value shows integers
  // are read from the text, not through floating point. 1.5 gives 1, true gives 1, and a string
  // without leading digits gives 0.
  EXPECT_EQ(doc.GetIntList("l"), (std::vector<int64_t>{0, 7, 1, 1, 0, 0, -12, 9007199254740993LL}));
  // A list read of a string or an object gives an empty vector.
  EXPECT_TRUE(doc.GetTextList("l[0]").empty());
  JsonDocument object = Parsed(R"({"o":{"a":"x"}})");
  EXPECT_TRUE(object.GetTextList("o").empty());
}

TEST(JsonReadTest, RawModeKeepsUnicodeEscapesDecodeModeResolvesThem) {
  const std::string frame =
      R"({"op":0,"t":"AT_MESSAGE_CREATE","d":{"content":"\u003c@!1548\u003e \ud83d\ude00 a\/b\\c\n","url":"x?a=1\u0026b=2"}})";
  JsonDocument raw = Parsed(frame, ParseMode::kRaw);
  EXPECT_EQ(raw.GetText("d.content"), "\\u003c@!1548\\u003e \\ud83d\\ude00 a/b\\c\n");
  EXPECT_EQ(raw.GetText("d.url"), "x?a=1\\u0026b=2");
  EXPECT_EQ(raw.GetTextList("d.content").size(), 0u);
  // Raw strings serialise exactly as read.
  EXPECT_EQ(raw.Serialize(), frame);

  JsonDocument decoded = Parsed(frame, ParseMode::kDecode);
  EXPECT_EQ(decoded.GetText("d.content"), "<@!1548> \xF0\x9F\x98\x80 a/b\\c\n");
  EXPECT_EQ(decoded.GetText("d.url"), "x?a=1&b=2");
  // The decoded text is escaped again on output: the solidus as "\/" and the backslash doubled,
  // while the emoji is written as raw UTF-8.
  EXPECT_EQ(decoded.Serialize("d.content"), R"("<@!1548> 😀 a\/b\\c\n")");

  // Keys are decoded in both modes.
  JsonDocument keyed = Parsed(R"({"\u0061b":1})", ParseMode::kRaw);
  EXPECT_EQ(keyed.GetText("ab"), "1");
  EXPECT_EQ(keyed.Serialize(), R"({"ab":1})");
}

TEST(JsonReadTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"(["\ud800"])", "\xEF\xBF\xBD"},
      {R"(["\udc00x"])", "\xEF\xBF\xBDx"},
      {R"(["\ud800\u0041"])",
       "\xEF\xBF\xBD"
       "A"},
      {R"(["\ud800\ud800\udc00"])", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"(["a\u0000b"])", "ab"},
      {R"(["\u00e9\u4e2d"])", "\xC3\xA9\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed(c.json).GetText("[0]"), c.text) << c.json;
    // The raw-mode list read decodes the same way, matching GetText in decode mode.
    EXPECT_EQ(Parsed(c.json, ParseMode::kRaw).GetTextList("")[0], c.text) << c.json;
  }
}

// ---- Writes ----

TEST(JsonWriteTest, DocumentWithoutRootStoresNothing) {
  // A default-constructed document has no root, so every setter fails and Serialize gives "".
  // Reset gives an empty object root, and Release drops the root again.
  JsonDocument doc;
  EXPECT_FALSE(doc.HasRoot());
  EXPECT_FALSE(doc.SetText("a", "x"));
  EXPECT_FALSE(doc.SetInt("a", 1));
  EXPECT_FALSE(doc.SetJson("a", "1"));
  EXPECT_EQ(doc.Serialize(), "");
  doc.Reset();
  EXPECT_TRUE(doc.SetText("a", "x"));
  EXPECT_EQ(doc.Serialize(), R"({"a":"x"})");
  doc.Release();
  EXPECT_FALSE(doc.SetText("a", "x"));
  EXPECT_EQ(doc.GetText("a"), "");

  JsonDocument moved = Parsed("[1]");
  JsonDocument target(std::move(moved));
  // A moved-from document is left without a root, so it behaves like a default-constructed one.
  EXPECT_FALSE(moved.SetText("a", "x"));  // NOLINT(bugprone-use-after-move): documented state
  EXPECT_EQ(moved.Serialize(), "");
  EXPECT_EQ(target.Serialize(), "[1]");
}

TEST(JsonWriteTest, CreationTable) {
  struct Case {
    const char* start;
    const char* path;
    const char* json;  // value stored with SetJson
    const char* result;
  };
  // When a path segment meets the wrong kind of value, that value is replaced: a scalar or an
  // array under a key becomes an object, and an object under an index becomes an array and loses
  // its members. "[]" and a negative index append, and an index past the end pads with null. An
  // empty path replaces the root, and a key on an array root turns the root into an object.
  const Case cases[] = {
      {"{}", "markdown.params[0].key", R"("k")", R"({"markdown":{"params":[{"key":"k"}]}})"},
      {"{}", "a[2]", "7", R"({"a":[null,null,7]})"},
      {R"({"a":5})", "a.b", R"("x")", R"({"a":{"b":"x"}})"},
      {R"({"a":[1,2]})", "a.b", "1", R"({"a":{"b":1}})"},
      {R"({"o":{"x":1,"y":2}})", "o[0]", "9", R"({"o":[9]})"},
      {R"({"a":[1]})", "a[]", "2", R"({"a":[1,2]})"},
      {R"({"a":[1]})", "a[-5]", "2", R"({"a":[1,2]})"},
      {R"({"a":[1]})", "a[0]", "[3,4]", R"({"a":[[3,4]]})"},
      {R"({"x":1,"y":2,"z":3})", "y", R"({"n":null})", R"({"x":1,"y":{"n":null},"z":3})"},
      {"{}", "a\\.b", "true", R"({"a.b":true})"},
      {"{}", "", "[1]", "[1]"},
      {"[1]", "k", "1", R"({"k":1})"},
  };
  for (const Case& c : cases) {
    JsonDocument doc = Parsed(c.start);
    EXPECT_TRUE(doc.SetJson(c.path, c.json)) << c.path;
    EXPECT_EQ(doc.Serialize(), c.result) << c.start << " " << c.path;
  }
}

TEST(JsonWriteTest, ScalarSettersAndTheirTexts) {
  JsonDocument doc;
  doc.Reset();
  // The setters write strings, 32- and 64-bit integers and booleans. A text that looks numeric,
  // such as "-3x", stays a string but still reads through GetInt by its leading digits.
  EXPECT_TRUE(doc.SetText("s", "中文 \"q\""));
  EXPECT_TRUE(doc.SetInt("i", -2147483647 - 1));
  EXPECT_TRUE(doc.SetInt64("l", 9223372036854775807LL));
  EXPECT_TRUE(doc.SetBool("b", false));
  EXPECT_TRUE(doc.SetText("n", "-3x"));
  EXPECT_EQ(doc.Serialize(),
            R"({"s":"中文 \"q\"","i":-2147483648,"l":9223372036854775807,"b":false,"n":"-3x"})");
  EXPECT_EQ(doc.GetText("l"), "9223372036854775807");
  // An integer list read of an object root is empty, not a list of member values.
  EXPECT_EQ(doc.GetIntList("").size(), 0u);
  EXPECT_EQ(doc.GetInt("i"), -2147483647 - 1);
  EXPECT_EQ(doc.GetInt("n"), -3);
  EXPECT_EQ(doc.GetText("b"), "false");
}

TEST(JsonWriteTest, EmptyIndexAppendsEachTime) {
  JsonDocument doc;
  doc.Reset();
  for (const char* text : {"a", "b", "c"}) EXPECT_TRUE(doc.SetText("list[]", text));
  EXPECT_EQ(doc.Serialize(), R"({"list":["a","b","c"]})");
  // "[]" in the middle of a path appends a new element on each call, so the two writes make two
  // rows instead of overwriting one.
  EXPECT_TRUE(doc.SetText("rows[].name", "x"));
  EXPECT_TRUE(doc.SetText("rows[].name", "y"));
  EXPECT_EQ(doc.Serialize("rows"), R"([{"name":"x"},{"name":"y"}])");
}

TEST(JsonWriteTest, ExistingKeysKeepTheirPosition) {
  JsonDocument doc = Parsed(R"({"a":1,"b":2,"c":3})");
  // Overwriting an existing key, even with a different kind of value, keeps its place; only new
  // keys go to the end.
  EXPECT_TRUE(doc.SetText("a", "again"));
  EXPECT_TRUE(doc.SetJson("b", "[]"));
  EXPECT_TRUE(doc.SetInt("d", 4));
  EXPECT_EQ(doc.Serialize(), R"({"a":"again","b":[],"c":3,"d":4})");
}

TEST(JsonWriteTest, AFarIndexIsRefusedInsteadOfExhaustingMemory) {
  JsonDocument doc;
  doc.Reset();
  // Padding is bounded somewhere between 1000 and 70000 null slots: "a[70000]" on an empty array
  // is refused, while "b[1000]" pads to 1001 elements.
  EXPECT_FALSE(doc.SetText("a[2000000000]", "x"));
  EXPECT_FALSE(doc.SetText("a[70000]", "x"));
  EXPECT_TRUE(doc.SetText("b[1000]", "x"));
  EXPECT_EQ(doc.Count("b"), 1001);
  // Only the padding is bounded, not the length of an array.
  for (int i = 0; i < 70'000; ++i) ASSERT_TRUE(doc.SetInt("c[]", i));
  // After 70000 appends, index 70000 is the next slot and needs no padding, so it is allowed.
  EXPECT_TRUE(doc.SetText("c[70000]", "x"));
  EXPECT_EQ(doc.GetText("c[69999]"), "69999");

  StoreDocument store;
  ASSERT_TRUE(store.Parse(R"({"a":[]})"));
  // StoreDocument refuses an overflowing or far index as well, and pads small gaps with null.
  EXPECT_FALSE(store.SetText("a[2000000000]", "x"));
  EXPECT_FALSE(store.SetText("a[99999999999999999999]", "x"));
  EXPECT_TRUE(store.SetText("a[3]", "x"));
  EXPECT_EQ(store.Serialize(), R"({"a":[null,null,null,"x"]})");
}

TEST(JsonWriteTest, SetJsonThatDoesNotParseChangesNothing) {
  JsonDocument doc = Parsed(R"({"a":{"b":1}})");
  // Each bad fragment is refused before the path is touched, so even the intermediate "a.c" is
  // never created.
  for (const char* bad : {"", "[1,]", "{\"x\":", "[[[", "01"}) {
    EXPECT_FALSE(doc.SetJson("a.c.d", bad)) << bad;
    EXPECT_FALSE(doc.SetJson("a", bad)) << bad;
  }
  EXPECT_EQ(doc.Serialize(), R"({"a":{"b":1}})");
  EXPECT_TRUE(doc.SetJson("a.c", R"({"u":"\u00e9\n"})", ParseMode::kRaw));
  EXPECT_EQ(doc.Serialize(), R"({"a":{"b":1,"c":{"u":"\u00e9\n"}}})");
  EXPECT_EQ(doc.GetText("a.c.u"), "\\u00e9\n");
}

TEST(JsonWriteTest, SetMemberCopiesDeeplyAndReplacesInPlace) {
  JsonDocument payload = Parsed(R"({"x":1,"raw":"keep"})");
  JsonDocument inner = Parsed(R"({"list":[1,{"k":"v"}],"s":"\u00e9"})");
  // SetMember stores a deep copy: the later change to inner leaves payload unchanged. The copied
  // string serialises as raw "é" because inner was decoded.
  EXPECT_TRUE(payload.SetMember("", "raw", inner));
  EXPECT_TRUE(payload.SetMember("extra.deep", "copy", inner));
  inner.SetText("s", "changed");
  EXPECT_EQ(
      payload.Serialize(),
      R"({"x":1,"raw":{"list":[1,{"k":"v"}],"s":"é"},"extra":{"deep":{"copy":{"list":[1,{"k":"v"}],"s":"é"}}}})");
  EXPECT_EQ(payload.GetText("raw.list[1].k"), "v");

  // Into a non-object: it becomes an object. From itself: a snapshot is inserted.
  EXPECT_TRUE(payload.SetMember("x", "self", payload));
  EXPECT_EQ(payload.Count("x.self"), 3);
  EXPECT_EQ(payload.GetText("x.self.raw.s"), "é");

  JsonDocument empty;
  // A document without a root can neither be inserted nor receive a member.
  EXPECT_FALSE(payload.SetMember("", "k", empty));
  EXPECT_FALSE(empty.SetMember("", "k", payload));
}

TEST(JsonWriteTest, RemoveAtTable) {
  struct Case {
    const char* path;
    int index;
    bool removed;
    const char* result;
  };
  // RemoveAt only removes from arrays and only for an index inside 0..size-1. Objects, missing
  // paths and out-of-range indexes return false and leave the document unchanged.
  const Case cases[] = {
      {"a", 0, true, R"({"a":[2,3],"o":{"x":1}})"},
      {"a", 2, true, R"({"a":[1,2],"o":{"x":1}})"},
      {"a", 1, true, R"({"a":[1,3],"o":{"x":1}})"},
      {"a", 3, false, nullptr},
      {"a", -1, false, nullptr},
      {"o", 0, false, nullptr},
      {"missing", 0, false, nullptr},
  };
  for (const Case& c : cases) {
    JsonDocument doc = Parsed(R"({"a":[1,2,3],"o":{"x":1}})");
    EXPECT_EQ(doc.RemoveAt(c.path, c.index), c.removed) << c.path << c.index;
    EXPECT_EQ(doc.Serialize(), c.result ? c.result : R"({"a":[1,2,3],"o":{"x":1}})");
  }
  JsonDocument doc = Parsed("[1,2]");
  EXPECT_TRUE(doc.RemoveAt("", 0));
  // After a removal the array holds [2], so the append lands after it and gives [2,5].
  EXPECT_TRUE(doc.SetInt("[]", 5));  // appending after a removal reuses the slot
  EXPECT_EQ(doc.Serialize(), "[2,5]");
}

TEST(JsonWriteTest, CopiesAreIndependent) {
  JsonDocument doc = Parsed(R"({"a":{"b":[1,2]}})");
  // Copy construction and copy assignment both give independent trees, so writes to either copy
  // leave the source as parsed.
  JsonDocument copy(doc);
  copy.SetText("a.b[0]", "x");
  JsonDocument assigned;
  assigned = doc;
  assigned.RemoveAt("a.b", 0);
  EXPECT_EQ(doc.Serialize(), R"({"a":{"b":[1,2]}})");
  EXPECT_EQ(copy.Serialize(), R"({"a":{"b":["x",2]}})");
  EXPECT_EQ(assigned.Serialize(), R"({"a":{"b":[2]}})");
}

// ---- Large objects (hash index) ----

TEST(JsonHashTest, LargeObjectsFindEveryMemberAndKeepOrder) {
  std::string json = "{";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) json += ',';
    json += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  // The two trailing duplicates replace the values of k7 and k250 but keep their original
  // positions, so the object still has 300 members and "[7]" reads "dup".
  json += ",\"k7\":\"dup\",\"k250\":\"dup2\"}";
  JsonDocument doc = Parsed(json);
  EXPECT_EQ(doc.Count(""), 300);
  for (int i = 0; i < 300; ++i) {
    const std::string expected = i == 7 ? "dup" : i == 250 ? "dup2" : std::to_string(i);
    ASSERT_EQ(doc.GetText("k" + std::to_string(i)), expected) << i;
  }
  EXPECT_EQ(doc.GetText("[7]"), "dup");
  EXPECT_EQ(doc.GetText("k300"), "");
  EXPECT_EQ(doc.GetText("K1"), "");

  // Members added after the index was built are found, and the order stays insertion order.
  for (int i = 300; i < 1000; ++i) ASSERT_TRUE(doc.SetInt("k" + std::to_string(i), i));
  for (int i = 0; i < 1000; i += 37) {
    // k7 now holds the string "dup", whose GetInt is 0.
    EXPECT_EQ(doc.GetInt("k" + std::to_string(i)), i == 7 ? 0 : i) << i;
  }
  EXPECT_EQ(doc.Count(""), 1000);
  EXPECT_EQ(doc.GetText("[999]"), "999");
  // Overwriting a member of a large object keeps both its position and the member count.
  EXPECT_TRUE(doc.SetText("k500", "again"));
  EXPECT_EQ(doc.GetText("[500]"), "again");
  EXPECT_EQ(doc.Count(""), 1000);

  // The same through a copy and through a member built by writes only.
  JsonDocument built;
  // An object filled only by writes, and a large object copied in through SetMember, must both
  // answer lookups by key.
  built.Reset();
  for (int i = 0; i < 50; ++i) built.SetInt("m.k" + std::to_string(i), i);
  built.SetMember("", "copy", doc);
  EXPECT_EQ(built.GetInt("m.k49"), 49);
  EXPECT_EQ(built.GetInt("copy.k998"), 998);
}

TEST(JsonHashTest, SmallObjectsDropDuplicatesToo) {
  // Duplicates in small objects are also reduced to the last value at the first key's position, at
  // every nesting level.
  JsonDocument doc = Parsed(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":{"y":2}},"b":4})");
  EXPECT_EQ(doc.Serialize(), R"({"a":3,"b":4,"c":{"x":{"y":2}}})");
}

// ---- Serialisation ----

TEST(JsonSerializeTest, EscapesTable) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"a/b", R"("a\/b")"},
      {"line\r\n", R"("line\r\n")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\t", R"("\b\f\t")"},
      {"中文", "\"中文\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\x01\x1f\x7f", R"("\u0001\u001f)"
                       "\x7f\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const Case& c : cases) {
    JsonDocument doc;
    doc.Reset();
    ASSERT_TRUE(doc.SetText("s", c.text));
    EXPECT_EQ(doc.Serialize("s"), c.json) << c.text;
    JsonDocument again;
    ASSERT_TRUE(again.Parse(doc.Serialize()));
    EXPECT_EQ(again.GetText("s"), c.text);
  }
  // Keys are escaped the same way.
  JsonDocument doc;
  doc.Reset();
  doc.SetInt("a/\"b\"", 1);
  // Keys go through the same escaping as string values.
  EXPECT_EQ(doc.Serialize(), R"({"a\/\"b\"":1})");
}

TEST(JsonSerializeTest, NumbersKeepTheirSourceText) {
  // Numbers are written from their source text, so 1.50, -0, 0.1E-2 and integers beyond 64 bits
  // come out as they went in.
  const char* json = R"([1.50,1e5,-0,0.1E-2,12345678901234567890123,-9223372036854775808])";
  EXPECT_EQ(Parsed(json).Serialize(), json);
  EXPECT_EQ(Parsed(json).GetText("[0]"), "1.50");
}

// ---- Account-store flavour ----

TEST(StoreDocumentTest, BuildsTheStoreTheWayTheAccountStoreDoes) {
  // Unlike JsonDocument, a fresh StoreDocument already serialises as an empty object, and Push
  // appends each parsed element to the array at the path.
  StoreDocument doc;
  EXPECT_EQ(doc.Serialize(), "{}");
  for (const char* appid : {"101", "102"}) {
    StoreDocument element;
    ASSERT_TRUE(element.Parse("{}"));
    ASSERT_TRUE(element.SetText("appid", appid));
    ASSERT_TRUE(element.SetText("pwd", "AB12"));
    ASSERT_TRUE(element.SetText("type", "1"));
    ASSERT_TRUE(element.SetText("gettype", "0"));
    ASSERT_TRUE(doc.Push("List", element.Serialize()));
  }
  const std::string text = doc.Serialize();
  EXPECT_EQ(text, R"({"List":[{"appid":"101","pwd":"AB12","type":"1","gettype":"0"},)"
                  R"({"appid":"102","pwd":"AB12","type":"1","gettype":"0"}]})");

  StoreDocument read;
  ASSERT_TRUE(read.Parse(text));
  EXPECT_EQ(read.Count("List"), 2);
  EXPECT_EQ(read.GetText("List[1].appid"), "102");
  // ElementJson gives the serialised array element, or "" for an index past the end.
  EXPECT_EQ(read.ElementJson("List", 0),
            R"({"appid":"101","pwd":"AB12","type":"1","gettype":"0"})");
  EXPECT_EQ(read.ElementJson("List", 2), "");
  StoreDocument element;
  ASSERT_TRUE(element.Parse(read.ElementJson("List", 1)));
  EXPECT_EQ(element.GetText("gettype"), "0");
}

TEST(StoreDocumentTest, PathsAndTexts) {
  StoreDocument doc;
  ASSERT_TRUE(doc.Parse(R"({"List":[{"appid":"1","n":12,"r":1.50,"e":1e3,"b":true,"z":null,
    "o":{"k":1},"a":[1,2]}],"obj":{"x":1}})"));
  struct Case {
    const char* path;
    const char* text;
  };
  // StoreDocument is stricter than JsonDocument: no numeric keys on arrays, no key directly after
  // "]", no empty or negative index, no index on objects and no empty segments. Number texts come
  // out normalised, so 1.50 reads "1.5" and 1e3 reads "1000".
  const Case cases[] = {
      {"List[0].appid", "1"}, {"List[0].n", "12"},   {"List[0].r", "1.5"}, {"List[0].e", "1000"},
      {"List[0].b", "true"},  {"List[0].z", ""},     {"List[0].o", ""},    {"List[0].a", ""},
      {"List[0].a[1]", "2"},  {"List[1].appid", ""}, {"List.0.appid", ""}, {"List[0]appid", ""},
      {"List[-1].appid", ""}, {"List[].appid", ""},  {"obj[0]", ""},       {"List..x", ""},
      {"List[0].appid.", ""}, {"List]", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(doc.GetText(c.path), c.text) << c.path;
  EXPECT_EQ(doc.Count("List"), 1);
  // Count gives 0 for an object here, where JsonDocument would count its members.
  EXPECT_EQ(doc.Count("obj"), 0);
  EXPECT_EQ(doc.Count("List[0].a"), 2);

  StoreDocument array;
  ASSERT_TRUE(array.Parse(R"([{"appid":"9"}])"));
  EXPECT_EQ(array.GetText("[0].appid"), "9");
  EXPECT_EQ(array.Count(""), 1);
  EXPECT_EQ(array.ElementJson("", 0), R"({"appid":"9"})");
}

TEST(StoreDocumentTest, AssignmentsNeedTheirParents) {
  // A dotted write needs every parent to exist as an object. Push replaces a non-array at the path
  // with an array, and an indexed write may then pad with null.
  StoreDocument doc;
  EXPECT_TRUE(doc.SetText("a", "1"));
  EXPECT_FALSE(doc.SetText("b.c", "1"));  // b does not exist
  EXPECT_FALSE(doc.SetText("a.c", "1"));  // a is a string
  EXPECT_FALSE(doc.SetText("", "1"));
  EXPECT_FALSE(doc.SetText("a..b", "1"));
  EXPECT_TRUE(doc.Push("a", "{}"));  // a is replaced by an array
  EXPECT_TRUE(doc.SetText("a[0].k", "v"));
  EXPECT_TRUE(doc.SetText("a[2]", "w"));
  EXPECT_FALSE(doc.Push("a", "[1,"));
  EXPECT_EQ(doc.Serialize(), R"({"a":[{"k":"v"},null,"w"]})");
}

TEST(StoreDocumentTest, ParseRefusesNullAndInvalidText) {
  StoreDocument doc;
  // None of these texts is accepted, including "null"; the document stays the empty object it
  // began as.
  for (const char* bad : {"null", "", "{", " null "}) {
    EXPECT_FALSE(doc.Parse(bad)) << bad;
    EXPECT_EQ(doc.Serialize(), "{}");
  }
  // A bare number is accepted as a root.
  EXPECT_TRUE(doc.Parse("0"));
  EXPECT_TRUE(doc.Parse("{}"));
}

TEST(StoreDocumentTest, EscapesControlAndFormatCharactersOnly) {
  struct Case {
    const char* text;
    const char* json;
  };
  // StoreDocument leaves "/" alone but escapes DEL, the C1 controls and the format characters the
  // table shows (U+00AD, U+0600–U+0604, U+070F, U+17B4–U+17B5, U+200C–U+200F, U+2028–U+202F,
  // U+2060–U+206F, U+FEFF, U+FFF0–U+FFFF). U+00A0, U+0605, U+200B and CJK text stay raw.
  const Case cases[] = {
      {"a/b", R"("a/b")"},
      {"\"\n\r\t\b\f", R"("\"\n\r\t\b\f")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\"\\u0080\\u009f\xC2\xA0\""},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xD8\x80\xD8\x84\xD8\x85", "\"\\u0600\\u0604\xD8\x85\""},
      {"\xDC\x8F\xE1\x9E\xB4\xE1\x9E\xB5", R"("\u070f\u17b4\u17b5")"},
      {"\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8F", "\"\xE2\x80\x8B\\u200c\\u200f\""},
      {"\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\xA0\xE2\x81\xAF", R"("\u2028\u202f\u2060\u206f")"},
      {"\xEF\xBB\xBF\xEF\xBF\xB0\xEF\xBF\xBF", R"("\ufeff\ufff0\uffff")"},
      {"中文\xF0\x9F\x98\x80", "\"中文\xF0\x9F\x98\x80\""},
      // A backslash is doubled: written single it would not read back.
      {"C:\\dir\\n", R"("C:\\dir\\n")"},
  };
  for (const Case& c : cases) {
    StoreDocument doc;
    ASSERT_TRUE(doc.SetText("s", c.text));
    EXPECT_EQ(doc.Serialize(), std::string("{\"s\":") + c.json + "}") << c.text;
    StoreDocument again;
    ASSERT_TRUE(again.Parse(doc.Serialize()));
    EXPECT_EQ(again.GetText("s"), c.text);
  }
}

}  // namespace
}  // namespace ruda::support
