// The run log's file writer under load: logs N lines as fast as THREADS threads can (so many fall
// into the same millisecond), then reports the wall and CPU time, the peak resident size, the
// file's size and how many of the lines the file holds.
//
//   bench_log_file [LINES] [THREADS]        defaults 16000 and 1

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/run_log.h"
#include "support/files.h"
#include "support/settings.h"
#include "support/text.h"

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 16000;
  const long threads = argc > 2 ? std::max(1L, std::strtol(argv[2], nullptr, 10)) : 1;
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "bench_log_file_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  fs::create_directories(dir / "main");
  {
    ruda::support::Settings settings(dir / "main" / "setting.ini");
    ruda::log::RunLog run_log(dir, settings);
    run_log.StartFileLog();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> loggers;
    for (long t = 0; t < threads; ++t) {
      loggers.emplace_back([&run_log, t, lines, threads] {
        for (long i = t; i < lines; i += threads) {
          run_log.Log({.event = "群聊消息",
                       .content = "第 " + std::to_string(i) + " 行：一条普通长度的群聊消息内容",
                       .receiver = "GROUP_OPENID_0123456789",
                       .nickname = "昵称",
                       .sender = "MEMBER_OPENID_0123456789"});
        }
      });
    }
    for (std::thread& logger : loggers) logger.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const fs::path file = run_log.file_log_path();
    const std::string text = ruda::support::ReadFileBytes(file).value_or("");
    long sections = 0;
    for (std::size_t pos = 0; (pos = text.find("\n[", pos)) != std::string::npos; ++pos) ++sections;
    if (!text.empty() && text[0] == '[') ++sections;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("lines %ld  threads %ld  kept %ld  wall %.2f s  cpu %.2f s  ", lines, threads,
                sections, wall, cpu);
    std::printf("max rss %.1f MB  file %.1f MB\n", usage.ru_maxrss / 1024.0,
                text.size() / 1048576.0);
  }
  fs::remove_all(dir);
  return 0;
}
