#pragma once

// The check of a run directory's files: setting.ini's values, the account store, the plug-in list
// and each listed plug-in file, each problem with what fixes it. It only reads: no folder or file
// is created, no plug-in code runs (plug-in files are read, not loaded).
//
// Any thread; nothing is held between calls.

#include <filesystem>
#include <string>
#include <vector>

namespace ruda::shell {

struct RunProblem {
  std::string file;     // relative to the run directory ("main/setting.ini")
  std::string subject;  // what in the file ("[setting] 日志清理", "AppID 1020"); may be empty
  std::string problem;
  std::string fix;
};

// Every problem, file by file in a fixed order; none for a directory without these files.
std::vector<RunProblem> CheckRunDirectory(const std::filesystem::path& run_dir);

// "FILE: SUBJECT: PROBLEM; fix: FIX", the line the command line prints.
std::string ProblemLine(const RunProblem& problem);

}  // namespace ruda::shell
