/*
 * Checks, in forked children, what a plug-in can still do once ApplySandbox has run: which files
 * it can read and write, which libc services keep working and which system calls are turned away.
 * Each test lays out a run directory holding an account store, another plug-in's data and a
 * private temp folder. InSandbox forks, applies the rules from RulesFor, runs a list of tries and
 * pipes the outcomes back as text. A LandlockProbe argument chooses the ABI that the sandbox
 * believes the kernel offers, so older ABIs and a kernel without Landlock can be checked too. A
 * sandbox cannot be lifted from a process, so every try runs in a child that then exits.
 */
#include "plugins/sandbox.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <netdb.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "plugin_test_support.h"
#include "temp_dir.h"

namespace ruda::plugins {
namespace {

namespace fs = std::filesystem;

// What one try in the sandboxed child gave: "ok" or the errno's name.
using Outcomes = std::map<std::string, std::string>;

// Must be called straight after the failing call, before anything else can overwrite errno; codes
// other than EACCES and EPERM are reported by number.
std::string Outcome(bool ok) {
  if (ok) return "ok";
  return errno == EACCES ? "EACCES" : errno == EPERM ? "EPERM" : "errno " + std::to_string(errno);
}

// For a directory, the open decides the outcome: where the open is allowed, the one-byte read
// fails with a code other than EACCES or EPERM, so only a refused open reports EACCES.
bool ReadsFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte = 0;
  const bool ok = ::read(fd, &byte, 1) >= 0;
  ::close(fd);
  return ok;
}

// O_TRUNC means a successful try empties the file, which is why the tests check the size of
// main/user.json afterwards.
bool WritesFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "x", 1) == 1;
  ::close(fd);
  return ok;
}

// Runs tries in a forked child that first applies the sandbox; the child reports each outcome
// as a "name=outcome" line through a pipe. The result's own fields come back under "result.*".
Outcomes InSandbox(const SandboxRules& rules, LandlockProbe probe,
                   const std::function<void(Outcomes&)>& tries) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The sandbox is applied before any try, so every try runs under it.
    const SandboxResult result = ApplySandbox(rules, probe);
    // The SandboxResult fields are reported as ordinary outcomes; seccomp carries its failure
    // reason instead of "no".
    Outcomes outcomes = {{"result.landlock", result.landlock ? "yes" : "no"},
                         {"result.reason", result.landlock_reason},
                         {"result.notice", LandlockNotice(result)},
                         {"result.seccomp", result.seccomp ? "yes" : result.seccomp_reason},
                         {"result.nnp", result.no_new_privileges ? "yes" : "no"},
                         {"result.caps", result.capabilities_dropped ? "dropped" : "kept"},
                         {"result.abi", std::to_string(result.landlock_abi)}};
    tries(outcomes);
    std::string report;
    for (const auto& [name, outcome] : outcomes) report += name + "=" + outcome + "\n";
    // The exit code tells the parent whether the whole report got through. The child leaves with
    // _exit, so the forked copy of the test process runs no exit handlers or destructors.
    const bool written =
        ::write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  // Reads until end of file, which comes once the child has exited, because the parent closed its
  // own write end just before.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A bad exit status means a crash or a short write, so the outcomes parsed below may be partial.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  Outcomes outcomes;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    // Lines are split at the first '=', so an outcome such as a dlerror text may itself contain
    // '=', but a name must not.
    if (equals != std::string::npos) outcomes[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return outcomes;
}

// A run directory as the host lays it out: main/ with the account store, the plug-in's working
// copy under temp_plugin/, its data folder and a private temporary folder.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(run_.path().empty());
    for (const char* folder : {"main", "temp_plugin", "plugin_data/echo", "plugin_data/other"}) {
      fs::create_directories(run_.path() / folder);
    }
    // This JSON text is 14 bytes; the tests compare the file's size with 14 to show that no write
    // or truncation got through.
    std::ofstream(run_.path() / "main/user.json") << R"({"secret":"s"})";
    std::ofstream(run_.path() / "plugin_data/echo/state.txt") << "state";
    std::ofstream(run_.path() / "plugin_data/other/state.txt") << "theirs";
    // The library's working copy sits in temp_plugin/ under a hexadecimal file name, which is
    // where the host places it.
    place_.library = run_.path() / "temp_plugin/0123456789abcdef.so";
    fs::copy_file(testing::BuiltPlugin("echo"), place_.library);
    place_.data = run_.path() / "plugin_data/echo";
    place_.temp = CreatePrivateTemp(run_.path() / "temp_plugin");
    ASSERT_FALSE(place_.temp.empty());
    // CreatePrivateTemp must give a folder that only its owner can enter (mode 0700).
    EXPECT_EQ(fs::status(place_.temp).permissions() & fs::perms::all, fs::perms::owner_all);
  }

  test_support::TempDir run_;
  SandboxPlace place_;
};

TEST_F(SandboxTest, APluginReadsItsLibraryAndWritesOnlyItsOwnFolders) {
  // KernelLandlockAbi returns 0 or less when the kernel offers no Landlock.
  if (KernelLandlockAbi() <= 0) GTEST_SKIP() << "the kernel lacks Landlock";
  const fs::path run = run_.path();
  const Outcomes outcomes = InSandbox(RulesFor(place_), KernelLandlockAbi, [&](Outcomes& out) {
    out["read main/user.json"] = Outcome(ReadsFile(run / "main/user.json"));
    // A directory counts as listed only if its open succeeds; see ReadsFile.
    out["list main/"] = Outcome(ReadsFile(run / "main"));
    out["read another plug-in's data"] = Outcome(ReadsFile(run / "plugin_data/other/state.txt"));
    out["read own library"] = Outcome(ReadsFile(place_.library));
    void* module = ::dlopen(place_.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    // On failure, the dlerror text is recorded so that the mismatch message shows why the load
    // failed.
    out["open own library"] = module != nullptr ? "ok" : ::dlerror();
    out["read own data"] = Outcome(ReadsFile(place_.data / "state.txt"));
    out["write own data"] = Outcome(WritesFile(place_.data / "new.txt"));
    out["write private temp"] = Outcome(WritesFile(place_.temp / "scratch"));
    out["write run directory"] = Outcome(WritesFile(run / "outside.txt"));
    out["write main/"] = Outcome(WritesFile(run / "main/user.json"));
    // temp_plugin/ stays unwritable even though the plug-in's private temp folder, which lies
    // beneath it, is writable.
    out["write temp_plugin/"] = Outcome(WritesFile(run / "temp_plugin/other.so"));
    // What libc needs on its own: time zones, threads (clone3 is turned away, clone works).
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    out["localtime"] = Outcome(::localtime_r(&now, &local) != nullptr);
    // iconv_open loads its character-set module on demand, so the child must still be able to read
    // the system's module files under Landlock.
    const iconv_t gbk = ::iconv_open("GBK", "UTF-8");  // a character-set module loaded now
    out["iconv GBK"] = Outcome(gbk != reinterpret_cast<iconv_t>(-1));
    addrinfo* address = nullptr;
    out["resolve localhost"] = Outcome(::getaddrinfo("localhost", "80", nullptr, &address) == 0);
    if (address != nullptr) ::freeaddrinfo(address);
    bool ran = false;
    std::thread([&] { ran = true; }).join();
    out["thread"] = ran ? "ok" : "no";
    const int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    out["inet socket"] = Outcome(inet >= 0);
    const int local_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Local sockets are expected to be refused with EPERM, while internet sockets keep working.
    out["unix socket"] = Outcome(local_socket >= 0);
    out["ptrace"] = Outcome(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0);
    out["unshare"] = Outcome(::unshare(CLONE_NEWUSER) == 0);
    // Signal 0 only checks whether the parent may be signalled.
    out["signal the host"] = Outcome(::kill(::getppid(), 0) == 0);
  });
  EXPECT_EQ(outcomes.at("result.landlock"), "yes") << outcomes.at("result.reason");
  EXPECT_EQ(outcomes.at("result.notice"), "");
  EXPECT_EQ(outcomes.at("result.seccomp"), "yes");
  EXPECT_EQ(outcomes.at("result.nnp"), "yes");
  EXPECT_EQ(outcomes.at("result.caps"), "dropped");
  // Only from ABI 6 can Landlock confine signals to the sandbox, so only then is signalling the
  // host expected to fail.
  const bool scoped = std::stoi(outcomes.at("result.abi")) >= 6;
  const Outcomes expected = {
      {"read main/user.json", "EACCES"},
      {"list main/", "EACCES"},
      {"read another plug-in's data", "EACCES"},
      {"read own library", "ok"},
      {"open own library", "ok"},
      {"read own data", "ok"},
      {"write own data", "ok"},
      {"write private temp", "ok"},
      {"write run directory", "EACCES"},
      {"write main/", "EACCES"},
      {"write temp_plugin/", "EACCES"},
      {"localtime", "ok"},
      {"iconv GBK", "ok"},
      {"resolve localhost", "ok"},
      {"thread", "ok"},
      {"inet socket", "ok"},
      {"unix socket", "EPERM"},
      {"ptrace", "EPERM"},
      {"unshare", "EPERM"},
      {"signal the host", scoped ? "EPERM" : "ok"},
  };
  for (const auto& [name, outcome] : expected) EXPECT_EQ(outcomes.at(name), outcome) << name;
  // Still 14 bytes: the try that opened main/user.json with O_TRUNC changed nothing.
  EXPECT_EQ(fs::file_size(run / "main/user.json"), 14u);
  EXPECT_TRUE(fs::exists(place_.temp / "scratch"));
  EXPECT_FALSE(fs::exists(run / "outside.txt"));
}

// Each instantiation is a plain function that returns a fixed ABI, so it can serve as a
// LandlockProbe.
template <int kAbi>
int AbiOf() {
  return kAbi;
}

// What each ABI version handles holds under it on a newer kernel: main/ stays out of reach;
// renames across the plug-in's own folders need ABI 2; before ABI 3 truncating by name is
// refused outright, since Landlock does not guard it.
TEST_F(SandboxTest, EachAbiVersionKeepsMainOutOfReach) {
  const int kernel = KernelLandlockAbi();
  if (kernel <= 0) GTEST_SKIP() << "the kernel lacks Landlock";
  // kProbes[abi - 1] returns abi; for example, ABI 3 uses AbiOf<3>.
  constexpr LandlockProbe kProbes[] = {AbiOf<1>, AbiOf<2>, AbiOf<3>, AbiOf<4>, AbiOf<5>, AbiOf<6>};
  const fs::path secret = run_.path() / "main/user.json";
  // ABIs beyond what the kernel offers, or above 6, are not tried.
  for (int abi = 1; abi <= std::min(kernel, 6); ++abi) {
    // Recreated each round, because a successful rename in the previous child moved it away.
    std::ofstream(place_.temp / "move") << "m";
    const Outcomes outcomes = InSandbox(RulesFor(place_), kProbes[abi - 1], [&](Outcomes& out) {
      out["read main/user.json"] = Outcome(ReadsFile(secret));
      out["write private temp"] = Outcome(WritesFile(place_.temp / "scratch"));
      out["rename into data"] =
          Outcome(::rename((place_.temp / "move").c_str(), (place_.data / "moved").c_str()) == 0);
      out["truncate main/user.json"] = Outcome(::truncate(secret.c_str(), 0) == 0);
      out["truncate own data"] = Outcome(::truncate((place_.data / "state.txt").c_str(), 0) == 0);
    });
    EXPECT_EQ(outcomes.at("result.landlock"), "yes") << abi << outcomes.at("result.reason");
    EXPECT_EQ(outcomes.at("result.abi"), std::to_string(abi));
    // Under ABI 1, a rename between folders is answered with EXDEV. Before ABI 3, truncating by
    // name gives EPERM everywhere, even in the plug-in's own folder. From ABI 3 on, it gives
    // EACCES only outside the writable folders.
    const Outcomes expected = {
        {"read main/user.json", "EACCES"},
        {"write private temp", "ok"},
        {"rename into data", abi == 1 ? "errno " + std::to_string(EXDEV) : "ok"},
        {"truncate main/user.json", abi < 3 ? "EPERM" : "EACCES"},
        {"truncate own data", abi < 3 ? "EPERM" : "ok"},
    };
    for (const auto& [name, outcome] : expected) {
      EXPECT_EQ(outcomes.at(name), outcome) << "ABI " << abi << ": " << name;
    }
    // Checked after every round: no ABI lets main/user.json change.
    EXPECT_EQ(fs::file_size(secret), 14u) << abi;
  }
}

// A kernel without Landlock: the result says so with its reason, the notice for the run log is
// there, and the rest of the sandbox still holds.
TEST_F(SandboxTest, WithoutLandlockTheResultSaysWhyAndTheFilterStillHolds) {
  // Behaves as a kernel without the Landlock system call would: it fails with ENOSYS.
  const LandlockProbe absent = [] {
    errno = ENOSYS;
    return -1;
  };
  const fs::path secret = run_.path() / "main/user.json";
  const Outcomes outcomes = InSandbox(RulesFor(place_), absent, [&](Outcomes& out) {
    out["read main/user.json"] = Outcome(ReadsFile(secret));
    out["ptrace"] = Outcome(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0);
  });
  EXPECT_EQ(outcomes.at("result.landlock"), "no");
  EXPECT_EQ(outcomes.at("result.abi"), "0");
  // The reason names the missing kernel support, and the notice meant for the run log contains the
  // reason word for word.
  EXPECT_NE(outcomes.at("result.reason").find("内核不支持Landlock"), std::string::npos);
  EXPECT_NE(outcomes.at("result.notice").find(outcomes.at("result.reason")), std::string::npos);
  EXPECT_EQ(outcomes.at("result.seccomp"), "yes");
  EXPECT_EQ(outcomes.at("read main/user.json"), "ok");  // nothing is claimed that is not so
  // The seccomp filter still applies without Landlock, so ptrace stays refused.
  EXPECT_EQ(outcomes.at("ptrace"), "EPERM");
}

// The host touches files for the plug-in only where the plug-in may write.
TEST_F(SandboxTest, TheReachIsTheFoldersThePluginWrites) {
  // The reach covers the private temp folder and the data folder; the library and main/ lie
  // outside it.
  const support::FileReach reach = ReachFor(place_);
  std::ofstream(place_.temp / "pic.png") << "png";
  EXPECT_EQ(reach.Read((place_.temp / "pic.png").string(), false).bytes, "png");
  EXPECT_EQ(reach.Read((place_.data / "state.txt").string(), false).bytes, "state");
  // The plug-in can read its own library, but the library is not in a folder the plug-in writes,
  // so the host refuses it.
  EXPECT_TRUE(reach.Read(place_.library.string(), false).refused);
  EXPECT_TRUE(reach.Read((run_.path() / "main/user.json").string(), true).refused);
  // The refused call with its flag set to true leaves the file in place.
  EXPECT_TRUE(fs::exists(run_.path() / "main/user.json"));
}

}  // namespace
}  // namespace ruda::plugins
