#pragma once

// The quick operation: the answer an HTTP POST receiver may give to a posted event (a JSON
// object such as {"reply":"hi","at_sender":false}) as the actions that carry it out. For a
// message event: reply (the answer goes to that very message; in groups the sender is mentioned
// first unless at_sender is false; auto_escape reads reply as plain text), delete, kick and ban
// (ban_duration in minutes, 30 when absent); for a friend or group request: approve with remark
// or reason. Keys that do not apply to the event are ignored. Pure; safe on any thread.

#include <string>
#include <vector>

#include "onebot/action_frame.h"
#include "support/json.h"

namespace ruda::onebot {

// The calls for answer (a JSON object) to event (the OneBot event posted), in the order to
// carry them out; empty when nothing applies. A reply that is no message is left out, its reason
// in error.
std::vector<ActionCall> QuickOperationCalls(const support::JsonDocument& event,
                                            const support::JsonDocument& answer,
                                            std::string& error);

}  // namespace ruda::onebot
