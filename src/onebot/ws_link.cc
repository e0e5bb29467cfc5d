/*
 * Implements the shared I/O machinery of the OneBot WebSocket transports. Publish, from any
 * thread, pushes an event into the mutex-guarded Inbox, and only the push that finds it untold
 * posts a drain to the I/O thread, which takes everything at once and hands drop counts to Lost
 * and events to Deliver. Each WsLink owns a FrameQueue: Send queues a frame and Kick starts at
 * most one WriteLoop coroutine, which pops and writes until the queue is empty, a write fails or
 * the link closes. ReadLoop turns text frames into action calls whose answers come back to the I/O
 * thread by a post. KindName and StateName give the status view's names.
 */
#include "onebot/ws_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <algorithm>
#include <utility>

namespace ruda::onebot::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::redirect_error;
using asio::use_awaitable;

}  // namespace

std::int64_t IoHome::Now() const {
  if (hooks.now) return hooks.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A nonzero self_id is the one bot the connection named; 0 asks hooks.bots for all of them, and
// with no hook the list is empty.
std::vector<std::int64_t> IoHome::BotsOf(std::int64_t self_id) const {
  if (self_id != 0) return {self_id};
  return hooks.bots ? hooks.bots() : std::vector<std::int64_t>{};
}

asio::awaitable<void> IoHome::Beat(std::chrono::milliseconds interval,
                                   std::function<void()> tick) {
  for (;;) {
    beast::error_code ec;
    beat.expires_after(interval);
    // Cancelling the shared beat timer completes this wait with an error, which ends the loop;
    // running turning false ends it at the next expiry.
    co_await beat.async_wait(redirect_error(use_awaitable, ec));
    if (ec || !running) co_return;
    tick();
  }
}

void IoHome::StartThread() {
  // io.run() stops when a handler throws; looping re-enters run so the remaining work goes on, and
  // the thread ends only when run returns normally, that is when io has no work left.
  thread = std::thread([this] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // A handler's fault: the connections go on being served.
      }
    }
  });
}

void IoHome::JoinThread() {
  if (thread.joinable()) thread.join();
}

bool Inbox::Push(std::int64_t self_id, Text text) {
  std::lock_guard lock(lock_);
  // Full: the oldest event, whatever its bot, is dropped and counted against that bot, so lost_
  // keeps one entry per bot. Example: limit 2 holding events of bots A and B; pushing one for C
  // drops A's and lost_ becomes {(A,1)}.
  if (events_.size() >= limit_) {
    const std::int64_t bot = events_.front().first;
    events_.pop_front();
    auto it = std::find_if(lost_.begin(), lost_.end(), [bot](const auto& l) { return l.first == bot; });
    if (it == lost_.end()) {
      lost_.emplace_back(bot, 1);
    } else {
      ++it->second;
    }
  }
  events_.emplace_back(self_id, std::move(text));
  // Only the push that finds told_ false returns true, so one post to the I/O thread serves a
  // whole burst until Take clears told_.
  return !std::exchange(told_, true);
}

void Inbox::Take(Taken& out) {
  out.events.clear();
  out.lost.clear();
  std::lock_guard lock(lock_);
  out.events.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  out.lost.swap(lost_);
  // Cleared under the same lock as the take, so the first Push after it posts a new drain and no
  // event is left without one.
  told_ = false;
}

void IoHome::Publish(const std::shared_ptr<IoHome>& self, std::int64_t self_id,
                     std::string event_json) {
  if (!self->running) return;
  if (!self->inbox.Push(self_id, MakeText(std::move(event_json)))) return;
  // The handler holds only a weak pointer; if the home is gone or stopped by then, the waiting
  // events stay in the inbox undelivered.
  asio::post(self->io, [weak = std::weak_ptr<IoHome>(self)] {
    const auto home = weak.lock();
    if (!home || !home->running) return;
    Inbox::Taken taken;
    home->inbox.Take(taken);
    // Drop counts are reported before the events that survived.
    for (const auto& [bot, count] : taken.lost) home->Lost(bot, count);
    for (const auto& [bot, text] : taken.events) home->Deliver(bot, text);
  });
}

void FrameQueue::Push(Text text, bool event, bool first) {
  // Only an event evicts, and only the oldest waiting event is evicted. When every waiting frame
  // is an answer nothing is dropped and the queue grows past limit_.
  if (event && items_.size() >= limit_) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->event) {
        items_.erase(it);
        CountDrop();
        break;
      }
    }
  }
  if (first) {
    items_.push_front({std::move(text), event});
  } else {
    items_.push_back({std::move(text), event});
  }
  // queued_ mirrors the size so other threads can read it without touching the deque.
  queued_.store(items_.size(), std::memory_order_relaxed);
}

Text FrameQueue::Pop() {
  if (items_.empty()) return nullptr;
  Text text = std::move(items_.front().text);
  items_.pop_front();
  queued_.store(items_.size(), std::memory_order_relaxed);
  return text;
}

void FrameQueue::Clear() {
  items_.clear();
  queued_.store(0, std::memory_order_relaxed);
}

void WsLink::Open() {
  open_ = true;
  Kick();
}

void WsLink::Send(Text text, bool event, bool first) {
  // After Close or a failed read, frames are discarded instead of queued.
  if (closed_) return;
  queue_->Push(std::move(text), event, first);
  Kick();
}

void WsLink::Kick() {
  // Before Open frames only accumulate. writing_ keeps one WriteLoop at a time: frames queued
  // during a write are picked up by the loop already running.
  if (!open_ || closed_ || writing_ || queue_->empty()) return;
  writing_ = true;
  // The loop holds a shared_ptr so the link outlives it; Ignore swallows any exception it ends
  // with.
  asio::co_spawn(home_->io, WriteLoop(shared_from_this()), Ignore);
}

void WsLink::Close() {
  closed_ = true;
  beast::error_code ignored;
  // Shutting down and closing the socket makes a pending read, write, connect or handshake
  // complete with an error; errors are ignored because the socket may already be closed.
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
}

asio::awaitable<beast::error_code> WsLink::ReadLoop(bool serve_actions, std::int64_t self_id) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    buffer.clear();
    co_await ws_.async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec) {
      // Marks the link closed so WriteLoop stops and Send discards further frames.
      closed_ = true;
      co_return ec;
    }
    // Binary frames are no OneBot requests.
    if (!serve_actions || !ws_.got_text()) continue;
    Request(beast::buffers_to_string(buffer.data()), self_id);
  }
}

void WsLink::Request(const std::string& text, std::int64_t self_id) {
  std::string error, echo;
  std::optional<ActionCall> call = ParseActionFrame(text, error, echo);
  if (!call) {
    // An unparseable frame is answered with the bad-request retcode and whatever echo the parser
    // recovered; event false keeps this answer from ever being dropped.
    Send(MakeText(ResponseJson({kRetcodeBadRequest, "null", error}, echo)), false);
    return;
  }
  // The call carries the connection's bot, 0 when it serves every bot.
  call->self_id = self_id;
  if (!home_->hooks.action) {
    Send(MakeText(ResponseJson({kRetcodeUnknownAction, "null", "unknown action " + call->action},
                               echo)),
         false);
    return;
  }
  // The answer may come from any thread, after the connection or the transport has gone.
  std::weak_ptr<WsLink> weak_link = shared_from_this();
  std::weak_ptr<IoHome> weak_home = home_;
  // done may run on any thread: it reaches io through the home and posts there, so Send always
  // runs on the I/O thread; if the link has gone meanwhile the answer is discarded.
  home_->hooks.action(std::move(*call), [weak_link, weak_home,
                                         echo = std::move(echo)](ActionResult result) {
    const auto home = weak_home.lock();
    if (!home) return;
    asio::post(home->io, [weak_link, text = MakeText(ResponseJson(result, echo))] {
      if (const auto link = weak_link.lock()) link->Send(text, false);
    });
  });
}

asio::awaitable<void> WsLink::WriteLoop(std::shared_ptr<WsLink> self) {
  while (!self->closed_) {
    Text text = self->queue_->Pop();
    if (!text) break;
    beast::error_code ec;
    // Every frame goes out as a text frame.
    self->ws_.text(true);
    co_await self->ws_.async_write(asio::buffer(*text), redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  // Cleared however the loop ended, so the next Kick can start a new one; after a failed write the
  // remaining frames stay queued.
  self->writing_ = false;
}

}  // namespace ruda::onebot::detail

namespace ruda::onebot {

const char* KindName(TransportKind kind) {
  switch (kind) {
    case TransportKind::kForward:
      return "forward";
    case TransportKind::kReverse:
      return "reverse";
    case TransportKind::kPost:
      return "post";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

const char* StateName(ClientState state) {
  switch (state) {
    case ClientState::kConnected:
      return "connected";
    case ClientState::kConnecting:
      return "connecting";
    case ClientState::kWaiting:
      return "waiting";
  }
  return "";
}

}  // namespace ruda::onebot
