// Load tool: signed callbacks per second through WebHook receivers → Redis → consuming hosts'
// bus consumers (decode and plug-ins left out: their cost is measured by bench_e2e), the CPU per
// event of each stage (receiver I/O and verify threads, publishers, consumers, Redis), and the
// failover time: how long entries a dead member held wait before a survivor delivers them.
// Starts its own redis-server on a free loopback port.
//
//   bench_bus [callbacks=20000] [receivers=1] [hosts=1] [senders=4] [claim_idle_ms=1000]
//
// One receiver is bounded by its I/O thread and the cores its checks get (Ed25519 is most of the
// CPU of an event); `bench_bus 40000 4 1 64` loads the bus the way several receivers would.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bus/consumer.h"
#include "gateway/webhook/bus_sink.h"
#include "gateway/webhook/receiver.h"
#include "gateway/webhook/signature.h"
#include "redis_server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace ruda;

namespace {

// The one app id every receiver accepts, every sender puts in X-Bot-Appid and every consumer
// reads; kSecret both signs the callbacks here and is handed to each receiver to check them.
const std::string kAppId = "102000002";
const std::string kSecret = "bench-secret-bus-0123456789";

// A callback body and the hex signature of timestamp plus body, made before the clock starts so
// signing stays out of the measured rate.
struct Signed {
  std::string body, signature;
};

// The platform's side: keep-alive connections, each callback with its own event id.
void Send(const std::vector<Signed>& callbacks, const std::string& timestamp,
          const std::vector<std::uint16_t>& ports, int senders) {
  // Sender s takes callbacks s, s+senders, s+2·senders… over one connection to receiver s mod
  // receivers; with 4 senders and 2 receivers, senders 0 and 2 share the first port.
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      asio::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ports[s % ports.size()]));
      beast::flat_buffer buffer;
      // Each request is written and its answer read before the next, so a connection has one
      // callback in flight and the senders count bounds the total.
      for (std::size_t i = s; i < callbacks.size(); i += senders) {
        http::request<http::string_body> request{http::verb::post, "/", 11};
        request.set(http::field::host, "127.0.0.1");
        request.set("X-Bot-Appid", kAppId);
        request.set("X-Signature-Timestamp", timestamp);
        request.set("X-Signature-Ed25519", callbacks[i].signature);
        request.body() = callbacks[i].body;
        request.prepare_payload();
        http::write(stream, request);
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        // Any answer but the op 12 acknowledgement aborts the tool, so a rejected signature can
        // never pass for throughput.
        if (response.body() != R"({"op":12,"d":0})") std::abort();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// User and system time of a whole process (to the clock tick).
long ProcessCpuNs(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char text[1024] = {};
  const std::size_t size = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  // The fields after the command name (which may hold spaces) in parentheses.
  const char* rest = std::strrchr(text, ')');
  // A process that is gone or a stat without the closing parenthesis reads as zero CPU.
  if (size == 0 || rest == nullptr) return 0;
  unsigned long user = 0, system = 0;
  // Starting at the state field, eleven fields (state, ppid, pgrp, session, tty, tpgid, flags and
  // four fault counts) are skipped to reach utime and stime.
  if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                  &system) != 2) {
    return 0;
  }
  // Clock ticks to ns: at 100 ticks per second one tick is 10,000,000 ns, so 250 ticks give 2.5 s;
  // nothing finer than a tick is seen.
  return static_cast<long>((user + system) * (1'000'000'000L / ::sysconf(_SC_CLK_TCK)));
}

}  // namespace

int main(int argc, char** argv) {
  // Positional arguments in the usage line's order; an absent one keeps its default.
  const int total = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int receivers = argc > 2 ? std::atoi(argv[2]) : 1;
  const int hosts = argc > 3 ? std::atoi(argv[3]) : 1;
  const int senders = argc > 4 ? std::atoi(argv[4]) : 4;
  const int claim_idle_ms = argc > 5 ? std::atoi(argv[5]) : 1000;
  if (!test_support::RedisAvailable()) {
    std::fprintf(stderr, "redis-server is not installed\n");
    return 1;
  }
  test_support::RedisServer redis;
  bus::BusOptions bus_options;
  bus_options.address = redis.address("bench");
  // The same value is printed beside the failover time measured below.
  bus_options.claim_idle = std::chrono::milliseconds(claim_idle_ms);

  std::vector<std::unique_ptr<gateway::webhook::Receiver>> receiver_list;
  std::vector<std::uint16_t> ports;
  // All receivers publish into the same bus; their ports are kept in start order for Send's round
  // robin.
  for (int r = 0; r < receivers; ++r) {
    gateway::webhook::ReceiverOptions options;
    options.bots = [] { return std::vector<gateway::webhook::WebhookBot>{{kAppId, kSecret}}; };
    options.sink = gateway::webhook::MakeBusSink(bus::PublisherOptions{.bus = bus_options});
    std::string error;
    receiver_list.push_back(gateway::webhook::Receiver::Start(std::move(options), &error));
    // Start returns null and fills error when the receiver cannot start.
    if (!receiver_list.back()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    ports.push_back(receiver_list.back()->port());
  }

  // One timestamp for all callbacks, as each signature covers timestamp followed by body.
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  const auto key = gateway::webhook::SigningKey::FromSecret(kSecret);
  std::vector<Signed> callbacks;
  const std::string frame = bench::GroupFrame();
  const std::string id_member = R"("id":"GROUP_AT_MESSAGE_CREATE:)";
  for (int i = 0; i < total; ++i) {
    std::string body = frame;
    // Inserting the index and a dash after the event id's prefix gives each callback its own id,
    // e.g. callback 7's id begins "GROUP_AT_MESSAGE_CREATE:7-6f1c"; the top-level id is the first
    // match in the frame.
    body.insert(body.find(id_member) + id_member.size(), std::to_string(i) + "-");
    callbacks.push_back({body, key->SignHex(timestamp + body)});
  }

  std::atomic<int> consumed{0};
  std::vector<std::unique_ptr<bus::Consumer>> consumers;
  for (int h = 0; h < hosts; ++h) {
    bus::ConsumerOptions options;
    options.bus = bus_options;
    options.name = "bench-" + std::to_string(h);
    options.appids = [] { return std::vector<std::string>{kAppId}; };
    // Each batch is acknowledged at once and counted; consumers[h] is read inside the callback, so
    // every consumer is constructed before any is started.
    options.deliver = [&, h](std::vector<bus::Entry>&& entries) {
      consumers[h]->Ack(entries);
      consumed.fetch_add(static_cast<int>(entries.size()));
    };
    consumers.push_back(std::make_unique<bus::Consumer>(std::move(options)));
  }
  for (auto& consumer : consumers) consumer->Start();

  // Thread-name prefixes of the stages; each is read before sending and again after, a thread born
  // in between counting from zero.
  const char* const stages[] = {"hook-io", "hook-verify", "bus-publish", "bus-consume"};
  std::vector<std::map<long, long>> cpu_at_start;
  for (const char* stage : stages) cpu_at_start.push_back(bench::NamedThreadsCpuNs(stage));
  const long redis_at_start = ProcessCpuNs(redis.pid());
  const auto start = Clock::now();
  Send(callbacks, timestamp, ports, senders);
  const double sent_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  while (consumed.load() < total) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Unlike sent_seconds, this includes the wait until every event was consumed.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "%d signed callbacks (%zu bytes), %d receiver(s) -> Redis -> %d host(s), %d senders: "
      "acknowledged in %.3f s (%.0f/s), consumed and acknowledged in %.3f s: %.0f events/s\n",
      total, frame.size(), receivers, hosts, senders, sent_seconds, total / sent_seconds, seconds,
      total / seconds);
  std::printf("  CPU per event:");
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    // Per event in µs: 40,000,000 ns of hook-verify over 20000 callbacks gives 2.0 µs.
    const long ns = bench::CpuSinceNs(cpu_at_start[i], bench::NamedThreadsCpuNs(stages[i]));
    std::printf(" %s %.1f us,", stages[i], ns / 1e3 / total);
  }
  std::printf(" redis-server %.1f us\n", (ProcessCpuNs(redis.pid()) - redis_at_start) / 1e3 / total);

  // Failover: a member takes a batch and dies without acknowledging; a survivor delivers it.
  for (auto& consumer : consumers) consumer->Stop();
  // With the steady consumers stopped, the dying member is the only reader when the batch arrives.
  std::atomic<bool> dead_took{false};
  std::atomic<long long> recovered_at_ns{0};
  std::atomic<int> recovered{0};
  const int batch = 100;
  bus::ConsumerOptions dying;
  dying.bus = bus_options;
  dying.name = "dying";
  dying.appids = [] { return std::vector<std::string>{kAppId}; };
  // It never acknowledges, so whatever it takes stays pending under its name.
  dying.deliver = [&](std::vector<bus::Entry>&&) { dead_took = true; };
  auto dead = std::make_unique<bus::Consumer>(std::move(dying));
  dead->Start();
  // Only the size of the first 100 is reused: each body gets an "f"-prefixed id, e.g.
  // "GROUP_AT_MESSAGE_CREATE:f3-", differing from the ids sent before, and is signed anew.
  std::vector<Signed> more(callbacks.begin(), callbacks.begin() + batch);
  for (int i = 0; i < batch; ++i) {
    more[i].body = frame;
    more[i].body.insert(more[i].body.find(id_member) + id_member.size(),
                        "f" + std::to_string(i) + "-");
    more[i].signature = key->SignHex(timestamp + more[i].body);
  }
  Send(more, timestamp, ports, 1);
  while (!dead_took.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Failover is measured from the moment the dying member first got entries.
  const auto died = Clock::now();
  dead->Stop(std::chrono::milliseconds(0));  // as good as SIGKILL: nothing acknowledged
  // Declared before its options so the deliver callback can capture it by reference; it is
  // assigned before Start.
  std::unique_ptr<bus::Consumer> survivor;
  bus::ConsumerOptions options;
  options.bus = bus_options;
  options.name = "survivor";
  options.appids = [] { return std::vector<std::string>{kAppId}; };
  options.deliver = [&](std::vector<bus::Entry>&& entries) {
    survivor->Ack(entries);
    // fetch_add returns the count before this batch, so adding the batch size gives the running
    // total; batches of 60 then 40 stamp the time on the second, when 100 is reached.
    if (recovered.fetch_add(static_cast<int>(entries.size())) + static_cast<int>(entries.size()) >=
        batch) {
      recovered_at_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
    }
  };
  survivor = std::make_unique<bus::Consumer>(std::move(options));
  survivor->Start();
  while (recovered_at_ns.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Both instants are steady-clock nanoseconds; the difference over 1e9 is seconds.
  const double failover =
      (recovered_at_ns.load() -
       std::chrono::duration_cast<std::chrono::nanoseconds>(died.time_since_epoch()).count()) /
      1e9;
  std::printf(
      "failover: %d entries of a dead member delivered by a survivor %.3f s after its "
      "death (claim idle %d ms)\n",
      batch, failover, claim_idle_ms);
  // The survivor stops before the receivers, and the dead member already stopped above.
  survivor->Stop();
  for (auto& receiver : receiver_list) receiver->Stop();
  return 0;
}
