// The account store through the real program: `ruda account` commands run side by side and next
// to a running host, and a store that does not parse.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "platform_run.h"
#include "support/files.h"

namespace ruda::testing {
namespace {

using namespace std::chrono_literals;

// Splits on '\n' with no empty entry after a final newline: "a\nb\n" gives {"a", "b"}, because
// start then equals the size and the loop stops. Empty text gives no lines, two newlines in a row
// give an empty line, and a '\r' stays in its line.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// AppIDs of `ruda account list` (its first column), the header row left out.
std::vector<std::string> ListedAppIds(const std::filesystem::path& dir) {
  // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that yields a
  // value; a failure is recorded and whatever output there was is still parsed.
  const CommandResult result = RunCommand({"account", "list", "--dir", dir.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> appids;
  const std::vector<std::string> lines = Split(result.out);
  // Starts at 1 to skip the header; a line such as "9001\t\tWebSocket\t离线\t1" gives "9001", and a
  // line with no tab is taken whole.
  for (std::size_t i = 1; i < lines.size(); ++i)
    appids.push_back(lines[i].substr(0, lines[i].find('\t')));
  return appids;
}

TEST(AccountCommandTest, AnAddAgainstAHostThatDoesNotResolveSaysSo) {
  fake::FakePlatform platform;
  PlatformRunDir dir(platform);
  platform.AddApp("5001", "secret");
  // The token endpoint points at a name under .invalid, which never resolves, so the add fails at
  // its first network step.
  ASSERT_TRUE(dir.Set("token", "https://ruda-test.invalid/app/getAppAccessToken", "endpoints"));
  const CommandResult result =
      RunCommand({"account", "add", "--appid", "5001", "--secret", "secret", "--domain", "public",
                  "--dir", dir.path().string()});
  EXPECT_EQ(result.status, 1);
  // The check's own message, then the step, the host and that its name did not resolve.
  EXPECT_NE(
      result.err.find("登录失败，原因可能如下。\r\n1.AppID错误\r\n2.令牌错误\r\n3.IP未添加到"
                      "白名单\r\n原因：获取AccessToken失败：无法解析主机名 ruda-test.invalid"),
      std::string::npos)
      << result.err;
  // A failed add leaves nothing in the store.
  EXPECT_TRUE(ListedAppIds(dir.path()).empty());
}

TEST(AccountCommandTest, ParallelAddsKeepEveryAccount) {
  fake::FakePlatform platform;
  PlatformRunDir dir(platform);
  constexpr int kAdds = 20;
  for (int i = 0; i < kAdds; ++i) platform.AddApp(std::to_string(5000 + i), "secret");
  std::vector<CommandResult> results(kAdds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdds; ++i) {
    // i is captured by value because the loop variable moves on; each thread writes only its own
    // slot of results, so no two threads write the same element.
    threads.emplace_back([&, i] {
      results[i] = RunCommand({"account", "add", "--appid", std::to_string(5000 + i), "--secret",
                               "secret", "--domain", "public", "--dir", dir.path().string()});
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const CommandResult& result : results) EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> appids = ListedAppIds(dir.path());
  // Concurrent adds finish in no fixed order; the AppIDs all have four digits, so string order
  // matches numeric order.
  std::sort(appids.begin(), appids.end());
  // ASSERT here stops the test before the loop below could index past the end of a short list.
  ASSERT_EQ(appids.size(), static_cast<std::size_t>(kAdds));
  for (int i = 0; i < kAdds; ++i) EXPECT_EQ(appids[i], std::to_string(5000 + i));

  // The same AppID twice at once: one is added, the other told it exists.
  platform.AddApp("6000", "secret");
  CommandResult twice[2];
  std::thread first([&] {
    twice[0] = RunCommand(
        {"account", "add", "--appid", "6000", "--secret", "secret", "--dir", dir.path().string()});
  });
  twice[1] = RunCommand(
      {"account", "add", "--appid", "6000", "--secret", "secret", "--dir", dir.path().string()});
  first.join();
  // Statuses 0 and 1 sum to 1 only when exactly one add succeeded and one failed.
  EXPECT_EQ(twice[0].status + twice[1].status, 1) << twice[0].err << twice[1].err;
  EXPECT_NE((twice[0].err + twice[1].err).find("BOT账户已存在"), std::string::npos);
  // The 20 earlier accounts plus a single 6000.
  EXPECT_EQ(ListedAppIds(dir.path()).size(), static_cast<std::size_t>(kAdds + 1));
}

TEST(AccountCommandTest, RunningHostFollowsAddsAndRemovalsOfTheCommandLine) {
  fake::FakePlatform platform;
  PlatformRunDir dir(platform);
  ASSERT_TRUE(dir.AddAccount("7001", "s1", "public"));
  ASSERT_TRUE(dir.AddAccount("7002", "s2", "public"));
  ASSERT_TRUE(dir.Set("自动登录", "开启"));
  // A slow bot-information answer keeps the host loading while the command line adds an account
  // (the command writes the file before it asks for the information itself).
  platform.SetReply("GET", "/users/@me",
                    fake::Reply{200, R"({"id":"1","username":"慢","avatar":""})", {}, 1500ms});
  Program host(dir.HeadlessArgs());
  // Waiting for this startup line puts the add after the host has begun, not before it reads the
  // store.
  ASSERT_TRUE(host.WaitForLine("请不要将此程序用于违法用途"));
  ASSERT_TRUE(dir.AddAccount("7003", "s3", "private"));
  ASSERT_TRUE(host.WaitForStatus("7001", "在线"));
  ASSERT_TRUE(host.WaitForStatus("7002", "在线"));
  ASSERT_TRUE(host.WaitForStatus("7003", "在线"));
  // The store keeps accounts in the order they were added.
  EXPECT_EQ(ListedAppIds(dir.path()), (std::vector<std::string>{"7001", "7002", "7003"}));

  // The removal goes through a separate process; the host must notice it, take 7001 offline and
  // log the removal.
  ASSERT_EQ(RunCommand({"account", "remove", "7001", "--dir", dir.path().string()}).status, 0);
  EXPECT_TRUE(host.WaitForStatus("7001", "离线"));
  EXPECT_TRUE(host.WaitForLine("已删除账号"));
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  // Checked after the host stopped, so the host did not write 7001 back on exit.
  EXPECT_EQ(ListedAppIds(dir.path()), (std::vector<std::string>{"7002", "7003"}));
}

TEST(AccountCommandTest, SecretFromStandardInputAndAutoLoginHint) {
  fake::FakePlatform platform;
  PlatformRunDir dir(platform);
  platform.AddApp("9001", "from-stdin");
  // No --domain: the public domain.
  const CommandResult added = RunCommand(
      {"account", "add", "--appid", "9001", "--secret", "-", "--dir", dir.path().string()},
      "from-stdin\n");
  ASSERT_EQ(added.status, 0) << added.err;
  const CommandResult list = RunCommand({"account", "list", "--dir", dir.path().string()});
  EXPECT_EQ(Split(list.out).at(0), "AppID\t昵称\t连接方式\t状态\t编号");
  EXPECT_EQ(Split(list.out).at(1), "9001\t\tWebSocket\t离线\t1");

  // Accounts, but "自动登录" is off (its default): one line says so and how to switch it on.
  Program host(dir.HeadlessArgs());
  ASSERT_TRUE(host.WaitForLine("自动登录未开启"));
  EXPECT_TRUE(host.WaitForLine("ruda setting set 自动登录 开启"));
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  // With auto-login off, no account goes online and the hint appears once, not once per account.
  EXPECT_EQ(host.CountStatus("9001", "在线"), 0);
  EXPECT_EQ(host.CountLines("自动登录未开启"), 1);
}

TEST(AccountCommandTest, UnreadableStoreIsNeverWrittenOver) {
  fake::FakePlatform platform;
  PlatformRunDir dir(platform);
  platform.AddApp("8001", "secret");
  const auto file = dir.path() / "main" / "user.json";
  // The JSON is cut off inside a string, so the store cannot parse.
  const std::string garbled = R"({"List":[{"appid":"1","pwd":"AB)";
  std::ofstream(file, std::ios::binary) << garbled;

  const std::string d = dir.path().string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"account", "add", "--appid", "8001", "--secret", "secret", "--dir",
                                 d},
        std::vector<std::string>{"account", "list", "--dir", d},
        std::vector<std::string>{"account", "remove", "1", "--dir", d}}) {
    const CommandResult result = RunCommand(args);
    // args[1] names which subcommand failed; each must fail and name the file's path.
    EXPECT_EQ(result.status, 1) << args[1];
    EXPECT_NE(result.err.find(file.string()), std::string::npos) << args[1] << ": " << result.err;
  }
  // None of the three commands changed a byte of the file.
  EXPECT_EQ(support::ReadFileBytes(file), garbled);

  Program host(dir.HeadlessArgs());
  // The host reports the same path and, after it stops, the file is still unchanged.
  ASSERT_TRUE(host.WaitForLine(file.string()));
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  EXPECT_EQ(support::ReadFileBytes(file), garbled);
}

}  // namespace
}  // namespace ruda::testing
