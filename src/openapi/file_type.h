#pragma once

// The type of a file handed over for image hosting, told by its first bytes, and its MIME type.
//
// Any thread; pure.

#include <string_view>

namespace ruda::openapi {

struct FileType {
  std::string_view name;  // "PNG", "WEBP", …; empty when the bytes match no known type
  std::string_view mime;  // "application/octet-stream" for an unknown type or one without MIME
};

// Sniffs the first 16 bytes; a file shorter than 16 bytes has no type.
FileType SniffFileType(std::string_view bytes);

}  // namespace ruda::openapi
