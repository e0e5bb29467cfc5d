#pragma once

// The OneBot tests' side of a WebSocket: blocking frame reads and writes with a time-out.

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <string_view>

#include "support/json.h"

namespace ruda::onebot::test_frames {

using Socket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The next text frame as a document (no root after 5 s without one).
inline support::JsonDocument Read(Socket& ws) {
  support::JsonDocument doc;
  boost::beast::flat_buffer buffer;
  boost::beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
  boost::beast::error_code ec;
  ws.read(buffer, ec);
  if (!ec) doc.Parse(boost::beast::buffers_to_string(buffer.data()));
  return doc;
}

// The next frame that is no heartbeat.
inline support::JsonDocument ReadSkippingHeartbeats(Socket& ws) {
  for (;;) {
    support::JsonDocument doc = Read(ws);
    if (!doc.HasRoot() || doc.GetText("meta_event_type") != "heartbeat") return doc;
  }
}

inline void Write(Socket& ws, std::string_view text) {
  boost::beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
  ws.write(boost::asio::buffer(text));
}

}  // namespace ruda::onebot::test_frames
