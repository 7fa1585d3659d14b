#pragma once
// PontrelPluginClient: the client of one plugin process, through which the
// gateway makes every call to it (the generated plugin.PluginService stub on
// the plugin's connection), and the set-up of the service broker through
// which the plugin calls back into the gateway.
//
// Holds no lock and no state besides the stub and the connection's broker;
// any number of threads may call RPCs at once. Lives as long as the loaded
// plugin that holds it.

#include <cstdint>
#include <memory>

#include "platform/base/error.h"
#include "proto/plugin.grpc.pb.h"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

namespace pontrel::platform::procplugin {
class Broker;
}

namespace pontrel::proto::services {
class UnimplementedPontrelManagementServiceServer;
}

namespace pontrel::plugins {

class PontrelPluginClient {
 public:
  // `broker` may be null (a connection without one); it must outlive this
  // client.
  PontrelPluginClient(std::shared_ptr<grpc::Channel> channel, platform::procplugin::Broker* broker);

  // Every RPC of plugin.PluginService, passed to the plugin unchanged.
  plugin::PluginService::Stub& Stub() { return *stub_; }

  // Reserves the broker's next ID and serves there, to this plugin only, the
  // management service (bound to `plugin_id`) and, when given, the plugin
  // event service. Returns the ID once the server listens; the plugin dials
  // it whenever it likes. Errors: "broker not available", "management
  // server not available", and the broker's own. The services must outlive
  // the plugin's connection.
  Result<uint32_t> SetupServiceBrokerWithEvents(
      std::shared_ptr<proto::services::UnimplementedPontrelManagementServiceServer> management,
      std::shared_ptr<grpc::Service> events, uint32_t plugin_id);

 private:
  std::unique_ptr<plugin::PluginService::Stub> stub_;
  platform::procplugin::Broker* broker_;
};

}  // namespace pontrel::plugins
