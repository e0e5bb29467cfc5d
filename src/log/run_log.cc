#include "log/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "support/files.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::log {
namespace {

constexpr std::string_view kFilterCaptions[kFilterCount] = {
    "接收群聊事件", "接收频道事件", "接收好友事件", "接收群聊消息", "接收频道消息", "接收好友消息",
};

constexpr std::string_view kAnnouncements[] = {
    "ruda —— QQ官方机器人框架。使用说明、问题反馈与交流群见项目主页（设置 endpoints.site）",
    "频道部分处理并未完善，使用频道请等待!",
    "可用Bee的90%的API(让能直接可以用bee版sdk的极限了)",
    "请不要将此程序用于违法用途，网络不是法外之地!!!",
};

constexpr std::string_view kDebugMarker = "——>";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

std::string_view FilterCaption(Filter filter) { return kFilterCaptions[static_cast<int>(filter)]; }

RunLog::RunLog(std::filesystem::path run_dir, const support::Settings& settings)
    : run_dir_(std::move(run_dir)), settings_(settings) {
  set_all_filters(true);
}

RunLog::~RunLog() { CloseFile(); }

void RunLog::SetView(LogView* view) {
  Pending item;
  item.action = [this, view] { view_.store(view); };
  Submit(std::move(item));
  // A line formatted for the view taken out is done before the caller may destroy it.
  while (formatting_.load() != 0) std::this_thread::yield();
}

void RunLog::set_all_filters(bool on) {
  for (auto& f : filters_) f.store(on, std::memory_order_relaxed);
}

namespace {
// The log whose queue this thread is writing out at the moment.
thread_local const RunLog* writing_out = nullptr;

// Lines and formatted texts this thread wrote out, emptied but with their capacity, for the next
// lines logged on it (a line's writer is most often its caller). Bounded in count and size.
struct Spares {
  std::vector<LogLine> lines;
  std::vector<std::string> texts;
};
thread_local Spares spares;
constexpr std::size_t kSpareCount = 32;
constexpr std::size_t kSpareBytes = 4096;

void KeepSpare(LogLine& line, std::string& text) {
  if (spares.lines.size() < kSpareCount) {
    std::string* const texts[] = {&line.event,    &line.content, &line.receiver,
                                  &line.nickname, &line.sender,  &line.console};
    bool small = true;
    for (std::string* t : texts) {
      small = small && t->capacity() <= kSpareBytes;
      t->clear();
    }
    line.colour = 0;
    if (small) spares.lines.push_back(std::move(line));
  }
  if (spares.texts.size() < kSpareCount && text.capacity() <= kSpareBytes) {
    text.clear();
    spares.texts.push_back(std::move(text));
  }
}

std::string SpareText() {
  if (spares.texts.empty()) return {};
  std::string text = std::move(spares.texts.back());
  spares.texts.pop_back();
  return text;
}
}  // namespace

LogLine RunLog::SpareLine() {
  if (spares.lines.empty()) return {};
  LogLine line = std::move(spares.lines.back());
  spares.lines.pop_back();
  return line;
}

void RunLog::Log(LogLine line) {
  // What needs no shared state is done before the lock: many receive threads log at once.
  Pending item;
  item.now = support::WallClock::now();
  item.time = support::DateTimeText(item.now, 1, 3, support::ClockStyle::kTwentyFourHour);
  item.threshold = Threshold();
  formatting_.fetch_add(1);
  item.formatted_for = view_.load();
  if (item.formatted_for != nullptr) {
    item.text = SpareText();
    item.formatted_for->Format(line, item.time, item.text);
  }
  formatting_.fetch_sub(1);
  item.line = std::move(line);
  Submit(std::move(item));
}

// Why the order holds: items join queue_ under the log lock, so the queue holds them in the order
// their callers took it. Only the holder of writer_ writes out, and it takes the whole queue at
// once and writes it out before it lets writer_ go; so every item is written out after all items
// queued before it, though the file write and the view call run with the log lock free.
void RunLog::Submit(Pending&& item) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(lock_);
    if (item.switch_to) file_ = *item.switch_to;
    queue_.push_back(std::move(item));
    number = ++queued_;
  }
  // Queued from inside a write-out on this thread: that write-out takes it next.
  if (writing_out == this) {
    queued_by_writer_ = true;
    return;
  }
  std::lock_guard writer(writer_);
  // The thread that held writer_ before took this item with its batch.
  if (written_out_ >= number) return;
  WriteOut();
}

void RunLog::WriteOut() {
  const RunLog* const outer = writing_out;
  writing_out = this;
  std::vector<Pending>& batch = batch_;
  do {
    queued_by_writer_ = false;
    std::uint64_t last = 0;
    {
      std::lock_guard lock(lock_);
      batch.swap(queue_);
      last = queued_;
    }
    for (Pending& item : batch) {
      // A view that throws loses its line; the log and every waiting thread go on.
      try {
        Emit(item);
      } catch (...) {
      }
      if (!item.action) KeepSpare(item.line, item.text);
    }
    batch.clear();
    written_out_ = last;
    // Lines this thread logged while writing out (a view that logs) are not left behind.
  } while (queued_by_writer_);
  writing_out = outer;
}

void RunLog::Emit(Pending& item) {
  if (item.action) {
    item.action();
    return;
  }
  std::optional<LogLine> about_file;
  if (!out_file_.empty()) about_file = WriteFile(item.line, item.time, item.now);
  const bool formatted = view_.load(std::memory_order_relaxed) == item.formatted_for;
  Show(item.line, item.time, item.threshold, formatted ? std::string_view(item.text) : "");
  if (about_file) Show(*about_file, item.time, item.threshold, {});
}

long long RunLog::Threshold() {
  // The list's limit follows the settings file without a look at the file per line: a write
  // through Settings is seen at once, anything else within kThresholdRecheck.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  const std::uint64_t writes = settings_.WriteCount();
  if (writes == threshold_writes_.load(std::memory_order_acquire) &&
      now - threshold_read_ns_.load(std::memory_order_relaxed) <
          std::chrono::nanoseconds(kThresholdRecheck).count()) {
    return threshold_.load(std::memory_order_relaxed);
  }
  const long long threshold =
      support::LeadingInteger(settings_.Get(support::SettingId::kLogCleanup));
  threshold_.store(threshold, std::memory_order_relaxed);
  threshold_read_ns_.store(now, std::memory_order_relaxed);
  threshold_writes_.store(writes, std::memory_order_release);
  return threshold;
}

void RunLog::Debug(std::string content) {
  if (!debug()) return;
  Log({.event = "Debug",
       .content = std::move(content),
       .colour = kOrange,
       .receiver = std::string(kDebugMarker),
       .nickname = std::string(kDebugMarker),
       .sender = std::string(kDebugMarker)});
}

void RunLog::Show(const LogLine& line, const std::string& time, long long threshold,
                  std::string_view text) {
  LogView* const view = view_.load(std::memory_order_relaxed);
  // The list keeps at most threshold + 1 rows; the line that would make it threshold + 2 clears
  // it.
  int row = rows_;
  if (row > threshold) {
    if (view != nullptr) view->Clear();
    rows_ = 0;
    row = 0;
  }
  ++rows_;
  if (view != nullptr) view->AppendFormatted(line, row + 1, time, text);
}

namespace {

std::string RecordBytes(const std::string& section, const LogLine& line) {
  std::string value = "事件：" + line.event + " | 接收者：" + line.receiver + " | 昵称：" +
                      line.nickname + " | 发送者：" + line.sender + " | 消息内容：" + line.content;
  value = ReplaceAll(std::move(value), "\n", RunLog::kFileLineBreak);
  value = ReplaceAll(std::move(value), "\r", RunLog::kFileLineBreak);
  return support::Utf8ToGbk("[" + section + "]\r\n日志=" + value + "\r\n",
                            support::GbkFallback::kQuestionMark);
}

}  // namespace

std::string RunLog::NextSection(std::string_view time, support::WallClock::time_point now) {
  // Lines are stamped before they queue, so one written out after another can carry an earlier
  // stamp (another thread's line came between its stamp and its place in the queue). Its section
  // takes the newest stamp written so far: a section older than the newest could repeat one
  // further up the file, and the later of two equal sections would replace the earlier.
  if (now < last_stamp_) {
    now = last_stamp_;
    time = last_time_;
  } else {
    last_stamp_ = now;
    last_time_ = time;
  }
  std::string section = support::DateTimeText(now, 1, 2);
  section += ' ';
  section += time;
  section += " - ";
  section += support::UnixMillisText(now);
  // Sections carry a millisecond time, so only the newest one can repeat: a repeat gets the
  // suffix " #2", " #3", … so that no line replaces another and every line is one append.
  if (section == last_section_) {
    section += " #" + std::to_string(++repeats_ + 1);
  } else {
    last_section_ = section;
    repeats_ = 0;
  }
  return section;
}

int RunLog::AppendWhole(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = file_writer_
                          ? file_writer_(file_fd_, bytes.data() + done, bytes.size() - done)
                          : ::write(file_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      // Half a line would run into the next one: what the disk took is cut off again. Only this
      // process writes the file, one line at a time, and O_APPEND leaves the offset at its end, so
      // the line began `done` bytes before it (looked up here, not at every line).
      if (done > 0) {
        const off_t end = ::lseek(file_fd_, 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(file_fd_, end - static_cast<off_t>(done)) != 0) torn_ = true;
      }
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<LogLine> RunLog::WriteFile(const LogLine& line, std::string_view time,
                                         support::WallClock::time_point now) {
  // A line that could not be cut off ends here, so the next record starts on a line of its own.
  std::string bytes = torn_ ? "\r\n" : "";
  LogLine recovered;
  if (lost_lines_ > 0) {
    recovered = LogLine{.event = "框架",
                        .content = "日志文件恢复写入，此前有 " + std::to_string(lost_lines_) +
                                   " 行日志未能写入日志文件",
                        .colour = kGreen};
    bytes += RecordBytes(NextSection(time, now), recovered);
  }
  bytes += RecordBytes(NextSection(time, now), line);

  int error = 0;
  if (file_fd_ < 0) {
    support::EnsureDirectory(out_file_.parent_path());
    file_fd_ = ::open(out_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file_fd_ < 0) error = errno;  // tried again with the next line
  }
  if (error == 0) error = AppendWhole(bytes);
  if (error == 0) {
    torn_ = false;
    if (lost_lines_ == 0) return std::nullopt;
    lost_lines_ = 0;
    return recovered;
  }
  // One line in the list per spell of failure, not one per lost line.
  if (lost_lines_++ > 0) return std::nullopt;
  return LogLine{.event = "错误",
                 .content = "无法写入日志文件 " + out_file_.string() + "：" + std::strerror(error) +
                            "；恢复后会记下未能写入的行数",
                 .colour = kRed};
}

void RunLog::CloseFile() {
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = -1;
  torn_ = false;
}

void RunLog::Announce() {
  for (std::string_view text : kAnnouncements) {
    Log({.event = "公告", .content = std::string(text), .colour = kRed});
  }
}

void RunLog::Clear() {
  Pending item;
  item.action = [this] {
    if (LogView* view = view_.load(std::memory_order_relaxed)) view->Clear();
    rows_ = 0;
  };
  Submit(std::move(item));
  Announce();
}

std::string RunLog::StartFileLog() {
  const std::string name = support::DateTimeText(support::WallClock::now(), 0, 0);
  const std::filesystem::path file = run_dir_ / "log" / (name + ".txt");
  Pending item;
  item.switch_to = file;
  item.action = [this, file] {
    // Switched on again within the same second: the same file, whose last section still counts.
    if (file != last_file_) last_section_.clear();
    CloseFile();
    out_file_ = file;
    last_file_ = file;
  };
  Submit(std::move(item));
  return name;
}

void RunLog::StopFileLog() {
  Pending item;
  item.switch_to = std::filesystem::path();
  item.action = [this] {
    CloseFile();
    out_file_.clear();
  };
  Submit(std::move(item));
}

void RunLog::set_file_writer(FileWriter writer) {
  Pending item;
  item.action = [this, writer = std::move(writer)] { file_writer_ = writer; };
  Submit(std::move(item));
}

bool RunLog::file_log() const {
  std::lock_guard lock(lock_);
  return !file_.empty();
}

std::filesystem::path RunLog::file_log_path() const {
  std::lock_guard lock(lock_);
  return file_;
}

}  // namespace ruda::log
