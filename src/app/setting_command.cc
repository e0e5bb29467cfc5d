#include <cstdio>
#include <string>

#include "app/commands.h"
#include "shell/run_directory.h"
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
  const shell::RunPaths paths(context.run_dir);
  const support::Settings settings(paths.settings);
  if (words.size() == 2 && words[0] == "get") {
    std::printf("%s\n", settings.Get(words[1], section).c_str());
    return 0;
  }
  if (words.size() == 3 && words[0] == "set") {
    std::error_code ec;
    std::filesystem::create_directories(paths.main, ec);
    if (!settings.Set(words[1], words[2], section)) {
      std::fprintf(stderr, "无法写入 %s\n", paths.settings.c_str());
      return 1;
    }
    return 0;
  }
  return UsageError(
      "usage: ruda setting get KEY [--section S] | setting set KEY VALUE [--section S]\n");
}

}  // namespace ruda::app
