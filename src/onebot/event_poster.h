#pragma once

// HTTP POST of OneBot events: each event goes to each configured address as a POST with
// "Content-Type: application/json", "X-Self-ID: APPID" and, when a secret is set,
// "X-Signature: sha1=HEX" (HMAC-SHA1 of the body with the secret). A 2xx answer with a JSON
// object is a quick operation, carried out through hooks.action as the actions it stands for.
//
// Each address has one keep-alive connection and a bounded queue of its own; one post is in
// flight at a time and waits at most timeout. When the queue is full the oldest event goes; it is
// counted as dropped, as is a post that fails (the reason stays for the status view). A post that
// fails on a reused connection (the receiver closed it meanwhile) is tried once more on a new one.
//
// Threads: one I/O thread of its own. Start and Stop from one owner thread; Publish and Clients
// from any thread. The hooks are called on the I/O thread and must not block.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "onebot/transport.h"

namespace ruda::onebot {

struct EventPosterOptions {
  std::vector<std::string> addresses;  // "http://HOST:PORT/PATH"
  std::string secret;
  std::chrono::milliseconds timeout{5000};  // connecting, sending and the answer of one post
  std::size_t queue_limit = 10000;          // events waiting per address
};

// "sha1=" and the lower-case hex HMAC-SHA1 of body keyed with secret.
std::string PostSignature(std::string_view secret, std::string_view body);

class EventPoster final : public Transport {
 public:
  EventPoster(EventPosterOptions options, TransportHooks hooks);
  ~EventPoster() override;
  EventPoster(const EventPoster&) = delete;
  EventPoster& operator=(const EventPoster&) = delete;

  // Checks the addresses (false with the reason in error for one that is not http://…) and starts
  // the I/O thread.
  bool Start(std::string& error) override;
  void Stop() override;
  void Publish(std::int64_t self_id, std::string event_json) override;
  std::vector<ClientInfo> Clients() const override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ruda::onebot
