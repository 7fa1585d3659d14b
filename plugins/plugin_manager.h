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
// While a plugin is loaded the manager keeps two tasks of its own for it: a
// health monitor, which pings it every health_interval and reloads it when
// it stops answering, and a session loop, which keeps one OpenSession call
// outstanding. Both end with the instance (unload, reload, shutdown).
//
// Hook chains: the plugins an LLM lists are read from the source once and
// kept (CachedHookKinds answers from that, without blocking, so that a
// request of an LLM without plugins costs one lookup). The kept lists are
// dropped whenever the change counter moves (every stored change made
// through the management services) or InvalidatePluginCache is called
// (reload, reconciliation).
//
// Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/services/plugin_manager.h"
#include "internal/services/plugin_service_adapter.h"
#include "platform/base/error.h"
#include "plugins/interfaces/hook_records.h"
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
namespace pontrel::pkg::eventbridge {
class Bus;
}
namespace pontrel::internal::config {
struct DataCollectionPluginConfig;
}
namespace pontrel {
class AnalyticsPulse;
class AnalyticsPulseResponse;
}  // namespace pontrel
namespace pontrel::services {
class RecordGeneration;
}
namespace plugin {
class EndpointRequest;
class EndpointResponse;
}

namespace pontrel::plugins {

using internal::services::PluginData;
using internal::services::PluginSource;
class PontrelPluginClient;
class EndpointTable;
class EndpointChunkStream;
struct EndpointRoute;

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
  // Deadline of each plugin call of a hook chain (and of each response
  // plugin call), from the call's start; independent of the client.
  std::chrono::milliseconds chain_call_timeout = std::chrono::seconds(30);
  // The health monitor's period (first check one period after the load)
  // and the deadline of its Ping.
  std::chrono::milliseconds health_interval = std::chrono::seconds(30);
  std::chrono::milliseconds ping_timeout = std::chrono::seconds(5);
  // The session loop's wait after a failed OpenSession or a plugin error.
  std::chrono::milliseconds session_retry_delay = std::chrono::seconds(5);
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
  // Builds the plugin event service over the node's bus (an edge's, with
  // the edge ID as node ID) and makes it the event server; a null bus is
  // refused with a warning. In plugin_event_service.cpp.
  void SetEventBus(std::shared_ptr<pkg::eventbridge::Bus> bus, std::string node_id);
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

  // Counts stored changes to plugins, LLMs and their links (the service
  // container's counter); the kept plugin lists are dropped when it moves.
  // Before the manager is shared.
  void SetChangeCounter(std::shared_ptr<pontrel::services::RecordGeneration> changes);
  // Drops the kept plugin lists; the next lookups read the source again.
  void InvalidatePluginCache();
  // Reads which hook kinds any LLM lists now (and drops the status records
  // of plugins no longer wanted), so that requests need not ask. Blocks.
  void RefreshPluginIndex();

  // The LLM's loaded, healthy plugins of the hook kind in link order,
  // loading missing ones on the way. Errors: "failed to get plugins for
  // LLM: %w", "failed to load plugin %d: %w" (a plugin that cannot be
  // loaded fails the whole list). May block: off the request's thread.
  Result<std::vector<std::shared_ptr<LoadedPlugin>>> GetPluginsForLLM(uint64_t llm_id,
                                                                      std::string_view hook_type);
  // The same, but a plugin that cannot be loaded is logged and left out,
  // so that one broken plugin does not silence the others (response
  // plugins). Fails only when the list cannot be read.
  Result<std::vector<std::shared_ptr<LoadedPlugin>>> GetAvailablePluginsForLLM(
      uint64_t llm_id, std::string_view hook_type);

  // Runs the LLM's plugins of the kind in order over `input` (see
  // interfaces::HookValue): "pre_auth" takes a PluginRequest and answers it
  // unchanged or a PluginResponse (the first block, else every
  // modification merged: headers merged, the last non-empty body; each
  // plugin sees the request as the earlier ones changed it); "auth" takes
  // an AuthRequest and answers the first AuthResponse that authenticates or
  // carries an error message (else the last one); "post_auth" takes an
  // EnrichedRequest and answers it changed in place (context updates go
  // into `context`'s Metadata) or the blocking PluginResponse;
  // "on_response" answers the input and calls nothing. Each call has
  // chain_call_timeout. Errors: those of GetPluginsForLLM, "plugin %s
  // execution failed: %w", "invalid input type for ...", "unsupported hook
  // type: %s". May block.
  Result<interfaces::HookValue> ExecutePluginChain(
      uint64_t llm_id, std::string_view hook_type, interfaces::HookValue input,
      const std::shared_ptr<interfaces::PluginContext>& context);

  // Without blocking: the kinds (interfaces::HookKindBit) for which the
  // kept list of the LLM holds a plugin row; when no current list of the
  // LLM is kept, the kinds any LLM lists (kAllHookKindBits when that is
  // not known either). For a kind it answers, the caller must ask
  // GetPluginsForLLM.
  uint32_t CachedHookKinds(uint64_t llm_id) const;
  // Without blocking: false only when it is known that no LLM lists a
  // plugin of the kind.
  bool MayHaveHookKind(interfaces::HookKindBit kind) const;

  // The deadline of one plugin call on the request path.
  std::chrono::milliseconds CallTimeout() const { return options_.chain_call_timeout; }

  // Loads the plugin (or returns the loaded instance). Errors, each also
  // recorded as the plugin's "failed" status: "failed to get plugin from
  // database: %w", "plugin %d is not active", "failed to create plugin
  // client: %w", "failed to connect to plugin: %w", "failed to dispense
  // plugin: %w", "failed to parse plugin config: %w", "failed to initialize
  // plugin: %w", "plugin initialization failed: %s".
  Result<std::shared_ptr<LoadedPlugin>> LoadPlugin(uint64_t plugin_id);

  // Stops the plugin (its session closed with "unload", its Shutdown RPC,
  // then the process, within stop_bound) and forgets it; its status record
  // stays. "plugin %d is not loaded" when it is not.
  Status UnloadPlugin(uint64_t plugin_id);
  // Unload (its failure only logged), then load.
  Status ReloadPlugin(uint64_t plugin_id);
  // Drops the status records of plugins that are neither loaded nor in
  // `wanted`, so that a deleted plugin's failure no longer counts.
  void PruneHealthRecords(const std::vector<uint64_t>& wanted);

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
  std::vector<std::shared_ptr<LoadedPlugin>> GetLoadedPlugins() const;
  // Whether a session loop runs for the plugin (tests and diagnostics).
  bool HasSessionLoop(uint64_t plugin_id) const;

  // Copies of the status records, one per plugin ID whose load was tried
  // (kept after an unload, emptied by Shutdown).
  std::map<uint64_t, PluginHealthStatus> GetPluginHealth() const;

  // Custom endpoints (custom_endpoints.h). A plugin's routes are fetched
  // when it loads, removed when it unloads and rebuilt for every loaded
  // plugin by RefreshAllEndpoints. The route lookup never blocks; the two
  // forwarding calls block for the plugin's call (off the I/O threads) and
  // fail with "plugin %d is not loaded", "plugin %d has no gRPC client" or
  // the call's own error. A stream's `timeout` bounds the whole stream.
  std::shared_ptr<const EndpointRoute> GetEndpointRoute(std::string_view method,
                                                        std::string_view slug,
                                                        std::string_view sub_path) const;
  Result<plugin::EndpointResponse> HandleEndpointRequest(uint64_t plugin_id,
                                                         const plugin::EndpointRequest& request,
                                                         std::chrono::milliseconds timeout);
  Result<std::unique_ptr<EndpointChunkStream>> HandleEndpointRequestStream(
      uint64_t plugin_id, const plugin::EndpointRequest& request,
      std::chrono::milliseconds timeout);
  void RefreshAllEndpoints();

  // Reconciliation (plugin_reconcile.cpp). The desired plugins are the
  // source's GetAllActiveGatewayPlugins, each once ("failed to get desired
  // plugin state: %w"). ReconcilePlugins unloads loaded plugins that are no
  // longer desired, reloads those whose checksum or configuration changed
  // (configurations compared in one canonical JSON form), loads the new
  // ones and rebuilds the endpoint routes; global plugins stay. One run at
  // a time; only an unreadable desired state fails it ("reconcile aborted:
  // %w"), single failures are logged. PrewarmAllPlugins loads every desired
  // plugin not loaded yet, one after another, and fails with
  // "failed to get desired plugin state for pre-warming: %w" or with the
  // per-plugin errors "plugin %d (%s): %w" joined by new lines. Both block.
  Status ReconcilePlugins();
  Status PrewarmAllPlugins();
  Result<std::map<uint64_t, PluginData>> GetDesiredPluginState();
  // Re-reads the LLM's plugin IDs into the per-LLM map ("failed to get
  // plugins for LLM: %w"); the hook chain does not read that map.
  Status RefreshLLMPluginMapping(uint64_t llm_id);

  // Global data-collection plugins (data_collection.cpp): the entries of
  // the plugin list, not stored in the database, each receiving every
  // record of its hook kinds ("proxy_log", "analytics", "budget").
  //
  // Starts every enabled entry but "analytics_pulse" (the built-in plugin
  // of an edge, loaded apart) as a process plugin, initialised with its
  // configuration (strings as they are, other values as their JSON text;
  // no broker, health monitor or session); a failed entry is logged and
  // skipped, a later entry of the same name replaces an earlier one.
  // Always succeeds.
  Status LoadGlobalDataCollectionPlugins(
      const std::vector<internal::config::DataCollectionPluginConfig>& list);
  // On an edge: builds the built-in analytics pulse plugin from the enabled
  // "analytics_pulse" entries of the list (other entries are ignored here),
  // with the edge's identity and the getter of the sender over its current
  // connection, and files it as a global plugin of the entry's hook types.
  // "failed to create analytics pulse plugin: %w", "failed to initialize
  // analytics pulse plugin: %w".
  Status LoadDeferredBuiltinPlugins(
      const std::vector<internal::config::DataCollectionPluginConfig>& list, std::string edge_id,
      std::string edge_namespace, std::function<std::function<Result<pontrel::AnalyticsPulseResponse>(
                                      const pontrel::AnalyticsPulse&, std::chrono::milliseconds)>()>
                                      sender);
  // Stops the built-in plugins (the pulse sends what it holds); the
  // start-up calls it before the edge client stops.
  void StopBuiltinPlugins();
  // Stops the global plugins' processes (and the built-in ones) and
  // forgets them; Shutdown does it first.
  void UnloadGlobalPlugins();
  // The names of the healthy global plugins that take the kind.
  std::vector<std::string> GetGlobalPluginsForHookType(std::string_view hook_kind) const;

  // internal::services::PluginManagerInterface
  //
  // ExecuteDataCollection hands the record to each healthy global plugin of
  // its kind, through a bounded queue and a delivery thread per plugin (so
  // that plugins are called side by side and the caller's thread makes no
  // remote call), and waits for the deliveries, each bounded by 30 s. A
  // plugin whose delivery fails, times out or finds its queue full is
  // marked unhealthy for good before the call returns, so that
  // ShouldReplaceDatabaseStorage already answers false for that record.
  // Failures are logged, never returned.
  Status ExecuteDataCollection(const internal::services::ProxyLogData& record) override;
  Status ExecuteDataCollection(const internal::services::AnalyticsData& record) override;
  Status ExecuteDataCollection(const internal::services::BudgetUsageData& record) override;
  bool CollectsData() override;
  bool ShouldReplaceDatabaseStorage(std::string_view hook_kind) override;
  // To the built-in pulse plugin, whatever its hook types; dropped without one.
  void BufferToolCalls(std::vector<internal::services::ToolCallBuffer> calls) override;
  void BufferComplianceEvents(std::vector<internal::services::ComplianceEventBuffer> events) override;
  bool IsAllPluginsReady() override;
  std::map<std::string, int64_t> GetPluginHealthSummary() override;
  bool HasOCIClient() override { return GetOCIClient() != nullptr; }
  // Stops every loaded plugin at once, each within the smaller of `deadline`
  // and stop_bound, ends the health monitors and session loops, and empties
  // the maps. "errors during shutdown: [...]"
  // lists the plugins whose Shutdown call failed; their processes are
  // stopped all the same.
  Status Shutdown(std::chrono::milliseconds deadline) override;

 private:
  struct InFlight;
  struct Handle;
  struct Session;
  struct LLMPlugins;
  struct Tasks;

  uint64_t Generation() const;
  Result<std::shared_ptr<const LLMPlugins>> PluginRows(uint64_t llm_id);
  void RefreshIndex(uint64_t generation);
  void RefreshIndexIfStale();
  Result<std::vector<std::shared_ptr<LoadedPlugin>>> PluginsForLLM(uint64_t llm_id,
                                                                   std::string_view hook_type,
                                                                   bool skip_failed_loads);
  void StartInstanceTasks(const std::shared_ptr<LoadedPlugin>& plugin, uint32_t broker_id,
                          bool with_session);
  void RunHealthMonitor(std::stop_token stop, std::weak_ptr<LoadedPlugin> instance);
  void RunSessionLoop(std::stop_token stop, std::shared_ptr<Session> session,
                      std::shared_ptr<PontrelPluginClient> client, uint32_t broker_id);
  void CloseSession(uint64_t plugin_id, const std::shared_ptr<PontrelPluginClient>& client);
  Status StopAll(std::map<uint64_t, std::shared_ptr<LoadedPlugin>> plugins,
                 std::chrono::milliseconds deadline);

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
  std::map<uint64_t, std::shared_ptr<Session>> plugin_sessions_;       // guarded by mu_
  // The health monitor of each loaded instance, by plugin ID.
  std::map<uint64_t, std::stop_source> monitors_;                      // guarded by mu_

  // The kept plugin lists, each stamped with the generation it was read
  // at; `index_` holds the generation it was built at above the bits of
  // the kinds any LLM lists (all ones: never built). Its own lock, so that
  // the request path never waits behind a plugin's load.
  std::shared_ptr<pontrel::services::RecordGeneration> changes_;  // set before sharing
  std::atomic<uint64_t> own_changes_{0};
  mutable std::shared_mutex cache_mu_;
  std::map<uint64_t, std::shared_ptr<const LLMPlugins>> llm_rows_;  // guarded by cache_mu_
  std::atomic<uint64_t> index_{~uint64_t{0}};

  std::unique_ptr<Tasks> tasks_;  // the monitors' and session loops' threads

  // The custom endpoint routes; a component of its own with its own lock,
  // so that a request's route lookup never waits behind the manager's.
  std::shared_ptr<EndpointTable> endpoints_;
  // Lets one reconciliation run at a time; taken before mu_, never under it.
  std::mutex reconcile_mu_;

  struct GlobalPlugins;  // data_collection.cpp
  static std::shared_ptr<GlobalPlugins> MakeGlobalPlugins();
  const std::shared_ptr<GlobalPlugins> globals_ = MakeGlobalPlugins();
};

// The handshake every plugin must present: protocol version 1 and the
// magic cookie PONTREL_PLUGIN=pontrel-plugin-v1.
inline constexpr std::string_view kMagicCookieKey = "PONTREL_PLUGIN";
inline constexpr std::string_view kMagicCookieValue = "pontrel-plugin-v1";

std::shared_ptr<PluginManager> NewPluginManager(std::shared_ptr<PluginSource> source,
                                                PluginManagerOptions options = {});

}  // namespace pontrel::plugins
