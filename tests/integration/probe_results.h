#pragma once

// The probe plug-in's record file read back: the exports it saw and the result of each API command
// it ran, in order.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/json.h"

namespace ruda::testing {

inline std::vector<std::string> ProbeApiResults(const std::filesystem::path& probe_file) {
  std::vector<std::string> results;
  std::ifstream in(probe_file);
  for (std::string line; std::getline(in, line);) {
    support::JsonDocument document;
    if (document.Parse(line) && document.GetText("export") == "api") {
      results.push_back(document.GetText("result"));
    }
  }
  return results;
}

// The exports the probe saw, in order; the file is removed, so the next call sees only later ones.
inline std::vector<std::string> TakeProbeExports(const std::filesystem::path& probe_file) {
  std::vector<std::string> exports;
  {
    std::ifstream in(probe_file);
    for (std::string line; std::getline(in, line);) {
      support::JsonDocument document;
      if (document.Parse(line)) exports.push_back(document.GetText("export"));
    }
  }
  std::error_code ignored;
  std::filesystem::remove(probe_file, ignored);
  return exports;
}

}  // namespace ruda::testing
