// ruda: a host for bots of the QQ official bot platform.
//
//   ruda [--dir DIR]                                     desktop window
//   ruda --headless [--dir DIR] [--debug] [--log-file] [--quiet] [--bus URL]   console service
//   ruda --service [...]                                 the same as the packaged system service
//   ruda account ... | plugin ... | setting ... | status
//                                   act on the host running on the directory, else on its files
//   ruda webhook serve [--bus URL]                       the WebHook receiver alone
//   ruda dev [--dir DIR] PLUGIN.so [--script FILE]       a plug-in against the simulator
//   ruda check [--dir DIR]                               the run directory's files checked
//   ruda help [COMMAND] | ruda COMMAND --help            the help of app/help_table.cc

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/help.h"
#include "shell/run_directory.h"
#include "ui/headless/headless_main.h"
#ifdef RUDA_HAVE_GUI
#include "ui/qt/desktop_main.h"
#else
#include "app/desktop_launch.h"
#endif

namespace {

// The front ends' usage, for a misused option.
std::string Usage() { return ruda::app::RudaUsage(""); }

// ruda --man-page PROGRAM and ruda --complete WHAT [ARGUMENT] [--dir DIR]: asked by the build and
// by the bash completion, not by an operator. Both only read; -1 when argv is neither.
int HiddenForm(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string_view form = argv[1];
  if (form == "--man-page" && argc == 3) return ruda::app::PrintManPage(argv[2]);
  if (form != "--complete") return -1;
  std::vector<std::string> words;
  std::string dir;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      words.emplace_back(argv[i]);
    }
  }
  return ruda::app::PrintCompletion(words, ruda::shell::ResolveRunDirectory(dir).path);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = HiddenForm(argc, argv); status >= 0) return status;
  std::vector<std::string> words;
  bool help = false;
  std::string dir;
  bool headless = false;
  ruda::ui::HeadlessOptions headless_options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dir") {
      if (i + 1 >= argc) {
        std::fputs("ruda: missing directory after '--dir'\n", stderr);
        return ruda::app::UsageError(stderr, Usage());
      }
      dir = argv[++i];
    } else if (arg.starts_with("--dir=")) {
      dir = arg.substr(6);
    } else if (arg == "--headless") {
      headless = true;
    } else if (arg == "--service" && words.empty()) {
      headless = true;
      headless_options.service = true;
    } else if (arg == "--debug" && words.empty()) {
      headless_options.debug = true;
    } else if (arg == "--log-file" && words.empty()) {
      headless_options.log_file = true;
    } else if (arg == "--quiet" && words.empty()) {
      headless_options.quiet = true;
    } else if (arg == "--bus" && words.empty()) {
      if (i + 1 >= argc) {
        std::fputs("ruda: missing address after '--bus'\n", stderr);
        return ruda::app::UsageError(stderr, Usage());
      }
      headless_options.bus = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version" && words.empty()) {
      std::printf("ruda %s\n", RUDA_VERSION);
      return 0;
    } else {
      words.emplace_back(arg);
    }
  }
  // Help needs no run directory: asking for it touches none.
  if (help) return ruda::app::PrintHelp(words.empty() ? std::string() : words[0]);
  if (!words.empty() && words[0] == "help") {
    return ruda::app::RunHelpCommand({{}, {words.begin() + 1, words.end()}});
  }
  const ruda::shell::RunDirectory resolved =
      ruda::shell::ResolveRunDirectory(dir, headless_options.service);
  const std::filesystem::path& run_dir = resolved.path;
  // A directory given by name must exist: a mistyped --dir must not become a new, empty run
  // directory (or fail later on a file standing in its place). A default one is made by the first
  // write into it; reading commands on a missing one see an empty directory.
  std::error_code error;
  if (resolved.named ? !std::filesystem::is_directory(run_dir, error)
                     : std::filesystem::exists(run_dir, error) &&
                           !std::filesystem::is_directory(run_dir, error)) {
    const char* const source = !dir.empty()     ? "--dir"
                               : resolved.named ? "RUDA_DIR"
                                                : "run directory";
    std::fprintf(stderr, "ruda: %s %s: %s\n", source, run_dir.c_str(),
                 std::filesystem::exists(run_dir, error) ? "not a directory" : "no such directory");
    return 1;
  }

  if (!words.empty()) {
    const ruda::app::Command command = ruda::app::FindCommand(words[0]);
    if (command == nullptr) {
      std::fprintf(stderr, "ruda: unknown command '%s'\n", words[0].c_str());
      return ruda::app::UsageError(stderr,
                                   ruda::app::OverviewText(*ruda::app::FindProgram("ruda")));
    }
    // ruda dev makes a directory of its own unless it is given one.
    if (words[0] == "dev") {
      return command(
          {dir.empty() ? std::filesystem::path() : run_dir, {words.begin() + 1, words.end()}});
    }
    // The check only reads the directory as it is.
    if (words[0] == "check") return command({run_dir, {words.begin() + 1, words.end()}});
    // A host running on the directory carries the command out itself.
    if (int status = 0; ruda::app::ForwardToHost(run_dir, words, &status)) return status;
    const ruda::app::CommandContext context{run_dir, {words.begin() + 1, words.end()}};
    return command(context);
  }
  const auto control = [run_dir](ruda::shell::Host& host, const std::vector<std::string>& words) {
    return ruda::app::RunLiveCommand(host, run_dir, words);
  };
  if (headless) {
    headless_options.run_dir = run_dir;
    headless_options.control = control;
    return ruda::ui::RunHeadless(headless_options);
  }
#ifdef RUDA_HAVE_GUI
  return ruda::ui::RunDesktop({run_dir, argc, argv, control});
#else
  return ruda::app::ExecDesktop(argc, argv);
#endif
}
