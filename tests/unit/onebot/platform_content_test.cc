/*
 * Checks how message content moves between the platform's markup and OneBot segments, in both
 * directions. Incoming text and attachments go through FromPlatformContent, with FakeNumber
 * turning openids into numbers, and are compared as CQ strings. Outgoing CQ strings go through
 * ParseCqString and then ToPlatformContent, with UserOf and MessageOf turning numbers back into
 * openids. The result is split into content text, a reply target, media and a list of skipped
 * segments.
 */
#include "onebot/platform_content.h"

#include <gtest/gtest.h>

namespace ruda::onebot {

// Declared in the segments' own namespace so argument-dependent lookup finds it, and gtest
// failures print a Segment as its CQ string.
void PrintTo(const Segment& segment, std::ostream* os) { *os << ToCqString({segment}); }

namespace {

// Openids of the form "U<n>" are user n; anything else has no number.
std::string FakeNumber(std::string_view openid) {
  // For example "U12" gives "12", while "<@nobody>" gives "0" and so becomes an at with qq=0.
  if (openid.size() < 2 || openid[0] != 'U') return "0";
  return std::string(openid.substr(1));
}

// Entities are decoded once and CQ escaping is applied again: "&amp;lt;" decodes to the text
// "&lt;", whose '&' is written back as "&amp;". A stray '<' before real markup stays text, so
// "<<@U5>" keeps one '<'.
TEST(PlatformContent, MarkupBecomesSegments) {
  struct Case {
    std::string_view content;
    std::string_view cq;
  };
  const Case cases[] = {
      {" hello", " hello"},
      {"<@!U12> hi", "[CQ:at,qq=12] hi"},
      {"<@U7>", "[CQ:at,qq=7]"},
      {"a<qqbot-at-user id=\"U3\" />b", "a[CQ:at,qq=3]b"},
      {"<qqbot-at-everyone /> all", "[CQ:at,qq=all] all"},
      {"<faceType=1,faceId=\"14\",ext=\"eyJ0\">!", "[CQ:face,id=14]!"},
      {"<emoji:128>", "[CQ:face,id=128]"},
      {"&lt;b&gt; &amp; [x]", "<b> &amp; &#91;x&#93;"},
      {"&amp;lt;", "&amp;lt;"},
      // Markup the platform does not write, or that is cut off, stays text.
      {"<#123> <b>", "<#123> <b>"},
      {"<@ x> <@!>", "<@ x> <@!>"},
      {"<faceType=1,faceId=\"x\">", "<faceType=1,faceId=\"x\">"},
      {"<@!U1", "<@!U1"},
      {"<<@U5>", "<[CQ:at,qq=5]"},
      {"<@nobody>", "[CQ:at,qq=0]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToCqString(FromPlatformContent(c.content, {}, FakeNumber)), c.cq) << c.content;
  }
}

TEST(PlatformContent, AttachmentsFollowTheText) {
  const Attachment attachments[] = {
      {"image/png", "A1.png", "multimedia.nt.qq.com.cn/download?appid=1&fileid=abc"},
      {"voice", "", "https://v/x.silk"},
      {"video/mp4", "m.mp4", "https://v/m.mp4"},
      {"file", "报告.pdf", "https://f/r"},
      {"application/zip", "a.zip", ""},
  };
  const Message message = FromPlatformContent("look", attachments, FakeNumber);
  const Message expected = {
      TextSegment("look"),
      {"image",
       {{"file", "A1.png"},
        {"url", "https://multimedia.nt.qq.com.cn/download?appid=1&fileid=abc"}}},
      {"record", {{"file", "https://v/x.silk"}, {"url", "https://v/x.silk"}}},
      {"video", {{"file", "m.mp4"}, {"url", "https://v/m.mp4"}}},
      {"file", {{"file", "报告.pdf"}, {"url", "https://f/r"}}},
      {"file", {{"file", "a.zip"}}},
  };
  EXPECT_EQ(message, expected);
}

// Numbers 1..9 are users "U1".."U9" and messages "M1".."M9"; others are unknown.
std::string UserOf(std::string_view number) {
  return number.size() == 1 && number[0] >= '1' && number[0] <= '9' ? "U" + std::string(number)
                                                                    : "";
}
std::string MessageOf(std::string_view number) {
  return number.size() == 1 && number[0] >= '1' && number[0] <= '9' ? "M" + std::string(number)
                                                                    : "";
}

TEST(PlatformContent, OutgoingMessages) {
  struct Case {
    std::string_view cq;
    std::string_view content;
    std::string_view reply_to;
    std::vector<std::string_view> media;  // "TYPE url|data|name"
    std::size_t skipped;
  };
  const Case cases[] = {
      {"a<b>&amp;c", "a&lt;b&gt;&amp;c", "", {}, 0},
      {"[CQ:reply,id=3][CQ:at,qq=2] hi [CQ:at,qq=all]",
       "<qqbot-at-user id=\"U2\" /> hi <qqbot-at-everyone />",
       "M3",
       {},
       0},
      {"[CQ:at,qq=77]x[CQ:reply,id=88]", "x", "", {}, 2},
      {"[CQ:image,file=https://h/a.png][CQ:record,file=base64://AAAA]"
       "[CQ:video,file=v.mp4,url=http://h/v.mp4][CQ:file,file=https://h/d/r.pdf]",
       "",
       "",
       {"1 https://h/a.png||", "3 |AAAA|", "2 http://h/v.mp4||", "4 https://h/d/r.pdf||r.pdf"},
       0},
      // Never a file of this machine, whatever the client names.
      {"[CQ:image,file=file:///etc/passwd][CQ:record,file=/etc/shadow][CQ:file,file=../x]",
       "",
       "",
       {},
       3},
      {"[CQ:face,id=14][CQ:poke,qq=1]", "", "", {}, 2},
  };
  for (const Case& c : cases) {
    const OutgoingMessage out = ToPlatformContent(ParseCqString(c.cq), UserOf, MessageOf);
    EXPECT_EQ(out.content, c.content) << c.cq;
    EXPECT_EQ(out.reply_to, c.reply_to) << c.cq;
    std::vector<std::string> media;
    for (const OutgoingMedia& m : out.media) {
      media.push_back(std::to_string(m.file_type) + " " + m.url + "|" + m.data + "|" + m.file_name);
    }
    EXPECT_EQ(media, std::vector<std::string>(c.media.begin(), c.media.end())) << c.cq;
    EXPECT_EQ(out.skipped.size(), c.skipped) << c.cq;
  }
}

}  // namespace
}  // namespace ruda::onebot
