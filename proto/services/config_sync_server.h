#pragma once
// Server side of the hub-spoke service pontrel.ConfigurationSyncService.
//
// An implementation derives from UnimplementedConfigurationSyncServiceServer
// and overrides the RPCs it serves; every other RPC answers Unimplemented,
// "method <RPC> not implemented" (a SubscribeToChanges stream ends at once
// with that status). The generated stubs are the client side:
// ConfigurationSyncServiceClient is safe for concurrent calls.

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/server_builder.h>

#include "proto/config_sync.grpc.pb.h"

namespace pontrel::proto::services {

using ConfigurationSyncServiceServer = ::pontrel::ConfigurationSyncService::Service;
using ConfigurationSyncServiceClient = ::pontrel::ConfigurationSyncService::StubInterface;

class UnimplementedConfigurationSyncServiceServer : public ConfigurationSyncServiceServer {
 public:
  grpc::Status RegisterEdge(grpc::ServerContext* context,
                            const ::pontrel::EdgeRegistrationRequest* request,
                            ::pontrel::EdgeRegistrationResponse* response) override;
  grpc::Status GetFullConfiguration(grpc::ServerContext* context,
                                    const ::pontrel::ConfigurationRequest* request,
                                    ::pontrel::ConfigurationSnapshot* response) override;
  grpc::Status SubscribeToChanges(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<::pontrel::ControlMessage, ::pontrel::EdgeMessage>* stream) override;
  grpc::Status SendHeartbeat(grpc::ServerContext* context,
                             const ::pontrel::HeartbeatRequest* request,
                             ::pontrel::HeartbeatResponse* response) override;
  grpc::Status UnregisterEdge(grpc::ServerContext* context,
                              const ::pontrel::EdgeUnregistrationRequest* request,
                              ::google::protobuf::Empty* response) override;
  grpc::Status ValidateToken(grpc::ServerContext* context,
                             const ::pontrel::TokenValidationRequest* request,
                             ::pontrel::TokenValidationResponse* response) override;
  grpc::Status SendAnalyticsPulse(grpc::ServerContext* context,
                                  const ::pontrel::AnalyticsPulse* request,
                                  ::pontrel::AnalyticsPulseResponse* response) override;
  grpc::Status SendPluginControlBatch(grpc::ServerContext* context,
                                      const ::pontrel::PluginControlBatch* request,
                                      ::pontrel::PluginControlBatchResponse* response) override;

  // Marker that registration calls, so only implementations built on this
  // default server can be registered.
  void MustEmbedUnimplementedConfigurationSyncServiceServer() const {}
};

// Registers `impl` on the server being built. `impl` must outlive the
// server; call before BuildAndStart.
void RegisterConfigurationSyncServiceServer(grpc::ServerBuilder& builder,
                                            UnimplementedConfigurationSyncServiceServer& impl);

// A client over one connection; it holds nothing but the channel.
std::unique_ptr<ConfigurationSyncServiceClient> NewConfigurationSyncServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel);

}  // namespace pontrel::proto::services
