// Load tool: signed callbacks per second through the WebHook receiver, verified, queued and
// relayed to one relay client. Senders use keep-alive connections and bodies signed before the
// clock starts (the receiver verifies every request in full; signing is the platform's cost, not
// ours). Each body has its own event id, as the platform's do: a repeated id is relayed once.
// With a port, the same load goes to another receiver on 127.0.0.1 instead (a Node peer, see
// webhook_peer.js), timed until the last answer came.
//
//   bench_webhook [callbacks=20000] [senders=4] [peer port]

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gateway/webhook/receiver.h"
#include "gateway/webhook/signature.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace ruda::gateway::webhook;

// Arguments are positional: the callback count, the sender count, then an optional peer port; a
// missing argument takes its default.
int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int senders = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string appid = "102000001";
  const std::string secret = "bench-secret-0123456789";

  // A port of 0 (the default) starts a receiver in this process; any other port leaves receiver
  // null, so no relay client connects and the run ends when the senders are done.
  const int peer_port = argc > 3 ? std::atoi(argv[3]) : 0;

  std::unique_ptr<Receiver> receiver;
  if (peer_port == 0) {
    ReceiverOptions options;
    // The queue limit is one more than the number of callbacks, so the whole run fits in the queue
    // even if the relay reader falls behind.
    options.queue_limit = static_cast<std::size_t>(total) + 1;
    options.bots = [&] { return std::vector<WebhookBot>{{appid, secret}}; };
    std::string error;
    receiver = Receiver::Start(std::move(options), &error);
    if (!receiver) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  // The conditional operator evaluates only the chosen branch, so receiver->port() is never called
  // when receiver is null in peer mode.
  const tcp::endpoint endpoint(
      asio::ip::make_address("127.0.0.1"),
      peer_port != 0 ? static_cast<std::uint16_t>(peer_port) : receiver->port());

  // One timestamp in whole seconds serves every callback; each signature covers it followed by the
  // body (see the SignHex call below).
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  const auto key = SigningKey::FromSecret(secret);
  struct Signed {
    std::string body, signature;
  };
  std::vector<Signed> callbacks;
  callbacks.reserve(static_cast<std::size_t>(total));
  const std::string frame = ruda::bench::GroupFrame();
  // This prefix is found in the frame, and the callback index plus a dash goes right after it. For
  // example, i = 7 makes the id start "GROUP_AT_MESSAGE_CREATE:7-", so no two bodies share an
  // event id.
  const std::string id_member = R"("id":"GROUP_AT_MESSAGE_CREATE:)";
  for (int i = 0; i < total; ++i) {
    std::string body = frame;
    body.insert(body.find(id_member) + id_member.size(), std::to_string(i) + "-");
    std::string signature = key->SignHex(timestamp + body);
    callbacks.push_back({std::move(body), std::move(signature)});
  }

  asio::io_context relay_io;
  websocket::stream<beast::tcp_stream> relay(relay_io);
  // The relay client connects before the clock starts, on "/ws/" followed by the secret, and only
  // when this process runs the receiver.
  if (receiver) {
    beast::get_lowest_layer(relay).connect(endpoint);
    relay.handshake("127.0.0.1", "/ws/" + secret);
  }

  // CPU samples of the threads named hook-io and hook-verify are taken before the clock starts;
  // the ones taken with true are reported as time the I/O thread waited for a CPU.
  const auto io_at_start = ruda::bench::NamedThreadsCpuNs("hook-io");
  const auto io_waits_at_start = ruda::bench::NamedThreadsCpuNs("hook-io", true);
  const auto verify_at_start = ruda::bench::NamedThreadsCpuNs("hook-verify");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      asio::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(endpoint);
      beast::flat_buffer buffer;
      // Sender s takes callbacks s, s+senders, s+2·senders and so on. With 20000 callbacks and 4
      // senders, each sends 5000. Every request waits for its answer on the same keep-alive
      // stream, and any status other than 200 aborts the run.
      for (int i = s; i < total; i += senders) {
        http::request<http::string_body> request{http::verb::post, "/", 11};
        request.set(http::field::host, "127.0.0.1");
        request.set("X-Bot-Appid", appid);
        request.set("X-Signature-Timestamp", timestamp);
        request.set("X-Signature-Ed25519", callbacks[i].signature);
        request.body() = callbacks[i].body;
        request.prepare_payload();
        http::write(stream, request);
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        if (response.result_int() != 200) std::abort();
      }
    });
  }
  beast::flat_buffer buffer;
  // The main thread reads one relayed frame per callback, so the timing includes relaying the last
  // one. In peer mode this loop does not run.
  for (int received = 0; receiver && received < total; ++received) {
    relay.read(buffer);
    buffer.consume(buffer.size());
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!receiver) {
    std::printf("%d signed callbacks (%zu bytes) from %d senders answered by the peer on port "
                "%d in %.3f s: %.0f/s\n",
                total, frame.size(), senders, peer_port, seconds, total / seconds);
    return 0;
  }
  // Each figure is the change in the threads' CPU time in ns, divided by 1e3 and by the callback
  // count, giving microseconds per callback.
  const double io_us =
      ruda::bench::CpuSinceNs(io_at_start, ruda::bench::NamedThreadsCpuNs("hook-io")) / 1e3 / total;
  const double verify_us = ruda::bench::CpuSinceNs(verify_at_start,
                                                   ruda::bench::NamedThreadsCpuNs("hook-verify")) /
                           1e3 / total;
  const double io_wait_us = ruda::bench::CpuSinceNs(io_waits_at_start,
                                                    ruda::bench::NamedThreadsCpuNs("hook-io", true)) /
                           1e3 / total;
  std::printf(
      "%d signed callbacks (%zu bytes) from %d senders verified and relayed in %.3f s: "
      "%.0f/s\n"
      "  receiver CPU per callback: %.1f us (I/O thread %.1f, verify pool %.1f); the I/O thread "
      "waited %.1f us for a CPU\n",
      total, frame.size(), senders, seconds, total / seconds, io_us + verify_us, io_us, verify_us,
      io_wait_us);
  return 0;
}
