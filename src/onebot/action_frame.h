#pragma once

// The frames of OneBot actions: a request {"action":…,"params":{…},"echo":…} and its response
// {"status":…,"retcode":…,"data":…,"message":…,"echo":…}. Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace ruda::onebot {

// OneBot's return codes.
inline constexpr int kRetcodeOk = 0;
inline constexpr int kRetcodeAsync = 1;
inline constexpr int kRetcodeBadRequest = 1400;
inline constexpr int kRetcodeUnauthorized = 1401;
inline constexpr int kRetcodeForbidden = 1403;
inline constexpr int kRetcodeUnknownAction = 1404;
inline constexpr int kRetcodeMethodNotAllowed = 1405;
// The action gave no answer in time (the HTTP status 504 in the same scheme).
inline constexpr int kRetcodeNoAnswer = 1504;

struct ActionCall {
  std::int64_t self_id = 0;  // the bot the connection serves; 0 when it names none
  std::string action;
  support::JsonDocument params;  // an object (empty when the frame had none)
  std::string echo;              // the request's echo as JSON, "" when it had none
};

struct ActionResult {
  int retcode = kRetcodeUnknownAction;
  std::string data = "null";  // JSON
  std::string message;        // why it failed, for people
};

// A request frame as a call; nullopt when the text is not a JSON object with a text "action"
// (error says what is wrong; echo is still taken when it can be, so the answer can carry it).
std::optional<ActionCall> ParseActionFrame(std::string_view text, std::string& error,
                                           std::string& echo);
// The response frame: status "ok" for 0, "async" for 1, "failed" otherwise; echo when given.
std::string ResponseJson(const ActionResult& result, std::string_view echo);

}  // namespace ruda::onebot
