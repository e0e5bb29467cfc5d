// The forms of the help table: terminal text, roff, completion words.
#include "app/help.h"

#include <algorithm>
#include <cstdio>

namespace ruda::app {
namespace {

// OptionsOf appends this when takes_dir is set, so each such command documents --dir the same way.
constexpr OptionHelp kDirOption{"--dir", "DIR", "the run directory to act on"};
// Where an option's line of text starts, and where the lines end.
constexpr std::size_t kTextColumn = 30;
// A single word longer than the room before this column is still printed whole, so a line can run
// past it.
constexpr std::size_t kLineEnd = 100;

// The options a command's help lists: its own, then --dir where it picks the run directory.
std::vector<OptionHelp> OptionsOf(const CommandHelp& command) {
  std::vector<OptionHelp> options = command.options;
  if (command.takes_dir) options.push_back(kDirOption);
  return options;
}

// The flag alone, or the flag and its placeholder, e.g. "--dir DIR".
std::string FormOf(const OptionHelp& option) {
  return option.value.empty() ? std::string(option.flag)
                              : std::string(option.flag) + " " + std::string(option.value);
}

// "PROGRAM FORM", or "PROGRAM" alone for an empty form.
std::string Line(const ProgramHelp& program, std::string_view form) {
  return form.empty() ? std::string(program.name)
                      : std::string(program.name) + " " + std::string(form);
}

// The form is indented two spaces and its text starts at kTextColumn. A form that leaves fewer
// than two spaces before that column gets a line of its own, and its text begins on the next line.
// E.g. "  --dir DIR" is 11 characters, so 19 spaces pad it and the text follows on the same line.
std::string OptionLines(const std::vector<OptionHelp>& options) {
  std::string text;
  for (const OptionHelp& option : options) {
    std::string line = "  " + FormOf(option);
    if (line.size() + 2 > kTextColumn) {
      text += line + "\n";
      line.clear();
    }
    // The text in words, continued below itself.
    std::string_view rest = option.text;
    while (!rest.empty()) {
      line.resize(kTextColumn, ' ');
      std::size_t cut = rest.size();
      // Text that fits the 70 columns between kTextColumn and kLineEnd goes out whole. Longer text
      // is cut at the last space at or before offset 70; with none there (or only at 0), at its
      // first space; with no space at all, it stays whole.
      if (kTextColumn + cut > kLineEnd) {
        cut = rest.rfind(' ', kLineEnd - kTextColumn);
        if (cut == std::string_view::npos || cut == 0) cut = rest.find(' ');
        if (cut == std::string_view::npos) cut = rest.size();
      }
      text += line + std::string(rest.substr(0, cut)) + "\n";
      line.clear();
      // The space at the cut is dropped, so each continuation line starts with a word.
      rest = cut < rest.size() ? rest.substr(cut + 1) : std::string_view();
    }
  }
  return text;
}

// A character beyond ASCII as roff names it (\[uXXXX]), so the page reads the same without a
// preconverter; `at` moves past its UTF-8 bytes.
std::string RoffCharacter(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The sequence length comes from the lead byte: 0xF0 and up gives four bytes, 0xE0 and up three,
  // anything else two.
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // A sequence cut short by the end of the text goes out as one raw byte, and each byte after it
  // is handled the same way.
  if (at + length > text.size()) return std::string(1, text[at++]);
  // The lead byte keeps its low 7-length bits and each following byte adds six. E.g. é, bytes C3
  // A9, gives 0x03<<6 | 0x29 = 0xE9, written \[u00E9].
  unsigned code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = code << 6 | (byte(at + i) & 0x3F);
  at += length;
  char name[16];
  std::snprintf(name, sizeof name, "\\[u%04X]", code);
  return name;
}

// Text as roff reads it literally: backslashes and dashes escaped, no line taken for a request.
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) >= 0x80) {
      out += RoffCharacter(text, at);
      line_start = false;
      continue;
    }
    const char c = text[at++];
    // A '.' or apostrophe at the start of a line would begin a roff request; the zero-width \& in
    // front keeps it as text.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      // \e prints a backslash and \- a plain minus, so flags such as --dir are not set as hyphens.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// Each option becomes a .TP tagged paragraph: the flag in bold, its value in italics and its text
// as the body.
std::string RoffOptions(const std::vector<OptionHelp>& options) {
  std::string text;
  for (const OptionHelp& option : options) {
    text += ".TP\n\\fB" + Roff(option.flag) + "\\fR";
    if (!option.value.empty()) text += " \\fI" + Roff(option.value) + "\\fR";
    text += "\n" + Roff(option.text) + "\n";
  }
  return text;
}

// The forms sit between .nf and .fi, so each keeps its own line instead of being filled into one.
std::string RoffLines(const ProgramHelp& program, const std::vector<std::string_view>& forms) {
  std::string text = ".nf\n";
  for (const std::string_view form : forms) text += Roff(Line(program, form)) + "\n";
  return text + ".fi\n";
}

// Only ASCII a–z change, so UTF-8 bytes pass through unchanged.
std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return out;
}

}  // namespace

// An exact-name linear search. The entry with the empty name stands for the program's own command
// line, and OverviewText and ManPage look it up this way.
const CommandHelp* FindCommandHelp(const ProgramHelp& program, std::string_view name) {
  for (const CommandHelp& command : program.commands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string UsageText(const ProgramHelp& program, const CommandHelp& command) {
  std::string text;
  for (const std::string_view form : command.forms) {
    // The first form gets "usage: " and the rest get seven spaces, so all the forms line up.
    text += (text.empty() ? "usage: " : "       ") + Line(program, form) + "\n";
  }
  const std::vector<OptionHelp> options = OptionsOf(command);
  if (!options.empty()) text += "options:\n" + OptionLines(options);
  return text;
}

std::string HelpText(const ProgramHelp& program, const CommandHelp& command) {
  return Line(program, command.name) + ": " + std::string(command.summary) + "\n" +
         UsageText(program, command) + "example:\n  " + Line(program, command.example) + "\n";
}

std::string OverviewText(const ProgramHelp& program) {
  // The program's own help comes first when it has an empty-named entry; each named command then
  // follows on one line, its summary starting at column 12.
  const CommandHelp* own = FindCommandHelp(program, "");
  std::string text = own != nullptr ? HelpText(program, *own) : std::string();
  std::string commands;
  for (const CommandHelp& command : program.commands) {
    if (command.name.empty()) continue;
    std::string line = "  " + std::string(command.name);
    line.resize(12, ' ');
    commands += line + std::string(command.summary) + "\n";
  }
  // The closing hint appears only when at least one named command exists.
  if (!commands.empty()) {
    text += "commands:\n" + commands + "Run '" + std::string(program.name) +
            " help COMMAND' for a command's options and an example.\n";
  }
  return text;
}

// Builds a section-1 man page: title, name, every form in the synopsis, the description's
// paragraphs, the program's own options, each named command with its forms and options, examples,
// files and see-also.
std::string ManPage(const ProgramHelp& program, std::string_view version) {
  std::string page = ".TH " + Upper(program.name) + " 1 \"\" \"" + Roff(program.name) + " " +
                     Roff(version) + "\" \"User Commands\"\n";
  page += ".SH NAME\n" + Roff(program.name) + " \\- " + Roff(program.title) + "\n";
  page += ".SH SYNOPSIS\n";
  for (const CommandHelp& command : program.commands) page += RoffLines(program, command.forms);
  page += ".SH DESCRIPTION\n";
  std::string_view rest = program.description;
  // The description splits into .PP paragraphs at each blank line; the text after the last "\n\n"
  // becomes the final paragraph.
  while (!rest.empty()) {
    const std::size_t end = rest.find("\n\n");
    page += ".PP\n" + Roff(rest.substr(0, end)) + "\n";
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  if (const CommandHelp* own = FindCommandHelp(program, "")) {
    page += ".SH OPTIONS\n" + RoffOptions(OptionsOf(*own));
  }
  std::string commands;
  std::string examples;
  for (const CommandHelp& command : program.commands) {
    // Examples are gathered from every entry, the unnamed one included, before the unnamed one is
    // skipped for the commands section.
    examples += Roff(Line(program, command.example)) + "\n";
    if (command.name.empty()) continue;
    commands += ".SS " + Roff(command.name) + "\n" + Roff(command.summary) + "\n.PP\n" +
                RoffLines(program, command.forms) + RoffOptions(OptionsOf(command));
  }
  if (!commands.empty()) page += ".SH COMMANDS\n" + commands;
  page += ".SH EXAMPLES\n.nf\n" + examples + ".fi\n";
  if (!program.files.empty()) {
    page += ".SH FILES\nBelow the run directory:\n";
    for (const std::string_view file : program.files) {
      // Each entry is "PATH\tTEXT", and the path becomes the italic tag. Without a tab, tab is
      // npos, and npos+1 wraps to 0, so the whole entry is both the tag and the body.
      const std::size_t tab = file.find('\t');
      page += ".TP\n.I " + Roff(file.substr(0, tab)) + "\n" + Roff(file.substr(tab + 1)) + "\n";
    }
  }
  page += ".SH \"SEE ALSO\"\n" + Roff(program.see_also) + "\n";
  return page;
}

std::string RudaUsage(std::string_view command) {
  const ProgramHelp& ruda = *FindProgram("ruda");
  const CommandHelp* help = FindCommandHelp(ruda, command);
  // A name that matches no command gives the whole overview instead of one usage.
  return help != nullptr ? UsageText(ruda, *help) : OverviewText(ruda);
}

}  // namespace ruda::app
