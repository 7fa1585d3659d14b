#pragma once
// Server side of pontrel_management.PontrelManagementService, the service
// through which plugin processes call back into the gateway.
//
// An implementation derives from UnimplementedPontrelManagementServiceServer
// and overrides the RPCs it serves; every other RPC answers Unimplemented,
// "method <RPC> not implemented". Calls from every loaded plugin arrive
// concurrently, so overrides must be safe for concurrent calls.

#include <grpcpp/server_builder.h>

#include "pontrel/proto/pontrel_management/service.grpc.pb.h"

namespace pontrel::proto::services {

using PontrelManagementServiceServer = ::pontrel_management::PontrelManagementService::Service;

class UnimplementedPontrelManagementServiceServer : public PontrelManagementServiceServer {
 public:
  grpc::Status ListLLMs(grpc::ServerContext* context,
                        const ::pontrel_management::ListLLMsRequest* request,
                        ::pontrel_management::ListLLMsResponse* response) override;
  grpc::Status GetLLM(grpc::ServerContext* context,
                      const ::pontrel_management::GetLLMRequest* request,
                      ::pontrel_management::GetLLMResponse* response) override;
  grpc::Status ListApps(grpc::ServerContext* context,
                        const ::pontrel_management::ListAppsRequest* request,
                        ::pontrel_management::ListAppsResponse* response) override;
  grpc::Status GetApp(grpc::ServerContext* context,
                      const ::pontrel_management::GetAppRequest* request,
                      ::pontrel_management::GetAppResponse* response) override;
  grpc::Status StoreApp(grpc::ServerContext* context,
                        const ::pontrel_management::StoreAppRequest* request,
                        ::pontrel_management::StoreAppResponse* response) override;
  grpc::Status GetBudgetStatus(grpc::ServerContext* context,
                               const ::pontrel_management::GetBudgetStatusRequest* request,
                               ::pontrel_management::GetBudgetStatusResponse* response) override;
  grpc::Status ListModelPrices(grpc::ServerContext* context,
                               const ::pontrel_management::ListModelPricesRequest* request,
                               ::pontrel_management::ListModelPricesResponse* response) override;
  grpc::Status GetModelPrice(grpc::ServerContext* context,
                             const ::pontrel_management::GetModelPriceRequest* request,
                             ::pontrel_management::GetModelPriceResponse* response) override;
  grpc::Status ValidateCredential(
      grpc::ServerContext* context, const ::pontrel_management::ValidateCredentialRequest* request,
      ::pontrel_management::ValidateCredentialResponse* response) override;
  grpc::Status WritePluginKV(grpc::ServerContext* context,
                             const ::pontrel_management::WritePluginKVRequest* request,
                             ::pontrel_management::WritePluginKVResponse* response) override;
  grpc::Status ReadPluginKV(grpc::ServerContext* context,
                            const ::pontrel_management::ReadPluginKVRequest* request,
                            ::pontrel_management::ReadPluginKVResponse* response) override;
  grpc::Status DeletePluginKV(grpc::ServerContext* context,
                              const ::pontrel_management::DeletePluginKVRequest* request,
                              ::pontrel_management::DeletePluginKVResponse* response) override;
  grpc::Status QueueControlPayload(
      grpc::ServerContext* context, const ::pontrel_management::QueueControlPayloadRequest* request,
      ::pontrel_management::QueueControlPayloadResponse* response) override;

  // Marker that registration calls, so only implementations built on this
  // default server can be registered.
  void MustEmbedUnimplementedPontrelManagementServiceServer() const {}
};

// Registers `impl` on the server being built. `impl` must outlive the
// server; call before BuildAndStart.
void RegisterPontrelManagementServiceServer(grpc::ServerBuilder& builder,
                                            UnimplementedPontrelManagementServiceServer& impl);

}  // namespace pontrel::proto::services
