#pragma once

// The authorised call of the platform's OpenAPI for one bot.

#include <atomic>
#include <string>

#include "net/http_request.h"

namespace ruda::net {

// A bot's AppID and its current access token. The token is a secret: it goes into the
// Authorization header and nowhere else (never into a log line or an error text).
struct OpenApiCredentials {
  std::string appid;
  std::string token;
};

inline constexpr int kOpenApiTimeoutSeconds = 180;

// Sends "Authorization:QQBot <token>", "X-Union-Appid:<appid>", then the caller's header lines
// (the completed defaults after them), with `body` as the request body, following redirects,
// 180 s time-out. Returns the response body only; the status is not examined, callers judge
// the JSON. Empty on any transport failure, and without sending anything when the AppID or the
// token holds a line break or other control character.
// `cancel`, when set, ends the request early as HttpRequest::cancel does.
// Any thread; never throws.
std::string OpenApiRequest(const OpenApiCredentials& credentials, std::string url, int method,
                           std::string body, std::string headers = "Content-Type:application/json",
                           const std::string& ca_file = {},
                           const std::atomic<bool>* cancel = nullptr);
// The same request with the whole response, for a caller that reports why a call failed.
HttpResponse OpenApiPerform(const OpenApiCredentials& credentials, std::string url, int method,
                            std::string body, std::string headers = "Content-Type:application/json",
                            const std::string& ca_file = {},
                            const std::atomic<bool>* cancel = nullptr);

}  // namespace ruda::net
