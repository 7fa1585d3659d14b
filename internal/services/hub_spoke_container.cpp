/*
 * Builds the services for the configured gateway mode and ties their shutdown to one object. The
 * configuration provider comes first, because its type decides whether the hybrid gateway service
 * takes the place of the default one. That swap happens in a callback handed to
 * BuildServiceContainer, and the change counter is attached afterwards. The outer struct keeps its
 * own reference to the hybrid service so that it can stop it.
 */
#include "internal/services/hub_spoke_container.h"

#include "logger/logger.h"

namespace pontrel::internal::services {

HubSpokeServiceContainer::~HubSpokeServiceContainer() { StopHubSpokeServices(); }

// May run before the destructor runs it again: the second Stop of the hybrid service returns at
// once.
void HubSpokeServiceContainer::StopHubSpokeServices() {
  if (hybrid) hybrid->Stop();
  logger::Debug().Msg("Hub-spoke service container stopped");
}

Result<std::unique_ptr<HubSpokeServiceContainer>> NewHubSpokeServiceContainer(
    std::shared_ptr<platform::sql::Database> db, const config::Config& config) {
  const std::string& mode = config.HubSpoke.Mode;
  logger::Debug().Str("gateway_mode", mode).Msg("Creating hub-spoke service container");
  auto provider = providers::CreateProvider(config, db);
  if (!provider) return std::unexpected(Wrap("failed to create configuration provider", provider.error()));
  if (mode != "control" && mode != "edge" && mode != "standalone") {
    return std::unexpected(Wrap("failed to initialize mode-specific components",
                                Error("unknown gateway mode: " + mode)));
  }

  auto out = std::make_unique<HubSpokeServiceContainer>();
  out->provider = *provider;
  // Decided by the provider's type, not by the mode string.
  const bool edge = (*provider)->GetProviderType() != "database";
  std::optional<Error> failed;
  ServiceContainerSeams seams;
  if (edge) {
    const auto& h = config.HubSpoke;
    HybridGatewayOptions options{.edge_namespace = h.EdgeNamespace,
                                 .cache_enabled = h.TokenCacheEnabled,
                                 .cache_ttl = h.TokenCacheTTL,
                                 .cache_max_size = h.TokenCacheMaxSize,
                                 .cleanup_interval = h.TokenCacheCleanupInt};
    // The callback captures out and failed by reference, so it must run before this function
    // returns; options is copied.
    seams.gateway_service = [&, options](std::shared_ptr<platform::sql::Database> d, database::Repository repo)
        -> std::shared_ptr<GatewayServiceInterface> {
      auto hybrid = NewHybridGatewayService(std::move(d), std::move(repo), options);
      if (!hybrid) {
        // A null return cannot carry a reason, so the error is kept here and checked right after
        // the build.
        failed = hybrid.error();
        return nullptr;
      }
      out->hybrid = *hybrid;
      logger::Debug().Msg(
          "Edge instance using HybridGatewayService with synced SQLite + on-demand token validation");
      return *hybrid;
    };
  }
  out->container = BuildServiceContainer(db, config, seams);
  if (failed) return std::unexpected(*failed);
  // While the callback runs, out->container is not assigned yet, so the counter can be attached no
  // earlier than here.
  if (out->hybrid) out->hybrid->CountChangesIn(out->container->Changes);
  if (mode == "control") {
    logger::Debug().Msg("Initializing control instance components");
    logger::Debug().Int("grpc_port", config.HubSpoke.GRPCPort).Msg("Control instance components initialized");
  } else if (mode == "edge") {
    logger::Debug().Msg("Initializing edge instance components");
    logger::Debug().Msg("Edge client will be managed at main application level");
    logger::Debug()
        .Str("control_endpoint", config.HubSpoke.ControlEndpoint)
        .Str("edge_namespace", config.HubSpoke.EdgeNamespace)
        .Msg("Edge instance components initialized");
  }
  logger::Debug()
      .Str("gateway_mode", mode)
      .Str("provider_type", (*provider)->GetProviderType())
      .Msg("Hub-spoke service container created successfully");
  return out;
}

}  // namespace pontrel::internal::services
