/*
 * Answers the event service's RPCs with an "unimplemented" status unless a derived class overrides
 * them, and attaches such an implementation to a server builder. The status comes from
 * MethodNotImplemented, which receives the RPC's name.
 */
#include "proto/services/plugin_event_server.h"

#include "proto/services/unimplemented.h"

namespace pontrel::proto::services {

grpc::Status UnimplementedPluginEventServiceServer::Publish(grpc::ServerContext*,
                                                            const ::plugin_events::PublishRequest*,
                                                            ::plugin_events::PublishResponse*) {
  return MethodNotImplemented("Publish");
}

grpc::Status UnimplementedPluginEventServiceServer::Subscribe(
    grpc::ServerContext*, const ::plugin_events::SubscribeRequest*,
    grpc::ServerWriter<::plugin_events::EventMessage>*) {
  // The writer stays unused, so the client's first Read returns false and Finish delivers this
  // status.
  return MethodNotImplemented("Subscribe");
}

grpc::Status UnimplementedPluginEventServiceServer::Unsubscribe(
    grpc::ServerContext*, const ::plugin_events::UnsubscribeRequest*,
    ::plugin_events::UnsubscribeResponse*) {
  return MethodNotImplemented("Unsubscribe");
}

void RegisterPluginEventServiceServer(grpc::ServerBuilder& builder,
                                      UnimplementedPluginEventServiceServer& impl) {
  impl.MustEmbedUnimplementedPluginEventServiceServer();
  // Only the address is handed over; `impl` stays owned by the caller.
  builder.RegisterService(&impl);
}

}  // namespace pontrel::proto::services
