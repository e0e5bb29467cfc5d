#include "bus/redis.h"

#include <gtest/gtest.h>

namespace ruda::bus {
namespace {

TEST(BusAddressTest, ParsesTheFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    std::uint16_t port;
    std::string prefix;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/shop", true, "127.0.0.1", 6380, "shop"},
      {"redis://redis.local", true, "redis.local", 6379, "ruda"},
      {"redis://h:7000/", true, "h", 7000, "ruda"},
      {"redis://[::1]:7001/a.b-c_d", true, "::1", 7001, "a.b-c_d"},
      {"http://h:1/x", false, "", 0, ""},
      {"redis://:6379", false, "", 0, ""},
      {"redis://h:0", false, "", 0, ""},
      {"redis://h:70000", false, "", 0, ""},
      {"redis://h:12x", false, "", 0, ""},
      {"redis://h/a b", false, "", 0, ""},  // a key prefix must not hold spaces…
      {"redis://h/a:b", false, "", 0, ""},  // …nor the separator of the key names
      {"redis://h/a/b", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto address = ParseAddress(c.text, &error);
    ASSERT_EQ(address.has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->prefix, c.prefix);
    // As status shows it: read back, the same address.
    const auto again = ParseAddress(AddressText(*address), &error);
    ASSERT_TRUE(again.has_value()) << AddressText(*address);
    EXPECT_EQ(again->host, c.host);
    EXPECT_EQ(again->port, c.port);
    EXPECT_EQ(again->prefix, c.prefix);
  }
}

TEST(BusAddressTest, AnUnreachableRedisIsAFailedCommandNotAHang) {
  // Port 1 on loopback: nothing listens there.
  Connection connection(Address{"127.0.0.1", 1, "x"}, std::chrono::milliseconds(500));
  EXPECT_EQ(connection.Command({"PING"}), nullptr);
  EXPECT_FALSE(connection.error().empty());
  EXPECT_FALSE(connection.connected());
}

}  // namespace
}  // namespace ruda::bus
