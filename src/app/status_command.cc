#include <cstdio>
#include <string>

#include "app/commands.h"
#include "shell/status.h"

namespace ruda::app {

// status [--json]: the state of the host running on the directory.
int RunStatusCommand(const CommandContext& context) {
  constexpr std::string_view kUsage = "usage: ruda status [--json]\n";
  bool json = false;
  for (const std::string& word : context.args) {
    if (word != "--json") {
      return ArgumentError(context.err, "status", "unexpected argument " + Quoted(word), kUsage);
    }
    json = true;
  }
  if (context.host == nullptr) return NoHostError(context, "status");
  const shell::HostStatus status = shell::CollectStatus(*context.host);
  const std::string text = json ? shell::StatusJson(status) + "\n" : shell::StatusTable(status);
  std::fwrite(text.data(), 1, text.size(), context.out);
  return 0;
}

}  // namespace ruda::app
