#include "bus/publisher.h"

#include <cstdio>
#include <exception>

#include "support/strings.h"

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
constexpr auto kRefusalLogPeriod = std::chrono::seconds(10);

PublisherOptions Bounded(PublisherOptions options) {
  if (options.queue_limit == 0) options.queue_limit = kDefaultPublishQueue;
  if (options.queue_bytes == 0) options.queue_bytes = kDefaultPublishBytes;
  return options;
}

}  // namespace

Publisher::Publisher(PublisherOptions options)
    : options_(Bounded(std::move(options))),
      keys_{options_.bus.address.prefix},
      connection_(options_.bus.address, kConnectTimeout),
      refusal_log_(kRefusalLogPeriod) {
  thread_ = std::thread([this] { Run(); });
}

void Publisher::Log(std::string line) {
  if (options_.log) options_.log(std::move(line));
}

void Publisher::Alert(std::string line) {
  auto admitted = refusal_log_.Line(std::move(line));
  if (!admitted) return;
  if (options_.alert) {
    options_.alert(std::move(*admitted));
  } else {
    Log(std::move(*admitted));
  }
}

Publisher::~Publisher() { Stop(); }

bool Publisher::Publish(std::string appid, std::string event_id, std::string frame, Done done) {
  {
    std::lock_guard lock(lock_);
    // An empty queue takes any frame, so that a bound below one body refuses nothing for good.
    if (stopping_ || queue_.size() >= options_.queue_limit ||
        (!queue_.empty() && queued_bytes_ + frame.size() > options_.queue_bytes)) {
      return false;
    }
    queued_bytes_ += frame.size();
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
  queued_bytes_ = 0;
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
        queued_bytes_ -= queue_.front().frame.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    try {
      Send(batch);
    } catch (...) {
      support::ReportCaught([this](std::string line) { Alert(std::move(line)); }, "总线发布出错：");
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
    if (!reported_down_) Alert("Redis 不可用（" + connection_.error() + "），回调将请平台重试");
    reported_down_ = true;
    answer_all(PublishResult::kUnavailable);
    return;
  }
  if (!was_connected || script_sha_.empty()) {
    Reply loaded = connection_.Command({"SCRIPT", "LOAD", std::string(kAppendScript)});
    if (!loaded || IsError(loaded.get())) {
      script_sha_.clear();
      Alert("Redis 拒绝加载写入脚本（" +
            (loaded ? std::string(TextOf(loaded.get())) : connection_.error()) +
            "），回调将请平台重试");
      reported_down_ = true;
      answer_all(PublishResult::kUnavailable);
      return;
    }
    script_sha_ = std::string(TextOf(loaded.get()));
  }

  std::vector<std::vector<std::string>> commands;
  commands.reserve(batch.size());
  const std::string max_length = std::to_string(options_.bus.max_length);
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
    Alert("Redis 连接中断（" + connection_.error() + "），回调将请平台重试");
    reported_down_ = true;
    answer_all(PublishResult::kUnavailable);
    return;
  }
  std::size_t refused = 0;
  std::string refusal;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const redisReply* reply = replies[i].get();
    PublishResult result = PublishResult::kUnavailable;
    if (IsError(reply)) {
      if (TextOf(reply).starts_with("NOSCRIPT")) script_sha_.clear();  // flushed meanwhile
      if (refused++ == 0) refusal = std::string(TextOf(reply));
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
  if (refused > 0) {
    Alert("Redis 拒绝写入 " + std::to_string(refused) + " 个回调（" + refusal +
          "），已请平台重试");
    reported_down_ = true;
  } else if (reported_down_) {
    Log("Redis 已恢复，回调照常写入");
    reported_down_ = false;
  }
}

}  // namespace ruda::bus
