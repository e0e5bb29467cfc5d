#pragma once

// Event delivery: one decoded event offered to every enabled plug-in in registry order, through
// the export for its kind, until a plug-in answers 1.

#include "accounts/bot_table.h"
#include "gateway/event.h"
#include "plugins/registry.h"

namespace ruda::plugins {

// Delivers one event and returns how many plug-ins were called. Reads the registry snapshot
// once; builds the payload once and splices each plug-in's "plugin_id" into it. Runs on an
// event-pool worker, several at once; holds no host lock while a plug-in runs; an exception
// leaving a plug-in counts as the answer 0.
int DeliverEvent(const RegistryCell& registry, const accounts::BotTable& bots,
                 const gateway::Event& event);

}  // namespace ruda::plugins
