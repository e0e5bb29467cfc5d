#include "openapi/image_host.h"

#include <algorithm>

#include "openapi/message_parts.h"
#include "support/json.h"
#include "support/media_type.h"
#include "support/time_text.h"
#include "support/url.h"

namespace ruda::openapi {
namespace {

constexpr std::string_view kConfigurationPath = "/api/bee/imgupload/";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kUserAgent =
    "User-Agent:Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36 Edg/133.0.0.0";
constexpr std::string_view kJsonType = "Content-Type:application/json";

// The name and MIME type a file goes up under; empty when it may not go up.
struct Kind {
  std::string_view type;
  std::string_view mime;
};
Kind SniffKind(std::string_view bytes) {
  std::string_view type = support::ImageType(bytes);
  std::string_view mime = type.empty() ? kOctetStream : support::MimeType(type);
  if (mime.starts_with("image")) return {type, mime};
  // What is not known to be anything else is taken for a video.
  if (mime == kOctetStream) return {"mp4", "video/mp4"};
  return {};
}

// The upload host as the configuration names it: a host name or address with an optional port.
// Anything else (a path, credentials, a second address) would send the file somewhere the
// configuration did not name.
bool IsPlainHost(std::string_view domain) {
  return !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

struct UploadHost {
  std::string origin;   // "https://" + domain
  std::string headers;  // the lines every request to it carries
  bool proxy = true;
};

// Asks the configuration endpoint where uploads go; origin empty when it names no usable domain.
UploadHost Configuration(const Services& services, const std::string& endpoint) {
  support::JsonDocument answer;
  answer.Parse(
      net::Perform(OutsideRequest(services, endpoint + std::string(kConfigurationPath))).body);
  const std::string domain = answer.GetText("data.domain");
  UploadHost host;
  if (!IsPlainHost(domain)) return host;
  host.origin = "https://" + domain;
  host.headers = "Origin:" + host.origin + "\r\n" + std::string(kUserAgent);
  host.proxy = answer.GetText("data.proxy") != "false";
  return host;
}

// A request to the upload host; the answer parsed.
support::JsonDocument Call(const Services& services, const UploadHost& host, std::string_view path,
                           net::Method method, std::string body, std::string_view type_line) {
  net::HttpRequest request = OutsideRequest(services, host.origin + std::string(path));
  request.method = static_cast<int>(method);
  request.byte_body = std::move(body);
  request.headers = std::string(type_line) + "\r\n" + host.headers;
  support::JsonDocument answer;
  answer.Parse(net::Perform(request).body);
  return answer;
}

// The upload form: the file under its name and type, then how long the share lives (one day).
std::string UploadForm(std::string_view name, std::string_view mime, std::string_view bytes) {
  MultipartForm form(bytes.size());
  form.Add(R"(name="file"; filename=")" + std::string(name) + "\"", bytes, mime);
  form.Add(R"(name="expire_value")", "1");
  form.Add(R"(name="expire_style")", "day");
  return std::move(form).Finish();
}

// The endpoint of the hosting configuration; "" (and the red line) when it is not set.
std::string HostingEndpoint(const Services& services, std::string_view plugin_name) {
  std::string endpoint = EndpointAddress(services, support::SettingId::kImageHost);
  if (endpoint.empty()) {
    services.run_log.Log({.event = "插件",
                          .content = "×未设置图床服务地址（[endpoints] imagehost），文件未上传×",
                          .colour = log::kRed,
                          .receiver = "-",
                          .nickname = std::string(plugin_name),
                          .sender = "-"});
  }
  return endpoint;
}

std::string Host(const Services& services, const std::string& endpoint, std::string_view bytes) {
  const Kind kind = SniffKind(bytes);
  if (kind.mime.empty()) return {};
  const std::string name = support::UnixMillisText() + "." + std::string(kind.type);

  const UploadHost host = Configuration(services, endpoint);
  if (host.origin.empty()) return {};

  std::string upload_path = "/share/file/";
  net::Method upload_method = net::Method::kPost;
  if (host.proxy) {
    support::JsonDocument init;
    init.Reset();
    init.SetText("file_name", name);
    init.SetInt64("file_size", static_cast<int64_t>(bytes.size()));
    init.SetInt("expire_value", 1);
    init.SetText("expire_style", "day");
    const std::string upload_id = Call(services, host, "/presign/upload/init", net::Method::kPost,
                                       init.Serialize(), kJsonType)
                                      .GetText("detail.upload_id");
    if (upload_id.empty()) return {};
    upload_path = "/presign/upload/proxy/" + support::PercentEncode(upload_id);
    upload_method = net::Method::kPut;
  }
  const support::JsonDocument uploaded =
      Call(services, host, upload_path, upload_method, UploadForm(name, kind.mime, bytes),
           MultipartForm::kContentType);
  if (uploaded.GetText("code") != "200") return {};

  // The share is confirmed by its code before its address is handed out.
  support::JsonDocument select;
  select.Reset();
  select.SetText("code", uploaded.GetText("detail.code"));
  Call(services, host, "/share/select/", net::Method::kPost, select.Serialize(), kJsonType);

  // A path on the upload host; anything else would turn the address into another host's.
  const std::string path = uploaded.GetText("detail.text");
  if (!path.starts_with('/')) return {};
  return host.origin + path;
}

}  // namespace

std::string HostFile(const Services& services, const CallContext& context,
                     std::string_view source) {
  // Checked before the source is read, so that nothing is fetched for nothing.
  const std::string endpoint = HostingEndpoint(services, context.plugin_name);
  if (endpoint.empty()) return {};
  const std::optional<std::string> bytes = SourceBytes(services, context, source, false);
  if (!bytes) return {};
  return Host(services, endpoint, *bytes);
}

std::string HostBytes(const Services& services, std::string_view plugin_name,
                      std::string_view bytes) {
  const std::string endpoint = HostingEndpoint(services, plugin_name);
  if (endpoint.empty()) return {};
  return Host(services, endpoint, bytes);
}

}  // namespace ruda::openapi
