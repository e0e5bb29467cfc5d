/*
 * Checks Md5Hex and the Base64 pair against fixed expected values. Md5Hex returns lowercase hex.
 * Base64Encode never breaks lines, and Base64Decode returns std::nullopt for any malformed text
 * instead of a partial result.
 */
#include "support/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace ruda::support {
namespace {

TEST(DigestTest, Md5HexMatchesTheReferenceVectors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  // Eighty bytes fill more than one 64-byte MD5 block, so this vector covers the carry from one
  // block into the next.
  EXPECT_EQ(
      Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
      "57edf4a22be3c955ac49da2e2107b67a");
  // Bytes, not C strings: an embedded NUL counts.
  EXPECT_EQ(Md5Hex(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

TEST(DigestTest, Base64FollowsTheStandardVectorsBothWays) {
  // Inputs of 0 to 6 bytes cover every remainder mod 3: one byte left over gives "==", two give
  // "=", and none gives no padding.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain) << encoded;
  }
}

TEST(DigestTest, Base64RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths 255, 256 and 257 leave remainders 0, 1 and 2 mod 3; the text is doubled so that
  // 257 bytes can be taken.
  for (std::size_t length : {255u, 256u, 257u}) {
    const std::string bytes = (all + all).substr(0, length);
    const std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.find('\n'), std::string::npos);  // no line breaks, however long
    EXPECT_EQ(Base64Decode(text), bytes);
  }
  // These high bytes make the encoder emit '/' and '+', the two characters outside letters and
  // digits.
  EXPECT_EQ(Base64Encode("\xff\xfe\xfd"), "//79");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(DigestTest, Base64DecodeRefusesMalformedText) {
  // Refused inputs: a wrong padding count, a length that is not a multiple of 4, data after
  // padding, padding inside, a foreign character, a newline, and a leading space.
  for (const char* bad :
       {"Zg=", "Zg", "Zg=A", "Z===", "====", "Zg==Zg==", "Zm9v!A==", "Zm9v\nYg==", " Zm9v"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
  // The explicit length lets the NUL reach the decoder; the NUL is an invalid character, not the
  // end of the text.
  EXPECT_EQ(Base64Decode(std::string_view("Zg=\0", 4)), std::nullopt);
}

}  // namespace
}  // namespace ruda::support
