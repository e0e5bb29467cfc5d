/*
 * Posts each published event as an HTTP POST to every configured address and turns a JSON object
 * in a 2xx answer into quick-operation action calls. EventPoster owns an Impl whose IoHome runs an
 * I/O thread; Publish hands events to that home, which calls Deliver there, and Deliver pushes the
 * event onto each PostTarget. Each target keeps its own bounded queue, one keep-alive connection
 * and at most one posting coroutine, and records its state and last error for Clients. Start
 * builds the targets and starts the thread; Stop halts the targets on that thread, joins it and
 * clears them.
 */
#include "onebot/event_poster.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "onebot/address.h"
#include "onebot/quick_operation.h"
#include "onebot/ws_link.h"

namespace ruda::onebot {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using detail::Ignore;
using detail::MakeText;
using detail::Text;

// An answer body over this limit makes the read fail, so the post counts as failed.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

}  // namespace

// The HMAC-SHA1 digest of body keyed by secret, written as lowercase hex after "sha1=", high
// nibble first: a digest byte 0x3f becomes "3f".
std::string PostSignature(std::string_view secret, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha1=";
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

class PostTarget;

struct EventPoster::Impl : detail::IoHome, std::enable_shared_from_this<EventPoster::Impl> {
  Impl(EventPosterOptions o, TransportHooks h)
      : IoHome(std::move(h), o.queue_limit), options(std::move(o)) {}

  void Deliver(std::int64_t self_id, const Text& text) override;
  void Lost(std::int64_t self_id, std::uint64_t count) override;

  const EventPosterOptions options;
  // Keeps the I/O thread up while no post is in flight.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Returned by value, so callers iterate their own vector while Start or Stop replace the list.
  std::vector<std::shared_ptr<PostTarget>> Targets() const { return targets.Get(); }

  // Made by Start before the thread runs, cleared by Stop after it ends.
  detail::Members<PostTarget> targets;
};

// One address: its queue, its keep-alive connection, one post in flight.
class PostTarget : public std::enable_shared_from_this<PostTarget> {
 public:
  PostTarget(std::shared_ptr<EventPoster::Impl> home, Address address, std::uint64_t id)
      : home_(std::move(home)), address_(std::move(address)), id_(id), resolver_(home_->io) {}

  // I/O thread.
  void Push(std::int64_t self_id, Text body) {
    // A full queue loses its oldest event so the newest always fits: with queue_limit 2 and A, B
    // queued, pushing C leaves B, C and adds one to dropped_.
    if (queue_.size() >= home_->options.queue_limit) {
      queue_.pop_front();
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    queue_.push_back({self_id, std::move(body)});
    // queued_ mirrors the queue's size because Info reads it from other threads.
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // posting_ is touched only on the I/O thread and keeps one PostLoop per target; the loop
    // clears it once the queue is empty, so the next Push starts a new one.
    if (!posting_) {
      posting_ = true;
      asio::co_spawn(home_->io, PostLoop(shared_from_this()), Ignore);
    }
  }

  void CountDrop(std::uint64_t count) { dropped_.fetch_add(count, std::memory_order_relaxed); }

  // Cancelling the resolver and closing the stream end a pending await with an error; the running
  // loop then sees stopped_ and ends. Queued events are discarded without counting as dropped.
  void Stop() {
    stopped_ = true;
    resolver_.cancel();
    if (stream_) stream_->close();
    queue_.clear();
    queued_.store(0, std::memory_order_relaxed);
  }

  ClientInfo Info() const {
    ClientInfo info;
    info.id = id_;
    info.peer = address_.text;
    info.role = Role::kEvent;
    info.queued = queued_.load(std::memory_order_relaxed);
    info.dropped = dropped_.load(std::memory_order_relaxed);
    info.kind = TransportKind::kPost;
    // State and last error are read together under the lock because SetState changes them
    // together.
    std::lock_guard lock(state_lock_);
    info.state = state_;
    info.last_error = last_error_;
    return info;
  }

 private:
  struct Post {
    std::int64_t self_id;
    Text body;
  };

  void SetState(ClientState state, std::string error = {}) {
    std::lock_guard lock(state_lock_);
    state_ = state;
    // An empty error keeps the previous last_error_, so a later success leaves the last failure
    // visible.
    if (!error.empty()) last_error_ = address_.text + ": " + error;
  }

  // self is held by shared_ptr so the target outlives Stop clearing the list while a post is
  // pending.
  static awaitable<void> PostLoop(std::shared_ptr<PostTarget> self) {
    while (!self->stopped_ && !self->queue_.empty()) {
      Post post = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->queued_.store(self->queue_.size(), std::memory_order_relaxed);
      co_await self->Deliver(post);
    }
    self->posting_ = false;
  }

  // One event to the address, once more on a new connection when a reused one failed.
  awaitable<void> Deliver(const Post& post) {
    std::string error;
    for (int attempt = 0; attempt < 2 && !stopped_; ++attempt) {
      // A failure on a kept-alive connection gets one more try on a fresh connection; a failure on
      // a new connection ends at once. This includes a non-2xx answer, so such an event can be
      // posted twice.
      const bool reused = stream_.has_value();
      if (!reused && !co_await Connect(error)) break;
      std::optional<http::response<http::string_body>> answer = co_await Exchange(post, error);
      if (answer) {
        Answered(post, *answer);
        co_return;
      }
      stream_.reset();
      if (!reused) break;
    }
    // A stopped target neither counts the drop nor changes its state.
    if (stopped_) co_return;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    SetState(ClientState::kWaiting, error);
  }

  awaitable<bool> Connect(std::string& error) {
    SetState(ClientState::kConnecting);
    beast::error_code ec;
    stream_.emplace(home_->io);
    // This deadline covers the connect; Exchange sets a new one for the write and read.
    stream_->expires_after(home_->options.timeout);
    const auto endpoints =
        co_await resolver_.async_resolve(address_.host, std::to_string(address_.port),
                                         redirect_error(use_awaitable, ec));
    if (!ec && !stopped_) co_await stream_->async_connect(endpoints, redirect_error(use_awaitable, ec));
    if (ec || stopped_) {
      error = "cannot connect: " + ec.message();
      // Reset so the next event connects anew.
      stream_.reset();
      co_return false;
    }
    co_return true;
  }

  // Writes the post and reads the answer; nullopt with the reason in error when either fails or
  // the answer is no 2xx.
  awaitable<std::optional<http::response<http::string_body>>> Exchange(const Post& post,
                                                                       std::string& error) {
    http::request<http::string_body> request{http::verb::post, address_.target, 11};
    // An IPv6 literal holds ':' and needs brackets in the Host header: host ::1, port 5700 gives
    // "[::1]:5700".
    const bool v6 = address_.host.find(':') != std::string::npos;
    request.set(http::field::host, (v6 ? "[" + address_.host + "]" : address_.host) + ":" +
                                       std::to_string(address_.port));
    request.set(http::field::user_agent, "ruda OneBot");
    request.set(http::field::content_type, "application/json");
    // X-Self-ID names the bot the event came from; X-Signature is sent only when a secret is set.
    request.set("X-Self-ID", std::to_string(post.self_id));
    if (!home_->options.secret.empty()) {
      request.set("X-Signature", PostSignature(home_->options.secret, *post.body));
    }
    request.keep_alive(true);
    request.body() = *post.body;
    request.prepare_payload();

    beast::error_code ec;
    stream_->expires_after(home_->options.timeout);
    co_await http::async_write(*stream_, request, redirect_error(use_awaitable, ec));
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    if (!ec) {
      co_await http::async_read(*stream_, buffer_, parser, redirect_error(use_awaitable, ec));
    }
    if (ec) {
      error = "the post failed: " + ec.message();
      co_return std::nullopt;
    }
    http::response<http::string_body> answer = parser.release();
    // A peer that will close is not reused, but its answer still counts.
    if (!answer.keep_alive()) stream_.reset();
    // Any status outside 200–299 fails, e.g. "answered 404 Not Found"; the connection is dropped
    // as well.
    if (answer.result_int() / 100 != 2) {
      error = "answered " + std::to_string(answer.result_int()) + " " +
              std::string(answer.reason());
      stream_.reset();
      co_return std::nullopt;
    }
    co_return answer;
  }

  // A 2xx answer: its JSON object, when it has one, is a quick operation on the event.
  void Answered(const Post& post, const http::response<http::string_body>& answer) {
    SetState(ClientState::kConnected);
    // An empty or whitespace body means no operation.
    if (answer.body().find_first_not_of(" \t\r\n") == std::string::npos) return;
    support::JsonDocument operation;
    // The serialized form starting with '{' is what tells an object from an array or scalar.
    if (!operation.Parse(answer.body()) || operation.Serialize().front() != '{') {
      SetState(ClientState::kConnected, "the answer is no JSON object");
      return;
    }
    // An empty object also means no operation.
    if (operation.Count("") == 0) return;
    support::JsonDocument event;
    // The event is read back from the posted body so the quick operation can take its context from
    // it.
    event.Parse(*post.body);
    std::string error;
    std::vector<ActionCall> calls = QuickOperationCalls(event, operation, error);
    if (!error.empty()) SetState(ClientState::kConnected, error);
    if (!home_->hooks.action) return;
    std::weak_ptr<PostTarget> weak = shared_from_this();
    for (ActionCall& call : calls) {
      // Calls naming no bot act for the bot whose event was posted.
      if (call.self_id == 0) call.self_id = post.self_id;
      std::string action = call.action;
      // The callback holds only a weak pointer, so it keeps no stopped target alive; only results
      // other than ok or async are recorded, and the state stays connected.
      home_->hooks.action(std::move(call), [weak, action](ActionResult result) {
        if (result.retcode == kRetcodeOk || result.retcode == kRetcodeAsync) return;
        if (const auto self = weak.lock()) {
          self->SetState(ClientState::kConnected, "the quick operation " + action + " failed: " +
                                                      std::to_string(result.retcode) + " " +
                                                      result.message);
        }
      });
    }
  }

  const std::shared_ptr<EventPoster::Impl> home_;
  const Address address_;
  const std::uint64_t id_;
  tcp::resolver resolver_;
  std::optional<beast::tcp_stream> stream_;  // the keep-alive connection, when one is open
  beast::flat_buffer buffer_;
  std::deque<Post> queue_;
  bool posting_ = false;
  bool stopped_ = false;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> dropped_{0};

  mutable std::mutex state_lock_;
  ClientState state_ = ClientState::kWaiting;
  std::string last_error_;
};

EventPoster::EventPoster(EventPosterOptions options, TransportHooks hooks)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(hooks))) {}

EventPoster::~EventPoster() { Stop(); }

bool EventPoster::Start(std::string& error) {
  // A running poster returns true without rereading addresses. One unparsable address fails Start
  // with ParseAddress's error and starts nothing; ids count from 1 in address order.
  if (impl_->running) return true;
  std::vector<std::shared_ptr<PostTarget>> targets;
  std::uint64_t next_id = 1;
  for (const std::string& text : impl_->options.addresses) {
    std::optional<Address> address = ParseAddress(text, {"http"}, error);
    if (!address) return false;
    targets.push_back(std::make_shared<PostTarget>(impl_, std::move(*address), next_id++));
  }
  impl_->targets.Assign(std::move(targets));
  // The work guard keeps io running while no post is in flight; Stop resets it so the thread can
  // end.
  impl_->work.emplace(impl_->io.get_executor());
  impl_->running = true;
  impl_->StartThread();
  return true;
}

void EventPoster::Stop() {
  // exchange makes Stop run its body once, whether called directly or from the destructor.
  if (!impl_->running.exchange(false)) return;
  // Targets are stopped on the I/O thread, where their fields are used; the raw pointer holds
  // because JoinThread waits for the thread to end.
  asio::post(impl_->io, [impl = impl_.get()] {
    for (const auto& target : impl->Targets()) target->Stop();
    impl->work.reset();
  });
  impl_->JoinThread();
  // Cleared only after the join, so no task still uses the list.
  impl_->targets.Assign({});
}

void EventPoster::Publish(std::int64_t self_id, std::string event_json) {
  detail::IoHome::Publish(impl_, self_id, std::move(event_json));
}

void EventPoster::Impl::Deliver(std::int64_t self_id, const Text& text) {
  // Every target gets the event in its own queue, so a slow address does not hold back the others.
  for (const auto& target : Targets()) target->Push(self_id, text);
}

// Events the home lost before delivery count as drops on every target.
void EventPoster::Impl::Lost(std::int64_t, std::uint64_t count) {
  for (const auto& target : Targets()) target->CountDrop(count);
}

std::vector<ClientInfo> EventPoster::Clients() const {
  std::vector<ClientInfo> out;
  for (const auto& target : impl_->Targets()) out.push_back(target->Info());
  return out;
}

}  // namespace ruda::onebot
