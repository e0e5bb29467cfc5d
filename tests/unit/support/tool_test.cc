/*
 * Runs small shell scripts, written into a temporary folder, through RunTool and ChildProcess, and
 * checks how each one ends: exit code, signal, failure to start, deadline or cancel. Script writes
 * a /bin/sh file and makes it executable. GroupGone polls until no process of a group is left. The
 * other tests cover output captured up to a limit, pipes in both directions, output sent to an
 * open file and writing to a child that has already exited.
 */
#include "support/tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "support/files.h"
#include "temp_dir.h"

namespace ruda::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ToolTest : public testing::Test {
 protected:
  // Every test writes into dir_, so the test stops here if it has no path.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // A shell script in the test's folder, executable.
  fs::path Script(const std::string& name, const std::string& body) const {
    const fs::path file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    // owner_all gives the owner read, write and execute and clears the rest; without the execute
    // bit RunTool fails with EACCES.
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  // True once no process of the group is left.
  static bool GroupGone(pid_t group) {
    for (int i = 0; i < 200; ++i) {
      // Signal 0 sends nothing and only checks for a target, a negative id addresses the whole
      // group, and ESRCH means none is left; 200 tries of 10ms wait about two seconds.
      if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test_support::TempDir temp_{"ruda_tool_"};
  // Members are initialised in declaration order, so temp_ exists before its path is read here.
  fs::path dir_ = temp_.path();
};

TEST_F(ToolTest, ExitStatusSignalAndArgumentsAsTheyWereGiven) {
  // Each argument arrives as one, blanks, quotes and shell words included.
  const fs::path echo =
      Script("args", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"; exit 3");
  // The script writes args.txt next to itself through dirname $0, whatever the working folder, and
  // the empty argument comes back as the final empty line.
  const ToolResult exited = RunTool(echo, {"a b", "'q'", "$(x)", ";", ""}, 5s);
  EXPECT_EQ(exited.outcome, ToolOutcome::kExited);
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_FALSE(exited.succeeded());
  EXPECT_EQ(ReadFileBytes(dir_ / "args.txt").value_or(""), "a b\n'q'\n$(x)\n;\n\n");

  // $$ is the shell's own pid, so the script signals itself and the result reports the signal
  // instead of an exit code.
  const ToolResult killed = RunTool(Script("crash", "kill -SEGV $$"), {}, 5s);
  EXPECT_EQ(killed.outcome, ToolOutcome::kSignalled);
  EXPECT_EQ(killed.signal, SIGSEGV);

  EXPECT_TRUE(RunTool(Script("ok", "exit 0"), {}, 5s).succeeded());
}

TEST_F(ToolTest, AProgramThatCannotStartSaysWhy) {
  const ToolResult missing = RunTool(dir_ / "no-such-program", {}, 5s);
  EXPECT_EQ(missing.outcome, ToolOutcome::kNotStarted);
  EXPECT_EQ(missing.start_error, ENOENT);

  const fs::path plain = dir_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  // ofstream creates the file without the execute bit, so starting it fails with EACCES despite
  // the shebang.
  EXPECT_EQ(RunTool(plain, {}, 5s).start_error, EACCES);

  ToolOptions elsewhere;
  // A missing working folder counts as not started with ENOENT, the same as a missing program.
  elsewhere.working_dir = dir_ / "missing-folder";
  const ToolResult no_dir = RunTool(Script("ok", "exit 0"), {}, elsewhere, 5s);
  EXPECT_EQ(no_dir.outcome, ToolOutcome::kNotStarted);
  EXPECT_EQ(no_dir.start_error, ENOENT);
}

TEST_F(ToolTest, ADeadlineOrACancelEndsTheChildAndWhatItStarted) {
  const auto started = std::chrono::steady_clock::now();
  const ToolResult late = RunTool(Script("hang", "sleep 30"), {}, 200ms);
  EXPECT_EQ(late.outcome, ToolOutcome::kTimedOut);
  // The ten-second bound only shows that the 30-second sleep was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A child that ignores SIGTERM is killed after the grace; its own child goes with the group.
  ToolOptions group;
  group.own_group = true;
  group.grace = 100ms;
  ChildProcess child;
  // trap '' TERM ignores SIGTERM, so only the kill after the 100ms grace ends the shell; the
  // background sleep is a grandchild in the same group.
  ASSERT_TRUE(child.Start(Script("stubborn", "trap '' TERM; sleep 30 & wait"), {}, group));
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  // A max time point sets no deadline, so only the flag set by the other thread ends the wait.
  const ToolResult cancelled = child.Wait(ChildProcess::Clock::time_point::max(), &cancel);
  canceller.join();
  EXPECT_EQ(cancelled.outcome, ToolOutcome::kCancelled);
  EXPECT_FALSE(child.Running());
  // The pid also serves as the group id because own_group made the child lead its own group.
  EXPECT_TRUE(GroupGone(child.pid()));
}

TEST_F(ToolTest, BigOutputIsCapturedUpToTheLimitWithoutStallingTheChild) {
  ToolOptions options;
  options.output = options.error = ToolStream::kCapture;
  // Output is cut at 1000 bytes while the three error bytes stay whole and are not marked as cut.
  options.capture_limit = 1000;
  // Far more than a pipe holds: a child left unread would block and run into the deadline.
  const ToolResult result =
      RunTool(Script("loud", "yes o | tr -d '\\n' | head -c 1000000; printf err >&2; exit 0"), {},
              options, 20s);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, std::string(1000, 'o'));
  EXPECT_TRUE(result.output_cut);
  EXPECT_EQ(result.errors, "err");
  EXPECT_FALSE(result.errors_cut);
}

TEST_F(ToolTest, PipesCarryLinesBothWaysAndAFileTakesTheOutput) {
  ToolOptions piped;
  piped.input = piped.output = ToolStream::kPipe;
  ChildProcess child;
  ASSERT_TRUE(child.Start(Script("echo", "while read l; do echo \"got $l\"; done"), {}, piped));
  EXPECT_TRUE(child.Send("one\n"));
  EXPECT_TRUE(child.SendLine("two"));
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line, ChildProcess::Clock::now() + 5s));
  EXPECT_EQ(line, "got one");
  ASSERT_TRUE(child.ReadLine(&line, ChildProcess::Clock::now() + 5s));
  EXPECT_EQ(line, "got two");
  child.CloseInput();
  // After CloseInput the read loop ends on end of input, the script exits, and ReadLine returns
  // false.
  EXPECT_FALSE(child.ReadLine(&line, ChildProcess::Clock::now() + 5s));  // its output ended
  EXPECT_TRUE(child.Wait().succeeded());

  const fs::path log = dir_ / "out.txt";
  ToolOptions to_file;
  to_file.output = to_file.error = ToolStream::kFile;
  to_file.file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  to_file.working_dir = dir_;
  ASSERT_GE(to_file.file, 0);
  EXPECT_TRUE(RunTool(Script("where", "pwd; echo e >&2"), {}, to_file, 5s).succeeded());
  ::close(to_file.file);
  // pwd prints the resolved path, so dir_ is canonicalised before comparing; both streams share
  // the file, so "e" follows the path.
  EXPECT_EQ(ReadFileBytes(log).value_or(""), fs::canonical(dir_).string() + "\ne\n");
}

// Writing to a child that has gone fails instead of ending this process with SIGPIPE.
TEST_F(ToolTest, SendToAChildThatHasGoneFailsWithoutSigpipe) {
  ToolOptions piped;
  piped.input = ToolStream::kPipe;
  ChildProcess child;
  ASSERT_TRUE(child.Start(Script("quit", "exit 0"), {}, piped));
  EXPECT_TRUE(child.Wait(ChildProcess::Clock::now() + 5s).succeeded());
  // The child has exited, so nothing reads the pipe and the send must fail; the test reaching its
  // end shows that SIGPIPE did not end this process.
  EXPECT_FALSE(child.Send(std::string(100000, 'x')));
}

}  // namespace
}  // namespace ruda::support
