#include "onebot/platform_content.h"

#include <gtest/gtest.h>

namespace ruda::onebot {

void PrintTo(const Segment& segment, std::ostream* os) { *os << ToCqString({segment}); }

namespace {

// Openids of the form "U<n>" are user n; anything else has no number.
std::string FakeNumber(std::string_view openid) {
  if (openid.size() < 2 || openid[0] != 'U') return "0";
  return std::string(openid.substr(1));
}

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

}  // namespace
}  // namespace ruda::onebot
