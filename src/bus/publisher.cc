#include "bus/publisher.h"

#include <cstdio>
#include <exception>

namespace ruda::bus {
namespace {

// KEYS[1]: the seen key ("" for none), KEYS[2]: the stream. ARGV: max length, frame, AppID, the
// seen key's lifetime.
constexpr std::string_view kAppendScript = R"lua(
if KEYS[1] ~= '' then
  if not redis.call('SET', KEYS[1], '1', 'NX', 'EX', ARGV[4]) then return 0 end
end
local ok = redis.pcall('XADD', KEYS[2], 'MAXLEN', '~', ARGV[1], '*', 'appid', ARGV[3],
                       'frame', ARGV[2])
if type(ok) == 'table' and ok.err then
  if KEYS[1] ~= '' then redis.call('DEL', KEYS[1]) end
  return ok
end
return 1
)lua";

// Requests sent in one pipeline at most.
constexpr std::size_t kBatch = 512;
constexpr auto kConnectTimeout = std::chrono::seconds(2);

}  // namespace

Publisher::Publisher(BusOptions options, Log log, std::size_t queue_limit)
    : options_(std::move(options)),
      keys_{options_.address.prefix},
      log_(std::move(log)),
      queue_limit_(queue_limit > 0 ? queue_limit : kDefaultPublishQueue),
      connection_(options_.address, kConnectTimeout) {
  thread_ = std::thread([this] { Run(); });
}

Publisher::~Publisher() { Stop(); }

bool Publisher::Publish(std::string appid, std::string event_id, std::string frame, Done done) {
  {
    std::lock_guard lock(lock_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(
        Request{std::move(appid), std::move(event_id), std::move(frame), std::move(done)});
  }
  wake_.notify_one();
  return true;
}

void Publisher::Stop() {
  {
    std::lock_guard lock(lock_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::deque<Request> dropped;
  std::lock_guard lock(lock_);
  dropped.swap(queue_);
}

PublisherStats Publisher::stats() const {
  return PublisherStats{appended_.load(), duplicates_.load(), unavailable_.load()};
}

void Publisher::Run() {
  std::deque<Request> batch;
  for (;;) {
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      while (!queue_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    try {
      Send(batch);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bus publisher: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "bus publisher failed\n");
    }
    batch.clear();
  }
}

void Publisher::Send(std::deque<Request>& batch) {
  auto answer_all = [&](PublishResult result) {
    for (Request& request : batch) {
      unavailable_.fetch_add(1, std::memory_order_relaxed);
      if (request.done) request.done(result);
    }
  };
  const bool was_connected = connection_.connected();
  if (!connection_.Ensure()) {
    if (!reported_down_ && log_) {
      log_("Redis 不可用（" + connection_.error() + "），回调将请平台重试");
    }
    reported_down_ = true;
    answer_all(PublishResult::kUnavailable);
    return;
  }
  if (!was_connected || script_sha_.empty()) {
    Reply loaded = connection_.Command({"SCRIPT", "LOAD", std::string(kAppendScript)});
    if (!loaded || IsError(loaded.get())) {
      script_sha_.clear();
      answer_all(PublishResult::kUnavailable);
      return;
    }
    script_sha_ = std::string(TextOf(loaded.get()));
  }
  if (reported_down_ && log_) log_("Redis 已恢复");
  reported_down_ = false;

  std::vector<std::vector<std::string>> commands;
  commands.reserve(batch.size());
  const std::string max_length = std::to_string(options_.max_length);
  const std::string seen_seconds = std::to_string(kSeenSeconds);
  for (const Request& request : batch) {
    commands.push_back(
        {"EVALSHA", script_sha_, "2",
         request.event_id.empty() ? std::string() : keys_.Seen(request.appid, request.event_id),
         keys_.Stream(request.appid), max_length, request.frame, request.appid, seen_seconds});
  }
  std::vector<Reply> replies = connection_.Pipeline(commands);
  if (replies.size() != batch.size()) {
    script_sha_.clear();
    if (log_) log_("Redis 连接中断（" + connection_.error() + "），回调将请平台重试");
    reported_down_ = true;
    answer_all(PublishResult::kUnavailable);
    return;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const redisReply* reply = replies[i].get();
    PublishResult result = PublishResult::kUnavailable;
    if (IsError(reply)) {
      if (TextOf(reply).starts_with("NOSCRIPT")) script_sha_.clear();  // flushed meanwhile
      unavailable_.fetch_add(1, std::memory_order_relaxed);
    } else if (IntegerOf(reply) == 1) {
      result = PublishResult::kAppended;
      appended_.fetch_add(1, std::memory_order_relaxed);
    } else {
      result = PublishResult::kDuplicate;
      duplicates_.fetch_add(1, std::memory_order_relaxed);
    }
    if (batch[i].done) batch[i].done(result);
  }
}

}  // namespace ruda::bus
