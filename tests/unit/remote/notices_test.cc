/*
 * Tests notice and advert parsing, and the NoticeBoard that fetches both from a configured
 * service. Against a fake platform it checks several things: nothing is requested until the
 * "notice" endpoint is set, each fetch appends notices, and image adverts are kept as downloaded
 * bytes. It also checks that the background thread fetches at once and stops on request.
 */
#include "remote/notices.h"

#include <gtest/gtest.h>

#include "eventually.h"
#include "fake_platform.h"
#include "support/settings.h"
#include "temp_dir.h"

namespace ruda::remote {
namespace {

// A reply with only its body set.
fake::Reply Body(std::string body) {
  fake::Reply reply;
  reply.body = std::move(body);
  return reply;
}

TEST(ParseNoticesTest, SplitsColourAndText) {
  const auto notices =
      ParseNotices(R"(["255,0.0@!@维护通知","0,128.255@!@a@!@b","no marker","12"])");
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0].text, "维护通知");
  // The colour packs red, green and blue as red + green·256 + blue·65536, so "255,0.0" gives 255.
  EXPECT_EQ(notices[0].colour, 255u);
  // The text is what follows the last marker; blue ends at the first '@'.
  EXPECT_EQ(notices[1].text, "b");
  // 0, 128 and 255 give 255·65536 + 128·256 = 0xFF8000.
  EXPECT_EQ(notices[1].colour, 0xFF8000u);
  // Without the marker, the text is empty.
  EXPECT_EQ(notices[2].text, "");
  // A bare number is taken as the colour itself.
  EXPECT_EQ(notices[3].colour, 12u);
  EXPECT_TRUE(ParseNotices("").empty());
  // Only a JSON array gives notices; an object gives none.
  EXPECT_TRUE(ParseNotices("{\"a\":1}").empty());
}

TEST(ParseAdsTest, AlwaysSixTextAndEightImageEntries) {
  const std::string body = R"({"txtad":[{"txt":"广告","url":"https://a","r":1,"g":2,"b":3}],)"
                           R"("imgad":[{"txt":"https://img/1.png","url":"https://b"}]})";
  const auto text = ParseTextAds(body);
  ASSERT_EQ(text.size(), 6u);
  EXPECT_EQ(text[0].text, "广告");
  EXPECT_EQ(text[0].url, "https://a");
  // r=1, g=2, b=3 pack to 0x030201, in the same order as notice colours.
  EXPECT_EQ(text[0].colour, 0x030201u);
  EXPECT_EQ(text[5].text, "");
  EXPECT_EQ(text[5].colour, 0u);
  const auto images = ParseImageAds(body);
  ASSERT_EQ(images.size(), 8u);
  EXPECT_EQ(images[0].image, "https://img/1.png");
  EXPECT_EQ(images[0].url, "https://b");
  // Even unparsable input yields the full six entries, all blank.
  EXPECT_EQ(ParseTextAds("not json").size(), 6u);
}

TEST(NoticeBoardTest, FetchesBothListsAndKeepsAppendingNotices) {
  fake::FakePlatform platform;
  platform.SetReply("GET", "/api/bee/bee_log.php?type=gg", Body(R"(["255,0.0@!@hello"])"));
  platform.SetReply("GET", "/api/bee/bee_log.php?type=ad",
                    Body(R"({"txtad":[{"txt":"t"}],"imgad":[{"txt":")" + platform.base_url() +
                         R"(img.png","url":"u"}]})"));
  platform.SetReply("GET", "/img.png", Body("PNGBYTES"));
  test_support::TempDir dir;
  support::Settings settings(dir.path() / "setting.ini");
  NoticeBoard board(settings);
  board.FetchOnce();  // no service configured: nothing contacted
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_TRUE(board.notices().empty());

  settings.Set("notice", platform.base_url(), support::kEndpointSection);
  board.FetchOnce();
  board.FetchOnce();
  const auto notices = board.notices();
  ASSERT_EQ(notices.size(), 2u);  // each fetch appends
  EXPECT_EQ(notices[1].text, "hello");
  EXPECT_EQ(board.text_ads()[0].text, "t");
  // The image field holds the downloaded bytes, not the URL.
  EXPECT_EQ(board.image_ads()[0].image, "PNGBYTES");
  EXPECT_EQ(board.image_ads()[0].url, "u");
  EXPECT_EQ(board.image_ads()[1].image, "");
}

TEST(NoticeBoardTest, TheThreadFetchesAtOnceAndStopEndsItsHour) {
  fake::FakePlatform platform;
  platform.SetReply("GET", "/api/bee/bee_log.php?type=gg", Body(R"(["0,0.0@!@first"])"));
  test_support::TempDir dir;
  support::Settings settings(dir.path() / "setting.ini");
  settings.Set("notice", platform.base_url(), support::kEndpointSection);
  NoticeBoard board(settings);
  board.Start();
  EXPECT_TRUE(test_support::Eventually([&] { return !board.notices().empty(); }));
  board.Stop();  // wakes the thread from its hour's wait
  // Stop came before another hour passed, so only the first fetch happened.
  EXPECT_EQ(board.notices().size(), 1u);
}

}  // namespace
}  // namespace ruda::remote
