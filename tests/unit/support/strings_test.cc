/*
 * Checks the byte-level text helpers with fixed inputs and exact expected results. The helpers
 * cover ASCII letter picking, comparing and searching while ignoring ASCII case, trimming blanks,
 * splitting on a multi-byte separator, reading a leading integer that clamps at the long long
 * limits, adding a reason below a message and cutting an excerpt at a character boundary.
 * Non-ASCII bytes in the inputs show that only ASCII letters are picked or change case.
 */
#include "support/strings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ruda::support {
namespace {

// "é" and "中" are multi-byte UTF-8, so none of their bytes counts as a letter; the default kind
// keeps both cases.
TEST(LettersOfTest, PicksAsciiLettersOfTheKind) {
  const std::string text = "aB3_cD-é中Z";
  EXPECT_EQ(LettersOf(text), "aBcDZ");
  EXPECT_EQ(LettersOf(text, LetterKind::kLower), "ac");
  EXPECT_EQ(LettersOf(text, LetterKind::kUpper), "BDZ");
  EXPECT_EQ(LettersOf("123456"), "");
}

TEST(CaseTest, ComparesAndFindsIgnoringAsciiCase) {
  EXPECT_TRUE(EqualsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "abd"));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "ab"));
  // Bytes outside ASCII compare exactly.
  EXPECT_FALSE(EqualsIgnoreCase("É", "é"));
  EXPECT_EQ(ToLowerAscii("Set-Cookie: A=B 中"), "set-cookie: a=b 中");

  // The match starts at 3 because "x\r\n" takes three bytes before "Set-".
  EXPECT_EQ(FindIgnoreCase("x\r\nSet-COOKIE: a", "set-cookie:"), 3u);
  EXPECT_EQ(FindIgnoreCase("aXbX", "x", 2), 3u);
  EXPECT_EQ(FindIgnoreCase("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(FindIgnoreCase("abc", "c", 4), std::string_view::npos);
  // An empty needle is found at the start position itself, even one equal to the length (3), while
  // a start past the end (4) finds nothing.
  EXPECT_EQ(FindIgnoreCase("abc", "", 1), 1u);
  EXPECT_EQ(FindIgnoreCase("abc", "", 3), 3u);
  // Near misses of either case before the match, a match at the very end, a first character
  // found only past the last place a match could start, and a needle that is not a letter first.
  EXPECT_EQ(FindIgnoreCase("aCcEPt Acc aCCEPT: x", "accept:"), 11u);
  // From 5 only "B" is left, too short for "ab"; from 3 the match at 4 is still found.
  EXPECT_EQ(FindIgnoreCase("AbAbaB", "ab", 5), std::string_view::npos);
  EXPECT_EQ(FindIgnoreCase("xxAbaB", "ab", 3), 4u);
  EXPECT_EQ(FindIgnoreCase("xyzA", "ab"), std::string_view::npos);
  // The earlier "-2" and "-3" fail on their second byte, and "-X" at 5 matches because the letter
  // compares without case.
  EXPECT_EQ(FindIgnoreCase("1-2-3-X", "-x"), 5u);
}

TEST(TrimBlanksTest, TrimsSpacesAndTabsOnly) {
  EXPECT_EQ(TrimBlanks(" \t a b \t"), "a b");
  EXPECT_EQ(TrimBlanks("\r\na\n"), "\r\na\n");
  EXPECT_EQ(TrimBlanks("   "), "");
  EXPECT_EQ(TrimBlanks(""), "");
}

TEST(SplitTest, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  // The separator appears twice back to back, so an empty piece stands between "a" and "b".
  EXPECT_EQ(Split("a%@#bee#@%%@#bee#@%b", "%@#bee#@%"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(Split("_HBeeH_x_HBeeH_", "_HBeeH_"), (Pieces{"", "x", ""}));
  // Empty text still gives one empty piece, and an empty separator never splits.
  EXPECT_EQ(Split("", ","), (Pieces{""}));
  EXPECT_EQ(Split("abc", ""), (Pieces{"abc"}));
}

TEST(LeadingIntegerTest, ReadsLeadingDigits) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  const struct {
    const char* text;
    long long value;
  } cases[] = {
      {"500", 500},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"-42x", -42},
      {"--5", 0},
      {"+5", 0},
      {" 5", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-99999999999999999999999", kMin},
  };
  // Only a leading '-' is read as a sign, no blank is skipped, and values past the long long range
  // clamp to its max or min.
  for (const auto& c : cases) EXPECT_EQ(LeadingInteger(c.text), c.value) << c.text;
}

TEST(WithReasonTest, TheMessageStaysAndTheReasonGoesBelow) {
  EXPECT_EQ(WithReason("加载失败", "缺少导出"), "加载失败\r\n原因：缺少导出");
  // With an empty reason the message comes back unchanged, with no CRLF added.
  EXPECT_EQ(WithReason("加载失败", ""), "加载失败");
}

TEST(ExcerptTest, CutsAtACharacterBoundary) {
  EXPECT_EQ(Excerpt("short", 10), "short");
  // "名字" is six bytes: a cut at four keeps the first character whole.
  EXPECT_EQ(Excerpt("名字", 4), "名…");
  // The ellipsis is added only when bytes were cut.
  EXPECT_EQ(Excerpt("abcdef", 3), "abc…");
}

}  // namespace
}  // namespace ruda::support
