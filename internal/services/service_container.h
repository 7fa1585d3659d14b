#pragma once
// ServiceContainer: every gateway service over the gateway database, built
// once at start-up and held for the life of the process. The start-up reads
// its fields to build the server, starts its background task (the hourly
// clean-up of expired API tokens), asks it for health and statistics, and
// closes the database after the container is gone. The container closes
// nothing itself.
//
// Built for standalone mode; the hub-spoke builders (control, edge) reuse
// BuildServiceContainer through its seams: a gateway service factory (an edge
// validates tokens at its control side) and a plugin manager factory (the
// plugin runtime). Without them the database gateway service and the
// plugin runtime's manager (plugins/plugin_manager.h, without OCI support)
// are used.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/database/repository.h"
#include "internal/services/analytics_service.h"
#include "internal/services/auth_provider.h"
#include "internal/services/budget_service.h"
#include "internal/services/crypto_service.h"
#include "internal/services/database_gateway_service.h"
#include "internal/services/filter_service.h"
#include "internal/services/management_service.h"
#include "internal/services/model_router_service.h"
#include "internal/services/plugin_manager.h"
#include "internal/services/plugin_service.h"
#include "internal/services/plugin_service_adapter.h"
#include "internal/services/token_service.h"
#include "platform/sql/database.h"
#include "services/record_generation.h"

namespace pontrel::internal::services {

class PontrelManagementServer;  // pontrel_management_server.h (gRPC kept out of here)

struct ServiceContainerSeams {
  // Builds the gateway service; null builds a DatabaseGatewayService.
  std::function<std::shared_ptr<GatewayServiceInterface>(std::shared_ptr<platform::sql::Database>,
                                                         database::Repository)>
      gateway_service;
  // Builds the plugin manager over the plugin source; null builds the plugin
  // runtime's manager.
  std::function<std::shared_ptr<PluginManagerInterface>(std::shared_ptr<PluginSource>)>
      plugin_manager;
};

struct ContainerStats {
  std::optional<TokenStats> tokens;  // absent when the token rows cannot be counted
  AnalyticsStats analytics;
};

class ServiceContainer {
 public:
  ~ServiceContainer();

  std::shared_ptr<platform::sql::Database> DB;
  std::shared_ptr<database::Repository> Repository;
  std::shared_ptr<GatewayServiceInterface> GatewayService;
  std::shared_ptr<DatabaseBudgetService> BudgetService;
  std::shared_ptr<DatabaseAnalyticsService> AnalyticsService;
  std::shared_ptr<ManagementService> Management;
  std::shared_ptr<TokenService> Token;
  std::shared_ptr<services::FilterService> FilterService;
  std::shared_ptr<services::PluginService> PluginService;
  std::shared_ptr<TokenAuthProvider> AuthProvider;
  std::shared_ptr<CryptoService> Crypto;
  std::shared_ptr<PluginServiceAdapter> PluginSourceAdapter;
  std::shared_ptr<PluginManagerInterface> PluginManager;
  std::shared_ptr<services::ModelRouterService> ModelRouterService;
  // The service plugins call back into; an edge's start-up attaches its
  // payload queue to it (SetControlPayloadQueue). Null with a plugin
  // manager from the seams.
  std::shared_ptr<PontrelManagementServer> PluginManagementServer;
  // Bumped by the services above whenever they store a change to tokens,
  // apps, LLMs, filters, budgets or prices; read by the proxy to know when
  // what it kept of them is out of date.
  std::shared_ptr<pontrel::services::RecordGeneration> Changes;
  std::string EdgeID;
  std::string EdgeNamespace;

  // Starts the hourly expired-token clean-up, which ends with `stop` (or
  // with the container). The first clean-up runs an hour after the start.
  void StartBackgroundTasks(std::stop_token stop);
  void StopBackgroundTasks();
  void Cleanup();
  // "database unhealthy: %w", "plugin health check failed: %d plugins
  // failed", "plugin health check failed: %d plugins still loading".
  Status Health();
  ContainerStats GetStats();
  const std::string& GetEdgeID() const { return EdgeID; }
  const std::string& GetEdgeNamespace() const { return EdgeNamespace; }
  const std::shared_ptr<GatewayServiceInterface>& GetGatewayService() const {
    return GatewayService;
  }

  // For tests: the period of the token clean-up.
  void SetCleanupIntervalForTesting(std::chrono::milliseconds interval) {
    cleanup_interval_ = interval;
  }
  // Clean-ups run so far.
  int cleanups_run() const { return cleanups_.load(); }

 private:
  std::chrono::milliseconds cleanup_interval_ = std::chrono::hours(1);
  std::atomic<int> cleanups_{0};
  std::jthread cleanup_;
};

// Builds every service; no step fails it (optional parts log and go on).
std::unique_ptr<ServiceContainer> BuildServiceContainer(std::shared_ptr<platform::sql::Database> db,
                                                        const config::Config& config,
                                                        const ServiceContainerSeams& seams = {});
// Standalone mode.
Result<std::unique_ptr<ServiceContainer>> NewServiceContainer(
    std::shared_ptr<platform::sql::Database> db, const config::Config& config);

}  // namespace pontrel::internal::services
