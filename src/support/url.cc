/*
 * Builds and takes apart URL text: percent-encodes bytes outside a small unreserved set, splits an
 * authority into host and port text, and reads a port number. SplitHostPort returns views into the
 * caller's string, so the authority must outlive the result.
 */
#include "support/url.h"

namespace ruda::support {

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '~') {
      out += c;
    } else {
      // Each other byte becomes three characters, its high nibble then its low one: a space (0x20)
      // gives "%20" and byte 0xE4 gives "%E4".
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::optional<HostPortText> SplitHostPort(std::string_view authority, std::string_view* why) {
  const auto fail = [why](std::string_view reason) -> std::optional<HostPortText> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  HostPortText out;
  std::string_view after;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("has an unclosed [");
    // For "[::1]:80", close is 4, so host is "::1" and after is ":80".
    out.host = authority.substr(1, close - 1);
    after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return fail("has text after the host");
  } else {
    // Without brackets the first colon splits: "a:b:c" gives host "a" and port "b:c", which
    // PortNumber then turns down.
    const std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) after = authority.substr(colon);
  }
  if (!after.empty()) {
    out.has_port = true;
    out.port = after.substr(1);
  }
  return out;
}

std::optional<std::uint16_t> PortNumber(std::string_view text) {
  // Five digits keep value under 100000, so the unsigned sum cannot overflow; "08080" reads as
  // 8080.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace ruda::support
