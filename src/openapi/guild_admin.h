#pragma once

// Guild administration: guild and channel lists and details, creating, changing and deleting
// channels, removing members, the role set, role membership tests and mutes, under /guilds,
// /channels and /users/@me/guilds.
//
// Any thread; each command runs synchronously on the calling thread and holds no lock across
// its request.

#include <span>
#include <string>

#include "openapi/convention.h"

namespace ruda::openapi {

// True for the command numbers this family carries out.
bool IsGuildCommand(int number);

// Carries out one command. arguments: argument 1 (the plug-in and bot reference) onward, as the
// dispatcher checked them. Returns the command's text: the response text, a list of lines, "1"
// or "0", one member of the response, or an empty text (also for a number outside this family).
std::string RunGuildCommand(const Services& services, const CallContext& context, int number,
                            std::span<const std::string> arguments);

}  // namespace ruda::openapi
