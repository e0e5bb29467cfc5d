/*
 * Prints the state of the host running on the run directory, as a table or, with --json, as JSON.
 * Any other argument is an error, and when no host is running the command exits with status 1.
 */
#include <string>

#include "app/commands.h"
#include "app/help.h"
#include "shell/host.h"
#include "shell/status.h"

namespace ruda::app {

// status [--json]: the state of the host running on the directory.
int RunStatusCommand(const CommandContext& context, CommandOutput& output) {
  const std::string kUsage = RudaUsage("status");
  bool json = false;
  for (const std::string& word : context.args) {
    if (word != "--json") {
      return ArgumentError(output, "status", "unexpected argument " + Quoted(word), kUsage);
    }
    json = true;
  }
  if (context.host == nullptr) {
    PrintLine(output, NoHostText(context.run_dir, "status"));
    return 1;
  }
  const shell::HostStatus status = context.host->Status();
  output.Out(json ? shell::StatusJson(status) + "\n" : shell::StatusTable(status));
  return 0;
}

}  // namespace ruda::app
