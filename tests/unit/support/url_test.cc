/*
 * Checks SplitHostPort, which splits an authority into a host and an optional port, and
 * PortNumber, which reads a port. Each table case gives the expected parts or, for an authority
 * that is refused, the reason written through the out-parameter.
 */
#include "support/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ruda::support {
namespace {

TEST(SplitHostPortTest, NamesAddressesAndBracketedHostsWithAndWithoutPorts) {
  struct Case {
    std::string_view authority;
    bool ok;
    std::string_view host;
    bool has_port;
    std::string_view port;
    std::string_view why;
  };
  // Without brackets only the first colon divides host from port, so "a:b:c" gives port "b:c",
  // which PortNumber would then refuse.
  const Case cases[] = {
      {"example.com", true, "example.com", false, "", ""},
      {"example.com:8080", true, "example.com", true, "8080", ""},
      {"example.com:", true, "example.com", true, "", ""},  // callers decide about an empty port
      {"127.0.0.1:6700", true, "127.0.0.1", true, "6700", ""},
      {"[::1]", true, "::1", false, "", ""},
      {"[::1]:6700", true, "::1", true, "6700", ""},
      {"a:b:c", true, "a", true, "b:c", ""},  // a bare IPv6 host is no host: its port is bad
      {"[::1", false, "", false, "", "has an unclosed ["},
      {"[::1]x", false, "", false, "", "has text after the host"},
      {"", true, "", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view why;
    const auto split = SplitHostPort(c.authority, &why);
    // ASSERT ends the test on a mismatch because the lines below dereference split.
    ASSERT_EQ(split.has_value(), c.ok) << c.authority;
    if (!c.ok) {
      EXPECT_EQ(why, c.why) << c.authority;
      continue;
    }
    EXPECT_EQ(split->host, c.host) << c.authority;
    EXPECT_EQ(split->has_port, c.has_port) << c.authority;
    EXPECT_EQ(split->port, c.port) << c.authority;
  }
}

TEST(PortNumberTest, OnlyOneTo65535InAtMostFiveDigits) {
  EXPECT_EQ(PortNumber("1"), 1);
  EXPECT_EQ(PortNumber("65535"), 65535);
  // Leading zeros are allowed within five digits; "000080" has six, so it is refused even though
  // its value is 80.
  EXPECT_EQ(PortNumber("08080"), 8080);
  for (std::string_view bad : {"", "0", "65536", "000080", "99999", "80a", "-1", "+80", " 80"}) {
    EXPECT_FALSE(PortNumber(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ruda::support
