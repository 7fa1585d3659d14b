#pragma once
// The response hook through which plugins see the proxy's answers. The
// server adds it to the proxy at every start, so the proxy buffers every
// whole answer and runs the end-of-stream step after every stream.
//
// This build has no plugin runtime: no LLM has response plugins, and
// every call passes the answer on unchanged (after its debug lines).

#include <memory>

#include "proxy/core/response_hooks.h"

namespace pontrel::internal::services {
class PluginManagerInterface;
}

namespace pontrel::internal::server {

std::shared_ptr<proxy::core::ResponseHook> NewGRPCResponsePluginAdapter(
    std::shared_ptr<services::PluginManagerInterface> plugins);

}  // namespace pontrel::internal::server
