#pragma once

// The OneBot v11 bridge of a host: every bot of the bot table served to OneBot clients beside the
// Bee plug-ins. Each decoded event the host delivers is offered here too; the bridge maps it to
// OneBot JSON on a thread of its own (the id map may write to its SQLite file) and publishes it on
// every transport; the clients' actions run on the bridge's workers and send through the OpenAPI
// commands the plug-ins use.
//
// Offer never waits: events wait for mapping in a bounded queue, and when it is full the oldest
// goes (and is counted). One id map per bot, main/onebot_ids_<AppID>.db, opened on first use.
//
// Threads: Start and Stop from one owner thread; Offer, Clients and the counters from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "accounts/bot_table.h"
#include "gateway/event.h"
#include "onebot/event_json.h"
#include "onebot/transport.h"
#include "openapi/convention.h"
#include "support/pool.h"
#include "support/settings.h"

namespace ruda::onebot {

struct BridgeOptions {
  std::string listen_host;  // the forward server; "" when it is off
  std::uint16_t listen_port = 0;
  std::string access_token;
  std::vector<std::string> reverse;  // reverse WebSocket addresses
  std::vector<std::string> post;     // HTTP addresses events are posted to
  std::string secret;                // signs posted events
  std::chrono::milliseconds heartbeat{5000};
  MessageFormat format = MessageFormat::kString;
  std::size_t queue_limit = 10000;  // events waiting to be mapped

  bool enabled() const { return !listen_host.empty() || !reverse.empty() || !post.empty(); }
};

// The options of the settings section "onebot"; nullopt when the bridge is off, or (error set)
// when a value is unusable.
std::optional<BridgeOptions> BridgeOptionsFromSettings(const support::Settings& settings,
                                                       std::string& error);

// What the bridge uses of the host; everything must outlive it.
struct BridgeParts {
  const accounts::BotTable& bots;
  openapi::Services services;
  std::filesystem::path main_dir;  // the id maps and the scratch folder for media live here
  // A run-log line of the bridge (error: shown red).
  std::function<void(std::string line, bool error)> log;
  // Unix seconds now; the system clock when empty.
  std::function<std::int64_t()> now;
};

// One client of a transport, for the status view.
struct BridgeClient {
  std::string transport;  // "forward", …
  ClientInfo info;
};

class Bridge {
 public:
  Bridge(BridgeOptions options, BridgeParts parts);
  ~Bridge();  // Stop()
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Starts the mapping thread, the action workers and every transport the options name. A
  // transport that cannot start is logged (red) and left out; the others run. False when none
  // started.
  bool Start();
  // Ends the transports, then the workers and the mapping thread.
  void Stop();

  // A copy of the event waits for mapping. Any thread; never blocks.
  void Offer(const gateway::Event& event);

  std::vector<BridgeClient> Clients() const;
  std::size_t queued() const;
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Events mapped and published so far (tests wait on it).
  std::uint64_t published() const { return published_.load(std::memory_order_relaxed); }
  // The forward server's port once started; 0 without one.
  std::uint16_t forward_port() const { return forward_port_; }

 private:
  struct BotSlot;
  std::shared_ptr<BotSlot> SlotFor(const accounts::BotPtr& record);
  std::shared_ptr<BotSlot> SlotBySelfId(std::int64_t self_id);
  // Online: the bot's event connection is up; good: and the bridge runs.
  Status BotStatus(std::int64_t self_id) const;
  TransportHooks Hooks();
  void MapLoop();
  void Map(const gateway::Event& event);
  std::int64_t Now() const;

  const BridgeOptions options_;
  BridgeParts parts_;
  struct Named {
    std::string name;
    std::unique_ptr<Transport> transport;
  };
  // Filled in Start before the mapping thread starts and cleared in Stop after it ended, so that
  // thread reads it without the lock; Clients takes it.
  mutable std::mutex transports_lock_;
  std::vector<Named> transports_;
  std::uint16_t forward_port_ = 0;
  support::WorkerPool workers_;

  std::mutex slots_lock_;  // guards slots_; never held across a database call
  std::unordered_map<std::string, std::shared_ptr<BotSlot>> slots_;  // by AppID

  mutable std::mutex queue_lock_;
  std::condition_variable queue_wake_;
  std::deque<gateway::Event> queue_;
  bool stopping_ = false;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> published_{0};
  std::thread mapper_;
};

}  // namespace ruda::onebot
