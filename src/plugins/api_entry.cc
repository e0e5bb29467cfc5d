#include "plugins/api_entry.h"

#include <atomic>

#include "plugins/plugin_host.h"
#include "support/text.h"

namespace ruda::plugins {
namespace {

std::atomic<const PluginHost*> g_host{nullptr};

}  // namespace

void SetApiHost(const PluginHost* host) { g_host.store(host, std::memory_order_release); }

const PluginHost* ApiHost() { return g_host.load(std::memory_order_acquire); }

}  // namespace ruda::plugins

extern "C" const char* RudaPluginApi(const char* command) {
  // One result slot per calling thread: a result stays valid until that thread's next call,
  // whatever other threads do meanwhile.
  thread_local std::string result;
  try {
    result.clear();
    const ruda::plugins::PluginHost* host = ruda::plugins::ApiHost();
    if (host != nullptr) {
      const std::string utf8 =
          command != nullptr ? ruda::support::GbkToUtf8(command) : std::string();
      result = ruda::support::Utf8ToGbk(host->dispatcher().Dispatch(utf8),
                                        ruda::support::GbkFallback::kEscape);
    }
  } catch (...) {
    result.clear();
  }
  return result.c_str();
}
