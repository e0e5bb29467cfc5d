// What OneBot clients and receivers send is hostile text: a request frame (forward and reverse
// WebSocket), a request target with its query and token (forward server), an address from the
// settings, and a receiver's answer to a posted event (quick operation). Each must read without a
// fault; what reads must hold together.
//
// The input is split at its first NUL: before it the text every reader gets, after it a second
// document (the posted event for the quick operation).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "onebot/access.h"
#include "onebot/action_frame.h"
#include "onebot/address.h"
#include "onebot/quick_operation.h"
#include "support/json.h"

namespace {

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = input.substr(0, input.find('\0'));
  const std::string_view second =
      text.size() < input.size() ? input.substr(text.size() + 1) : std::string_view();
  using namespace ruda::onebot;

  // A request frame: a call, or an answer that is still JSON.
  std::string error, echo;
  if (const auto call = ParseActionFrame(text, error, echo); call) {
    if (call->params.Serialize().front() != '{') Fail("a call's parameters are no object", input);
  } else {
    ruda::support::JsonDocument answer;
    if (!answer.Parse(ResponseJson({kRetcodeBadRequest, "null", error}, echo))) {
      Fail("the answer to a bad frame is no JSON", input);
    }
  }

  // A request target.
  CheckAccess("s3cret", text, text);
  RoleOf(text);
  for (const auto& [key, value] : QueryParameters(text)) {
    if (key.size() > text.size() || value.size() > text.size()) Fail("a parameter grew", input);
  }

  // An address.
  if (const auto address = ParseAddress(text, {"ws", "http"}, error); address) {
    if (address->host.empty() || address->port == 0 || address->target.empty() ||
        address->target.front() != '/') {
      Fail("an address read without host, port or path", input);
    }
  }

  // A receiver's answer to a posted event.
  ruda::support::JsonDocument operation, event;
  if (operation.Parse(text) && event.Parse(second)) {
    for (const ActionCall& call : QuickOperationCalls(event, operation, error)) {
      if (call.action.empty() || call.params.Serialize().front() != '{') {
        Fail("a quick operation gave a call without action or parameters", input);
      }
    }
  }
  return 0;
}
