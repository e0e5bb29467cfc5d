#pragma once

// The coded fields of a bot account: its domain type, its connection kind, and the id of its event
// connection. Stored values are 32-bit integers and may be any value: the enums carry them as they
// are (a fixed underlying type), and the named values are the ones the program acts on.

#include <cstdint>
#include <string_view>

namespace ruda::accounts {

// Domain type: private ("私域"), public ("公域"); -1 unknown.
enum Domain : int { kDomainUnknown = -1, kDomainPrivate = 0, kDomainPublic = 1 };

// Connection kind: WebSocket to the platform gateway, WebHook relay; any other value shows as
// "OpenClaw".
enum ConnectionKind : int { kKindWebSocket = 0, kKindWebHook = 1 };

// "WebSocket", "WebHook" or "OpenClaw": the kind as the account list shows it.
inline std::string_view KindText(ConnectionKind kind) {
  if (kind == kKindWebSocket) return "WebSocket";
  if (kind == kKindWebHook) return "WebHook";
  return "OpenClaw";
}

// An event connection of the WebSocket component: positive, never reused within the process; 0
// for none.
using ConnectionId = std::uint64_t;

}  // namespace ruda::accounts
