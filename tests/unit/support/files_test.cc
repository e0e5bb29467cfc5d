/*
 * Tests the file helpers EnsureDirectory, IsDirectory, WriteFileAtomic, ReadFileBytes, RemoveTree
 * and PathFromStored. Each test gets a fresh temporary folder; Entries lists that folder to prove
 * that no temporary file is left beside a written target. Failures come back as false or
 * std::nullopt, never as exceptions. A backslash in a path is read as a slash both when creating
 * folders and when converting stored paths.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace ruda::support {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  // An empty path would mean the temporary folder failed; stopping here keeps later paths such as
  // dir_ / "x" from landing in the working directory.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  static void Touch(const fs::path& file, const std::string& text = "x") {
    std::ofstream(file, std::ios::binary) << text;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // directory_iterator gives no fixed order, so callers compare Entries only when it holds one
    // name or compare only its size.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  test_support::TempDir temp_{"ruda_files_"};
  // Members are built in declaration order, so temp_ already exists when dir_ copies its path;
  // swapping the two lines would read temp_ before it is constructed.
  fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, EnsureDirectoryCreatesEveryLevelReadingBackslashAsSlash) {
  // "x\\y/z" is read as three levels, x, y and z, because the backslash counts as a separator.
  EXPECT_TRUE(EnsureDirectory(dir_.string() + "/x\\y/z"));
  EXPECT_TRUE(IsDirectory(dir_ / "x"));
  EXPECT_TRUE(IsDirectory(dir_ / "x" / "y"));
  EXPECT_TRUE(IsDirectory(dir_ / "x" / "y" / "z"));
  EXPECT_FALSE(fs::exists(dir_ / "x\\y"));

  EXPECT_TRUE(EnsureDirectory(dir_ / "x" / "y"));  // already there
  // A trailing slash is accepted and names the same folder.
  EXPECT_TRUE(EnsureDirectory(dir_.string() + "/x/trailing/"));
  EXPECT_TRUE(IsDirectory(dir_ / "x" / "trailing"));

  Touch(dir_ / "file");
  // An existing regular file is not a directory, whether it is the target or a level in the middle
  // of the path.
  EXPECT_FALSE(EnsureDirectory(dir_ / "file"));
  EXPECT_FALSE(EnsureDirectory(dir_ / "file" / "below"));
  // An empty path is refused rather than treated as the current folder.
  EXPECT_FALSE(EnsureDirectory(""));
}

TEST_F(FilesTest, IsDirectory) {
  Touch(dir_ / "file");
  EXPECT_TRUE(IsDirectory(dir_));
  EXPECT_FALSE(IsDirectory(dir_ / "file"));
  EXPECT_FALSE(IsDirectory(dir_ / "missing"));
  EXPECT_FALSE(IsDirectory(""));
}

TEST_F(FilesTest, AtomicWriteAndReadRoundTripBinaryBytes) {
  // The NUL, CR LF and 0xff bytes show that there is no text-mode translation and no cut at a NUL;
  // the length 6 is passed explicitly so the NUL is kept.
  std::string bytes("a\0b\r\n\xff", 6);
  bytes += std::string(200000, 'q');  // more than one read buffer
  const fs::path file = dir_ / "data.bin";
  ASSERT_TRUE(WriteFileAtomic(file, bytes));
  EXPECT_EQ(ReadFileBytes(file), bytes);

  ASSERT_TRUE(WriteFileAtomic(file, "short"));  // replaces, never appends
  EXPECT_EQ(ReadFileBytes(file), "short");
  // Empty content reads back as an empty string, not as std::nullopt.
  ASSERT_TRUE(WriteFileAtomic(file, ""));
  EXPECT_EQ(ReadFileBytes(file), "");
  // Only the target is left: no temporary files beside it.
  EXPECT_EQ(Entries(), std::vector<std::string>{"data.bin"});
}

TEST_F(FilesTest, AtomicWriteAppliesTheModeWhateverTheUmask) {
  const fs::path file = dir_ / "secret";
  // A umask of 0077 would strip the group read bit, so getting 0640 proves the mode is set
  // explicitly.
  const mode_t old_umask = umask(0077);
  const bool written = WriteFileAtomic(
      file, "s", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The umask is restored before any ASSERT, so a failed check cannot leave it changed for later
  // tests.
  umask(old_umask);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Replacing a file with a narrower mode gives the new mode; the old file's 0640 is not kept.
  ASSERT_TRUE(WriteFileAtomic(file, "t", fs::perms::owner_read | fs::perms::owner_write));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, FailuresAreReportedNotThrown) {
  // A missing parent folder is not created.
  EXPECT_FALSE(WriteFileAtomic(dir_ / "missing" / "f", "x"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  fs::create_directory(dir_ / "sub");
  EXPECT_FALSE(WriteFileAtomic(dir_ / "sub", "x"));  // a directory is not replaced
  EXPECT_TRUE(IsDirectory(dir_ / "sub"));
  // Only "sub" remains in the folder.
  EXPECT_EQ(Entries().size(), 1u);  // the failed temporary file is gone

  EXPECT_EQ(ReadFileBytes(dir_ / "missing"), std::nullopt);
  // Reading a directory fails like reading a missing file.
  EXPECT_EQ(ReadFileBytes(dir_), std::nullopt);
}

TEST_F(FilesTest, RemoveTreeRemovesEverythingButFollowsNoLink) {
  ASSERT_TRUE(EnsureDirectory(dir_ / "tree" / "a" / "b"));
  Touch(dir_ / "tree" / "a" / "b" / "f");
  Touch(dir_ / "tree" / "top");
  ASSERT_TRUE(EnsureDirectory(dir_ / "outside"));
  Touch(dir_ / "outside" / "keep");
  // The link points outside the tree; RemoveTree must delete the link itself and leave
  // "outside/keep" in place.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "link");

  EXPECT_TRUE(RemoveTree(dir_ / "tree"));
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));

  Touch(dir_ / "single");
  // A plain file is removed too, and a path that never existed counts as success.
  EXPECT_TRUE(RemoveTree(dir_ / "single"));
  EXPECT_FALSE(fs::exists(dir_ / "single"));
  EXPECT_TRUE(RemoveTree(dir_ / "never-there"));
}

TEST(PathFromStoredTest, BackslashesBecomeSlashes) {
  // Only backslashes change; forward slashes pass through, and an empty string gives an empty
  // path.
  EXPECT_EQ(PathFromStored("plugin\\a.dll"), fs::path("plugin/a.dll"));
  EXPECT_EQ(PathFromStored("plugin_data\\x\\y.ini"), fs::path("plugin_data/x/y.ini"));
  EXPECT_EQ(PathFromStored("plugin/b.so"), fs::path("plugin/b.so"));
  EXPECT_EQ(PathFromStored(""), fs::path());
}

}  // namespace
}  // namespace ruda::support
