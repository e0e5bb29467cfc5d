#pragma once

// The command line of `ruda dev`, read apart from the session so it can be checked alone.

#include <optional>
#include <string>
#include <vector>

namespace ruda::app {

struct DevOptions {
  std::string plugin_file;  // PLUGIN.so as given
  std::string script_file;  // empty: the terminal
  bool verbose = false;
  // The plug-in runs in a process of its own, so a crash of its costs one event and its line,
  // not the session; --in-process loads it into the host itself.
  bool isolated = true;
};

// The options, or nullopt with *problem saying what is wrong (for the usage error).
std::optional<DevOptions> ParseDevOptions(const std::vector<std::string>& args,
                                          std::string* problem);

}  // namespace ruda::app
