#pragma once

// The plug-in host: registry, lifecycle, delivery and dispatcher around one set of host
// services. The shell makes one at start-up and points the API entry at it.

#include "gateway/event.h"
#include "plugins/dispatcher.h"
#include "plugins/lane.h"
#include "plugins/lifecycle.h"
#include "plugins/registry.h"
#include "plugins/services.h"

namespace ruda::plugins {

class PluginHost {
 public:
  explicit PluginHost(HostServices services);
  // Clears the API entry's pointer when it points here.
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Makes this the host the API entry reaches. Before the plug-ins are loaded.
  void InstallApiEntry() const;

  // Event delivery for one decoded event: on an event-pool worker.
  int Deliver(const gateway::Event& event) const;

  const HostServices& services() const { return services_; }
  RegistryCell& registry() { return registry_; }
  const RegistryCell& registry() const { return registry_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  const Dispatcher& dispatcher() const { return dispatcher_; }
  Lifecycle& lifecycle() { return lifecycle_; }
  // The workers one plug-in may hold and when a running export counts as stuck.
  DeliveryLimits& limits() { return limits_; }
  const DeliveryLimits& limits() const { return limits_; }

 private:
  const HostServices services_;
  RegistryCell registry_;
  DeliveryLimits limits_;
  Dispatcher dispatcher_;
  Lifecycle lifecycle_;
};

}  // namespace ruda::plugins
