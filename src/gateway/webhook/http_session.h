#pragma once

// One connection to the receiver, from the TLS handshake (when it has a certificate) to its
// close: requests are read one after another on it (keep-alive), each callback answered in turn.
//
// - POST (any path): a platform callback for the bot named by "X-Bot-Appid". Its timestamp and
//   signature are checked before anything else is read (see signature.h); a missing, malformed
//   or wrong one, an unknown AppID or a timestamp far from now is answered 401. The signature and
//   the body are checked on the verify pool (see callback_check.h); the connection waits for the
//   verdict, so its requests are still answered one after another, in order. A validation
//   request (op 13) is answered with its signature; a dispatch (op 0) goes to the publish sink
//   when there is one, else to the relay, and is then acknowledged; any other signed body is
//   acknowledged and nothing more, with a log line when its "op" is no op code of the platform.
// - Any other method: 405. A body that is not JSON: 400. A request too large or not HTTP ends
//   the connection with a log line; so does an idle or slow one, silently.
// - A WebSocket upgrade: the connection goes to the relay.
//
// Threads: the receiver's I/O thread; the checks on the verify pool's. Nothing throws.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "gateway/webhook/publish_sink.h"
#include "gateway/webhook/relay.h"
#include "gateway/webhook/shared_state.h"

namespace ruda::support {
class WorkerPool;
}

namespace ruda::gateway::webhook {

// What a session works with; each part outlives every session.
struct SessionParts {
  SharedState& state;
  Relay& relay;
  PublishSink* sink = nullptr;               // set: dispatches go here rather than to the relay
  support::WorkerPool* verify = nullptr;     // set: signatures are checked there, not inline
  boost::asio::ssl::context* tls = nullptr;  // set: the connection speaks TLS
};

// Serves the accepted connection on its own executor until it ends.
void StartHttpSession(boost::asio::ip::tcp::socket socket, const SessionParts& parts);

}  // namespace ruda::gateway::webhook
