// ruda dev [--dir DIR] PLUGIN.so [--script FILE] [--verbose] [--in-process]
//
// Tries a plug-in without a bot: starts ruda-sim (the fake platform) on loopback and a headless
// host against it with one account, adds the plug-in through the host's control socket, turns its
// isolation on (off with --in-process) and enables it, then reads commands from the terminal or
// the script file:
//   group TEXT | private TEXT | channel TEXT   a user writes TEXT to the bot
//   wait MS                                    waits (for a plug-in that answers later)
//   help | quit
// Every request the plug-in makes through the API is printed on stdout as it arrives (the
// simulator prints it). The host's lines naming the plug-in (a crash of the isolated process, its
// restart) are printed on stderr after the command that caused them. After each message the command
// waits until the plug-in has handled it and its requests have been printed, so a script's output
// is complete and in order.
//
// Without --dir the run directory is a new temporary one, removed at the end, unless the host
// ended or failed on the way: then it stays for a look, and the host's last lines (a crash's
// fatal-signal line among them) are printed. The host's own console output goes to
// log/dev-host.txt of the run directory (to stderr with --verbose).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/dev_options.h"
#include "app/help.h"
#include "shell/control.h"
#include "shell/run_directory.h"
#include "shell/setting_actions.h"
#include "shell/status.h"
#include "support/settings.h"
#include "support/strings.h"
#include "support/tool.h"

namespace ruda::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Usage() { return RudaUsage("dev"); }
constexpr std::string_view kHelp =
    "group TEXT     a group member @-mentions the bot with TEXT\n"
    "private TEXT   a user writes TEXT to the bot in a private chat\n"
    "channel TEXT   a guild member @-mentions the bot in a channel with TEXT\n"
    "wait MS        waits MS milliseconds (for a plug-in that answers from its own thread)\n"
    "quit           stops the host and the simulator\n";

// The simulated bot. The secret is the simulator's, not a real one.
constexpr std::string_view kAppId = "102000001";
constexpr std::string_view kSecret = "ruda-dev-secret";

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(50);
// How much of the host's output a failure shows.
constexpr std::size_t kLastLines = 20;

// Set by SIGINT or SIGTERM: the session ends in order (children stopped, temporary directory
// removed) instead of the process dying where it stands.
volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

// A child of ruda dev: its stdin on a pipe; its stdout on a pipe read with ReadLine, or with its
// stderr on output_file. In a group of its own (Ctrl-C at the prompt is for ruda dev, which then
// stops the children in order), ended with SIGTERM when this process dies first, and given 10
// seconds to end on SIGTERM before SIGKILL.
support::ToolOptions ChildOptions(int output_file) {
  support::ToolOptions options;
  options.input = support::ToolStream::kPipe;
  options.output = output_file < 0 ? support::ToolStream::kPipe : support::ToolStream::kFile;
  options.error = output_file < 0 ? support::ToolStream::kInherit : support::ToolStream::kFile;
  options.file = output_file;
  options.own_group = true;
  options.end_with_parent = true;
  options.grace = std::chrono::seconds(10);
  return options;
}

using Child = support::ChildProcess;

// The simulator's printed requests go to stdout as they come; "sync" lines answer Sync.
class SimulatorOutput {
 public:
  explicit SimulatorOutput(Child& simulator) : simulator_(simulator) {}
  // The simulator must have been ended (its output ends the thread).
  ~SimulatorOutput() {
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] {
      std::string line;
      while (simulator_.ReadLine(&line, Clock::now() + std::chrono::hours(24 * 365))) {
        if (line == "sync") {
          std::lock_guard lock(lock_);
          ++syncs_;
          synced_.notify_all();
          continue;
        }
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      }
      std::lock_guard lock(lock_);
      ended_ = true;
      synced_.notify_all();
    });
  }
  // Everything the simulator had received before this call is printed on return.
  bool Sync() {
    std::unique_lock lock(lock_);
    const int want = syncs_ + 1;
    lock.unlock();
    if (!simulator_.SendLine("sync")) return false;
    lock.lock();
    return synced_.wait_for(lock, kAnswerTimeout, [&] { return syncs_ >= want || ended_; }) &&
           !ended_;
  }

 private:
  Child& simulator_;
  std::mutex lock_;
  std::condition_variable synced_;
  int syncs_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

// The host as the control socket sees it.
struct HostView {
  bool answered = false;
  bool online = false;
  int received = 0;
  int delivered = 0;
  std::string plugin_state;
  bool events_idle = false;
};

class DevSession {
 public:
  DevSession(fs::path run_dir, std::FILE* err) : run_dir_(std::move(run_dir)), err_(err) {}

  // A command through the host's control socket; its output is kept in *answer.
  bool Call(std::vector<std::string> words, shell::ControlAnswer* answer) {
    std::string error;
    return shell::CallControl(shell::ControlSocketPath(run_dir_ / "main"), words, answer, &error) ==
           shell::CallOutcome::kAnswered;
  }

  HostView View(const std::string& plugin) {
    HostView view;
    shell::ControlAnswer answer;
    if (!Call({"status", "--json"}, &answer) || answer.status != 0) return view;
    const std::optional<shell::HostStatus> status = shell::ParseStatusJson(answer.out);
    if (!status) return view;
    view.answered = true;
    for (const shell::AccountStatus& account : status->accounts) {
      if (account.appid != kAppId) continue;
      view.online = account.online;
      view.received = static_cast<int>(account.received);
    }
    for (const shell::PluginStatus& entry : status->plugins) {
      if (entry.name != plugin) continue;
      view.plugin_state = entry.state;
      view.delivered = static_cast<int>(entry.delivered);
    }
    view.events_idle = status->event_pool.busy == 0 && status->event_pool.queued == 0;
    return view;
  }

  void Fail(std::string_view text) {
    std::fprintf(err_, "ruda dev: %.*s\n", static_cast<int>(text.size()), text.data());
  }

 private:
  const fs::path run_dir_;
  std::FILE* err_;
};

// The last `count` lines of a text file (all of a shorter one).
std::vector<std::string> LastLines(const fs::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
    if (lines.size() > count) lines.erase(lines.begin());
  }
  return lines;
}

// ruda-sim beside this program (installed together, or built into the same folder), else on PATH.
std::string SimulatorProgram() {
  std::error_code error;
  const fs::path own = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = own.parent_path() / "ruda-sim";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  if (const char* path = std::getenv("PATH")) {
    for (const std::string_view dir : support::Split(path, ":")) {
      const fs::path candidate = fs::path(dir.empty() ? std::string_view(".") : dir) / "ruda-sim";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return {};
}

// The name under which the plug-in whose file is plugin/<file_name> is registered ("" if none),
// from `plugin list` (index, state, name, location).
std::string RegisteredName(const std::string& list, const std::string& file_name) {
  for (const std::string_view line : support::Split(list, "\n")) {
    const std::vector<std::string_view> cells = support::Split(line, "\t");
    if (cells.size() >= 4 && fs::path(cells[3]).filename() == file_name) {
      return std::string(cells[2]);
    }
  }
  return {};
}

// The complete lines added to `file` since *offset that name the plug-in ("[ NAME ]"); *offset
// moves past them.
std::vector<std::string> NewLinesNaming(const fs::path& file, std::streamoff* offset,
                                        const std::string& name) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  if (!in || !in.seekg(*offset)) return lines;
  const std::string needle = "[ " + name + " ]";
  std::string line;
  while (std::getline(in, line) && !in.eof()) {
    *offset = in.tellg();
    if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

// The content of the last "EVENT\tCONTENT" line of a command's echoed run-log lines that names
// the plug-in; empty when none does.
std::string LastLineNaming(const std::string& echoed, const std::string& name) {
  const std::string needle = "[ " + name + " ]";
  std::string last;
  for (const std::string_view line : support::Split(echoed, "\n")) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos && line.find(needle) != std::string_view::npos) {
      last = line.substr(tab + 1);
    }
  }
  return last;
}

// Pushes one message and waits until the plug-in has handled it and its requests are printed.
bool PushMessage(DevSession& session, Child& simulator, SimulatorOutput& output,
                 const std::string& plugin, const std::string& line) {
  const HostView before = session.View(plugin);
  if (!simulator.SendLine(line)) return false;
  const auto deadline = Clock::now() + kAnswerTimeout;
  // Decoded (the account counts it), handed to the plug-in (unless it has no export for the
  // scene, given a second), and no event export running any more.
  bool decoded = false;
  Clock::time_point decoded_at{};
  for (;;) {
    const HostView now = session.View(plugin);
    if (!now.answered) return false;
    if (!decoded && now.received > before.received) {
      decoded = true;
      decoded_at = Clock::now();
    }
    if (decoded && now.events_idle &&
        (now.delivered > before.delivered || Clock::now() - decoded_at > std::chrono::seconds(1))) {
      break;
    }
    if (interrupted) return false;
    if (Clock::now() > deadline) {
      session.Fail("no answer within 10 s (is the plug-in still working on it?)");
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return output.Sync();
}

}  // namespace

std::optional<DevOptions> ParseDevOptions(const std::vector<std::string>& args,
                                          std::string* problem) {
  DevOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--script") {
      if (i + 1 >= args.size()) {
        *problem = "missing FILE after --script";
        return std::nullopt;
      }
      options.script_file = args[++i];
    } else if (args[i] == "--verbose") {
      options.verbose = true;
    } else if (args[i] == "--in-process") {
      options.isolated = false;
    } else if (args[i].starts_with("--") || !options.plugin_file.empty()) {
      *problem = "unexpected argument " + Quoted(args[i]);
      return std::nullopt;
    } else {
      options.plugin_file = args[i];
    }
  }
  if (options.plugin_file.empty()) {
    *problem = "missing PLUGIN.so";
    return std::nullopt;
  }
  return options;
}

int RunDevCommand(const CommandContext& context) {
  std::FILE* err = context.err;
  std::string problem;
  const std::optional<DevOptions> options = ParseDevOptions(context.args, &problem);
  if (!options) return ArgumentError(err, "dev", problem, Usage());
  const std::string& plugin_file = options->plugin_file;
  const std::string& script_file = options->script_file;
  const bool verbose = options->verbose;
  std::error_code error;
  const fs::path plugin = fs::absolute(plugin_file, error);
  if (error || !fs::is_regular_file(plugin, error)) {
    std::fprintf(err, "ruda dev: %s: no such file\n", plugin_file.c_str());
    return 1;
  }
  std::ifstream script;
  if (!script_file.empty()) {
    script.open(script_file);
    if (!script) {
      std::fprintf(err, "ruda dev: %s: cannot be read\n", script_file.c_str());
      return 1;
    }
  }
  const std::string simulator_program = SimulatorProgram();
  if (simulator_program.empty()) {
    std::fprintf(err, "ruda dev: ruda-sim was found neither beside ruda nor on PATH\n");
    return 1;
  }

  // Without SA_RESTART: a read of the prompt gives up, and the loop below ends.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  // The run directory: the one given, or a new one removed at the end.
  fs::path run_dir = context.run_dir;
  bool temporary = false;
  if (run_dir.empty()) {
    std::string pattern = (fs::temp_directory_path(error) / "ruda-dev.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(err, "ruda dev: cannot make a temporary directory\n");
      return 1;
    }
    run_dir = pattern;
    temporary = true;
  }
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      if (!dir.empty()) fs::remove_all(dir, ignored);
    }
  } cleanup{temporary ? run_dir : fs::path()};
  shell::EnsureRunFolders(run_dir);
  const shell::RunPaths paths(run_dir);
  DevSession session(run_dir, err);
  // The commands below must reach the host started here, not one already running there.
  if (shell::ControlAnswer answer; session.Call({"status"}, &answer)) {
    session.Fail("a ruda host is already running on " + run_dir.string() +
                 "; give ruda dev a directory of its own");
    return 1;
  }

  // The plug-in is added from plugin/, as every plug-in is.
  const fs::path copy = paths.root / "plugin" / plugin.filename();
  if (copy != plugin && !fs::copy_file(plugin, copy, fs::copy_options::overwrite_existing, error)) {
    session.Fail("cannot copy the plug-in to " + copy.string() + ": " + error.message());
    return 1;
  }

  Child simulator;
  if (!simulator.Start(
          simulator_program,
          {"--port", "0", "--app", std::string(kAppId) + ":" + std::string(kSecret), "--commands"},
          ChildOptions(-1))) {
    session.Fail("cannot start " + simulator_program);
    return 1;
  }
  std::string line;
  if (!simulator.ReadLine(&line, Clock::now() + kStartTimeout) || !line.starts_with("listening ")) {
    session.Fail("the simulator did not start");
    return 1;
  }
  const std::string base = line.substr(std::string_view("listening ").size());

  // The host talks to the simulator only.
  const support::Settings settings(paths.settings);
  const shell::SettingActions setting_actions(settings);
  for (const auto& [id, value] :
       {std::pair{support::SettingId::kOpenApi, base},
        {support::SettingId::kToken, base + "app/getAppAccessToken"},
        {support::SettingId::kAutoLogin, std::string(support::kSwitchOn)}}) {
    const shell::ActionResult set = setting_actions.Set(id, value);
    if (!set) {
      session.Fail(set.text);
      return 1;
    }
  }

  const fs::path host_log = paths.root / "log" / "dev-host.txt";
  fs::create_directories(host_log.parent_path(), error);
  const int host_output =
      verbose ? ::dup(STDERR_FILENO)
              : ::open(host_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Child host;
  std::error_code self_error;
  const fs::path self = fs::read_symlink("/proc/self/exe", self_error);
  const bool host_started =
      host_output >= 0 &&
      host.Start(self, {"--headless", "--dir", run_dir.string()}, ChildOptions(host_output));
  if (host_output >= 0) ::close(host_output);
  if (!host_started) {
    session.Fail("cannot start the host");
    return 1;
  }
  const std::string see_log = verbose ? "" : " (see " + host_log.string() + ")";
  // The host ended or failed: said once, the host ended, its last lines shown (with --verbose
  // they are on stderr already) and the directory kept.
  bool host_failed = false;
  const auto report_host = [&](std::string_view what) {
    if (host_failed) return;
    host_failed = true;
    session.Fail(std::string(what) + see_log);
    host.End();
    if (!verbose) {
      std::fprintf(err, "ruda dev: the host's last lines:\n");
      for (const std::string& last : LastLines(host_log, kLastLines)) {
        std::fprintf(err, "  %s\n", last.c_str());
      }
    }
    if (temporary) {
      cleanup.dir.clear();
      std::fprintf(err, "ruda dev: the run directory %s is kept\n", run_dir.c_str());
    }
  };
  std::fprintf(err, "ruda dev: run directory %s, simulator %s\n", run_dir.c_str(), base.c_str());

  // The host listens once its plug-ins are loaded.
  shell::ControlAnswer answer;
  const auto deadline = Clock::now() + kStartTimeout;
  while (!session.Call({"status"}, &answer)) {
    if (interrupted) return 1;
    if (!host.Running() || Clock::now() > deadline) {
      report_host("the host did not start");
      return 1;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // Already there when the directory was used before: the host has logged it in.
  session.Call({"account", "add", "--appid", std::string(kAppId), "--secret", std::string(kSecret)},
               &answer);
  session.Call({"plugin", "add", copy.string()}, &answer);
  const std::string add_messages = answer.err;
  session.Call({"plugin", "list"}, &answer);
  const std::string name = RegisteredName(answer.out, copy.filename().string());
  if (name.empty()) {
    std::fputs(add_messages.c_str(), err);
    session.Fail("the plug-in could not be added");
    return 1;
  }
  // Set before the plug-in is enabled, so it starts the way the session runs it.
  if (!session.Call({"plugin", "isolate", name, options->isolated ? "on" : "off"}, &answer) ||
      answer.status != 0) {
    std::fputs(answer.err.c_str(), err);
    session.Fail("the plug-in " + name + " could not be set to run " +
                 (options->isolated ? "isolated" : "in-process"));
    return 1;
  }
  // The host's last line about the set-up, as the commands echoed it ("EVENT\tCONTENT").
  std::string setup_line = LastLineNaming(answer.err, name);
  if (!session.Call({"plugin", "enable", name}, &answer) || answer.status != 0) {
    std::fputs(answer.err.c_str(), err);
    session.Fail("the plug-in " + name + " could not be enabled");
    return 1;
  }
  if (const std::string enabled = LastLineNaming(answer.err, name); !enabled.empty()) {
    setup_line = enabled;
  }
  for (HostView view = session.View(name); !view.online; view = session.View(name)) {
    if (interrupted) return 1;
    if (!host.Running() || Clock::now() > deadline) {
      report_host("the bot did not come online");
      return 1;
    }
    std::this_thread::sleep_for(kPoll);
  }
  std::fprintf(err, "ruda dev: %s is enabled and the bot is online; type help for the commands\n",
               name.c_str());

  SimulatorOutput output(simulator);
  output.Start();
  simulator.SendLine("requests on");
  const bool interactive = script_file.empty() && ::isatty(STDIN_FILENO) != 0;
  // What the host said about the plug-in so far has been seen; with --verbose it is on stderr.
  std::streamoff host_seen = 0;
  const auto relay_plugin_lines = [&] {
    if (verbose) return;
    for (const std::string& said : NewLinesNaming(host_log, &host_seen, name)) {
      std::fprintf(err, "ruda dev: host: %s\n", said.c_str());
    }
  };
  // The set-up's lines are passed over up to its last one (the host writes its output a moment
  // after the command answered).
  for (const auto until = Clock::now() + std::chrono::seconds(2);
       !verbose && !setup_line.empty() && Clock::now() < until;) {
    const std::vector<std::string> said = NewLinesNaming(host_log, &host_seen, name);
    if (std::any_of(said.begin(), said.end(), [&](const std::string& text) {
          return text.find(setup_line) != std::string::npos;
        })) {
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  std::istream& input = script_file.empty() ? std::cin : script;
  int status = 0;
  for (;;) {
    if (interactive) std::fputs("ruda dev> ", stderr);
    if (interrupted || !std::getline(input, line) || interrupted) break;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    const std::string verb = line.substr(0, line.find(' '));
    if (!interactive) {
      std::printf("> %s\n", line.c_str());
      std::fflush(stdout);
    }
    if (!host.Running()) {
      report_host("the host has ended");
      status = 1;
      break;
    }
    if (verb == "group" || verb == "private" || verb == "channel") {
      if (!PushMessage(session, simulator, output, name, line)) {
        if (interrupted) break;
        report_host("the host or the simulator stopped answering");
        status = 1;
        break;
      }
    } else if (verb == "wait") {
      const long long ms = support::LeadingInteger(line.substr(verb.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      output.Sync();
    } else if (verb == "help") {
      std::fputs(kHelp.data(), stderr);
    } else if (verb == "quit" || verb == "exit") {
      break;
    } else {
      session.Fail("unknown command '" + verb + "' (help lists the commands)");
      if (!interactive) status = 1;
    }
    relay_plugin_lines();
  }
  if (!host.Running()) {
    report_host("the host has ended");
    status = 1;
  } else {
    relay_plugin_lines();  // what came in after the last command
  }
  host.End();
  simulator.End();
  return status;
}

}  // namespace ruda::app
