/*
 * Splits a configured address into scheme, host, port and target, or fails with a reason naming
 * the address. It checks the scheme against the caller's list and leaves host and port splitting
 * to support::SplitHostPort and support::PortNumber.
 */
#include "onebot/address.h"

#include <algorithm>

#include "support/url.h"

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
  std::string_view why;
  const std::optional<support::HostPortText> split = support::SplitHostPort(authority, &why);
  if (!split) return fail(why);
  address.host = std::string(split->host);
  if (address.host.empty()) return fail("has no host");
  if (address.target.find_first_of(" \r\n\t") != std::string::npos ||
      address.host.find_first_of(" \r\n\t/") != std::string::npos) {
    return fail("has white space in it");
  }
  const bool secure = address.scheme == "wss" || address.scheme == "https";
  address.port = secure ? 443 : 80;
  if (!split->port.empty()) {
    const std::optional<std::uint16_t> port = support::PortNumber(split->port);
    if (!port) return fail("has a bad port");
    address.port = *port;
  }
  return address;
}

}  // namespace ruda::onebot
