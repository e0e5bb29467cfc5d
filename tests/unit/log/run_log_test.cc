#include "log/run_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/ini.h"
#include "support/text.h"
#include "temp_dir.h"

namespace ruda::log {
namespace {

class RecordingView : public LogView {
 public:
  struct Row {
    LogLine line;
    int row;
    std::string time;
  };
  void Append(const LogLine& line, int row, std::string_view time) override {
    std::lock_guard lock(mutex);
    rows.push_back({line, row, std::string(time)});
  }
  void Clear() override {
    std::lock_guard lock(mutex);
    ++clears;
    rows.clear();
  }
  std::mutex mutex;
  std::vector<Row> rows;
  int clears = 0;
};

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "main");
    log_ = std::make_unique<RunLog>(dir_, settings_);
    log_->SetView(&view_);
  }
  test_support::TempDir temp_{"run_log_test_"};
  std::filesystem::path dir_ = temp_.path();
  support::Settings settings_{std::filesystem::temp_directory_path() / "unused"};
  RecordingView view_;
  std::unique_ptr<RunLog> log_;
};

TEST_F(RunLogTest, ListClearsOnlyWhenItWouldExceedThresholdPlusOneRows) {
  // Default threshold 500: line 501 is row 501, line 502 clears the list and becomes row 1.
  for (int i = 1; i <= 501; ++i) log_->Log({.event = "e", .content = std::to_string(i)});
  ASSERT_EQ(view_.clears, 0);
  EXPECT_EQ(view_.rows.back().row, 501);
  log_->Log({.event = "e", .content = "502"});
  EXPECT_EQ(view_.clears, 1);
  ASSERT_EQ(view_.rows.size(), 1u);
  EXPECT_EQ(view_.rows[0].row, 1);
  EXPECT_EQ(view_.rows[0].line.content, "502");
}

// A view that formats each line as text before the queue and keeps what reached it.
class FormattingView : public LogView {
 public:
  void Format(const LogLine& line, std::string_view, std::string& text) const override {
    text += line.event + "|" + line.content + "|" + line.sender;
  }
  void Append(const LogLine&, int, std::string_view) override { texts.push_back("unformatted"); }
  void AppendFormatted(const LogLine& line, int row, std::string_view time,
                       std::string_view text) override {
    if (text.empty()) return Append(line, row, time);
    texts.emplace_back(text);
  }
  void Clear() override {}
  std::vector<std::string> texts;
};

// Lines written out come back to their thread as spare lines: empty, with the capacity of their
// texts, and a spare never carries text of the line it was; a huge line is not kept.
TEST(RunLogSpareTest, WrittenLinesComeBackEmptyAndKeepNothingOfTheirText) {
  test_support::TempDir temp{"run_log_spare_"};
  support::Settings settings{temp.path() / "unused"};
  RunLog log(temp.path(), settings);
  FormattingView view;
  log.SetView(&view);
  // Whatever an earlier test on this thread left.
  for (int i = 0; i < 64; ++i) RunLog::SpareLine();
  const std::string long_text(200, 'x');
  log.Log({.event = "群聊消息", .content = long_text, .colour = 7, .sender = long_text});
  LogLine spare = RunLog::SpareLine();
  EXPECT_TRUE(spare.event.empty() && spare.content.empty() && spare.receiver.empty() &&
              spare.nickname.empty() && spare.sender.empty() && spare.console.empty());
  EXPECT_EQ(spare.colour, 0u);
  EXPECT_GE(spare.content.capacity(), long_text.size());
  spare.event = "e";
  spare.content = "short";
  log.Log(std::move(spare));
  log.Log({.event = "e2", .content = std::string(100000, 'y')});
  ASSERT_EQ(view.texts.size(), 3u);
  EXPECT_EQ(view.texts[0], "群聊消息|" + long_text + "|" + long_text);
  EXPECT_EQ(view.texts[1], "e|short|");
  EXPECT_EQ(view.texts[2].size(), std::string("e2||").size() + 100000);
  // The second line is spare again; the huge one was not kept.
  EXPECT_GE(RunLog::SpareLine().content.capacity(), long_text.size());
  EXPECT_EQ(RunLog::SpareLine().content.capacity(), LogLine{}.content.capacity());
}

TEST(RunLogSettingsTest, ThresholdChangeAppliesToTheNextLine) {
  const test_support::TempDir temp("run_log_threshold_");
  const std::filesystem::path& dir = temp.path();
  std::filesystem::create_directories(dir / "main");
  support::Settings settings(dir / "main" / "setting.ini");
  RecordingView view;
  RunLog log(dir, settings);
  log.SetView(&view);
  for (int i = 0; i < 4; ++i) log.Log({.event = "e", .content = "x"});
  ASSERT_TRUE(settings.Set("日志清理", "2"));
  log.Log({.event = "e", .content = "y"});  // rows 4 > 2: cleared, row 1
  EXPECT_EQ(view.clears, 1);
  EXPECT_EQ(view.rows.back().row, 1);
  // A text that is not a number reads as 0: every line clears the one before.
  ASSERT_TRUE(settings.Set("日志清理", "abc"));
  log.Log({.event = "e", .content = "z"});
  EXPECT_EQ(view.clears, 2);
}

TEST_F(RunLogTest, DebugLinesOnlyWhileTheSwitchIsOn) {
  log_->Debug("hidden");
  EXPECT_TRUE(view_.rows.empty());
  log_->set_debug(true);
  log_->Debug("shown");
  ASSERT_EQ(view_.rows.size(), 1u);
  const LogLine& line = view_.rows[0].line;
  EXPECT_EQ(line.event, "Debug");
  EXPECT_EQ(line.colour, kOrange);
  EXPECT_EQ(line.receiver, "——>");
  EXPECT_EQ(line.nickname, "——>");
  EXPECT_EQ(line.sender, "——>");
}

TEST_F(RunLogTest, ClearEmptiesTheListAndAnnounces) {
  log_->Log({.event = "e", .content = "x"});
  log_->Clear();
  EXPECT_EQ(view_.clears, 1);
  ASSERT_EQ(view_.rows.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(view_.rows[i].line.event, "公告");
    EXPECT_EQ(view_.rows[i].line.colour, kRed);
    EXPECT_EQ(view_.rows[i].row, i + 1);
  }
  EXPECT_EQ(view_.rows[1].line.content, "频道部分处理并未完善，使用频道请等待!");
  EXPECT_EQ(view_.rows[3].line.content, "请不要将此程序用于违法用途，网络不是法外之地!!!");
}

TEST_F(RunLogTest, FileLinesAreGbkSectionsWithLineBreaksReplaced) {
  const std::string name = log_->StartFileLog();
  EXPECT_NE(name.find("年"), std::string::npos);
  log_->Log({.event = "群聊消息",
             .content = "第一行\r\n第二行",
             .colour = kGreen,
             .receiver = "G1",
             .nickname = "昵称",
             .sender = "U1"});
  const auto file = log_->file_log_path();
  EXPECT_EQ(file, dir_ / "log" / (name + ".txt"));
  const auto bytes = support::ReadFileBytes(file);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_FALSE(support::IsValidUtf8(*bytes));  // GBK on disk
  const std::string text = support::GbkToUtf8(*bytes);
  EXPECT_NE(text.find("日志=事件：群聊消息 | 接收者：G1 | 昵称：昵称 | 发送者：U1 | "
                      "消息内容：第一行<换行><换行>第二行"),
            std::string::npos)
      << text;
  // Section "MM-dd HH:mm:ss - <13 digits>".
  const auto open = text.find('[');
  const auto close = text.find(']');
  ASSERT_NE(open, std::string::npos);
  const std::string section = text.substr(open + 1, close - open - 1);
  EXPECT_EQ(section.size(), std::string("01-31 12:00:00 - 1234567890123").size()) << section;
  EXPECT_EQ(section.substr(14, 3), " - ");
  // The list shows the content unchanged.
  EXPECT_EQ(view_.rows.back().line.content, "第一行\r\n第二行");
  log_->StopFileLog();
  EXPECT_FALSE(log_->file_log());
}

TEST_F(RunLogTest, EveryLineOfABurstKeepsASectionOfItsOwn) {
  // Far more lines than milliseconds pass: same-millisecond lines must not replace each other, and
  // switching the file off and on again within the second continues the same file.
  constexpr int kLines = 300;
  log_->StartFileLog();
  for (int i = 0; i < kLines; ++i) {
    if (i == kLines / 2) {
      log_->StopFileLog();
      log_->StartFileLog();
    }
    log_->Log({.event = "e",
               .content = "line " + std::to_string(i),
               .receiver = "r",
               .nickname = "n",
               .sender = "s"});
  }
  // Two files when the second changed at the switch; their names sort by time.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "log")) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> sections, values;
  for (const auto& file : files) {
    const auto ini = support::IniDocument::Load(file);
    for (const std::string& section : ini.Sections()) {
      sections.push_back(section);
      values.push_back(ini.Get(section, "日志", "<none>"));
    }
  }
  ASSERT_EQ(sections.size(), static_cast<std::size_t>(kLines));
  std::string base;
  int repeat = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string& section = sections[i];
    EXPECT_EQ(values[i],
              "事件：e | 接收者：r | 昵称：n | 发送者：s | 消息内容：line " + std::to_string(i));
    // "MM-dd HH:mm:ss - <13 digits>", then " #2", " #3", … for the later lines of its millisecond.
    const std::size_t suffix = section.find(" #");
    if (suffix == std::string::npos) {
      base = section;
      repeat = 1;
    } else {
      EXPECT_EQ(section.substr(0, suffix), base) << section;
      EXPECT_EQ(section.substr(suffix + 2), std::to_string(++repeat)) << section;
    }
  }
}

TEST_F(RunLogTest, LinesFromManyThreadsAllArriveWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 50;
  log_->StartFileLog();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        log_->Log({.event = "e",
                   .content = std::to_string(t) + ":" + std::to_string(i),
                   .receiver = "r",
                   .nickname = "n",
                   .sender = "s"});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(view_.rows.size(), static_cast<std::size_t>(kThreads * kLines));
  for (std::size_t i = 0; i < view_.rows.size(); ++i) {
    EXPECT_EQ(view_.rows[i].row, static_cast<int>(i) + 1);  // rows numbered in arrival order
  }
  // The file has the lines in the list's order, each thread's in the order it logged them.
  const auto ini = support::IniDocument::Load(log_->file_log_path());
  const std::vector<std::string> sections = ini.Sections();
  ASSERT_EQ(sections.size(), view_.rows.size());
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::string content = view_.rows[i].line.content;
    EXPECT_EQ(ini.Get(sections[i], "日志", ""),
              "事件：e | 接收者：r | 昵称：n | 发送者：s | 消息内容：" + content);
    const int thread = std::stoi(content);
    EXPECT_EQ(content, std::to_string(thread) + ":" + std::to_string(next[thread]++));
  }
}

// Holds the first line it is given until released.
class HoldingView : public LogView {
 public:
  void Append(const LogLine& line, int, std::string_view) override {
    std::unique_lock lock(mutex_);
    lines_.push_back(line.content);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void Clear() override {}
  void AwaitHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::string> lines_;
};

TEST_F(RunLogTest, AViewThatTakesItsTimeHoldsNoLockOthersNeed) {
  HoldingView slow;
  log_->SetView(&slow);
  log_->StartFileLog();
  std::thread first([this] { log_->Log({.event = "e", .content = "first"}); });
  slow.AwaitHeld();
  // While the view is busy with the first line (written to the file already): the file log's
  // state answers, and a second line is queued behind the first rather than shown before it.
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    answered = log_->file_log() && !log_->file_log_path().empty() &&
               support::ReadFileBytes(log_->file_log_path()).value_or("").find("first") !=
                   std::string::npos;
  });
  std::thread second([this] { log_->Log({.event = "e", .content = "second"}); });
  for (int i = 0; i < 500 && !answered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answered);
  slow.Release();
  first.join();
  second.join();
  reader.join();
  EXPECT_EQ(slow.Lines(), (std::vector<std::string>{"first", "second"}));
  log_->SetView(&view_);
}

// A view that logs while it shows a line (it should not) gets that line after the one it shows.
class EchoingView : public LogView {
 public:
  explicit EchoingView(RunLog& log) : log_(log) {}
  void Append(const LogLine& line, int row, std::string_view) override {
    rows.push_back(line.content + "@" + std::to_string(row));
    if (line.content == "trigger") log_.Log({.event = "e", .content = "nested"});
  }
  void Clear() override {}
  std::vector<std::string> rows;

 private:
  RunLog& log_;
};

TEST_F(RunLogTest, AViewThatLogsDoesNotHangAndItsLineComesNext) {
  EchoingView echoing(*log_);
  log_->SetView(&echoing);
  log_->Log({.event = "e", .content = "trigger"});
  log_->Log({.event = "e", .content = "after"});
  EXPECT_EQ(echoing.rows, (std::vector<std::string>{"trigger@1", "nested@2", "after@3"}));
  log_->SetView(&view_);
}

// A disk with `room` bytes left (-1: as many as wanted) in front of the real file.
struct FillingDisk {
  std::atomic<long long> room{-1};
  ssize_t Write(int fd, const void* data, std::size_t size) {
    const long long left = room.load();
    if (left == 0) {
      errno = ENOSPC;
      return -1;
    }
    const std::size_t n = left < 0 ? size : std::min<std::size_t>(size, left);
    const ssize_t written = ::write(fd, data, n);
    if (left > 0 && written > 0) room -= written;
    return written;
  }
};

TEST_F(RunLogTest, AFullDiskLosesWholeLinesSaysSoOnceAndCountsThemWhenSpaceReturns) {
  FillingDisk disk;
  log_->set_file_writer(
      [&disk](int fd, const void* data, std::size_t size) { return disk.Write(fd, data, size); });
  log_->StartFileLog();
  log_->Log({.event = "e", .content = "before"});
  // Room for half a line, then none.
  disk.room = 30;
  for (int i = 0; i < 4; ++i) log_->Log({.event = "e", .content = "lost " + std::to_string(i)});
  disk.room = -1;
  log_->Log({.event = "e", .content = "after"});
  log_->Log({.event = "e", .content = "later"});

  // The file holds whole records only: the four lost lines are missing, not cut or glued.
  const auto bytes = support::ReadFileBytes(log_->file_log_path());
  ASSERT_TRUE(bytes.has_value());
  const std::string text = support::GbkToUtf8(*bytes);
  EXPECT_EQ(text.find("lost"), std::string::npos) << text;
  const auto ini = support::IniDocument::Load(log_->file_log_path());
  std::vector<std::string> values;
  for (const std::string& section : ini.Sections()) values.push_back(ini.Get(section, "日志", ""));
  const std::string counted =
      "事件：框架 | 接收者： | 昵称： | 发送者： | 消息内容：日志文件恢复写入，此前有 4 "
      "行日志未能写入日志文件";
  EXPECT_EQ(values, (std::vector<std::string>{
                        "事件：e | 接收者： | 昵称： | 发送者： | 消息内容：before", counted,
                        "事件：e | 接收者： | 昵称： | 发送者： | 消息内容：after",
                        "事件：e | 接收者： | 昵称： | 发送者： | 消息内容：later"}))
      << text;
  // Each record is two lines: a section header and its value.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;

  // The list: every line, one red line for the spell with the reason, one for its end.
  std::vector<LogLine> about_file;
  int shown = 0;
  for (const auto& row : view_.rows) {
    if (row.line.event == "e") ++shown;
    if (row.line.event == "错误" || row.line.event == "框架") about_file.push_back(row.line);
  }
  EXPECT_EQ(shown, 7);
  ASSERT_EQ(about_file.size(), 2u);
  EXPECT_EQ(about_file[0].colour, kRed);
  EXPECT_NE(about_file[0].content.find(std::strerror(ENOSPC)), std::string::npos)
      << about_file[0].content;
  EXPECT_NE(about_file[0].content.find(log_->file_log_path().string()), std::string::npos);
  EXPECT_EQ(about_file[1].colour, kGreen);
  EXPECT_NE(about_file[1].content.find("此前有 4 行"), std::string::npos);
}

}  // namespace
}  // namespace ruda::log
