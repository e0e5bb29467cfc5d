#include "plugins/plugin_host.h"

#include <utility>

#include "plugins/api_entry.h"
#include "plugins/delivery.h"

namespace ruda::plugins {

PluginHost::PluginHost(HostServices services)
    : services_(std::move(services)),
      dispatcher_(services_, registry_),
      lifecycle_(services_, registry_, limits_) {}

PluginHost::~PluginHost() {
  // The plug-ins go first: an isolated one's process ends here, while the lifecycle and the
  // limits its watch thread uses are still there.
  registry_.Store(std::make_shared<Registry>());
  if (ApiHost() == this) SetApiHost(nullptr);
}

void PluginHost::InstallApiEntry() const { SetApiHost(this); }

int PluginHost::Deliver(const gateway::Event& event) const {
  return DeliverEvent(
      {registry_, services_.bots, limits_,
       [this](std::string line) {
         services_.run_log.Log({.event = "框架", .content = std::move(line), .colour = log::kRed});
       }},
      event);
}

}  // namespace ruda::plugins
