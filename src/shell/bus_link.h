#pragma once

// A host on the WebHook bus: it consumes its bots' streams as one member of the hosts' consumer
// group and delivers each entry as a WebHook account's relay frame is delivered (received through
// the session on the consumer's thread, then handed over like a connection's batch, with its
// bound: while delivery is behind, the consumer waits), acknowledging the entries of a batch once
// every event of it has been delivered.
//
// Public members: any thread but Stop (the teardown's). Nothing throws.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "accounts/bot_table.h"
#include "accounts/token.h"
#include "bus/consumer.h"
#include "gateway/event.h"
#include "gateway/session.h"
#include "log/run_log.h"
#include "shell/event_handoff.h"

namespace ruda::shell {

struct BusLinkParts {
  accounts::BotTable& bots;
  // Keeps the tokens of the bots consumed for fresh (a bus host need not log its accounts in).
  accounts::TokenRefresher& refresher;
  gateway::Session& session;
  EventHandoff& handoff;
  log::RunLog& run_log;
};

class BusLink {
 public:
  BusLink(const bus::BusOptions& options, BusLinkParts parts);
  ~BusLink();
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  // Stops reading (a wait for delivery ends) and gives the entries in flight a moment to be
  // delivered and acknowledged.
  void Stop();

  const bus::BusOptions& options() const { return options_; }
  bus::ConsumerStats stats() const { return consumer_->stats(); }
  // This member's name in the group.
  const std::string& name() const { return name_; }

 private:
  // Whether the consumer may read again after a hand-off that found delivery behind; shared with
  // the resume call, which may come after the link is gone.
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = true;
    bool stopping = false;
  };

  void Deliver(std::vector<bus::Entry>&& entries);

  const bus::BusOptions options_;
  BusLinkParts parts_;
  std::string name_;
  std::unique_ptr<gateway::EventBatch> batch_;  // the consumer's thread only
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // Shared with the acknowledgements of the batches in delivery, which may come after the link is
  // gone.
  std::shared_ptr<bus::Consumer> consumer_;
};

// "host:pid", this process's member name in the group.
std::string BusMemberName();

}  // namespace ruda::shell
