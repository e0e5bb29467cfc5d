/*
 * Fetches the notice list and the advertisement list over HTTP from the service named in the
 * settings, turns them into notices, text ads and image ads, and holds them for readers on other
 * threads. NoticeBoard's thread runs FetchOnce, then waits an hour on the condition variable until
 * Stop sets stopping_ under the lock and wakes it. FetchOnce does all its network work without the
 * lock and takes it only to check stopping_ and to publish: notices are appended, advertisements
 * replaced. The accessors copy under the same lock.
 */
#include "remote/notices.h"

#include <pthread.h>

#include <chrono>

#include "net/http_request.h"
#include "support/json.h"
#include "support/settings.h"
#include "support/strings.h"

namespace ruda::remote {
namespace {

constexpr std::string_view kNoticePath = "/api/bee/bee_log.php?type=gg";
constexpr std::string_view kAdPath = "/api/bee/bee_log.php?type=ad";
constexpr auto kRound = std::chrono::hours(1);

// Keeps only the low byte of each component, masked rather than clamped, so 256 becomes 0 and -1
// becomes 255; (255, 128, 0) gives 0x000080FF.
std::uint32_t Colour(long long red, long long green, long long blue) {
  auto part = [](long long v) { return static_cast<std::uint32_t>(v) & 0xFF; };
  return part(red) | (part(green) << 8) | (part(blue) << 16);
}

// Builds a JsonDocument path such as "txtad[2].url" from the prefix, the index and the member.
std::string At(std::string_view prefix, int i, std::string_view member) {
  return std::string(prefix) + "[" + std::to_string(i) + "]" + std::string(member);
}

// "https://host" (or whatever the setting holds) without a trailing '/', + path.
std::string Address(const std::string& service, std::string_view path) {
  std::string base = service;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.find("://") == std::string::npos) base = "https://" + base;
  return base + std::string(path);
}

std::string Get(const std::string& url, const std::string& ca_file) {
  net::HttpRequest request;
  request.url = url;
  request.ca_file = ca_file;
  // Only the body is kept and no status is looked at, so the body of a failed request goes to the
  // parsers as well.
  return net::Perform(request).body;
}

}  // namespace

std::vector<Notice> ParseNotices(std::string_view body) {
  support::JsonDocument document;
  std::vector<Notice> notices;
  // Only an array is a notice list (an object would count its members).
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  // Leading whitespace is skipped before the '[' test; an empty or all-blank body gives no
  // notices.
  if (first == std::string_view::npos || body[first] != '[' || !document.Parse(body)) {
    return notices;
  }
  // Count("") counts the elements of the root array.
  const int count = document.Count("");
  for (int i = 0; i < count; ++i) {
    const std::string item = document.GetText("[" + std::to_string(i) + "]");
    Notice notice;
    // The text is whatever follows the last "@!@" in the element.
    const std::size_t marker = item.rfind("@!@");
    if (marker != std::string::npos) notice.text = item.substr(marker + 3);
    // The colour prefix is read by position: red from the start up to the comma, green after the
    // comma, blue from the first '.' after the comma to the next '@'. "255,0.128@!@hi" gives red
    // 255, green 0, blue 128 and the text "hi".
    const std::size_t comma = item.find(',');
    const std::size_t dot = comma == std::string::npos ? std::string::npos : item.find('.', comma);
    const std::size_t at = dot == std::string::npos ? std::string::npos : item.find('@', dot);
    // Without a comma red reads the whole element and green and blue stay 0; without an '@' after
    // the dot, blue reads to the end.
    const long long red = support::LeadingInteger(item.substr(0, comma));
    const long long green =
        comma == std::string::npos ? 0 : support::LeadingInteger(item.substr(comma + 1));
    const long long blue =
        dot == std::string::npos ? 0 : support::LeadingInteger(item.substr(dot + 1, at - dot - 1));
    notice.colour = Colour(red, green, blue);
    notices.push_back(std::move(notice));
  }
  return notices;
}

std::vector<TextAd> ParseTextAds(std::string_view body) {
  support::JsonDocument document;
  document.Parse(body);
  // The vector has kTextAdCount entries whatever the body holds; a body with no JSON root leaves
  // all of them empty with colour 0.
  std::vector<TextAd> ads(kTextAdCount);
  if (!document.HasRoot()) return ads;
  for (int i = 0; i < kTextAdCount; ++i) {
    TextAd& ad = ads[static_cast<std::size_t>(i)];
    ad.text = document.GetText(At("txtad", i, ".txt"));
    ad.url = document.GetText(At("txtad", i, ".url"));
    ad.colour = Colour(document.GetInt(At("txtad", i, ".r")), document.GetInt(At("txtad", i, ".g")),
                       document.GetInt(At("txtad", i, ".b")));
  }
  return ads;
}

std::vector<ImageAd> ParseImageAds(std::string_view body) {
  support::JsonDocument document;
  document.Parse(body);
  // As with the text ads, kImageAdCount entries come back in any case; image holds the address,
  // which FetchOnce replaces by the downloaded bytes.
  std::vector<ImageAd> ads(kImageAdCount);
  if (!document.HasRoot()) return ads;
  for (int i = 0; i < kImageAdCount; ++i) {
    ads[static_cast<std::size_t>(i)].image = document.GetText(At("imgad", i, ".txt"));
    ads[static_cast<std::size_t>(i)].url = document.GetText(At("imgad", i, ".url"));
  }
  return ads;
}

NoticeBoard::NoticeBoard(const support::Settings& settings) : settings_(settings) {}

NoticeBoard::~NoticeBoard() { Stop(); }

void NoticeBoard::Start() {
  // A second Start while the thread exists does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void NoticeBoard::Stop() {
  {
    // Setting the flag under the lock means the waiting thread's predicate cannot miss it; the
    // join then waits for a round in progress, which ends after its current request.
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NoticeBoard::Run() {
  pthread_setname_np(pthread_self(), "notices");
  for (;;) {
    FetchOnce();
    std::unique_lock lock(lock_);
    // One round runs at once and then one after each hour; the predicate makes wait_for return
    // true only once stopping_ is set, which ends the thread, while a timeout leads to the next
    // round.
    if (wake_.wait_for(lock, kRound, [this] { return stopping_; })) return;
  }
}

void NoticeBoard::FetchOnce() {
  // The address is read anew each round, so a changed setting takes effect at the next fetch; an
  // empty one means no request at all.
  const std::string service = settings_.Get(support::SettingId::kNotice);
  if (service.empty()) return;  // not contacted
  const std::string ca_file = settings_.Get(support::SettingId::kCaFile);
  std::vector<Notice> notices = ParseNotices(Get(Address(service, kNoticePath), ca_file));
  // One response feeds both advertisement parsers.
  const std::string ads = Get(Address(service, kAdPath), ca_file);
  std::vector<TextAd> text_ads = ParseTextAds(ads);
  std::vector<ImageAd> image_ads = ParseImageAds(ads);
  // Images are downloaded one after another without the lock; stopping_ is checked before each,
  // and a stop discards the whole round, its notices included.
  for (ImageAd& ad : image_ads) {
    {
      std::lock_guard lock(lock_);
      if (stopping_) return;
    }
    // The element holds the image's address; what is kept is the image.
    ad.image = ad.image.empty() ? std::string() : Get(ad.image, ca_file);
  }
  std::lock_guard lock(lock_);
  // Notices accumulate across rounds with no limit and no removal of repeats, while both
  // advertisement lists are replaced by this round's.
  notices_.insert(notices_.end(), std::make_move_iterator(notices.begin()),
                  std::make_move_iterator(notices.end()));
  text_ads_ = std::move(text_ads);
  image_ads_ = std::move(image_ads);
}

std::vector<Notice> NoticeBoard::notices() const {
  std::lock_guard lock(lock_);
  return notices_;
}

std::vector<TextAd> NoticeBoard::text_ads() const {
  std::lock_guard lock(lock_);
  return text_ads_;
}

std::vector<ImageAd> NoticeBoard::image_ads() const {
  std::lock_guard lock(lock_);
  return image_ads_;
}

}  // namespace ruda::remote
