#pragma once

// What the OneBot WebSocket transports share below their public faces: the I/O thread with the
// bridge's hooks (IoHome), the bounded queue of frames waiting for one client (FrameQueue) and
// the traffic of one WebSocket connection (WsLink: one write in flight with the queue behind it,
// request frames answered through hooks.action). Internal to the library.
//
// Everything here runs on the I/O thread, except FrameQueue's counters and IoHome's thread
// control, which the owner uses.

#include <atomic>
#include <chrono>
#include <functional>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "onebot/transport.h"

namespace ruda::onebot::detail {

using Text = std::shared_ptr<const std::string>;
inline Text MakeText(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Coroutines end quietly; a fault of their own must not end the I/O thread.
inline void Ignore(std::exception_ptr) {}

// Events handed over by Publish from any thread, waiting for the I/O thread. Bounded as well:
// when the I/O thread has fallen behind by limit events, the oldest goes and is counted for its
// bot, so a burst never grows memory without bound before the clients' own queues see it.
class Inbox {
 public:
  explicit Inbox(std::size_t limit) : limit_(limit) {}
  // True when the I/O thread has to be told (nothing was waiting).
  bool Push(std::int64_t self_id, Text text);
  struct Taken {
    std::vector<std::pair<std::int64_t, Text>> events;
    std::vector<std::pair<std::int64_t, std::uint64_t>> lost;  // bot, events dropped
  };
  // I/O thread: everything waiting.
  void Take(Taken& out);

 private:
  const std::size_t limit_;
  std::mutex lock_;
  std::deque<std::pair<std::int64_t, Text>> events_;
  std::vector<std::pair<std::int64_t, std::uint64_t>> lost_;
  bool told_ = false;
};

// The clients of a transport: changed on the I/O thread (or by the owner while it is not running),
// copied out from any thread.
template <typename T>
class Members {
 public:
  void Add(std::shared_ptr<T> member) {
    std::lock_guard lock(lock_);
    members_.push_back(std::move(member));
  }
  void Remove(const T* member) {
    std::lock_guard lock(lock_);
    std::erase_if(members_, [member](const auto& m) { return m.get() == member; });
  }
  void Assign(std::vector<std::shared_ptr<T>> members) {
    std::lock_guard lock(lock_);
    members_ = std::move(members);
  }
  std::vector<std::shared_ptr<T>> Get() const {
    std::lock_guard lock(lock_);
    return members_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<T>> members_;
};

// The I/O thread of a transport and what it knows of the bridge.
struct IoHome {
  IoHome(TransportHooks h, std::size_t inbox_limit) : hooks(std::move(h)), inbox(inbox_limit) {}
  virtual ~IoHome() = default;

  // Publish of every transport: the event waits in the inbox for the I/O thread, which hands it
  // to Deliver (and what the inbox dropped to Lost). self keeps the transport alive meanwhile.
  static void Publish(const std::shared_ptr<IoHome>& self, std::int64_t self_id,
                      std::string event_json);
  // I/O thread: an event for the clients of that bot, or a count of its events that were lost.
  virtual void Deliver(std::int64_t self_id, const Text& text) = 0;
  virtual void Lost(std::int64_t self_id, std::uint64_t count) = 0;

  // Unix seconds by hooks.now or the system clock.
  std::int64_t Now() const;
  // The bots a connection serves: the one it named, or all of them.
  std::vector<std::int64_t> BotsOf(std::int64_t self_id) const;
  Status StatusOf(std::int64_t self_id) const { return hooks.status ? hooks.status(self_id) : Status{}; }
  // Calls tick every interval until the beat timer is cancelled or the transport stops.
  boost::asio::awaitable<void> Beat(std::chrono::milliseconds interval, std::function<void()> tick);
  // Runs io on a thread of its own until it runs out of work (a handler's fault is caught and
  // the loop goes on); JoinThread waits for that end.
  void StartThread();
  void JoinThread();

  const TransportHooks hooks;
  boost::asio::io_context io{1};
  boost::asio::steady_timer beat{io};
  std::thread thread;
  std::atomic<bool> running{false};
  Inbox inbox;
};

// The frames waiting for one client. When it is full an event makes room by dropping the oldest
// waiting event (counted); answers to actions are never dropped.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t limit) : limit_(limit) {}
  // first: ahead of everything waiting (the lifecycle event of a new connection).
  void Push(Text text, bool event, bool first = false);
  Text Pop();  // nullptr when empty
  bool empty() const { return items_.empty(); }
  void Clear();
  // Any thread.
  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void CountDrop(std::uint64_t count = 1) { dropped_.fetch_add(count, std::memory_order_relaxed); }

 private:
  struct Item {
    Text text;
    bool event;
  };
  const std::size_t limit_;
  std::deque<Item> items_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// One WebSocket connection: the stream (for the handshake its owner makes), then frames out of
// the queue once Open, and request frames in.
class WsLink : public std::enable_shared_from_this<WsLink> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  WsLink(std::shared_ptr<IoHome> home, Stream stream, std::shared_ptr<FrameQueue> queue)
      : home_(std::move(home)), ws_(std::move(stream)), queue_(std::move(queue)) {}

  Stream& ws() { return ws_; }
  FrameQueue& queue() { return *queue_; }
  // After the handshake: queued frames start going out.
  void Open();
  bool open() const { return open_ && !closed_; }
  // Queues a frame (sent once open).
  void Send(Text text, bool event, bool first = false);
  // Reads frames until the connection ends; with serve_actions each text frame is a request
  // answered through hooks.action for the bot self_id (0: the connection serves every bot).
  // What ended the connection.
  boost::asio::awaitable<boost::beast::error_code> ReadLoop(bool serve_actions,
                                                            std::int64_t self_id);
  // Ends the connection (a handshake or connect in progress too).
  void Close();

 private:
  void Request(const std::string& text, std::int64_t self_id);
  void Kick();
  static boost::asio::awaitable<void> WriteLoop(std::shared_ptr<WsLink> self);

  const std::shared_ptr<IoHome> home_;
  Stream ws_;
  const std::shared_ptr<FrameQueue> queue_;
  bool open_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace ruda::onebot::detail
