#pragma once

// What makes the fake platform a simulator for people: realistic message events built from the
// frames fixture (built into the program), and the requests a host makes, printed for reading.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fake_platform.h"

namespace ruda::fake {

// The frames fixture (frames.jsonl), as built into the program.
std::string_view FramesFixture();

enum class SimulatedScene { kGroup, kPrivate, kChannel };

// "group", "private", "channel" (nullopt for another word).
std::optional<SimulatedScene> SceneNamed(std::string_view word);

// The type and the "d" of a message event in the scene with `text` as what the user wrote: the
// fixture's event of that kind with its content, message id and time replaced. `number` makes
// the message id unique ("ROBOT1.0_sim_<number>" for group and private messages).
std::pair<std::string, std::string> MessageEvent(SimulatedScene scene, std::string_view text,
                                                 int number);

// JSON text indented two spaces per level, members in their order; nullopt when text is not JSON.
std::optional<std::string> PrettyJson(std::string_view text);

// "METHOD TARGET" and the body on the lines after it (pretty-printed when it is JSON), ending in a
// line break.
std::string DescribeRequest(const RecordedRequest& request);

// Whether a host makes the request for itself whatever its plug-ins do (the token endpoint, the
// WebSocket upgrades).
bool IsPlumbing(const RecordedRequest& request);

}  // namespace ruda::fake
