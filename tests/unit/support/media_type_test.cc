/*
 * Tests two lookups. ImageType names a picture format from exactly the first 16 bytes of some data
 * by comparing them with known prefixes in order, and gives empty when nothing matches or fewer
 * than 16 bytes are given. MimeType maps a file extension to a MIME type, ignoring leading dots
 * and letter case, and gives application/octet-stream for anything it does not know.
 */
#include "support/media_type.h"

#include <gtest/gtest.h>

#include <string>

namespace ruda::support {
namespace {

// 16 bytes: the given head, then filler that matches no prefix of its own.
std::string Head(std::string head) {
  // resize pads a shorter head with 0x77 up to 16 bytes and would cut a longer one down to 16.
  head.resize(16, '\x77');
  return head;
}

// Heads that start alike, such as the zero-led TGA, ICO and CUR rows, are told apart only by the
// later bytes each prefix requires.
TEST(ImageTypeTest, PrefixesAreTestedInOrder) {
  struct Case {
    std::string bytes;
    std::string_view want;
  };
  // The explicit length of 16 keeps the embedded zero bytes, where the const char* constructor
  // would stop at the first one.
  const std::string png_signature("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  const Case cases[] = {
      {Head("\xFF\xD8\xFF\xE0"), "JPEG"},
      {png_signature, "PNG"},
      {Head(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDX", 16)), ""},  // the whole 16 must match
      {Head("GIF87a"), "GIF"},
      {Head("GIF89a"), "GIF"},
      {Head(std::string("II*\0", 4)), "TIFF"},
      {Head(std::string("MM\0*", 4)), "TIFF"},
      {Head("BM"), "BMP"},
      {Head("\x0A\x05"), "PCX"},
      {Head("<svg xmlns"), "SVG"},
      {Head(std::string("8BPS\0\x01\0\0\0\0\0\0\0", 13)), "PSD"},
      {Head("FWS"), "SWF"},
      {Head(std::string("\xD7\xCD\xC6\x9A\0\0", 6)), "WMF"},
      {Head(std::string("\x01\0\0\0", 4)), "EMF"},
      {Head("\xC5\xD0\xD3\xC6"), "EPS"},
      {Head(std::string("\0\0\x02\0\0", 5)), "TGA"},
      {Head(std::string("\0\0\x10\0\0", 5)), "TGA"},
      {Head(std::string("\0\0\x01\0", 4)), "ICO"},
      {Head(std::string("\0\0\x02\0\x01", 5)), "CUR"},  // TGA needs a fifth zero byte
      {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "WEBP"},
      {std::string("RIFF\x24\0\0\0ACONanih", 16), "ANI"},
      {std::string("FORM\0\0\0\x10ILBMBMHD", 16), "IFF"},
      {Head("plain text file!"), ""},
  };
  for (const Case& c : cases) {
    // Every case must be exactly 16 bytes, so a mistyped literal fails here instead of showing up
    // as a wrong match.
    ASSERT_EQ(c.bytes.size(), 16u);
    EXPECT_EQ(ImageType(c.bytes), c.want) << testing::PrintToString(c.bytes);
  }
}

TEST(ImageTypeTest, NeedsSixteenBytesAndReadsNoFurther) {
  EXPECT_EQ(ImageType(""), "");
  // Ten bytes that start like a JPEG still give empty, because the length is checked before any
  // prefix.
  EXPECT_EQ(ImageType(std::string_view("\xFF\xD8\xFF\xE0\0\0\0\0\0\0", 10)), "");
  EXPECT_EQ(ImageType(std::string("\xFF\xD8\xFF", 3) + std::string(12, '\0')), "");  // 15 bytes
  // A head longer than 16 bytes is accepted, and the bytes past the sixteenth do not change the
  // result.
  EXPECT_EQ(ImageType(Head("\xFF\xD8\xFF") + "trailing data"), "JPEG");
}

// Each row pairs an extension with the type expected for it; the ".jpg", "..JpEg" and ".AMR" rows
// show that leading dots and case are ignored.
TEST(MimeTypeTest, KnownExtensionsIgnoringDotsAndCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"JPG", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {"..JpEg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"mp4", "video/mp4"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/x-wav"},
      {"amr", "audio/amr"},
      {".AMR", "audio/amr"},
      {"txt", "text/plain"},
      // The names sniffed pictures are uploaded under.
      {"tiff", "image/tiff"},
      {"pcx", "image/x-pcx"},
      {"svg", "image/svg+xml"},
      {"psd", "image/vnd.adobe.photoshop"},
      {"swf", "application/x-shockwave-flash"},
      {"wmf", "application/x-msmetafile"},
      {"emf", "image/x-emf"},
      {"eps", "application/postscript"},
      {"tga", "image/x-tga"},
      {"ico", "image/x-icon"},
      {"cur", "image/x-win-bitmap"},
      {"ani", "application/x-navi-animation"},
      {"iff", "image/x-iff"},
  };
  // The extension is streamed on failure so the failing row can be found.
  for (const auto& [extension, want] : cases) EXPECT_EQ(MimeType(extension), want) << extension;
}

TEST(MimeTypeTest, UnknownExtensionsAreOctetStream) {
  // "webp" is unknown to MimeType even though ImageType names WEBP; a lone dot, stray punctuation
  // or an inner space also makes an extension unknown.
  for (const char* extension : {"", ".", "*", "nosuchext", "webp", "jpg;", "jpg:image", "j pg"}) {
    EXPECT_EQ(MimeType(extension), "application/octet-stream") << extension;
  }
}

}  // namespace
}  // namespace ruda::support
