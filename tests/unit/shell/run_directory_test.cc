/*
 * Tests how ChooseRunDirectory picks a run directory from a RunDirectorySources record, how
 * InBuildTree finds a build tree, and how WriteServiceDefaults fills the settings file. The
 * priority test copies one base record into each case and adds only the sources that should lose
 * to the one being tested, so each case proves one step of the order. It also checks `named`,
 * which is set only when the path came from --dir or RUDA_DIR. The service test uses two RunPaths:
 * one whose folder was never created, and one with a value the operator has already set.
 */
#include "shell/run_directory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/ini.h"
#include "support/settings.h"
#include "temp_dir.h"

namespace ruda::shell {
namespace {

// Which source wins, in order: --dir, RUDA_DIR, a build tree, the service user, XDG, HOME.
TEST(RunDirectoryTest, TheFirstSourceThatSaysSomethingWins) {
  // The base gives every case a program folder and a HOME, the two lowest fallbacks; only the
  // "nothing" case removes HOME.
  RunDirectorySources base;
  base.program = "/opt/x/bin";
  base.home = "/home/u";
  const struct {
    const char* what;
    RunDirectorySources sources;
    std::filesystem::path expected;
    bool named;
  } cases[] = {
      {"--dir",
       [&] {
         auto s = base;
         // The doubled slash proves the option is normalised: "/d//x/" comes back as "/d/x/", with
         // the trailing slash kept.
         s.dir_option = "/d//x/";
         s.dir_variable = "/e";
         s.in_build_tree = true;
         return s;
       }(),
       "/d/x/", true},
      {"RUDA_DIR",
       [&] {
         auto s = base;
         s.dir_variable = "/e";
         s.in_build_tree = true;
         // service_user is set here only to show that RUDA_DIR still beats it.
         s.service_user = true;
         return s;
       }(),
       "/e", true},
      {"build tree",
       [&] {
         auto s = base;
         s.in_build_tree = true;
         // A build tree beats the service user, and the result is the program folder itself.
         s.service_user = true;
         return s;
       }(),
       "/opt/x/bin", false},
      {"service user",
       [&] {
         auto s = base;
         s.service_user = true;
         // An XDG value is present to show that the service user beats it with the fixed
         // "/var/lib/ruda".
         s.xdg_data_home = "/x";
         return s;
       }(),
       "/var/lib/ruda", false},
      {"XDG",
       [&] {
         auto s = base;
         // "ruda" is appended to the XDG folder: "/x/data" gives "/x/data/ruda".
         s.xdg_data_home = "/x/data";
         return s;
       }(),
       "/x/data/ruda", false},
      {"relative XDG ignored",
       [&] {
         auto s = base;
         // A relative XDG value is skipped as if it were unset, so HOME decides.
         s.xdg_data_home = "data";
         return s;
       }(),
       "/home/u/.local/share/ruda", false},
      {"HOME", base, "/home/u/.local/share/ruda", false},
      {"nothing",
       [&] {
         auto s = base;
         // With no HOME and no other source, the choice falls back to the program folder.
         s.home.clear();
         return s;
       }(),
       "/opt/x/bin", false},
  };
  for (const auto& c : cases) {
    const RunDirectory chosen = ChooseRunDirectory(c.sources);
    EXPECT_EQ(chosen.path, c.expected) << c.what;
    EXPECT_EQ(chosen.named, c.named) << c.what;
  }
}

TEST(RunDirectoryTest, ARelativeDirIsMadeAbsolute) {
  RunDirectorySources sources;
  // Only absoluteness and the last component are checked, because the prefix added to a relative
  // path is not fixed by the test.
  sources.dir_option = "some/where";
  const RunDirectory chosen = ChooseRunDirectory(sources);
  EXPECT_TRUE(chosen.path.is_absolute());
  EXPECT_EQ(chosen.path.filename(), "where");
}

TEST(RunDirectoryTest, ABuildTreeIsKnownByTheCMakeCacheAtOrAboveTheExecutable) {
  test_support::TempDir dir;
  const auto build = dir.path() / "build";
  std::filesystem::create_directories(build / "src" / "app");
  std::filesystem::create_directories(dir.path() / "usr" / "bin");
  // No CMakeCache.txt exists yet, so the same folder is not a build tree.
  EXPECT_FALSE(InBuildTree(build / "src" / "app"));
  std::ofstream(build / "CMakeCache.txt") << "# cache\n";
  EXPECT_TRUE(InBuildTree(build / "src" / "app"));
  // The cache may sit in the executable's own folder, not only in one above it.
  EXPECT_TRUE(InBuildTree(build));
  // A sibling tree under the same temporary root has no cache at or above it.
  EXPECT_FALSE(InBuildTree(dir.path() / "usr" / "bin"));
  // An empty path and a relative path are both refused rather than searched.
  EXPECT_FALSE(InBuildTree(""));
  EXPECT_FALSE(InBuildTree("relative/bin"));
}

// Both switches "开启" where the file has no value (a first start, the folder not yet there
// included); a value the operator wrote stays, "关闭" too.
TEST(RunDirectoryTest, ServiceDefaultsFillOnlyWhatTheFileLacks) {
  test_support::TempDir dir;
  const RunPaths fresh(dir.path() / "fresh");
  const support::Settings fresh_settings(fresh.settings);
  ASSERT_TRUE(WriteServiceDefaults(fresh_settings));
  EXPECT_EQ(fresh_settings.Get("自动登录"), "开启");
  EXPECT_EQ(fresh_settings.Get("掉线重启"), "开启");

  const RunPaths kept(dir.path() / "kept");
  // The folder is created here so that Set can store the operator's value before the defaults run.
  std::filesystem::create_directories(kept.main);
  const support::Settings kept_settings(kept.settings);
  ASSERT_TRUE(kept_settings.Set("掉线重启", "关闭"));
  ASSERT_TRUE(WriteServiceDefaults(kept_settings));
  EXPECT_EQ(kept_settings.Get("自动登录"), "开启");
  EXPECT_EQ(kept_settings.Get("掉线重启"), "关闭");
}

}  // namespace
}  // namespace ruda::shell
