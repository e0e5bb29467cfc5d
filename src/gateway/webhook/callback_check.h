#pragma once

// What a platform callback holds, found out with the costly checks: its Ed25519 signature over
// timestamp + body, its body read as JSON, its op code, and for a validation request (op 13) the
// signed answer. The receiver makes them on its verify pool (see receiver.h), so that its I/O
// thread only reads requests, queues them and writes the answers.
//
// Threads: any; a check uses only what it is given. Nothing throws.

#include <string>
#include <string_view>

#include "gateway/webhook/signature.h"

namespace ruda::gateway::webhook {

struct CallbackVerdict {
  enum class Kind {
    kBadSignature,          // missing, malformed or wrong: answered 401
    kNotJson,               // signed, but the body is no JSON: 400
    kUnknownOp,             // signed, but its "op" names no op code of the platform (detail)
    kIncompleteValidation,  // op 13 without plain_token or event_ts: 400
    kValidation,            // op 13, detail the answer to send
    kDispatch,              // op 0, detail its event id ("" when it has none)
    kOther,                 // any other op code of the platform: acknowledged, nothing more
  };
  Kind kind = Kind::kBadSignature;
  std::string detail;
};

CallbackVerdict CheckCallback(const SigningKey& key, std::string_view timestamp,
                              std::string_view body, std::string_view signature_hex);

}  // namespace ruda::gateway::webhook
