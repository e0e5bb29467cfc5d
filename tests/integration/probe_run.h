#pragma once

// A test with a fake platform, a run directory wired to it and the probe plug-in's record file
// (RUDA_PROBE_FILE, in plugin_data/probe/, the one folder an isolated probe may write besides its
// temporary one); heartbeats every 100 ms. Every RUDA_PROBE_* variable a test sets is cleared
// after it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fake_platform.h"
#include "platform_run.h"
#include "program.h"

namespace ruda::testing {

class ProbeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_file_ = dir_.path() / "plugin_data" / "probe" / "probe.jsonl";
    std::filesystem::create_directories(probe_file_.parent_path());
    ::setenv("RUDA_PROBE_FILE", probe_file_.c_str(), 1);
    ::setenv("RUDA_KEEPALIVE_MS", "100", 1);
  }
  void TearDown() override {
    for (const char* name :
         {"RUDA_PROBE_FILE", "RUDA_KEEPALIVE_MS", "RUDA_PROBE_COMMANDS", "RUDA_PROBE_BLOCK_MS",
          "RUDA_PROBE_CRASH", "RUDA_PROBE_INIT_MS", "RUDA_PROBE_ENABLE_MS", "RUDA_PROBE_READ"}) {
      ::unsetenv(name);
    }
  }

  // A built plug-in ("probe", "echo") copied into plugin/, added and enabled through the program
  // itself under its own name.
  void AddPlugin(const std::string& name) {
    std::filesystem::create_directories(dir_.path() / "plugin");
    std::filesystem::copy_file(std::filesystem::path(RUDA_BINARY_DIR) / "sdk" / (name + ".so"),
                               dir_.path() / "plugin" / (name + ".so"));
    const std::string d = dir_.path().string();
    ASSERT_EQ(RunCommand({"plugin", "add", d + "/plugin/" + name + ".so", "--dir", d}).status, 0);
    ASSERT_EQ(RunCommand({"plugin", "enable", name, "--dir", d}).status, 0);
  }

  // Lines of the probe's record file holding text.
  int ProbeLines(const std::string& text) const {
    std::ifstream in(probe_file_);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  fake::FakePlatform platform_;
  PlatformRunDir dir_{platform_};
  std::filesystem::path probe_file_;
};

}  // namespace ruda::testing
