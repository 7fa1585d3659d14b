#pragma once
// Server side of plugin_events.PluginEventService, through which plugins
// publish on and subscribe to a gateway node's event bus. The gateway builds
// no client of it.
//
// An implementation derives from UnimplementedPluginEventServiceServer and
// overrides the RPCs it serves; every other RPC answers Unimplemented,
// "method <RPC> not implemented" (Subscribe ends its stream at once, having
// sent nothing).

#include <grpcpp/server_builder.h>

#include "proto/plugin_events.grpc.pb.h"

namespace pontrel::proto::services {

using PluginEventServiceServer = ::plugin_events::PluginEventService::Service;

class UnimplementedPluginEventServiceServer : public PluginEventServiceServer {
 public:
  grpc::Status Publish(grpc::ServerContext* context, const ::plugin_events::PublishRequest* request,
                       ::plugin_events::PublishResponse* response) override;
  grpc::Status Subscribe(grpc::ServerContext* context,
                         const ::plugin_events::SubscribeRequest* request,
                         grpc::ServerWriter<::plugin_events::EventMessage>* writer) override;
  grpc::Status Unsubscribe(grpc::ServerContext* context,
                           const ::plugin_events::UnsubscribeRequest* request,
                           ::plugin_events::UnsubscribeResponse* response) override;

  // Marker that registration calls, so only implementations built on this
  // default server can be registered.
  void MustEmbedUnimplementedPluginEventServiceServer() const {}
};

// Registers `impl` on the server being built. `impl` must outlive the
// server; call before BuildAndStart.
void RegisterPluginEventServiceServer(grpc::ServerBuilder& builder,
                                      UnimplementedPluginEventServiceServer& impl);

}  // namespace pontrel::proto::services
