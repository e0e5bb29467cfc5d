#include <cerrno>
#include <cstdio>
#include <string>

#include "app/commands.h"
#include "shell/run_directory.h"
#include "support/files.h"
#include "support/settings.h"

namespace ruda::app {

// setting get KEY [--section S] | setting set KEY VALUE [--section S]
int RunSettingCommand(const CommandContext& context) {
  std::vector<std::string> words;
  std::string section(support::kSettingSection);
  for (std::size_t i = 0; i < context.args.size(); ++i) {
    if (context.args[i] == "--section" && i + 1 < context.args.size()) {
      section = context.args[++i];
    } else {
      words.push_back(context.args[i]);
    }
  }
  constexpr std::string_view kUsage =
      "usage: ruda setting get KEY [--section S] | setting set KEY VALUE [--section S]\n";
  if (words.empty()) return ArgumentError(context.err, "setting", "missing subcommand", kUsage);
  const std::string& verb = words[0];
  if (verb != "get" && verb != "set") {
    return ArgumentError(context.err, "setting", "unknown subcommand " + Quoted(verb), kUsage);
  }
  const bool get = verb == "get";
  if (const int status = OperandError(context.err, "setting " + verb, words, get ? 1 : 2,
                                      get ? "KEY" : (words.size() < 2 ? "KEY" : "VALUE"), kUsage)) {
    return status;
  }
  const shell::RunPaths paths(context.run_dir);
  const support::Settings settings(paths.settings);
  const auto unknown_key = [&] {
    std::fprintf(context.err, "ruda setting %s: unknown key %s in section %s\n", verb.c_str(),
                 Quoted(words[1]).c_str(), Quoted(section).c_str());
    return 1;
  };
  const bool known = support::SettingDefault(section, words[1]).has_value();
  if (get) {
    const std::string value = settings.Get(words[1], section);
    // A misspelt key would otherwise read as an empty value; one written by hand still reads.
    if (value.empty() && !known) return unknown_key();
    std::fprintf(context.out, "%s\n", value.c_str());
    return 0;
  }
  // A misspelt key would be written and then never read.
  if (!known) return unknown_key();
  if (!settings.Set(words[1], words[2], section)) {
    PrintLine(context.err, support::CannotWriteText(paths.settings, errno));
    return 1;
  }
  return 0;
}

}  // namespace ruda::app
