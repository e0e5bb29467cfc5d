#include "openapi/file_type.h"

#include <gtest/gtest.h>

#include <string>

namespace ruda::openapi {
namespace {

std::string Bytes(std::string head) {
  head.resize(16, '\x11');
  return head;
}

TEST(FileTypeTest, FirstMatchingSignatureInOrder) {
  struct Case {
    std::string bytes;
    std::string_view name, mime;
  };
  const Case cases[] = {
      {Bytes("\xFF\xD8\xFF\xE0"), "JPEG", "image/jpeg"},
      {std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "PNG", "image/png"},
      {Bytes("GIF89a"), "GIF", "image/gif"},
      {Bytes(std::string("MM\0*", 4)), "TIFF", "image/tiff"},
      {Bytes("FWS"), "SWF", "application/x-shockwave-flash"},
      // Both are RIFF: "WEBP" at bytes 9 to 12 makes a WEBP, without a MIME type of its own.
      {Bytes(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "WEBP", "application/octet-stream"},
      {Bytes(std::string("RIFF\x10\0\0\0ACON", 12)), "ANI", "application/x-navi-animation"},
      {Bytes(std::string("\0\0\x02\0\0", 5)), "TGA", "image/x-tga"},
      {Bytes(std::string("\0\0\x02\0\x01", 5)), "CUR", "image/x-win-bitmap"},
      {Bytes("ftypisom"), "", "application/octet-stream"},
      // Fifteen bytes of a PNG are too few to tell.
      {std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHD", 15), "", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileType type = SniffFileType(c.bytes);
    EXPECT_EQ(type.name, c.name);
    EXPECT_EQ(type.mime, c.mime);
  }
}

}  // namespace
}  // namespace ruda::openapi
