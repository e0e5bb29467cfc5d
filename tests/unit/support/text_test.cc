#include "support/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ruda::support {
namespace {

// GBK bytes of "中文".
constexpr std::string_view kZhongWenGbk = "\xD6\xD0\xCE\xC4";
constexpr std::string_view kGrinning = "\xF0\x9F\x98\x80";  // U+1F600, outside GBK and the BMP
constexpr std::string_view kHangul = "한";                  // U+D55C, in the BMP, not in GBK

TEST(GbkTest, RoundTripsWhatGbkHolds) {
  const struct {
    std::string_view utf8;
    std::string_view gbk;
  } cases[] = {
      {"", ""},
      {"plain ascii\r\n", "plain ascii\r\n"},
      {"中文", kZhongWenGbk},
      {"€", "\x80"},  // code page 936 has the euro sign at 0x80
      {"a中b€c",
       "a\xD6\xD0"
       "b\x80"
       "c"},
      {"·é—", "\xA1\xA4\xA8\xA6\xA1\xAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToGbk(c.utf8, GbkFallback::kEscape), c.gbk) << c.utf8;
    EXPECT_EQ(Utf8ToGbk(c.utf8, GbkFallback::kQuestionMark), c.gbk) << c.utf8;
    EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << c.utf8;
  }
}

TEST(GbkTest, CharactersOutsideGbkFollowTheFallback) {
  const struct {
    std::string utf8;
    std::string escaped;
    std::string question;
  } cases[] = {
      {std::string(kGrinning), "\\uD83D\\uDE00", "?"},
      {std::string(kHangul), "\\uD55C", "?"},
      {"中" + std::string(kGrinning) + "文", "\xD6\xD0\\uD83D\\uDE00\xCE\xC4", "\xD6\xD0?\xCE\xC4"},
      {"\xC2\xA9", "\\u00A9", "?"},  // ©
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToGbk(c.utf8, GbkFallback::kEscape), c.escaped) << c.utf8;
    EXPECT_EQ(Utf8ToGbk(c.utf8, GbkFallback::kQuestionMark), c.question) << c.utf8;
  }
  // The escapes come back as the characters.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeUnicodeEscapes(GbkToUtf8(Utf8ToGbk(c.utf8, GbkFallback::kEscape))), c.utf8);
  }
}

TEST(GbkTest, InvalidUtf8BytesBecomeQuestionMarks) {
  const struct {
    std::string_view utf8;
    std::string_view gbk;
  } cases[] = {
      {"\xFF", "?"},
      {"a\xC3", "a?"},                            // cut short at the end
      {"\xE4\xB8z", "??z"},                       // cut short before ASCII
      {"\xED\xA0\x80", "???"},                    // an encoded surrogate
      {"\xC0\x80", "??"},                         // overlong NUL
      {"\xF4\x90\x80\x80", "????"},               // beyond U+10FFFF
      {"\x80中", std::string_view("?\xD6\xD0")},  // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToGbk(c.utf8, GbkFallback::kEscape), c.gbk);
    EXPECT_EQ(Utf8ToGbk(c.utf8, GbkFallback::kQuestionMark), c.gbk);
  }
}

TEST(GbkTest, UndefinedGbkSequencesBecomeQuestionMarks) {
  const struct {
    std::string_view gbk;
    std::string_view utf8;
  } cases[] = {
      {"\xFF", "?"},
      {"a\xD6", "a?"},       // lead byte at the end
      {"\x81\x30x", "?0x"},  // lead byte without a trail byte
      {"\xAA\xA1z", "?z"},   // a pair in an unassigned area counts once
      {"\xD6\xD0\xFF\xCE\xC4", "中?文"},
  };
  for (const auto& c : cases) EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8);
}

// What glibc's iconv makes of the bytes, or nullopt when it refuses them.
std::optional<std::string> Iconv(const char* to, const char* from, std::string_view bytes) {
  const iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(bytes);
  char out[16];
  char* source = in.data();
  std::size_t source_left = in.size();
  char* target = out;
  std::size_t target_left = sizeof out;
  const std::size_t result = iconv(cd, &source, &source_left, &target, &target_left);
  iconv_close(cd);
  if (result == static_cast<std::size_t>(-1)) return std::nullopt;
  return std::string(out, target - out);
}

TEST(GbkTest, AgreesWithIconvCp936OnEveryCharacter) {
  int mismatches = 0;
  for (char32_t code = 0x80; code < 0x10000; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    const std::string utf8 = Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(code)));
    const std::optional<std::string> expected = Iconv("CP936", "UTF-8", utf8);
    if (Utf8ToGbk(utf8, GbkFallback::kQuestionMark) != expected.value_or("?")) ++mismatches;
  }
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      const std::string gbk = {static_cast<char>(lead), static_cast<char>(trail)};
      std::optional<std::string> expected = Iconv("UTF-8", "CP936", gbk);
      if (!expected) continue;  // the undefined cases have their own table
      if (GbkToUtf8(gbk) != *expected) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(GbkTest, LongTextsConvertWhole) {
  std::string utf8;
  std::string gbk;
  for (int i = 0; i < 5000; ++i) {
    utf8 += "中文x";
    gbk += std::string(kZhongWenGbk) + "x";
  }
  utf8 += std::string(kGrinning);
  EXPECT_EQ(Utf8ToGbk(utf8, GbkFallback::kEscape), gbk + "\\uD83D\\uDE00");
  EXPECT_EQ(GbkToUtf8(gbk), utf8.substr(0, utf8.size() - 4));
}

// ASCII spans are copied in blocks: every span length around the block sizes (8, 16, 64), with
// characters, an invalid byte and an escaped one on either side, keeps every byte in place.
TEST(GbkTest, AsciiSpansOfEveryLengthKeepTheirPlace) {
  for (std::size_t span = 0; span <= 140; ++span) {
    const std::string ascii(span, 'a');
    const std::string utf8 = ascii + "中" + ascii + "\xFF" + ascii + std::string(kGrinning) + ascii;
    const std::string gbk = ascii + "\xD6\xD0" + ascii + "?" + ascii + "\\uD83D\\uDE00" + ascii;
    EXPECT_EQ(Utf8ToGbk(utf8, GbkFallback::kEscape), gbk) << span;
  }
  // Runs of characters of every length around the block sizes end where they end.
  for (std::size_t count = 1; count <= 24; ++count) {
    std::string utf8 = "a", gbk = "a";
    for (std::size_t i = 0; i < count; ++i) {
      utf8 += "中";
      gbk += "\xD6\xD0";
    }
    EXPECT_EQ(Utf8ToGbk(utf8 + "b" + utf8, GbkFallback::kEscape), gbk + "b" + gbk) << count;
  }
}

// A memo gives the same bytes as converting afresh: runs met again (alone, inside other text,
// as a prefix of a longer run), runs the memo has no room left for, both fallbacks in turn.
TEST(GbkTest, AMemoGivesTheSameBytesAsConvertingAfresh) {
  const std::string content = "你好，世界" + std::string(kHangul) + std::string(kGrinning);
  const std::vector<std::string> texts = {
      content,
      "{\"content\":\"" + content + "\",\"id\":\"1\"}",
      content + "再见",      // a longer run starting with a known one
      "再见",                // shorter than a run worth remembering
      "\xE4\xBD" + content,  // an invalid byte at the start of the run
      "一二三 四五六 七八九 十百千 万亿兆 甲乙丙 丁戊己 庚辛壬 癸子丑",  // more runs than it keeps
      "一二三 " + content + " 癸子丑",
  };
  for (const GbkFallback fallback : {GbkFallback::kEscape, GbkFallback::kQuestionMark}) {
    GbkRunMemo memo;
    for (int round = 0; round < 2; ++round) {
      for (const std::string& text : texts) {
        std::string with_memo = "x";
        AppendUtf8AsGbk(text, fallback, with_memo, &memo);
        EXPECT_EQ(with_memo, "x" + Utf8ToGbk(text, fallback)) << text << " round " << round;
      }
    }
  }
  // One memo across both fallbacks: what one remembered never answers for the other.
  GbkRunMemo memo;
  std::string escaped, marked;
  AppendUtf8AsGbk(content, GbkFallback::kEscape, escaped, &memo);
  AppendUtf8AsGbk(content, GbkFallback::kQuestionMark, marked, &memo);
  EXPECT_EQ(marked, Utf8ToGbk(content, GbkFallback::kQuestionMark));
  memo.Clear();
  std::string again;
  AppendUtf8AsGbk(content, GbkFallback::kEscape, again, &memo);
  EXPECT_EQ(again, escaped);
}

TEST(GbkTest, ConvertsOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string text = "线程" + std::to_string(t) + "€" + std::string(kGrinning);
        const std::string gbk = Utf8ToGbk(text, GbkFallback::kEscape);
        if (DecodeUnicodeEscapes(GbkToUtf8(gbk)) != text) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(FileTextTest, TakesValidUtf8ElseGbk) {
  EXPECT_EQ(FileTextToUtf8("\xEF\xBB\xBF[设置]\r\n"), "[设置]\r\n");
  EXPECT_EQ(FileTextToUtf8("k=中文"), "k=中文");
  EXPECT_EQ(FileTextToUtf8(std::string("k=") + std::string(kZhongWenGbk)), "k=中文");
  EXPECT_EQ(FileTextToUtf8("a=b"), "a=b");
  EXPECT_EQ(FileTextToUtf8(""), "");
}

TEST(DecodeUnicodeEscapesTest, DecodesFourHexDigitEscapesOnly) {
  const struct {
    std::string_view text;
    std::string_view decoded;
  } cases[] = {
      {"\\u4E2D\\u6587", "中文"},
      {"\\u4e2d", "中"},
      {"x\\u0041y", "xAy"},
      {"\\uD83D\\uDE00", kGrinning},
      {"\\ud83d\\ude00!", "\xF0\x9F\x98\x80!"},
      {"\\uD83D", "\xEF\xBF\xBD"},  // lone high surrogate
      {"\\uDE00a",
       "\xEF\xBF\xBD"
       "a"},  // lone low surrogate
      {"\\uD83Dx\\uDE00", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"\\uD83D\\u0041",
       "\xEF\xBF\xBD"
       "A"},
      {"\\u12", "\\u12"},
      {"\\u12\\u0041", "\\u12A"},
      {"\\uZZZZ", "\\uZZZZ"},
      {"\\u004G", "\\u004G"},
      {"\\U0041", "\\U0041"},
      {"\\\\u0041", "\\A"},
      {"end\\", "end\\"},
      {"\\u", "\\u"},
      {"no escapes 中", "no escapes 中"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUnicodeEscapes(c.text), c.decoded) << c.text;
}

TEST(ResponseTextTest, ConvertsWireBodies) {
  const struct {
    std::string_view body;
    std::string_view text;
  } cases[] = {
      {"{\"a\":\"b\"}", "{\"a\":\"b\"}"},
      {"line1\nline2", "line1\\nline2"},
      {"a\r\nb", "a\\r\\nb"},
      {"x\n\nyz中c\r", "x\\n\\nyz中c\\r"},
      {"why?", "why?"},
      {"tab\tstays", "tab\tstays"},
      {"中文€", "中文€"},
      {kGrinning, "\\uD83D\\uDE00"},
      {kHangul, "\\uD55C"},
      {"中\xF0\x9F\x98\x80文", "中\\uD83D\\uDE00文"},
      {std::string_view("ab\0cd", 5), "ab"},
      {std::string_view("\0x", 2), ""},
      {"a\xFF"
       "b",
       "a\\uFFFDb"},
      {"\xE4\xB8", "\\uFFFD\\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResponseText(c.body), c.text) << c.body;
}

TEST(ResponseTextTest, EscapesComeBackWhenSentAgain) {
  const std::string_view bodies[] = {
      "{\"content\":\"hi \xF0\x9F\x98\x80 中文 \xED\x95\x9C €?\"}",
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBB",  // 👍🏻: two characters outside the BMP
      "plain",
  };
  for (std::string_view body : bodies) {
    EXPECT_EQ(DecodeUnicodeEscapes(ResponseText(body)), body) << body;
  }
}

TEST(BeautifyJsonTest, IndentsByFourSpacesPerLevel) {
  EXPECT_EQ(BeautifyJson(R"({"a":1,"b":[true,null],"c":{},"d":[],"e":{"f":"g"}})"),
            "{\n"
            "    \"a\": 1,\n"
            "    \"b\": [\n"
            "        true,\n"
            "        null\n"
            "    ],\n"
            "    \"c\": {},\n"
            "    \"d\": [],\n"
            "    \"e\": {\n"
            "        \"f\": \"g\"\n"
            "    }\n"
            "}");
  // Existing layout is replaced; strings are copied as they are.
  EXPECT_EQ(BeautifyJson("{ \"k\" :\n\t\"a, {b}: [\\\"c\\\"]\" , \"e\" : { } }"),
            "{\n    \"k\": \"a, {b}: [\\\"c\\\"]\",\n    \"e\": {}\n}");
  EXPECT_EQ(BeautifyJson("[1.5e3,-2]"), "[\n    1.5e3,\n    -2\n]");
}

TEST(BeautifyJsonTest, SurvivesTextThatIsNotJson) {
  EXPECT_EQ(BeautifyJson("bad gateway"), "bad gateway");
  EXPECT_EQ(BeautifyJson(""), "");
  EXPECT_EQ(BeautifyJson("{\"a\":\"unterminated"), "{\n    \"a\": \"unterminated");
  EXPECT_EQ(BeautifyJson("]}"), "\n]\n}");
  // Hostile nesting: the indent stops growing, so the output stays proportional to the input.
  const std::string deep(100000, '[');
  EXPECT_LT(BeautifyJson(deep).size(), deep.size() * 200);
}

TEST(Utf16Test, ConvertsBothWays) {
  EXPECT_EQ(Utf8ToUtf16("a中\xF0\x9F\x98\x80"), (std::u16string{u'a', u'中', 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', u'中', 0xD83D, 0xDE00}), "a中\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD83D, u'x', 0xDE00}), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("\xFFx"), (std::u16string{0xFFFD, u'x'}));
}

TEST(IsValidUtf8Test, Classifies) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("中文 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUtf8(kZhongWenGbk));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xC1\xBF"));
}

}  // namespace
}  // namespace ruda::support
