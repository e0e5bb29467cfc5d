// Subcommands whose layers have not landed yet.
#include <cstdio>

#include "app/commands.h"

namespace ruda::app {

int RunPluginCommand(const CommandContext&) {
  std::fputs("ruda: plugin commands are not available in this build\n", stderr);
  return 1;
}

}  // namespace ruda::app
