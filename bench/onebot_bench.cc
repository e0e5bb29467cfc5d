// The OneBot bridge under load, against its forward WebSocket server on 127.0.0.1:
//   1. CPU per event the bridge adds: the event as OneBot JSON (every event a new message id in
//      the id map, the group and user known) and its publication, on the caller's thread, and
//      what the server's I/O thread and the id map's writer spend on top; a client reads all.
//   2. Events per second to one client that reads (the queue never overflows: the publisher
//      waits while half a queue of events is published and not yet read).
//   3. Memory for a client that stops reading: resident size before and after EVENTS events.
// Allocations (operator new) are counted too: on the caller's thread, and on every other thread.
//
//   bench_onebot [EVENTS]        default 1000000

#include <time.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>

#include "accounts/bot_table.h"
#include "bench_support.h"
#include "gateway/frame_decoder.h"
#include "log/run_log.h"
#include "onebot/event_json.h"
#include "onebot/forward_server.h"
#include "onebot/id_map.h"
#include "support/settings.h"

namespace {

std::atomic<long> all_allocations{0};
thread_local long thread_allocations = 0;

}  // namespace

// Out of line, so that the compiler never pairs an inlined free with a new it saw.
__attribute__((noinline)) void* operator new(std::size_t size) {
  all_allocations.fetch_add(1, std::memory_order_relaxed);
  ++thread_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace ruda;

constexpr std::int64_t kSelf = 102000001;
constexpr std::size_t kQueueLimit = 10000;
constexpr long kChunk = 4000;

double Seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long RssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A client on its own thread: reads every frame and counts the message events; its own CPU time
// is kept apart from the bridge's.
class Reader {
 public:
  Reader(std::uint16_t port, bool reads) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", "/event");
    if (reads) thread_ = std::thread([this] { Run(); });
  }
  ~Reader() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    if (thread_.joinable()) thread_.join();
  }
  long received() const { return received_.load(std::memory_order_acquire); }
  double cpu() const { return cpu_.load(); }

 private:
  void Run() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      buffer.clear();
      ws_.read(buffer, ec);
      if (ec) break;
      const std::string_view text(static_cast<const char*>(buffer.data().data()),
                                  buffer.data().size());
      if (text.find(R"("post_type":"message")") != std::string_view::npos) {
        received_.fetch_add(1, std::memory_order_release);
        cpu_.store(Seconds(CLOCK_THREAD_CPUTIME_ID));
      }
    }
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  std::thread thread_;
  std::atomic<long> received_{0};
  std::atomic<double> cpu_{0};
};

std::uint64_t Dropped(const onebot::ForwardServer& server);

// The publisher waits while half a queue of events is on its way: published and not yet read,
// wherever they are (the server's hand-over to its I/O thread included, which the client's queue
// length does not show), so nothing overflows even when the I/O thread is starved.
void WaitWhileHalfFull(const Reader& reader, long published) {
  while (published - reader.received() >= static_cast<long>(kQueueLimit / 2)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Until the reader has count events, or the server dropped some (then they never come).
void WaitFor(const Reader& reader, const onebot::ForwardServer& server, long count) {
  while (reader.received() < count && Dropped(server) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::uint64_t Dropped(const onebot::ForwardServer& server) {
  std::uint64_t dropped = 0;
  for (const auto& client : server.Clients()) dropped += client.dropped;
  return dropped;
}

std::unique_ptr<onebot::ForwardServer> StartServer() {
  onebot::ForwardServerOptions options;
  options.queue_limit = kQueueLimit;
  onebot::TransportHooks hooks;
  hooks.bots = [] { return std::vector<std::int64_t>{kSelf}; };
  auto server = std::make_unique<onebot::ForwardServer>(options, hooks);
  std::string error;
  if (!server->Start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::max(kChunk, std::strtol(argv[1], nullptr, 10)) : 1000000;
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "bench_onebot_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  fs::create_directories(dir / "main");
  const long rss_start = RssKb();
  {
    support::Settings settings(dir / "main" / "setting.ini");
    log::RunLog run_log(dir, settings);
    const accounts::BotRecord bot{"102000001", "secret", accounts::kDomainPublic,
                                  accounts::kKindWebSocket};
    std::string error;
    auto ids = onebot::IdMap::Open(onebot::IdMap::FileFor(dir / "main", "102000001"), error);
    if (!ids) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const onebot::BotContext context{kSelf, ids.get(), onebot::MessageFormat::kString, ""};
    gateway::LoadFrameTables();

    // The id map alone: new message numbers; then texts it still holds in memory (the newest),
    // and texts only its file holds (the oldest, long out of the cache).
    {
      constexpr long kProbe = 100000, kSome = 10000;
      std::vector<std::string> texts;
      for (long i = 0; i < kProbe; ++i) texts.push_back("ROBOT1.0_probe" + std::to_string(i) + "!");
      const auto per_number = [&](long from, long to) {
        const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
        for (long i = from; i < to; ++i) ids->Number(onebot::IdKind::kMessage, texts[i]);
        return (Seconds(CLOCK_THREAD_CPUTIME_ID) - start) / static_cast<double>(to - from) * 1e6;
      };
      const double fresh = per_number(0, kProbe);
      ids->Flush();
      const double cached = per_number(kProbe - kSome, kProbe);
      const double stored = per_number(0, kSome);
      std::printf("id map (caller's CPU): a new message number %.2f us, one in memory %.2f us, "
                  "one only in the file %.2f us\n",
                  fresh, cached, stored);
    }

    // 1. CPU per event.
    const std::string base = bench::GroupFrame();
    const std::size_t id_at = base.find("ROBOT1.0_") + 9;
    std::string sample;
    {
      auto server = StartServer();
      Reader reader(server->port(), true);
      gateway::EventBatch batch;
      double caller = 0, mapping = 0;
      long caller_allocations = 0;
      const long all_before = all_allocations.load();
      long main_outside = 0;  // the main thread's allocations outside the bridge (decoding)
      std::vector<std::string> jsons;
      const double process_before = Seconds(CLOCK_PROCESS_CPUTIME_ID);
      double decoding = 0;
      for (long done = 0; done < events; done += kChunk) {
        const long outside_start = thread_allocations;
        const double decode_start = Seconds(CLOCK_THREAD_CPUTIME_ID);
        batch.Clear();
        for (long i = done; i < done + kChunk; ++i) {
          std::string frame = base;
          frame.insert(id_at, std::to_string(i) + "_");
          gateway::DecodeFrame(frame, bot, run_log, batch);
        }
        const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
        decoding += start - decode_start;
        const long caller_start = thread_allocations;
        main_outside += caller_start - outside_start;
        jsons.clear();
        for (std::size_t i = 0; i < batch.size(); ++i) {
          jsons.push_back(onebot::EventJson(batch[i], context, 1'800'000'000));
        }
        const double mapped = Seconds(CLOCK_THREAD_CPUTIME_ID);
        mapping += mapped - start;
        if (sample.empty()) sample = jsons[0];
        for (std::string& json : jsons) server->Publish(kSelf, std::move(json));
        caller += Seconds(CLOCK_THREAD_CPUTIME_ID) - start;
        caller_allocations += thread_allocations - caller_start;
        const long wait_start = thread_allocations;
        WaitWhileHalfFull(reader, done + kChunk);
        main_outside += thread_allocations - wait_start;
      }
      WaitFor(reader, *server, events);
      ids->Flush();
      const double process = Seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
      const double others = process - caller - decoding - reader.cpu();
      std::printf("events: %ld, %zu bytes of OneBot JSON each, dropped %llu\n", events,
                  sample.size(), static_cast<unsigned long long>(Dropped(*server)));
      std::printf("caller (id map + JSON + publish): %.2f us/event, of which id map + JSON %.2f\n",
                  caller / events * 1e6, mapping / events * 1e6);
      std::printf("I/O thread and id-map writer:     %.2f us/event\n", others / events * 1e6);
      std::printf("bridge in all:                    %.2f us/event\n",
                  (caller + others) / events * 1e6);
      const long others_allocations =
          all_allocations.load() - all_before - caller_allocations - main_outside;
      std::printf("allocations per event: caller %.2f, other threads %.2f\n",
                  static_cast<double>(caller_allocations) / events,
                  static_cast<double>(others_allocations) / events);
      std::printf("id map after the run: %lld message numbers handed out, last error \"%s\"\n",
                  static_cast<long long>(ids->Find(onebot::IdKind::kMessage,
                                                   batch[batch.size() - 1].msg_id)),
                  ids->LastError().c_str());
    }

    // 2. Events per second to a reading client.
    {
      auto server = StartServer();
      Reader reader(server->port(), true);
      const auto start = std::chrono::steady_clock::now();
      const double process_before = Seconds(CLOCK_PROCESS_CPUTIME_ID);
      const double caller_before = Seconds(CLOCK_THREAD_CPUTIME_ID);
      for (long done = 0; done < events; done += kChunk) {
        for (long i = 0; i < kChunk; ++i) server->Publish(kSelf, sample);
        WaitWhileHalfFull(reader, done + kChunk);
      }
      WaitFor(reader, *server, events);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double io = Seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before -
                        (Seconds(CLOCK_THREAD_CPUTIME_ID) - caller_before) - reader.cpu();
      std::printf("to one reading client: %.0f events/s (%.2f s), dropped %llu; "
                  "I/O thread %.2f us/event\n",
                  events / wall, wall, static_cast<unsigned long long>(Dropped(*server)),
                  io / events * 1e6);
    }

    // 3. A client that stops reading.
    {
      auto server = StartServer();
      Reader stuck(server->port(), false);
      const long before = RssKb();
      for (long i = 0; i < events; ++i) server->Publish(kSelf, sample);
      // The I/O thread has taken every event once the count stops moving.
      std::uint64_t dropped = Dropped(*server), last = dropped + 1;
      while (dropped != last) {
        last = dropped;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        dropped = Dropped(*server);
      }
      const long after = RssKb();
      std::size_t queued = 0;
      for (const auto& client : server->Clients()) queued += client.queued;
      std::printf("client that stops reading: RSS %ld KB before, %ld KB after %ld events "
                  "(+%ld KB); queued %zu, dropped %llu\n",
                  before, after, events, after - before, queued,
                  static_cast<unsigned long long>(dropped));
    }
  }
  std::printf("RSS at the start %ld KB, at the end %ld KB\n", rss_start, RssKb());
  fs::remove_all(dir);
  return 0;
}
