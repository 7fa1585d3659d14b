/*
 * Builds the gateway's settings record from the process environment, an optional env file and a
 * JSON file of documentation links. BuildAppConf reads the env file first, puts it behind the
 * environment in one Variables lookup and hands that to the Read functions, which each fill their
 * part of a single AppConf. No error is returned: an unusable value leaves the field's default in
 * place, in most cases with a log line, so defaults have to be in the field before its variable is
 * read. Some values derive from others read earlier, which fixes the order inside those functions.
 * GlobalConfig keeps one result for the life of the process.
 */
#include "config/app_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "config/dotenv.h"
#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"

namespace pontrel::config {
namespace {

namespace text = pontrel::platform::text;
using std::chrono::hours;
using std::chrono::seconds;

// The address of the public plugin marketplace index; nothing in the gateway
// fetches it.
constexpr char kDefaultMarketplaceIndexURL[] = "https://marketplace.norq.ai/index.yaml";
constexpr std::string_view kWarningSign = "\u26A0\uFE0F  ";
constexpr std::string_view kCheckMark = "\u2705 ";

// Variables as this record sees them: the process environment, unless its
// value is empty and the `.env` file has one.
class Variables {
 public:
  // emplace leaves an existing key alone, so if the entries repeat a name, the first one counts.
  Variables(const EnvLookup& env, const EnvEntries& file) : env_(env) {
    for (const auto& [key, value] : file) overlay_.emplace(key, value);
  }

  // Unset and set-but-empty both come back as an empty string, so callers cannot tell them apart
  // and treat both as unset. With LOG_LEVEL= in the environment and LOG_LEVEL=debug in the file,
  // the result is debug.
  std::string Get(std::string_view name) const {
    std::optional<std::string> v = env_(name);
    if (v && !v->empty()) return std::move(*v);
    if (auto it = overlay_.find(std::string(name)); it != overlay_.end()) return it->second;
    return {};
  }

 private:
  // Held by reference, so the lookup passed to the constructor must outlive this object; in
  // BuildAppConf it belongs to the caller's sources. The file's entries are copied.
  const EnvLookup& env_;
  std::unordered_map<std::string, std::string> overlay_;
};

// Only exactly "true" or "1" switch a flag on.
bool Flag(const std::string& v) { return v == "true" || v == "1"; }
// Only exactly "false" or "0" switch an on-by-default setting off.
bool OnUnlessOff(const std::string& v) { return !(v == "false" || v == "0"); }

// Tells only whether the text is an integer. Bounds and log messages are left to the callers,
// which differ in both.
std::optional<int64_t> Int(const std::string& v) {
  Result<int64_t> n = text::Atoi(v);
  if (!n) return std::nullopt;
  return *n;
}

// Keeps the case of the parts and also keeps parts that are blank after trimming: "a, ,B" gives
// "a", "" and "B". SplitCSVList below lowers the case and drops blanks.
std::vector<std::string> SplitTrimmed(const std::string& v) {
  std::vector<std::string> out;
  // An unset variable has to give an empty list, whatever Split makes of empty text.
  if (v.empty()) return out;
  for (std::string_view part : text::Split(v, ",")) out.emplace_back(text::TrimSpace(part));
  return out;
}

// Checks the form only and knows no range; callers with limits test the result themselves, as
// ReadWebhooks does with its request timeout.
Duration ParseDurationWithDefault(const Variables& vars, const char* name, Duration def) {
  const std::string v = vars.Get(name);
  if (v.empty()) return def;
  Result<std::chrono::nanoseconds> d = text::ParseDuration(v);
  if (d) return *d;
  logger::Warnf("Invalid duration for %s: %s, using default %s", name, v, def);
  return def;
}

// Order matters in places: DOCS_PORT is settled before the docs address is built from it, and
// SITE_URL and PROXY_URL are read before the two OAuth addresses that fall back on them.
void ReadGeneral(const Variables& vars, const std::string& docs_links_path, AppConf& c) {
  c.SMTPServer = vars.Get("SMTP_SERVER");
  if (c.SMTPServer.empty()) logger::Warnf("Warning: SMTP_SERVER environment variable is not set");

  // Three outcomes: unset and unreadable each log their own warning and leave the default, and
  // only a readable number changes the field. v stays in scope through the whole chain, so the
  // last branch can still print it.
  if (const std::string v = vars.Get("SMTP_PORT"); v.empty()) {
    logger::Warnf("Warning: SMTP_PORT environment variable is not set");
  } else if (auto n = Int(v)) {
    c.SMTPPort = *n;
  } else {
    logger::Warnf("Warning: Invalid SMTP_PORT value: %s", v);
  }

  c.SMTPUser = vars.Get("SMTP_USER");
  if (c.SMTPUser.empty()) logger::Warnf("Warning: SMTP_USER environment variable is not set");
  c.SMTPPass = vars.Get("SMTP_PASS");
  if (c.SMTPPass.empty()) logger::Warnf("Warning: SMTP_PASS environment variable is not set");

  if (const std::string v = vars.Get("ALLOW_REGISTRATIONS"); v.empty()) {
    logger::Warnf("Warning: ALLOW_REGISTRATIONS environment variable is not set");
  } else if (Result<bool> b = text::ParseBool(v)) {
    c.AllowRegistrations = *b;
  } else {
    logger::Warnf("Warning: Invalid ALLOW_REGISTRATIONS value: %s", v);
  }

  c.AdminEmail = vars.Get("ADMIN_EMAIL");
  // The reverse of its neighbours: this one warns when the variable is set. The value is still
  // stored.
  if (!c.AdminEmail.empty()) logger::Warnf("Warning: ADMIN_EMAIL is deprecated");
  c.FromEmail = vars.Get("FROM_EMAIL");
  if (c.FromEmail.empty()) logger::Warnf("Warning: FROM_EMAIL environment variable is not set");
  c.SiteURL = vars.Get("SITE_URL");
  if (c.SiteURL.empty()) logger::Warnf("Warning: SITE_URL environment variable is not set");

  // Stays text and is not checked as a number, unlike PROXY_PORT below.
  if (std::string v = vars.Get("SERVER_PORT"); v.empty()) {
    logger::Warnf("Warning: SERVER_PORT environment variable is not set, defaulting to 8080");
  } else {
    c.ServerPort = std::move(v);
  }
  if (const std::string v = vars.Get("PROXY_PORT"); !v.empty()) {
    if (auto n = Int(v)) {
      c.ProxyPort = *n;
    } else {
      logger::Infof("Warning: Invalid PROXY_PORT value: %s. Using default: 9090", v);
    }
  }

  c.CertFile = vars.Get("CERT_FILE");
  c.KeyFile = vars.Get("KEY_FILE");
  // One missing path is enough for the warning. Nothing is cleared here, so a single path that was
  // given remains in the record.
  if (c.CertFile.empty() || c.KeyFile.empty()) {
    logger::Warnf(
        "Warning: KEY_FILE or CERT_FILE environment variable is not set, server will run in "
        "standard HTTP mode");
  }
  // Development mode also sets DisableCors, which has no variable of its own among these readers.
  if (Flag(vars.Get("DEVMODE"))) {
    c.DevMode = true;
    c.DisableCors = true;
  }

  if (std::string v = vars.Get("DATABASE_URL"); v.empty()) {
    logger::Infof("Warning: DATABASE_URL environment variable is not set, defaulting to SQLite");
  } else {
    c.DatabaseURL = std::move(v);
  }
  if (std::string v = vars.Get("DATABASE_TYPE"); v.empty()) {
    logger::Infof("Warning: DATABASE_TYPE environment variable is not set, defaulting to sqlite");
  } else if (v == "sqlite" || v == "postgres") {
    c.DatabaseType = std::move(v);
  } else {
    logger::Infof("Warning: Unsupported DATABASE_TYPE: %s. Defaulting to sqlite", v);
  }

  if (const std::string v = vars.Get("FILTER_SIGNUP_DOMAINS"); !v.empty()) {
    for (std::string_view part : text::Split(v, ",")) c.FilterSignupDomains.emplace_back(part);
    logger::Infof("Filtering signup domains to: %v", c.FilterSignupDomains);
  }
  // Presence alone counts: any nonempty text, "false" and "0" included, turns this on.
  c.EchoConversation = !vars.Get("ECHO_CONVERSATION").empty();
  c.ProxyOnly = Flag(vars.Get("PROXY_ONLY"));
  // Trimmed before it is stored, so a value of nothing but spaces counts as no path.
  c.UnifiedRouterPath = std::string(text::TrimSpace(vars.Get("UNIFIED_ROUTER_PATH")));
  c.UnifiedRouterDisabled = Flag(vars.Get("UNIFIED_ROUTER_DISABLED"));
  // Disabling wins over a path in the log, though the path itself stays in the record.
  if (c.UnifiedRouterDisabled) {
    logger::Infof("Unified router endpoint disabled; only per-route LLM endpoints are served");
  } else if (!c.UnifiedRouterPath.empty()) {
    logger::Infof("Unified router endpoint mounted at %s", c.UnifiedRouterPath);
  }

  if (const std::string v = vars.Get("DOCS_PORT"); !v.empty()) {
    if (auto n = Int(v)) {
      c.DocsPort = *n;
    } else {
      logger::Warnf("Warning: Invalid DOCS_PORT value: %s. Using default: 8989", v);
    }
  }
  // Built after DOCS_PORT was handled, so DOCS_PORT=9000 shows up in this address and a refused
  // port gives the default one. An override then replaces the address as a whole.
  c.DocsURL = text::Sprintf("http://localhost:%d", c.DocsPort);
  if (std::string v = vars.Get("DOCS_URL_OVERRIDE"); !v.empty()) c.DocsURL = std::move(v);
  c.DocsDisabled = Flag(vars.Get("DOCS_DISABLED"));
  c.DocsLinks.ReadFromFile(docs_links_path);

  c.ProxyURL = vars.Get("PROXY_URL");
  if (c.ProxyURL.empty()) logger::Infof("Warning: PROXY_URL environment variable is not set");
  c.ToolDisplayURL = vars.Get("TOOL_DISPLAY_URL");
  c.DataSourceDisplayURL = vars.Get("DATASOURCE_DISPLAY_URL");
  if (std::string v = vars.Get("DEFAULT_SIGNUP_MODE"); !v.empty()) c.DefaultSignupMode = std::move(v);
  c.NIBEnabled = Flag(vars.Get("NIB_ENABLED"));
  c.NIBAPISecret = vars.Get("NORQ_AI_SECRET_KEY");
  // Only a log line: NIBEnabled stays true without the key.
  if (c.NIBEnabled && c.NIBAPISecret.empty()) {
    logger::Infof("Warning: NORQ_AI_SECRET_KEY environment variable is not set but NIB is enabled");
  }
  // Assigned without regard to the field's default: unset gives true, and so does "FALSE", because
  // only the exact lower-case word or "0" switches it off.
  c.TelemetryEnabled = OnUnlessOff(vars.Get("TELEMETRY_ENABLED"));
  c.MetricsEnabled = OnUnlessOff(vars.Get("METRICS_ENABLED"));
  if (std::string v = vars.Get("METRICS_PATH"); !v.empty()) c.MetricsPath = std::move(v);
  c.MetricsAuthToken = vars.Get("METRICS_AUTH_TOKEN");
  c.MetricsAllowUnauthenticated = Flag(vars.Get("METRICS_ALLOW_UNAUTHENTICATED"));
  c.TracingEnabled = Flag(vars.Get("ENABLE_TRACING"));
  c.TracingEndpoint = vars.Get("TRACING_ENDPOINT");

  // The first one present wins: the variable itself, then SITE_URL, then a local address. The log
  // line names the fallback that was used.
  if (std::string v = vars.Get("AUTH_SERVER_URL"); !v.empty()) {
    c.AuthServerURL = std::move(v);
  } else if (!c.SiteURL.empty()) {
    c.AuthServerURL = c.SiteURL;
    logger::Infof("AUTH_SERVER_URL not set, using SITE_URL: %s", c.SiteURL);
  } else {
    c.AuthServerURL = "http://localhost:3000";
    logger::Infof("Warning: AUTH_SERVER_URL and SITE_URL not set, defaulting to %s",
                  c.AuthServerURL);
  }
  // Same order of fallbacks, with PROXY_URL in the middle. The metadata path is added only to the
  // derived address; an explicit value must already contain it.
  if (std::string v = vars.Get("PROXY_OAUTH_METADATA_URL"); !v.empty()) {
    c.ProxyOAuthMetadataURL = std::move(v);
  } else if (!c.ProxyURL.empty()) {
    c.ProxyOAuthMetadataURL = c.ProxyURL + "/.well-known/oauth-protected-resource";
    logger::Infof("PROXY_OAUTH_METADATA_URL not set, using PROXY_URL: %s", c.ProxyURL);
  } else {
    c.ProxyOAuthMetadataURL = "http://localhost:9090/.well-known/oauth-protected-resource";
    logger::Infof("Warning: PROXY_OAUTH_METADATA_URL and PROXY_URL not set, defaulting to %s",
                  c.ProxyOAuthMetadataURL);
  }
}

// An integer setting with a lower bound; a bad value keeps the default and
// logs `message` (value, default) at info level.
void QueueInt(const Variables& vars, const char* name, int64_t min, int64_t& field,
              std::string_view message) {
  const std::string v = vars.Get(name);
  if (v.empty()) return;
  // The bound is inclusive and is tested only after a successful parse. QUEUE_BUFFER_SIZE=0 with a
  // minimum of 1 parses, fails the bound and leaves the field as it was.
  if (auto n = Int(v); n && *n >= min) {
    field = *n;
  } else {
    // field has not been changed on this path, so it still holds the default that the message
    // reports. The message needs one placeholder for the raw text and one for the number, in that
    // order.
    logger::Infof(message, v, field);
  }
}

// As QueueInt, but the second placeholder of the message is for a bool. An unset variable changes
// nothing and logs nothing.
void QueueBool(const Variables& vars, const char* name, bool& field, std::string_view message) {
  const std::string v = vars.Get(name);
  if (v.empty()) return;
  if (Result<bool> b = text::ParseBool(v)) {
    field = *b;
  } else {
    logger::Infof(message, v, field);
  }
}

// Accepts exact, case-sensitive matches only. The order of the list has no effect.
void QueueChoice(const Variables& vars, const char* name, std::initializer_list<std::string_view> allowed,
                 std::string& field, std::string_view message) {
  std::string v = vars.Get(name);
  if (v.empty()) return;
  for (std::string_view a : allowed) {
    if (v == a) {
      // v is moved away only on a match, just before returning, so the message below still has its
      // text.
      field = std::move(v);
      return;
    }
  }
  logger::Infof(message, v, field);
}

// Nothing is checked or logged. An empty value counts as unset, so a default can be replaced but
// not cleared this way.
void SetIfSet(const Variables& vars, const char* name, std::string& field) {
  if (std::string v = vars.Get(name); !v.empty()) field = std::move(v);
}

// Reads the settings of NATS and PostgreSQL whatever QUEUE_TYPE says, so a bad value for a backend
// that is not chosen is reported as well.
void ReadQueue(const Variables& vars, QueueConfig& q) {
  if (std::string v = vars.Get("QUEUE_TYPE"); !v.empty()) {
    if (v == "nats" || v == "inmemory" || v == "postgres") {
      q.Type = std::move(v);
    } else {
      logger::Infof("Warning: Invalid QUEUE_TYPE value: %s. Defaulting to inmemory", v);
    }
  }
  QueueInt(vars, "QUEUE_BUFFER_SIZE", 1, q.BufferSize,
           "Warning: Invalid QUEUE_BUFFER_SIZE value: %s. Using default: %d");

  NATSConfig& n = q.NATS;
  SetIfSet(vars, "NATS_URL", n.URL);
  QueueChoice(vars, "NATS_STORAGE_TYPE", {"memory", "file"}, n.StorageType,
              "Warning: Invalid NATS_STORAGE_TYPE value: %s. Using default: %s");
  QueueChoice(vars, "NATS_RETENTION_POLICY", {"limits", "interest", "workqueue"}, n.RetentionPolicy,
              "Warning: Invalid NATS_RETENTION_POLICY value: %s. Using default: %s");
  // The ages, waits and intervals of the queues are stored as text; nothing in this function
  // parses them, so a malformed one gives no message here.
  SetIfSet(vars, "NATS_MAX_AGE", n.MaxAge);
  QueueInt(vars, "NATS_MAX_BYTES", 1, n.MaxBytes,
           "Warning: Invalid NATS_MAX_BYTES value: %s. Using default: %d");
  QueueBool(vars, "NATS_DURABLE_CONSUMER", n.DurableConsumer,
            "Warning: Invalid NATS_DURABLE_CONSUMER value: %s. Using default: %t");
  SetIfSet(vars, "NATS_ACK_WAIT", n.AckWait);
  QueueInt(vars, "NATS_MAX_DELIVER", 1, n.MaxDeliver,
           "Warning: Invalid NATS_MAX_DELIVER value: %s. Using default: %d");
  SetIfSet(vars, "NATS_FETCH_TIMEOUT", n.FetchTimeout);
  SetIfSet(vars, "NATS_RETRY_INTERVAL", n.RetryInterval);
  // The minimum is 0 here, so retries can be switched off, while NATS_MAX_DELIVER above needs at
  // least 1.
  QueueInt(vars, "NATS_MAX_RETRIES", 0, n.MaxRetries,
           "Warning: Invalid NATS_MAX_RETRIES value: %s. Using default: %d");
  // Direct assignment: unset leaves these empty, and the credentials get no log line.
  n.CredentialsFile = vars.Get("NATS_CREDENTIALS_FILE");
  n.Username = vars.Get("NATS_USERNAME");
  n.Password = vars.Get("NATS_PASSWORD");
  n.Token = vars.Get("NATS_TOKEN");
  n.NKeyFile = vars.Get("NATS_NKEY_FILE");
  QueueBool(vars, "NATS_TLS_ENABLED", n.TLSEnabled,
            "Warning: Invalid NATS_TLS_ENABLED value: %s. Using default: %t");
  n.TLSCertFile = vars.Get("NATS_TLS_CERT_FILE");
  n.TLSKeyFile = vars.Get("NATS_TLS_KEY_FILE");
  n.TLSCAFile = vars.Get("NATS_TLS_CA_FILE");
  QueueBool(vars, "NATS_TLS_SKIP_VERIFY", n.TLSSkipVerify,
            "Warning: Invalid NATS_TLS_SKIP_VERIFY value: %s. Using default: %t");

  PostgreSQLQueueConfig& p = q.PostgreSQL;
  SetIfSet(vars, "POSTGRES_QUEUE_RECONNECT_INTERVAL", p.ReconnectInterval);
  QueueInt(vars, "POSTGRES_QUEUE_MAX_RECONNECT_RETRIES", 0, p.MaxReconnectRetries,
           "Warning: Invalid POSTGRES_QUEUE_MAX_RECONNECT_RETRIES value: %s. Using default: %d");
  SetIfSet(vars, "POSTGRES_QUEUE_NOTIFY_TIMEOUT", p.NotifyTimeout);
}

void ReadHubSpoke(const Variables& vars, AppConf& c) {
  SetIfSet(vars, "GATEWAY_MODE", c.GatewayMode);
  if (const std::string v = vars.Get("GRPC_PORT"); !v.empty()) {
    if (auto n = Int(v)) {
      c.GRPCPort = *n;
    } else {
      logger::Infof("Warning: Invalid GRPC_PORT value: %s. Using default: 50051", v);
    }
  }
  SetIfSet(vars, "GRPC_HOST", c.GRPCHost);
  // Only exactly "true" or "1" turns TLS off. Any other text, such as "yes" or "TRUE", leaves it
  // on, so a mistyped value ends on the encrypted side.
  if (Flag(vars.Get("GRPC_TLS_INSECURE"))) {
    c.GRPCTLSEnabled = false;
    logger::Infof("%sSECURITY WARNING: gRPC TLS is DISABLED. This should only be used for development!",
                  kWarningSign);
    logger::Infof("%sTo enable TLS for production, remove GRPC_TLS_INSECURE=true", kWarningSign);
  } else {
    c.GRPCTLSEnabled = true;
    logger::Infof("%sgRPC TLS enabled (secure by default)", kCheckMark);
  }
  c.GRPCTLSCertPath = vars.Get("GRPC_TLS_CERT_PATH");
  c.GRPCTLSKeyPath = vars.Get("GRPC_TLS_KEY_PATH");
  c.GRPCAuthToken = vars.Get("GRPC_AUTH_TOKEN");
  c.GRPCNextAuthToken = vars.Get("GRPC_AUTH_TOKEN_NEXT");
}

// The cache directory is the switch for the whole feature. Without it the record stays blank; with
// it come defaults, then overrides, then a check that can still switch the feature off.
void ReadOCI(const Variables& vars, OCIConfig& o) {
  o = OCIConfig{};
  o.CacheDir = vars.Get("LOOMDESK_OCI_CACHE_DIR");
  if (o.CacheDir.empty()) return;  // OCI support off, silently
  // These have to come before the variables are read, because the helpers keep and report whatever
  // the field holds. 1073741824 is 2^30 and 536870912 is 2^29, so by default one plugin may take
  // half of the cache limit.
  o.MaxCacheSize = 1073741824;
  o.MaxPluginSize = 536870912;
  o.Timeout = seconds(30);
  o.RetryAttempts = 3;
  o.GCInterval = hours(24);
  o.KeepVersions = 3;

  QueueInt(vars, "LOOMDESK_OCI_MAX_CACHE_SIZE", 1, o.MaxCacheSize,
           "Warning: Invalid LOOMDESK_OCI_MAX_CACHE_SIZE value: %s. Using default: %d");
  o.AllowedRegistries = SplitTrimmed(vars.Get("LOOMDESK_OCI_ALLOWED_REGISTRIES"));
  QueueBool(vars, "LOOMDESK_OCI_REQUIRE_SIGNATURE", o.RequireSignature,
            "Warning: Invalid LOOMDESK_OCI_REQUIRE_SIGNATURE value: %s. Using default: %t");
  // An unreadable duration keeps the 30 seconds set above. A readable one is taken as it is, and
  // its range is dealt with further down.
  if (const std::string v = vars.Get("LOOMDESK_OCI_TIMEOUT"); !v.empty()) {
    if (Result<std::chrono::nanoseconds> d = text::ParseDuration(v)) {
      o.Timeout = *d;
    } else {
      logger::Infof("Warning: Invalid LOOMDESK_OCI_TIMEOUT value: %s. Using default: %s", v, o.Timeout);
    }
  }
  QueueInt(vars, "LOOMDESK_OCI_RETRY_ATTEMPTS", 0, o.RetryAttempts,
           "Warning: Invalid LOOMDESK_OCI_RETRY_ATTEMPTS value: %s. Using default: %d");
  if (const std::string v = vars.Get("LOOMDESK_OCI_GC_INTERVAL"); !v.empty()) {
    if (Result<std::chrono::nanoseconds> d = text::ParseDuration(v)) {
      o.GCInterval = *d;
    } else {
      logger::Infof("Warning: Invalid LOOMDESK_OCI_GC_INTERVAL value: %s. Using default: %s", v,
                    o.GCInterval);
    }
  }
  QueueInt(vars, "LOOMDESK_OCI_KEEP_VERSIONS", 1, o.KeepVersions,
           "Warning: Invalid LOOMDESK_OCI_KEEP_VERSIONS value: %s. Using default: %d");
  o.InsecureRegistries = SplitTrimmed(vars.Get("LOOMDESK_OCI_INSECURE_REGISTRIES"));

  if (o.MaxCacheSize <= 0) o.MaxCacheSize = 1073741824;
  if (o.MaxPluginSize <= 0) o.MaxPluginSize = 536870912;
  // Only a zero timeout is replaced. A negative one would pass on to Validate, which refuses it
  // and so switches OCI off.
  if (o.Timeout == Duration::zero()) o.Timeout = seconds(30);
  if (o.RetryAttempts <= 0) o.RetryAttempts = 3;
  // A zero or negative interval goes back to 24 hours, so a bad value here does not disable the
  // feature.
  if (o.GCInterval <= Duration::zero()) o.GCInterval = hours(24);
  if (o.KeepVersions <= 0) o.KeepVersions = 3;

  // One broken rule drops the whole record rather than a single field. The reset also empties
  // CacheDir, so the result looks the same as if the feature had never been configured.
  if (Status valid = o.Validate(); !valid) {
    logger::Infof("Warning: Invalid OCI configuration: %v. OCI support will be disabled.", valid.error());
    o = OCIConfig{};
    return;
  }
  logger::Infof("%sLoomdesk OCI configuration loaded successfully - cache dir: %s", kCheckMark,
                o.CacheDir);
}

// Mixes settings that report a bad value with others that pass over it without a message, so the
// absence of a warning does not mean that a variable was accepted.
void ReadAudit(const Variables& vars, AuditConfig& a) {
  if (const std::string v = vars.Get("AUDIT_ENABLED"); !v.empty()) {
    if (Result<bool> b = text::ParseBool(v)) {
      a.Enabled = *b;
    } else {
      logger::Warnf("Invalid AUDIT_ENABLED value: %s. Using default: %t", v, a.Enabled);
    }
  }
  if (const std::string v = vars.Get("AUDIT_STORE_TYPE"); !v.empty()) {
    // The lowered copy is compared and stored, so "DB" becomes "db", while the warning prints the
    // text as the operator typed it.
    std::string lower = text::ToLower(v);
    if (lower == "db" || lower == "file" || lower == "both") {
      a.StoreType = std::move(lower);
    } else {
      logger::Warnf("Invalid AUDIT_STORE_TYPE value: %s. Using default: %s", v, a.StoreType);
    }
  }
  SetIfSet(vars, "AUDIT_FILE_PATH", a.FilePath);
  if (const std::string v = vars.Get("AUDIT_FILE_FORMAT"); !v.empty()) {
    std::string lower = text::ToLower(v);
    if (lower == "json" || lower == "text") {
      a.FileFormat = std::move(lower);
    } else {
      logger::Warnf("Invalid AUDIT_FILE_FORMAT value: %s. Using default: %s", v, a.FileFormat);
    }
  }
  // Text that ParseBool refuses is passed over without a message here, unlike AUDIT_ENABLED above.
  if (Result<bool> b = text::ParseBool(vars.Get("AUDIT_DETAILED_RECORDING"))) a.DetailedRecording = *b;
  if (Result<bool> b = text::ParseBool(vars.Get("AUDIT_RECORD_READS"))) a.RecordReads = *b;
  if (const std::string v = vars.Get("AUDIT_RETENTION_DAYS"); !v.empty()) {
    // 0 is accepted here, while the two limits below need at least 1.
    if (auto n = Int(v); n && *n >= 0) {
      a.RetentionDays = *n;
    } else {
      logger::Warnf("Invalid AUDIT_RETENTION_DAYS value: %s. Using default: %d", v, a.RetentionDays);
    }
  }
  // Zero, negative and unreadable values leave the default without a log line.
  if (auto n = Int(vars.Get("AUDIT_MAX_BODY_BYTES")); n && *n > 0) a.MaxBodyBytes = *n;
  if (auto n = Int(vars.Get("AUDIT_QUEUE_SIZE")); n && *n > 0) a.QueueSize = *n;
  // The list is replaced, not extended; an unset variable gives an empty one.
  a.RedactKeys = SplitCSVList(vars.Get("AUDIT_REDACT_KEYS"));
  a.RedactHeaders = SplitCSVList(vars.Get("AUDIT_REDACT_HEADERS"));
}

// Puts the variable's name into the message itself, so callers need no text of their own, and logs
// at warning level where QueueBool uses info.
void WebhookBool(const Variables& vars, const char* name, bool& field) {
  const std::string v = vars.Get(name);
  if (v.empty()) return;
  if (Result<bool> b = text::ParseBool(v)) {
    field = *b;
  } else {
    logger::Warnf("Invalid %s value: %s. Using default: %t", name, v, field);
  }
}

// Both bounds are inclusive, and a value outside them is refused rather than clamped:
// WEBHOOKS_WORKER_COUNT=64 is taken, 65 keeps the default.
void WebhookInt(const Variables& vars, const char* name, int64_t min, int64_t max, int64_t& field) {
  const std::string v = vars.Get(name);
  if (v.empty()) return;
  if (auto n = Int(v); n && *n >= min && *n <= max) {
    field = *n;
  } else {
    logger::Warnf("Invalid %s value: %s. Using default: %d", name, v, field);
  }
}

void ReadWebhooks(const Variables& vars, WebhooksConfig& w) {
  // The largest int64_t, so for the settings that pass it only the lower bound can refuse a value.
  constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
  WebhookBool(vars, "WEBHOOKS_ENABLED", w.Enabled);
  WebhookBool(vars, "WEBHOOKS_WORKER_ENABLED", w.WorkerEnabled);
  WebhookInt(vars, "WEBHOOKS_WORKER_COUNT", 1, 64, w.WorkerCount);
  WebhookInt(vars, "WEBHOOKS_MAX_ATTEMPTS", 1, 50, w.MaxAttempts);
  // The field is both the default and the target, so a missing or malformed value writes back what
  // was there.
  w.BaseBackoff = ParseDurationWithDefault(vars, "WEBHOOKS_BASE_BACKOFF", w.BaseBackoff);
  w.MaxBackoff = ParseDurationWithDefault(vars, "WEBHOOKS_MAX_BACKOFF", w.MaxBackoff);
  // Comes after both values are read, since either may be a default. A base of 1m with a maximum
  // of 30s raises the maximum to 1m, which keeps the maximum from falling below the base.
  if (w.MaxBackoff < w.BaseBackoff) {
    logger::Warnf("WEBHOOKS_MAX_BACKOFF (%s) is below WEBHOOKS_BASE_BACKOFF (%s); using the base value",
                  w.MaxBackoff, w.BaseBackoff);
    w.MaxBackoff = w.BaseBackoff;
  }
  w.RequestTimeout = ParseDurationWithDefault(vars, "WEBHOOKS_REQUEST_TIMEOUT", w.RequestTimeout);
  // A value out of range is replaced by 10 seconds, not moved to the nearest limit: 2m becomes
  // 10s, not 1m. Exactly one minute is still accepted.
  if (w.RequestTimeout <= Duration::zero() || w.RequestTimeout > std::chrono::minutes(1)) {
    logger::Warnf("WEBHOOKS_REQUEST_TIMEOUT (%s) must be between 1s and %s; using 10s",
                  w.RequestTimeout, Duration(std::chrono::minutes(1)));
    w.RequestTimeout = seconds(10);
  }
  WebhookBool(vars, "WEBHOOKS_ALLOW_INTERNAL_TARGETS", w.AllowInternalTargets);
  w.AllowedHosts = SplitCSVList(vars.Get("WEBHOOKS_ALLOWED_HOSTS"));
  w.DeniedHosts = SplitCSVList(vars.Get("WEBHOOKS_DENIED_HOSTS"));
  WebhookInt(vars, "WEBHOOKS_RETENTION_DAYS", 0, kNoLimit, w.RetentionDays);
  WebhookInt(vars, "WEBHOOKS_DEAD_LETTER_RETENTION_DAYS", 0, kNoLimit, w.DeadLetterRetentionDays);
  WebhookInt(vars, "WEBHOOKS_MAX_RESPONSE_SNIPPET_BYTES", 0, 65536, w.MaxResponseSnippetBytes);
  WebhookBool(vars, "WEBHOOKS_REQUIRE_DIFFERENT_APPROVER", w.RequireDifferentApprover);
  w.SecretRotationGrace =
      ParseDurationWithDefault(vars, "WEBHOOKS_SECRET_ROTATION_GRACE", w.SecretRotationGrace);
  w.RedactKeys = SplitCSVList(vars.Get("WEBHOOKS_REDACT_KEYS"));
  WebhookBool(vars, "WEBHOOKS_AUDIT_DELIVERIES", w.AuditDeliveries);
  w.ShutdownDrainTimeout =
      ParseDurationWithDefault(vars, "WEBHOOKS_SHUTDOWN_DRAIN_TIMEOUT", w.ShutdownDrainTimeout);
}

void ReadRest(const Variables& vars, AppConf& c) {
  if (Result<bool> b = text::ParseBool(vars.Get("MARKETPLACE_ENABLED"))) c.MarketplaceEnabled = *b;
  // The default goes in first, and the next call replaces it only when the variable has text.
  c.MarketplaceIndexURL = kDefaultMarketplaceIndexURL;
  SetIfSet(vars, "MARKETPLACE_INDEX_URL", c.MarketplaceIndexURL);
  if (const std::string v = vars.Get("MARKETPLACE_SYNC_INTERVAL"); !v.empty()) {
    if (Result<std::chrono::nanoseconds> d = text::ParseDuration(v)) {
      c.MarketplaceSyncInterval = *d;
    } else {
      logger::Warnf("Warning: Invalid MARKETPLACE_SYNC_INTERVAL value: %s. Using default: %s", v,
                    c.MarketplaceSyncInterval);
    }
  }
  SetIfSet(vars, "MARKETPLACE_CACHE_DIR", c.MarketplaceCacheDir);
  SetIfSet(vars, "LOG_LEVEL", c.LogLevel);
  c.SessionDuration = ParseDurationWithDefault(vars, "SESSION_DURATION", c.SessionDuration);
  if (const std::string v = vars.Get("ALLOW_SSO_USER_API_KEYS"); !v.empty()) {
    if (Result<bool> b = text::ParseBool(v)) {
      c.AllowSSOUserAPIKeys = *b;
    } else {
      logger::Warnf("Warning: Invalid ALLOW_SSO_USER_API_KEYS value: %s", v);
    }
  }
  c.SSOAPIKeyLiveness = ParseDurationWithDefault(vars, "SSO_API_KEY_LIVENESS", c.SSOAPIKeyLiveness);
  if (const std::string v = vars.Get("MAX_RESOURCE_PAYLOAD_SIZE"); !v.empty()) {
    // At least one byte is required, so 0 is refused with a warning and does not mean "no limit".
    if (auto n = Int(v); n && *n >= 1) {
      c.MaxResourcePayloadSize = *n;
      logger::Infof("Max resource payload size set to: %d bytes", *n);
    } else {
      logger::Warnf("Warning: Invalid MAX_RESOURCE_PAYLOAD_SIZE value: %s, using default 5MB", v);
    }
  }
  if (const std::string v = vars.Get("DEFAULT_APP_BUDGET"); !v.empty()) {
    // Failure is tested first because *f is valid only after success. Zero, a negative number or
    // NaN fails the test for more than 0 and leaves the budget untouched without a message.
    if (Result<double> f = text::ParseFloat(v, 64); !f) {
      logger::Warnf("Warning: Invalid DEFAULT_APP_BUDGET value: %s", v);
    } else if (*f > 0) {
      c.DefaultAppBudget = *f;
      logger::Infof("Default app budget set to: %.2f", *f);
    }
  }
}

// Reads the whole file into memory. The error text names the step, the path and the system's
// reason, ready for the caller's log line.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(text::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the reason is saved first.
      const int err = errno;
      ::close(fd);
      return Fail(text::Sprintf("read %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    // Appends exactly the n bytes read: buf is not NUL-terminated, and the file may itself contain
    // NUL bytes.
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// For lists compared without regard to case: " Foo, ,BAR" gives "foo" and "bar". Order and
// duplicates are kept, and empty text gives an empty list.
std::vector<std::string> SplitCSVList(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view part : text::Split(s, ",")) {
    std::string item = text::ToLower(text::TrimSpace(part));
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// Stops at the first broken rule and names the variable to correct. An empty cache directory means
// the feature is off, so the blank record passes even though its other fields would not have to.
// Zero retries are allowed.
Status OCIConfig::Validate() const {
  if (CacheDir.empty()) return {};
  if (MaxCacheSize <= 0) return Fail("LOOMDESK_OCI_MAX_CACHE_SIZE must be positive");
  if (MaxPluginSize <= 0) return Fail("LOOMDESK_OCI_MAX_PLUGIN_SIZE must be positive");
  if (Timeout <= Duration::zero()) return Fail("LOOMDESK_OCI_TIMEOUT must be positive");
  if (RetryAttempts < 0) return Fail("LOOMDESK_OCI_RETRY_ATTEMPTS must be non-negative");
  if (GCInterval <= Duration::zero()) return Fail("LOOMDESK_OCI_GC_INTERVAL must be positive");
  if (KeepVersions <= 0) return Fail("LOOMDESK_OCI_KEEP_VERSIONS must be positive");
  return {};
}

// Adds to the links already in entries and overwrites those with the same key. An unreadable file
// or one that is no JSON object only logs a warning and leaves entries as it was, so the caller
// gets no error to handle.
void DocsLinks::ReadFromFile(const std::string& path) {
  Result<std::string> content = ReadFile(path);
  if (!content) {
    logger::Warn().Err(content.error()).Msg("Could not read docs_links.json");
    return;
  }
  Result<boost::json::value> doc = platform::json::Parse(*content);
  if (!doc || !doc->is_object()) {
    // Two failures share this branch: text that does not parse, and valid JSON of another kind,
    // for which doc.error() must not be called.
    logger::Warn()
        .Str("error", doc ? std::string("not a JSON object") : doc.error().message())
        .Msg("Failed to parse docs_links.json");
    return;
  }
  // A value of the wrong type does not stop the loop. From {"a":"x","b":3,"c":"y"} both a and c
  // are stored, and a single warning names b, the first such key.
  std::string first_problem;
  for (const auto& kv : doc->get_object()) {
    if (kv.value().is_string()) {
      entries[std::string(kv.key())] = std::string(kv.value().get_string());
    } else if (first_problem.empty()) {
      first_problem = text::Sprintf("value of %q is not a string", std::string_view(kv.key()));
    }
  }
  if (!first_problem.empty()) {
    logger::Warn().Str("error", first_problem).Msg("Failed to parse docs_links.json");
  }
}

// An empty env_file means the usual .env in the working directory, which may well be absent; a
// file that was named but cannot be read deserves a warning. In both cases entries stays empty and
// the environment alone supplies the values.
AppConf BuildAppConf(const AppConfSources& sources) {
  const std::string file = sources.env_file.empty() ? ".env" : sources.env_file;
  EnvEntries entries;
  if (Result<EnvEntries> read = ReadDotEnvFile(file); !read) {
    if (!sources.env_file.empty()) {
      logger::Warnf("Warning: Could not load specified environment file %s: %v", file, read.error());
    } else {
      logger::Infof(
          "No .env file found or error loading it - this is expected when running in "
          "containers. Will use environment variables.");
    }
  } else {
    logger::Infof("Successfully loaded %s (environment variables will take precedence if set)", file);
    entries = std::move(*read);
  }
  // Refers to sources.env and copies entries, so it is good for the rest of this call.
  const Variables vars(sources.env, entries);

  AppConf c;
  // Each reader fills its own part of c, and none reads what another one stored.
  ReadGeneral(vars, sources.docs_links_path, c);
  ReadQueue(vars, c.QueueConfig);
  ReadHubSpoke(vars, c);
  ReadOCI(vars, c.OCIPlugins);
  ReadAudit(vars, c.Audit);
  ReadWebhooks(vars, c.Webhooks);
  ReadRest(vars, c);
  return c;
}

// Sets just the file name; the other sources keep the defaults of AppConfSources.
AppConf GetConfigFromEnv(const std::string& env_file) {
  AppConfSources sources;
  sources.env_file = env_file;
  return BuildAppConf(sources);
}

// The first call reads the environment and the .env file. Later calls return the same record, so
// changes made to either after that are not seen.
const AppConf& GlobalConfig() {
  // A function-local static is built once even when several threads arrive
  // at the same time; the others wait for it.
  static const AppConf config = GetConfigFromEnv("");
  return config;
}

}  // namespace pontrel::config
