#pragma once
// The service container of the control and edge modes: a configuration
// provider picked by mode, then the same services as standalone mode over
// the local database. On an edge (a snapshot provider) the gateway service
// is the HybridGatewayService, which validates unknown tokens at the
// control side; the start-up attaches the edge client to it.

#include <memory>

#include "internal/config/config.h"
#include "internal/providers/provider.h"
#include "internal/services/hybrid_gateway_service.h"
#include "internal/services/service_container.h"

namespace pontrel::internal::services {

struct HubSpokeServiceContainer {
  std::unique_ptr<ServiceContainer> container;
  std::shared_ptr<providers::ConfigurationProvider> provider;
  // The edge's gateway service (also container->GatewayService); null on a
  // control instance.
  std::shared_ptr<HybridGatewayService> hybrid;

  ~HubSpokeServiceContainer();
  // Stops the token cache's clean-up (the container does not own that
  // thread's end otherwise).
  void StopHubSpokeServices();
};

// "failed to create configuration provider: %w", "unknown gateway mode:
// %s" (wrapped in "failed to initialize mode-specific components: %w"),
// "edge token cache cleanup interval must be positive: %s".
Result<std::unique_ptr<HubSpokeServiceContainer>> NewHubSpokeServiceContainer(
    std::shared_ptr<platform::sql::Database> db, const config::Config& config);

}  // namespace pontrel::internal::services
