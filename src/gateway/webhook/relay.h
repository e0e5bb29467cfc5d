#pragma once

// The receiver's built-in relay: one queue per bot of the dispatches no relay client has taken
// yet, and the WebSocket side (GET /ws/<client secret>) that hands them out.
//
// - A queue is bounded by `queue_limit` frames and `queue_bytes` bytes (it always has room for
//   one body of kMaxBodyBytes); when it is full the oldest frames make room, which is logged once
//   when the dropping starts and counted when a client next connects.
// - A frame leaves its queue only once it was written to a client, so a connection that breaks
//   mid-write loses nothing. A client receives the queued frames verbatim and in order, then each
//   new one as it arrives; a heartbeat (op 1) is answered {"op":11}, anything else ignored. A
//   newer client for the same bot replaces the older one; a secret no bot has is refused (403).
// - Event ids of every bot are remembered for kDuplicateWindowSeconds in at most `dedup_bytes`,
//   so a dispatch the platform sends again is queued once; forgetting an id early is logged.
//
// Threads: the receiver's I/O thread only. Nothing throws. The relay path holds a secret and is
// never logged.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gateway/webhook/shared_state.h"

namespace ruda::gateway::webhook {

struct RelayLimits {
  std::size_t queue_limit = kDefaultQueueLimit;
  std::size_t queue_bytes = kDefaultQueueBytes;
  std::size_t dedup_bytes = kDefaultDedupBytes;
};

class Relay {
 public:
  // `state` must outlive the relay.
  Relay(SharedState& state, RelayLimits limits);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // A dispatch of the bot, at `now` (unix seconds): queued for its relay client and counted as
  // accepted, unless its event id came within the window (counted as a duplicate).
  void Take(const std::string& appid, std::string_view event_id, std::string body,
            std::int64_t now);

  // Serves a WebSocket upgrade request until the client goes, is replaced or the relay closes.
  boost::asio::awaitable<void> Serve(boost::beast::tcp_stream stream, Request request);
  boost::asio::awaitable<void> Serve(boost::beast::ssl_stream<boost::beast::tcp_stream> stream,
                                     Request request);

  // Ends every client's connection (the I/O thread has stopped, or this is it).
  void CloseAll();

 private:
  struct Frame {
    std::uint64_t seq = 0;
    std::string text;
  };
  // The relay client currently attached to a bot.
  struct Link {
    explicit Link(boost::asio::any_io_executor executor) : wake(executor) {}
    boost::asio::steady_timer wake;   // cancelled whenever there is something to write
    std::deque<std::string> control;  // answers to the client's own frames, sent first
    std::function<void()> close;      // ends the connection (used when replaced)
    bool closed = false;
  };
  // One bot's queue; never erased, so references stay valid.
  struct Channel {
    std::deque<Frame> frames;
    std::size_t bytes = 0;  // of the frames' texts
    std::uint64_t next_seq = 0;
    std::uint64_t dropped_unreported = 0;
    std::shared_ptr<Link> link;
  };
  class RecentIds;

  void Enqueue(const std::string& appid, std::string body);
  template <class Stream>
  boost::asio::awaitable<void> ServeStream(Stream stream, Request request);
  template <class Socket>
  boost::asio::awaitable<void> Write(std::shared_ptr<Socket> ws, std::shared_ptr<Link> link,
                                     Channel& channel);

  SharedState& state_;
  const RelayLimits limits_;
  std::unordered_map<std::string, Channel> channels_;  // by AppID; never erased
  std::unique_ptr<RecentIds> recent_;
  support::LogLimit forget_log_;
  std::uint64_t forgotten_unreported_ = 0;
};

}  // namespace ruda::gateway::webhook
