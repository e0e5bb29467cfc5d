/*
 * Converts between OneBot action frames and calls. ParseActionFrame keeps the request's echo as
 * raw JSON, and ResponseJson later splices it unchanged into the answer.
 */
#include "onebot/action_frame.h"

namespace ruda::onebot {

std::optional<ActionCall> ParseActionFrame(std::string_view text, std::string& error,
                                           std::string& echo) {
  // Cleared first, so an early failure leaves no echo from an earlier frame in the caller's
  // string.
  echo.clear();
  ActionCall call;
  support::JsonDocument frame;
  // Testing the first character of the serialised form turns away arrays, strings and numbers that
  // parse as JSON.
  if (!frame.Parse(text) || frame.Serialize().front() != '{') {
    error = "the request is not a JSON object";
    return std::nullopt;
  }
  echo = frame.Serialize("echo");
  const std::string action = frame.Serialize("action");
  if (action.empty() || action.front() != '"' || frame.GetText("action").empty()) {
    error = "the request names no action";
    return std::nullopt;
  }
  call.action = frame.GetText("action");
  const std::string params = frame.Serialize("params");
  // A missing params and an explicit null both give an empty object.
  if (params.empty() || params == "null") {
    call.params.Reset();
  } else if (params.front() != '{' || !call.params.Parse(params)) {
    error = "the params of " + call.action + " are not an object";
    return std::nullopt;
  }
  call.echo = echo;
  return call;
}

std::string ResponseJson(const ActionResult& result, std::string_view echo) {
  std::string out = R"({"status":)";
  out += result.retcode == kRetcodeOk      ? R"("ok")"
         : result.retcode == kRetcodeAsync ? R"("async")"
                                           : R"("failed")";
  out += R"(,"retcode":)";
  out += std::to_string(result.retcode);
  out += R"(,"data":)";
  // An empty data string is written as null so that the frame stays valid JSON.
  out += result.data.empty() ? "null" : result.data;
  if (!result.message.empty()) {
    out += R"(,"message":)";
    support::AppendJsonString(result.message, out);
  }
  if (!echo.empty()) {
    out += R"(,"echo":)";
    out += echo;
  }
  out += '}';
  return out;
}

}  // namespace ruda::onebot
