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

#include "log/run_log.h"

namespace ruda::ui {

class ConsoleView final : public log::LogView {
 public:
  // out: where lines go (stdout in the program). colour: use ANSI colours.
  ConsoleView(std::FILE* out, bool colour);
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

  // One line as the console shows it (no colour, no newline).
  static std::string Format(const log::LogLine& line, std::string_view time);
  // The same appended to out.
  static void AppendLine(const log::LogLine& line, std::string_view time, std::string& out);

 private:
  void Run();

  std::FILE* const out_;
  const bool colour_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::string buffer_;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace ruda::ui
