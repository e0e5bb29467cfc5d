#pragma once

// Video, voice and files for groups and private chats: the file is uploaded, then sent as a media
// message. Voice is converted and goes inline; a local video or file goes inline, except a
// group's of 2 MiB or more, which is hosted (image_host.h) and goes by its address; an address
// from the plug-in goes as "url". Also command 45: a file hosted, its address returned.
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
// failure, and an empty text for a number outside this family. Command 45 takes the file as its
// only argument and returns the hosted address ("" on failure).
std::string RunMediaCommand(const Services& services, const CallContext& context, int number,
                            std::span<const std::string> arguments);

}  // namespace ruda::openapi
