#pragma once
// AppConf: the shared application configuration that shared components
// (the proxy's OAuth metadata, the e-mail domain check) read, independent of
// the gateway's own Config and read under its own rules.
//
// Built once per process on first use (GlobalConfig) and read-only after.
// Bad values never fail the build: each is logged through the process
// logger and replaced by its default. Variables already set to a non-empty
// value win over the `.env` file; an empty one loses to it. The file's
// values are kept in a private overlay and never written to the process
// environment, so building the record from any thread is safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/environment.h"
#include "platform/base/error.h"

namespace pontrel::config {

using Duration = std::chrono::nanoseconds;

// Links to documentation pages, by name.
struct DocsLinks {
  std::map<std::string, std::string> entries;

  // Adds the text members of the JSON object in `path`. A file that cannot
  // be read is logged ("Could not read docs_links.json") and adds nothing;
  // text that is no JSON adds nothing, and it or a member that is not a
  // text is logged ("Failed to parse docs_links.json") while the text
  // members of a valid object are still added.
  void ReadFromFile(const std::string& path);
};

struct NATSConfig {
  std::string URL = "nats://localhost:4222";
  std::string StorageType = "file";          // "memory" or "file"
  std::string RetentionPolicy = "interest";  // "limits", "interest" or "workqueue"
  std::string MaxAge = "2h";
  int64_t MaxBytes = 104857600;
  bool DurableConsumer = true;
  std::string AckWait = "30s";
  int64_t MaxDeliver = 3;
  std::string FetchTimeout = "5s";
  std::string RetryInterval = "1s";
  int64_t MaxRetries = 3;
  std::string CredentialsFile;
  std::string Username;
  std::string Password;
  std::string Token;
  std::string NKeyFile;
  bool TLSEnabled = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSCAFile;
  bool TLSSkipVerify = false;
};

struct PostgreSQLQueueConfig {
  std::string ReconnectInterval = "2s";
  int64_t MaxReconnectRetries = 10;
  std::string NotifyTimeout = "5s";
};

struct QueueConfig {
  std::string Type = "inmemory";  // "nats", "inmemory" or "postgres"
  int64_t BufferSize = 100;
  NATSConfig NATS;
  PostgreSQLQueueConfig PostgreSQL;
};

// All zero (OCI support off) unless LOOMDESK_OCI_CACHE_DIR is set.
struct OCIConfig {
  std::string CacheDir;
  int64_t MaxCacheSize = 0;
  int64_t MaxPluginSize = 0;
  std::vector<std::string> AllowedRegistries;
  bool RequireSignature = false;
  Duration Timeout{0};
  int64_t RetryAttempts = 0;
  Duration GCInterval{0};
  int64_t KeepVersions = 0;
  std::vector<std::string> InsecureRegistries;

  // Nothing to check without a cache directory; otherwise the first of
  // "LOOMDESK_OCI_MAX_CACHE_SIZE must be positive", "..._MAX_PLUGIN_SIZE
  // must be positive", "..._TIMEOUT must be positive", "..._RETRY_ATTEMPTS
  // must be non-negative", "..._GC_INTERVAL must be positive",
  // "..._KEEP_VERSIONS must be positive" that applies.
  Status Validate() const;
};

struct AuditConfig {
  bool Enabled = true;
  std::string StoreType = "db";  // "db", "file" or "both"
  std::string FilePath = "./data/audit/audit.log";
  std::string FileFormat = "json";  // "json" or "text"
  bool DetailedRecording = false;
  bool RecordReads = false;
  int64_t RetentionDays = 90;
  int64_t MaxBodyBytes = 65536;
  int64_t QueueSize = 4096;
  std::vector<std::string> RedactKeys;
  std::vector<std::string> RedactHeaders;
};

struct WebhooksConfig {
  bool Enabled = true;
  bool WorkerEnabled = true;
  int64_t WorkerCount = 4;
  int64_t MaxAttempts = 10;
  Duration BaseBackoff = std::chrono::seconds(5);
  Duration MaxBackoff = std::chrono::hours(1);
  Duration RequestTimeout = std::chrono::seconds(10);
  bool AllowInternalTargets = false;
  std::vector<std::string> AllowedHosts;
  std::vector<std::string> DeniedHosts;
  int64_t RetentionDays = 14;
  int64_t DeadLetterRetentionDays = 30;
  int64_t MaxResponseSnippetBytes = 4096;
  bool RequireDifferentApprover = false;
  Duration SecretRotationGrace = std::chrono::hours(24);
  std::vector<std::string> RedactKeys;
  bool AuditDeliveries = false;
  Duration ShutdownDrainTimeout = std::chrono::seconds(15);
};

struct AppConf {
  std::string SMTPServer;
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPass;
  std::string FromEmail;
  bool AllowRegistrations = false;
  bool AllowSSOUserAPIKeys = false;
  Duration SSOAPIKeyLiveness = std::chrono::hours(720);
  std::string AdminEmail;
  std::string SiteURL;
  std::string ProxyURL;
  std::string ToolDisplayURL;
  std::string DataSourceDisplayURL;
  std::string ServerPort = "8080";
  int64_t ProxyPort = 9090;
  std::string UnifiedRouterPath;
  bool UnifiedRouterDisabled = false;
  std::string CertFile;
  std::string KeyFile;
  bool DisableCors = false;
  std::string DatabaseURL = "velmora.db";
  std::string DatabaseType = "sqlite";
  // Compared with an address's domain by ValidateEmailDomain.
  std::vector<std::string> FilterSignupDomains;
  bool EchoConversation = false;
  bool ProxyOnly = false;
  std::string DocsURL;
  std::string DefaultSignupMode = "both";
  bool NIBEnabled = false;
  std::string NIBAPISecret;
  ::pontrel::config::DocsLinks DocsLinks;
  bool DevMode = false;
  // Used by the proxy in its OAuth protected-resource metadata and in the
  // "WWW-Authenticate" header of its authentication failures.
  std::string AuthServerURL;
  std::string ProxyOAuthMetadataURL;
  bool TelemetryEnabled = true;
  ::pontrel::config::QueueConfig QueueConfig;
  std::string LogLevel = "info";
  Duration SessionDuration = std::chrono::hours(6);
  OCIConfig OCIPlugins;
  AuditConfig Audit;
  WebhooksConfig Webhooks;
  bool MarketplaceEnabled = true;
  std::string MarketplaceIndexURL;
  Duration MarketplaceSyncInterval = std::chrono::hours(1);
  std::string MarketplaceCacheDir = "./.marketplace-cache";
  std::string GatewayMode = "standalone";
  int64_t GRPCPort = 50051;
  std::string GRPCHost = "0.0.0.0";
  bool GRPCTLSEnabled = true;
  std::string GRPCTLSCertPath;
  std::string GRPCTLSKeyPath;
  std::string GRPCAuthToken;
  std::string GRPCNextAuthToken;
  std::optional<double> DefaultAppBudget;
  int64_t DocsPort = 8989;
  bool DocsDisabled = false;
  bool MetricsEnabled = true;
  std::string MetricsPath = "/metrics";
  std::string MetricsAuthToken;
  bool MetricsAllowUnauthenticated = false;
  bool TracingEnabled = false;
  std::string TracingEndpoint;
  int64_t MaxResourcePayloadSize = 5242880;
};

// Where BuildAppConf reads from.
struct AppConfSources {
  // The `.env` file; empty means ".env" (and a missing one is expected).
  std::string env_file;
  // The process environment (or a stand-in).
  EnvLookup env = ProcessEnvLookup();
  // Relative to the working directory.
  std::string docs_links_path = "config/docs_links.json";
};

// Builds a fresh record from `sources`, logging as it goes. Never fails.
AppConf BuildAppConf(const AppConfSources& sources);

// BuildAppConf over the process environment and `env_file`.
AppConf GetConfigFromEnv(const std::string& env_file);

// The process-wide record, built with GetConfigFromEnv("") on the first call;
// concurrent first calls build it once and all get the same record.
// Environment changes after that are not seen.
const AppConf& GlobalConfig();

// Splits at ",", trims and lower-cases each part, drops empty parts.
std::vector<std::string> SplitCSVList(std::string_view text);

}  // namespace pontrel::config
