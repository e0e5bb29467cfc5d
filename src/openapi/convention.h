#pragma once

// What every OpenAPI command made for a plug-in shares: the authorised request for a bot, the
// Debug text, the success and failure lines of the message-sending convention, the API call line
// of the query commands, and the send counter.
//
// Any thread. Nothing here holds a lock across the request.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/bot_table.h"
#include "log/run_log.h"
#include "net/http_request.h"
#include "support/file_reach.h"
#include "support/settings.h"

namespace ruda::openapi {

// Who is calling: given by the dispatcher, so this layer never reads the plug-in registry.
struct SendResult;
struct CallContext {
  std::string plugin_name;  // "name" of the calling plug-in, for log lines
  accounts::BotPtr bot;     // the account the call is made for
  // The files the call may read and delete on the plug-in's behalf; null for an in-process
  // plug-in (any file, as given). Owned by the caller, alive for the call.
  const support::FileReach* reach = nullptr;
  // When set, every send made for this call stores its result here (the last one wins), so a
  // caller that needs more than the command's result text (success apart from the answer's text)
  // gets it without a second way of sending.
  SendResult* outcome = nullptr;
};

class SendPolicy;

// The process services the commands use. All must outlive every call.
struct Services {
  const support::Settings& settings;
  log::RunLog& run_log;
  // Bus mode: reply sequences and shared send limits (see send_policy.h); null or off outside it.
  SendPolicy* policy = nullptr;
};

// One labelled argument of a Debug text or a failure line; labels end in "：".
using Argument = std::pair<std::string, std::string>;

// "↑调用" + title, "[ 双击查看详细 ]", then one "label value" line per argument; lines joined by CR
// LF.
std::string DebugText(std::string_view title, const std::vector<Argument>& arguments);
// The text a boolean argument shows: "真" or "假".
std::string_view BoolText(bool value);

// The OpenAPI request for the context's bot: the path is appended to the "openapi" endpoint, the
// token and AppID are read from the record now. The endpoint and CA settings, here and below, are
// read as Settings::GetRecent reads them (no look at the file on every request). Returns the raw
// response body (UTF-8).
std::string BotRequest(const Services& services, const accounts::BotRecord& bot,
                       std::string_view path, int method, std::string body = {},
                       std::string headers = "Content-Type:application/json");

// An endpoint of the "endpoints" settings without its trailing slashes, so that a path can follow
// it; "" when it is not set.
std::string EndpointAddress(const Services& services, support::SettingId endpoint);
// A request to a service outside the platform (a file's address, the nickname or image-hosting
// service): the given address, the default headers, the extra CA bundle of the settings, and
// never the bot's credentials.
net::HttpRequest OutsideRequest(const Services& services, std::string url);

// One sending command, described as data by its family.
struct SendSpec {
  std::string label;  // operation label: the success line's event
  std::string path;   // below the OpenAPI base, e.g. "v2/groups/<id>/messages"
  int method = 1;     // POST
  std::string body;   // UTF-8 request body
  std::string headers = "Content-Type:application/json";
  std::string receiver;  // target id shown on the success line
  // When set, the success line shows this member of the response as its receiver instead.
  std::string receiver_member;
  std::string failure_title;                   // begins and ends with "×"
  std::vector<std::string> failure_arguments;  // appended to the failure line, one per line
  // false: the failure line ends with the answer (no line break, no arguments).
  bool failure_tail = true;
};

struct SendResult {
  bool ok = false;
  // The response "id" on success, else its "message" (empty when it has none). UTF-8.
  std::string text;
  // The response passed through the response text conversion (for commands that return it).
  std::string response;
};

// The message-sending convention after the command's Debug line (which the family writes before
// any upload or fetch): request, success judged on the response parsed as UTF-8 JSON (member "id"
// non-empty), then the green success line and the send counter, or the red failure line, which
// shows the answer parsed, written again and indented (an answer that is not JSON shows nothing).
// In bus mode a reply's "msg_seq" is its index among the replies to its message, and the send first
// takes its tokens of the shared buckets: when they stay empty past the wait bound it fails (with
// the platform's "msg limit exceed" answer) without a request, and an answer of the platform's that
// it is sending too fast holds the buckets for every host.
SendResult Send(const Services& services, const CallContext& context, const SendSpec& spec);

// The query commands' line: event "插件调用", "Api->" + label, magenta.
void LogApiCall(log::RunLog& run_log, std::string_view plugin_name, std::string_view label);

// Adds one to the bot's sent-message counter.
void BumpSent(accounts::BotRecord& bot);

}  // namespace ruda::openapi
