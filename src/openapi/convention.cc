/*
 * Carries out OpenAPI requests for a bot and the send convention the plug-in commands share.
 * BotPerform appends the path to the OpenAPI setting and calls with the bot's appid and token;
 * BotRequest returns only the body. Send runs SendOnce and copies its result into context.outcome
 * when one is given. In bus mode SendOnce first passes a message post through PrepareBusSend,
 * which renumbers msg_seq and asks the shared limits for a grant; a refused send gets a made-up
 * limit answer instead of a request. An answer with an id is a success, counted and logged in
 * green; otherwise the bot's last error, a red log line and, for "too fast" codes, a shared
 * back-off follow.
 */
#include "openapi/convention.h"

#include "net/openapi_request.h"
#include "openapi/send_policy.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::openapi {
namespace {

// What a send refused by the shared limits answers, as the platform would.
constexpr std::string_view kLimitAnswer = R"({"code":22009,"message":"msg limit exceed"})";
// How long everyone holds back after the platform said "too fast".
constexpr std::chrono::seconds kBackOff{1};

// Codes read as "too fast": 22009 (also the code of a refused send's made-up answer), 20028, 429
// and the whole range 504000 to 504999.
bool TooFast(std::int32_t code) {
  return code == 22009 || code == 20028 || code == 429 || (code >= 504000 && code <= 504999);
}

// A bus-mode message send: its buckets and its body with the reply sequence.
struct BusSend {
  // Empty for sends the limits do not cover; channel is filled only for paths under channels/.
  bus::SendTarget target;
  std::string body;
  // Set only when the limits answered neither granted nor unavailable.
  bool refused = false;
};

BusSend PrepareBusSend(const Services& services, const CallContext& context, const SendSpec& spec) {
  BusSend send;
  send.body = spec.body;
  // Only method 1 to a path ending in /messages is limited; any other request keeps its body and
  // an empty target.
  if (spec.method != 1 || !spec.path.ends_with("/messages")) return send;
  constexpr std::string_view kChannels = "channels/";
  if (spec.path.starts_with(kChannels)) {
    // Example: "channels/123/messages" gives channel "123"; "dms/9/messages" leaves it empty.
    const std::string_view rest = std::string_view(spec.path).substr(kChannels.size());
    send.target.channel = std::string(rest.substr(0, rest.find('/')));
  }
  support::JsonDocument body;
  if (body.Parse(spec.body)) {
    send.target.msg_id = body.GetText("msg_id");
    // msg_seq is replaced only when the body already has both msg_id and a non-empty msg_seq; the
    // policy hands out the next number for that msg_id, so concurrent replies to one message get
    // distinct sequences.
    if (!send.target.msg_id.empty() && !body.GetText("msg_seq").empty()) {
      body.SetText("msg_seq", services.policy->NextReplySequence(send.target.msg_id));
      send.body = body.Serialize();
    }
  }
  SendPolicy& policy = *services.policy;
  const bus::Grant grant = policy.limits()->Acquire(send.target);
  // With the shared store unreachable the send goes ahead unlimited; the red line is written only
  // when FirstUnavailable says so, so an outage is not logged on every send.
  if (grant == bus::Grant::kUnavailable) {
    if (policy.FirstUnavailable()) {
      services.run_log.Log({.event = "插件",
                            .content = "共享发送限额暂不可用（Redis 无法连接），照常发送",
                            .colour = log::kRed,
                            .receiver = "-",
                            .nickname = context.plugin_name,
                            .sender = "-"});
    }
    return send;
  }
  // Any answer from the store is reported, so the policy can tell a later outage apart.
  policy.Available();
  if (grant == bus::Grant::kGranted) return send;
  // Any other grant refuses: kExhausted means the message's passive replies reached
  // kRepliesPerMessage, otherwise no quota came within wait_bound.
  send.refused = true;
  services.run_log.Log({.event = "插件",
                        .content = grant == bus::Grant::kExhausted
                                       ? "发送被共享限额拒绝：消息 " + send.target.msg_id +
                                             " 的被动回复已达 " +
                                             std::to_string(bus::kRepliesPerMessage) + " 条"
                                       : "发送被共享限额拒绝：等待 " +
                                             std::to_string(policy.limits()->wait_bound().count()) +
                                             " 毫秒后仍无发送额度",
                        .colour = log::kRed,
                        .receiver = "-",
                        .nickname = context.plugin_name,
                        .sender = "-"});
  return send;
}

}  // namespace

std::string_view BoolText(bool value) { return value ? "真" : "假"; }

// Example: title "X" with one argument ("a:", "1") gives "↑调用X\r\n[ 双击查看详细 ]\r\na:1".
std::string DebugText(std::string_view title, const std::vector<Argument>& arguments) {
  std::string text = "↑调用";
  text += title;
  text += "\r\n[ 双击查看详细 ]";
  for (const auto& [label, value] : arguments) {
    text += "\r\n";
    text += label;
    text += value;
  }
  return text;
}

namespace {

net::HttpResponse BotPerform(const Services& services, const accounts::BotRecord& bot,
                             std::string_view path, int method, std::string body,
                             std::string headers) {
  net::OpenApiCredentials credentials{bot.appid, bot.Text(accounts::BotText::kToken)};
  // The path is appended as it is, so any slash between it and the address comes from the setting.
  std::string url = services.settings.GetRecent(support::SettingId::kOpenApi);
  url += path;
  return net::OpenApiPerform(credentials, std::move(url), method, std::move(body),
                             std::move(headers),
                             services.settings.GetRecent(support::SettingId::kCaFile));
}

// Why the platform did not take a send: its code and message, else why no answer came.
std::string RefusalReason(const net::HttpResponse& answer, const support::JsonDocument& response) {
  // Order of preference: a transport error, then code with message, the message alone, and last
  // the host and HTTP status with an excerpt of the body.
  if (!answer.error.empty()) return net::FailureText(answer);
  const std::string code = response.GetText("code");
  const std::string message = response.GetText("message");
  if (!code.empty()) return message.empty() ? "code " + code : "code " + code + "：" + message;
  if (!message.empty()) return message;
  std::string reason = answer.host + " 回答 HTTP " + std::to_string(answer.status);
  if (!answer.body.empty()) reason += "：" + support::Excerpt(answer.body);
  return reason;
}

}  // namespace

std::string BotRequest(const Services& services, const accounts::BotRecord& bot,
                       std::string_view path, int method, std::string body, std::string headers) {
  return BotPerform(services, bot, path, method, std::move(body), std::move(headers)).body;
}

std::string EndpointAddress(const Services& services, support::SettingId endpoint) {
  std::string address = services.settings.GetRecent(endpoint);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

net::HttpRequest OutsideRequest(const Services& services, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.ca_file = services.settings.GetRecent(support::SettingId::kCaFile);
  return request;
}

namespace {

// One send as the convention describes it (see Send).
SendResult SendOnce(const Services& services, const CallContext& context, const SendSpec& spec) {
  SendResult result;
  // Without a bot the default result (not ok, empty texts) comes back and nothing is sent or
  // logged.
  if (!context.bot) return result;
  const bool bus_mode = services.policy != nullptr && services.policy->bus_mode();
  BusSend bus_send;
  if (bus_mode) bus_send = PrepareBusSend(services, context, spec);
  net::HttpResponse answer;
  if (bus_send.refused) {
    answer.body = kLimitAnswer;
  } else {
    // In bus mode the possibly renumbered body is the one sent.
    answer = BotPerform(services, *context.bot, spec.path, spec.method,
                        bus_mode ? std::move(bus_send.body) : spec.body, spec.headers);
  }
  const std::string& body = answer.body;
  result.response = support::ResponseText(body);

  // Success is judged on the body as the platform sent it: the response text conversion turns a
  // raw line feed between tokens into the two characters \n, which would make a well-formed
  // answer unparseable.
  support::JsonDocument response;
  response.Parse(body, support::ParseMode::kDecode);
  const std::string id = response.GetText("id");
  if (!id.empty()) {
    BumpSent(*context.bot);
    // The receiver column is spec.receiver, or, when receiver_member is set, that member read from
    // the answer, such as guild_id.
    services.run_log.Log({.event = spec.label,
                          .content = "发送成功->" + id,
                          .colour = log::kGreen,
                          .receiver = spec.receiver_member.empty()
                                          ? spec.receiver
                                          : response.GetText(spec.receiver_member),
                          .nickname = context.plugin_name,
                          .sender = "-"});
    result.ok = true;
    result.text = id;
    return result;
  }

  // Only a real answer triggers a back-off; the made-up 22009 of a refused send does not, so a
  // refusal cannot prolong itself.
  if (bus_mode && !bus_send.refused && TooFast(response.GetInt("code"))) {
    services.policy->limits()->BackOff(bus_send.target, kBackOff);
  }
  // The answer as the document read it, written again: a page that is not JSON (a proxy's 502)
  // parses to nothing and so adds nothing.
  std::string detail = support::BeautifyJson(response.Serialize());
  // With failure_tail, the failure arguments follow the answer one per line.
  if (spec.failure_tail) {
    detail += "\r\n";
    for (std::size_t i = 0; i < spec.failure_arguments.size(); ++i) {
      if (i > 0) detail += "\r\n";
      detail += spec.failure_arguments[i];
    }
  }
  const std::string reason = RefusalReason(answer, response);
  // The bot record keeps the failure title with its reason for the status view.
  context.bot->SetText(accounts::BotText::kLastError,
                       support::WithReason(spec.failure_title, reason));
  log::LogLine line{"插件",
                    spec.failure_title + "\r\n[ 双击查看详细错误 ]\r\n" + detail,
                    log::kRed,
                    "-",
                    context.plugin_name,
                    "-"};
  // A terminal has nothing to double-click: it is told why in words.
  line.console = support::WithReason(spec.failure_title, reason) + "\r\n" + detail;
  services.run_log.Log(std::move(line));
  // On failure the text is the platform's "message", empty when the answer had none.
  result.text = response.GetText("message");
  return result;
}
}  // namespace

SendResult Send(const Services& services, const CallContext& context, const SendSpec& spec) {
  SendResult result = SendOnce(services, context, spec);
  // The caller's outcome slot gets a copy, so it always holds the last send made with this
  // context.
  if (context.outcome != nullptr) *context.outcome = result;
  return result;
}

void LogApiCall(log::RunLog& run_log, std::string_view plugin_name, std::string_view label) {
  run_log.Log({.event = "插件调用",
               .content = "Api->" + std::string(label),
               .colour = log::kMagenta,
               .receiver = "-",
               .nickname = std::string(plugin_name),
               .sender = "-"});
}

// A plain counter with no ordering needs, hence relaxed.
void BumpSent(accounts::BotRecord& bot) { bot.sent.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ruda::openapi
