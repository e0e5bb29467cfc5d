// ruda setting get KEY [--section S] | set KEY VALUE [--section S] | list [--section S] | check
//
// The setting actions on main/setting.ini: of the running host when the command came through its
// control socket, else of the run directory. A refusal is exit status 1 with its text on stderr.
#include <string>

#include "app/commands.h"
#include "app/help.h"
#include "shell/host.h"
#include "shell/run_directory.h"
#include "shell/setting_actions.h"
#include "support/settings.h"

namespace ruda::app {
namespace {

std::string Usage() { return RudaUsage("setting"); }

// A field of a list line: a stored value holds no line break, but a tab would shift the columns.
std::string Field(std::string_view text) {
  std::string field(text);
  for (char& c : field) {
    if (c == '\t') c = ' ';
  }
  return field;
}

int Failed(CommandOutput& output, std::string_view verb, const shell::ActionResult& result) {
  // A file that cannot be written is told in the system's own words, as every command tells it.
  if (result.kind == shell::FailureKind::kIo) {
    PrintLine(output, result.text);
  } else {
    PrintLine(output, "ruda setting " + std::string(verb) + ": " + result.text);
  }
  return 1;
}

int List(CommandOutput& output, const shell::SettingActions& actions, std::string_view section) {
  const auto listed = actions.List(section);
  if (!listed.result) return Failed(output, "list", listed.result);
  output.Out("section\tkey\tvalue\tdefault\tdescription\n");
  for (const shell::SettingRow& row : listed.value) {
    const support::SettingEntry& entry = *row.entry;
    output.Out(Field(entry.section) + "\t" + Field(entry.key) + "\t" + Field(row.value) + "\t" +
               Field(entry.default_value) + "\t" + Field(entry.description) + "\n");
  }
  return 0;
}

// One line per problem; status 1 when there is any, so that a script can tell.
int Check(CommandOutput& output, const shell::SettingActions& actions) {
  const auto checked = actions.Check();
  if (!checked.result) return Failed(output, "check", checked.result);
  for (const shell::SettingProblem& problem : checked.value) {
    output.Out(shell::ProblemSubject(problem) + ": " + problem.problem + "; fix: " + problem.fix +
               "\n");
  }
  return checked.value.empty() ? 0 : 1;
}

}  // namespace

int RunSettingCommand(const CommandContext& context, CommandOutput& output) {
  std::vector<std::string> words;
  std::string section;
  for (std::size_t i = 0; i < context.args.size(); ++i) {
    if (context.args[i] == "--section" && i + 1 < context.args.size()) {
      section = context.args[++i];
    } else {
      words.push_back(context.args[i]);
    }
  }
  if (words.empty()) return ArgumentError(output, "setting", "missing subcommand", Usage());
  const std::string& verb = words[0];
  struct Form {
    std::string_view verb;
    std::size_t operands;
    bool section;  // takes --section
  };
  static constexpr Form kForms[] = {
      {"get", 1, true}, {"set", 2, true}, {"list", 0, true}, {"check", 0, false}};
  const Form* form = nullptr;
  for (const Form& candidate : kForms) {
    if (candidate.verb == verb) form = &candidate;
  }
  if (form == nullptr) {
    return ArgumentError(output, "setting", "unknown subcommand " + Quoted(verb), Usage());
  }
  const std::string missing = words.size() < 2 ? "KEY" : "VALUE";
  if (const int status =
          OperandError(output, "setting " + verb, words, form->operands, missing, Usage())) {
    return status;
  }
  if (!form->section && !section.empty()) {
    return ArgumentError(output, "setting " + verb, "unexpected argument '--section'", Usage());
  }

  const shell::RunPaths paths(context.run_dir);
  const support::Settings file_settings(paths.settings);
  const shell::SettingActions actions(context.host != nullptr ? context.host->settings()
                                                              : file_settings);
  const std::string_view in_section =
      section.empty() && verb != "list" ? support::kSettingSection : std::string_view(section);
  if (verb == "list") return List(output, actions, in_section);
  if (verb == "check") return Check(output, actions);
  if (verb == "get") {
    const auto got = actions.Get(words[1], in_section);
    if (!got.result) return Failed(output, verb, got.result);
    output.Out(got.value + "\n");
    return 0;
  }
  const shell::ActionResult set = actions.Set(words[1], words[2], in_section);
  return set ? 0 : Failed(output, verb, set);
}

}  // namespace ruda::app
