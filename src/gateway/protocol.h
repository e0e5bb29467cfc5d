#pragma once

// The codes of the platform's event protocol, shared by the WebSocket path (the gateway
// connection and relays) and the WebHook path (callbacks posted to the receiver).

namespace ruda::gateway {

// The "op" of a frame.
enum class GatewayOp : int {
  kDispatch = 0,        // an event ("t", "s", "d")
  kHeartbeat = 1,       // ours, "d" the last sequence number
  kIdentify = 2,        // ours: token, intents, shard
  kResume = 6,          // ours: token, session id, sequence number
  kReconnect = 7,       // the platform asks for a new connection
  kInvalidSession = 9,  // the Identify or Resume was refused
  kHello = 10,          // the first frame, "d.heartbeat_interval"
  kHeartbeatAck = 11,
  kCallbackAck = 12,  // the answer to a WebHook callback
  kValidation = 13,   // the WebHook address check ("d.plain_token", "d.event_ts")
};

// WebSocket close codes (RFC 6455) the component sends, reports or checks. A peer's code may be
// any value in range: the type carries it as it came.
enum class CloseCode : int {
  kNormal = 1000,
  kGoingAway = 1001,
  kProtocolError = 1002,
  kNoStatus = 1005,  // the peer's close frame carried no code (never sent on the wire)
  kAbnormal = 1006,  // the connection broke without a close frame (never sent on the wire)
  kBadPayload = 1007,  // a text message that is not UTF-8
  kTooBig = 1009,      // a message over the bound
};

}  // namespace ruda::gateway
