#include "bus/redis.h"

#include <gtest/gtest.h>

#include "redis_server.h"
#include "support/settings.h"
#include "temp_dir.h"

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
  // Defaults seen here: with no port the address gets 6379, and with no path or an empty one the
  // prefix is ruda. An IPv6 host is written in brackets and kept without them.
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
      // A password on the command line would show in the process list.
      {"redis://:hunter2@h:6379", false, "", 0, ""},
      {"redis://user:hunter2@h", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto address = ParseAddress(c.text, &error);
    ASSERT_EQ(address.has_value(), c.ok) << error;
    if (!c.ok) {
      // A refused text must always leave a reason in error.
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

// The half-second timeout bounds the connect. The command must then return null, record an error
// and leave the connection marked not connected.
TEST(BusAddressTest, AnUnreachableRedisIsAFailedCommandNotAHang) {
  // Port 1 on loopback: nothing listens there.
  Connection connection(Address{"127.0.0.1", 1, "x"}, std::chrono::milliseconds(500));
  EXPECT_EQ(connection.Command({"PING"}), nullptr);
  EXPECT_FALSE(connection.error().empty());
  EXPECT_FALSE(connection.connected());
}

TEST(BusAddressTest, ThePasswordComesFromTheSettingsAndIsSentWithAuth) {
  if (!test_support::RedisAvailable()) GTEST_SKIP() << "redis-server is not installed";
  test_support::RedisServer redis;
  {
    Connection admin(redis.address());
    // The password is set through a connection that closes at the end of this block, so every
    // later connection meets a server that requires it.
    ASSERT_EQ(TextOf(admin.Command({"CONFIG", "SET", "requirepass", "s3cret-pass"}).get()), "OK");
  }
  test_support::TempDir dir;
  support::Settings settings(dir.path() / "setting.ini");
  settings.Set(support::SettingId::kBusAddress, redis.url());
  std::string error;
  {
    const auto options = BusOptionsFromSettings(settings, {}, &error);
    ASSERT_TRUE(options) << error;
    Connection connection(options->address);
    const Reply reply = connection.Command({"PING"});
    // With no password in the settings the connection still opens, but the server answers PING
    // with an error reply starting NOAUTH.
    EXPECT_EQ(TextOf(reply.get()).substr(0, 6), "NOAUTH") << "without a password Redis refuses";
  }
  settings.Set(support::SettingId::kBusPassword, "wrong-pass");
  {
    const auto options = BusOptionsFromSettings(settings, {}, &error);
    Connection connection(options->address);
    // Ensure fails because the server refuses the AUTH. The error must keep the server's WRONGPASS
    // text but never echo the password that was sent.
    EXPECT_FALSE(connection.Ensure());
    EXPECT_NE(connection.error().find("WRONGPASS"), std::string::npos) << connection.error();
    EXPECT_EQ(connection.error().find("wrong-pass"), std::string::npos) << "never shown";
  }
  settings.Set(support::SettingId::kBusPassword, "s3cret-pass");
  const auto options = BusOptionsFromSettings(settings, {}, &error);
  ASSERT_TRUE(options) << error;
  // The password travels in the options and must not appear when the address is written as text.
  EXPECT_EQ(AddressText(options->address).find("s3cret"), std::string::npos);
  Connection connection(options->address);
  EXPECT_EQ(TextOf(connection.Command({"PING"}).get()), "PONG") << connection.error();
  Connection admin(options->address);
  admin.Command({"CONFIG", "SET", "requirepass", ""});  // so the server's stop needs no password
}

}  // namespace
}  // namespace ruda::bus
