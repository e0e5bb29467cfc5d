#pragma once

// An isolated plug-in: its module lives in a child process (ruda-plugin, from this program's
// folder), loaded there by the same load steps. Every export call is one round trip over a
// socket of its own; the plug-in's API calls come back over the socket of the call they are
// made in (or, from a thread of the plug-in's own, over the process's API socket) and are
// answered by RunApiCommand.
//
// A watch thread per process notices a crash (one red line naming the plug-in, the export and the
// signal) and a call past the stuck deadline (the process is killed), and restarts the process
// with a growing pause: 0.1 s, 0.2 s, 0.4 s, … At the kMostRestarts-th restart within the window
// the plug-in is given up (its host disables it). While the process is down, calls answer 0.
//
// Each process gets a private temporary folder under temp_plugin/ (its TMPDIR, emptied for each
// restarted child, removed with the process) and is sandboxed to its library, plugin_data/<name>/
// and that folder; the files the host reads or deletes for its API calls are confined to the
// last two.
//
// Any thread; no lock is held while the child runs a call.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugins/lane.h"
#include "plugins/loader.h"
#include "support/file_reach.h"
#include "support/tool.h"

namespace ruda::plugins {

// What the host gives each isolated plug-in's process. Shared by the loads of one plug-in.
struct IsolationContext {
  // The child program, its memory limit, the stuck deadline and the restart window.
  const DeliveryLimits* limits = nullptr;
  std::filesystem::path data;  // plugin_data/<name>/, for the child's confinement
  std::filesystem::path temp;  // temp_plugin/: where its private temporary folder is made
  // A run-log line about the plug-in (content, colour). Any thread.
  std::function<void(std::string content, std::uint32_t colour)> log;
  // Too many restarts: the host disables the plug-in. reason is the red line already logged.
  // On the watch thread.
  std::function<void(const std::string& reason)> give_up;
};

class PluginProcess {
 public:
  static constexpr int kMostRestarts = 5;

  // Starts the child on a working copy and waits for its load (at most the stuck deadline). The
  // result's module holds the process when the plug-in loaded; otherwise the child has ended.
  static LoadedPlugin Start(const std::filesystem::path& copy, int row, std::string who,
                            std::shared_ptr<const IsolationContext> context);
  // Ends the child.
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // An event export's call (count arguments after the payload); 0 when the process is down or
  // ends during the call.
  std::int32_t CallEvent(Export which, const char* payload,
                         const std::array<const char*, 6>& arguments, int count);
  // A lifecycle export's call; false when the process is down or the plug-in lacks it. The
  // process remembers whether the plug-in was last enabled, to enable it again after a restart.
  bool CallLifecycle(Export which, int row);

  // The child's process id; -1 while it is down.
  pid_t pid() const { return pid_.load(); }

 private:
  struct Channel;

  PluginProcess(const std::filesystem::path& copy, int row, std::string who,
                std::shared_ptr<const IsolationContext> context);
  // Starts a child and reads its load's outcome into *loaded; true when it is up and the
  // plug-in loaded. Only the starting thread and then the watch thread.
  bool Spawn(LoadedPlugin* loaded);
  std::shared_ptr<Channel> Take(Export which);
  void GiveBack(const std::shared_ptr<Channel>& channel, bool healthy);
  bool Call(Export which, const std::string_view* texts, int count, std::int64_t* answer);
  // Every API command of an isolated plug-in is carried out here: GBK command in, GBK result out.
  std::string RunApiCommand(std::string_view command) const;
  void ServeApi(int fd) const;
  void Watch();
  // The child has ended: the line saying how, then restarts until one comes up or the plug-in is
  // given up. On the watch thread, no lock held.
  void Ended();
  void Log(std::string content, std::uint32_t colour) const;

  const std::filesystem::path copy_;
  const int row_;
  const std::string who_;
  const std::shared_ptr<const IsolationContext> context_;
  // The child's TMPDIR (empty when it could not be made) and what its API calls may read and
  // delete; both fixed for the process's life, so the calls of a child that is ending still
  // find them.
  const std::filesystem::path temp_;
  const support::FileReach reach_;

  support::ChildProcess child_;  // the starting thread, then only the watch thread
  std::thread api_thread_;       // likewise
  std::thread watch_thread_;
  std::atomic<pid_t> pid_{-1};
  bool killed_stuck_ = false;  // watch thread: the end was ours

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool up_ = false;  // calls may go to the child
  int control_ = -1;
  std::uint64_t generation_ = 0;  // one per child started
  std::vector<std::shared_ptr<Channel>> free_;
  std::vector<std::shared_ptr<Channel>> busy_;
  Export last_export_ = Export::kInit;
  std::optional<Export> broken_;  // a call of this child's that ended without its answer
  bool enabled_ = false;
  std::deque<std::chrono::steady_clock::time_point> restarts_;
};

}  // namespace ruda::plugins
