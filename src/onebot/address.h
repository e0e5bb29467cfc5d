#pragma once

// The addresses the reverse clients and the event poster reach: "ws://HOST[:PORT][/PATH]",
// "http://…" (and their secure forms, which this build does not speak). A host may be a name, an
// IPv4 address or a bracketed IPv6 address. Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruda::onebot {

struct Address {
  std::string scheme;  // "ws", "wss", "http" or "https"
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  std::string text;    // the address as configured, for logs and the status view
};

// nullopt with the reason in error when text is no address of one of the schemes in allowed.
std::optional<Address> ParseAddress(std::string_view text,
                                    const std::vector<std::string_view>& allowed,
                                    std::string& error);

}  // namespace ruda::onebot
