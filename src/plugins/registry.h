#pragma once

// The plug-in registry: every registered plug-in by its row in the plug-in list, as an immutable
// snapshot. Lifecycle commands build a new snapshot and replace the whole; event delivery and the
// API entry take the current one and never parse or lock per plug-in.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/lane.h"
#include "plugins/loader.h"

namespace ruda::plugins {

// Whether a plug-in's event exports may still start, and how many run now. Shared by the
// snapshots' copies of one entry, so a disable seen by no snapshot yet already holds.
struct ExportGate {
  std::atomic<bool> open{true};
  std::atomic<int> running{0};

  // Delivery: counts the call in; false (counting nothing) when the gate is closed.
  bool Enter();
  void Leave() { running.fetch_sub(1); }
  // Closes the gate and waits until no export runs or the deadline passes; true when none runs.
  // No export starts after Close has begun.
  bool Close(std::chrono::steady_clock::time_point deadline);
};

// One loaded plug-in. Immutable once published, except for its gate.
struct PluginEntry {
  Module module;
  std::shared_ptr<ExportGate> gate = std::make_shared<ExportGate>();
  // Its worker share, running calls and queued events; shared by the entry's copies.
  std::shared_ptr<DeliveryLane> lane = std::make_shared<DeliveryLane>();
  std::string name;  // from Bee_初始化 (UTF-8)
  std::string ver;
  std::string author;
  std::string text;
  bool enabled = false;  // "op": "启用" / "禁用"
  int reload = -1;       // reloads in this run under reload protection; -1 until the first
  // Loaded into a child process of its own (its section's "isolate" when it was loaded; for a
  // plug-in not loaded, how it would be).
  bool isolated = false;
  // Events handed to the plug-in in this run; shared by the entry's copies (enable, disable,
  // reload), so the count follows the plug-in rather than one snapshot.
  std::shared_ptr<std::atomic<std::uint64_t>> delivered =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct PluginRow {
  std::string section;                       // its section of main/plugin.ini
  std::shared_ptr<const PluginEntry> entry;  // null: the plug-in's file is missing
};

struct Registry {
  std::vector<PluginRow> rows;

  // The entry of a row; null for a missing plug-in or a row out of range.
  const PluginEntry* Entry(std::size_t row) const;
  // {"plugin":[{"address","name","ver","author","text","op"[,"reload"]} or null, ...]}: the
  // registry text plug-ins and tools know. UTF-8.
  std::string ToJson() const;
};

using RegistrySnapshot = std::shared_ptr<const Registry>;

// Holds the current snapshot. Any thread. Store takes a short lock to swap the pointer and gives
// the snapshot a new generation. Load, once per event on every event worker, takes no lock while
// the generation is the one its thread saw last: each thread remembers the last snapshot it
// loaded (weakly, so an old snapshot is never kept alive by it) with its generation.
class RegistryCell {
 public:
  RegistryCell();
  // Never null (an empty registry before the first load). A Load that begins after a Store has
  // returned gets that snapshot or a later one.
  RegistrySnapshot Load() const;
  void Store(RegistrySnapshot snapshot);

 private:
  mutable std::mutex lock_;
  RegistrySnapshot current_;
  // Names current_; changed under lock_. Drawn from a counter shared by every cell, so a value
  // never names another cell's snapshot.
  std::atomic<std::uint64_t> generation_;
};

}  // namespace ruda::plugins
