#pragma once

// Channel (sub-channel) and direct messages of guilds: text with an image (as a multipart form),
// quote replies, embeds, messages given whole as JSON, ark cards, markdown, recalls and emoji
// reactions, under /channels/{channel_id} and /dms/{guild_id}.
//
// Any thread; each command runs synchronously on the calling thread and holds no lock across
// its requests.

#include <span>
#include <string>

#include "openapi/convention.h"

namespace ruda::openapi {

// True for the command numbers this family carries out.
bool IsChannelCommand(int number);

// Carries out one command. arguments: argument 1 (the plug-in and bot reference) onward, as the
// dispatcher padded them. Returns the message id or the platform's "message" for sends, the
// response text for the reaction list, and an empty text otherwise.
std::string RunChannelCommand(const Services& services, const CallContext& context, int number,
                              std::span<const std::string> arguments);

}  // namespace ruda::openapi
