/*
 * Binds a TCP acceptor and runs an accept loop as a detached coroutine on the given io_context,
 * handing each accepted socket to the Accepted callback. Open must succeed before Start, and Close
 * ends the loop. A failed accept pauses for kAcceptPause and retries. It alerts once when a pause
 * begins and logs the retry count when accepting resumes.
 */
#include "gateway/webhook/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace ruda::gateway::webhook {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

// Between two tries to accept while no descriptor is free: the open connections run meanwhile.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

Listener::Listener(asio::io_context& io, SharedState& state, Accepted accepted)
    : io_(io), state_(state), accepted_(std::move(accepted)), acceptor_(io) {}

bool Listener::Open(const std::string& host, std::uint16_t port, std::string* error) {
  // Stores the reason only when `error` is non-null, and returns false so that each failure path
  // is a single return.
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("invalid WebHook listen address " + host);
  const tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if every earlier one succeeded, so ec holds the first failure and one
  // message covers open, option, bind and listen.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  // Read back from the bound socket, so a requested port of 0 yields the kernel-chosen one.
  port_ = acceptor_.local_endpoint().port();
  return true;
}

void Listener::Start() { asio::co_spawn(io_, Accept(), asio::detached); }

void Listener::Close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> Listener::Accept() {
  asio::steady_timer pause(io_);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(redirect_error(use_awaitable, ec));
    if (ec) {
      // Close cancels the pending accept; either condition means the listener is closing, so the
      // loop ends instead of pausing.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Out of descriptors (EMFILE, ENFILE) or buffers: the connection waits in the backlog and
      // the listener stays readable, so trying again at once would spin. Wait, serving the
      // connections already open, and try again.
      if (!accept_paused_) {
        // Alerts only on the first failure of a pause; later failures are only counted.
        state_.Alert("WebHook 接收服务暂时无法接受新连接（" + ec.message() + "），每 " +
                     std::to_string(kAcceptPause.count()) + " 毫秒重试；已建立的连接照常服务");
      }
      accept_paused_ = true;
      ++accept_failures_;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;
    }
    if (accept_paused_) {
      // exchange reports this pause's failure count and resets it to zero for the next pause.
      state_.Log("WebHook 接收服务恢复接受新连接（暂停期间重试了 " +
                 std::to_string(std::exchange(accept_failures_, 0)) + " 次）");
      accept_paused_ = false;
    }
    accepted_(std::move(socket));
  }
}

}  // namespace ruda::gateway::webhook
