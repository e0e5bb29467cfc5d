#pragma once

// The OneBot forward WebSocket server. A client connects on "/" (events and actions), "/api"
// (actions only) or "/event" (events only), presenting the access token when one is set (none:
// 401, another: 403); "X-Self-ID: APPID" picks one bot, otherwise the connection serves every
// bot. An event client gets the lifecycle "connect" event of each of its bots, then their events
// and a heartbeat per bot every interval; an action client gets an answer per request frame.
//
// A client that does not read never holds anything up: its queue is bounded, and when it is full
// the oldest event goes (and is counted) to make room. Answers to actions are never dropped.
//
// Threads: the server runs one I/O thread of its own. Start and Stop from one owner thread (never
// from a hook: Stop joins the I/O thread); Publish and Clients from any thread. The hooks are
// called on the I/O thread and must not block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "onebot/transport.h"

namespace ruda::onebot {

struct ForwardServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (see port())
  std::string access_token;
  std::chrono::milliseconds heartbeat{5000};
  std::size_t queue_limit = 10000;  // frames waiting per client
};

class ForwardServer final : public Transport {
 public:
  ForwardServer(ForwardServerOptions options, TransportHooks hooks);
  // Stops when still running.
  ~ForwardServer() override;
  ForwardServer(const ForwardServer&) = delete;
  ForwardServer& operator=(const ForwardServer&) = delete;

  // Listens and starts the I/O thread; false with the reason in error.
  bool Start(std::string& error) override;
  // Closes every connection and joins the I/O thread.
  void Stop() override;
  // The bound port, after Start.
  std::uint16_t port() const;

  // Queues an event (compact JSON) for every event client of that bot.
  void Publish(std::int64_t self_id, std::string event_json) override;
  std::vector<ClientInfo> Clients() const override;

  // Defined in the source only (named here so that its connection class can hold it).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ruda::onebot
