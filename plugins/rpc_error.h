#pragma once
// The error text of a failed plugin call, as the management API and the
// logs show it: "rpc error: code = <Name> desc = <message>".

#include "platform/base/error.h"

namespace grpc {
class Status;
}

namespace pontrel::plugins {

Error PluginRpcError(const grpc::Status& status);

}  // namespace pontrel::plugins
