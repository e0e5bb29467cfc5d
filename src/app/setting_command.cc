// ruda setting get KEY [--section S] | set KEY VALUE [--section S] | list [--section S] | check
//
// The setting actions on main/setting.ini: of the running host when the command came through its
// control socket, else of the run directory. A refusal is exit status 1 with its text on stderr.
#include <cstdio>
#include <string>

#include "app/commands.h"
#include "shell/host.h"
#include "shell/run_directory.h"
#include "shell/setting_actions.h"
#include "support/settings.h"

namespace ruda::app {
namespace {

constexpr std::string_view kUsage =
    "usage: ruda setting get KEY [--section S] | setting set KEY VALUE [--section S]\n"
    "       ruda setting list [--section S] | setting check\n";

// A field of a list line: a stored value holds no line break, but a tab would shift the columns.
std::string Field(std::string_view text) {
  std::string field(text);
  for (char& c : field) {
    if (c == '\t') c = ' ';
  }
  return field;
}

int Failed(const CommandContext& context, std::string_view verb,
           const shell::ActionResult& result) {
  // A file that cannot be written is told in the system's own words, as every command tells it.
  if (result.kind == shell::FailureKind::kIo) {
    PrintLine(context.err, result.text);
  } else {
    std::fprintf(context.err, "ruda setting %.*s: %s\n", static_cast<int>(verb.size()), verb.data(),
                 result.text.c_str());
  }
  return 1;
}

int List(const CommandContext& context, const shell::SettingActions& actions,
         std::string_view section) {
  const auto listed = actions.List(section);
  if (!listed.result) return Failed(context, "list", listed.result);
  std::fprintf(context.out, "section\tkey\tvalue\tdefault\tdescription\n");
  for (const shell::SettingRow& row : listed.value) {
    const support::SettingEntry& entry = *row.entry;
    std::fprintf(context.out, "%s\t%s\t%s\t%s\t%s\n", Field(entry.section).c_str(),
                 Field(entry.key).c_str(), Field(row.value).c_str(),
                 Field(entry.default_value).c_str(), Field(entry.description).c_str());
  }
  return 0;
}

// One line per problem; status 1 when there is any, so that a script can tell.
int Check(const CommandContext& context, const shell::SettingActions& actions) {
  const auto checked = actions.Check();
  if (!checked.result) return Failed(context, "check", checked.result);
  for (const shell::SettingProblem& problem : checked.value) {
    std::fprintf(context.out, "[%s]%s%s: %s; fix: %s\n", problem.section.c_str(),
                 problem.key.empty() ? "" : " ", problem.key.c_str(), problem.problem.c_str(),
                 problem.fix.c_str());
  }
  return checked.value.empty() ? 0 : 1;
}

}  // namespace

int RunSettingCommand(const CommandContext& context) {
  std::vector<std::string> words;
  std::string section;
  for (std::size_t i = 0; i < context.args.size(); ++i) {
    if (context.args[i] == "--section" && i + 1 < context.args.size()) {
      section = context.args[++i];
    } else {
      words.push_back(context.args[i]);
    }
  }
  if (words.empty()) return ArgumentError(context.err, "setting", "missing subcommand", kUsage);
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
    return ArgumentError(context.err, "setting", "unknown subcommand " + Quoted(verb), kUsage);
  }
  const std::string missing = words.size() < 2 ? "KEY" : "VALUE";
  if (const int status =
          OperandError(context.err, "setting " + verb, words, form->operands, missing, kUsage)) {
    return status;
  }
  if (!form->section && !section.empty()) {
    return ArgumentError(context.err, "setting " + verb, "unexpected argument '--section'", kUsage);
  }

  const shell::RunPaths paths(context.run_dir);
  const support::Settings file_settings(paths.settings);
  const shell::SettingActions actions(context.host != nullptr ? context.host->settings()
                                                              : file_settings);
  const std::string_view in_section =
      section.empty() && verb != "list" ? support::kSettingSection : std::string_view(section);
  if (verb == "list") return List(context, actions, in_section);
  if (verb == "check") return Check(context, actions);
  if (verb == "get") {
    const auto got = actions.Get(words[1], in_section);
    if (!got.result) return Failed(context, verb, got.result);
    std::fprintf(context.out, "%s\n", got.value.c_str());
    return 0;
  }
  const shell::ActionResult set = actions.Set(words[1], words[2], in_section);
  return set ? 0 : Failed(context, verb, set);
}

}  // namespace ruda::app
