// Fills Config from the environment: one line per variable, in the order of
// the record, so the table below is the whole mapping.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "platform/text/duration.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"

namespace pontrel::internal::config {
namespace {

namespace text = pontrel::platform::text;

// Reads variables into fields. An unset or empty variable leaves the
// field's default; a value that does not parse is remembered and the field
// keeps its default, so every bad variable is reported at once.
class Binder {
 public:
  // Keeps a reference to the lookup, so a Binder must not outlive it. BindConfig uses one only
  // within its own call.
  explicit Binder(const pontrel::config::EnvLookup& env) : env_(env) {}

  // Text is taken as it stands, without trimming or checking, so this reader cannot report a
  // problem. An unsupported DATABASE_TYPE such as "mysql" passes here and is refused by
  // validation.
  void Str(const char* name, std::string& field) {
    if (auto v = Value(name)) field = std::move(*v);
  }
  void Int(const char* name, int32_t& field) {
    if (auto v = Value(name)) {
      // The 32 limits the range, not just the result type: "3000000000" comes back as an error, so
      // the cast below cannot cut off a value.
      Result<int64_t> n = text::ParseInt(*v, 10, 32);
      // Leaves before the assignment, which is how the field keeps its default. The type name is
      // part of the message that the tests compare.
      if (!n) return Bad(name, "int", n.error());
      field = static_cast<int32_t>(*n);
    }
  }
  void Int64(const char* name, int64_t& field) {
    if (auto v = Value(name)) {
      // The same reader with a 64-bit range, for sizes that may pass 2147483647.
      Result<int64_t> n = text::ParseInt(*v, 10, 64);
      if (!n) return Bad(name, "int64", n.error());
      field = *n;
    }
  }
  void Bool(const char* name, bool& field) {
    if (auto v = Value(name)) {
      // Accepts the forms ParseBool knows, such as "1", "T" and "FALSE". A word such as "yes" is a
      // reported problem and does not quietly become false.
      Result<bool> b = text::ParseBool(*v);
      if (!b) return Bad(name, "bool", b.error());
      field = *b;
    }
  }
  void Dur(const char* name, Duration& field) {
    if (auto v = Value(name)) {
      // A unit is required: CACHE_TTL=10 is reported as a problem, while "1h30m" gives 90 minutes.
      Result<std::chrono::nanoseconds> d = text::ParseDuration(*v);
      if (!d) return Bad(name, "duration", d.error());
      field = *d;
    }
  }
  // Split at every ",", parts kept as written (" b" keeps its blank).
  void List(const char* name, std::vector<std::string>& field) {
    if (auto v = Value(name)) {
      // The variable replaces the default list and does not add to it. An unset or empty variable
      // does not get this far, so it cannot be used to empty a list.
      field.clear();
      // The parts are views into `v`, so each is copied into the field before `v` goes away.
      for (std::string_view part : text::Split(*v, ",")) field.emplace_back(part);
    }
  }

  // Call it after the last read, since it reports only what has been collected so far. No problems
  // gives a success status.
  Status Finish() const {
    if (problems_.empty()) return {};
    std::string all;
    for (const std::string& p : problems_) {
      // The separator goes before every problem but the first, so there is none at the end.
      if (!all.empty()) all += "; ";
      all += p;
    }
    return Fail(std::move(all), ErrorKind::kInvalidArgument);
  }

 private:
  // The one place that treats empty text as unset, which gives all the readers the same rule:
  // PORT="" leaves 8080 in place.
  std::optional<std::string> Value(const char* name) const {
    std::optional<std::string> v = env_(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  }
  // Returns nothing, so a reader can record the problem and leave in one statement. Problems stay
  // in the order the variables are read.
  void Bad(const char* name, const char* type, const Error& cause) {
    problems_.push_back(fmt::format("parse error on variable {} of type {}: {}", name, type,
                                    cause.message()));
  }

  const pontrel::config::EnvLookup& env_;
  std::vector<std::string> problems_;
};

}  // namespace

// Checks only that each value parses, not that it makes sense: PORT=0 or ANALYTICS_BUFFER_SIZE=-1
// succeeds here and is refused later by LoadFromEnvironment. The order of the calls below is also
// the order of the problems in the error text.
Result<Config> BindConfig(const pontrel::config::EnvLookup& env) {
  // Starts with every default in place, so a variable that is not read into a field needs no
  // handling below.
  Config c;
  Binder b(env);

  ServerConfig& s = c.Server;
  b.Int("PORT", s.Port);
  b.Str("HOST", s.Host);
  b.Bool("TLS_ENABLED", s.TLSEnabled);
  b.Str("TLS_CERT_PATH", s.TLSCertPath);
  b.Str("TLS_KEY_PATH", s.TLSKeyPath);
  b.Dur("READ_TIMEOUT", s.ReadTimeout);
  b.Dur("WRITE_TIMEOUT", s.WriteTimeout);
  b.Dur("IDLE_TIMEOUT", s.IdleTimeout);
  b.Dur("SHUTDOWN_TIMEOUT", s.ShutdownTimeout);
  // Limits the management API's requests; GATEWAY_MAX_REQUEST_SIZE below fills a separate field,
  // so changing one leaves the other alone.
  b.Int64("API_MAX_REQUEST_SIZE", s.APIMaxRequestSize);

  DatabaseConfig& d = c.Database;
  b.Str("DATABASE_TYPE", d.Type);
  b.Str("DATABASE_DSN", d.DSN);
  b.Int("DB_MAX_OPEN_CONNS", d.MaxOpenConns);
  b.Int("DB_MAX_IDLE_CONNS", d.MaxIdleConns);
  b.Dur("DB_CONN_MAX_LIFETIME", d.ConnMaxLifetime);
  b.Bool("DB_AUTO_MIGRATE", d.AutoMigrate);
  b.Str("DB_LOG_LEVEL", d.LogLevel);

  CacheConfig& ca = c.Cache;
  b.Bool("CACHE_ENABLED", ca.Enabled);
  b.Int("CACHE_MAX_SIZE", ca.MaxSize);
  b.Dur("CACHE_TTL", ca.TTL);
  b.Dur("CACHE_CLEANUP_INTERVAL", ca.CleanupInterval);
  b.Bool("CACHE_PERSIST_TO_DB", ca.PersistToDB);

  GatewayConfig& g = c.Gateway;
  b.Dur("GATEWAY_TIMEOUT", g.Timeout);
  b.Int64("GATEWAY_MAX_REQUEST_SIZE", g.MaxRequestSize);
  b.Int64("GATEWAY_MAX_RESPONSE_SIZE", g.MaxResponseSize);
  b.Int("GATEWAY_DEFAULT_RATE_LIMIT", g.RateLimitRPM);
  b.Bool("GATEWAY_ENABLE_FILTERS", g.EnableFilters);
  b.Bool("GATEWAY_ENABLE_ANALYTICS", g.EnableAnalytics);
  b.Str("GATEWAY_UNIFIED_ROUTER_PATH", g.UnifiedRouterPath);
  b.Bool("GATEWAY_UNIFIED_ROUTER_DISABLED", g.UnifiedRouterDisabled);
  b.Dur("GATEWAY_CREDENTIAL_CACHE_TTL", g.CredentialCacheTTL);
  b.Int64("PLUGIN_ENDPOINT_MAX_BODY_SIZE", g.PluginEndpointMaxBodySize);
  b.Dur("PLUGIN_ENDPOINT_STREAM_TIMEOUT", g.PluginEndpointStreamTimeout);

  AnalyticsConfig& a = c.Analytics;
  b.Bool("ANALYTICS_ENABLED", a.Enabled);
  b.Int("ANALYTICS_BUFFER_SIZE", a.BufferSize);
  b.Dur("ANALYTICS_FLUSH_INTERVAL", a.FlushInterval);
  b.Int("ANALYTICS_RETENTION_DAYS", a.RetentionDays);
  b.Bool("ANALYTICS_REALTIME", a.EnableRealtime);
  b.Bool("ANALYTICS_STORE_REQUESTS", a.StoreRequestBodies);
  b.Bool("ANALYTICS_STORE_RESPONSES", a.StoreResponseBodies);
  b.Int("ANALYTICS_MAX_BODY_SIZE", a.MaxBodySize);

  SecurityConfig& se = c.Security;
  // Both secrets have defaults, so leaving them unset is not a parse problem. LoadFromEnvironment
  // prints the warnings about them and checks the key's length.
  b.Str("JWT_SECRET", se.JWTSecret);
  b.Str("ENCRYPTION_KEY", se.EncryptionKey);
  b.Int("BCRYPT_COST", se.BCryptCost);
  b.Int("TOKEN_LENGTH", se.TokenLength);
  b.Dur("SESSION_TIMEOUT", se.SessionTimeout);
  b.Bool("ENABLE_RATE_LIMITING", se.EnableRateLimiting);
  b.Bool("ENABLE_IP_WHITELIST", se.EnableIPWhitelist);

  ObservabilityConfig& o = c.Observability;
  b.Str("LOG_LEVEL", o.LogLevel);
  b.Str("LOG_FORMAT", o.LogFormat);
  b.Bool("ENABLE_METRICS", o.EnableMetrics);
  b.Str("METRICS_PATH", o.MetricsPath);
  b.Str("METRICS_AUTH_TOKEN", o.MetricsAuthToken);
  b.Bool("METRICS_ALLOW_UNAUTHENTICATED", o.MetricsAllowUnauthenticated);
  b.Bool("ENABLE_TRACING", o.EnableTracing);
  b.Str("TRACING_ENDPOINT", o.TracingEndpoint);
  b.Bool("ENABLE_PROFILING", o.EnableProfiling);

  PluginConfig& p = c.Plugins;
  b.Str("PLUGINS_CONFIG_PATH", p.ConfigPath);
  b.Str("PLUGINS_CONFIG_SERVICE_URL", p.ConfigServiceURL);
  b.Str("PLUGINS_CONFIG_SERVICE_TOKEN", p.ConfigServiceToken);
  b.Dur("PLUGINS_CONFIG_POLL_INTERVAL", p.ConfigPollInterval);

  OCIPluginConfig& oci = c.OCIPlugins;
  b.Str("OCI_PLUGINS_CACHE_DIR", oci.CacheDir);
  // Sizes are read as 64-bit: the default of 1073741824 would fit in 32 bits, but a setting of
  // 3000000000 would not.
  b.Int64("OCI_PLUGINS_MAX_CACHE_SIZE", oci.MaxCacheSize);
  b.Int64("OCI_PLUGINS_MAX_PLUGIN_SIZE", oci.MaxPluginSize);
  b.List("OCI_PLUGINS_DEFAULT_PUBKEYS", oci.DefaultPublicKeys);
  b.List("OCI_PLUGINS_ALLOWED_REGISTRIES", oci.AllowedRegistries);
  b.Dur("OCI_PLUGINS_TIMEOUT", oci.Timeout);
  b.Int("OCI_PLUGINS_RETRY_ATTEMPTS", oci.RetryAttempts);
  b.Bool("OCI_PLUGINS_REQUIRE_SIGNATURE", oci.RequireSignature);
  b.List("OCI_PLUGINS_INSECURE_REGISTRIES", oci.InsecureRegistries);
  b.Dur("OCI_PLUGINS_GC_INTERVAL", oci.GCInterval);
  b.Int("OCI_PLUGINS_KEEP_VERSIONS", oci.KeepVersions);

  HubSpokeConfig& h = c.HubSpoke;
  b.Str("GATEWAY_MODE", h.Mode);
  b.Int("GRPC_PORT", h.GRPCPort);
  b.Str("GRPC_HOST", h.GRPCHost);
  // GRPC_TLS_* fills the TLS fields and EDGE_TLS_* further down fills the ClientTLS fields. Mixing
  // up the two groups would still compile, since the types match.
  b.Bool("GRPC_TLS_ENABLED", h.TLSEnabled);
  b.Str("GRPC_TLS_CERT_PATH", h.TLSCertPath);
  b.Str("GRPC_TLS_KEY_PATH", h.TLSKeyPath);
  b.Str("GRPC_AUTH_TOKEN", h.AuthToken);
  b.Int("GRPC_MAX_CONCURRENT_STREAMS", h.MaxConcurrentStreams);
  b.Str("CONTROL_ENDPOINT", h.ControlEndpoint);
  b.Str("EDGE_ID", h.EdgeID);
  b.Str("EDGE_NAMESPACE", h.EdgeNamespace);
  b.Dur("EDGE_RECONNECT_INTERVAL", h.ReconnectInterval);
  b.Dur("EDGE_HEARTBEAT_INTERVAL", h.HeartbeatInterval);
  b.Dur("EDGE_SYNC_TIMEOUT", h.SyncTimeout);
  // Goes to ClientToken, apart from GRPC_AUTH_TOKEN, which goes to AuthToken. Edge mode requires
  // this one.
  b.Str("EDGE_AUTH_TOKEN", h.ClientToken);
  b.Str("GRPC_AUTH_TOKEN_NEXT", h.NextAuthToken);
  b.Bool("EDGE_TLS_ENABLED", h.ClientTLSEnabled);
  b.Str("EDGE_TLS_CERT_PATH", h.ClientTLSCertPath);
  b.Str("EDGE_TLS_KEY_PATH", h.ClientTLSKeyPath);
  b.Str("EDGE_TLS_CA_PATH", h.ClientTLSCAPath);
  b.Bool("EDGE_SKIP_TLS_VERIFY", h.SkipTLSVerify);
  b.Bool("EDGE_ALLOW_INSECURE", h.AllowInsecure);
  b.Bool("EDGE_TOKEN_CACHE_ENABLED", h.TokenCacheEnabled);
  b.Dur("EDGE_TOKEN_CACHE_TTL", h.TokenCacheTTL);
  b.Int("EDGE_TOKEN_CACHE_MAX_SIZE", h.TokenCacheMaxSize);
  b.Dur("EDGE_TOKEN_CACHE_CLEANUP_INTERVAL", h.TokenCacheCleanupInt);
  // Read as a 32-bit value, unlike the int64 size limits above, so anything over 2147483647 is a
  // parse error.
  b.Int("GRPC_MAX_MESSAGE_SIZE", h.MaxMessageSize);

  ControlPayloadConfig& cp = c.ControlPayload;
  b.Bool("CONTROL_PAYLOAD_ENABLED", cp.Enabled);
  b.Int64("CONTROL_PAYLOAD_MAX_PAYLOAD_SIZE", cp.MaxPayloadSizeBytes);
  b.Int64("CONTROL_PAYLOAD_MAX_BATCH_SIZE", cp.MaxBatchSizeBytes);
  b.Int("CONTROL_PAYLOAD_BATCH_THRESHOLD", cp.BatchThreshold);
  b.Int("CONTROL_PAYLOAD_RETENTION_HOURS", cp.RetentionHours);

  // One bad variable is enough to withhold the whole record, so callers never see a Config in
  // which a default silently stands in for a mistyped value.
  if (Status st = b.Finish(); !st) {
    return Fail(Wrap("failed to parse environment variables", st.error()));
  }
  return c;
}

}  // namespace pontrel::internal::config
