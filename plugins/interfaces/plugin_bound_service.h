#pragma once
// A service offered to plugins on their brokered connections that must know
// which plugin each connection belongs to. The plugin manager sets up one
// brokered server per loaded plugin; for a service that implements this
// interface it registers the instance BindToPlugin returns instead of the
// shared one, so that every call can be compared with the ID of the plugin
// whose connection carries it (a plugin cannot speak for another).

#include <cstdint>

namespace grpc {
class Service;
}

namespace pontrel::plugins::interfaces {

class PluginBoundService {
 public:
  virtual ~PluginBoundService() = default;

  // The service to register on the brokered server of plugin `plugin_id`.
  // It stays owned by the bound service and valid as long as that lives;
  // asking again for the same ID may return the same instance. Safe for
  // concurrent calls.
  virtual grpc::Service* BindToPlugin(uint32_t plugin_id) = 0;
};

}  // namespace pontrel::plugins::interfaces
