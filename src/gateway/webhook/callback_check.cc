#include "gateway/webhook/callback_check.h"

#include <charconv>
#include <optional>

#include "gateway/protocol.h"
#include "support/json.h"

namespace ruda::gateway::webhook {
namespace {

using OpCode = GatewayOp;
using Kind = CallbackVerdict::Kind;

// The "op" written as a plain non-negative integer that names one of the platform's op codes;
// nullopt for a string ("0"), a fraction, a sign, a value out of range or an op code the
// platform does not have.
std::optional<OpCode> OpOf(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int value = -1;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  switch (static_cast<OpCode>(value)) {
    case OpCode::kDispatch:
    case OpCode::kHeartbeat:
    case OpCode::kIdentify:
    case OpCode::kResume:
    case OpCode::kReconnect:
    case OpCode::kInvalidSession:
    case OpCode::kHello:
    case OpCode::kHeartbeatAck:
    case OpCode::kCallbackAck:
    case OpCode::kValidation:
      return static_cast<OpCode>(value);
  }
  return std::nullopt;
}

}  // namespace

CallbackVerdict CheckCallback(const SigningKey& key, std::string_view timestamp,
                              std::string_view body, std::string_view signature_hex) {
  if (!key.Verify(timestamp, body, signature_hex)) return {Kind::kBadSignature, {}};
  support::JsonDocument document;
  if (!document.Parse(body, support::ParseMode::kRaw)) return {Kind::kNotJson, {}};
  std::string op_text = document.Serialize("op");
  const std::optional<OpCode> op = OpOf(op_text);
  if (!op) return {Kind::kUnknownOp, std::move(op_text)};
  switch (*op) {
    case OpCode::kDispatch:
      return {Kind::kDispatch, document.GetText("id")};
    case OpCode::kValidation:
      if (auto answer = ValidationAnswer(key, body)) return {Kind::kValidation, std::move(*answer)};
      return {Kind::kIncompleteValidation, {}};
    default:
      return {Kind::kOther, {}};
  }
}

}  // namespace ruda::gateway::webhook
