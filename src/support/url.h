// Texts placed in a URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ruda::support {

// Every byte but ASCII letters, digits, "-", "_" and "~" as %XX. "." is encoded too, so that an id
// of "." or ".." cannot name another path; in a query value "%2E" means the same as ".".
std::string PercentEncode(std::string_view text);

// The host and the port text of an address's authority: "host", "host:port", "[v6]" or
// "[v6]:port" (the host without its brackets; has_port when a ":" follows the host, even with
// nothing after it). nullopt, with why set when given, for an unclosed "[" or text after "]" that
// is not ":port". The host is not checked: each kind of address has its own rules.
struct HostPortText {
  std::string_view host;
  std::string_view port;
  bool has_port = false;
};
std::optional<HostPortText> SplitHostPort(std::string_view authority,
                                          std::string_view* why = nullptr);

// 1 to 65535 in at most five decimal digits; nullopt for anything else (an empty text too).
std::optional<std::uint16_t> PortNumber(std::string_view text);

}  // namespace ruda::support
