#pragma once

// Runs an outside program (an encoder, a converter) as a child process and waits for it, with a
// time limit. The program gets an argument vector, never a shell command line, so a file name
// with blanks or quotes stays one argument. Its standard input, output and error are /dev/null.
//
// Any thread; blocks the calling thread only.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ruda::support {

enum class ToolOutcome {
  kNotStarted,  // the program could not be started
  kExited,      // it ended by itself; see exit_code
  kKilled,      // it ran past the time limit and was killed
};

struct ToolResult {
  ToolOutcome outcome = ToolOutcome::kNotStarted;
  int exit_code = -1;  // kExited only; a signal gives 128 + its number
};

// Starts program with arguments (argv[0] is the program's path) and waits at most limit for it.
ToolResult RunTool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds limit);

}  // namespace ruda::support
