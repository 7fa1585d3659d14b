/*
 * Builds the start-up configuration in one pass: Load merges an optional env file into the process
 * environment, then LoadFromEnvironment binds the record, fills in the OCI cache directory and
 * validates it. Validation stops at the first broken rule, whereas warnings go to a stream and let
 * start-up continue. The plugin list is not part of that pass; LoadPluginConfig fetches it later
 * and stores it in the same record.
 */
#include "internal/config/config.h"

#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/config/env_file.h"
#include "internal/config/plugin_config_loader.h"
#include "logger/logger.h"

namespace pontrel::internal::config {
namespace {

// U+26A0 U+FE0F and two blanks, in front of every security warning.
constexpr std::string_view kWarningSign = "\u26A0\uFE0F  ";

// Flushed at once, so the line is already out if start-up fails right after it.
void WarnLine(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

void SecurityWarning(std::ostream& out, std::string_view line) {
  out << kWarningSign << line << '\n' << std::flush;
}

// Joins with blanks inside brackets: two entries give "[a b]", none gives "[]".
std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

// These are defaulted here because the vector of DataCollectionPluginConfig needs the complete
// entry type to be copied or destroyed, and the header only declares it.
PluginConfig::PluginConfig() = default;
PluginConfig::PluginConfig(const PluginConfig&) = default;
PluginConfig::PluginConfig(PluginConfig&&) noexcept = default;
PluginConfig& PluginConfig::operator=(const PluginConfig&) = default;
PluginConfig& PluginConfig::operator=(PluginConfig&&) noexcept = default;
PluginConfig::~PluginConfig() = default;

Status Config::Validate() const { return Validate(std::cout); }

// The warnings sit between two groups of checks. A rule broken above them returns before any
// warning is printed; one broken below them, such as the key length, fails after the warnings are
// out.
Status Config::Validate(std::ostream& warnings) const {
  if (Database.Type != "sqlite" && Database.Type != "postgres") {
    return Fail(fmt::format("unsupported database type: {}", Database.Type));
  }
  if (Server.Port < 1 || Server.Port > 65535) {
    return Fail(fmt::format("invalid server port: {}", Server.Port));
  }
  // Only asks that both paths are set; the files themselves are not opened here.
  if (Server.TLSEnabled && (Server.TLSCertPath.empty() || Server.TLSKeyPath.empty())) {
    return Fail("TLS enabled but cert/key paths not provided");
  }
  if (Cache.MaxSize <= 0) {
    return Fail(fmt::format("cache max size must be positive: {}", Cache.MaxSize));
  }
  if (Analytics.BufferSize <= 0) {
    return Fail(fmt::format("analytics buffer size must be positive: {}", Analytics.BufferSize));
  }
  if (Analytics.RetentionDays <= 0) {
    return Fail(
        fmt::format("analytics retention days must be at least 1: {}", Analytics.RetentionDays));
  }

  if (Security.JWTSecret == kDefaultSecretPlaceholder) {
    WarnLine(warnings, "Warning: Using default JWT secret. Change this in production!");
  }
  // A key left at the placeholder prints this line and then still fails the length check below,
  // since 23 bytes are not 32.
  if (Security.EncryptionKey == kDefaultSecretPlaceholder) {
    WarnLine(warnings, "Warning: Using default encryption key. Change this in production!");
  }
  // Tested in every mode, so a standalone gateway with these settings prints the warning too.
  if (HubSpoke.IsTLSVerificationDisabled()) {
    SecurityWarning(warnings,
                    "SECURITY WARNING: EDGE_SKIP_TLS_VERIFY=true \u2014 TLS certificate "
                    "verification is DISABLED for the hub-spoke gRPC connection.");
    SecurityWarning(warnings,
                    "The control-plane connection is vulnerable to man-in-the-middle attacks in "
                    "this mode.");
    SecurityWarning(warnings,
                    "This setting is intended for development only. Remove EDGE_SKIP_TLS_VERIFY "
                    "(default: false) for production.");
  }
  // A control instance may also run with an empty GRPC_AUTH_TOKEN; that is
  // not refused here because the control server refuses every call while
  // its token is empty.
  if (!HubSpoke.TLSEnabled && IsControl()) {
    SecurityWarning(warnings, "SECURITY WARNING: gRPC TLS is DISABLED on control instance!");
    SecurityWarning(warnings,
                    "Edge instances will connect to this control server over unencrypted "
                    "connections.");
    SecurityWarning(warnings,
                    "To enable TLS, set GRPC_TLS_ENABLED=true and provide certificate paths.");
  }

  // Bytes, not characters: the key feeds AES-256 directly.
  if (Security.EncryptionKey.size() != 32) {
    return Fail("encryption key must be exactly 32 characters");
  }
  // The cost is an exponent: 10 means 2^10 = 1024 rounds, and each step up doubles the hashing
  // time. 4 to 31 is the range bcrypt itself defines.
  if (Security.BCryptCost < 4 || Security.BCryptCost > 31) {
    return Fail(fmt::format("bcrypt cost must be between 4 and 31: {}", Security.BCryptCost));
  }
  // Compared exactly, so "INFO" or "warning" is refused.
  static constexpr std::string_view kLevels[] = {"trace", "debug", "info", "warn",
                                                 "error", "fatal", "panic"};
  bool level_ok = false;
  for (std::string_view level : kLevels) level_ok = level_ok || Observability.LogLevel == level;
  if (!level_ok) return Fail(fmt::format("invalid log level: {}", Observability.LogLevel));
  if (Observability.LogFormat != "json" && Observability.LogFormat != "text") {
    return Fail(fmt::format("invalid log format: {} (must be 'json' or 'text')",
                            Observability.LogFormat));
  }
  // The causes nest: through Load, a bad port reads "invalid configuration: hub-spoke
  // configuration error: invalid gRPC port: 0".
  if (Status st = ValidateHubSpokeConfig(); !st) {
    return Fail(Wrap("hub-spoke configuration error", st.error()));
  }
  return {};
}

// Port rules apply to control and connection rules to edge; a standalone gateway passes whatever
// its gRPC settings hold.
Status Config::ValidateHubSpokeConfig() const {
  if (!IsStandalone() && !IsControl() && !IsEdge()) {
    return Fail(fmt::format("invalid gateway mode: {} (must be one of: [standalone control edge])",
                            HubSpoke.Mode));
  }
  if (IsControl()) {
    if (HubSpoke.GRPCPort < 1 || HubSpoke.GRPCPort > 65535) {
      return Fail(fmt::format("invalid gRPC port: {}", HubSpoke.GRPCPort));
    }
    // Compares the numbers alone, so equal ports are refused even when the two hosts differ.
    if (HubSpoke.GRPCPort == Server.Port) {
      return Fail("gRPC port cannot be the same as HTTP server port");
    }
  }
  if (IsEdge()) {
    if (HubSpoke.ControlEndpoint.empty()) return Fail("control endpoint is required for edge mode");
    if (HubSpoke.EdgeID.empty()) return Fail("edge ID is required for edge mode");
    if (HubSpoke.ClientToken.empty()) {
      return Fail("edge authentication token is required for edge mode (EDGE_AUTH_TOKEN)");
    }
  }
  return {};
}

void Config::PostProcessOCIConfig() {
  logger::Debug("Post-processing OCI plugin configuration");
  if (OCIPlugins.CacheDir.empty()) OCIPlugins.CacheDir = kDefaultOCICacheDir;
}

bool Config::IsDevelopment() const {
  return Observability.LogLevel == "debug" || Observability.LogLevel == "trace";
}

// Not the opposite of IsDevelopment: at level "info" without TLS both are false, and
// LOG_LEVEL=debug makes this false even with TLS on.
bool Config::IsProduction() const { return !IsDevelopment() && Server.TLSEnabled; }

Status Config::LoadPluginConfig(std::stop_token stop) {
  std::shared_ptr<PluginConfigLoader> loader = NewPluginConfigLoader(*this);
  // Stored before the load runs, so the loader stays available even when loading fails; the list
  // is replaced only after success.
  Plugins.Loader = loader;
  Result<DataCollectionPluginList> list = loader->LoadDataCollectionPlugins(std::move(stop));
  if (!list) return Fail(Wrap("failed to load plugin configuration", list.error()));
  Plugins.DataCollectionPlugins = std::move(*list);
  logger::Debug()
      .Int("count", static_cast<int64_t>(Plugins.DataCollectionPlugins.size()))
      .Msg("Loaded plugin configurations");
  return {};
}

Result<Config> Load(const std::string& env_file) { return Load(env_file, std::cout); }

Result<Config> Load(const std::string& env_file, std::ostream& out) {
  if (!env_file.empty()) {
    // A file that cannot be loaded only warns, since the process environment may already hold all
    // that is needed. This must come before the binding below, which would otherwise miss the
    // file's values.
    if (Status st = LoadEnvFile(env_file); !st) {
      WarnLine(out, fmt::format("Warning: Could not load {}: {}", env_file, st.error().message()));
    }
  }
  return LoadFromEnvironment(pontrel::config::ProcessEnvLookup(), out);
}

Result<Config> LoadFromEnvironment(const pontrel::config::EnvLookup& env, std::ostream& out) {
  Result<Config> config = BindConfig(env);
  // Passed on unwrapped, because BindConfig's error already says that parsing the variables
  // failed.
  if (!config) return config;
  config->PostProcessOCIConfig();
  const OCIPluginConfig& oci = config->OCIPlugins;
  // Logged before validation, so these settings can be seen even when the configuration is then
  // refused. Keys appear only as a count.
  logger::Debug()
      .Str("cache_dir", oci.CacheDir)
      .Bool("require_signature", oci.RequireSignature)
      .Str("allowed_registries", ListText(oci.AllowedRegistries))
      .Int("public_keys", static_cast<int64_t>(oci.DefaultPublicKeys.size()))
      .Msg("OCI plugin configuration loaded");
  if (Status st = config->Validate(out); !st) {
    return Fail(Wrap("invalid configuration", st.error()));
  }
  return config;
}

}  // namespace pontrel::internal::config
