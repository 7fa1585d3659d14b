/*
 * Checks how the application configuration is built from an environment, a `.env` file and a
 * docs-links file, and which log lines the build leaves behind. Fixture tests feed BuildAppConf a
 * map in place of the process environment and a scratch directory in place of the working one,
 * then compare the record and the captured log. Tables of cases cover value parsing, docs-links
 * reading and OCI validation, with a fresh record and, where logging is checked, a fresh log
 * capture per row. The last test goes through GlobalConfig, whose record lives as long as the
 * process, so it compares addresses and no values.
 */
#include "config/app_conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "logger/captured_log.h"
#include "logger/logger.h"

namespace pontrel::config {
namespace {

using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Collects the process logger's lines while a test runs.
using logger::CapturedLog;

// Gives each test an empty scratch directory and an environment made only of the variables it
// names, so results do not depend on the machine's own settings.
class AppConfTest : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  AppConfTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("app_conf_test_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~AppConfTest() override { std::filesystem::remove_all(dir_); }

  // Replaces any earlier file of that name. The temporary stream is destroyed at the end of its
  // statement, which flushes and closes the file before the path is handed to a reader.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }

  // Builds from `env` alone; the `.env` file is one that does not exist
  // unless `env_file` names one.
  AppConf Build(Env env, std::string env_file = "") {
    // Replaces the previous map as a whole, so in a table test no variable of one row is still set
    // in the next.
    env_ = std::move(env);
    AppConfSources s;
    // A named but missing file is used because an empty `env_file` would mean ".env" in the
    // working directory, and a developer's own settings could then leak into the tests.
    s.env_file = env_file.empty() ? (dir_ / "absent.env").string() : env_file;
    // Keeps "unset" (nullopt) apart from "set but empty" (an empty string), as a real environment
    // does. The lookup reads `env_` through `this`, so the fixture must outlive the build.
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // No test writes a file of this name, so records built here have no docs links; reading them
    // is tested separately on "links.json".
    s.docs_links_path = (dir_ / "docs_links.json").string();
    return BuildAppConf(s);
  }

  Env env_;
  std::filesystem::path dir_;
};

// Pins the defaults as the build delivers them, which is more than the member initializers:
// AuthServerURL, ProxyOAuthMetadataURL, DocsURL and MarketplaceIndexURL start empty in the struct
// and are filled in during the build.
TEST_F(AppConfTest, DefaultsWithNothingSet) {
  CapturedLog log;
  const AppConf c = Build({});
  EXPECT_EQ(c.ServerPort, "8080");
  EXPECT_EQ(c.ProxyPort, 9090);
  EXPECT_EQ(c.DatabaseURL, "velmora.db");
  EXPECT_EQ(c.DatabaseType, "sqlite");
  EXPECT_EQ(c.AuthServerURL, "http://localhost:3000");
  // The port agrees with ProxyPort's default of 9090; with PROXY_URL set, that URL becomes the
  // base instead.
  EXPECT_EQ(c.ProxyOAuthMetadataURL, "http://localhost:9090/.well-known/oauth-protected-resource");
  EXPECT_EQ(c.DocsURL, "http://localhost:8989");
  EXPECT_TRUE(c.GRPCTLSEnabled);
  EXPECT_TRUE(c.OCIPlugins.CacheDir.empty());
  EXPECT_EQ(c.OCIPlugins.MaxCacheSize, 0);
  EXPECT_TRUE(c.TelemetryEnabled);
  EXPECT_TRUE(c.MetricsEnabled);
  EXPECT_EQ(c.DefaultSignupMode, "both");
  EXPECT_EQ(c.QueueConfig.Type, "inmemory");
  EXPECT_EQ(c.QueueConfig.BufferSize, 100);
  EXPECT_EQ(c.QueueConfig.NATS.URL, "nats://localhost:4222");
  EXPECT_EQ(c.QueueConfig.NATS.MaxBytes, 104857600);
  EXPECT_EQ(c.QueueConfig.PostgreSQL.MaxReconnectRetries, 10);
  EXPECT_EQ(c.Audit.StoreType, "db");
  EXPECT_EQ(c.Audit.MaxBodyBytes, 65536);
  EXPECT_EQ(c.Webhooks.WorkerCount, 4);
  EXPECT_EQ(c.Webhooks.MaxBackoff, 1h);
  EXPECT_EQ(c.SessionDuration, 6h);
  EXPECT_EQ(c.SSOAPIKeyLiveness, 720h);
  EXPECT_EQ(c.MaxResourcePayloadSize, 5242880);
  EXPECT_FALSE(c.DefaultAppBudget.has_value());
  EXPECT_FALSE(c.MarketplaceIndexURL.empty());
  EXPECT_TRUE(log.Has("WRN Warning: SMTP_SERVER environment variable is not set"));
  EXPECT_TRUE(log.Has("WRN Warning: SERVER_PORT environment variable is not set, defaulting to 8080"));
  EXPECT_TRUE(log.Has("INF \u2705 gRPC TLS enabled (secure by default)"));
  // Appears because Build names a file that does not exist.
  EXPECT_TRUE(log.Has("WRN Warning: Could not load specified environment file"));
}

TEST_F(AppConfTest, EnvFileFillsOnlyWhatTheEnvironmentLeavesEmpty) {
  CapturedLog log;
  const std::string file =
      Write("app.env", "SITE_URL=https://file\nPROXY_URL=https://proxy-file\nDOCS_PORT=7000\n");
  // One variable for each rule of precedence: SITE_URL is set but empty, PROXY_URL is set, and
  // DOCS_PORT is missing from the environment.
  const AppConf c = Build({{"SITE_URL", ""}, {"PROXY_URL", "https://proxy-env"}}, file);
  EXPECT_EQ(c.SiteURL, "https://file");         // empty in the environment: the file's
  EXPECT_EQ(c.ProxyURL, "https://proxy-env");  // set: the environment's
  EXPECT_EQ(c.DocsPort, 7000);                 // unset: the file's
  EXPECT_TRUE(log.Has("Successfully loaded " + file +
                      " (environment variables will take precedence if set)"));
}

TEST_F(AppConfTest, FileValuesNeverReachTheProcessEnvironment) {
  const std::string name = "APP_CONF_TEST_ONLY_IN_FILE";
  // Without this precondition, a variable already exported by the shell would make the final check
  // fail for an unrelated reason.
  ASSERT_EQ(std::getenv(name.c_str()), nullptr);
  const std::string file = Write("app.env", name + "=x\n");
  // Bypasses Build so that `env` keeps its default, the real process environment; only then could
  // a leak from the file show up in getenv. The record itself depends on the machine and is
  // ignored.
  AppConfSources s;
  s.env_file = file;
  s.docs_links_path = (dir_ / "none.json").string();
  (void)BuildAppConf(s);
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
}

// Parsing rules differ per variable, and the rows pin those differences: ALLOW_REGISTRATIONS
// accepts "T", DEVMODE ignores "TRUE" but takes "1", and ECHO_CONVERSATION is switched on even by
// "no". Moving them to one shared boolean parser would break rows here.
TEST_F(AppConfTest, BadValuesAreLoggedAndReplaced) {
  const std::string sign = "\u26A0\uFE0F  ";
  struct Case {
    std::string_view name;
    Env env;
    std::function<bool(const AppConf&)> check;
    // An owning string, not a view, because one row builds its text by concatenating `sign`; a
    // view would be left pointing into a destroyed temporary.
    std::string log;  // a piece the log must hold; empty: none checked
  };
  // Rows near a limit show which way a value falls: 64 webhook workers are kept while 65 gives the
  // default 4, and a maximum backoff of 1s is raised to the 5s base, not reset to the default of
  // 1h. A budget of 12.345 is stored exactly though logged as 12.35.
  const Case cases[] = {
      {"smtp port not a number", {{"SMTP_PORT", "x25"}}, [](const AppConf& c) { return c.SMTPPort == 0; },
       "WRN Warning: Invalid SMTP_PORT value: x25"},
      {"proxy port not a number", {{"PROXY_PORT", "high"}},
       [](const AppConf& c) { return c.ProxyPort == 9090; },
       "INF Warning: Invalid PROXY_PORT value: high. Using default: 9090"},
      {"registrations bool", {{"ALLOW_REGISTRATIONS", "T"}},
       [](const AppConf& c) { return c.AllowRegistrations; }, ""},
      {"devmode only exact forms", {{"DEVMODE", "TRUE"}},
       [](const AppConf& c) { return !c.DevMode && !c.DisableCors; }, ""},
      {"devmode on", {{"DEVMODE", "1"}}, [](const AppConf& c) { return c.DevMode && c.DisableCors; }, ""},
      {"database type", {{"DATABASE_TYPE", "mysql"}},
       [](const AppConf& c) { return c.DatabaseType == "sqlite"; },
       "INF Warning: Unsupported DATABASE_TYPE: mysql. Defaulting to sqlite"},
      {"signup domains untrimmed", {{"FILTER_SIGNUP_DOMAINS", "a.com, b.com"}},
       [](const AppConf& c) {
         // Parts are split at the comma and left untrimmed, so the second keeps its leading space.
         // The log joins parts with one space, hence the two spaces in "[a.com  b.com]".
         return c.FilterSignupDomains == std::vector<std::string>{"a.com", " b.com"};
       },
       "Filtering signup domains to: [a.com  b.com]"},
      {"echo any text", {{"ECHO_CONVERSATION", "no"}}, [](const AppConf& c) { return c.EchoConversation; }, ""},
      {"router path trimmed", {{"UNIFIED_ROUTER_PATH", " /ai "}},
       [](const AppConf& c) { return c.UnifiedRouterPath == "/ai"; }, "Unified router endpoint mounted at /ai"},
      {"telemetry off", {{"TELEMETRY_ENABLED", "0"}}, [](const AppConf& c) { return !c.TelemetryEnabled; }, ""},
      {"telemetry other text stays on", {{"TELEMETRY_ENABLED", "no"}},
       [](const AppConf& c) { return c.TelemetryEnabled; }, ""},
      {"auth server from site", {{"SITE_URL", "https://site"}},
       [](const AppConf& c) { return c.AuthServerURL == "https://site"; },
       "AUTH_SERVER_URL not set, using SITE_URL: https://site"},
      {"metadata from proxy url, slashes untouched", {{"PROXY_URL", "https://p/"}},
       [](const AppConf& c) {
         // The well-known path, with its own leading slash, is appended to PROXY_URL as it stands,
         // so a trailing slash there yields a double one.
         return c.ProxyOAuthMetadataURL == "https://p//.well-known/oauth-protected-resource";
       },
       "PROXY_OAUTH_METADATA_URL not set, using PROXY_URL: https://p/"},
      {"queue type", {{"QUEUE_TYPE", "kafka"}},
       [](const AppConf& c) { return c.QueueConfig.Type == "inmemory"; },
       "Warning: Invalid QUEUE_TYPE value: kafka. Defaulting to inmemory"},
      {"nats retries may be zero", {{"NATS_MAX_RETRIES", "0"}},
       [](const AppConf& c) { return c.QueueConfig.NATS.MaxRetries == 0; }, ""},
      {"nats deliver must be positive", {{"NATS_MAX_DELIVER", "0"}},
       [](const AppConf& c) { return c.QueueConfig.NATS.MaxDeliver == 3; },
       "Warning: Invalid NATS_MAX_DELIVER value: 0. Using default: 3"},
      {"nats bool", {{"NATS_DURABLE_CONSUMER", "maybe"}},
       [](const AppConf& c) { return c.QueueConfig.NATS.DurableConsumer; },
       "Warning: Invalid NATS_DURABLE_CONSUMER value: maybe. Using default: true"},
      {"grpc tls insecure", {{"GRPC_TLS_INSECURE", "true"}},
       [](const AppConf& c) { return !c.GRPCTLSEnabled; },
       "INF " + sign + "SECURITY WARNING: gRPC TLS is DISABLED. This should only be used for development!"},
      {"oci off without cache dir", {{"LOOMDESK_OCI_TIMEOUT", "-5s"}},
       [](const AppConf& c) { return c.OCIPlugins.CacheDir.empty() && c.OCIPlugins.Timeout == 0s; }, ""},
      {"oci on", {{"LOOMDESK_OCI_CACHE_DIR", "/c"}, {"LOOMDESK_OCI_ALLOWED_REGISTRIES", " a , ,b"},
                  {"LOOMDESK_OCI_RETRY_ATTEMPTS", "0"}},
       [](const AppConf& c) {
         // 536870912 is 512 * 1024 * 1024. Registries are trimmed but empty parts stay, so " a ,
         // ,b" gives three entries, unlike SplitCSVList, which would give two. A retry count of
         // "0" yields the default 3, although Validate accepts zero.
         return c.OCIPlugins.CacheDir == "/c" && c.OCIPlugins.MaxPluginSize == 536870912 &&
                c.OCIPlugins.AllowedRegistries == std::vector<std::string>{"a", "", "b"} &&
                c.OCIPlugins.RetryAttempts == 3 && c.OCIPlugins.Timeout == 30s;
       },
       "\u2705 Loomdesk OCI configuration loaded successfully - cache dir: /c"},
      {"oci negative timeout disables it", {{"LOOMDESK_OCI_CACHE_DIR", "/c"}, {"LOOMDESK_OCI_TIMEOUT", "-5s"}},
       [](const AppConf& c) { return c.OCIPlugins.CacheDir.empty() && c.OCIPlugins.MaxCacheSize == 0; },
       "Warning: Invalid OCI configuration: LOOMDESK_OCI_TIMEOUT must be positive. OCI support will be disabled."},
      {"oci bad duration names the value in force", {{"LOOMDESK_OCI_CACHE_DIR", "/c"}, {"LOOMDESK_OCI_GC_INTERVAL", "daily"}},
       [](const AppConf& c) { return c.OCIPlugins.GCInterval == 24h; },
       "Warning: Invalid LOOMDESK_OCI_GC_INTERVAL value: daily. Using default: 24h0m0s"},
      {"audit store type lower-cased", {{"AUDIT_STORE_TYPE", "FILE"}},
       [](const AppConf& c) { return c.Audit.StoreType == "file"; }, ""},
      {"audit store type refused", {{"AUDIT_STORE_TYPE", "s3"}},
       [](const AppConf& c) { return c.Audit.StoreType == "db"; },
       "WRN Invalid AUDIT_STORE_TYPE value: s3. Using default: db"},
      {"audit redact keys", {{"AUDIT_REDACT_KEYS", " Authorization , ,X-Key "}},
       [](const AppConf& c) {
         // Trimmed, lower-cased and without the empty middle part, the same result SplitCSVList's
         // rules give.
         return c.Audit.RedactKeys == std::vector<std::string>{"authorization", "x-key"};
       },
       ""},
      {"audit body bytes silently kept", {{"AUDIT_MAX_BODY_BYTES", "0"}},
       [](const AppConf& c) { return c.Audit.MaxBodyBytes == 65536; }, ""},
      {"webhook workers above range", {{"WEBHOOKS_WORKER_COUNT", "65"}},
       [](const AppConf& c) { return c.Webhooks.WorkerCount == 4; },
       "WRN Invalid WEBHOOKS_WORKER_COUNT value: 65. Using default: 4"},
      {"webhook workers at the top", {{"WEBHOOKS_WORKER_COUNT", "64"}},
       [](const AppConf& c) { return c.Webhooks.WorkerCount == 64; }, ""},
      {"webhook bool", {{"WEBHOOKS_ENABLED", "on"}}, [](const AppConf& c) { return c.Webhooks.Enabled; },
       "WRN Invalid WEBHOOKS_ENABLED value: on. Using default: true"},
      {"webhook backoff below base", {{"WEBHOOKS_MAX_BACKOFF", "1s"}},
       [](const AppConf& c) { return c.Webhooks.MaxBackoff == 5s; },
       "WEBHOOKS_MAX_BACKOFF (1s) is below WEBHOOKS_BASE_BACKOFF (5s); using the base value"},
      {"webhook timeout too long", {{"WEBHOOKS_REQUEST_TIMEOUT", "2m"}},
       [](const AppConf& c) { return c.Webhooks.RequestTimeout == 10s; },
       "WEBHOOKS_REQUEST_TIMEOUT (2m0s) must be between 1s and 1m0s; using 10s"},
      {"duration default on bad text", {{"SESSION_DURATION", "forever"}},
       [](const AppConf& c) { return c.SessionDuration == 6h; },
       "WRN Invalid duration for SESSION_DURATION: forever, using default 6h0m0s"},
      {"negative duration accepted", {{"SSO_API_KEY_LIVENESS", "-1h"}},
       [](const AppConf& c) { return c.SSOAPIKeyLiveness == -1h; }, ""},
      {"marketplace bad bool keeps true", {{"MARKETPLACE_ENABLED", "nope"}},
       [](const AppConf& c) { return c.MarketplaceEnabled; }, ""},
      {"marketplace interval", {{"MARKETPLACE_SYNC_INTERVAL", "soon"}},
       [](const AppConf& c) { return c.MarketplaceSyncInterval == 1h; },
       "Warning: Invalid MARKETPLACE_SYNC_INTERVAL value: soon. Using default: 1h0m0s"},
      {"payload size", {{"MAX_RESOURCE_PAYLOAD_SIZE", "0"}},
       [](const AppConf& c) { return c.MaxResourcePayloadSize == 5242880; },
       "Warning: Invalid MAX_RESOURCE_PAYLOAD_SIZE value: 0, using default 5MB"},
      {"budget zero stays absent", {{"DEFAULT_APP_BUDGET", "0"}},
       [](const AppConf& c) { return !c.DefaultAppBudget.has_value(); }, ""},
      {"budget set", {{"DEFAULT_APP_BUDGET", "12.345"}},
       [](const AppConf& c) { return c.DefaultAppBudget == 12.345; }, "Default app budget set to: 12.35"},
      {"budget not a number", {{"DEFAULT_APP_BUDGET", "abc"}},
       [](const AppConf& c) { return !c.DefaultAppBudget.has_value(); },
       "WRN Warning: Invalid DEFAULT_APP_BUDGET value: abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to one row, so a line logged for an earlier row cannot satisfy this row's check.
    CapturedLog log;
    const AppConf conf = Build(c.env);
    EXPECT_TRUE(c.check(conf));
    // An empty `log` only skips the check; it does not claim that the build logged nothing.
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << log.Text();
    }
  }
}

// A bad member does not discard its neighbours: with {"api": text, "n": 3} the api link is kept
// and the parse failure is still logged.
TEST_F(AppConfTest, DocsLinksKeepTheTextEntries) {
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // nullopt: no file
    std::map<std::string, std::string> want;
    std::string_view log;
  };
  const Case cases[] = {
      {"texts", R"({"api":"https://d/api","cli":"https://d/cli"})",
       {{"api", "https://d/api"}, {"cli", "https://d/cli"}}, ""},
      {"a number among texts", R"({"api":"https://d/api","n":3})", {{"api", "https://d/api"}},
       "Failed to parse docs_links.json"},
      {"not JSON", "{nope", {}, "Failed to parse docs_links.json"},
      {"no file", std::nullopt, {}, "Could not read docs_links.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / "links.json").string();
    // Clears the previous row's file; otherwise the "no file" row would read the "{nope" left by
    // the row before it. Removing a missing file is no error.
    std::filesystem::remove(path);
    if (c.content) Write("links.json", *c.content);
    CapturedLog log;
    DocsLinks links;
    links.ReadFromFile(path);
    EXPECT_EQ(links.entries, c.want);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << log.Text();
    }
  }
}

TEST(OCIConfig, ValidateReportsTheFirstBrokenRule) {
  // The smallest record that passes with a cache directory set. RetryAttempts stays at 0 because
  // that rule only refuses negative numbers.
  auto valid = [] {
    OCIConfig o;
    o.CacheDir = "/c";
    o.MaxCacheSize = 1;
    o.MaxPluginSize = 1;
    o.Timeout = 1s;
    o.GCInterval = 1h;
    o.KeepVersions = 1;
    return o;
  };
  struct Case {
    std::string_view name;
    std::function<void(OCIConfig&)> change;
    // Empty means Validate must succeed.
    std::string_view want;
  };
  // Each failing row breaks one rule, except "cache size", which also zeroes the timeout:
  // expecting the cache size message pins the order of the checks. The "no cache dir" row is full
  // of zeros that would fail if a directory were set.
  const Case cases[] = {
      {"valid", [](OCIConfig&) {}, ""},
      {"no cache dir checks nothing", [](OCIConfig& o) { o = OCIConfig{}; }, ""},
      {"cache size", [](OCIConfig& o) { o.MaxCacheSize = 0; o.Timeout = 0s; },
       "LOOMDESK_OCI_MAX_CACHE_SIZE must be positive"},
      {"plugin size", [](OCIConfig& o) { o.MaxPluginSize = -1; }, "LOOMDESK_OCI_MAX_PLUGIN_SIZE must be positive"},
      {"timeout", [](OCIConfig& o) { o.Timeout = -5s; }, "LOOMDESK_OCI_TIMEOUT must be positive"},
      {"retries", [](OCIConfig& o) { o.RetryAttempts = -1; }, "LOOMDESK_OCI_RETRY_ATTEMPTS must be non-negative"},
      {"gc interval", [](OCIConfig& o) { o.GCInterval = 0s; }, "LOOMDESK_OCI_GC_INTERVAL must be positive"},
      {"kept versions", [](OCIConfig& o) { o.KeepVersions = 0; }, "LOOMDESK_OCI_KEEP_VERSIONS must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OCIConfig o = valid();
    c.change(o);
    Status got = o.Validate();
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line calls error(), which requires a failed
      // status. It ends the whole test, so later rows do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(SplitCSVList, TrimsLowersAndDropsEmpty) {
  EXPECT_TRUE(SplitCSVList("").empty());
  // The text splits into " A ", "", "b" and "  "; trimming empties the last, and both empty parts
  // are dropped.
  EXPECT_EQ(SplitCSVList(" A ,,b,  "), (std::vector<std::string>{"a", "b"}));
}

// The calls race to be first only if nothing earlier in the process has called GlobalConfig, so
// another test here that uses it could weaken this one.
TEST(GlobalConfig, ConcurrentFirstCallsShareOneRecord) {
  CapturedLog log;
  const AppConf* seen[4] = {};
  {
    // The inner block matters: each jthread joins when the vector is destroyed at its end, so
    // every slot is written before the comparison below reads it.
    std::vector<std::jthread> threads;
    // `slot` is a reference to an array element, so each thread writes its own pointer and the
    // threads share no variable of the test.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &GlobalConfig(); });
  }
  for (const AppConf* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace pontrel::config
