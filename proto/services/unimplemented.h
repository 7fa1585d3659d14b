#pragma once
// The status with which a default server answers an RPC that no
// implementation overrides.

#include <string_view>

#include <grpcpp/support/status.h>

namespace pontrel::proto::services {

// Unimplemented, "method <name> not implemented". grpc++'s generated bases
// answer with an empty text; peers and logs expect this one.
grpc::Status MethodNotImplemented(std::string_view method);

}  // namespace pontrel::proto::services
