/*
 * Exercises the account store on disk, building every store over one temporary directory with the
 * same secret codec (mask 0x5A, key "ruda-store-v1"). Tests go through Change, whose callback
 * receives a StoreEdit. They check the exact JSON bytes it writes, the owner-only file mode, and
 * that unparsable files are refused rather than rewritten. They check that records the edit leaves
 * alone are written back verbatim, and that separate stores working at once lose nothing. Follow
 * is checked to report only the accounts another store added or removed since this store last
 * looked.
 */
#include "accounts/account_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/bot_table.h"
#include "support/files.h"
#include "support/text.h"
#include "temp_dir.h"

namespace ruda::accounts {
namespace {

namespace fs = std::filesystem;

// temp_ is declared before store_, so the directory exists when store_ is built from it; swapping
// the two members would hand NewStore a path that is not yet set up.
class AccountStoreTest : public testing::Test {
 protected:
  AccountStore NewStore() const {
    return AccountStore(AccountStore::FileIn(temp_.path()), SecretCodec(0x5A, "ruda-store-v1"));
  }
  std::string FileBytes() const { return support::ReadFileBytes(store_.file()).value_or("<none>"); }
  // Creates the parent directories first, because a fresh store's folder may not exist yet.
  // Truncates so that shorter text fully replaces longer text.
  void WriteFile(std::string_view bytes) const {
    fs::create_directories(store_.file().parent_path());
    std::ofstream(store_.file(), std::ios::binary | std::ios::trunc) << bytes;
  }
  StoreResult Add(AccountStore& store, const StoredAccount& account) {
    return store.Change([&](StoreEdit& edit) { edit.Add(account); });
  }
  StoreResult Remove(AccountStore& store, std::string_view appid) {
    return store.Change([&](StoreEdit& edit) { edit.Remove(appid); });
  }

  test_support::TempDir temp_{"account_store_"};
  AccountStore store_ = NewStore();
};

TEST_F(AccountStoreTest, WritesCompactGbkJsonWithStringMembersInOrder) {
  // kDomainPublic and kKindWebSocket read back as 1 and 0, which become "type":"1" and
  // "gettype":"0". "ab" is masked byte by byte ('a'^0x5A=0x3B, 'b'^0x5A=0x38) and followed by the
  // tag, giving "3B38" + "75FB33EE1".
  ASSERT_EQ(Add(store_, {"1001", "ab", kDomainPublic, kKindWebSocket}), StoreResult::kDone);
  // An empty secret encodes to the tag alone. The UTF-8 appid is written to the file as the
  // multi-byte sequence seen in the expected bytes.
  ASSERT_EQ(Add(store_, {"机器人", "", kDomainPrivate, kKindWebHook}), StoreResult::kDone);
  EXPECT_EQ(
      FileBytes(),
      "{\"List\":[{\"appid\":\"1001\",\"pwd\":\"3B3875FB33EE1\",\"type\":\"1\",\"gettype\":\"0\"},"
      "{\"appid\":\"\xbb\xfa\xc6\xf7\xc8\xcb\",\"pwd\":\"75FB33EE1\",\"type\":\"0\","
      "\"gettype\":\"1\"}]}");
  EXPECT_EQ(store_.Read(),
            (std::vector<StoredAccount>{{"1001", "ab", 1, 0}, {"机器人", "", 0, 1}}));
  // Format must give the file's text after conversion to UTF-8, so what is shown to a user matches
  // the stored file.
  EXPECT_EQ(store_.Format(*store_.Read()), support::FileTextToUtf8(FileBytes()));
}

TEST_F(AccountStoreTest, FileIsReadableByItsOwnerOnly) {
  // The file is created world-readable first, so the check proves Change narrows the mode rather
  // than merely creating a new file as 0600.
  WriteFile("{}");
  fs::permissions(store_.file(), fs::perms::all);
  ASSERT_EQ(Add(store_, {"1001", "secret", 1, 0}), StoreResult::kDone);
  struct stat info {};
  ASSERT_EQ(stat(store_.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AccountStoreTest, RemovingTheLastAccountWritesEmptyObject) {
  ASSERT_EQ(Add(store_, {"1001", "a", 1, 0}), StoreResult::kDone);
  ASSERT_EQ(Remove(store_, "1001"), StoreResult::kDone);
  EXPECT_EQ(FileBytes(), "{}");
  EXPECT_EQ(store_.Read(), std::vector<StoredAccount>{});
}

TEST_F(AccountStoreTest, UnreadableFileIsNeverWrittenOver) {
  // A missing file counts as an empty store. So do an empty file, whitespace-only text and "{}".
  EXPECT_EQ(store_.Read(), std::vector<StoredAccount>{});  // missing
  for (std::string_view text : {"", " \r\n", "{}"}) {
    WriteFile(text);
    EXPECT_EQ(store_.Read(), std::vector<StoredAccount>{}) << text;
  }
  // Each of these texts fails to parse or has the wrong shape for "List". Read gives nullopt, and
  // Change must return kUnreadable without calling the edit, so the file keeps its bytes.
  for (std::string_view text :
       {"null", "{\"List\":", "garbage", "[1,2]", "{\"List\":{}}", "{\"List\":\"x\"}"}) {
    WriteFile(text);
    EXPECT_EQ(store_.Read(), std::nullopt) << text;
    bool ran = false;
    EXPECT_EQ(store_.Change([&](StoreEdit& edit) {
      ran = true;
      edit.Add({"1001", "a", 1, 0});
    }),
              StoreResult::kUnreadable)
        << text;
    EXPECT_FALSE(ran);
    EXPECT_EQ(FileBytes(), text);
    EXPECT_NE(store_.FailureText(StoreResult::kUnreadable).find(store_.file().string()),
              std::string::npos);
  }
}

TEST_F(AccountStoreTest, ReadsNumbersTolerantlyAndHandEditsInUtf8) {
  // Numbers instead of strings, a non-numeric type, a wrong tag, and UTF-8 (hand edit).
  WriteFile(
      "{\"List\":[{\"appid\":\"1\",\"pwd\":\"3B3875fb33ee1\",\"type\":1,\"gettype\":\"x\"},"
      "{\"appid\":\"机器人\",\"pwd\":\"3B3875FB33EE1\",\"type\":\"0\",\"gettype\":\"2\"}]}");
  // A numeric "type" is accepted and a non-numeric "gettype" reads as 0. A lower-case tag fails
  // the check, so that secret reads as empty. The same pwd with an upper-case tag decodes to "ab".
  EXPECT_EQ(store_.Read(), (std::vector<StoredAccount>{{"1", "", 1, 0}, {"机器人", "ab", 0, 2}}));
}

TEST_F(AccountStoreTest, AccountsAChangeDoesNotTouchAreWrittenBackAsRead) {
  // 1001's "pwd" fails the check tag (lower case): its secret reads as empty, but the stored text
  // must survive an add and a removal of other accounts.
  const std::string first =
      "{\"appid\":\"1001\",\"pwd\":\"3B3875fb33ee1\",\"type\":1,\"gettype\":\"0\",\"note\":\"x\"}";
  WriteFile("{\"List\":[" + first + "]}");
  // The untouched first record keeps its unknown "note" member, numeric type and lower-case tag
  // through every later write. The new 3003 record's pwd "3975FB33EE1" is 'c'^0x5A=0x39 followed
  // by the tag.
  ASSERT_EQ(Add(store_, {"2002", "b", 0, 0}), StoreResult::kDone);
  ASSERT_EQ(Add(store_, {"3003", "c", 0, 0}), StoreResult::kDone);
  ASSERT_EQ(Remove(store_, "2002"), StoreResult::kDone);
  EXPECT_EQ(FileBytes(), "{\"List\":[" + first +
                             ",{\"appid\":\"3003\",\"pwd\":\"3975FB33EE1\",\"type\":\"0\","
                             "\"gettype\":\"0\"}]}");
  // Removing an appid that is not present is still kDone, and the expected bytes above stay as
  // they are.
  EXPECT_EQ(Remove(store_, "9999"), StoreResult::kDone);  // nothing to remove, nothing written
}

TEST_F(AccountStoreTest, ConcurrentChangesFromSeparateStoresAreAllKept) {
  // Each thread has a store of its own, as each `ruda account add` process has: only the lock file
  // orders them.
  constexpr int kWriters = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // Sixteen writers append appids 1000 to 1015 at once. The count of 16 afterwards shows no
    // read-modify-write overwrote another thread's add.
    threads.emplace_back([this, i] {
      AccountStore store = NewStore();
      EXPECT_EQ(Add(store, {std::to_string(1000 + i), "s", 1, 0}), StoreResult::kDone);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto accounts = store_.Read();
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->size(), static_cast<std::size_t>(kWriters));
  EXPECT_TRUE(fs::exists(store_.lock_file()));
}

TEST_F(AccountStoreTest, FollowReportsWhatOtherProcessesChanged) {
  AccountStore other = NewStore();
  ASSERT_EQ(Add(store_, {"1001", "a", 1, 0}), StoreResult::kDone);
  ASSERT_EQ(Add(store_, {"2002", "b", 1, 0}), StoreResult::kDone);

  std::vector<StoredAccount> gone, came;
  // Follow calls back with the accounts gone and the accounts that came since this store last saw
  // the file.
  const auto follow = [&] {
    return store_.Follow([&](const auto& g, const auto& c) {
      gone = g;
      came = c;
    });
  };
  // Its own changes are no news.
  ASSERT_EQ(follow(), StoreResult::kDone);
  EXPECT_TRUE(gone.empty() && came.empty());

  // Changes made through the second store are what Follow must report to store_.
  ASSERT_EQ(Remove(other, "1001"), StoreResult::kDone);
  ASSERT_EQ(Add(other, {"3003", "c", 0, 1}), StoreResult::kDone);
  ASSERT_EQ(follow(), StoreResult::kDone);
  EXPECT_EQ(gone, (std::vector<StoredAccount>{{"1001", "a", 1, 0}}));
  EXPECT_EQ(came, (std::vector<StoredAccount>{{"3003", "c", 0, 1}}));

  // A changed secret is a removal and an add.
  ASSERT_EQ(Remove(other, "2002"), StoreResult::kDone);
  ASSERT_EQ(Add(other, {"2002", "new", 1, 0}), StoreResult::kDone);
  ASSERT_EQ(follow(), StoreResult::kDone);
  EXPECT_EQ(gone, (std::vector<StoredAccount>{{"2002", "b", 1, 0}}));
  EXPECT_EQ(came, (std::vector<StoredAccount>{{"2002", "new", 1, 0}}));

  // A file emptied in place (an editor's save under way) or garbled removes nothing.
  gone.clear();
  for (std::string_view text : {"", "{\"List\":["}) {
    WriteFile(text);
    // An empty file is taken as a save in progress and reports kDone, while a truncated list is
    // kUnreadable. In neither case are the known accounts reported as removed.
    EXPECT_EQ(follow(), text.empty() ? StoreResult::kDone : StoreResult::kUnreadable);
    EXPECT_TRUE(gone.empty()) << text;
  }
}

TEST_F(AccountStoreTest, ChangeFailsWhenTheFileCannotBeWritten) {
  // A directory at the file's path makes the write fail, which Change reports as kNotWritten.
  fs::create_directories(store_.file());  // a directory where the file should be
  EXPECT_EQ(Add(store_, {"1001", "a", 1, 0}), StoreResult::kNotWritten);
}

}  // namespace
}  // namespace ruda::accounts
