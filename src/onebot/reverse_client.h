#pragma once

// The OneBot reverse WebSocket clients (universal role): ruda connects to each configured address
// once per bot, saying which bot with "X-Self-ID", "X-Client-Role: Universal" and, when a token is
// set, "Authorization: Bearer TOKEN". One connection per bot because that is how OneBot clients
// tell bots apart on a reverse connection (most take X-Self-ID as the connection's one bot).
// Over a connection go the bot's lifecycle "connect" event, its events and a heartbeat every
// interval; request frames coming back are answered through hooks.action.
//
// A connection that fails or ends is tried again after a pause that starts at reconnect_initial
// and doubles up to reconnect_max; a connection that stayed up for stable_after starts the pause
// over. Every failure leaves its reason (for the status view). Events wait in a bounded queue
// per connection, also while it is down: when it is full the oldest event goes and is counted.
//
// Threads: one I/O thread of its own. Start and Stop from one owner thread; Publish and Clients
// from any thread. The hooks are called on the I/O thread and must not block.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "onebot/transport.h"

namespace ruda::onebot {

struct ReverseClientOptions {
  std::vector<std::string> addresses;  // "ws://HOST:PORT/PATH"
  std::string access_token;
  std::chrono::milliseconds heartbeat{5000};
  std::size_t queue_limit = 10000;  // frames waiting per connection
  std::chrono::milliseconds reconnect_initial{1000};
  std::chrono::milliseconds reconnect_max{60000};
  std::chrono::milliseconds stable_after{30000};
  std::chrono::milliseconds connect_timeout{10000};  // resolving, connecting and the handshake
};

class ReverseClients final : public Transport {
 public:
  ReverseClients(ReverseClientOptions options, TransportHooks hooks);
  ~ReverseClients() override;
  ReverseClients(const ReverseClients&) = delete;
  ReverseClients& operator=(const ReverseClients&) = delete;

  // Checks the addresses (false with the reason in error for one that is not ws://…), then
  // starts connecting on the I/O thread, once per address and bot (hooks.bots, asked there).
  bool Start(std::string& error) override;
  void Stop() override;
  void Publish(std::int64_t self_id, std::string event_json) override;
  std::vector<ClientInfo> Clients() const override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ruda::onebot
