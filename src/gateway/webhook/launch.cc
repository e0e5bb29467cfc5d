/*
 * Builds and starts a receiver from settings. The receiver options are read first, then the bus
 * options. Only when both are usable are the caller's bots, log and alert added, along with a bus
 * sink that shares the receiver's queue limits. Each early return sets the outcome naming the step
 * that stopped it.
 */
#include "gateway/webhook/launch.h"

#include "bus/redis.h"
#include "gateway/webhook/bus_sink.h"
#include "support/settings.h"

namespace ruda::gateway::webhook {

LaunchedReceiver LaunchReceiver(const support::Settings& settings, ReceiverLaunch launch) {
  using Outcome = LaunchedReceiver::Outcome;
  LaunchedReceiver launched;
  auto options = ReceiverOptionsFromSettings(settings, &launched.error, launch.listen);
  if (!options) {
    // With no options and no error text, no listen address was given, so the receiver is off
    // rather than misconfigured.
    launched.outcome = launched.error.empty() ? Outcome::kOff : Outcome::kInvalid;
    return launched;
  }
  const std::optional<bus::BusOptions> bus =
      bus::BusOptionsFromSettings(settings, launch.bus_address, &launched.error);
  if (!launched.error.empty()) {
    launched.outcome = Outcome::kInvalidBus;
    return launched;
  }
  options->bots = std::move(launch.bots);
  options->log = launch.log;
  options->alert = launch.alert;
  if (bus) {
    launched.bus = bus::AddressText(bus->address);
    // The options took copies of log and alert above, so they can be moved into the publisher
    // here.
    options->sink = MakeBusSink(bus::PublisherOptions{.bus = *bus,
                                                      .queue_limit = options->queue_limit,
                                                      .queue_bytes = options->queue_bytes,
                                                      .log = std::move(launch.log),
                                                      .alert = std::move(launch.alert)});
  }
  launched.host = options->host;
  launched.receiver = Receiver::Start(std::move(*options), &launched.error);
  launched.outcome = launched.receiver ? Outcome::kStarted : Outcome::kFailed;
  return launched;
}

}  // namespace ruda::gateway::webhook
