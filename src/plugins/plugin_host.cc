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
  if (ApiHost() == this) SetApiHost(nullptr);
}

void PluginHost::InstallApiEntry() const { SetApiHost(this); }

int PluginHost::Deliver(const gateway::Event& event) const {
  return DeliverEvent({registry_, services_.bots, limits_,
                       [this](std::string line) {
                         services_.run_log.Log("框架", std::move(line), log::kRed, "", "", "");
                       }},
                      event);
}

}  // namespace ruda::plugins
