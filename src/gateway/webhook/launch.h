#pragma once

// The WebHook receiver as the settings describe it, started the one way the host and `ruda
// webhook serve` both run it: section "webhook" for the address, the queues and the certificate,
// section "bus" (or a bus address given in its place) for a bus that takes the dispatches
// instead of the relay queues. The callers differ only in where their bots and their log lines
// come from and go to.
//
// Threads: any thread. Nothing throws.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/webhook/receiver.h"

namespace ruda::support {
class Settings;
}

namespace ruda::gateway::webhook {

struct ReceiverLaunch {
  // Not empty: stands in for [webhook] listen, or for [bus] address.
  std::string_view listen = {};
  std::string_view bus_address = {};
  // As ReceiverOptions has them; the bus reports through `log` and `alert` as well.
  std::function<std::vector<WebhookBot>()> bots;
  std::function<void(std::string line)> log;
  std::function<void(std::string line)> alert;
};

struct LaunchedReceiver {
  enum class Outcome {
    kStarted,
    kOff,         // no listen address: the receiver is not wanted
    kInvalid,     // a setting that cannot be used (a listen address, …); `error` says which
    kInvalidBus,  // the bus address cannot be used; `error` says why
    kFailed,      // it could not start (the port is in use, the certificate unreadable, …)
  };
  Outcome outcome = Outcome::kOff;
  std::string error;
  std::unique_ptr<Receiver> receiver;  // set when started
  std::string host;                    // the address it listens on
  std::string bus;                     // the bus's address text; "" without a bus
};

LaunchedReceiver LaunchReceiver(const support::Settings& settings, ReceiverLaunch launch);

}  // namespace ruda::gateway::webhook
