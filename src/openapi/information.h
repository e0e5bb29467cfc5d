#pragma once

// Information queries and interaction replies: the bot's own information, a user's nickname
// from the nickname service, avatar addresses, the data-statistics document and the answer to a
// button interaction.
//
// Any thread; each command runs synchronously on the calling thread and holds no lock across
// its request.

#include <span>
#include <string>

#include "openapi/convention.h"

namespace ruda::openapi {

// True for the command numbers this family carries out.
bool IsInformationCommand(int number);

// Carries out one command. arguments: argument 1 (the plug-in and bot reference) onward, as the
// dispatcher checked them. Returns the command's text; an empty text for a number outside this
// family.
std::string RunInformationCommand(const Services& services, const CallContext& context, int number,
                                  std::span<const std::string> arguments);

}  // namespace ruda::openapi
