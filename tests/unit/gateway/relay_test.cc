/*
 * Tests how RelayAddress picks a relay address from the settings, how RelaySchemeNames builds the
 * scheme labels, and how ApplyRelayFailureRule reacts to a failed relay connection. Each test gets
 * a fixture that clears a temporary directory of its own, points a Settings object at
 * main/setting.ini inside it, and writes three relay endpoints into the endpoint section. Every
 * case therefore starts from a known file.
 */
#include "gateway/relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/settings.h"

namespace ruda::gateway {
namespace {

class RelayTest : public ::testing::Test {
 protected:
  // settings_ is built from the path FreshDir returns, so the directory exists before SetRelays
  // writes the first key.
  RelayTest() : settings_(FreshDir() / "main" / "setting.ini") { SetRelays(); }

  // The directory is named after the running test, so tests never share a settings file.
  // remove_all drops what an earlier run left, and creating main gives the settings file its
  // parent folder.
  static std::filesystem::path FreshDir() {
    const auto dir =
        std::filesystem::path(::testing::TempDir()) /
        ("relay_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "main");
    return dir;
  }
  // These are the three endpoints the scheme cases resolve to. Tests that blank or rename one of
  // them do so after this call.
  void SetRelays() {
    settings_.Set("relay_official", "wss://official.example/ws/", support::kEndpointSection);
    settings_.Set("relay_cloud1", "wss://cloud1.example/ws/", support::kEndpointSection);
    settings_.Set("relay_cloud2", "wss://cloud2.example/ws/", support::kEndpointSection);
  }

  support::Settings settings_;
};

TEST_F(RelayTest, SchemeSelectsTheRelayAddress) {
  struct Case {
    const char* scheme;  // nullptr: key absent
    const char* custom;  // nullptr: key absent
    std::string address;
  };
  const Case cases[] = {
      {nullptr, nullptr, "ws://127.0.0.1:8000/ws/"},
      {"0", "", "ws://127.0.0.1:8000/ws/"},
      {"0", "ws://relay.local:9000/ws/", "ws://relay.local:9000/ws/"},
      {"abc", "ws://relay.local:9000/ws/", "ws://relay.local:9000/ws/"},
      {"1", "ws://relay.local:9000/ws/", "wss://official.example/ws/"},
      {"2", nullptr, "wss://cloud1.example/ws/"},
      {"3", nullptr, "wss://cloud2.example/ws/"},
      {"7", nullptr, "wss://cloud2.example/ws/"},
      {"-1", nullptr, "wss://cloud2.example/ws/"},
  };
  for (const Case& c : cases) {
    // Deleting the file and rewriting the relays resets each case, so a scheme or custom key set
    // by the previous case cannot leak into the next.
    std::filesystem::remove(settings_.file());
    SetRelays();
    if (c.scheme != nullptr) settings_.Set(support::SettingId::kRelayScheme, c.scheme);
    if (c.custom != nullptr) settings_.Set(support::SettingId::kCustomRelay, c.custom);
    EXPECT_EQ(RelayAddress(settings_), c.address)
        << (c.scheme ? c.scheme : "-") << " " << (c.custom ? c.custom : "-");
  }
}

// An empty cloud1 endpoint gives an empty address for scheme 2 rather than any fallback.
TEST_F(RelayTest, UnconfiguredCloudRelayHasNoAddress) {
  settings_.Set(support::SettingId::kRelayScheme, "2");
  settings_.Set("relay_cloud1", "", support::kEndpointSection);
  EXPECT_EQ(RelayAddress(settings_), "");
}

// Only cloud1's label is overridden by a setting. The other three entries are the built-in labels,
// so an override changes just its own slot.
TEST_F(RelayTest, SchemeNamesComeFromTheSettings) {
  settings_.Set("relay_cloud1_name", "甲", support::kEndpointSection);
  const auto names = RelaySchemeNames(settings_);
  EXPECT_EQ(names[0], "使用自定义WebHook");
  EXPECT_EQ(names[1], "官方版WEBHOOK转发");
  EXPECT_EQ(names[2], "甲");
  EXPECT_EQ(names[3], "云转发二");
}

TEST_F(RelayTest, FailureRuleInformsWithoutCustomAddressElseOpensMainFolder) {
  // The first pass has no custom address. The second sets one and keeps it, because nothing resets
  // the settings between passes.
  for (const bool custom : {false, true}) {
    if (custom) settings_.Set(support::SettingId::kCustomRelay, "ws://relay.local/ws/");
    std::vector<std::string> told;
    int opened = 0;
    // The first hook records "title:text" for each message shown to the operator, and the second
    // counts how often the main folder is opened.
    ApplyRelayFailureRule(settings_,
                          {[&](std::string_view text, std::string_view title) {
                             told.push_back(std::string(title) + ":" + std::string(text));
                           },
                           [&] { ++opened; }});
    if (custom) {
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(opened, 1);
    } else {
      EXPECT_EQ(told, std::vector<std::string>{"登录失败:与WebHook服务器通讯失败"});
      EXPECT_EQ(opened, 0);
    }
  }
}

}  // namespace
}  // namespace ruda::gateway
