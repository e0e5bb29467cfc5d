#pragma once

// The receiver's listening socket and its accept loop. Each accepted connection is handed on as
// it comes. When the process runs out of file descriptors, accepting pauses (and is tried again
// every 100 ms) while the open connections are served on; one line is logged when it starts (as
// an alert) and one when it ends.
//
// Threads: Open and port on any one thread before Start; the loop runs on the I/O thread of the
// context given; Close on that thread, or once it has stopped. Nothing throws.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "gateway/webhook/shared_state.h"

namespace ruda::gateway::webhook {

class Listener {
 public:
  using Accepted = std::function<void(boost::asio::ip::tcp::socket)>;

  // `state` must outlive the listener.
  Listener(boost::asio::io_context& io, SharedState& state, Accepted accepted);

  // Binds and listens; false with the reason in `error` (an invalid address, a port in use, …).
  bool Open(const std::string& host, std::uint16_t port, std::string* error);
  // The bound port (the ephemeral one when 0 was asked for).
  std::uint16_t port() const { return port_; }
  // Starts the accept loop on the I/O thread; it ends when the listener closes.
  void Start();
  void Close();

 private:
  boost::asio::awaitable<void> Accept();

  boost::asio::io_context& io_;
  SharedState& state_;
  const Accepted accepted_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // I/O thread only.
  bool accept_paused_ = false;
  std::uint64_t accept_failures_ = 0;  // in the current pause
};

}  // namespace ruda::gateway::webhook
