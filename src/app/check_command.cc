// ruda check: the run directory's files, one line per problem with its fix.
#include "app/commands.h"
#include "app/help.h"
#include "shell/run_check.h"

namespace ruda::app {

int RunCheckCommand(const CommandContext& context) {
  if (!context.args.empty()) {
    return ArgumentError(context.err, "check", "unexpected argument " + Quoted(context.args[0]),
                         RudaUsage("check"));
  }
  const std::vector<shell::RunProblem> problems = shell::CheckRunDirectory(context.run_dir);
  for (const shell::RunProblem& problem : problems) {
    PrintLine(context.out, shell::ProblemLine(problem));
  }
  if (problems.empty()) PrintLine(context.out, "no problems found in " + context.run_dir.string());
  // Status 1 when there is any, so that a script can tell.
  return problems.empty() ? 0 : 1;
}

}  // namespace ruda::app
