#include "plugins/registry.h"

#include <cstdint>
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

RegistryCell::RegistryCell() : current_(std::make_shared<const Registry>()) {}

RegistrySnapshot RegistryCell::Load() const {
  std::lock_guard lock(lock_);
  return current_;
}

void RegistryCell::Store(RegistrySnapshot snapshot) {
  if (!snapshot) snapshot = std::make_shared<const Registry>();
  std::lock_guard lock(lock_);
  current_.swap(snapshot);
  // The old snapshot is released here, after the lock, when this was its last holder.
}

}  // namespace ruda::plugins
