#pragma once

// Voice for groups and private chats, video and files for private chats: the file is uploaded
// (voice converted and inline; video and files inline for a local file, the plug-in's address
// as "url" otherwise) and then sent as a media message.
//
// Any thread; each command runs synchronously on the calling thread and holds no lock across
// its requests.

#include <span>
#include <string>

#include "openapi/convention.h"

namespace ruda::openapi {

// True for the command numbers this family carries out.
bool IsMediaCommand(int number);

// Carries out one command. arguments: argument 1 (the plug-in and bot reference) onward, as the
// dispatcher padded them. Returns the message id on success, the platform's "message" on
// failure, and an empty text for a number outside this family.
std::string RunMediaCommand(const Services& services, const CallContext& context, int number,
                            std::span<const std::string> arguments);

}  // namespace ruda::openapi
