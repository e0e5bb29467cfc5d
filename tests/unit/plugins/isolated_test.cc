// An isolated plug-in's process as the lifecycle sees it: a reload or turning isolation off ends
// the old process; the memory limit reaches the process; a child program that is not there is a
// load failure that says so.

#include "plugins/isolated.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "plugin_test_support.h"
#include "plugins/plugin_ini.h"
#include "sanitizer.h"
#include "support/ini.h"
#include "support/setting_table.h"

namespace ruda::plugins {
namespace {

using testing::PluginHostFixture;

class IsolatedTest : public ::testing::Test {
 protected:
  void Isolate(std::string_view value) {
    ASSERT_TRUE(support::WriteIniValue(fixture_.paths().ini, "probe", kIsolateKey, value));
  }

  // The probe added, isolated and enabled; its process.
  pid_t AddIsolatedProbe() {
    EXPECT_TRUE(fixture_.lifecycle().Add(fixture_.Install("probe")));
    Isolate(support::kSwitchOn);
    EXPECT_TRUE(fixture_.lifecycle().Enable(0));
    return Pid();
  }

  pid_t Pid() {
    const PluginEntry* entry = fixture_.host().registry().Load()->Entry(0);
    if (entry == nullptr || !entry->module.process) return -1;
    return entry->module.process->pid();
  }

  PluginHostFixture fixture_;
};

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The private temporary folders under temp_plugin/.
int PrivateTemps(const std::filesystem::path& temp) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
    count += entry.is_directory() && entry.path().filename().string().starts_with("plugin-");
  }
  return count;
}

TEST_F(IsolatedTest, AReloadOrIsolationTurnedOffEndsTheOldProcess) {
  const pid_t first = AddIsolatedProbe();
  ASSERT_GT(first, 0);
  EXPECT_FALSE(Gone(first));
  EXPECT_EQ(PrivateTemps(fixture_.paths().temp), 1);

  ASSERT_TRUE(fixture_.lifecycle().Reload(0));
  const pid_t second = Pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(Gone(first));
  // The old process's temporary folder went with it.
  EXPECT_EQ(PrivateTemps(fixture_.paths().temp), 1);

  Isolate(support::kSwitchOff);
  ASSERT_TRUE(fixture_.lifecycle().Reload(0));
  EXPECT_EQ(Pid(), -1);
  EXPECT_TRUE(Gone(second));
  EXPECT_EQ(PrivateTemps(fixture_.paths().temp), 0);
  EXPECT_EQ(fixture_.lifecycle().Rows().at(0).state, RowState::kEnabled);
}

TEST_F(IsolatedTest, TheMemoryLimitIsTheProcesssDataLimit) {
#ifdef RUDA_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator does not start under a data limit";
#endif
  fixture_.host().limits().child_memory_mb = 300;
  const pid_t pid = AddIsolatedProbe();
  ASSERT_GT(pid, 0);
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  bool found = false;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max data size")) continue;
    found = true;
    EXPECT_NE(line.find(std::to_string(300ull << 20)), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
}

TEST_F(IsolatedTest, AMissingChildProgramIsALoadFailureThatNamesIt) {
  fixture_.host().limits().child_program = fixture_.run_dir() / "no-such-program";
  EXPECT_TRUE(fixture_.lifecycle().Add(fixture_.Install("probe")));
  Isolate(support::kSwitchOn);
  fixture_.lifecycle().Enable(0);
  const ListRow row = fixture_.lifecycle().Rows().at(0);
  EXPECT_EQ(row.failure_kind, LoadFailure::kNotLoadable);
  EXPECT_NE(
      row.failure.find("无法启动插件进程 " + (fixture_.run_dir() / "no-such-program").string()),
      std::string::npos)
      << row.failure;
  EXPECT_EQ(Pid(), -1);
}

// The process carries its own C++ runtime beside the shared one a C++ plug-in brings: an exception
// the plug-in throws is still caught at its export, which answers 0, and the process goes on.
TEST_F(IsolatedTest, AnExceptionFromAnIsolatedPluginIsCaughtInItsProcess) {
  ASSERT_TRUE(fixture_.lifecycle().Add(fixture_.Install("fixture_throws")));
  const std::string section = fixture_.lifecycle().Rows().at(0).section;
  ASSERT_TRUE(
      support::WriteIniValue(fixture_.paths().ini, section, kIsolateKey, support::kSwitchOn));
  EXPECT_TRUE(fixture_.lifecycle().Enable(0));
  const pid_t pid = Pid();
  ASSERT_GT(pid, 0);
  PluginProcess& process = *fixture_.host().registry().Load()->Entry(0)->module.process;
  const std::array<const char*, 6> arguments = {"G1", "F1", "hi", "M1"};
  EXPECT_EQ(process.CallEvent(Export::kGroupMessage, "{}", arguments, 4), 0);
  EXPECT_EQ(process.CallEvent(Export::kPrivateMessage, "{}", arguments, 3), 0);  // throws an int
  // A process ended by an uncaught exception would be noticed within a watch period and restarted
  // under another id.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(process.pid(), pid);
  EXPECT_FALSE(Gone(pid));
}

}  // namespace
}  // namespace ruda::plugins
