/*
 * Builds an authorised OpenAPI request on top of Perform. OpenApiPerform refuses credentials
 * holding control characters, then puts the two authorisation header lines ahead of the caller's
 * lines and sends the body as raw bytes with the OpenAPI time-out. OpenApiRequest returns only
 * that response's body.
 */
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
    // Casting to unsigned char keeps UTF-8 bytes of 0x80 and up from reading as negative, so only
    // bytes below 0x20 (CR and LF among them) and 0x7F count.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

std::string OpenApiRequest(const OpenApiCredentials& credentials, std::string url, int method,
                           std::string body, std::string headers, const std::string& ca_file,
                           const std::atomic<bool>* cancel) {
  return OpenApiPerform(credentials, std::move(url), method, std::move(body), std::move(headers),
                        ca_file, cancel)
      .body;
}

HttpResponse OpenApiPerform(const OpenApiCredentials& credentials, std::string url, int method,
                            std::string body, std::string headers, const std::string& ca_file,
                            const std::atomic<bool>* cancel) {
  // Built before the try so that the refusal and the catch both return an empty body with failure
  // kOther.
  HttpResponse refused;
  refused.failure = TransferError::kOther;
  try {
    if (HasControlCharacter(credentials.appid) || HasControlCharacter(credentials.token)) {
      // Never named: the text would carry the credential.
      refused.error = "AppID 或 AccessToken 含有控制字符，没有发送";
      return refused;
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
    return Perform(request);
  } catch (...) {
    refused.error = "out of memory";
    return refused;
  }
}

}  // namespace ruda::net
