/*
 * Hands the console program over to the desktop one. It builds the path of ruda-desktop in this
 * program's own directory and rebuilds argv with that path as argument zero, then execs it.
 * Control comes back only when execv fails, and errno then picks between an install hint and a
 * plain error.
 */
#include "app/desktop_launch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/run_directory.h"

namespace ruda::app {

namespace {
constexpr const char* kDesktopProgram = "ruda-desktop";
}  // namespace

int ExecDesktop(int argc, char** argv) {
  // Only the program beside this one: a PATH search could start another install's window on
  // this install's run directory.
  const std::string program = (shell::ProgramDirectory() / kDesktopProgram).string();
  std::vector<char*> arguments;
  arguments.reserve(static_cast<std::size_t>(argc) + 1);
  arguments.push_back(const_cast<char*>(program.c_str()));
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  // execv needs the array ended by a null pointer; argc+1 slots fit it, since argv[0] is replaced,
  // not added.
  arguments.push_back(nullptr);
  ::execv(program.c_str(), arguments.data());
  // Taken at once, before fprintf can change errno.
  const int failure = errno;
  if (failure == ENOENT) {
    std::fprintf(stderr,
                 "ruda: the desktop window is not installed (%s not found); install the package "
                 "ruda-desktop (apt install ruda-desktop), or start the console host with "
                 "'ruda --headless'\n",
                 program.c_str());
  } else {
    std::fprintf(stderr, "ruda: cannot start %s: %s\n", program.c_str(), std::strerror(failure));
  }
  return 1;
}

}  // namespace ruda::app
