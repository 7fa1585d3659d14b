/*
 * Holds the stub for calls to a plugin and sets up the server through which the plugin calls back.
 * The set-up takes a broker ID, registers the services on the builder it receives and returns the
 * ID.
 */
#include "plugins/pontrel_plugin_client.h"

#include <grpcpp/channel.h>
#include <grpcpp/server_builder.h>

#include "logger/logger.h"
#include "platform/procplugin/broker.h"
#include "plugins/interfaces/plugin_bound_service.h"
#include "proto/services/plugin_management_server.h"

namespace pontrel::plugins {

PontrelPluginClient::PontrelPluginClient(std::shared_ptr<grpc::Channel> channel,
                                         platform::procplugin::Broker* broker)
    : stub_(plugin::PluginService::NewStub(std::move(channel))), broker_(broker) {}

Result<uint32_t> PontrelPluginClient::SetupServiceBrokerWithEvents(
    std::shared_ptr<proto::services::UnimplementedPontrelManagementServiceServer> management,
    std::shared_ptr<grpc::Service> events, uint32_t plugin_id) {
  // Both checks come before NextId, so a call refused here uses up no ID.
  if (broker_ == nullptr) return Fail("broker not available");
  if (management == nullptr) return Fail("management server not available");
  uint32_t id = broker_->NextId();
  logger::Debug()
      .Int("broker_id", id)
      .Bool("has_event_server", events != nullptr)
      .Msg("Setting up long-lived brokered server for pontrel service API access");
  // Each plugin gets a server of its own. A service that checks a call's
  // declared plugin ID gets the instance bound to `plugin_id` registered;
  // the default one answers every call Unimplemented.
  Status served = broker_->AcceptAndServe(id, [&](grpc::ServerBuilder& builder) {
    // The cast looks at the object's runtime type, as the declared type need not be a
    // PluginBoundService. Null selects the ordinary registration.
    if (auto* bound = dynamic_cast<interfaces::PluginBoundService*>(management.get())) {
      builder.RegisterService(bound->BindToPlugin(plugin_id));
    } else {
      proto::services::RegisterPontrelManagementServiceServer(builder, *management);
    }
    logger::Debug().Int("broker_id", id).Msg("Pontrel management services registered on brokered server");
    if (events) {
      auto* bound = dynamic_cast<interfaces::PluginBoundService*>(events.get());
      // The builder takes a plain pointer and no ownership, and this function's shared pointers
      // end with the call, so the caller must keep the services alive.
      builder.RegisterService(bound ? bound->BindToPlugin(plugin_id) : events.get());
      logger::Debug().Int("broker_id", id).Msg("Plugin event service registered on brokered server");
    } else {
      logger::Warn()
          .Int("broker_id", id)
          .Msg("No event server provided - plugins will NOT be able to subscribe to events");
    }
  });
  // The reserved ID is not handed out when serving failed.
  if (!served) return Fail(served.error());
  return id;
}

}  // namespace pontrel::plugins
