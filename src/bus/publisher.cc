/*
 * Runs the publisher's own thread, which turns queued callback frames into appends to each bot's
 * stream. Publish queues a request under lock_ and wakes the thread. Run takes a batch bounded in
 * count and bytes and hands it to Send. Send makes sure there is a connection and a loaded append
 * script, sends the whole batch as one EVALSHA, and calls each request's done with its own result.
 * reported_down_ is shared by every failure path, so that recovery is logged once after an alert.
 */
#include "bus/publisher.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "support/strings.h"

namespace ruda::bus {
namespace {

// One call appends a whole batch. For callback i: KEYS[2i-1] its seen key ("" for none),
// KEYS[2i] its stream, ARGV[2i+1] its AppID, ARGV[2i+2] its frame; ARGV[1] the max length,
// ARGV[2] the seen key's lifetime. The answer has one element per callback: 1 appended, 0 seen
// lately, or Redis's error (the seen key then left unset, so the platform's retry gets through).
constexpr std::string_view kAppendScript = R"lua(
local out = {}
for i = 1, #KEYS / 2 do
  local seen, stream = KEYS[2 * i - 1], KEYS[2 * i]
  local result = 1
  if seen ~= '' then
    local set = redis.pcall('SET', seen, '1', 'NX', 'EX', ARGV[2])
    if type(set) == 'table' and set.err then result = set elseif not set then result = 0 end
  end
  if result == 1 then
    local ok = redis.pcall('XADD', stream, 'MAXLEN', '~', ARGV[1], '*', 'appid', ARGV[2 * i + 1],
                           'frame', ARGV[2 * i + 2])
    if type(ok) == 'table' and ok.err then
      if seen ~= '' then redis.pcall('DEL', seen) end
      result = ok
    end
  end
  out[i] = result
end
return out
)lua";

// Requests appended by one call at most.
constexpr std::size_t kBatch = 512;
// And frames of this many bytes at most (one always goes), so that one call never holds Redis up
// for long.
constexpr std::size_t kBatchBytes = 4 << 20;
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kRefusalLogPeriod = std::chrono::seconds(10);

// Zero bounds fall back to the defaults, so a zero in the options never makes Publish refuse every
// request.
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
  // The thread starts in the body, after every member above is initialized, because Run may read
  // them at once.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "bus-publish");
    Run();
  });
}

void Publisher::Log(std::string line) {
  if (options_.log) options_.log(std::move(line));
}

void Publisher::Alert(std::string line) {
  // The rate limit returns nothing while it holds a line back. A line it admits goes to alert, or
  // to log when no alert was given.
  auto admitted = refusal_log_.Line(std::move(line));
  if (!admitted) return;
  if (options_.alert) {
    options_.alert(std::move(*admitted));
  } else {
    Log(std::move(*admitted));
  }
}

Publisher::~Publisher() { Stop(); }

// The byte bound is skipped when the queue is empty. With the 64 MiB default, a 100 MiB frame is
// taken alone, and the frames after it are refused until it leaves the queue.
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
  // The thread is notified after the lock is released, so it can take the queue at once.
  wake_.notify_one();
  return true;
}

void Publisher::Stop() {
  {
    std::lock_guard lock(lock_);
    // A second Stop after the join returns here, which makes the destructor's call harmless.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // dropped is declared before the lock guard, so the dropped requests and their callbacks are
  // destroyed after the lock is released.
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
      // Stopping wins over a non-empty queue. What is still queued is discarded by Stop and never
      // answered.
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::size_t bytes = 0;
      // A batch with 3 MiB and 2 MiB frames queued takes only the first, because the second would
      // reach 5 MiB. A single 6 MiB frame goes alone, since an empty batch takes any frame.
      // queued_bytes_ shrinks as frames are taken, so Publish sees the room at once.
      while (!queue_.empty() && batch.size() < kBatch &&
             (batch.empty() || bytes + queue_.front().frame.size() <= kBatchBytes)) {
        bytes += queue_.front().frame.size();
        queued_bytes_ -= queue_.front().frame.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // An exception from Send is reported and the loop goes on, so the thread keeps serving the
    // queue.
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
  // The connection state is read before Ensure, so a connection made just now always loads the
  // script before using script_sha_.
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

  // The arguments follow the script's layout. For two requests: EVALSHA sha 4 seen1 stream1 seen2
  // stream2 maxlen 600 appid1 frame1 appid2 frame2, which is 3 + 4n + 2 words in all.
  std::vector<std::string> command{"EVALSHA", script_sha_, std::to_string(batch.size() * 2)};
  command.reserve(3 + batch.size() * 4 + 2);
  for (const Request& request : batch) {
    // An empty seen key tells the script to skip the de-duplication for this request.
    command.push_back(request.event_id.empty() ? std::string()
                                               : keys_.Seen(request.appid, request.event_id));
    command.push_back(keys_.Stream(request.appid));
  }
  command.push_back(std::to_string(options_.bus.max_length));
  command.push_back(std::to_string(kSeenSeconds));
  for (const Request& request : batch) {
    command.push_back(request.appid);
    command.push_back(request.frame);
  }
  const Reply reply = connection_.Command(command);
  // No reply means the connection failed and was reset. Clearing the sha makes the next batch load
  // the script on the new connection.
  if (!reply) {
    script_sha_.clear();
    Alert("Redis 连接中断（" + connection_.error() + "），回调将请平台重试");
    reported_down_ = true;
    answer_all(PublishResult::kUnavailable);
    return;
  }
  // The whole call refused (the script flushed meanwhile, Redis out of memory before it began):
  // every callback of the batch with that text.
  const bool whole = IsError(reply.get()) || SizeOf(reply.get()) != batch.size();
  std::size_t refused = 0;
  std::string refusal;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const redisReply* answer = whole ? reply.get() : At(reply.get(), i);
    PublishResult result = PublishResult::kUnavailable;
    if (whole || IsError(answer)) {
      // A NOSCRIPT answer clears the sha, so the next batch loads the script again.
      if (TextOf(answer).starts_with("NOSCRIPT")) script_sha_.clear();  // flushed meanwhile
      // Only the first refusal's text goes into the alert, together with the count of refused
      // requests.
      if (refused++ == 0) refusal = whole && !IsError(answer) ? "unexpected answer"
                                                             : std::string(TextOf(answer));
      unavailable_.fetch_add(1, std::memory_order_relaxed);
    } else if (IntegerOf(answer) == 1) {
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
