#include "openapi/convention.h"

#include "net/openapi_request.h"
#include "support/json.h"
#include "support/text.h"

namespace ruda::openapi {

std::string_view BoolText(bool value) { return value ? "真" : "假"; }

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

std::string BotRequest(const Services& services, const accounts::BotRecord& bot,
                       std::string_view path, int method, std::string body, std::string headers) {
  net::OpenApiCredentials credentials{bot.appid, bot.Text(accounts::BotText::kToken)};
  std::string url = services.settings.Get("openapi", support::kEndpointSection);
  url += path;
  return net::OpenApiRequest(credentials, std::move(url), method, std::move(body),
                             std::move(headers),
                             services.settings.Get("ca_file", support::kEndpointSection));
}

std::string EndpointAddress(const Services& services, std::string_view key) {
  std::string address = services.settings.Get(key, support::kEndpointSection);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

net::HttpRequest OutsideRequest(const Services& services, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.ca_file = services.settings.Get("ca_file", support::kEndpointSection);
  return request;
}

SendResult Send(const Services& services, const CallContext& context, const SendSpec& spec) {
  if (!spec.debug_title.empty() && services.run_log.debug()) {
    services.run_log.Debug(DebugText(spec.debug_title, spec.debug_arguments));
  }

  SendResult result;
  if (!context.bot) return result;
  const std::string body =
      BotRequest(services, *context.bot, spec.path, spec.method, spec.body, spec.headers);
  result.response = support::ResponseText(body);

  // Success is judged on the body as the platform sent it: the response text conversion turns a
  // raw line feed between tokens into the two characters \n, which would make a well-formed
  // answer unparseable.
  support::JsonDocument response;
  response.Parse(body, support::ParseMode::kDecode);
  const std::string id = response.GetText("id");
  if (!id.empty()) {
    BumpSent(*context.bot);
    services.run_log.Log(
        spec.label, "发送成功->" + id, log::kGreen,
        spec.receiver_member.empty() ? spec.receiver : response.GetText(spec.receiver_member),
        context.plugin_name, "-");
    result.ok = true;
    result.text = id;
    return result;
  }

  std::string content = spec.failure_title;
  content += "\r\n[ 双击查看详细错误 ]\r\n";
  content += support::BeautifyJson(result.response);
  if (spec.failure_tail) {
    content += "\r\n";
    for (std::size_t i = 0; i < spec.failure_arguments.size(); ++i) {
      if (i > 0) content += "\r\n";
      content += spec.failure_arguments[i];
    }
  }
  services.run_log.Log("插件", std::move(content), log::kRed, "-", context.plugin_name, "-");
  result.text = response.GetText("message");
  return result;
}

void LogApiCall(log::RunLog& run_log, std::string_view plugin_name, std::string_view label) {
  run_log.Log("插件调用", "Api->" + std::string(label), log::kMagenta, "-",
              std::string(plugin_name), "-");
}

void BumpSent(accounts::BotRecord& bot) { bot.sent.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ruda::openapi
