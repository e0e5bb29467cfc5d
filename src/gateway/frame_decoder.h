#pragma once

// The frame decoder: says what each text frame of an account's event connection means (its op,
// sequence number, event and session change) without acting on it; the session applies it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/bot_table.h"
#include "gateway/event.h"
#include "gateway/protocol.h"
#include "log/run_log.h"
#include "support/json_fields.h"

namespace ruda::gateway {

// What a frame asks of the account's session.
enum class SessionChange : int {
  kNone,
  kHello,           // op 10: heartbeat_interval announced
  kReady,           // READY: a new session (user_id, session_id, username)
  kResumed,         // RESUMED: the session named by a Resume is live again
  kReconnect,       // op 7
  kInvalidSession,  // op 9
};

// What one frame means. The texts are filled only when something is to be done with them, so a
// frame that only carries an event allocates nothing here.
struct FrameMeaning {
  bool readable = false;  // false: the text is not JSON (the Debug line reads "null"); nothing else
                          // is set
  GatewayOp op = GatewayOp::kDispatch;
  // The dispatch's "s", when it is a whole number (a frame without one leaves the stored one).
  std::optional<std::int64_t> sequence;
  SessionChange change = SessionChange::kNone;
  int heartbeat_interval = 0;                 // kHello: "d.heartbeat_interval" in ms
  std::string user_id, session_id, username;  // kReady
  // An op, or a dispatch type, that the decoder does not know: a "未知" line shows it.
  bool unknown = false;
  // The Debug switch was on: a Debug line shows the frame.
  bool debug = false;
  // The frame as the run log shows it (indented JSON); filled for the Debug line, an unknown frame
  // and op 9.
  std::string shown;
  // A message the receive filters let through: counted as received, and shown by `line`.
  bool counted = false;
  // The run-log line of the frame's event, when the receive filters show it.
  std::optional<log::LogLine> line;
};

// Decodes one text frame of the account's event connection (platform gateway or WebHook relay):
// its event, if it carries one the plug-ins receive, is appended to `out` (reused: its events keep
// their storage), and the rest comes back. Reads the account (its bot number, id and user id) and
// the run log's switches, and changes nothing else. Throws only on a fault of its own (the caller
// guards it).
//
// `input`: kUtf8 for a WebSocket text message, whose UTF-8 the frame reader has checked.
//
// Threads: any; frames of different connections may be decoded at the same time.
FrameMeaning DecodeFrame(std::string_view frame, const accounts::BotRecord& bot,
                         const log::RunLog& run_log, EventBatch& out,
                         support::ScanInput input = support::ScanInput::kUnchecked);
// Builds the decoder's tables now rather than at the first frame.
void LoadFrameTables();

// Makes `out` the frame text with each JSON escape \u0026, \u003c and \u003e (exactly these,
// lower case) replaced by "&", "<" and ">", in one pass over the text. An escaped backslash is
// left alone, so a user's literal text "\u003c" survives. Exposed for tests.
void ResolveMarkupEscapes(std::string_view text, std::string& out);

}  // namespace ruda::gateway
