// ruda help [COMMAND], and the two forms other programs ask for: the man page (written at build
// time) and the words of the bash completion (asked by contrib/ruda.bash as the operator types).
// None of them creates a folder or a file.
#include <cstdio>
#include <set>
#include <string>

#include "app/commands.h"
#include "app/help.h"
#include "plugins/plugin_ini.h"
#include "shell/run_directory.h"
#include "support/setting_table.h"

namespace ruda::app {
namespace {

// FindProgram returns a non-null pointer for the exact name "ruda", so this dereference always has
// an object to bind to.
const ProgramHelp& Ruda() { return *FindProgram("ruda"); }

// fwrite writes exactly size() bytes, so a string_view that is not null-terminated prints
// correctly and no terminator is needed.
void Print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void PrintWords(const std::vector<std::string>& words) {
  for (const std::string& word : words) PrintLine(stdout, word);
}

}  // namespace

// An empty command gives the overview rather than the program's own table row, even though
// FindCommandHelp would accept "" as well. For example, "account" prints that row's HelpText on
// stdout and returns 0.
int PrintHelp(std::string_view command) {
  if (command.empty()) {
    Print(stdout, OverviewText(Ruda()));
    return 0;
  }
  const CommandHelp* help = FindCommandHelp(Ruda(), command);
  if (help == nullptr) {
    // An unknown name goes to stderr together with the overview and returns 1, which keeps stdout
    // empty for a misused command.
    Print(stderr, "ruda help: unknown command " + Quoted(command) + "\n" + OverviewText(Ruda()));
    return 1;
  }
  Print(stdout, HelpText(Ruda(), *help));
  return 0;
}

// args[0] is the command whose help is wanted, and a second word is refused. For example, `help
// account plugin` fails on 'plugin'.
int RunHelpCommand(const CommandContext& context) {
  if (context.args.size() > 1) {
    return ArgumentError(context.err, "help", "unexpected argument " + Quoted(context.args[1]),
                         RudaUsage("help"));
  }
  // No argument becomes an empty view, which PrintHelp answers with the overview.
  return PrintHelp(context.args.empty() ? std::string_view() : context.args[0]);
}

// The name comes from `--man-page PROGRAM`, and only "ruda" and "ruda-sim" are found. The version
// is the build's RUDA_VERSION macro.
int PrintManPage(std::string_view program) {
  const ProgramHelp* help = FindProgram(program);
  if (help == nullptr) {
    std::fprintf(stderr, "ruda: no manual page for '%.*s'\n", static_cast<int>(program.size()),
                 program.data());
    return 1;
  }
  Print(stdout, ManPage(*help, RUDA_VERSION));
  return 0;
}

// words[0] names the kind of completion and words[1] its argument, and an absent word reads as "".
// Each branch fills out, and the words are printed one per line only after a branch succeeds.
int PrintCompletion(const std::vector<std::string>& words, const std::filesystem::path& run_dir) {
  const std::string what = words.empty() ? "" : words[0];
  const std::string argument = words.size() > 1 ? words[1] : "";
  std::vector<std::string> out;
  if (what == "commands") {
    for (const CommandHelp& command : Ruda().commands) {
      // The unnamed row is the program itself, not a word an operator can type.
      if (!command.name.empty()) out.emplace_back(command.name);
    }
  } else if (what == "verbs" || what == "options") {
    // An empty argument finds the unnamed row, so `options` with no command completes the
    // top-level flags such as --headless.
    const CommandHelp* command = FindCommandHelp(Ruda(), argument);
    if (command != nullptr && what == "verbs") {
      out.assign(command->verbs.begin(), command->verbs.end());
    } else if (command != nullptr) {
      for (const OptionHelp& option : command->options) out.emplace_back(option.flag);
      // --dir and --help are not table options, so they are added here. --dir is added only where
      // takes_dir holds, which leaves it out for `help`.
      if (command->takes_dir) out.emplace_back("--dir");
      out.emplace_back("--help");
    }
  } else if (what == "plugins") {
    // A directory that is not there simply has no plug-ins.
    out = plugins::ReadSectionNames(shell::RunPaths(run_dir).plugin_ini);
  } else if (what == "settings") {
    // The std::set removes duplicate keys and sorts them. With no SECTION, only the
    // kSettingSection rows count.
    std::set<std::string> keys;
    for (const support::SettingEntry& entry : support::SettingTable()) {
      if (argument.empty() ? entry.section == support::kSettingSection
                           : entry.section == argument) {
        keys.emplace(entry.key);
      }
    }
    out.assign(keys.begin(), keys.end());
  } else if (what == "sections") {
    std::set<std::string> sections;
    for (const support::SettingEntry& entry : support::SettingTable()) {
      sections.emplace(entry.section);
    }
    out.assign(sections.begin(), sections.end());
  } else {
    // An unknown kind, or no kind at all, prints the accepted forms and returns 1 with nothing on
    // stdout.
    std::fputs(
        "ruda: --complete takes commands, verbs COMMAND, options COMMAND, plugins, "
        "settings [SECTION] or sections\n",
        stderr);
    return 1;
  }
  PrintWords(out);
  return 0;
}

}  // namespace ruda::app
