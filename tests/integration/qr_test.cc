// QR bot creation through the real programs: `ruda account qr` and the qbot_qr_auth tool against
// the fake platform's bind tasks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "eventually.h"
#include "fake_platform.h"
#include "platform_run.h"
#include "program.h"
#include "support/digest.h"
#include "support/files.h"

namespace ruda::testing {
namespace {

class QrTest : public ::testing::Test {
 protected:
  // The fixture points the run directory's endpoints section at the fake platform's QR create and
  // poll addresses, and at a page address that the printed link must start with (checked further
  // down, with "?task_id=" appended).
  QrTest() : dir_(platform_) {
    dir_.Set("qr_create", platform_.qr_create_url(), "endpoints");
    dir_.Set("qr_poll", platform_.qr_poll_url(), "endpoints");
    dir_.Set("qr_page", "https://page.example/connect.html", "endpoints");
  }

  // No input is passed, so `ruda account qr` inherits the test's standard input. Only its exit
  // status and what it printed are inspected.
  CommandResult AddByQr() { return RunCommand({"account", "qr", "--dir", dir_.path().string()}); }
  std::string List() { return RunCommand({"account", "list", "--dir", dir_.path().string()}).out; }

  fake::FakePlatform platform_;
  PlatformRunDir dir_;
};

TEST_F(QrTest, AccountQrShowsTheCodeAndAddsTheBot) {
  platform_.AddApp("7001", "qr-secret-7001", "扫码机器人");
  // Each pushed plan is used by one created bind task. This one finishes by handing back app 7001
  // with the secret that was registered for it.
  platform_.PushQrPlan(fake::FakePlatform::QrCompletes("7001", "qr-secret-7001"));
  const CommandResult result = AddByQr();
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The code in half blocks and the page address it holds; the countdown as lines on a pipe.
  EXPECT_NE(result.out.find("▀"), std::string::npos);
  EXPECT_NE(result.out.find("https://page.example/connect.html?task_id="), std::string::npos);
  EXPECT_NE(result.out.find("剩余"), std::string::npos);
  EXPECT_NE(result.out.find("已添加机器人 7001"), std::string::npos);
  // The secret must appear neither on stdout nor on stderr, even though the add used it.
  EXPECT_EQ((result.out + result.err).find("qr-secret-7001"), std::string::npos);
  // One scan creates exactly one bind task on the platform.
  EXPECT_EQ(platform_.QrTasksCreated(), 1u);
  // Added as public, WebSocket, with the decrypted secret: the credential check used it.
  EXPECT_NE(List().find("7001\t\tWebSocket\t离线\t1"), std::string::npos) << List();

  // The same bot again: the add action's duplicate test.
  platform_.PushQrPlan(fake::FakePlatform::QrCompletes("7001", "qr-secret-7001"));
  // The second scan yields an app that is already stored. The add must exit 1 and report that the
  // bot account already exists.
  const CommandResult again = AddByQr();
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("BOT账户已存在"), std::string::npos) << again.err;
}

TEST_F(QrTest, AnExpiredCodeIsReplacedAndABadSecretFailsClearly) {
  platform_.AddApp("7002", "s7002");
  // Plans are used in the order they were pushed. The first code expires, so the command must
  // create a second task, which completes; that gives the count of 2 below.
  platform_.PushQrPlan(fake::FakePlatform::QrExpires());
  platform_.PushQrPlan(fake::FakePlatform::QrCompletes("7002", "s7002"));
  const CommandResult renewed = AddByQr();
  ASSERT_EQ(renewed.status, 0) << renewed.out << renewed.err;
  EXPECT_NE(renewed.out.find("二维码已过期"), std::string::npos);
  EXPECT_EQ(platform_.QrTasksCreated(), 2u);

  platform_.AddApp("7003", "s7003");
  // The trailing true makes the completed task hand back a secret the program cannot decrypt. It
  // must exit 1 with "无法解密", and 7003 must not be added.
  platform_.PushQrPlan(fake::FakePlatform::QrCompletes("7003", "s7003", true));
  const CommandResult corrupt = AddByQr();
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_NE(corrupt.err.find("无法解密"), std::string::npos) << corrupt.err;
  EXPECT_EQ(List().find("7003"), std::string::npos);
}

TEST_F(QrTest, WithAHostRunningTheScannedBotIsAddedToTheLiveHost) {
  // Auto-login must be on so the host logs the new account in as soon as it receives it.
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  Program host(dir_.HeadlessArgs());
  // Polls `ruda status` until it exits 0, so the QR add below runs while the host is up.
  ASSERT_TRUE(test_support::Eventually(
      [&] {
        return RunCommand({"status", "--dir", dir_.path().string()}).status == 0;
      },
      std::chrono::seconds(20)));
  platform_.AddApp("7005", "qr-secret-7005");
  platform_.PushQrPlan(fake::FakePlatform::QrCompletes("7005", "qr-secret-7005"));
  const CommandResult result = AddByQr();
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("已添加机器人 7005"), std::string::npos);
  EXPECT_EQ((result.out + result.err).find("qr-secret-7005"), std::string::npos);
  // The host took the account in and logged it in, without a restart.
  EXPECT_TRUE(host.WaitForStatus("7005", "在线"));
  EXPECT_NE(List().find("7005\t"), std::string::npos);
}

TEST_F(QrTest, ToolWritesAPrivateResultFileNamedBySession) {
  test_support::TempDir tmp("qr_tmp_");
  // TMPDIR is saved here and restored right after the tool runs. That way a failing ASSERT below
  // cannot leave it pointing at this test's temporary directory.
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TMPDIR", tmp.path().c_str(), 1);

  // The expected result file is named by the MD5 hex digest of "Ng" followed by the session number
  // passed to the tool.
  const std::filesystem::path file = tmp.path() / support::Md5Hex("Ng123456200");
  // A link planted under the name is not written through.
  const std::filesystem::path target = tmp.path() / "target";
  ASSERT_TRUE(support::WriteFileAtomic(target, "untouched"));
  // A symbolic link sits at the result file's name and points at "target". The tool must replace
  // the link, not write through it.
  std::filesystem::create_symlink(target, file);

  platform_.PushQrPlan(fake::FakePlatform::QrCompletes("7004", "tool-secret"));
  const CommandResult result =
      RunProgram(QrToolPath(), {"123456200", "--terminal", "--dir", dir_.path().string()});
  // The restore comes before any ASSERT, so every path out of the test leaves TMPDIR as it was.
  if (saved) {
    setenv("TMPDIR", saved->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ((result.out + result.err).find("tool-secret"), std::string::npos);
  struct stat info {};
  // lstat does not follow links, so this checks the name itself: it must now be a regular file
  // with mode 0600.
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The result is exactly this JSON with the app id and secret, and "target" still holds
  // "untouched".
  EXPECT_EQ(support::ReadFileBytes(file), R"({"appId":"7004","clientSecret":"tool-secret"})");
  EXPECT_EQ(support::ReadFileBytes(target), "untouched");

  // No session number, or not a number: usage, nothing created.
  EXPECT_EQ(RunProgram(QrToolPath(), {}).status, 1);
  EXPECT_EQ(RunProgram(QrToolPath(), {"../x"}).status, 1);
  EXPECT_EQ(platform_.QrTasksCreated(), 1u);
}

}  // namespace
}  // namespace ruda::testing
