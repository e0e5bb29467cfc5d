#pragma once

// A host on the WebHook bus: it consumes its bots' streams as one member of the hosts' consumer
// group and delivers each entry as a WebHook account's relay frame is delivered (decoded on the
// consumer's thread, then handed to the event pool), acknowledging the entries of a batch once
// every event of it has been delivered.
//
// Public members: any thread but Stop (the teardown's). Nothing throws.

#include <functional>
#include <memory>
#include <string>

#include "accounts/bot_table.h"
#include "accounts/token.h"
#include "bus/consumer.h"
#include "gateway/event.h"
#include "gateway/frame_decoder.h"
#include "log/run_log.h"
#include "support/pool.h"

namespace ruda::shell {

struct BusLinkParts {
  accounts::BotTable& bots;
  // Keeps the tokens of the bots consumed for fresh (a bus host need not log its accounts in).
  accounts::TokenRefresher& refresher;
  gateway::FrameDecoder& decoder;
  support::WorkerPool& event_pool;
  log::RunLog& run_log;
  std::function<void(const gateway::Event&)> deliver;  // on an event-pool worker
};

class BusLink {
 public:
  BusLink(const bus::BusOptions& options, BusLinkParts parts);
  ~BusLink();
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  // Stops reading and gives the entries in flight a moment to be delivered and acknowledged.
  void Stop();

  const bus::BusOptions& options() const { return options_; }
  bus::ConsumerStats stats() const { return consumer_->stats(); }
  // This member's name in the group.
  const std::string& name() const { return name_; }

 private:
  void Deliver(std::vector<bus::Entry>&& entries);

  const bus::BusOptions options_;
  BusLinkParts parts_;
  std::string name_;
  std::unique_ptr<bus::Consumer> consumer_;
};

// "host:pid", this process's member name in the group.
std::string BusMemberName();

}  // namespace ruda::shell
