/*
 * Builds the UNIMPLEMENTED status, naming the method, for RPCs that have no implementation.
 */
#include "proto/services/unimplemented.h"

#include <string>

namespace pontrel::proto::services {

grpc::Status MethodNotImplemented(std::string_view method) {
  std::string text;
  // 23 is the fixed text: 7 characters for "method " and 16 for " not implemented".
  text.reserve(method.size() + 23);
  text.append("method ").append(method).append(" not implemented");
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::move(text));
}

}  // namespace pontrel::proto::services
