#pragma once

// What every OneBot transport shares: the hooks through which it reaches the bridge (the bots it
// serves, their status, carrying out an action) and the face the bridge sees (start, stop, an
// event for the clients of one bot, the clients for the status view). The forward WebSocket
// server, the reverse WebSocket clients and the HTTP event poster each implement Transport.
//
// Hooks are called on the transport's own threads and must not block.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "onebot/access.h"
#include "onebot/action_frame.h"
#include "onebot/event_json.h"

namespace ruda::onebot {

struct TransportHooks {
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

enum class TransportKind { kForward, kReverse, kPost };
// A forward client is always connected; a reverse client or a post address goes through all three.
enum class ClientState { kConnected, kConnecting, kWaiting };
const char* KindName(TransportKind kind);   // "forward", "reverse", "post"
const char* StateName(ClientState state);   // "connected", "connecting", "waiting"

// One client (a forward connection, a reverse connection, a post address), for the status view.
struct ClientInfo {
  std::uint64_t id = 0;
  std::string peer;  // address:port, or the configured address of a reverse client or a post
  Role role = Role::kUniversal;
  std::int64_t self_id = 0;  // 0: every bot
  std::size_t queued = 0;
  std::uint64_t dropped = 0;  // events dropped from a full queue (and posts that failed)
  TransportKind kind = TransportKind::kForward;
  ClientState state = ClientState::kConnected;
  std::string last_error;  // why the last attempt failed or the last connection ended
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Starts the transport's threads (listening or connecting); false with the reason in error.
  virtual bool Start(std::string& error) = 0;
  // Ends every connection and joins the transport's threads. From the owner thread only.
  virtual void Stop() = 0;
  // Queues an event (compact JSON) for every event client of that bot. Any thread; never blocks.
  virtual void Publish(std::int64_t self_id, std::string event_json) = 0;
  // Any thread.
  virtual std::vector<ClientInfo> Clients() const = 0;
};

}  // namespace ruda::onebot
