#pragma once

// Shared fixture parts of the accounts tests: a run directory in the test's temporary folder,
// settings pointing at a fake platform, and a run log whose lines the test can read.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "log/run_log.h"
#include "support/settings.h"
#include "temp_dir.h"
#include "test_support.h"

namespace ruda::accounts::testing_env {

using test_support::CapturingView;

// A fresh run directory per test, with main/setting.ini pointing at the fake platform.
struct Env {
  explicit Env(bool tls = false)
      : platform(fake::FakePlatformOptions{.tls = tls}),
        run_dir(WithMainFolder(temp.path())),
        settings(run_dir / "main" / "setting.ini"),
        run_log(run_dir, settings) {
    settings.Set("token", platform.token_url(), support::kEndpointSection);
    settings.Set("openapi", platform.base_url(), support::kEndpointSection);
    settings.Set("ca_file", platform.ca_file(), support::kEndpointSection);
    run_log.SetView(&view);
  }
  ~Env() { run_log.SetView(nullptr); }

  static std::filesystem::path WithMainFolder(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "main");
    return dir;
  }

  fake::FakePlatform platform;
  test_support::TempDir temp{"accounts_"};
  std::filesystem::path run_dir;
  support::Settings settings;
  CapturingView view;
  log::RunLog run_log;
};

}  // namespace ruda::accounts::testing_env
