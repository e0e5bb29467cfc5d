#include "accounts/secret_codec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/settings.h"

namespace ruda::accounts {
namespace {

// Tag of "ruda-store-v1": characters 3 to 11 of its MD5 digest, upper-cased.
constexpr std::string_view kDefaultTag = "75FB33EE1";

TEST(SecretCodecTest, EncodesMaskedBytesAsUpperHexFollowedByTheTag) {
  const SecretCodec codec(0x5A, "ruda-store-v1");
  EXPECT_EQ(codec.tag(), kDefaultTag);
  EXPECT_EQ(codec.Encode("ab"), "3B3875FB33EE1");
  EXPECT_EQ(codec.Encode(""), kDefaultTag);
  // 'z' ^ 0xF0 = 0x8A: the high digit must come out upper-case too.
  EXPECT_EQ(SecretCodec(0xF0, "ruda-store-v1").Encode("z"), "8A75FB33EE1");
}

TEST(SecretCodecTest, EveryPrintableSecretSurvivesTheRoundTrip) {
  std::string all;
  for (char c = ' '; c <= '~'; ++c) all.push_back(c);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> printable(' ', '~');
  for (int mask : {0x00, 0x5A, 0xA5, 0xFF}) {
    const SecretCodec codec(static_cast<std::uint8_t>(mask), "key");
    EXPECT_EQ(codec.Decode(codec.Encode(all)), all) << mask;
    for (int n = 0; n < 200; ++n) {
      std::string secret(n % 40, ' ');
      for (char& c : secret) c = static_cast<char>(printable(random));
      ASSERT_EQ(codec.Decode(codec.Encode(secret)), secret) << mask << " " << secret;
    }
  }
}

TEST(SecretCodecTest, NonAsciiSecretTravelsAsGbkBytes) {
  const SecretCodec codec(0x00, "ruda-store-v1");
  // "密" is C3 DC in GBK.
  EXPECT_EQ(codec.Encode("密"), std::string("C3DC") + std::string(kDefaultTag));
  EXPECT_EQ(codec.Decode(codec.Encode("密钥x")), "密钥x");
}

TEST(SecretCodecTest, DecodeRules) {
  const SecretCodec codec(0x5A, "ruda-store-v1");
  const std::string tag(kDefaultTag);
  struct Case {
    std::string stored;
    std::string secret;
  } cases[] = {
      {"3B38" + tag, "ab"},
      {"3B38" + std::string("75fb33ee1"), ""},  // lower-case tag
      {"3B38" + std::string("75FB33EE2"), ""},  // wrong tag
      {tag.substr(1), ""},                      // shorter than the tag
      {"", ""},
      {"3B3" + tag, "a"},    // odd last character ignored
      {"ZZ3B" + tag, "a"},   // pair without a leading hex digit skipped
      {"3b38" + tag, "ab"},  // the hex pairs themselves in either case
      {"3Z" + tag, std::string(1, static_cast<char>(0x3 ^ 0x5A))},  // digit ends at the non-digit
  };
  for (const Case& c : cases) EXPECT_EQ(codec.Decode(c.stored), c.secret) << c.stored;
}

TEST(SecretCodecTest, ParseMask) {
  std::uint8_t mask = 0;
  EXPECT_TRUE(ParseMask("0x5A", &mask));
  EXPECT_EQ(mask, 0x5A);
  EXPECT_TRUE(ParseMask("0Xa5", &mask));
  EXPECT_EQ(mask, 0xA5);
  EXPECT_TRUE(ParseMask("255", &mask));
  EXPECT_EQ(mask, 255);
  EXPECT_TRUE(ParseMask("0", &mask));
  EXPECT_EQ(mask, 0);
  for (std::string_view bad : {"", "0x", "256", "0x100", "5A", "-1", "0x5G", " 90"}) {
    EXPECT_FALSE(ParseMask(bad, &mask)) << bad;
  }
}

TEST(SecretCodecTest, MaskAndKeyComeFromTheStoreSettings) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "secret_codec_settings";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const support::Settings settings(dir / "setting.ini");

  const SecretCodec defaults = SecretCodec::FromSettings(settings);
  EXPECT_EQ(defaults.mask(), 0x5A);
  EXPECT_EQ(defaults.tag(), kDefaultTag);

  ASSERT_TRUE(settings.Set("secret_mask", "0x11", support::kStoreSection));
  ASSERT_TRUE(settings.Set("secret_key", "k", support::kStoreSection));
  const SecretCodec custom = SecretCodec::FromSettings(settings);
  EXPECT_EQ(custom.mask(), 0x11);
  EXPECT_EQ(custom.tag(), "E4B16B22B");

  // A mask that is no byte falls back to the default rather than to an arbitrary value.
  ASSERT_TRUE(settings.Set("secret_mask", "0x1FF", support::kStoreSection));
  EXPECT_EQ(SecretCodec::FromSettings(settings).mask(), 0x5A);
}

}  // namespace
}  // namespace ruda::accounts
