#pragma once

// Event delivery: one decoded event offered to every enabled plug-in in registry order, through
// the export for its kind, until a plug-in answers 1.

#include <functional>
#include <string>

#include "accounts/bot_table.h"
#include "gateway/event.h"
#include "plugins/lane.h"
#include "plugins/registry.h"

namespace ruda::plugins {

// Delivers one event and returns how many plug-ins were called. Reads the registry snapshot
// once; builds the payload once and splices each plug-in's "plugin_id" into it. Runs on an
// event-pool worker, several at once; holds no host lock while a plug-in runs; an exception
// leaving a plug-in counts as the answer 0.
struct DeliveryContext {
  const RegistryCell& registry;
  const accounts::BotTable& bots;
  const DeliveryLimits& limits;
  std::function<void(std::string)> alarm;  // a red run-log line; may be empty
};

// Each plug-in holds at most limits.share workers at once; an event for a plug-in whose share is
// taken waits in its lane's queue and this worker goes on to the rest of its work. A worker that
// gives a share back takes the next queued event of that plug-in on, to the end of its chain.
// The count includes the calls made for queued events this worker took on.
int DeliverEvent(const DeliveryContext& context, const gateway::Event& event);

}  // namespace ruda::plugins
