#pragma once

// Remote notices: a background thread that fetches the notice list and the advertisement list
// from the notice service once an hour and holds them. Nothing displays them.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ruda::support {
class Settings;
}

namespace ruda::remote {

struct Notice {
  std::string text;
  std::uint32_t colour = 0;  // 0x00BBGGRR
};

struct TextAd {
  std::string text, url;
  std::uint32_t colour = 0;
};

struct ImageAd {
  std::string image;  // the downloaded bytes
  std::string url;
};

inline constexpr int kTextAdCount = 6;
inline constexpr int kImageAdCount = 8;

// The notice list: a JSON array of "R,G.B@!@text" strings. An element without "@!@" gives an empty
// text; missing components read as 0. Not a JSON array: nothing.
std::vector<Notice> ParseNotices(std::string_view body);
// The text advertisements of the advertisement list ("txtad", always six entries, missing ones
// empty) and the image addresses and links of "imgad" (always eight; image holds the address).
std::vector<TextAd> ParseTextAds(std::string_view body);
std::vector<ImageAd> ParseImageAds(std::string_view body);

class NoticeBoard {
 public:
  // settings: the notice service's address is read from "notice" of section "endpoints"; when it
  // is empty nothing is fetched.
  explicit NoticeBoard(const support::Settings& settings);
  ~NoticeBoard();  // Stop()
  NoticeBoard(const NoticeBoard&) = delete;
  NoticeBoard& operator=(const NoticeBoard&) = delete;

  // Starts the hourly thread. Once.
  void Start();
  // Ends the thread (wakes it from its hour's wait; a running request finishes first).
  void Stop();
  // One fetch of both lists (the thread's round). Any thread.
  void FetchOnce();

  // Copies of what is held. Any thread. Notices grow with every fetch; advertisements are replaced.
  std::vector<Notice> notices() const;
  std::vector<TextAd> text_ads() const;
  std::vector<ImageAd> image_ads() const;

 private:
  void Run();

  const support::Settings& settings_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Notice> notices_;
  std::vector<TextAd> text_ads_;
  std::vector<ImageAd> image_ads_;
  std::thread thread_;
};

}  // namespace ruda::remote
