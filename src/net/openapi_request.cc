#include "net/openapi_request.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "net/http_request.h"

namespace ruda::net {
namespace {

// Either would let a credential add header lines of its own.
bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

std::string OpenApiRequest(const OpenApiCredentials& credentials, std::string url, int method,
                           std::string body, std::string headers, const std::string& ca_file,
                           const std::atomic<bool>* cancel) {
  try {
    if (HasControlCharacter(credentials.appid) || HasControlCharacter(credentials.token)) {
      return {};
    }
    HttpRequest request;
    request.url = std::move(url);
    request.method = method;
    request.byte_body = std::move(body);
    request.headers = "Authorization:QQBot " + credentials.token +
                      "\r\nX-Union-Appid:" + credentials.appid + "\r\n" + headers;
    request.timeout_seconds = kOpenApiTimeoutSeconds;
    request.ca_file = ca_file;
    request.cancel = cancel;
    return Perform(request).body;
  } catch (...) {
    return {};
  }
}

}  // namespace ruda::net
