/*
 * Tests Settings, which reads and writes keys of an INI file and falls back to the SettingTable
 * defaults when a key or the whole file is missing. Get sees changes made by any other writer,
 * whether another Settings, WriteIniValue or an in-place edit, at its next call. GetRecent sees
 * writes made through Settings at once, and sees hand edits at once after Reload or soon without
 * it. Each test gets a fresh temporary run directory with a main subdirectory where setting.ini
 * goes; the file itself is not created up front.
 */
#include "support/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "support/ini.h"
#include "support/strings.h"
#include "temp_dir.h"

namespace ruda::support {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(run_dir_.empty());
    fs::create_directory(run_dir_ / "main");
    file_ = run_dir_ / "main" / "setting.ini";
  }

  // Rewrites the file in place (same inode), as an editor that does not rename would.
  void WriteInPlace(std::string_view text) {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << text;
  }

  test_support::TempDir temp_{"settings_test_"};
  // Declared after temp_ because members are initialised in declaration order; the other way
  // round, this would read the path of a TempDir not yet constructed.
  fs::path run_dir_ = temp_.path();
  fs::path file_;
};

TEST_F(SettingsTest, MissingFileReadsAsDefaults) {
  const Settings settings(file_);
  const struct {
    std::string_view section;
    std::string_view key;
    std::string_view value;
  } cases[] = {
      {kSettingSection, "自动登录", "关闭"},
      {kSettingSection, "掉线重启", "关闭"},
      {kSettingSection, "插件重载保护", "开启"},
      {kSettingSection, "日志清理", "500"},
      {kSettingSection, "webhook", ""},
      {kSettingSection, "使用WebHook的方案", "0"},
      {kSettingSection, "unknown", ""},
      {kEndpointSection, "openapi", "https://api.sgroup.qq.com/"},
      {kEndpointSection, "token", "https://bots.qq.com/app/getAppAccessToken"},
      {kEndpointSection, "avatar", "https://q.qlogo.cn"},
      {kEndpointSection, "version", ""},
      {kEndpointSection, "relay_cloud1_name", "云转发一"},
      {kEndpointSection, "relay_cloud2_name", "云转发二"},
      {kStoreSection, "secret_mask", "0x5A"},
  };
  // Keys unknown to the table read as empty.
  for (const auto& c : cases) EXPECT_EQ(settings.Get(c.key, c.section), c.value) << c.key;
  // Reading alone never creates the file.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SettingsTest, SetWritesTheFileAndOverridesTheDefault) {
  const Settings settings(file_);
  // Set stores the text as given; only a reader such as LeadingInteger interprets it, so "12abc"
  // gives 12.
  ASSERT_TRUE(settings.Set("日志清理", "12abc"));
  ASSERT_TRUE(settings.Set("openapi", "http://127.0.0.1:9/", kEndpointSection));
  EXPECT_EQ(settings.Get("日志清理"), "12abc");
  EXPECT_EQ(LeadingInteger(settings.Get("日志清理")), 12);
  // Key and section both match regardless of ASCII case.
  EXPECT_EQ(settings.Get("OPENAPI", "Endpoints"), "http://127.0.0.1:9/");
  EXPECT_EQ(settings.Get("自动登录"), "关闭");
  // Without a section, Set writes to the "setting" section of the file.
  EXPECT_EQ(ReadIniValue(file_, "setting", "日志清理", ""), "12abc");
  // A value containing a line break is refused.
  EXPECT_FALSE(settings.Set("webhook", "two\nlines"));
  // By id: the entry's section and key, the same file.
  EXPECT_EQ(settings.Get(SettingId::kLogCleanup), "12abc");
  EXPECT_EQ(settings.Get(SettingId::kOpenApi), "http://127.0.0.1:9/");
  EXPECT_FALSE(settings.IsOn(SettingId::kAutoLogin));
  EXPECT_TRUE(settings.IsOn(SettingId::kReloadProtection));
  // kSwitchOn is written as 开启, the text that IsOn reads as on.
  ASSERT_TRUE(settings.Set(SettingId::kAutoLogin, kSwitchOn));
  EXPECT_EQ(ReadIniValue(file_, "setting", "自动登录", ""), "开启");
  EXPECT_TRUE(settings.IsOn(SettingId::kAutoLogin));
}

TEST_F(SettingsTest, WriteDoesNotCreateTheDirectory) {
  const Settings settings(run_dir_ / "absent" / "setting.ini");
  // Set fails when the file's directory is missing, leaves no directory behind, and Get still
  // gives the default.
  EXPECT_FALSE(settings.Set("日志清理", "100"));
  EXPECT_EQ(settings.Get("日志清理"), "500");
  EXPECT_FALSE(fs::exists(run_dir_ / "absent"));
}

TEST_F(SettingsTest, SeesEveryOtherWriterAtTheNextRead) {
  const Settings settings(file_);
  const Settings other(file_);
  EXPECT_EQ(settings.Get("日志清理"), "500");

  ASSERT_TRUE(other.Set("日志清理", "600"));
  // A write through another Settings on the same file is seen by this one's next Get.
  EXPECT_EQ(settings.Get("日志清理"), "600");

  ASSERT_TRUE(WriteIniValue(file_, "setting", "日志清理", "700"));
  EXPECT_EQ(settings.Get("日志清理"), "700");

  // In-place rewrites of the same size right after a read: mtime may not even move.
  for (int i = 0; i < 50; ++i) {
    // 100 to 149 are all three digits, so every rewrite keeps the file the same size, and a change
    // cannot be spotted by size or mtime alone.
    const std::string value = std::to_string(100 + i);
    WriteInPlace("[setting]\n日志清理=" + value + "\n");
    ASSERT_EQ(settings.Get("日志清理"), value);
  }

  // A hand edit in UTF-8, then the file removed.
  WriteInPlace("[setting]\r\n自动登录=开启\r\n");
  // CRLF line endings are read too.
  EXPECT_EQ(settings.Get("自动登录"), "开启");
  // The key the edit left out falls back to its default.
  EXPECT_EQ(settings.Get("日志清理"), "500");
  fs::remove(file_);
  // Once the file is gone, every key reads as its default again.
  EXPECT_EQ(settings.Get("自动登录"), "关闭");
}

TEST_F(SettingsTest, RecentReadsSeeWritesAndReloadAtOnceAndHandEditsSoon) {
  const Settings settings(file_);
  const Settings other(file_);
  ASSERT_TRUE(other.Set("openapi", "http://a/", kEndpointSection));
  // A write through another Settings is seen by GetRecent at once.
  EXPECT_EQ(settings.GetRecent("openapi", kEndpointSection), "http://a/");
  ASSERT_TRUE(other.Set("openapi", "http://b/", kEndpointSection));
  EXPECT_EQ(settings.GetRecent("openapi", kEndpointSection), "http://b/");

  // Once the file is old enough to be trusted, a hand edit is seen after a Reload at once...
  const auto trusted = [&] {
    // Waiting 60 ms and then reading makes the file old enough to be trusted, which is the case
    // the edits that follow test.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(settings.GetRecent("openapi", kEndpointSection), "http://b/");
  };
  trusted();
  WriteInPlace("[endpoints]\nopenapi=http://c/\n");
  // Reload makes the next GetRecent reread the file at once.
  settings.Reload();
  EXPECT_EQ(settings.GetRecent("openapi", kEndpointSection), "http://c/");

  // ...and without one soon after.
  ASSERT_TRUE(other.Set("openapi", "http://b/", kEndpointSection));
  trusted();
  WriteInPlace("[endpoints]\nopenapi=http://d/\n");
  // Without Reload, the edit must show within Eventually's wait.
  EXPECT_TRUE(test_support::Eventually(
      [&] { return settings.GetRecent("openapi", kEndpointSection) == "http://d/"; }));
  EXPECT_EQ(settings.Get("openapi", kEndpointSection), "http://d/");
}

TEST_F(SettingsTest, ReadsAndWritesFromManyThreads) {
  const Settings settings(file_);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!stop) {
        // Even-numbered readers use Get and odd ones GetRecent, so both paths race the writes.
        const std::string value =
            t % 2 == 0 ? settings.Get("日志清理") : settings.GetRecent("日志清理");
        // Good reads are the default 500 or one of the written values 1000 to 1099; anything else,
        // such as a torn or empty read, counts as bad.
        if (value != "500" && (value.size() != 4 || value[0] != '1')) ++bad;
      }
    });
  }
  // Every write is seen by the next recent read at once, also where it replaces a file old enough
  // to be trusted unlooked (every tenth) and other threads are reading it meanwhile.
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::string value = std::to_string(1000 + i);
    ASSERT_TRUE(settings.Set("日志清理", value));
    ASSERT_EQ(settings.GetRecent("日志清理"), value);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
  // 1099 is the last write, 1000 + 99.
  EXPECT_EQ(settings.Get("日志清理"), "1099");
}

}  // namespace
}  // namespace ruda::support
