// End to end: a real OneBot v11 client from npm (Koishi with its OneBot adapter) connected to the
// real program answers a group and a private message beside a Bee plug-in, and every answer
// reaches the fake platform as a reply to its message. The client is installed by the test setup
// (scripts/onebot-clients.sh); without npm the test is skipped and says why.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "eventually.h"
#include "fake_platform.h"
#include "free_port.h"
#include "platform_run.h"
#include "program.h"
#include "support/json.h"

// Declared here so the node child is given this process's whole environment, with NODE_PATH added
// after it.
extern char** environ;

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Eventually;

// The test setup installs the clients here: a "ready" file there lets the test run, an
// "unavailable" file holds the reason it could not, and node_modules goes on NODE_PATH.
const fs::path kClients = fs::path(RUDA_BINARY_DIR) / "onebot-clients";

// Joins the program's output lines, one per line, for failure messages.
std::string LinesOf(const Program& program) {
  std::string all;
  for (const std::string& line : program.Lines()) all += line + "\n";
  return all;
}

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// node running the Koishi app, its output in a file; killed when it goes.
class NodeClient {
 public:
  // Spawns `node koishi_app.js ARGS...` with stdout and stderr both in the output file, so
  // Output() shows everything the client printed. If the spawn fails, pid_ stays -1 and running()
  // is false.
  NodeClient(const std::vector<std::string>& args, fs::path output) : output_(std::move(output)) {
    std::vector<std::string> argv = {"node", RUDA_ONEBOT_CLIENT_DIR "/koishi_app.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // raw points into argv's strings, so argv must not change until posix_spawnp has returned.
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The file is opened as fd 1 first, and then fd 2 is made a copy of it; the reverse order
    // would copy the terminal instead.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string node_path = "NODE_PATH=" + (kClients / "node_modules").string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    // node_path is a local that outlives the spawn call, so this borrowed pointer stays valid
    // while it is used.
    env.push_back(const_cast<char*>(node_path.c_str()));
    env.push_back(nullptr);
    // posix_spawnp looks node up on PATH; a nonzero result means no child exists, so the
    // destructor will not kill anything.
    if (posix_spawnp(&pid_, "node", &actions, nullptr, raw.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps the child so no node process or zombie outlives the test; skipped when the
  // spawn failed.
  ~NodeClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  std::string Output() const { return ReadAll(output_); }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

class OneBotTest : public ::testing::Test {
 protected:
  // Set before any Program starts, so the programs it starts inherit the value; TearDown removes
  // it so later tests do not inherit it.
  void SetUp() override { ::setenv("RUDA_KEEPALIVE_MS", "100", 1); }
  void TearDown() override { ::unsetenv("RUDA_KEEPALIVE_MS"); }

  // Runs `status --json` on the run directory; when the command exits nonzero, the returned
  // document was never parsed.
  support::JsonDocument Status() const {
    support::JsonDocument status;
    const CommandResult result = RunCommand({"status", "--json", "--dir", dir_.path().string()});
    if (result.status == 0) status.Parse(result.out);
    return status;
  }

  fake::FakePlatform platform_;
  // Declared after platform_, so the fake exists before the run directory writes its URLs into the
  // settings.
  PlatformRunDir dir_{platform_};
};

// The message requests to one target, bodies as sent.
std::vector<std::string> BodiesTo(const fake::FakePlatform& platform, const std::string& target) {
  // Only POST requests to exactly this path are kept, in the order the fake recorded them.
  std::vector<std::string> bodies;
  for (const fake::RecordedRequest& request : platform.Requests()) {
    if (request.method == "POST" && request.target == target) bodies.push_back(request.body);
  }
  return bodies;
}

// A body counts as a reply only if it parses, has the content and the msg_id of the message it
// answers, and has a non-empty msg_seq; bodies that do not parse are skipped.
bool HasReply(const std::vector<std::string>& bodies, const std::string& content,
              const std::string& msg_id) {
  for (const std::string& body : bodies) {
    support::JsonDocument document;
    if (document.Parse(body) && document.GetText("content") == content &&
        document.GetText("msg_id") == msg_id && !document.GetText("msg_seq").empty()) {
      return true;
    }
  }
  return false;
}

TEST_F(OneBotTest, KoishiAnswersBesideAPlugin) {
  // Without the marker the setup wrote, the skip message carries the reason the setup saved.
  if (!fs::exists(kClients / "ready")) {
    GTEST_SKIP() << "the OneBot client from npm is not installed: "
                 << ReadAll(kClients / "unavailable");
  }
  const std::string port = std::to_string(test_support::FreePort());
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  ASSERT_TRUE(dir_.Set("listen", "127.0.0.1:" + port, "onebot"));
  ASSERT_TRUE(dir_.AddAccount("3201", "secret", "public"));
  fs::create_directories(dir_.path() / "plugin");
  // The plug-in file is copied into plugin/, because `plugin add` refuses files outside that
  // folder.
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "echo.so", dir_.path() / "plugin" / "echo.so");
  const std::string d = dir_.path().string();
  ASSERT_EQ(RunCommand({"plugin", "add", d + "/plugin/echo.so", "--dir", d}).status, 0);
  ASSERT_EQ(RunCommand({"plugin", "enable", "echo", "--dir", d}).status, 0);

  Program ruda(dir_.HeadlessArgs());
  // The account must be online and the OneBot listener up before the client connects.
  ASSERT_TRUE(ruda.WaitForStatus("3201", "在线"));
  ASSERT_TRUE(ruda.WaitForLine("OneBot 服务已启动：127.0.0.1:" + port));

  // The client gets the listener URL, the account id 3201 and an empty string as its third
  // argument.
  NodeClient koishi({"ws://127.0.0.1:" + port, "3201", ""}, dir_.path() / "koishi.log");
  ASSERT_TRUE(koishi.running());
  // Connected once status lists it; ready once the adapter has asked who it is.
  ASSERT_TRUE(Eventually([&] { return Status().Count("onebot.clients") == 1; }, 30s))
      << koishi.Output() << LinesOf(ruda);
  const support::JsonDocument status = Status();
  EXPECT_EQ(status.GetText("onebot.clients[0].transport"), "forward");
  EXPECT_TRUE(status.GetText("onebot.clients[0].peer").starts_with("127.0.0.1:"));
  EXPECT_EQ(status.GetText("onebot.dropped"), "0");
  // The fixed second gives the adapter time to finish asking who it is, which the status check
  // above does not show.
  std::this_thread::sleep_for(1s);

  // Both messages say "ping": Koishi answers "pong" and the echo plug-in answers with the same
  // text, so each answer can be told apart by its content.
  platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                         R"({"id":"M1","content":"ping","author":{"id":"A1","member_openid":"A1"},)"
                         R"("group_id":"GRP1","group_openid":"GRP1"})");
  platform_.PushDispatch("C2C_MESSAGE_CREATE",
                         R"({"id":"M2","content":"ping","author":{"id":"U2","user_openid":"U2"}})");

  // Both answers, Koishi's and the plug-in's, reply to the message they answer.
  EXPECT_TRUE(Eventually(
      [&] { return HasReply(BodiesTo(platform_, "/v2/groups/GRP1/messages"), "pong", "M1"); }, 30s))
      << koishi.Output();
  EXPECT_TRUE(Eventually(
      [&] { return HasReply(BodiesTo(platform_, "/v2/users/U2/messages"), "pong", "M2"); }, 30s))
      << koishi.Output();
  // The plug-in's echoes are checked only once Koishi's answers have arrived, without a wait of
  // their own.
  EXPECT_TRUE(HasReply(BodiesTo(platform_, "/v2/groups/GRP1/messages"), "ping", "M1"));
  EXPECT_TRUE(HasReply(BodiesTo(platform_, "/v2/users/U2/messages"), "ping", "M2"));
  // The bridge's sends appear in the run log like a plug-in's, under its own name.
  EXPECT_TRUE(ruda.WaitForLine("\t发群聊消息\tGRP1\tOneBot\t-\t发送成功->ROBOT1.0_"));
  // Stop returns the exit status; 0 means the program shut down normally on SIGTERM.
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

TEST_F(OneBotTest, AnAddressInUseIsALogLineAndTheHostGoesOn) {
  boost::asio::io_context io;
  // Binding to port 0 takes a free port and keeps it; the acceptor lives to the end of the test,
  // so the program's listen on that address must fail.
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  ASSERT_TRUE(dir_.Set("listen", address, "onebot"));
  ASSERT_TRUE(dir_.AddAccount("3202", "secret", "public"));

  Program ruda(dir_.HeadlessArgs());
  EXPECT_TRUE(ruda.WaitForLine("\t错误\t\t\t\tOneBot 服务启动失败（" + address + "）："))
      << LinesOf(ruda);
  // The failed listener costs nothing else: the account still comes online and no OneBot client is
  // listed.
  EXPECT_TRUE(ruda.WaitForStatus("3202", "在线"));
  EXPECT_EQ(Status().Count("onebot.clients"), 0);
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ruda::testing
