#include "plugins/registry.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "support/json.h"

namespace ruda::plugins {

bool ExportGate::Enter() {
  // Counted in before the test: a Close that misses this call sees it running and waits for it.
  running.fetch_add(1);
  if (open.load()) return true;
  Leave();
  return false;
}

bool ExportGate::Close(std::chrono::steady_clock::time_point deadline) {
  open.store(false);
  // Rare and short (the calls already started): a poll keeps the delivery path free of any
  // notification.
  while (running.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const PluginEntry* Registry::Entry(std::size_t row) const {
  return row < rows.size() ? rows[row].entry.get() : nullptr;
}

std::string Registry::ToJson() const {
  support::JsonDocument plugins;
  plugins.Reset();
  plugins.SetJson("plugin", "[]");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string at = "plugin[" + std::to_string(i) + "]";
    const PluginEntry* entry = rows[i].entry.get();
    if (entry == nullptr) {
      plugins.SetJson(at, "null");
      continue;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(entry->module.handle);
    plugins.SetText(at + ".address", std::to_string(address));
    plugins.SetText(at + ".name", entry->name);
    plugins.SetText(at + ".ver", entry->ver);
    plugins.SetText(at + ".author", entry->author);
    plugins.SetText(at + ".text", entry->text);
    plugins.SetText(at + ".op", entry->enabled ? "启用" : "禁用");
    if (entry->reload >= 0) plugins.SetText(at + ".reload", std::to_string(entry->reload));
  }
  return plugins.Serialize();
}

namespace {

std::atomic<std::uint64_t> next_generation{1};

// The snapshot this thread loaded last, by the generation it had.
struct LoadedSnapshot {
  std::uint64_t generation = 0;
  std::weak_ptr<const Registry> snapshot;
};
thread_local LoadedSnapshot loaded;

}  // namespace

RegistryCell::RegistryCell()
    : current_(std::make_shared<const Registry>()), generation_(next_generation.fetch_add(1)) {}

RegistrySnapshot RegistryCell::Load() const {
  // Acquire: pairs with Store's release, so a Store that has returned is seen here.
  if (loaded.generation == generation_.load(std::memory_order_acquire)) {
    // Fails only when the cell has moved on and the snapshot is gone meanwhile.
    if (RegistrySnapshot snapshot = loaded.snapshot.lock()) return snapshot;
  }
  std::lock_guard lock(lock_);
  loaded.generation = generation_.load(std::memory_order_relaxed);
  loaded.snapshot = current_;
  return current_;
}

void RegistryCell::Store(RegistrySnapshot snapshot) {
  if (!snapshot) snapshot = std::make_shared<const Registry>();
  std::lock_guard lock(lock_);
  current_.swap(snapshot);
  generation_.store(next_generation.fetch_add(1), std::memory_order_release);
  // The old snapshot is released here, after the lock, when this was its last holder.
}

}  // namespace ruda::plugins
