/*
 * Builds the gateway's services over one database handle, in the order their constructors need
 * each other, then answers for them on health, statistics and the token clean-up.
 * BuildServiceContainer first makes what later services take as arguments, then settles on a
 * plugin manager, and near the end gives one change counter to the services that store changes. A
 * manager made here is also kept as `runtime`; while that is null, OCI set-up, global plugins, the
 * management server and the pre-warm are skipped.
 */
#include "internal/services/service_container.h"

#include <utility>

#include "internal/config/plugin_config_loader.h"
#include "internal/database/database.h"
#include "internal/services/pontrel_management_server.h"
#include "logger/logger.h"
#include "pkg/ociplugins/oci_plugin_client.h"
#include "plugins/oci_plugins.h"
#include "plugins/plugin_manager.h"
#include "platform/text/format.h"

namespace pontrel::internal::services {
namespace {

using platform::text::Errorf;

// The gateway's OCI settings as the OCI plugin client takes them; keys and
// registry credentials always come from the environment.
pkg::ociplugins::OCIConfig ToOCIConfig(const config::OCIPluginConfig& c) {
  pkg::ociplugins::OCIConfig o;
  o.cache_dir = c.CacheDir;
  o.max_cache_size = c.MaxCacheSize;
  o.max_plugin_size = c.MaxPluginSize;
  o.allowed_registries = c.AllowedRegistries;
  // duration_cast truncates, so any part finer than a millisecond is lost: 1.5 ms would become 1
  // ms.
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.Timeout);
  o.retry_attempts = c.RetryAttempts;
  o.require_signature = c.RequireSignature;
  o.insecure_registries = c.InsecureRegistries;
  o.gc_interval = std::chrono::duration_cast<std::chrono::milliseconds>(c.GCInterval);
  o.keep_versions = c.KeepVersions;
  o.default_public_keys = pkg::ociplugins::LoadPublicKeysFromEnv();
  o.registry_auth = pkg::ociplugins::LoadRegistryAuthFromEnv();
  return o;
}

}  // namespace

ServiceContainer::~ServiceContainer() {
  // Not joinable when StartBackgroundTasks was never called. Otherwise the join must end before
  // the members go, because the task adds to cleanups_ through `this`; a clean-up already running
  // is finished first.
  if (cleanup_.joinable()) {
    cleanup_.request_stop();
    cleanup_.join();
  }
}

std::unique_ptr<ServiceContainer> BuildServiceContainer(std::shared_ptr<platform::sql::Database> db,
                                                        const config::Config& config,
                                                        const ServiceContainerSeams& seams) {
  auto c = std::make_unique<ServiceContainer>();
  c->DB = db;
  c->Repository = std::make_shared<database::Repository>(database::NewRepository(db));
  c->Crypto = NewCryptoService(config.Security.EncryptionKey);
  c->AuthProvider = NewTokenAuthProvider(db);
  c->Management = NewManagementService(db, *c->Repository, c->Crypto);
  c->Token = NewTokenService(c->AuthProvider);
  c->FilterService = NewFilterService(db, *c->Repository);
  c->PluginService = NewPluginService(db, *c->Repository);
  c->PluginSourceAdapter = NewPluginServiceAdapter(c->PluginService, c->Management);
  // A seam that returns null counts as no seam: the check below then builds the runtime's manager.
  if (seams.plugin_manager) {
    c->PluginManager = seams.plugin_manager(c->PluginSourceAdapter);
  }
  // Keeps the concrete type, since the calls made on it below go beyond what the container's
  // interface pointer is used for.
  std::shared_ptr<plugins::PluginManager> runtime;
  if (!c->PluginManager) {
    runtime = plugins::NewPluginManager(c->PluginSourceAdapter);
    c->PluginManager = runtime;
    // An empty cache directory turns OCI support off. A client that cannot be made is logged and
    // the manager stays in use without it. The client is attached here because the pre-warm
    // further down asks the manager for it.
    if (config.OCIPlugins.CacheDir.empty()) {
      logger::Debug().Msg("OCI plugin support disabled - using standard plugin manager");
    } else if (auto oci = pkg::ociplugins::NewOCIPluginClient(ToOCIConfig(config.OCIPlugins)); !oci) {
      logger::Error().Err(oci.error()).Msg(
          "Failed to initialize OCI plugin support, using standard plugin manager");
    } else {
      runtime->SetOCIClient(*oci);
    }
  }
  // Either a path or a service URL is enough to load. With a manager from the seams nothing is
  // loaded here, even when one of them is set.
  if (config.Plugins.ConfigPath.empty() && config.Plugins.ConfigServiceURL.empty()) {
    logger::Debug().Msg("No plugin configuration specified - skipping data collection plugins");
  } else if (runtime) {
    logger::Debug().Str("config_path", config.Plugins.ConfigPath).Msg(
        "Loading global data collection plugins");
    auto list = config::NewPluginConfigLoader(config)->LoadDataCollectionPlugins({});
    if (!list) {
      logger::Error().Err(list.error()).Msg("Failed to load plugin configuration");
    } else if (!list->empty()) {
      (void)runtime->LoadGlobalDataCollectionPlugins(*list);
    }
  }
  c->GatewayService = seams.gateway_service ? seams.gateway_service(db, *c->Repository)
                                            : NewDatabaseGatewayService(db, *c->Repository);
  // Has to follow the choice of plugin manager, which it takes as an argument.
  c->BudgetService = NewDatabaseBudgetService(db, *c->Repository, c->PluginManager);
  c->AnalyticsService = NewDatabaseAnalyticsService(db, *c->Repository, config.Analytics);
  // Waits until here, apart from the other runtime set-up, because the management server takes the
  // gateway and budget services.
  if (runtime) {
    c->PluginManagementServer = NewPontrelManagementServer(db, c->GatewayService, c->BudgetService,
                                                           c->Management, c->Crypto);
    runtime->SetManagementServer(c->PluginManagementServer);
    logger::Debug().Msg(
        "✅ Management server connected to plugin manager - plugins can now access service API");
    // Holds `runtime` by value, so the manager outlives any copy of this callback. The outcomes it
    // records reach Health: one OCI plugin that cannot be fetched gives "1 plugins failed".
    auto record = [runtime](const PluginData& row, plugins::PluginStatus status, const Error* error,
                            std::chrono::nanoseconds took) {
      runtime->RecordOCIPrewarmStatus(row, status, error, took);
    };
    // An error here is a warning and the build goes on.
    if (Status s = plugins::PreWarmOCIPlugins(runtime->GetOCIClient().get(), *c->PluginSourceAdapter, record);
        !s) {
      logger::Warn().Err(s.error()).Msg("Failed to pre-warm OCI plugins");
    }
  }
  c->ModelRouterService = NewModelRouterService(db);
  // On failure the router service stays in the container and the start-up continues.
  if (Status s = c->ModelRouterService->LoadRouters(config.HubSpoke.EdgeNamespace); !s) {
    logger::Warn().Err(s.error()).Msg("Failed to load model routers");
  } else {
    logger::Debug()
        .Int("router_count", static_cast<int64_t>(c->ModelRouterService->GetRouterCount()))
        .Msg("Model routers loaded");
  }
  // One counter object goes to all five services, so a reader has a single number to compare. This
  // must come after each of them is built; a service left out would store changes that the counter
  // does not show.
  c->Changes = std::make_shared<pontrel::services::RecordGeneration>();
  c->Management->CountChangesIn(c->Changes);
  c->AuthProvider->CountChangesIn(c->Changes);
  c->FilterService->CountChangesIn(c->Changes);
  c->BudgetService->CountChangesIn(c->Changes);
  c->PluginService->CountChangesIn(c->Changes);
  // Plugin and LLM writes drop the manager's kept plugin lists.
  if (auto manager = std::dynamic_pointer_cast<plugins::PluginManager>(c->PluginManager)) {
    manager->SetChangeCounter(c->Changes);
  }
  c->EdgeID = config.HubSpoke.EdgeID;
  c->EdgeNamespace = config.HubSpoke.EdgeNamespace;
  return c;
}

Result<std::unique_ptr<ServiceContainer>> NewServiceContainer(
    std::shared_ptr<platform::sql::Database> db, const config::Config& config) {
  return BuildServiceContainer(std::move(db), config);
}

void ServiceContainer::StartBackgroundTasks(std::stop_token stop) {
  logger::Debug().Msg("Starting essential background tasks");
  // Provider and interval are copied before the thread starts, so a later change of the interval
  // does not reach a running task. A second call replaces the thread: assigning to a joinable
  // jthread stops and joins the old one.
  auto provider = AuthProvider;
  const auto interval = cleanup_interval_;
  cleanup_ = std::jthread([provider, interval, stop, this](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any wake;
    // Either the caller's token or the container's end stops the task.
    std::stop_source both;
    // The wait takes one token, so both sources are relayed into `both`. If a token is already
    // stopped, its callback runs on registration and the loop ends without a clean-up.
    std::stop_callback from_caller(stop, [&] { both.request_stop(); });
    std::stop_callback from_owner(own, [&] { both.request_stop(); });
    std::unique_lock lock(mu);
    for (;;) {
      // The predicate is constantly false, so wait_for returns false after a timeout and after a
      // stop alike; the check on the next line tells them apart. Waiting comes first, so the first
      // clean-up runs one full interval after the start.
      if (wake.wait_for(lock, both.get_token(), interval, [] { return false; })) break;
      if (both.stop_requested()) break;
      if (Status s = provider->CleanupExpiredTokens(); !s) {
        logger::Error().Err(s.error()).Msg("Failed to cleanup expired tokens");
      } else {
        logger::Debug().Msg("Cleaned up expired tokens");
      }
      // Counts rounds, failed ones included.
      cleanups_.fetch_add(1);
    }
  });
  logger::Debug().Msg("Essential background tasks started");
}

void ServiceContainer::StopBackgroundTasks() { logger::Debug().Msg("Stopping background tasks"); }

void ServiceContainer::Cleanup() {
  logger::Debug().Msg("Starting service container cleanup");
  logger::Debug().Msg("Service container cleanup completed");
}

Status ServiceContainer::Health() {
  // The database is checked first, and its error hides any plugin trouble.
  if (Status s = database::IsHealthy(*DB); !s)
    return Fail(Errorf("database unhealthy: %w", s.error()));
  if (!PluginManager->IsAllPluginsReady()) {
    auto summary = PluginManager->GetPluginHealthSummary();
    // Failed plugins win over loading ones: with 1 of each, the message names the failed one.
    // Indexing the map gives 0 for a missing key, so an absent count reads as none.
    if (summary["failed_plugins"] > 0) {
      return Fail(
          Errorf("plugin health check failed: %d plugins failed", summary["failed_plugins"]));
    }
    if (summary["loading_plugins"] > 0) {
      return Fail(Errorf("plugin health check failed: %d plugins still loading",
                         summary["loading_plugins"]));
    }
  }
  return {};
}

ContainerStats ServiceContainer::GetStats() {
  ContainerStats out;
  // A failed count leaves `tokens` empty and the analytics figures are still returned.
  if (auto t = AuthProvider->GetStats()) out.tokens = *t;
  out.analytics = AnalyticsService->GetStats();
  return out;
}

}  // namespace pontrel::internal::services
