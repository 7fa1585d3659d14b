#pragma once
// The response hook through which plugins see the proxy's answers. The
// server adds it to the proxy at every start.
//
// Each call runs the "on_response" plugins linked to the answer's LLM, one
// after the other, each seeing what the earlier ones produced; a plugin
// whose call fails (or cannot be loaded) is logged and left out, and no
// failure ever blocks an answer. Each plugin call has the manager's call
// deadline. While no LLM lists an "on_response" plugin the hook passes
// every answer through without being called (PassesThrough), so the proxy
// keeps its unbuffered paths.

#include <memory>

#include "proxy/core/response_hooks.h"

namespace pontrel::plugins {
class PluginManager;
}

namespace pontrel::internal::server {

// `plugins` may be null: every answer then passes unchanged.
std::shared_ptr<proxy::core::ResponseHook> NewGRPCResponsePluginAdapter(
    std::shared_ptr<plugins::PluginManager> plugins);

}  // namespace pontrel::internal::server
