#include "accounts/qr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/digest.h"
#include "support/files.h"
#include "support/json.h"
#include "test_env.h"

namespace ruda::accounts {
namespace {

using testing_env::Env;
using namespace std::chrono_literals;

// The flow tests use 32-byte keys; a 16-byte key is listed among the refused inputs below.
const std::string kKey(32, 'k');
const std::string kNonce = "0123456789ab";

// The nonce leads the sealed bytes, so byte 0 lies in the 12-byte nonce and byte 14 lies in the
// ciphertext. The last byte belongs to the tag. Because 27 bytes is already too short for nonce
// plus tag, the tag must take at least 16 bytes.
TEST(QrSecretTest, DecryptsWhatWasSealedAndRefusesEveryAlteration) {
  const std::string sealed = EncryptBotSecret("the-secret", kKey, kNonce);
  EXPECT_EQ(DecryptBotSecret(sealed, kKey), "the-secret");

  const std::string bytes = *support::Base64Decode(sealed);
  // Flips the lowest bit of one decoded byte and re-encodes it, so only that byte differs from a
  // valid sealed text.
  const auto flipped = [&](std::size_t at) {
    std::string copy = bytes;
    copy[at] ^= 0x01;
    return support::Base64Encode(copy);
  };
  const struct {
    const char* what;
    std::string text;
    std::string key;
  } kRefused[] = {
      {"wrong key", sealed, std::string(32, 'x')},
      {"short key", sealed, std::string(16, 'k')},
      {"nonce bit", flipped(0), kKey},
      {"ciphertext bit", flipped(14), kKey},
      {"tag bit", flipped(bytes.size() - 1), kKey},
      {"tag cut off", support::Base64Encode(bytes.substr(0, bytes.size() - 1)), kKey},
      {"shorter than nonce and tag", support::Base64Encode(bytes.substr(0, 27)), kKey},
      {"not Base64", "@@@@", kKey},
      {"empty", "", kKey},
  };
  // Every row must give no value rather than garbage plaintext.
  for (const auto& row : kRefused) EXPECT_FALSE(DecryptBotSecret(row.text, row.key)) << row.what;
}

// The task id is percent-escaped (space to %20, & to %26). The parameters follow "?" on a bare
// address and "&" when the address already has a query, as the second case shows.
TEST(QrSecretTest, PageAddressCarriesTheEscapedTaskId) {
  EXPECT_EQ(QrPageUrl("https://q.example/connect.html", "a b&c"),
            "https://q.example/connect.html?task_id=a%20b%26c&source=ruda&_wv=2");
  EXPECT_EQ(QrPageUrl("https://q.example/c?x=1", "t1"),
            "https://q.example/c?x=1&task_id=t1&source=ruda&_wv=2");
}

class QrFlowTest : public testing::Test {
 protected:
  // The short interval keeps polls fast. The ten-second limit is long enough for every planned
  // completion yet still bounds a run that never ends.
  QrFlowTest() {
    env_.settings.Set("qr_create", env_.platform.qr_create_url(), support::kEndpointSection);
    env_.settings.Set("qr_poll", env_.platform.qr_poll_url(), support::kEndpointSection);
    env_.settings.Set("qr_page", "https://page.example/connect.html", support::kEndpointSection);
    options_.interval = 20ms;
    options_.limit = 10s;
  }

  QrResult Run() {
    QrCallbacks callbacks;
    // on_task sees each created task with its page URL, and on_wait sees the status behind every
    // wait between polls.
    callbacks.on_task = [this](const QrTask& task) { tasks_.push_back(task); };
    callbacks.on_wait = [this](QrStatus status, std::chrono::seconds) {
      statuses_.push_back(status);
    };
    return RunQrFlow(env_.settings, callbacks, options_);
  }

  Env env_;
  QrOptions options_;
  std::vector<QrTask> tasks_;
  std::vector<QrStatus> statuses_;
};

TEST_F(QrFlowTest, TaskCompletesAfterTwoPollsWithTheDecryptedSecret) {
  // This plan answers "waiting" to two polls and completes on a third. The two kWaiting entries
  // below come from those waits.
  env_.platform.PushQrPlan(fake::FakePlatform::QrCompletes("9001", "plain-secret"));
  const QrResult result = Run();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.appid, "9001");
  EXPECT_EQ(result.secret, "plain-secret");
  EXPECT_FALSE(result.user_openid.empty());
  ASSERT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(tasks_[0].url, QrPageUrl("https://page.example/connect.html", tasks_[0].id));
  EXPECT_EQ(statuses_, (std::vector<QrStatus>{QrStatus::kWaiting, QrStatus::kWaiting}));

  // One create, two polls, each JSON both ways; the key is 32 random bytes, new per task.
  const std::vector<fake::RecordedRequest> requests = env_.platform.Requests();
  // The three requests are one create and two polls. Each is a POST sending and accepting JSON.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/lite/create_bind_task");
  for (const fake::RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_NE(request.Header("Content-Type").find("application/json"), std::string::npos);
    EXPECT_EQ(request.Header("Accept"), "application/json");
  }
  support::JsonDocument create;
  ASSERT_TRUE(create.Parse(requests[0].body));
  // The create body carries a Base64 key of 32 bytes, and the poll body carries only the task id.
  EXPECT_EQ(support::Base64Decode(create.GetText("key"))->size(), 32u);
  EXPECT_EQ(requests[1].body, R"({"task_id":")" + tasks_[0].id + R"("})");
}

TEST_F(QrFlowTest, ExpiredTaskIsReplacedByANewOneWithANewKey) {
  // After the first task expires, the flow creates a second task without ending. It numbers the
  // tasks from 1 and sends a fresh key with each create.
  env_.platform.PushQrPlan(fake::FakePlatform::QrExpires());
  env_.platform.PushQrPlan(fake::FakePlatform::QrCompletes("9002", "s2"));
  const QrResult result = Run();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.secret, "s2");
  ASSERT_EQ(tasks_.size(), 2u);
  EXPECT_EQ(tasks_[0].number, 1);
  EXPECT_EQ(tasks_[1].number, 2);
  EXPECT_NE(tasks_[0].id, tasks_[1].id);
  std::vector<std::string> keys;
  for (const fake::RecordedRequest& request : env_.platform.Requests()) {
    support::JsonDocument body;
    if (request.target == "/lite/create_bind_task" && body.Parse(request.body))
      keys.push_back(body.GetText("key"));
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(QrFlowTest, FailuresEndTheFlowWithAClearTextAndNoSecret) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* expected;
  };
  // Each case arranges one failure. The expected text is a fragment that must appear in the error.
  const Case kCases[] = {
      {"tag altered",
       [this] {
         // The trailing true makes the plan seal the secret with an altered tag, so decryption
         // fails. The error must not reveal "hidden-secret".
         env_.platform.PushQrPlan(fake::FakePlatform::QrCompletes("9003", "hidden-secret", true));
       },
       "无法解密"},
      {"never scanned", [this] { options_.limit = 1s; }, "超时"},
      {"create refused",
       [this] {
         env_.platform.PushReply("POST", "/lite/create_bind_task",
                                 {200, R"({"retcode":7,"msg":"denied"})", {}, {}});
       },
       "retcode 7 denied"},
      {"polls keep failing",
       [this] {
         // Three 502 answers to polls must end the flow, not poll forever.
         for (int i = 0; i < 3; ++i)
           env_.platform.PushReply("POST", "/lite/poll_bind_result", {502, "bad gateway", {}, {}});
       },
       "查询扫码结果失败"},
      {"no endpoint", [this] { env_.settings.Set("qr_poll", "", support::kEndpointSection); },
       "qr_poll"},
  };
  for (const Case& c : kCases) {
    // Cases change the limit and the poll endpoint, so both are put back before each case to keep
    // one case from shaping the next.
    options_.limit = 10s;
    env_.settings.Set("qr_poll", env_.platform.qr_poll_url(), support::kEndpointSection);
    c.arrange();
    const QrResult result = Run();
    EXPECT_FALSE(result.ok()) << c.what;
    EXPECT_NE(result.error.find(c.expected), std::string::npos) << c.what << ": " << result.error;
    EXPECT_TRUE(result.secret.empty()) << c.what;
    EXPECT_EQ(result.error.find("hidden-secret"), std::string::npos) << c.what;
  }
}

TEST_F(QrFlowTest, CancelEndsTheWaitPromptly) {
  std::atomic<bool> cancel{false};
  options_.cancel = &cancel;
  // The poll interval of two seconds exceeds the one-second bound below. Finishing in time shows a
  // cancel cuts a wait short instead of waiting for the next poll.
  options_.interval = 2s;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const QrResult result = Run();
  canceller.join();
  EXPECT_FALSE(result.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The result file of the QR tool, in a temporary directory of the test's own.
class QrResultFileTest : public testing::Test {
 protected:
  // The result path is built under TMPDIR, so pointing it at the test's directory keeps files out
  // of the shared temporary folder. The destructor restores or unsets the old value so later tests
  // see the environment as it was.
  QrResultFileTest() {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~QrResultFileTest() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  test_support::TempDir dir_{"qr_result_"};
  std::optional<std::string> old_tmpdir_;
};

TEST_F(QrResultFileTest, WrittenPrivateUnderTheSessionNameReadOnceAndRemoved) {
  const std::filesystem::path path = QrResultPath("4200");
  // The file name is the MD5 hex of "Ng" followed by the session, placed directly in TMPDIR.
  EXPECT_EQ(path, dir_.path() / support::Md5Hex("Ng4200"));
  std::string error;
  // The embedded quote checks that the secret is escaped in the JSON and read back unchanged.
  ASSERT_TRUE(WriteQrResult("4200", "9001", "s\"ecret", &error)) << error;
  struct stat info {};
  // lstat, not stat, so a link at the path would be seen as a link rather than as its target.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(support::ReadFileBytes(path), R"({"appId":"9001","clientSecret":"s\"ecret"})");

  // A successful read removes the file, so the second read finds nothing.
  const std::optional<QrToolResult> read = ReadQrResult("4200", &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->appid, "9001");
  EXPECT_EQ(read->secret, "s\"ecret");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(ReadQrResult("4200"));
}

TEST_F(QrResultFileTest, APlantedLinkIsNeitherWrittenThroughNorRead) {
  const std::filesystem::path path = QrResultPath("77");
  const std::filesystem::path target = dir_.path() / "target";
  ASSERT_TRUE(support::WriteFileAtomic(target, R"({"appId":"evil","clientSecret":"x"})"));
  // A symbolic link is placed at the result path, pointing at a file with other contents.
  std::filesystem::create_symlink(target, path);

  std::string error;
  // Reading must refuse the link outright, with the error naming the link, and not follow it to
  // the target.
  EXPECT_FALSE(ReadQrResult("77", &error));
  EXPECT_NE(error.find("符号链接"), std::string::npos) << error;

  // Writing replaces the link with a regular file, so the target keeps its bytes and the next read
  // sees the new values.
  ASSERT_TRUE(WriteQrResult("77", "9001", "s", &error)) << error;
  EXPECT_EQ(support::ReadFileBytes(target), R"({"appId":"evil","clientSecret":"x"})");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadQrResult("77")->appid, "9001");
}

TEST_F(QrResultFileTest, AFileOthersCouldWriteOrOwnIsRefusedAndLeftAlone) {
  const std::filesystem::path path = QrResultPath("88");
  const std::string planted = R"({"appId":"evil","clientSecret":"x"})";
  ASSERT_TRUE(support::WriteFileAtomic(path, planted));
  // A group- and world-readable mode is refused, and the file is left for its owner to deal with.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::string error;
  EXPECT_FALSE(ReadQrResult("88", &error));
  EXPECT_NE(error.find("私有"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::exists(path));

  // Only root can give the file another owner (65534 here). A private mode alone is then not
  // enough for the file to be read.
  if (::geteuid() == 0) {  // another owner can be arranged only as root
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ReadQrResult("88", &error));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

TEST(QrToolTest, FoundBesideTheProgramBeforeTheRunDirectory) {
  test_support::TempDir program("qr_program_"), run("qr_run_");
  // With no tool in either directory the result is an empty path.
  EXPECT_TRUE(FindQrTool(program.path(), run.path()).empty());
  const auto place = [](const std::filesystem::path& dir, std::filesystem::perms perms) {
    ASSERT_TRUE(support::WriteFileAtomic(dir / kQrToolName, "#!/bin/sh\n"));
    std::filesystem::permissions(dir / kQrToolName, perms);
  };
  // The run directory alone is used when it holds the tool. Once the program directory has one
  // too, that one wins.
  place(run.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(FindQrTool(program.path(), run.path()), run.path() / kQrToolName);
  place(program.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(FindQrTool(program.path(), run.path()), program.path() / kQrToolName);
}

TEST(QrToolTest, RunsInTheRunDirectoryAndACancelEndsItPromptly) {
  test_support::TempDir run("qr_run_");
  const std::filesystem::path tool = run.path() / kQrToolName;
  const auto place = [&](const std::string& body) {
    ASSERT_TRUE(support::WriteFileAtomic(tool, "#!/bin/sh\n" + body + "\n"));
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  };
  std::atomic<bool> cancel{false};
  // The script succeeds only if it was given the session, "--dir", the working directory it runs
  // in and "--window". Together with the "exit 1" run, this shows RunQrTool maps the exit status
  // to kCompleted or kFailed.
  place("[ \"$1 $2 $4\" = \"77 --dir --window\" ] && [ \"$3\" = \"$(pwd)\" ]");
  EXPECT_EQ(RunQrTool(tool, run.path(), "77", cancel), QrToolEnd::kCompleted);
  place("exit 1");
  EXPECT_EQ(RunQrTool(tool, run.path(), "77", cancel), QrToolEnd::kFailed);

  // The script ignores TERM and would sleep 30 s, yet the cancel must make RunQrTool return
  // kCancelled within the 5-second bound.
  place("trap '' TERM; sleep 30");
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunQrTool(tool, run.path(), "77", cancel), QrToolEnd::kCancelled);
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace ruda::accounts
