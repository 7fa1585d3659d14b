#pragma once
// The plugin manager's "auth" chain as the gateway service adapter's
// plugin-authentication path calls it.

#include <memory>

#include "internal/services/gateway_service_adapter.h"

namespace pontrel::plugins {

class PluginManager;

// Runs PluginManager::ExecutePluginChain(llm_id, "auth", ...) with the
// secret as a bearer credential. An answer that is no AuthResponse fails
// with "auth chain answered no AuthResponse". `manager` outlives the chain.
std::shared_ptr<internal::services::AuthPluginChain> NewAuthPluginChain(
    std::shared_ptr<PluginManager> manager);

}  // namespace pontrel::plugins
