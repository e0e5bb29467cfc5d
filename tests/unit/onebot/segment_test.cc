/*
 * Tests how messages convert between segment lists, CQ-code strings and the JSON array form.
 * EscapeCq and UnescapeCq are checked in text and value modes, and ParseCqString on both
 * well-formed and malformed codes. ReadMessage is checked on every JSON shape a message member can
 * take. Round trips tie ToCqString, ToArrayJson and both readers together: any message must come
 * back unchanged through each path. Seg builds a segment from a type and ordered key/value pairs,
 * and PrintTo makes gtest show a failing segment as CQ text.
 */
#include "onebot/segment.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace ruda::onebot {

// Failures show segments as the CQ codes they stand for.
void PrintTo(const Segment& segment, std::ostream* os) { *os << ToCqString({segment}); }

namespace {

// Data is a vector of pairs, so the order written here is the order the expected segment holds.
Segment Seg(std::string type, std::vector<std::pair<std::string, std::string>> data) {
  return Segment{std::move(type), std::move(data)};
}

TEST(CqEscape, TextAndValueRules) {
  struct Case {
    std::string_view plain, text, value;
  };
  // Text mode escapes &, [ and ]. Value mode also escapes the comma: in the second case it becomes
  // &#44; only in value. '=' is escaped in neither mode. The third case shows that & is escaped
  // first, so a literal entity like &#91; comes out as &amp;#91; and unescapes back to itself, not
  // to a bracket.
  const Case cases[] = {
      {"- [x] 使用 `&data` 获取地址", "- &#91;x&#93; 使用 `&amp;data` 获取地址",
       "- &#91;x&#93; 使用 `&amp;data` 获取地址"},
      {"震惊,小伙", "震惊,小伙", "震惊&#44;小伙"},
      {"&#91;", "&amp;#91;", "&amp;#91;"},
      {"", "", ""},
      {"a=b", "a=b", "a=b"},
  };
  // Each case is checked both ways, so in each mode escaping and unescaping must be exact
  // inverses.
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeCq(c.plain, false), c.text) << c.plain;
    EXPECT_EQ(EscapeCq(c.plain, true), c.value) << c.plain;
    EXPECT_EQ(UnescapeCq(c.text, false), c.plain) << c.text;
    EXPECT_EQ(UnescapeCq(c.value, true), c.plain) << c.value;
  }
  // Text never escapes the comma, so it does not resolve &#44; either; unknown entities stay.
  EXPECT_EQ(UnescapeCq("&#44;&lt;&amp", false), "&#44;&lt;&amp");
  // Value mode resolves the comma entity, while &lt; is not one of the handled entities and is
  // left as written.
  EXPECT_EQ(UnescapeCq("&#44;&lt;", true), ",&lt;");
}

TEST(CqString, ParsesCodesAndText) {
  struct Case {
    std::string_view cq;
    Message message;
  };
  // A value is split at its first '=' only, so the title keeps its later '='. Values are
  // unescaped, so &#44; and &amp; come back as ',' and '&'. A code without data gives a segment
  // with no pairs, and an empty value stays an empty string. An empty string gives an empty
  // message.
  const Case cases[] = {
      {"[CQ:face,id=178]看看我刚拍的照片[CQ:image,file=123.jpg]",
       {Seg("face", {{"id", "178"}}), TextSegment("看看我刚拍的照片"),
        Seg("image", {{"file", "123.jpg"}})}},
      {"[CQ:shake]", {Seg("shake", {})}},
      {"[CQ:share,title=标题中有=等号,url=http://baidu.com]",
       {Seg("share", {{"title", "标题中有=等号"}, {"url", "http://baidu.com"}})}},
      {"[CQ:share,title=震惊&#44;小伙睡觉前居然...,url=http://baidu.com/?a=1&amp;b=2]",
       {Seg("share", {{"title", "震惊,小伙睡觉前居然..."}, {"url", "http://baidu.com/?a=1&b=2"}})}},
      {"a&amp;b&#91;c&#93;", {TextSegment("a&b[c]")}},
      {"[CQ:at,qq=]", {Seg("at", {{"qq", ""}})}},
      // A text code merges with the text around it.
      {"x[CQ:text,text=y]z", {TextSegment("xyz")}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCqString(c.cq), c.message) << c.cq;
}

TEST(CqString, MalformedCodesStayText) {
  struct Case {
    std::string_view cq;
    Message message;
  };
  // A code that breaks the grammar is left whole as text. That covers no closing bracket, an empty
  // type, a space in the type or before a key, a key without '=' or with an empty name, and a
  // trailing comma. Only the exact upper-case prefix '[CQ:' starts a code.
  const Case cases[] = {
      {"[CQ:face,id=1", {TextSegment("[CQ:face,id=1")}},
      {"[CQ:]", {TextSegment("[CQ:]")}},
      {"[CQ:,id=1]", {TextSegment("[CQ:,id=1]")}},
      {"[CQ:fa ce,id=1]", {TextSegment("[CQ:fa ce,id=1]")}},
      {"[CQ:face,id]", {TextSegment("[CQ:face,id]")}},
      {"[CQ:face,=1]", {TextSegment("[CQ:face,=1]")}},
      {"[CQ:face,]", {TextSegment("[CQ:face,]")}},
      {"[CQ:face, id=1]", {TextSegment("[CQ:face, id=1]")}},
      {"[cq:face,id=1]", {TextSegment("[cq:face,id=1]")}},
      {"[CQ:", {TextSegment("[CQ:")}},
      {"]]][[[", {TextSegment("]]][[[")}},
      // An unclosed code before a good one: the good one still parses.
      {"[CQ:at,qq=1[CQ:face,id=2]", {TextSegment("[CQ:at,qq=1"), Seg("face", {{"id", "2"}})}},
      {"[CQ:bad code][CQ:face,id=3]", {TextSegment("[CQ:bad code]"), Seg("face", {{"id", "3"}})}},
  };
  // In the last two cases the bad code becomes text and scanning resumes at the next '[CQ:', so
  // the good code after it is still found.
  for (const Case& c : cases) EXPECT_EQ(ParseCqString(c.cq), c.message) << c.cq;
}

// Segments ↔ CQ string ↔ array, both ways, with every character the escaping touches.
TEST(MessageForms, RoundTrips) {
  // The messages hold characters that escaping touches (brackets, '&' and ',' in text and in
  // values) plus non-ASCII names. The empty message checks that nothing round-trips to nothing.
  const Message messages[] = {
      {TextSegment("[x] & y, z")},
      {Seg("at", {{"qq", "10001"}}), TextSegment(" hi")},
      {Seg("reply", {{"id", "7"}}),
       Seg("image", {{"file", "a,b[1]&.png"}, {"url", "https://x/?a=1&b=2"}})},
      {Seg("record", {{"file", "v.silk"}}), Seg("video", {{"file", "m.mp4"}}),
       Seg("file", {{"file", "f"}, {"name", "报告.pdf"}}), Seg("face", {{"id", "14"}})},
      {},
  };
  for (const Message& message : messages) {
    const std::string cq = ToCqString(message);
    // A message written as CQ text must parse back to the same segments.
    EXPECT_EQ(ParseCqString(cq), message) << cq;

    const std::string array = ToArrayJson(message);
    support::JsonDocument doc;
    // ReadMessage reads a named member, so the array is wrapped in an object under the key
    // 'message'.
    ASSERT_TRUE(doc.Parse("{\"message\":" + array + "}")) << array;
    Message read;
    std::string error;
    ASSERT_TRUE(ReadMessage(doc, "message", false, read, error)) << error;
    EXPECT_EQ(read, message) << array;

    // The same document now holds the CQ string in place of the array, and with auto_escape false
    // the reader must parse it back to the original message.
    ASSERT_TRUE(doc.SetText("message", cq));
    ASSERT_TRUE(ReadMessage(doc, "message", false, read, error)) << error;
    EXPECT_EQ(read, message) << cq;
  }
}

TEST(MessageForms, ReadsEveryShapeOfTheMessageValue) {
  struct Case {
    std::string_view json;
    bool auto_escape;
    bool ok;
    Message message;
  };
  // With auto_escape true, a string is one text segment and its codes are not parsed. A single
  // object counts as a one-segment message, and a numeric data value is read as its decimal text.
  // Neighbouring text segments merge, so 'a' and 'b' become 'ab'.
  const Case cases[] = {
      {R"({"m":"[CQ:face,id=1]"})", true, true, {TextSegment("[CQ:face,id=1]")}},
      {R"({"m":{"type":"face","data":{"id":5}}})", false, true, {Seg("face", {{"id", "5"}})}},
      {R"({"m":[{"type":"at","data":{"qq":"all"}},{"type":"text","data":{"text":"a"}},)"
       R"({"type":"text","data":{"text":"b"}}]})",
       false,
       true,
       {Seg("at", {{"qq", "all"}}), TextSegment("ab")}},
      // Unknown types keep their type; unknown keys of known types are not read.
      {R"({"m":[{"type":"poke","data":{"qq":"1"}},{"type":"face","data":{"id":"2","x":"3"}}]})",
       false,
       true,
       {Seg("poke", {}), Seg("face", {{"id", "2"}})}},
      {R"({"m":[{"data":{"text":"a"}}]})", false, false, {}},
      {R"({"m":[1,2]})", false, false, {}},
      {R"({"m":12})", false, false, {}},
      {R"({"m":null})", false, false, {}},
      {R"({})", false, false, {}},
  };
  // A missing type, elements that are not objects, and a value that is a number, null or absent
  // all fail. Each failure must leave an error text, and read is compared only on success.
  for (const Case& c : cases) {
    support::JsonDocument doc;
    ASSERT_TRUE(doc.Parse(c.json)) << c.json;
    Message read;
    std::string error;
    EXPECT_EQ(ReadMessage(doc, "m", c.auto_escape, read, error), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(read, c.message) << c.json;
    } else {
      EXPECT_FALSE(error.empty()) << c.json;
    }
  }
}

TEST(MessageForms, ArrayJsonEscapesForJson) {
  // The text's quote and newline come out as JSON escapes inside the data object.
  EXPECT_EQ(ToArrayJson({TextSegment("a\"b\n")}), R"([{"type":"text","data":{"text":"a\"b\n"}}])");
}

}  // namespace
}  // namespace ruda::onebot
