// ruda without --headless hands over to ruda-desktop beside it, or says what to install.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "program.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;

// A copy of ruda alone in a folder of its own, and a run directory.
class DesktopLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(run_dir_);
    fs::copy_file(ProgramPath(), ruda_);
  }

  TempRunDir dir_;
  const fs::path ruda_ = dir_.path() / "bin" / "ruda";
  const fs::path run_dir_ = dir_.path() / "run";
};

TEST_F(DesktopLaunchTest, WithoutTheDesktopSaysWhatToInstall) {
  const CommandResult result = RunProgram(ruda_, {"--dir", run_dir_.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("ruda-desktop"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("--headless"), std::string::npos) << result.err;
  EXPECT_TRUE(result.out.empty()) << result.out;
}

TEST_F(DesktopLaunchTest, HandsEveryArgumentToTheDesktopBesideIt) {
  const fs::path desktop = dir_.path() / "bin" / "ruda-desktop";
  std::ofstream(desktop) << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\"\nexit 7\n";
  ::chmod(desktop.c_str(), 0755);
  const CommandResult result = RunProgram(ruda_, {"--dir", run_dir_.string(), "--debug"});
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.out, desktop.string() + "|--dir|" + run_dir_.string() + "|--debug|");
}

}  // namespace
}  // namespace ruda::testing
