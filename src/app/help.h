#pragma once

// The command-line help of ruda and ruda-sim, kept once as data (help_table.cc) and turned into
// every form it is shown in: `ruda help [COMMAND]` and `COMMAND --help`, the usage text of a
// misused command, the man pages, and the words the bash completion offers. Our own help texts
// are English, as are the command line's own errors; the system's message texts stay as they are.
//
// Plain data and pure functions: any thread, no I/O.

#include <string>
#include <string_view>
#include <vector>

namespace ruda::app {

// One option: its flag, the value it takes ("" for none) and one line about it.
struct OptionHelp {
  std::string_view flag;
  std::string_view value;
  std::string_view text;
};

// One subcommand (or, with an empty name, what the program does without one).
struct CommandHelp {
  std::string_view name;
  std::string_view summary;               // one line
  std::vector<std::string_view> forms{};  // synopsis lines, without the program's name
  std::vector<std::string_view> verbs{};  // the words that may follow the name
  std::vector<OptionHelp> options{};
  std::string_view example{};  // a command line, without the program's name
  bool takes_dir = true;       // --dir DIR picks the run directory
};

// A program: its man page's header, description and files, and its commands.
struct ProgramHelp {
  std::string_view name;
  std::string_view title;        // the man page's one-line NAME
  std::string_view description;  // paragraphs separated by blank lines
  std::vector<CommandHelp> commands{};
  std::vector<std::string_view> files{};  // "PATH\tWHAT" lines of the FILES section
  std::string_view see_also{};
};

// "ruda" and "ruda-sim"; nullptr for another name.
const ProgramHelp* FindProgram(std::string_view name);
// The program's command of that name ("" for the program itself); nullptr when it has none.
const CommandHelp* FindCommandHelp(const ProgramHelp& program, std::string_view name);

// "usage: PROGRAM FORM" for each form, then the options, one line each: what a misused command
// prints after its problem.
std::string UsageText(const ProgramHelp& program, const CommandHelp& command);
// The summary, the usage text and the example: COMMAND --help and `help COMMAND`.
std::string HelpText(const ProgramHelp& program, const CommandHelp& command);
// The program's own usage and every command with its summary: `ruda help`, `ruda --help`.
std::string OverviewText(const ProgramHelp& program);
// The man page (roff, section 1, UTF-8).
std::string ManPage(const ProgramHelp& program, std::string_view version);

// The shortcuts the command files use: ruda's usage text of a command.
std::string RudaUsage(std::string_view command);

}  // namespace ruda::app
