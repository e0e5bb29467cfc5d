/*
 * Checks SettingTable, the list of known keys with their section, default, description and secret
 * flag, and the lookups over it. Setting finds an entry by id, FindSetting by section and key, and
 * FindSettingInAnySection by key alone, while SettingAccepts validates a value for an entry.
 */
#include "support/setting_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/strings.h"

namespace ruda::support {
namespace {

TEST(SettingTableTest, EveryKeyOnceEachDefaultAcceptedAndFoundWithoutRegardToCase) {
  // Pairs are stored lowercased, so two entries differing only in ASCII case count as duplicates.
  std::set<std::pair<std::string, std::string>> seen;
  for (const SettingEntry& entry : SettingTable()) {
    EXPECT_TRUE(seen.emplace(ToLowerAscii(entry.section), ToLowerAscii(entry.key)).second)
        << entry.section << "/" << entry.key;
    // A fresh directory must pass its own check.
    EXPECT_TRUE(SettingAccepts(entry, entry.default_value)) << entry.key;
    EXPECT_FALSE(entry.description.empty()) << entry.key;
    // Setting(id) must return the table's own entry, compared by address.
    EXPECT_EQ(&Setting(entry.id), &entry) << entry.key;
    EXPECT_EQ(FindSetting(ToLowerAscii(entry.section), entry.key), &entry) << entry.key;
  }
  // The section name matches regardless of case; the key here is not ASCII.
  EXPECT_EQ(FindSetting("SETTING", "日志清理")->default_value, "500");
  EXPECT_EQ(FindSetting("endpoints", "OpenAPI")->id, SettingId::kOpenApi);
  // Lookups are scoped to their section: openapi lives in endpoints, so the setting section does
  // not find it.
  EXPECT_EQ(FindSetting("setting", "openapi"), nullptr);
  EXPECT_EQ(FindSetting("setting", "unknown"), nullptr);
  // Without a section the key is found in whichever section holds it, again ignoring case.
  EXPECT_EQ(FindSettingInAnySection("OPENAPI")->section, kEndpointSection);
  EXPECT_EQ(FindSettingInAnySection("unknown"), nullptr);
  EXPECT_TRUE(IsSettingSection("Bus"));
  EXPECT_FALSE(IsSettingSection("plugins"));
  // Sections are listed in this fixed order, joined by a comma and a space; plugins is not among
  // them.
  EXPECT_EQ(SettingSectionList(), "setting, endpoints, webhook, bus, store, service, onebot");
}

// The values the readers rely on: the switches read as on only for 开启, the relay defaults.
TEST(SettingTableTest, DefaultsTheReadersRelyOn) {
  EXPECT_EQ(Setting(SettingId::kAutoLogin).default_value, kSwitchOff);
  EXPECT_EQ(Setting(SettingId::kRelogin).default_value, kSwitchOff);
  EXPECT_EQ(Setting(SettingId::kReloadProtection).default_value, kSwitchOn);
  EXPECT_EQ(Setting(SettingId::kRelayScheme).default_value, "0");
  EXPECT_EQ(Setting(SettingId::kCustomRelay).default_value, "");
  // The bus password is flagged secret.
  EXPECT_TRUE(Setting(SettingId::kBusPassword).secret);
}

// The OneBot keys: address lists split at commas, the two message formats, secrets kept off the
// command line.
TEST(SettingTableTest, OneBotKeys) {
  struct Case {
    SettingId id;
    std::string_view value;
    bool accepted;
  };
  // Lists split at commas, and a space after a comma is allowed, but an empty item from ",," or a
  // trailing comma is refused. Reverse addresses need ws or wss, post addresses need http or
  // https, and an inner space fails. The message format is case-sensitive and must not be empty,
  // and a heartbeat of 0 is refused.
  const Case cases[] = {
      {SettingId::kOneBotReverse, "ws://127.0.0.1:8080/onebot/v11/ws", true},
      {SettingId::kOneBotReverse, "ws://a:1/ws, wss://b/ws", true},
      {SettingId::kOneBotReverse, "ws://a:1/ws,,ws://b", false},
      {SettingId::kOneBotReverse, "ws://a/ws,", false},
      {SettingId::kOneBotReverse, "http://a/", false},
      {SettingId::kOneBotPost, "http://127.0.0.1:5700/,https://x.example/post", true},
      {SettingId::kOneBotPost, "ws://a/", false},
      {SettingId::kOneBotPost, "http://a b/", false},
      {SettingId::kOneBotMessageFormat, "array", true},
      {SettingId::kOneBotMessageFormat, "Array", false},
      {SettingId::kOneBotMessageFormat, "", false},
      {SettingId::kOneBotHeartbeat, "0", false},
      {SettingId::kOneBotListen, "127.0.0.1:6700", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingAccepts(Setting(c.id), c.value), c.accepted)
        << Setting(c.id).key << "=" << c.value;
  }
  EXPECT_TRUE(Setting(SettingId::kOneBotAccessToken).secret);
  EXPECT_TRUE(Setting(SettingId::kOneBotSecret).secret);
  EXPECT_EQ(Setting(SettingId::kOneBotHeartbeat).default_value, "5000");
}

}  // namespace
}  // namespace ruda::support
