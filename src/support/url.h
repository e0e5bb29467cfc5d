// Texts placed in a URL.
#pragma once

#include <string>
#include <string_view>

namespace ruda::support {

// Every byte but ASCII letters, digits, "-", "_" and "~" as %XX. "." is encoded too, so that an id
// of "." or ".." cannot name another path; in a query value "%2E" means the same as ".".
std::string PercentEncode(std::string_view text);

}  // namespace ruda::support
