#pragma once
// Config: the gateway server's configuration, read once at start-up from
// environment variables (optionally loaded first from a `.env` file),
// completed with defaults and validated by Load.
//
// Every field is filled from one variable (named in the comment); a
// variable that is unset or empty takes the default written here. Numbers
// marked int must fit in 32 bits, int64 in 64 bits; booleans take Go's
// forms ("1", "t", "TRUE", "false", ...); durations Go's notation ("300s",
// "1h30m"); lists are split at every "," without trimming.
//
// The start-up owns the one Config; everything else holds a reference and
// reads it. After Load the record changes only through LoadPluginConfig,
// which the service container calls while it builds, before any background
// task exists; from then on it is read-only and may be read from any thread.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "config/environment.h"
#include "platform/base/error.h"

namespace pontrel::internal::config {

using Duration = std::chrono::nanoseconds;

// Shared by JWT_SECRET and ENCRYPTION_KEY; 23 bytes, so a gateway whose
// environment does not set ENCRYPTION_KEY never passes validation.
inline constexpr char kDefaultSecretPlaceholder[] = "set-a-real-value-please";
inline constexpr char kDefaultOCICacheDir[] = "/var/lib/pontrel/plugins";

struct ServerConfig {
  int32_t Port = 8080;                                  // PORT, 1..65535
  std::string Host = "0.0.0.0";                         // HOST
  bool TLSEnabled = false;                              // TLS_ENABLED
  std::string TLSCertPath;                              // TLS_CERT_PATH
  std::string TLSKeyPath;                               // TLS_KEY_PATH
  Duration ReadTimeout = std::chrono::seconds(300);     // READ_TIMEOUT
  Duration WriteTimeout = std::chrono::seconds(300);    // WRITE_TIMEOUT
  Duration IdleTimeout = std::chrono::seconds(120);     // IDLE_TIMEOUT
  Duration ShutdownTimeout = std::chrono::seconds(30);  // SHUTDOWN_TIMEOUT
  // Body limit of the management API and the other routes outside the
  // proxy's prefixes; zero or less means the default.
  int64_t APIMaxRequestSize = 10485760;                 // API_MAX_REQUEST_SIZE
};

struct DatabaseConfig {
  std::string Type = "sqlite";  // DATABASE_TYPE: "sqlite" or "postgres"
  std::string DSN = "file:./data/pontrel.db?cache=shared&mode=rwc";  // DATABASE_DSN
  int32_t MaxOpenConns = 25;                              // DB_MAX_OPEN_CONNS
  int32_t MaxIdleConns = 25;                              // DB_MAX_IDLE_CONNS
  Duration ConnMaxLifetime = std::chrono::minutes(5);     // DB_CONN_MAX_LIFETIME
  bool AutoMigrate = true;                                // DB_AUTO_MIGRATE
  std::string LogLevel = "warn";                          // DB_LOG_LEVEL
};

// Parsed and held; only MaxSize is checked and nothing acts on the rest.
struct CacheConfig {
  bool Enabled = true;                                    // CACHE_ENABLED
  int32_t MaxSize = 1000;                                 // CACHE_MAX_SIZE, > 0
  Duration TTL = std::chrono::hours(1);                   // CACHE_TTL
  Duration CleanupInterval = std::chrono::minutes(10);    // CACHE_CLEANUP_INTERVAL
  bool PersistToDB = false;                               // CACHE_PERSIST_TO_DB
};

struct GatewayConfig {
  Duration Timeout = std::chrono::minutes(5);             // GATEWAY_TIMEOUT: LLM calls
  int64_t MaxRequestSize = 10485760;                      // GATEWAY_MAX_REQUEST_SIZE
  int64_t MaxResponseSize = 52428800;                     // GATEWAY_MAX_RESPONSE_SIZE
  int32_t RateLimitRPM = 100;                             // GATEWAY_DEFAULT_RATE_LIMIT
  bool EnableFilters = true;                              // GATEWAY_ENABLE_FILTERS
  bool EnableAnalytics = true;                            // GATEWAY_ENABLE_ANALYTICS
  std::string UnifiedRouterPath = "/v1";                  // GATEWAY_UNIFIED_ROUTER_PATH
  bool UnifiedRouterDisabled = false;                     // GATEWAY_UNIFIED_ROUTER_DISABLED
  int64_t PluginEndpointMaxBodySize = 1048576;            // PLUGIN_ENDPOINT_MAX_BODY_SIZE
  Duration PluginEndpointStreamTimeout = std::chrono::minutes(5);  // PLUGIN_ENDPOINT_STREAM_TIMEOUT
  // How long an API token let in is let in again without a database
  // lookup; 0 looks it up on every request.
  Duration CredentialCacheTTL = std::chrono::seconds(5);  // GATEWAY_CREDENTIAL_CACHE_TTL
};

struct AnalyticsConfig {
  bool Enabled = true;                                    // ANALYTICS_ENABLED
  int32_t BufferSize = 1000;                              // ANALYTICS_BUFFER_SIZE, > 0
  Duration FlushInterval = std::chrono::seconds(10);      // ANALYTICS_FLUSH_INTERVAL
  int32_t RetentionDays = 90;                             // ANALYTICS_RETENTION_DAYS, >= 1
  bool EnableRealtime = false;                            // ANALYTICS_REALTIME
  bool StoreRequestBodies = false;                        // ANALYTICS_STORE_REQUESTS
  bool StoreResponseBodies = false;                       // ANALYTICS_STORE_RESPONSES
  int32_t MaxBodySize = 4096;                             // ANALYTICS_MAX_BODY_SIZE
};

struct SecurityConfig {
  std::string JWTSecret = kDefaultSecretPlaceholder;      // JWT_SECRET
  std::string EncryptionKey = kDefaultSecretPlaceholder;  // ENCRYPTION_KEY: exactly 32 bytes
  int32_t BCryptCost = 10;                                // BCRYPT_COST, 4..31
  int32_t TokenLength = 32;                               // TOKEN_LENGTH
  Duration SessionTimeout = std::chrono::hours(24);       // SESSION_TIMEOUT
  bool EnableRateLimiting = true;                         // ENABLE_RATE_LIMITING
  bool EnableIPWhitelist = false;                         // ENABLE_IP_WHITELIST
};

struct ObservabilityConfig {
  std::string LogLevel = "info";                          // LOG_LEVEL
  std::string LogFormat = "text";                         // LOG_FORMAT: "json" or "text"
  bool EnableMetrics = true;                              // ENABLE_METRICS
  std::string MetricsPath = "/metrics";                   // METRICS_PATH
  std::string MetricsAuthToken;                           // METRICS_AUTH_TOKEN
  bool MetricsAllowUnauthenticated = false;               // METRICS_ALLOW_UNAUTHENTICATED
  bool EnableTracing = false;                             // ENABLE_TRACING
  std::string TracingEndpoint;                            // TRACING_ENDPOINT
  bool EnableProfiling = false;                           // ENABLE_PROFILING
};

struct DataCollectionPluginConfig;  // plugin_config_loader.h
class PluginConfigLoader;           // plugin_config_loader.h

// The special members live in config.cpp so that this header does not need
// the plugin list's entry type (and the JSON values it carries).
struct PluginConfig {
  PluginConfig();
  PluginConfig(const PluginConfig&);
  PluginConfig(PluginConfig&&) noexcept;
  PluginConfig& operator=(const PluginConfig&);
  PluginConfig& operator=(PluginConfig&&) noexcept;
  ~PluginConfig();

  std::string ConfigPath;                                 // PLUGINS_CONFIG_PATH
  std::string ConfigServiceURL;                           // PLUGINS_CONFIG_SERVICE_URL
  std::string ConfigServiceToken;                         // PLUGINS_CONFIG_SERVICE_TOKEN
  Duration ConfigPollInterval = std::chrono::seconds(30); // PLUGINS_CONFIG_POLL_INTERVAL
  // Set by LoadPluginConfig; none before.
  std::shared_ptr<PluginConfigLoader> Loader;
  // The global data-collection plugins, set by LoadPluginConfig.
  std::vector<DataCollectionPluginConfig> DataCollectionPlugins;
};

struct OCIPluginConfig {
  std::string CacheDir = kDefaultOCICacheDir;             // OCI_PLUGINS_CACHE_DIR
  int64_t MaxCacheSize = 1073741824;                      // OCI_PLUGINS_MAX_CACHE_SIZE
  int64_t MaxPluginSize = 536870912;                      // OCI_PLUGINS_MAX_PLUGIN_SIZE
  // Only counted in the load log line; the OCI client reads its keys from
  // the environment itself.
  std::vector<std::string> DefaultPublicKeys;             // OCI_PLUGINS_DEFAULT_PUBKEYS
  std::vector<std::string> AllowedRegistries;             // OCI_PLUGINS_ALLOWED_REGISTRIES
  Duration Timeout = std::chrono::seconds(30);            // OCI_PLUGINS_TIMEOUT
  int32_t RetryAttempts = 3;                              // OCI_PLUGINS_RETRY_ATTEMPTS
  bool RequireSignature = true;                           // OCI_PLUGINS_REQUIRE_SIGNATURE
  std::vector<std::string> InsecureRegistries;            // OCI_PLUGINS_INSECURE_REGISTRIES
  Duration GCInterval = std::chrono::hours(24);           // OCI_PLUGINS_GC_INTERVAL
  int32_t KeepVersions = 3;                               // OCI_PLUGINS_KEEP_VERSIONS
};

struct HubSpokeConfig {
  std::string Mode = "standalone";                        // GATEWAY_MODE: standalone|control|edge
  int32_t GRPCPort = 50051;                               // GRPC_PORT
  std::string GRPCHost = "0.0.0.0";                       // GRPC_HOST
  bool TLSEnabled = false;                                // GRPC_TLS_ENABLED
  std::string TLSCertPath;                                // GRPC_TLS_CERT_PATH
  std::string TLSKeyPath;                                 // GRPC_TLS_KEY_PATH
  std::string AuthToken;                                  // GRPC_AUTH_TOKEN
  int32_t MaxConcurrentStreams = 1000;                    // GRPC_MAX_CONCURRENT_STREAMS (<= 0: 1000)
  std::string ControlEndpoint;                            // CONTROL_ENDPOINT
  std::string EdgeID;                                     // EDGE_ID
  std::string EdgeNamespace;                              // EDGE_NAMESPACE
  Duration ReconnectInterval = std::chrono::seconds(5);   // EDGE_RECONNECT_INTERVAL
  Duration HeartbeatInterval = std::chrono::seconds(30);  // EDGE_HEARTBEAT_INTERVAL
  Duration SyncTimeout = std::chrono::seconds(10);        // EDGE_SYNC_TIMEOUT
  std::string ClientToken;                                // EDGE_AUTH_TOKEN
  std::string NextAuthToken;                              // GRPC_AUTH_TOKEN_NEXT
  bool ClientTLSEnabled = true;                           // EDGE_TLS_ENABLED
  std::string ClientTLSCertPath;                          // EDGE_TLS_CERT_PATH
  std::string ClientTLSKeyPath;                           // EDGE_TLS_KEY_PATH
  std::string ClientTLSCAPath;                            // EDGE_TLS_CA_PATH
  bool SkipTLSVerify = false;                             // EDGE_SKIP_TLS_VERIFY
  bool AllowInsecure = false;                             // EDGE_ALLOW_INSECURE
  bool TokenCacheEnabled = true;                          // EDGE_TOKEN_CACHE_ENABLED
  Duration TokenCacheTTL = std::chrono::minutes(5);       // EDGE_TOKEN_CACHE_TTL
  int32_t TokenCacheMaxSize = 1000;                       // EDGE_TOKEN_CACHE_MAX_SIZE
  Duration TokenCacheCleanupInt = std::chrono::minutes(1);  // EDGE_TOKEN_CACHE_CLEANUP_INTERVAL
  int32_t MaxMessageSize = 16777216;                      // GRPC_MAX_MESSAGE_SIZE (<= 0: 16777216)

  // True when the edge dials with TLS but does not verify the certificate.
  bool IsTLSVerificationDisabled() const { return ClientTLSEnabled && SkipTLSVerify; }
};

struct ControlPayloadConfig {
  bool Enabled = true;                                    // CONTROL_PAYLOAD_ENABLED
  int64_t MaxPayloadSizeBytes = 1048576;                  // CONTROL_PAYLOAD_MAX_PAYLOAD_SIZE
  int64_t MaxBatchSizeBytes = 10485760;                   // CONTROL_PAYLOAD_MAX_BATCH_SIZE
  int32_t BatchThreshold = 100;                           // CONTROL_PAYLOAD_BATCH_THRESHOLD
  int32_t RetentionHours = 24;                            // CONTROL_PAYLOAD_RETENTION_HOURS
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  CacheConfig Cache;
  GatewayConfig Gateway;
  AnalyticsConfig Analytics;
  SecurityConfig Security;
  ObservabilityConfig Observability;
  PluginConfig Plugins;
  OCIPluginConfig OCIPlugins;
  HubSpokeConfig HubSpoke;
  ControlPayloadConfig ControlPayload;

  // Checks the rules in a fixed order and returns the first one broken.
  // Warnings (placeholder secrets, disabled TLS verification, a control
  // instance without gRPC TLS) are written as lines to `warnings` and never
  // fail. The first form writes them to standard output.
  Status Validate() const;
  Status Validate(std::ostream& warnings) const;
  // The mode checks, run last by Validate.
  Status ValidateHubSpokeConfig() const;
  // Gives an empty OCI cache directory its default.
  void PostProcessOCIConfig();

  DatabaseConfig GetDatabaseConfig() const { return Database; }

  // Mode is compared exactly: "Edge" is no mode at all.
  bool IsStandalone() const { return HubSpoke.Mode == "standalone"; }
  bool IsControl() const { return HubSpoke.Mode == "control"; }
  bool IsEdge() const { return HubSpoke.Mode == "edge"; }
  // LOG_LEVEL is "debug" or "trace".
  bool IsDevelopment() const;
  // Not development, and the HTTP listener serves TLS.
  bool IsProduction() const;

  // Picks the plugin list loader (an HTTP service, a file or none), stores
  // it in Plugins.Loader and the loaded list in Plugins.DataCollectionPlugins.
  // A failed load leaves the list as it was. Not thread-safe: call it while
  // the record is still being completed.
  Status LoadPluginConfig(std::stop_token stop = {});
};

// Fills a Config from `env` alone (defaults and values), without
// post-processing or validation. A value that does not parse fails with
// "failed to parse environment variables: <which variable and why>".
Result<Config> BindConfig(const pontrel::config::EnvLookup& env);

// Binds the record from `env`, completes it (OCI cache directory) and
// validates it, writing warnings to `out`; a broken rule fails with
// "invalid configuration: <rule>".
Result<Config> LoadFromEnvironment(const pontrel::config::EnvLookup& env, std::ostream& out);

// Loads `env_file` into the process environment (unless empty; variables
// already set, even to the empty text, keep their values; a file that
// cannot be loaded prints "Warning: Could not load <file>: <cause>" to
// `out`), binds the record from the process environment and validates it,
// wrapping a broken rule as "invalid configuration: <rule>". The first
// form writes to standard output. Changes the process environment: call it
// before other threads exist.
Result<Config> Load(const std::string& env_file);
Result<Config> Load(const std::string& env_file, std::ostream& out);

}  // namespace pontrel::internal::config
