#pragma once
// PluginManager: owns the gateway's out-of-process plugins. It starts a
// plugin's executable (or attaches to one that already runs), performs the
// process-plugin handshake, offers the plugin the management service over
// the connection's broker, initialises it with its flattened configuration
// and keeps it, by plugin ID, until it is unloaded or the manager shuts
// down. One instance is shared by every LLM that lists the plugin.
//
// Loading: one load in flight per plugin ID (a second caller waits for the
// first and gets its plugin or its error). The manager's lock guards only
// its maps and is never held while a process starts, handshakes, attaches,
// initialises or stops, so loads of different plugins run side by side and
// readers never wait for a plugin.
//
// A plugin given as "grpc://host:port" was started by someone else: unload
// and shutdown detach from it and never tell it to shut down.
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/services/plugin_manager.h"
#include "internal/services/plugin_service_adapter.h"
#include "platform/base/error.h"
#include "plugins/plugin_health.h"

namespace grpc {
class Service;
}
namespace pontrel::platform::procplugin {
class PluginClient;
struct ReattachConfig;
}
namespace pontrel::proto::services {
class UnimplementedPontrelManagementServiceServer;
}
namespace pontrel::pkg::ociplugins {
class OCIPluginClient;
}

namespace pontrel::plugins {

using internal::services::PluginData;
using internal::services::PluginSource;
class PontrelPluginClient;

// True when `hook_type` is the plugin's primary kind or one of its further
// kinds (exact, case-sensitive).
bool SupportsHookType(const PluginData& plugin, std::string_view hook_type);
// True when any of its kinds is one of the six gateway hook kinds.
bool HasAnySupportedGatewayHook(const PluginData& plugin);

// A running plugin. Shared by the manager and its callers; the fields are
// fixed once loaded except `IsHealthy`.
struct LoadedPlugin {
  uint64_t ID = 0;
  std::string Name;
  std::string HookType;
  std::shared_ptr<platform::procplugin::PluginClient> Client;
  std::shared_ptr<PontrelPluginClient> GRPCClient;
  std::map<std::string, std::string> Config;  // the flattened configuration sent
  std::string RawConfig;                      // the configuration bytes as loaded
  std::string Checksum;
  bool IsHealthy = false;
  bool IsGlobal = false;
  bool IsExternal = false;  // attached over "grpc://", not started here
  // An "oci://" plugin's cached executable, kept from eviction while loaded.
  std::shared_ptr<const void> ExecutablePin;
};

struct PluginManagerOptions {
  // Bound on the plugin's Initialize answer; a plugin that never answers
  // fails its load instead of stalling it.
  std::chrono::milliseconds initialize_timeout = std::chrono::seconds(30);
  // Time for a started plugin's handshake line.
  std::chrono::milliseconds start_timeout = std::chrono::minutes(1);
  // Attaching to a "grpc://" plugin: attempts, the wait between them, and
  // the deadline of each attempt's connection and Ping.
  int attach_attempts = 3;
  std::chrono::milliseconds attach_retry_delay = std::chrono::seconds(2);
  std::chrono::milliseconds attach_attempt_timeout = std::chrono::seconds(10);
  // How long a stopping plugin gets to exit before it is killed.
  std::chrono::milliseconds stop_bound = std::chrono::seconds(10);
};

class PluginManager final : public internal::services::PluginManagerInterface {
 public:
  PluginManager(std::shared_ptr<PluginSource> source, PluginManagerOptions options);
  ~PluginManager() override;

  // The management service offered to every plugin loaded from now on, and
  // the plugin event service (may be null). Both must be safe for
  // concurrent calls and outlive the manager's plugins.
  void SetManagementServer(
      std::shared_ptr<proto::services::UnimplementedPontrelManagementServiceServer> server);
  void SetEventServer(std::shared_ptr<grpc::Service> server);
  // The client through which "oci://" commands are fetched (null: such
  // commands fail to load); Shutdown closes it (ends its cache collection).
  void SetOCIClient(std::shared_ptr<pkg::ociplugins::OCIPluginClient> client);
  std::shared_ptr<pkg::ociplugins::OCIPluginClient> GetOCIClient() const;
  // Records the status of an OCI plugin whose executable was pre-fetched
  // ("ready": it is in the cache, not running); a later load overwrites it.
  void RecordOCIPrewarmStatus(const PluginData& row, PluginStatus status, const Error* error,
                              std::chrono::nanoseconds took) {
    RecordStatus(row.id, status, error, took, row);
  }

  // Loads the plugin (or returns the loaded instance). Errors, each also
  // recorded as the plugin's "failed" status: "failed to get plugin from
  // database: %w", "plugin %d is not active", "failed to create plugin
  // client: %w", "failed to connect to plugin: %w", "failed to dispense
  // plugin: %w", "failed to parse plugin config: %w", "failed to initialize
  // plugin: %w", "plugin initialization failed: %s".
  Result<std::shared_ptr<LoadedPlugin>> LoadPlugin(uint64_t plugin_id);

  // Stops the plugin (its Shutdown RPC, then the process, within
  // stop_bound) and forgets it; its status record stays. "plugin %d is not
  // loaded" when it is not.
  Status UnloadPlugin(uint64_t plugin_id);

  // Remembers how to reach the loaded plugin again. "plugin %d is not
  // loaded", "plugin %d does not support reattach".
  Status SaveReattachConfig(uint64_t plugin_id);
  // Attaches to a plugin that already runs, as found in its stored row: no
  // Initialize, no broker, no status record. Such a plugin is not this
  // manager's to stop: unload and shutdown detach from it. Errors: "plugin
  // %d is already loaded", "failed to get plugin from database: %w",
  // "failed to connect to plugin: %w", "failed to parse plugin config: %w".
  Status ReattachPlugin(uint64_t plugin_id, const platform::procplugin::ReattachConfig& config);

  std::shared_ptr<LoadedPlugin> GetPlugin(uint64_t plugin_id) const;
  bool IsPluginLoaded(uint64_t plugin_id) const { return GetPlugin(plugin_id) != nullptr; }
  std::vector<uint64_t> LoadedPluginIDs() const;

  // Copies of the status records, one per plugin ID whose load was tried
  // (kept after an unload, emptied by Shutdown).
  std::map<uint64_t, PluginHealthStatus> GetPluginHealth() const;

  // internal::services::PluginManagerInterface
  Status ExecuteDataCollection(const internal::services::ProxyLogData& record) override;
  Status ExecuteDataCollection(const internal::services::AnalyticsData& record) override;
  Status ExecuteDataCollection(const internal::services::BudgetUsageData& record) override;
  bool CollectsData() override { return false; }
  bool ShouldReplaceDatabaseStorage(std::string_view) override { return false; }
  void BufferToolCalls(std::vector<internal::services::ToolCallBuffer>) override {}
  void BufferComplianceEvents(std::vector<internal::services::ComplianceEventBuffer>) override {}
  bool IsAllPluginsReady() override;
  std::map<std::string, int64_t> GetPluginHealthSummary() override;
  bool HasOCIClient() override { return GetOCIClient() != nullptr; }
  // Stops every loaded plugin at once, each within the smaller of `deadline`
  // and stop_bound, and empties the maps. "errors during shutdown: [...]"
  // lists the plugins whose Shutdown call failed; their processes are
  // stopped all the same.
  Status Shutdown(std::chrono::milliseconds deadline) override;

 private:
  struct InFlight;
  struct Handle;

  Result<std::shared_ptr<LoadedPlugin>> Load(uint64_t plugin_id,
                                             std::chrono::steady_clock::time_point start);
  Result<std::unique_ptr<Handle>> CreatePluginClient(const std::string& command);
  Status ConnectWithRetry(Handle& handle, const std::string& command);
  void RecordStatus(uint64_t id, PluginStatus status, const Error* error,
                    std::chrono::nanoseconds load_time, const PluginData& row);
  void StopPlugin(const LoadedPlugin& plugin, std::chrono::milliseconds bound,
                  Error* shutdown_error);

  const std::shared_ptr<PluginSource> source_;
  const PluginManagerOptions options_;

  mutable std::shared_mutex mu_;
  std::map<uint64_t, std::shared_ptr<LoadedPlugin>> loaded_plugins_;   // guarded by mu_
  std::map<uint64_t, std::vector<uint64_t>> llm_plugin_map_;           // guarded by mu_
  std::map<uint64_t, PluginHealthStatus> plugin_health_;               // guarded by mu_
  std::map<uint64_t, std::shared_ptr<const platform::procplugin::ReattachConfig>>
      reattach_configs_;                                                // guarded by mu_
  std::map<uint64_t, std::shared_ptr<InFlight>> loads_in_flight_;      // guarded by mu_
  std::shared_ptr<proto::services::UnimplementedPontrelManagementServiceServer>
      management_server_;                                               // guarded by mu_
  std::shared_ptr<grpc::Service> event_server_;                        // guarded by mu_
  std::shared_ptr<pkg::ociplugins::OCIPluginClient> oci_client_;       // guarded by mu_
};

// The handshake every plugin must present: protocol version 1 and the
// magic cookie PONTREL_PLUGIN=pontrel-plugin-v1.
inline constexpr std::string_view kMagicCookieKey = "PONTREL_PLUGIN";
inline constexpr std::string_view kMagicCookieValue = "pontrel-plugin-v1";

std::shared_ptr<PluginManager> NewPluginManager(std::shared_ptr<PluginSource> source,
                                                PluginManagerOptions options = {});

}  // namespace pontrel::plugins
