// The UTF-8 check and what depends on it, apart from the GBK conversions in text.cc: it is the one
// part of the text functions that needs simdjson, and the process of an isolated plug-in, which
// converts texts but checks none, links no JSON library.

#include <simdjson.h>

#include <string>
#include <string_view>

#include "support/text.h"

namespace ruda::support {

// Every received text frame is checked: the vectorised check is several times faster than walking
// the characters.
bool IsValidUtf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

std::string FileTextToUtf8(std::string_view bytes) {
  if (IsValidUtf8(bytes)) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
  }
  return GbkToUtf8(bytes);
}

}  // namespace ruda::support
