#pragma once

// The run log: the operator's window into the system. Every layer reports through Log(); a front
// end (the Qt log list or the console) shows the lines through a LogView; optionally every line is
// also written to a file under log/.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/settings.h"
#include "support/time_text.h"

namespace ruda::log {

// Colours are Windows colour values 0x00BBGGRR.
inline constexpr std::uint32_t kRed = 255;
inline constexpr std::uint32_t kGreen = 0x8000;
inline constexpr std::uint32_t kBlue = 0xFF0000;
inline constexpr std::uint32_t kOrange = 0x80FF;
inline constexpr std::uint32_t kMagenta = 0xFF00FF;

// A line is written with its fields named, those left out empty:
//   run_log.Log({.event = "插件", .content = text, .colour = log::kRed, .receiver = "-"});
struct LogLine {
  std::string event{};    // the kind of line ("公告", "Debug", "插件", "登录", …)
  std::string content{};  // may hold line breaks
  std::uint32_t colour = 0;
  std::string receiver{};
  std::string nickname{};  // shown in the file and the console only
  std::string sender{};
  // What a console writes instead of content when not empty: a line whose content points at the
  // desktop's detail view says the same in words on a terminal.
  std::string console{};
};

// A front end's log list. Called one line at a time, in order, without the log lock held (on the
// thread that writes out the lines at that moment); a call returns once the line is shown (or
// queued for display in order). Should not call Log(): a line it logs is shown after the one it is
// showing.
class LogView {
 public:
  virtual ~LogView() = default;
  // Called on the logging thread before the line is queued: a view that shows lines as text writes
  // the line's text to `text` here (it comes back to AppendFormatted), so that the thread writing
  // out the lines only queues it. Must not keep references to the line.
  virtual void Format(const LogLine& /*line*/, std::string_view /*time*/,
                      std::string& /*text*/) const {}
  // row: 1-based row number in the list; time: "HH:mm:ss".
  virtual void Append(const LogLine& line, int row, std::string_view time) = 0;
  // The same with what Format wrote ("" when the line was formatted for no view or another one).
  virtual void AppendFormatted(const LogLine& line, int row, std::string_view time,
                               std::string_view /*text*/) {
    Append(line, row, time);
  }
  // All rows deleted.
  virtual void Clear() = 0;
};

// The six receive filters, in menu order.
enum class Filter : int {
  kGroupEvents = 0,  // 接收群聊事件
  kGuildEvents,      // 接收频道事件
  kFriendEvents,     // 接收好友事件
  kGroupMessages,    // 接收群聊消息
  kGuildMessages,    // 接收频道消息
  kFriendMessages,   // 接收好友消息
};
inline constexpr int kFilterCount = 6;
std::string_view FilterCaption(Filter filter);

class RunLog {
 public:
  // settings: main/setting.ini of the run directory ("日志清理" is read from a cache that follows
  // the file: a write through Settings applies to the next line, a hand edit within
  // kThresholdRecheck).
  RunLog(std::filesystem::path run_dir, const support::Settings& settings);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Installs the front end's list (nullptr: none). Any thread but a view's own call; returns once
  // no thread uses the previous view any more.
  void SetView(LogView* view);

  // Adds one line. Any thread; returns once the file and the view have the line. Lines appear in
  // the order in which callers take the log lock. A line logged while the calling thread writes
  // out lines (a view or the file writer that logs) is written out after them, and the call
  // returns at once.
  void Log(LogLine line);
  // An empty line whose texts keep the capacity of a line this thread wrote out before, when there
  // is one: a caller that logs a line per message fills it and passes it to Log, and a steady
  // stream of lines allocates nothing.
  static LogLine SpareLine();
  // A Debug line (event "Debug", orange, "——>" in receiver, nickname and sender) when the Debug
  // switch is on; nothing otherwise.
  void Debug(std::string content);

  // Empties the list and writes the four announcement lines.
  void Clear();
  // The four announcement lines (event "公告", red, empty receiver, nickname and sender).
  void Announce();

  // Switches (process-wide, not saved).
  bool auto_scroll() const { return auto_scroll_.load(std::memory_order_relaxed); }
  void set_auto_scroll(bool on) { auto_scroll_.store(on, std::memory_order_relaxed); }
  bool debug() const { return debug_.load(std::memory_order_relaxed); }
  void set_debug(bool on) { debug_.store(on, std::memory_order_relaxed); }
  bool filter(Filter f) const {
    return filters_[static_cast<int>(f)].load(std::memory_order_relaxed);
  }
  void set_filter(Filter f, bool on) {
    filters_[static_cast<int>(f)].store(on, std::memory_order_relaxed);
  }
  void set_all_filters(bool on);

  // Starts writing every line to log/<name>.txt, name from the current time ("yyyy年MM月dd日
  // HH时mm分ss秒"); gives the name. Switching on again starts a new file.
  //
  // The file is an INI file, one section per line, named "MM-dd HH:mm:ss - <13-digit
  // milliseconds>" and holding the one key "日志". A second line within the same millisecond gets
  // the section name with " #2" appended (" #3" for the third, …), so no line replaces another.
  // Lines are appended to the open file, one write each, and only whole: a line the disk takes in
  // part is cut off again. While lines cannot be written (a full disk), one red line in the list
  // says why; the first line written afterwards is preceded in the file by a line with the count
  // of the lines lost, which the list shows too.
  std::string StartFileLog();
  void StopFileLog();
  bool file_log() const;
  std::filesystem::path file_log_path() const;

  // Stands in for write(2) on the log file (tests: a disk that fills up). Before the first line.
  using FileWriter = std::function<ssize_t(int fd, const void* data, std::size_t size)>;
  void set_file_writer(FileWriter writer);

  // The text that stands in for a line break in the file.
  static constexpr std::string_view kFileLineBreak = "<换行>";
  // How long a cached "日志清理" is trusted without looking at the settings file.
  static constexpr std::chrono::milliseconds kThresholdRecheck{250};

 private:
  // A line on its way out, or a change to where lines go (action), in the order of the queue.
  struct Pending {
    LogLine line;
    support::WallClock::time_point now;
    std::string time;
    long long threshold = 0;
    std::string text;                        // what the view formatted before the queue
    const LogView* formatted_for = nullptr;  // the view it was formatted for
    std::function<void()> action;            // set: no line, this is carried out instead
    // A file switch: the file (empty: none) that file_log() reports from the moment it is queued.
    std::optional<std::filesystem::path> switch_to;
  };

  // Queues item and returns once it has been written out, by this thread or another.
  void Submit(Pending&& item);
  // Writes out everything queued (this thread's own item among it); with writer_ held, without the
  // log lock.
  void WriteOut();
  void Emit(Pending& item);
  long long Threshold();
  void Show(const LogLine& line, const std::string& time, long long threshold,
            std::string_view text);
  // Writes the line to the file; a line about the file for the list alone when the writing has
  // just begun to fail or has just recovered.
  std::optional<LogLine> WriteFile(const LogLine& line, std::string_view time,
                                   support::WallClock::time_point now);
  std::string NextSection(std::string_view time, support::WallClock::time_point now);
  // Appends bytes to the file whole or not at all; 0 or the errno of the failure.
  int AppendWhole(const std::string& bytes);
  void CloseFile();

  const std::filesystem::path run_dir_;
  const support::Settings& settings_;

  // The log lock: held only to queue and to take the queue, never across the file write or a view
  // call.
  mutable std::mutex lock_;
  std::vector<Pending> queue_;  // in the order callers took the lock
  std::uint64_t queued_ = 0;    // items ever queued; an item's number is queued_ after it
  std::filesystem::path file_;  // the file being written to, as the last switch asked
  // Ordering only: its holder writes out the queue, so one batch follows the other.
  std::mutex writer_;
  // The batch being written out, by the holder of writer_; it trades buffers with queue_, so
  // neither allocates once both have grown.
  std::vector<Pending> batch_;

  // Written by the thread writing out; read without any lock to format a line before the queue.
  std::atomic<LogView*> view_{nullptr};
  // Lines being formatted outside the lock: SetView waits for them, so that a view taken out is
  // used by no thread once SetView returns.
  std::atomic<int> formatting_{0};

  // "日志清理" as last read, when, and the settings writes seen then.
  std::atomic<long long> threshold_{0};
  std::atomic<std::int64_t> threshold_read_ns_{0};
  std::atomic<std::uint64_t> threshold_writes_{~std::uint64_t{0}};

  // Used only by the holder of writer_.
  std::uint64_t written_out_ = 0;    // items 1 … written_out_ are written out
  bool queued_by_writer_ = false;    // the writing thread queued an item while writing out
  int rows_ = 0;                     // rows in the list
  std::filesystem::path out_file_;   // empty: not writing to a file
  int file_fd_ = -1;                 // out_file_ opened for appending, on the first line
  std::filesystem::path last_file_;  // the file last_section_ belongs to (kept while off)
  std::string last_section_;         // newest time section of that file
  int repeats_ = 0;                  // lines after the first in last_section_'s millisecond
  support::WallClock::time_point last_stamp_{};  // the newest stamp written so far
  std::string last_time_;                        // its "HH:mm:ss"
  FileWriter file_writer_;
  std::uint64_t lost_lines_ = 0;  // lines the file did not take since it last took one
  bool torn_ = false;             // the file ends in a part of a line that could not be cut off

  std::atomic<bool> auto_scroll_{true};
  std::atomic<bool> debug_{false};
  std::array<std::atomic<bool>, kFilterCount> filters_{};
};

}  // namespace ruda::log
