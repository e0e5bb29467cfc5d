/*
 * Sends one signed callback synchronously over a fresh Boost.Beast connection and returns the HTTP
 * status and body of the reply. Any connect, write or read error gives back the default answer
 * instead. The signature covers the timestamp text followed by the body, and the same timestamp
 * goes out as a header.
 */
#pragma once

// The platform's side of a WebHook callback: a body signed with the bot's secret, POSTed to a
// receiver on 127.0.0.1.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>

#include "gateway/webhook/signature.h"

namespace ruda::testing {

// A default-constructed value is what PostSigned returns on any error.
struct CallbackAnswer {
  int status = 0;  // 0: no answer (connection refused or broken)
  std::string body;
};

inline CallbackAnswer PostSigned(std::uint16_t port, const std::string& appid,
                                 const std::string& secret, const std::string& body) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  // Whole seconds of the system clock as decimal text; computed once, since the signed data and
  // the header must carry the same string.
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  const auto key = gateway::webhook::SigningKey::FromSecret(secret);
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  // 11 is Beast's encoding of HTTP/1.1.
  http::request<http::string_body> request{http::verb::post, "/qqbot", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::user_agent, "QQBot-Callback");
  request.set("X-Bot-Appid", appid);
  request.set("X-Signature-Timestamp", timestamp);
  // The signed data is the timestamp immediately followed by the raw body, with no separator, so
  // the body must not change after this line.
  request.set("X-Signature-Ed25519", key->SignHex(timestamp + body));
  request.body() = body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // A connection closed without a response also ends here with status 0.
  http::read(stream, buffer, response, ec);
  if (ec) return {};
  return CallbackAnswer{static_cast<int>(response.result_int()), response.body()};
}

}  // namespace ruda::testing
