#include "accounts/account_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/files.h"

namespace ruda::accounts {
namespace {

namespace fs = std::filesystem;

class AccountStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("account_store_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = std::make_unique<AccountStore>(AccountStore::FileIn(dir_),
                                            SecretCodec(0x5A, "ruda-store-v1"));
  }
  std::string FileBytes() const {
    return support::ReadFileBytes(store_->file()).value_or("<none>");
  }
  void WriteFile(std::string_view bytes) const {
    fs::create_directories(store_->file().parent_path());
    std::ofstream(store_->file(), std::ios::binary) << bytes;
  }
  static BotPtr Record(std::string appid, std::string secret, int domain, int kind) {
    return std::make_shared<BotRecord>(std::move(appid), std::move(secret), domain, kind);
  }

  fs::path dir_;
  std::unique_ptr<AccountStore> store_;
  BotTable table_;
};

TEST_F(AccountStoreTest, SavesCompactGbkJsonWithStringMembersInOrder) {
  table_.Append(Record("1001", "ab", kDomainPublic, kKindWebSocket));
  table_.Append(Record("机器人", "", kDomainPrivate, kKindWebHook));
  ASSERT_TRUE(store_->Save(table_));
  EXPECT_EQ(
      FileBytes(),
      "{\"List\":[{\"appid\":\"1001\",\"pwd\":\"3B3875FB33EE1\",\"type\":\"1\",\"gettype\":\"0\"},"
      "{\"appid\":\"\xbb\xfa\xc6\xf7\xc8\xcb\",\"pwd\":\"75FB33EE1\",\"type\":\"0\","
      "\"gettype\":\"1\"}]}");
  EXPECT_EQ(store_->Read(),
            (std::vector<StoredAccount>{{"1001", "ab", 1, 0}, {"机器人", "", 0, 1}}));
}

TEST_F(AccountStoreTest, FileIsReadableByItsOwnerOnly) {
  WriteFile("{}");
  fs::permissions(store_->file(), fs::perms::all);
  table_.Append(Record("1001", "secret", 1, 0));
  ASSERT_TRUE(store_->Save(table_));
  struct stat info {};
  ASSERT_EQ(stat(store_->file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AccountStoreTest, EmptyTableIsWrittenAsEmptyObjectAndReadBackEmpty) {
  table_.Append(Record("1001", "a", 1, 0));
  ASSERT_TRUE(store_->Save(table_));
  table_.Remove(1);
  ASSERT_TRUE(store_->Save(table_));
  EXPECT_EQ(FileBytes(), "{}");
  EXPECT_TRUE(store_->Read().empty());
}

TEST_F(AccountStoreTest, UnreadableFilesGiveNoAccounts) {
  EXPECT_TRUE(store_->Read().empty());  // missing
  for (std::string_view text : {"", "null", "{\"List\":", "garbage", "[1,2]", "{\"List\":{}}"}) {
    WriteFile(text);
    EXPECT_TRUE(store_->Read().empty()) << text;
  }
}

TEST_F(AccountStoreTest, ReadsNumbersTolerantlyAndHandEditsInUtf8) {
  // Numbers instead of strings, a non-numeric type, a wrong tag, and UTF-8 (hand edit).
  WriteFile(
      "{\"List\":[{\"appid\":\"1\",\"pwd\":\"3B3875fb33ee1\",\"type\":1,\"gettype\":\"x\"},"
      "{\"appid\":\"机器人\",\"pwd\":\"3B3875FB33EE1\",\"type\":\"0\",\"gettype\":\"2\"}]}");
  EXPECT_EQ(store_->Read(), (std::vector<StoredAccount>{{"1", "", 1, 0}, {"机器人", "ab", 0, 2}}));
}

TEST_F(AccountStoreTest, HeldAccountsStayAfterTheTableUnlessTheTableHoldsTheirAppId) {
  store_->SetHeld({{"2002", "b", 0, 0}, {"3003", "c", 1, 1}});
  table_.Append(Record("1001", "a", 1, 0));
  ASSERT_TRUE(store_->Save(table_));
  EXPECT_EQ(store_->Read(), (std::vector<StoredAccount>{
                                {"1001", "a", 1, 0}, {"2002", "b", 0, 0}, {"3003", "c", 1, 1}}));
  // The operator adds 3003 again (say with a corrected secret): the table's record wins.
  table_.Append(Record("3003", "new", 0, 0));
  ASSERT_TRUE(store_->Save(table_));
  EXPECT_EQ(store_->Read(), (std::vector<StoredAccount>{
                                {"1001", "a", 1, 0}, {"3003", "new", 0, 0}, {"2002", "b", 0, 0}}));
}

TEST_F(AccountStoreTest, SaveFailsWhenTheFileCannotBeWritten) {
  fs::create_directories(store_->file());  // a directory where the file should be
  table_.Append(Record("1001", "a", 1, 0));
  EXPECT_FALSE(store_->Save(table_));
}

}  // namespace
}  // namespace ruda::accounts
