#pragma once

// The headless log list: one line per run-log line on stdout, fields separated by tabs (time,
// event, receiver, nickname, sender, content), CR, LF, tab and backslash inside fields written as
// \r, \n, \t and \\. Lines are buffered and written by a flusher thread, so a busy log does not
// pay for a system call per line; coloured with the line's colour when stdout is a terminal.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/run_log.h"

namespace ruda::ui {

class ConsoleView final : public log::LogView {
 public:
  // out: where lines go (stdout in the program). colour: use ANSI colours. withheld_events: lines
  // of these events are written with kWithheldText in place of their content (a service's journal
  // gets no message texts).
  ConsoleView(std::FILE* out, bool colour, std::vector<std::string> withheld_events = {});
  ~ConsoleView() override;  // flushes what is buffered

  // The line's text is made by Format, on the logging thread before the log lock; Append and
  // AppendFormatted only add it to the buffer.
  void Format(const log::LogLine& line, std::string_view time, std::string& text) const override;
  void Append(const log::LogLine& line, int row, std::string_view time) override;
  void AppendFormatted(const log::LogLine& line, int row, std::string_view time,
                       std::string_view text) override;
  void Clear() override {}
  // Writes out everything appended so far. Any thread.
  void Flush();

  static constexpr std::string_view kWithheldText = "（消息内容未写入）";

  // One line as the console shows it (no colour, no newline).
  static std::string Format(const log::LogLine& line, std::string_view time);
  // The same appended to out.
  static void AppendLine(const log::LogLine& line, std::string_view time, std::string& out);

 private:
  void Run();
  bool Withholds(const std::string& event) const;
  // The line's words for a terminal when it has some, else its content.
  static std::string_view ShownContent(const log::LogLine& line);
  static void AppendFields(const log::LogLine& line, std::string_view content,
                           std::string_view time, std::string& out);

  std::FILE* const out_;
  const bool colour_;
  const std::vector<std::string> withheld_events_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::string buffer_;
  bool stopping_ = false;
  bool flusher_idle_ = false;  // the flusher sleeps until a line comes
  std::thread flusher_;
};

}  // namespace ruda::ui
