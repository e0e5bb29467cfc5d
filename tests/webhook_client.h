#pragma once

// The platform's side of a WebHook callback for the receiver tests: a signed POST to a port on
// 127.0.0.1 (free_port.h gives a port for a receiver whose address must be known before it starts).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "free_port.h"
#include "gateway/webhook/signature.h"

namespace ruda::test_support {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection; throws when the connection or the exchange fails.
inline HttpAnswer PostTo(std::uint16_t port, const std::string& body, const HeaderList& headers,
                         boost::beast::http::verb verb = boost::beast::http::verb::post) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{verb, "/qqbot", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::user_agent, "QQBot-Callback");
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {static_cast<int>(response.result_int()), response.body()};
}

// The headers of a callback for appid signed with secret's key at timestamp (Unix seconds).
inline HeaderList SignedHeaders(const std::string& appid, std::string_view secret,
                                std::int64_t timestamp, const std::string& body) {
  const std::string ts = std::to_string(timestamp);
  const auto key = gateway::webhook::SigningKey::FromSecret(secret);
  return {{"X-Bot-Appid", appid},
          {"X-Signature-Timestamp", ts},
          {"X-Signature-Ed25519", key->SignHex(ts + body)}};
}

// A callback for appid signed with secret's key now; status 0 when no answer came (connection
// refused or broken).
inline HttpAnswer PostSigned(std::uint16_t port, const std::string& appid,
                             const std::string& secret, const std::string& body) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  try {
    return PostTo(port, body, SignedHeaders(appid, secret, now, body));
  } catch (const boost::system::system_error&) {
    return {};
  }
}

}  // namespace ruda::test_support
