#include "support/file_reach.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "temp_dir.h"

namespace ruda::support {
namespace {

namespace fs = std::filesystem;

// A plug-in's folder (with a subfolder) and, beside it, a folder with a secret it must not reach;
// "reach2" shares the folder's name as a prefix.
class FileReachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const char* folder : {"reach/sub", "outside", "reach2"}) {
      fs::create_directories(dir_.path() / folder);
    }
    Write("reach/pic.png", "inside");
    Write("reach/sub/voice.silk", "deeper");
    Write("outside/user.json", "secret");
    Write("reach2/user.json", "secret");
    fs::create_symlink(dir_.path() / "outside/user.json", dir_.path() / "reach/link_out");
    fs::create_symlink(dir_.path() / "reach/pic.png", dir_.path() / "reach/link_in");
    fs::create_directory_symlink(dir_.path() / "outside", dir_.path() / "reach/folder_out");
    ASSERT_EQ(::mkfifo((dir_.path() / "reach/pipe").c_str(), 0600), 0);
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }
  std::string Name(const std::string& relative) const { return (dir_.path() / relative).string(); }

  test_support::TempDir dir_;
};

TEST_F(FileReachTest, ReadsAndDeletesOnlyRegularFilesInsideItsFolders) {
  const FileReach reach({dir_.path() / "reach", dir_.path() / "missing_folder"});
  ASSERT_EQ(reach.folders().size(), 1u);  // a folder that does not exist matches nothing
  struct Case {
    std::string name;
    std::string bytes;  // "" when nothing may be read
    bool refused;       // outside the reach (a missing file is merely unreadable)
    std::string stays;  // the file the delete flag must leave in place ("" when it may go)
  };
  const std::vector<Case> cases = {
      {"reach/sub/voice.silk", "deeper", false, ""},
      {"outside/user.json", "", true, "outside/user.json"},
      {"reach/../outside/user.json", "", true, "outside/user.json"},
      {"reach/sub/../../outside/user.json", "", true, "outside/user.json"},
      {"reach2/user.json", "", true, "reach2/user.json"},
      {"reach/link_out", "", true, "outside/user.json"},
      {"reach/folder_out/user.json", "", true, "outside/user.json"},
      {"reach/sub", "", true, "reach/sub"},
      {"reach/pipe", "", true, "reach/pipe"},  // refused at once, never opened for reading
      {"reach/none.png", "", false, ""},
  };
  for (const Case& c : cases) {
    const ReachRead read = reach.Read(Name(c.name), true);
    EXPECT_EQ(read.bytes.value_or(""), c.bytes) << c.name;
    EXPECT_EQ(read.bytes.has_value(), !c.bytes.empty()) << c.name;
    EXPECT_EQ(read.refused, c.refused) << c.name;
    EXPECT_EQ(read.reason.empty(), read.bytes.has_value()) << c.name;
    if (!c.stays.empty()) {
      EXPECT_TRUE(fs::exists(dir_.path() / c.stays)) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "reach/sub/voice.silk"));
  EXPECT_EQ(reach.Read("", false).bytes, std::nullopt);
}

// A link inside that leads to a file inside is followed; the delete removes the file that was
// read, never a name elsewhere.
TEST_F(FileReachTest, ALinkInsideReadsItsTargetAndTheDeleteRemovesWhatWasRead) {
  const FileReach reach({dir_.path() / "reach"});
  const ReachRead kept = reach.Read(Name("reach/link_in"), false);
  EXPECT_EQ(kept.bytes, "inside");
  EXPECT_TRUE(fs::exists(dir_.path() / "reach/pic.png"));
  const ReachRead read = reach.Read(Name("reach/link_in"), true);
  EXPECT_EQ(read.bytes, "inside");
  EXPECT_FALSE(fs::exists(dir_.path() / "reach/pic.png"));
}

// The folders are compared as the kernel resolves them, so a reach given through a link still
// covers its files.
TEST_F(FileReachTest, AFolderGivenThroughALinkCoversItsFiles) {
  fs::create_directory_symlink(dir_.path() / "reach", dir_.path() / "alias");
  const FileReach reach({dir_.path() / "alias"});
  EXPECT_EQ(reach.Read(Name("reach/pic.png"), false).bytes, "inside");
  EXPECT_EQ(reach.Read(Name("alias/pic.png"), false).bytes, "inside");
  EXPECT_TRUE(reach.Read(Name("alias/link_out"), false).refused);
}

}  // namespace
}  // namespace ruda::support
