/*
 * Provides the default behaviour of the management service that plugins call: each RPC reports
 * itself as unimplemented, and a registration helper adds an implementation to a server builder.
 * gRPC decodes the request and makes a virtual call, which lands here when the derived class has
 * no override. The bodies read no request, fill no response and keep no state, so concurrent calls
 * do not affect each other.
 */
#include "proto/services/plugin_management_server.h"

#include "proto/services/unimplemented.h"

namespace pontrel::proto::services {

grpc::Status UnimplementedPontrelManagementServiceServer::ListLLMs(
    grpc::ServerContext*, const ::pontrel_management::ListLLMsRequest*,
    ::pontrel_management::ListLLMsResponse*) {
  // The name passed in ends up in the status text, so it has to be spelled as the RPC is; a copied
  // body with the old name would still compile.
  return MethodNotImplemented("ListLLMs");
}

grpc::Status UnimplementedPontrelManagementServiceServer::GetLLM(
    grpc::ServerContext*, const ::pontrel_management::GetLLMRequest*,
    ::pontrel_management::GetLLMResponse*) {
  return MethodNotImplemented("GetLLM");
}

grpc::Status UnimplementedPontrelManagementServiceServer::ListApps(
    grpc::ServerContext*, const ::pontrel_management::ListAppsRequest*,
    ::pontrel_management::ListAppsResponse*) {
  return MethodNotImplemented("ListApps");
}

grpc::Status UnimplementedPontrelManagementServiceServer::GetApp(
    grpc::ServerContext*, const ::pontrel_management::GetAppRequest*,
    ::pontrel_management::GetAppResponse*) {
  return MethodNotImplemented("GetApp");
}

grpc::Status UnimplementedPontrelManagementServiceServer::StoreApp(
    grpc::ServerContext*, const ::pontrel_management::StoreAppRequest*,
    ::pontrel_management::StoreAppResponse*) {
  // Nothing is stored, and the caller learns this from the failed status.
  return MethodNotImplemented("StoreApp");
}

grpc::Status UnimplementedPontrelManagementServiceServer::GetBudgetStatus(
    grpc::ServerContext*, const ::pontrel_management::GetBudgetStatusRequest*,
    ::pontrel_management::GetBudgetStatusResponse*) {
  return MethodNotImplemented("GetBudgetStatus");
}

grpc::Status UnimplementedPontrelManagementServiceServer::ListModelPrices(
    grpc::ServerContext*, const ::pontrel_management::ListModelPricesRequest*,
    ::pontrel_management::ListModelPricesResponse*) {
  return MethodNotImplemented("ListModelPrices");
}

grpc::Status UnimplementedPontrelManagementServiceServer::GetModelPrice(
    grpc::ServerContext*, const ::pontrel_management::GetModelPriceRequest*,
    ::pontrel_management::GetModelPriceResponse*) {
  return MethodNotImplemented("GetModelPrice");
}

grpc::Status UnimplementedPontrelManagementServiceServer::ValidateCredential(
    grpc::ServerContext*, const ::pontrel_management::ValidateCredentialRequest*,
    ::pontrel_management::ValidateCredentialResponse*) {
  // With a status other than OK, gRPC sends no response message. The caller has to check the
  // status first, since an untouched response object says nothing about the credential.
  return MethodNotImplemented("ValidateCredential");
}

grpc::Status UnimplementedPontrelManagementServiceServer::WritePluginKV(
    grpc::ServerContext*, const ::pontrel_management::WritePluginKVRequest*,
    ::pontrel_management::WritePluginKVResponse*) {
  return MethodNotImplemented("WritePluginKV");
}

grpc::Status UnimplementedPontrelManagementServiceServer::ReadPluginKV(
    grpc::ServerContext*, const ::pontrel_management::ReadPluginKVRequest*,
    ::pontrel_management::ReadPluginKVResponse*) {
  // A failed status keeps an unserved read distinct from a successful one that returns an empty
  // response.
  return MethodNotImplemented("ReadPluginKV");
}

grpc::Status UnimplementedPontrelManagementServiceServer::DeletePluginKV(
    grpc::ServerContext*, const ::pontrel_management::DeletePluginKVRequest*,
    ::pontrel_management::DeletePluginKVResponse*) {
  return MethodNotImplemented("DeletePluginKV");
}

grpc::Status UnimplementedPontrelManagementServiceServer::QueueControlPayload(
    grpc::ServerContext*, const ::pontrel_management::QueueControlPayloadRequest*,
    ::pontrel_management::QueueControlPayloadResponse*) {
  return MethodNotImplemented("QueueControlPayload");
}

// Takes the default server type rather than the generated Service, so a class derived directly
// from the generated one does not compile here.
void RegisterPontrelManagementServiceServer(grpc::ServerBuilder& builder,
                                            UnimplementedPontrelManagementServiceServer& impl) {
  impl.MustEmbedUnimplementedPontrelManagementServiceServer();
  // The builder records a pointer to `impl`, so one object handles this service's calls for the
  // server's whole life.
  builder.RegisterService(&impl);
}

}  // namespace pontrel::proto::services
