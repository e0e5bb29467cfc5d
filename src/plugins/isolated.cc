#include "plugins/isolated.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "log/run_log.h"
#include "plugins/api_entry.h"
#include "plugins/channel.h"
#include "plugins/plugin_host.h"
#include "plugins/sandbox.h"
#include "support/files.h"
#include "support/text.h"

namespace ruda::plugins {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWatchPeriod{50};
constexpr std::chrono::milliseconds kFirstPause{100};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string SignalName(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation != nullptr ? "SIG" + std::string(abbreviation) : std::to_string(signal);
}

// Waits until fd is readable or the time is up; false when the time ran out.
bool Readable(int fd, std::chrono::milliseconds within) {
  pollfd entry{fd, POLLIN, 0};
  const auto deadline = Clock::now() + within;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// ruda-plugin beside this program: another install's copy found through PATH could be another
// version of the wire.
std::filesystem::path ChildProgram(const DeliveryLimits& limits) {
  if (!limits.child_program.empty()) return limits.child_program;
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "ruda-plugin";
}

// Its own data folder, made before the child starts (its sandbox cannot make it), and then its
// private temporary folder: empty when either fails.
std::filesystem::path PrivateTemp(const IsolationContext& context) {
  if (!support::EnsureDirectory(context.data)) return {};
  return CreatePrivateTemp(context.temp);
}

// A child whose sandbox lacks its file rules says so once a run, not at every start.
std::atomic<bool> g_confinement_told{false};

}  // namespace

struct PluginProcess::Channel {
  explicit Channel(int socket, std::uint64_t of) : fd(socket), reader(socket), generation(of) {}
  ~Channel() { ::close(fd); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const int fd;
  channel::Reader reader;
  const std::uint64_t generation;
  // While a call runs (under the process's lock): its start and its export.
  std::int64_t started = 0;
  Export which = Export::kInit;
};

LoadedPlugin PluginProcess::Start(const std::filesystem::path& copy, int row, std::string who,
                                  std::shared_ptr<const IsolationContext> context) {
  std::shared_ptr<PluginProcess> process(
      new PluginProcess(copy, row, std::move(who), std::move(context)));
  LoadedPlugin loaded;
  if (!process->Spawn(&loaded)) return loaded;
  process->watch_thread_ = std::thread([raw = process.get()] { raw->Watch(); });
  loaded.module.process = std::move(process);
  return loaded;
}

PluginProcess::PluginProcess(const std::filesystem::path& copy, int row, std::string who,
                             std::shared_ptr<const IsolationContext> context)
    : copy_(copy),
      row_(row),
      who_(std::move(who)),
      context_(std::move(context)),
      temp_(PrivateTemp(*context_)),
      reach_(ReachFor({copy_, context_->data, temp_})) {}

PluginProcess::~PluginProcess() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    up_ = false;
    free_.clear();
    CloseFd(control_);
  }
  wake_.notify_all();
  if (watch_thread_.joinable()) watch_thread_.join();
  child_.End();
  if (api_thread_.joinable()) api_thread_.join();
  if (!temp_.empty()) support::RemoveTree(temp_);
}

void PluginProcess::Log(std::string content, std::uint32_t colour) const {
  if (context_->log) context_->log(std::move(content), colour);
}

bool PluginProcess::Spawn(LoadedPlugin* loaded) {
  const DeliveryLimits& limits = *context_->limits;
  const auto fail = [&](LoadFailure kind, std::string reason) {
    loaded->module.failure_kind = kind;
    loaded->module.failure = std::move(reason);
    return false;
  };
  if (temp_.empty()) {
    return fail(LoadFailure::kNotLoadable,
                "无法创建插件进程的数据或临时目录：" + context_->data.string());
  }
  // A restarted child starts with an empty temporary folder, as the first did.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temp_, error)) {
    support::RemoveTree(entry.path());
  }
  int control[2] = {-1, -1};
  int api[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, api) != 0) {
    const int error = errno;
    for (int* fd : {&control[0], &control[1], &api[0], &api[1]}) CloseFd(*fd);
    return fail(LoadFailure::kNotLoadable,
                std::string("无法创建插件进程的连接：") + std::strerror(error));
  }
  support::ToolOptions options;
  // A group of its own: Ctrl-C at the host's terminal is the host's to handle, not a crash of
  // the plug-in.
  options.own_group = true;
  options.output = support::ToolStream::kInherit;
  options.error = support::ToolStream::kInherit;
  options.pass = {control[1], api[1]};
  const std::vector<std::string> arguments = {
      "--name",      who_,
      "--library",   copy_.string(),
      "--data",      context_->data.string(),
      "--temp",      temp_.string(),
      "--row",       std::to_string(row_),
      "--memory-mb", std::to_string(limits.child_memory_mb.load()),
  };
  const std::filesystem::path program = ChildProgram(limits);
  const bool started = child_.Start(program, arguments, options);
  CloseFd(control[1]);
  CloseFd(api[1]);
  if (!started) {
    CloseFd(control[0]);
    CloseFd(api[0]);
    return fail(LoadFailure::kNotLoadable, "无法启动插件进程 " + program.string() + "：" +
                                               std::strerror(child_.start_error()));
  }
  // Served from the start: Bee_初始化 may already call the API.
  api_thread_ = std::thread([this, fd = api[0]] { ServeApi(fd); });
  // Its load, Bee_初始化 included, gets the stuck deadline.
  const std::chrono::milliseconds deadline(limits.stuck_after_ms.load());
  channel::Reader reader(control[0]);
  channel::FrameType type{};
  std::string_view body;
  std::string answer;
  std::string notice;
  const bool answered = Readable(control[0], deadline) && reader.Next(&type, &body) &&
                        type == channel::FrameType::kHello &&
                        channel::DecodeHello(body, loaded, &answer, &notice);
  if (answered) ReadInitAnswerInto(answer, loaded);
  if (answered && !notice.empty() && !g_confinement_told.exchange(true)) Log(notice, log::kRed);
  if (!answered || !loaded->ok()) {
    CloseFd(control[0]);
    if (!answered) {
      ::kill(child_.pid(), SIGKILL);
      const support::ToolResult result = child_.Wait();
      api_thread_.join();
      loaded->module = {};
      return fail(
          LoadFailure::kInitFailed,
          result.outcome == support::ToolOutcome::kSignalled && result.signal != SIGKILL
              ? "插件进程在加载时因信号 " + SignalName(result.signal) + " 崩溃"
              : "插件进程在" + std::to_string(deadline.count() / 1000) + "秒内没有完成加载");
    }
    child_.End();
    api_thread_.join();
    return false;
  }
  {
    std::lock_guard lock(lock_);
    control_ = control[0];
    ++generation_;
    broken_.reset();
    up_ = true;
  }
  pid_.store(child_.pid());
  return true;
}

std::shared_ptr<PluginProcess::Channel> PluginProcess::Take(Export which) {
  std::lock_guard lock(lock_);
  if (!up_) return nullptr;
  std::shared_ptr<Channel> taken;
  if (!free_.empty()) {
    taken = std::move(free_.back());
    free_.pop_back();
  } else {
    // A socket of its own for each call running at once; the child serves it on a new thread.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    const bool sent = channel::SendDescriptor(control_, ends[1]);
    ::close(ends[1]);
    if (!sent) {
      ::close(ends[0]);
      return nullptr;
    }
    taken = std::make_shared<Channel>(ends[0], generation_);
  }
  taken->started = NowNs();
  taken->which = which;
  last_export_ = which;
  busy_.push_back(taken);
  return taken;
}

void PluginProcess::GiveBack(const std::shared_ptr<Channel>& channel, bool healthy) {
  std::lock_guard lock(lock_);
  channel->started = 0;
  const auto at = std::find(busy_.begin(), busy_.end(), channel);
  if (at != busy_.end()) busy_.erase(at);
  if (channel->generation != generation_) return;
  if (healthy && up_) {
    free_.push_back(channel);
  } else if (!healthy && !broken_) {
    // The call that was running when the process ended, for the line about its end.
    broken_ = channel->which;
  }
}

bool PluginProcess::Call(Export which, const std::string_view* texts, int count,
                         std::int64_t* answer) {
  const std::shared_ptr<Channel> channel = Take(which);
  if (!channel) return false;
  bool done = false;
  try {
    if (channel::Write(channel->fd, channel::FrameType::kCall,
                       channel::EncodeCall(which, texts, count))) {
      channel::FrameType type{};
      std::string_view body;
      // Every wait polls for a short while before it sleeps: most exports return (or make their
      // next API call) within a few microseconds, and a sleeping thread's two wake-ups, here and
      // in the child, cost more than the round trip itself. A slow export costs at most that
      // much polling per call.
      const std::chrono::microseconds spin = channel::kAnswerSpin;
      while (channel->reader.Next(&type, &body, spin)) {
        if (type == channel::FrameType::kApi) {
          if (!channel::Write(channel->fd, channel::FrameType::kAnswer, RunApiCommand(body))) {
            break;
          }
          continue;
        }
        done = type == channel::FrameType::kReturn && channel::TakeInt(body, answer);
        break;
      }
    }
  } catch (...) {
    // Out of memory for what the child sent: the socket is given up like a broken one.
    done = false;
  }
  GiveBack(channel, done);
  return done;
}

std::int32_t PluginProcess::CallEvent(Export which, const char* payload,
                                      const std::array<const char*, 6>& arguments, int count) {
  std::array<std::string_view, 7> texts;
  count = std::clamp(count, 0, 6);
  texts[0] = payload;
  for (int i = 0; i < count; ++i) texts[i + 1] = arguments[i];
  std::int64_t answer = 0;
  return Call(which, texts.data(), count + 1, &answer) ? static_cast<std::int32_t>(answer) : 0;
}

bool PluginProcess::CallLifecycle(Export which, int row) {
  {
    std::lock_guard lock(lock_);
    if (which == Export::kEnabled) enabled_ = true;
    if (which == Export::kDisabled) enabled_ = false;
  }
  const std::string row_text = std::to_string(row);
  const std::string_view texts[1] = {row_text};
  std::int64_t answer = 0;
  return Call(which, texts, 1, &answer) && answer != 0;
}

std::string PluginProcess::RunApiCommand(std::string_view command) const {
  const PluginHost* host = ApiHost();
  if (host == nullptr) return {};
  try {
    return support::Utf8ToGbk(host->dispatcher().Dispatch(support::GbkToUtf8(command), &reach_),
                              support::GbkFallback::kEscape);
  } catch (...) {
    return {};
  }
}

void PluginProcess::ServeApi(int fd) const {
  try {
    channel::Reader reader(fd);
    channel::FrameType type{};
    std::string_view body;
    while (reader.Next(&type, &body) && type == channel::FrameType::kApi) {
      if (!channel::Write(fd, channel::FrameType::kAnswer, RunApiCommand(body))) break;
    }
  } catch (...) {
    // As a broken socket: the child's own threads get no more answers.
  }
  ::close(fd);
}

void PluginProcess::Watch() {
  std::unique_lock lock(lock_);
  while (!stopping_) {
    wake_.wait_for(lock, kWatchPeriod);
    if (stopping_) break;
    if (!up_) continue;
    // The oldest running call past the deadline, if any.
    const std::int64_t after_ns = context_->limits->stuck_after_ms.load() * 1'000'000;
    const std::int64_t now = NowNs();
    const Channel* stuck = nullptr;
    for (const auto& channel : busy_) {
      if (channel->started != 0 && now - channel->started >= after_ns &&
          (stuck == nullptr || channel->started < stuck->started)) {
        stuck = channel.get();
      }
    }
    const Export stuck_export = stuck != nullptr ? stuck->which : Export::kInit;
    lock.unlock();
    if (stuck != nullptr && !killed_stuck_) {
      killed_stuck_ = true;
      Log("[ " + who_ + " ] 的 " + std::string(ExportName(stuck_export)) + " 超过" +
              std::to_string(after_ns / 1'000'000'000) + "秒未返回，已结束插件进程并重启",
          log::kRed);
      ::kill(child_.pid(), SIGKILL);
    }
    if (!child_.Running()) Ended();
    lock.lock();
  }
}

void PluginProcess::Ended() {
  const support::ToolResult result = child_.Wait();
  pid_.store(-1);
  bool in_export;
  Export at;
  {
    std::lock_guard lock(lock_);
    up_ = false;
    ++generation_;
    free_.clear();
    CloseFd(control_);
    in_export = broken_ || !busy_.empty();
    at = broken_ ? *broken_ : !busy_.empty() ? busy_.front()->which : last_export_;
    broken_.reset();
  }
  // Its API socket has ended with it.
  if (api_thread_.joinable()) api_thread_.join();
  if (!killed_stuck_) {
    const std::string where =
        in_export ? "在 " + std::string(ExportName(at)) + " 中"
                  : "在导出函数之外（最后调用的是 " + std::string(ExportName(at)) + "）";
    if (result.outcome == support::ToolOutcome::kSignalled) {
      Log("[ " + who_ + " ] 的插件进程" + where + "因信号 " + SignalName(result.signal) + " 崩溃",
          log::kRed);
    } else {
      Log("[ " + who_ + " ] 的插件进程" + where + "意外退出（退出码 " +
              std::to_string(result.exit_code) + "）",
          log::kRed);
    }
  }
  killed_stuck_ = false;

  const std::chrono::milliseconds window(context_->limits->restart_window_ms.load());
  std::unique_lock lock(lock_);
  while (!stopping_) {
    const auto now = Clock::now();
    while (!restarts_.empty() && now - restarts_.front() >= window) restarts_.pop_front();
    const int recent = static_cast<int>(restarts_.size());
    if (recent >= kMostRestarts) {
      lock.unlock();
      const std::string reason = "[ " + who_ + " ] 的插件进程在" +
                                 std::to_string(window.count() / 1000) + "秒内已重启" +
                                 std::to_string(kMostRestarts) + "次仍然结束，插件已禁用";
      Log(reason, log::kRed);
      if (context_->give_up) context_->give_up(reason);
      return;
    }
    wake_.wait_for(lock, kFirstPause * (1 << recent), [&] { return stopping_; });
    if (stopping_) return;
    restarts_.push_back(Clock::now());
    const bool enable = enabled_;
    lock.unlock();
    LoadedPlugin loaded;
    if (Spawn(&loaded)) {
      if (enable) CallLifecycle(Export::kEnabled, row_);
      Log("[ " + who_ + " ] 的插件进程已重启", log::kGreen);
      return;
    }
    Log("[ " + who_ + " ] 的插件进程重启失败：" + loaded.module.failure, log::kRed);
    lock.lock();
  }
}

}  // namespace ruda::plugins
