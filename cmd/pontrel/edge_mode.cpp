/*
 * Starts the edge client and joins it to the services, so that snapshots from the control side
 * reach the local database, the model routers and the provider's cache. StartEdgeClient runs
 * before the services exist; WireEdge needs them built, and sends the first snapshot and the later
 * ones through the same Apply. The handler it leaves on the client holds references to the
 * container and the configuration, a bare pointer to the provider and a share of the database, so
 * the first three must outlive its last call.
 */
#include "cmd/pontrel/edge_mode.h"

#include "cmd/pontrel/version.h"
#include "internal/services/edge_sync_service.h"
#include "logger/logger.h"
#include "proto/config_sync.pb.h"

namespace pontrel::cmd::pontrel {
namespace {

namespace edge = ::pontrel::internal::grpc::edge;
namespace services = ::pontrel::internal::services;
namespace providers = ::pontrel::internal::providers;
namespace logger = ::pontrel::logger;

// Applies one snapshot and, on success, reloads the model routers. The
// proxy's credential and app views follow through the change counter the
// applier bumps; changed LLMs reach the proxy at its next reload.
bool Apply(const ::pontrel::ConfigurationSnapshot& snapshot, services::ServiceContainer& container,
           const std::shared_ptr<::pontrel::platform::sql::Database>& db,
           const ::pontrel::internal::config::Config& config, const char* failed_text,
           const char* synced_text, const char* routers_failed_text, const char* routers_text) {
  services::EdgeSyncService sync(db, {.namespace_ = config.HubSpoke.EdgeNamespace,
                                      .changes = container.Changes});
  if (::pontrel::Status s = sync.SyncConfiguration(snapshot); !s) {
    logger::Error().Err(s.error()).Msg(failed_text);
    // Leaves before the routers are touched, so a failed sync does not reload them.
    return false;
  }
  logger::Debug().Msg(synced_text);
  if (container.ModelRouterService) {
    // A failed load is logged but the result stays true: the return value tells only whether the
    // snapshot was synced to the database.
    if (::pontrel::Status s = container.ModelRouterService->LoadRouters(config.HubSpoke.EdgeNamespace);
        !s) {
      logger::Error().Err(s.error()).Msg(routers_failed_text);
    } else {
      logger::Debug().Msg(routers_text);
    }
  }
  return true;
}

}  // namespace

::pontrel::Result<std::shared_ptr<edge::SimpleEdgeClient>> StartEdgeClient(
    const ::pontrel::internal::config::Config& config) {
  edge::EdgeClientOptions options{.hub = config.HubSpoke,
                                  .version = std::string(Version()),
                                  .build_hash = std::string(BuildHash()),
                                  .build_time = std::string(BuildTime())};
  auto client = std::make_shared<edge::SimpleEdgeClient>(std::move(options));
  if (::pontrel::Status s = client->Start(); !s) return std::unexpected(s.error());
  return client;
}

void WireEdge(edge::SimpleEdgeClient& client, const std::shared_ptr<edge::SimpleEdgeClient>& shared,
              services::HubSpokeServiceContainer& hub,
              std::shared_ptr<::pontrel::platform::sql::Database> db,
              const ::pontrel::internal::config::Config& config) {
  // Gives null for an absent provider as well as for one of another type. Nothing is wired then:
  // no handler is installed and the first snapshot is not applied.
  auto* provider = dynamic_cast<providers::GRPCProvider*>(hub.provider.get());
  if (provider == nullptr) return;
  logger::Debug().Msg("Connecting edge client to gRPC provider");
  // Binds to the container itself, not to the pointer that owns it, so main can later move that
  // pointer out of the hub without breaking the handler's reference.
  services::ServiceContainer& container = *hub.container;
  // Runs on the edge client's stream thread, one snapshot at a time.
  client.SetOnConfigChange([&container, db, &config, provider](
                               std::shared_ptr<const ::pontrel::ConfigurationSnapshot> snapshot) {
    logger::Debug()
        .Str("version", snapshot->version())
        .Int("llm_count", snapshot->llms_size())
        .Int("app_count", snapshot->apps_size())
        .Int("model_router_count", snapshot->model_routers_size())
        .Msg("Received configuration update from control, syncing to local SQLite");
    // The result goes back to the client, while the provider gets the snapshot whether or not the
    // sync succeeded.
    const bool applied =
        Apply(*snapshot, container, db, config, "Failed to sync configuration to local SQLite",
              "Configuration synced to local SQLite successfully",
              "Failed to reload model routers after sync", "Model routers reloaded after configuration sync");
    provider->SetConfigurationCache(snapshot);
    return applied;
  });
  provider->SetEdgeClient(shared);

  // Read after the handler is installed; in the opposite order a snapshot arriving between the two
  // steps could be missed by both.
  if (auto first = client.GetCurrentConfiguration()) {
    logger::Debug()
        .Str("version", first->version())
        .Int("model_router_count", first->model_routers_size())
        .Msg("Setting initial configuration from edge client, syncing to local SQLite");
    if (Apply(*first, container, db, config, "Failed to sync initial configuration to local SQLite",
              "Initial configuration synced to local SQLite successfully",
              "Failed to reload model routers after initial sync",
              "Model routers reloaded after initial configuration sync")) {
      // The handler reports success by its return value; this snapshot did not pass through it, so
      // the client is told here, and only after a successful sync.
      client.NoteApplied(*first);
    }
    provider->SetConfigurationCache(first);
  }
  if (hub.hybrid) {
    hub.hybrid->SetEdgeClient(shared);
    logger::Debug().Msg("Edge client connected to hybrid gateway service for token validation");
  }
  logger::Debug().Msg("Edge client connected to gRPC provider");
}

}  // namespace pontrel::cmd::pontrel
