// The command line against a running host: the commands go through main/control.sock and act on
// the live host (accounts come online without a restart, a disabled plug-in gets nothing more),
// print what they print without a host, and bad clients cannot stop the host.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "eventually.h"
#include "fake_platform.h"
#include "platform_run.h"
#include "probe_results.h"
#include "program.h"
#include "support/ini.h"
#include "support/json.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;
using test_support::Eventually;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("RUDA_KEEPALIVE_MS", "100", 1);
    // In the probe's data folder, which it can write to when isolated too.
    fs::create_directories(dir_.path() / "plugin_data" / "probe");
    ::setenv("RUDA_PROBE_FILE", (dir_.path() / "plugin_data" / "probe" / "probe.jsonl").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("RUDA_KEEPALIVE_MS");
    ::unsetenv("RUDA_PROBE_FILE");
  }

  CommandResult Run(std::vector<std::string> args,
                    const std::optional<std::string>& input = std::nullopt) const {
    args.push_back("--dir");
    args.push_back(dir_.path().string());
    return RunCommand(args, input);
  }
  fs::path Socket() const { return dir_.path() / "main" / "control.sock"; }
  // Waits until the host answers through its socket (status works only there).
  bool WaitForControl() const {
    return Eventually([&] { return Run({"status"}).status == 0; }, std::chrono::seconds(20));
  }
  support::JsonDocument Status() const {
    support::JsonDocument status;
    const CommandResult result = Run({"status", "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(status.Parse(result.out)) << result.out;
    return status;
  }
  // Delivered count of the plug-in named name, -1 when it is not listed.
  long long Delivered(const std::string& name) const {
    const support::JsonDocument status = Status();
    for (int n = 0; n < status.Count("plugins"); ++n) {
      const std::string at = "plugins[" + std::to_string(n) + "].";
      if (status.GetText(at + "name") == name) return std::stoll(status.GetText(at + "delivered"));
    }
    return -1;
  }
  void PushGroupMessage(const std::string& id) {
    platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                           R"({"id":")" + id +
                               R"(","content":" ping","author":{"id":"A1",)"
                               R"("member_openid":"A1"},"group_id":"G)" +
                               id + R"(","group_openid":"G)" + id + R"("})");
  }

  fake::FakePlatform platform_;
  PlatformRunDir dir_{platform_};
};

// A plug-in that does not load keeps its reason: the start says it, and the host's plug-in list
// and status show it on the plug-in's row.
TEST_F(ControlTest, ALoadFailureStaysOnThePluginsRow) {
  fs::create_directories(dir_.path() / "plugin");
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "fixture_no_exports.so",
                dir_.path() / "plugin" / "none.so");
  std::ofstream(dir_.path() / "main" / "plugin.ini", std::ios::binary)
      << "[none]\r\n位置=none.so\r\n索引=0\r\n状态=禁用\r\n";
  Program host(dir_.HeadlessArgs());
  ASSERT_TRUE(WaitForControl());
  EXPECT_TRUE(
      host.WaitForLine("插件加载失败，这个插件可能不兼容本框架。\\r\\n原因：没有导出 Bee_初始化"));
  const CommandResult list = Run({"plugin", "list"});
  EXPECT_EQ(
      list.out,
      "索引\t状态\t名称\t位置\t隔离\t原因\n0\t禁用\tnone\tnone.so\t关闭\t没有导出 Bee_初始化\n");
  const support::JsonDocument status = Status();
  EXPECT_EQ(status.GetText("plugins[0].last_error"), "没有导出 Bee_初始化");
  EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST_F(ControlTest, AccountsChangeOnTheLiveHostAndStatusShowsThemWithoutSecrets) {
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  Program host(dir_.HeadlessArgs());
  ASSERT_TRUE(WaitForControl());

  // Added through the socket (the secret from stdin): online without a restart.
  platform_.AddApp("8001", "s3cr3t-8001");
  const CommandResult added =
      Run({"account", "add", "--appid", "8001", "--secret", "-"}, std::string("s3cr3t-8001\n"));
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(host.WaitForStatus("8001", "在线"));
  EXPECT_NE(Run({"account", "list"}).out.find("8001\t"), std::string::npos);
  EXPECT_NE(Run({"account", "list"}).out.find("\t在线\t"), std::string::npos);

  const CommandResult json = Run({"status", "--json"});
  EXPECT_EQ(json.out.find("s3cr3t"), std::string::npos);
  support::JsonDocument status = Status();
  ASSERT_EQ(status.Count("accounts"), 1);
  EXPECT_EQ(status.GetText("accounts[0].appid"), "8001");
  EXPECT_EQ(status.GetText("accounts[0].kind"), "WebSocket");
  EXPECT_TRUE(status.GetBool("accounts[0].online"));
  EXPECT_FALSE(status.GetText("accounts[0].since").empty());
  EXPECT_EQ(status.GetText("accounts[0].received"), "0");
  EXPECT_EQ(status.GetText("accounts[0].sent"), "0");
  EXPECT_GE(status.GetInt("pools.receive.threads"), 5);
  EXPECT_GE(status.GetInt("pools.event.threads"), 5);
  EXPECT_GT(status.GetInt("memory_kb"), 0);
  EXPECT_FALSE(status.GetText("uptime_seconds").empty());
  EXPECT_EQ(status.Serialize("bus"), "null") << "a host without a bus";
  const std::string token = platform_.CurrentToken("8001");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(json.out.find(token), std::string::npos);
  const std::string table = Run({"status"}).out;
  EXPECT_NE(table.find("8001\t"), std::string::npos);
  EXPECT_EQ(table.find("总线"), std::string::npos);

  ASSERT_EQ(Run({"account", "offline", "8001"}).status, 0);
  ASSERT_TRUE(host.WaitForStatus("8001", "离线"));
  EXPECT_FALSE(Status().GetBool("accounts[0].online"));
  const CommandResult login = Run({"account", "login", "8001"});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_TRUE(host.WaitForStatus("8001", "在线", 2));
  EXPECT_EQ(Status().GetText("accounts[0].last_error"), "");

  // A dropped connection is the account's last error, kept for status after it is resumed.
  platform_.DropConnections();
  EXPECT_TRUE(Eventually(
      [&] { return Status().GetText("accounts[0].last_error").starts_with("连接断开（"); },
      std::chrono::seconds(20)));

  ASSERT_EQ(Run({"account", "remove", "8001"}).status, 0);
  EXPECT_EQ(Status().Count("accounts"), 0);
  EXPECT_EQ(Run({"account", "list"}).out.find("8001"), std::string::npos);

  // One host per directory.
  const CommandResult second = RunCommand(dir_.HeadlessArgs());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another ruda host is already running on"), std::string::npos)
      << second.err;

  EXPECT_EQ(host.Stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(Socket()));
  const CommandResult after = Run({"status"});
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.err.find("no ruda host is running"), std::string::npos) << after.err;
}

TEST_F(ControlTest, PluginDisableStopsDeliveriesAtOnce) {
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  ASSERT_TRUE(dir_.AddAccount("8002", "secret", "public"));
  fs::create_directories(dir_.path() / "plugin");
  for (const char* name : {"echo.so", "probe.so"}) {
    fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / name, dir_.path() / "plugin" / name);
  }
  Program host(dir_.HeadlessArgs());
  ASSERT_TRUE(host.WaitForStatus("8002", "在线"));
  ASSERT_TRUE(WaitForControl());
  // Added and enabled on the live host: echo first, so that it sees every event before the probe.
  const std::string plugin_dir = (dir_.path() / "plugin").string();
  for (const char* name : {"echo", "probe"}) {
    const CommandResult add = Run({"plugin", "add", plugin_dir + "/" + name + ".so"});
    ASSERT_EQ(add.status, 0) << add.err;
    ASSERT_EQ(Run({"plugin", "enable", name}).status, 0);
  }
  PushGroupMessage("1");
  ASSERT_TRUE(host.WaitForLine("echo group G1 -> "));
  ASSERT_TRUE(Eventually([&] { return Delivered("probe") == 1; }));
  EXPECT_EQ(Delivered("echo"), 1);

  const CommandResult disabled = Run({"plugin", "disable", "echo"});
  ASSERT_EQ(disabled.status, 0) << disabled.err;
  PushGroupMessage("2");
  // The probe comes after the echo in every delivery: once it has the event, the echo was passed.
  ASSERT_TRUE(Eventually([&] { return Delivered("probe") == 2; }));
  EXPECT_EQ(Delivered("echo"), 1);
  EXPECT_EQ(host.CountLines("echo group G2"), 0);
  const support::JsonDocument status = Status();
  EXPECT_EQ(status.GetText("plugins[0].state"), "禁用");
  EXPECT_EQ(status.GetText("plugins[1].state"), "启用");
  EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// On a running host the key is stored and the plug-in reloaded so it runs that way; the list and
// the status show how it was loaded, and the next start reads the key back.
TEST_F(ControlTest, IsolateReloadsThePluginOnTheLiveHost) {
  fs::create_directories(dir_.path() / "plugin");
  const fs::path file = dir_.path() / "plugin" / "probe.so";
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "probe.so", file);
  const fs::path probe_file = dir_.path() / "plugin_data" / "probe" / "probe.jsonl";
  const fs::path ini = dir_.path() / "main" / "plugin.ini";
  auto host = std::make_unique<Program>(dir_.HeadlessArgs());
  ASSERT_TRUE(WaitForControl());
  ASSERT_EQ(Run({"plugin", "add", file.string()}).status, 0);
  ASSERT_EQ(Run({"plugin", "enable", "probe"}).status, 0);
  TakeProbeExports(probe_file);

  CommandResult result = Run({"plugin", "isolate", "probe", "on"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("重载完毕"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[ probe ] 已开启隔离运行，插件已重载"), std::string::npos)
      << result.err;
  EXPECT_EQ(TakeProbeExports(probe_file),
            (std::vector<std::string>{"Bee_插件被禁用", "Bee_初始化", "Bee_插件被启用"}));
  EXPECT_EQ(support::ReadIniValue(ini, "probe", "isolate", ""), "开启");
  EXPECT_EQ(Run({"plugin", "list"}).out,
            "索引\t状态\t名称\t位置\t隔离\t原因\n0\t启用\tprobe\tprobe.so\t开启\t\n");
  EXPECT_TRUE(Status().GetBool("plugins[0].isolated"));
  EXPECT_NE(Run({"status"}).out.find("\nprobe\t启用\t开启\t"), std::string::npos);

  // Already so: no reload.
  result = Run({"plugin", "isolate", "probe", "on"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("无需改动"), std::string::npos) << result.err;
  EXPECT_TRUE(TakeProbeExports(probe_file).empty());

  EXPECT_EQ(host->Stop(SIGTERM), 0);
  host = std::make_unique<Program>(dir_.HeadlessArgs());
  ASSERT_TRUE(WaitForControl());
  EXPECT_TRUE(Status().GetBool("plugins[0].isolated"));
  result = Run({"plugin", "isolate", "probe", "off"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("[ probe ] 已关闭隔离运行，插件已重载"), std::string::npos)
      << result.err;
  EXPECT_FALSE(Status().GetBool("plugins[0].isolated"));
  EXPECT_EQ(support::ReadIniValue(ini, "probe", "isolate", ""), "关闭");
  EXPECT_EQ(host->Stop(SIGTERM), 0);
}

// The unload's question has no one to ask off a terminal: without --yes it is refused in the same
// words with a host and without one, and the plug-in stays; with --yes it goes.
TEST_F(ControlTest, UnloadWithoutYesIsRefusedAlikeAndWithYesCarriedOut) {
  fs::create_directories(dir_.path() / "plugin");
  const fs::path file = dir_.path() / "plugin" / "echo.so";
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "echo.so", file);
  ASSERT_EQ(Run({"plugin", "add", file.string()}).status, 0);
  const CommandResult offline = Run({"plugin", "unload", "echo"});
  EXPECT_EQ(offline.status, 1);
  EXPECT_EQ(offline.err, "需要确认：加上 --yes 以卸载\n");

  Program host(dir_.HeadlessArgs());
  ASSERT_TRUE(WaitForControl());
  const CommandResult live = Run({"plugin", "unload", "echo"});
  EXPECT_EQ(live.status, offline.status);
  EXPECT_EQ(live.out, offline.out);
  EXPECT_EQ(live.err, offline.err);
  EXPECT_EQ(Delivered("echo"), 0);  // still listed
  EXPECT_TRUE(fs::exists(file));

  const CommandResult unloaded = Run({"plugin", "unload", "echo", "--yes"});
  EXPECT_EQ(unloaded.status, 0) << unloaded.err;
  EXPECT_NE(unloaded.err.find("[ echo ] 已卸载"), std::string::npos) << unloaded.err;
  EXPECT_EQ(Delivered("echo"), -1);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// The same words give the same messages and exit status with a host and without one.
TEST_F(ControlTest, CommandsAnswerAlikeWithAndWithoutAHost) {
  const std::vector<std::vector<std::string>> cases = {
      {"account", "remove", "999"},
      {"account", "frob"},
      {"plugin", "enable", "nope"},
      {"plugin", "list"},
      {"setting", "set", "bogus", "1"},
      {"setting", "get", "日志清理"},
      {"account", "list"},
      {"status", "--bogus"},
      {"plugin", "unload", "nope", "x"},
      {"plugin", "isolate", "nope", "on"},
      {"plugin", "isolate", "nope", "sometimes"},
  };
  std::vector<CommandResult> offline;
  for (const auto& words : cases) offline.push_back(Run(words));
  Program host(dir_.HeadlessArgs());
  ASSERT_TRUE(WaitForControl());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CommandResult live = Run(cases[i]);
    EXPECT_EQ(live.status, offline[i].status) << cases[i][0] << " " << cases[i][1];
    EXPECT_EQ(live.out, offline[i].out) << cases[i][0] << " " << cases[i][1];
    EXPECT_EQ(live.err, offline[i].err) << cases[i][0] << " " << cases[i][1];
  }
  // Commands that need the host say so without one.
  EXPECT_EQ(host.Stop(SIGTERM), 0);
  for (const char* verb : {"login", "offline"}) {
    const CommandResult result = Run({"account", verb, "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("no ruda host is running"), std::string::npos) << result.err;
  }
}

int Connect(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends text and reads until the host closes; "" when the connection failed.
std::string Exchange(const fs::path& socket, const std::string& text) {
  const int fd = Connect(socket);
  if (fd < 0) return "";
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, n);
  ::close(fd);
  return reply;
}

TEST_F(ControlTest, BadClientsGetAnErrorAndTheHostGoesOn) {
  Program host(dir_.HeadlessArgs());
  ASSERT_TRUE(WaitForControl());
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {"{not json\n", "bad control request"},
      {"{\"words\":[]}\n", "bad control request"},
      {"{\"words\":\"status\"}\n", "bad control request"},
      {"{\"words\":[\"frob\"]}\n", "unknown command 'frob'"},
      {std::string(200 * 1024, 'x'), "control request too long"},
  };
  for (const Case& c : cases) {
    const std::string reply = Exchange(Socket(), c.request);
    support::JsonDocument answer;
    ASSERT_TRUE(answer.Parse(reply)) << reply;
    EXPECT_EQ(answer.GetInt("status"), 1);
    EXPECT_NE(answer.GetText("err").find(c.error), std::string::npos) << answer.GetText("err");
  }
  // A client that sends a request and never reads, and one that leaves halfway: the next command
  // is still served.
  const int silent = Connect(Socket());
  ASSERT_GE(silent, 0);
  const std::string request = "{\"words\":[\"status\",\"--json\"]}\n";
  ASSERT_EQ(::send(silent, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const int halfway = Connect(Socket());
  ASSERT_GE(halfway, 0);
  ASSERT_EQ(::send(halfway, "{\"wor", 5, MSG_NOSIGNAL), 5);
  ::close(halfway);
  EXPECT_EQ(Run({"status"}).status, 0);
  ::close(silent);
  EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST_F(ControlTest, AStaleSocketIsReplacedAndMeansNoHost) {
  // What a crashed host leaves: a socket file nobody listens on.
  fs::create_directories(dir_.path() / "main");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, Socket().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(Socket()));

  EXPECT_EQ(Run({"setting", "set", "日志清理", "600"}).status, 0);
  EXPECT_EQ(Run({"setting", "get", "日志清理"}).out, "600\n");
  Program host(dir_.HeadlessArgs());
  ASSERT_TRUE(WaitForControl());
  EXPECT_EQ(fs::status(Socket()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST_F(ControlTest, TheCommandLineStopsWaitingForAHostThatDoesNotAnswer) {
  // A host that has hung: its socket takes connections and never answers.
  fs::create_directories(dir_.path() / "main");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, Socket().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ::setenv("RUDA_CONTROL_TIMEOUT_S", "1", 1);
  const CommandResult result = Run({"status"});
  ::unsetenv("RUDA_CONTROL_TIMEOUT_S");
  ::close(fd);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("the host did not answer within 1 s"), std::string::npos) << result.err;
}

// The desktop host (offscreen) listens too: its plug-in commands run on the window's plug-in
// worker.
TEST_F(ControlTest, TheDesktopHostTakesTheCommandsToo) {
#ifndef RUDA_HAVE_GUI
  GTEST_SKIP() << "the desktop front end is not part of this build";
#endif
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  fs::create_directories(dir_.path() / "plugin");
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "echo.so", dir_.path() / "plugin" / "echo.so");
  Program desktop({"--dir", dir_.path().string()});
  ::unsetenv("QT_QPA_PLATFORM");
  // The splash takes a few seconds before the host starts.
  ASSERT_TRUE(Eventually([&] { return Run({"status"}).status == 0; }, std::chrono::seconds(40)));
  const CommandResult add = Run({"plugin", "add", (dir_.path() / "plugin" / "echo.so").string()});
  ASSERT_EQ(add.status, 0) << add.err;
  const CommandResult enable = Run({"plugin", "enable", "echo"});
  ASSERT_EQ(enable.status, 0) << enable.err;
  EXPECT_NE(enable.err.find("已启用"), std::string::npos) << enable.err;
  EXPECT_EQ(Status().GetText("plugins[0].state"), "启用");
  const CommandResult second = RunCommand(dir_.HeadlessArgs());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another ruda host is already running on"), std::string::npos);
  desktop.Stop(SIGKILL);
}

}  // namespace
}  // namespace ruda::testing
