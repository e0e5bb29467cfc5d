#include "onebot/address.h"

#include <algorithm>
#include <charconv>

namespace ruda::onebot {

std::optional<Address> ParseAddress(std::string_view text,
                                    const std::vector<std::string_view>& allowed,
                                    std::string& error) {
  const auto fail = [&error, text](std::string_view why) -> std::optional<Address> {
    error = "the address \"" + std::string(text) + "\" " + std::string(why);
    return std::nullopt;
  };
  Address address;
  address.text = std::string(text);
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return fail("has no scheme");
  address.scheme = std::string(text.substr(0, colon));
  std::ranges::transform(address.scheme, address.scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::ranges::find(allowed, address.scheme) == allowed.end()) {
    return fail("has an unsupported scheme");
  }
  std::string_view rest = text.substr(colon + 3);
  const std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  address.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (address.target.front() == '?') address.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return fail("carries a user name");
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("has an unclosed [");
    address.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return fail("has text after the host");
    if (!after.empty()) port = after.substr(1);
  } else {
    const std::size_t sep = authority.rfind(':');
    address.host = std::string(authority.substr(0, sep));
    if (sep != std::string_view::npos) port = authority.substr(sep + 1);
  }
  if (address.host.empty()) return fail("has no host");
  if (address.target.find_first_of(" \r\n\t") != std::string::npos ||
      address.host.find_first_of(" \r\n\t/") != std::string::npos) {
    return fail("has white space in it");
  }
  const bool secure = address.scheme == "wss" || address.scheme == "https";
  address.port = secure ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail("has a bad port");
    }
    address.port = static_cast<std::uint16_t>(value);
  }
  return address;
}

}  // namespace ruda::onebot
