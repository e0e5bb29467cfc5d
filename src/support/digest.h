#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ruda::support {

// 32 lower-case hex digits.
std::string Md5Hex(std::string_view bytes);
// Standard Base64 (RFC 4648 alphabet, "=" padding), no line breaks.
std::string Base64Encode(std::string_view bytes);
// nullopt when the text is not valid Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace ruda::support
