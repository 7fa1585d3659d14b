#include "plugins/pontrel_plugin_client.h"

#include <grpcpp/channel.h>
#include <grpcpp/server_builder.h>

#include "logger/logger.h"
#include "platform/procplugin/broker.h"
#include "proto/services/plugin_management_server.h"

namespace pontrel::plugins {

PontrelPluginClient::PontrelPluginClient(std::shared_ptr<grpc::Channel> channel,
                                         platform::procplugin::Broker* broker)
    : stub_(plugin::PluginService::NewStub(std::move(channel))), broker_(broker) {}

Result<uint32_t> PontrelPluginClient::SetupServiceBrokerWithEvents(
    std::shared_ptr<proto::services::UnimplementedPontrelManagementServiceServer> management,
    std::shared_ptr<grpc::Service> events, uint32_t plugin_id) {
  if (broker_ == nullptr) return Fail("broker not available");
  if (management == nullptr) return Fail("management server not available");
  uint32_t id = broker_->NextId();
  logger::Debug()
      .Int("broker_id", id)
      .Bool("has_event_server", events != nullptr)
      .Msg("Setting up long-lived brokered server for pontrel service API access");
  // Each plugin gets a server of its own. Whether a call's declared plugin
  // ID is `plugin_id` is for the management service to check; the default
  // one answers every call Unimplemented.
  (void)plugin_id;
  Status served = broker_->AcceptAndServe(id, [&](grpc::ServerBuilder& builder) {
    proto::services::RegisterPontrelManagementServiceServer(builder, *management);
    logger::Debug().Int("broker_id", id).Msg("Pontrel management services registered on brokered server");
    if (events) {
      builder.RegisterService(events.get());
      logger::Debug().Int("broker_id", id).Msg("Plugin event service registered on brokered server");
    } else {
      logger::Warn()
          .Int("broker_id", id)
          .Msg("No event server provided - plugins will NOT be able to subscribe to events");
    }
  });
  if (!served) return Fail(served.error());
  return id;
}

}  // namespace pontrel::plugins
