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

#include "onebot/access.h"
#include "onebot/action_frame.h"
#include "onebot/event_json.h"

namespace ruda::onebot {

struct ForwardServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (see port())
  std::string access_token;
  std::chrono::milliseconds heartbeat{5000};
  std::size_t queue_limit = 10000;  // frames waiting per client
};

struct ForwardServerHooks {
  // The self_ids of the bots served (a client without X-Self-ID gets all of them).
  std::function<std::vector<std::int64_t>()> bots;
  // The status heartbeats carry for a bot.
  std::function<Status(std::int64_t self_id)> status;
  // Carries out an action: hands any blocking work elsewhere and calls done once, from any
  // thread. Empty: every action is unknown (retcode 1404).
  std::function<void(ActionCall call, std::function<void(ActionResult)> done)> action;
  // Unix seconds now; the system clock when empty.
  std::function<std::int64_t()> now;
};

// One connected client, for the status view.
struct ClientInfo {
  std::uint64_t id = 0;
  std::string peer;  // address:port
  Role role = Role::kUniversal;
  std::int64_t self_id = 0;  // 0: every bot
  std::size_t queued = 0;
  std::uint64_t dropped = 0;
};

class ForwardServer {
 public:
  ForwardServer(ForwardServerOptions options, ForwardServerHooks hooks);
  // Stops when still running.
  ~ForwardServer();
  ForwardServer(const ForwardServer&) = delete;
  ForwardServer& operator=(const ForwardServer&) = delete;

  // Listens and starts the I/O thread; false with the reason in error.
  bool Start(std::string& error);
  // Closes every connection and joins the I/O thread.
  void Stop();
  // The bound port, after Start.
  std::uint16_t port() const;

  // Queues an event (compact JSON) for every event client of that bot.
  void Publish(std::int64_t self_id, std::string event_json);
  std::vector<ClientInfo> Clients() const;

  // Defined in the source only (named here so that its connection class can hold it).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ruda::onebot
