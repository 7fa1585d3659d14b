/*
 * Supplies the fallback answer for each RPC of the configuration sync service, along with the
 * helpers that attach an implementation to a server and open a client. The fallbacks ignore their
 * arguments and hand their own RPC name to MethodNotImplemented, whose status goes straight back
 * to the caller. The methods are virtual, so a derived class replaces just the ones it serves and
 * gRPC dispatches to those instead.
 */
#include "proto/services/config_sync_server.h"

#include "proto/services/unimplemented.h"

namespace pontrel::proto::services {

grpc::Status UnimplementedConfigurationSyncServiceServer::RegisterEdge(
    grpc::ServerContext*, const ::pontrel::EdgeRegistrationRequest*,
    ::pontrel::EdgeRegistrationResponse*) {
  // The literal is what clients see in the error text, and the compiler does not tie it to the
  // function name, so a renamed RPC needs both changed.
  return MethodNotImplemented("RegisterEdge");
}

grpc::Status UnimplementedConfigurationSyncServiceServer::GetFullConfiguration(
    grpc::ServerContext*, const ::pontrel::ConfigurationRequest*,
    ::pontrel::ConfigurationSnapshot*) {
  return MethodNotImplemented("GetFullConfiguration");
}

grpc::Status UnimplementedConfigurationSyncServiceServer::SubscribeToChanges(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<::pontrel::ControlMessage, ::pontrel::EdgeMessage>*) {
  // Returning without touching the stream is enough to end it, because a synchronous handler's
  // return finishes the call with the returned status.
  return MethodNotImplemented("SubscribeToChanges");
}

grpc::Status UnimplementedConfigurationSyncServiceServer::SendHeartbeat(
    grpc::ServerContext*, const ::pontrel::HeartbeatRequest*, ::pontrel::HeartbeatResponse*) {
  return MethodNotImplemented("SendHeartbeat");
}

grpc::Status UnimplementedConfigurationSyncServiceServer::UnregisterEdge(
    grpc::ServerContext*, const ::pontrel::EdgeUnregistrationRequest*, ::google::protobuf::Empty*) {
  return MethodNotImplemented("UnregisterEdge");
}

grpc::Status UnimplementedConfigurationSyncServiceServer::ValidateToken(
    grpc::ServerContext*, const ::pontrel::TokenValidationRequest*,
    ::pontrel::TokenValidationResponse*) {
  return MethodNotImplemented("ValidateToken");
}

grpc::Status UnimplementedConfigurationSyncServiceServer::SendAnalyticsPulse(
    grpc::ServerContext*, const ::pontrel::AnalyticsPulse*, ::pontrel::AnalyticsPulseResponse*) {
  return MethodNotImplemented("SendAnalyticsPulse");
}

grpc::Status UnimplementedConfigurationSyncServiceServer::SendPluginControlBatch(
    grpc::ServerContext*, const ::pontrel::PluginControlBatch*,
    ::pontrel::PluginControlBatchResponse*) {
  return MethodNotImplemented("SendPluginControlBatch");
}

void RegisterConfigurationSyncServiceServer(grpc::ServerBuilder& builder,
                                            UnimplementedConfigurationSyncServiceServer& impl) {
  impl.MustEmbedUnimplementedConfigurationSyncServiceServer();
  // The builder takes the address and no ownership, so the caller keeps `impl` alive.
  builder.RegisterService(&impl);
}

std::unique_ptr<ConfigurationSyncServiceClient> NewConfigurationSyncServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  // NewStub returns the concrete stub, which converts here to the interface type. The caller owns
  // the result, and the stub shares ownership of the channel.
  return ::pontrel::ConfigurationSyncService::NewStub(channel);
}

}  // namespace pontrel::proto::services
