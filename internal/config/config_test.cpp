/*
 * Checks how the gateway's settings are built from environment variables, from parsed values to a
 * full load. The BindConfig tests cover defaults, parsing and parse errors, and the
 * LoadFromEnvironment tests add the validity rules and the printed warnings. Both read a plain map
 * through LookupIn, so their cases do not depend on the machine. The LoadTest cases that call Load
 * work on the real process environment, so ProcessEnv must record each variable before a test or
 * the loaded file changes it. Most tests are tables of cases, where a new rule needs one new row.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/config/plugin_config_loader.h"

namespace pontrel::internal::config {
namespace {

using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Two runs of 16 characters give 32, the exact length the encryption key rule asks for. The
// terminating zero of the array is not counted once this becomes a std::string.
constexpr char kKey32[] = "0123456789abcdef0123456789abcdef";

// The returned function keeps a reference to `env`, not a copy, so the map must live as long as
// the lookup is used. A missing name gives nullopt, while a name with empty text gives an empty
// string, and the tests need both.
pontrel::config::EnvLookup LookupIn(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    // The map has no comparator that accepts a string_view, so the name is copied into a
    // std::string for the search.
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A valid environment plus `extra`.
Env Valid(Env extra = {}) {
  Env env{{"ENCRYPTION_KEY", kKey32}, {"JWT_SECRET", "a-real-secret"}};
  // Applied after the two base entries, so a case can replace them: Valid({{"ENCRYPTION_KEY",
  // key31}}) ends with the 31-byte key. Entries can be replaced but not removed, which is why
  // cases without a key pass a bare map.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Keeps the printed text next to the result, because warnings are also expected from a load that
// fails.
struct Loaded {
  Result<Config> config;
  std::string warnings;
};

Loaded LoadEnv(const Env& env) {
  std::ostringstream out;
  // Must run before out.str() is read, since the stream is filled during this call.
  Result<Config> config = LoadFromEnvironment(LookupIn(env), out);
  return {std::move(config), out.str()};
}

// Goes through BindConfig because the validity rules would get in the way: the "nothing set" case
// further down shows that a load with these same defaults is refused for its key.
TEST(BindConfig, DefaultsWhenNothingIsSet) {
  const Env empty;
  Result<Config> got = BindConfig(LookupIn(empty));
  // ASSERT stops the test here, since reading *got without a value is undefined. The error text is
  // evaluated only when the assertion fails, so error() is not called on a good result.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Config& c = *got;
  EXPECT_EQ(c.Server.Port, 8080);
  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  // chrono compares durations across units, so 300s here and 5min elsewhere are the same length of
  // time, whatever unit the field uses.
  EXPECT_EQ(c.Server.ReadTimeout, 300s);
  EXPECT_EQ(c.Server.IdleTimeout, 120s);
  EXPECT_EQ(c.Server.ShutdownTimeout, 30s);
  // The size defaults are products of 1024: 10485760 is 10 * 1024 * 1024, and 52428800 below is 50
  // * 1024 * 1024.
  EXPECT_EQ(c.Server.APIMaxRequestSize, 10485760);
  EXPECT_EQ(c.Database.Type, "sqlite");
  EXPECT_EQ(c.Database.DSN, "file:./data/pontrel.db?cache=shared&mode=rwc");
  EXPECT_EQ(c.Database.MaxOpenConns, 25);
  EXPECT_EQ(c.Database.ConnMaxLifetime, 5min);
  EXPECT_TRUE(c.Database.AutoMigrate);
  EXPECT_EQ(c.Database.LogLevel, "warn");
  EXPECT_EQ(c.Cache.MaxSize, 1000);
  EXPECT_EQ(c.Gateway.Timeout, 5min);
  EXPECT_EQ(c.Gateway.MaxRequestSize, 10485760);
  EXPECT_EQ(c.Gateway.MaxResponseSize, 52428800);
  EXPECT_EQ(c.Gateway.UnifiedRouterPath, "/v1");
  EXPECT_EQ(c.Gateway.PluginEndpointMaxBodySize, 1048576);
  EXPECT_TRUE(c.Analytics.Enabled);
  EXPECT_EQ(c.Analytics.BufferSize, 1000);
  EXPECT_EQ(c.Analytics.FlushInterval, 10s);
  EXPECT_EQ(c.Analytics.RetentionDays, 90);
  EXPECT_EQ(c.Analytics.MaxBodySize, 4096);
  EXPECT_EQ(c.Security.JWTSecret, "set-a-real-value-please");
  EXPECT_EQ(c.Security.EncryptionKey, "set-a-real-value-please");
  EXPECT_EQ(c.Security.BCryptCost, 10);
  EXPECT_EQ(c.Security.SessionTimeout, 24h);
  EXPECT_EQ(c.Observability.LogLevel, "info");
  EXPECT_EQ(c.Observability.LogFormat, "text");
  EXPECT_TRUE(c.Observability.EnableMetrics);
  EXPECT_EQ(c.Observability.MetricsPath, "/metrics");
  EXPECT_EQ(c.Plugins.ConfigPollInterval, 30s);
  EXPECT_EQ(c.OCIPlugins.CacheDir, "/var/lib/pontrel/plugins");
  EXPECT_EQ(c.OCIPlugins.MaxCacheSize, 1073741824);
  EXPECT_EQ(c.OCIPlugins.MaxPluginSize, 536870912);
  EXPECT_TRUE(c.OCIPlugins.RequireSignature);
  EXPECT_TRUE(c.OCIPlugins.AllowedRegistries.empty());
  EXPECT_EQ(c.OCIPlugins.GCInterval, 24h);
  EXPECT_EQ(c.HubSpoke.Mode, "standalone");
  EXPECT_EQ(c.HubSpoke.GRPCPort, 50051);
  // The two TLS switches have different defaults. This one is off, so control mode alone prints
  // the gRPC TLS warning; ClientTLSEnabled is on, so EDGE_SKIP_TLS_VERIFY alone prints its own.
  EXPECT_FALSE(c.HubSpoke.TLSEnabled);
  EXPECT_TRUE(c.HubSpoke.ClientTLSEnabled);
  EXPECT_EQ(c.HubSpoke.MaxConcurrentStreams, 1000);
  EXPECT_EQ(c.HubSpoke.HeartbeatInterval, 30s);
  EXPECT_EQ(c.HubSpoke.TokenCacheTTL, 5min);
  EXPECT_EQ(c.HubSpoke.TokenCacheMaxSize, 1000);
  EXPECT_EQ(c.HubSpoke.TokenCacheCleanupInt, 1min);
  EXPECT_EQ(c.HubSpoke.MaxMessageSize, 16777216);
  EXPECT_TRUE(c.ControlPayload.Enabled);
  EXPECT_EQ(c.ControlPayload.MaxBatchSizeBytes, 10485760);
  EXPECT_EQ(c.ControlPayload.BatchThreshold, 100);
  EXPECT_EQ(c.ControlPayload.RetentionHours, 24);
}

// Each row sets one variable and looks at the one field it should reach, so it tests both the
// parser for that type and the name-to-field mapping.
TEST(BindConfig, ParsesEachValueType) {
  struct Case {
    std::string_view name;
    Env env;
    // A predicate per row lets fields of different types share one table.
    std::function<bool(const Config&)> check;
  };
  // The values are picked at the edges of each type: 3000000000 is above the 32-bit maximum of
  // 2147483647 and must arrive whole, "1h30m" adds up to 90 minutes, and "1.5s" becomes 1500
  // milliseconds.
  const Case cases[] = {
      {"empty text takes the default", {{"PORT", ""}}, [](const Config& c) { return c.Server.Port == 8080; }},
      {"int", {{"PORT", "9000"}}, [](const Config& c) { return c.Server.Port == 9000; }},
      {"int64 beyond 32 bits", {{"GATEWAY_MAX_REQUEST_SIZE", "3000000000"}},
       [](const Config& c) { return c.Gateway.MaxRequestSize == 3000000000; }},
      {"management API body limit", {{"API_MAX_REQUEST_SIZE", "2097152"}},
       [](const Config& c) { return c.Server.APIMaxRequestSize == 2097152; }},
      {"bool short form", {{"TLS_ENABLED", "T"}}, [](const Config& c) { return c.Server.TLSEnabled; }},
      {"bool false form", {{"DB_AUTO_MIGRATE", "FALSE"}},
       [](const Config& c) { return !c.Database.AutoMigrate; }},
      {"duration with two units", {{"GATEWAY_TIMEOUT", "1h30m"}},
       [](const Config& c) { return c.Gateway.Timeout == 90min; }},
      {"fractional duration", {{"READ_TIMEOUT", "1.5s"}},
       [](const Config& c) { return c.Server.ReadTimeout == 1500ms; }},
      {"list keeps blanks", {{"OCI_PLUGINS_ALLOWED_REGISTRIES", "ghcr.io, docker.io"}},
       [](const Config& c) {
         // The second part keeps its leading blank, because the list is cut at the comma and not
         // trimmed.
         return c.OCIPlugins.AllowedRegistries == std::vector<std::string>{"ghcr.io", " docker.io"};
       }},
      {"string unchanged", {{"EDGE_NAMESPACE", " ns "}},
       [](const Config& c) { return c.HubSpoke.EdgeNamespace == " ns "; }},
      {"edge token variable", {{"EDGE_AUTH_TOKEN", "tok"}},
       [](const Config& c) { return c.HubSpoke.ClientToken == "tok"; }},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, which would otherwise point at the same line for
    // every row.
    SCOPED_TRACE(c.name);
    Result<Config> got = BindConfig(LookupIn(c.env));
    // A failure here leaves the whole test, not just this row, so later rows are not run.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(c.check(*got));
  }
}

// Pins the complete error text, including the variable, its type and the parser's reason.
// Rewording a message in Binder or in the text parsers breaks these rows.
TEST(BindConfig, RefusesValuesThatDoNotParse) {
  struct Case {
    std::string_view name;
    Env env;
    std::string_view want;
  };
  // In the last row the order matters as well: BCRYPT_COST is bound before GRPC_PORT, so its
  // problem comes first, and "; " separates the two.
  const Case cases[] = {
      {"not a number", {{"PORT", "abc"}},
       "failed to parse environment variables: parse error on variable PORT of type int: "
       "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"outside 32 bits", {{"PORT", "3000000000"}},
       "failed to parse environment variables: parse error on variable PORT of type int: "
       "strconv.ParseInt: parsing \"3000000000\": value out of range"},
      {"bool word", {{"TLS_ENABLED", "yes"}},
       "failed to parse environment variables: parse error on variable TLS_ENABLED of type "
       "bool: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"duration without unit", {{"CACHE_TTL", "10"}},
       "failed to parse environment variables: parse error on variable CACHE_TTL of type "
       "duration: time: missing unit in duration \"10\""},
      {"every bad variable is named",
       {{"BCRYPT_COST", "x"}, {"GRPC_PORT", "1.5"}},
       "failed to parse environment variables: parse error on variable BCRYPT_COST of type "
       "int: strconv.ParseInt: parsing \"x\": invalid syntax; parse error on variable GRPC_PORT "
       "of type int: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = BindConfig(LookupIn(c.env));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Runs each rule on values that break it and, for limits, on the last values that pass. Ports 0
// and 65536 fail while 65535 passes; bcrypt costs 3 and 32 fail while 4 and 31 pass.
TEST(LoadFromEnvironment, ChecksEveryRuleWithItsText) {
  struct Case {
    std::string_view name;
    Env env;
    std::string_view want;  // empty: valid
  };
  // One byte short of and one byte beyond the required 32, so a rule that checked only a minimum
  // or only a maximum would be caught.
  const std::string key31(31, 'k'), key33(33, 'k');
  // 32 characters, 33 bytes: "é" takes two.
  const std::string multibyte = std::string("\xC3\xA9") + std::string(31, 'k');
  // Rows built with Valid differ from a good environment only in what they list, so the reported
  // error can come only from that change. The edge rows add one required setting at a time, which
  // moves the error on to the next one missing.
  const Case cases[] = {
      {"valid", Valid(), ""},
      {"nothing set", {}, "invalid configuration: encryption key must be exactly 32 characters"},
      {"database type", Valid({{"DATABASE_TYPE", "mysql"}}),
       "invalid configuration: unsupported database type: mysql"},
      {"port zero", Valid({{"PORT", "0"}}), "invalid configuration: invalid server port: 0"},
      {"port too high", Valid({{"PORT", "65536"}}), "invalid configuration: invalid server port: 65536"},
      {"port highest", Valid({{"PORT", "65535"}}), ""},
      {"tls without key", Valid({{"TLS_ENABLED", "true"}, {"TLS_CERT_PATH", "c.pem"}}),
       "invalid configuration: TLS enabled but cert/key paths not provided"},
      {"tls with both", Valid({{"TLS_ENABLED", "true"}, {"TLS_CERT_PATH", "c"}, {"TLS_KEY_PATH", "k"}}), ""},
      {"cache size", Valid({{"CACHE_MAX_SIZE", "0"}}),
       "invalid configuration: cache max size must be positive: 0"},
      {"analytics buffer", Valid({{"ANALYTICS_BUFFER_SIZE", "-1"}}),
       "invalid configuration: analytics buffer size must be positive: -1"},
      {"retention", Valid({{"ANALYTICS_RETENTION_DAYS", "0"}}),
       "invalid configuration: analytics retention days must be at least 1: 0"},
      {"key of 31 bytes", Valid({{"ENCRYPTION_KEY", key31}}),
       "invalid configuration: encryption key must be exactly 32 characters"},
      {"key of 33 bytes", Valid({{"ENCRYPTION_KEY", key33}}),
       "invalid configuration: encryption key must be exactly 32 characters"},
      {"key counts bytes", Valid({{"ENCRYPTION_KEY", multibyte}}),
       "invalid configuration: encryption key must be exactly 32 characters"},
      {"bcrypt 3", Valid({{"BCRYPT_COST", "3"}}), "invalid configuration: bcrypt cost must be between 4 and 31: 3"},
      {"bcrypt 32", Valid({{"BCRYPT_COST", "32"}}), "invalid configuration: bcrypt cost must be between 4 and 31: 32"},
      {"bcrypt 4", Valid({{"BCRYPT_COST", "4"}}), ""},
      {"bcrypt 31", Valid({{"BCRYPT_COST", "31"}}), ""},
      {"log level case", Valid({{"LOG_LEVEL", "INFO"}}), "invalid configuration: invalid log level: INFO"},
      {"log level trace", Valid({{"LOG_LEVEL", "trace"}}), ""},
      {"log format case", Valid({{"LOG_FORMAT", "JSON"}}),
       "invalid configuration: invalid log format: JSON (must be 'json' or 'text')"},
      {"mode case", Valid({{"GATEWAY_MODE", "Edge"}}),
       "invalid configuration: hub-spoke configuration error: invalid gateway mode: Edge (must be "
       "one of: [standalone control edge])"},
      {"control grpc port", Valid({{"GATEWAY_MODE", "control"}, {"GRPC_PORT", "70000"}}),
       "invalid configuration: hub-spoke configuration error: invalid gRPC port: 70000"},
      {"control same ports", Valid({{"GATEWAY_MODE", "control"}, {"GRPC_PORT", "8080"}}),
       "invalid configuration: hub-spoke configuration error: gRPC port cannot be the same as "
       "HTTP server port"},
      {"standalone same ports", Valid({{"GRPC_PORT", "8080"}}), ""},
      {"edge without endpoint", Valid({{"GATEWAY_MODE", "edge"}}),
       "invalid configuration: hub-spoke configuration error: control endpoint is required for "
       "edge mode"},
      {"edge without id", Valid({{"GATEWAY_MODE", "edge"}, {"CONTROL_ENDPOINT", "hub:50051"}}),
       "invalid configuration: hub-spoke configuration error: edge ID is required for edge mode"},
      {"edge without token",
       Valid({{"GATEWAY_MODE", "edge"}, {"CONTROL_ENDPOINT", "hub:50051"}, {"EDGE_ID", "e1"}}),
       "invalid configuration: hub-spoke configuration error: edge authentication token is "
       "required for edge mode (EDGE_AUTH_TOKEN)"},
      {"edge complete",
       Valid({{"GATEWAY_MODE", "edge"}, {"CONTROL_ENDPOINT", "hub:50051"}, {"EDGE_ID", "e1"},
              {"EDGE_AUTH_TOKEN", "t"}}),
       ""},
      // The order of the checks: the first broken rule is the one reported.
      {"type before port", Valid({{"DATABASE_TYPE", "x"}, {"PORT", "0"}}),
       "invalid configuration: unsupported database type: x"},
      {"key before bcrypt", {{"BCRYPT_COST", "1"}},
       "invalid configuration: encryption key must be exactly 32 characters"},
      {"log level before mode", Valid({{"LOG_LEVEL", "loud"}, {"GATEWAY_MODE", "x"}}),
       "invalid configuration: invalid log level: loud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded got = LoadEnv(c.env);
    // An empty `want` stands for success, so a row that expects an error must spell out its text.
    if (c.want.empty()) {
      EXPECT_TRUE(got.config.has_value()) << got.config.error().message();
    } else {
      ASSERT_FALSE(got.config.has_value());
      EXPECT_EQ(got.config.error().message(), c.want);
    }
  }
}

// Compares all the text written to the stream, so an extra or missing warning fails a row. Only
// the warnings are looked at here: the row with nothing set also fails its load, and its two
// warnings must still have been printed.
TEST(LoadFromEnvironment, PrintsWarningsWithoutFailing) {
  // The warning sign, a variation selector that asks for its emoji form, and two blanks. It starts
  // each line of the security warnings but not the two about default secrets.
  const std::string sign = "\u26A0\uFE0F  ";
  struct Case {
    std::string_view name;
    Env env;
    // Owns its text, unlike the string_view in the other tables, because these rows join strings
    // at run time and a view would point at a destroyed temporary.
    std::string want;
  };
  const Case cases[] = {
      {"real secrets", Valid(), ""},
      {"placeholders, then the key failure", {},
       "Warning: Using default JWT secret. Change this in production!\n"
       "Warning: Using default encryption key. Change this in production!\n"},
      {"skip verify with edge TLS", Valid({{"EDGE_SKIP_TLS_VERIFY", "true"}}),
       sign + "SECURITY WARNING: EDGE_SKIP_TLS_VERIFY=true \u2014 TLS certificate verification "
              "is DISABLED for the hub-spoke gRPC connection.\n" +
           sign + "The control-plane connection is vulnerable to man-in-the-middle attacks in "
                  "this mode.\n" +
           sign + "This setting is intended for development only. Remove EDGE_SKIP_TLS_VERIFY "
                  "(default: false) for production.\n"},
      {"skip verify without edge TLS",
       Valid({{"EDGE_SKIP_TLS_VERIFY", "true"}, {"EDGE_TLS_ENABLED", "false"}}), ""},
      {"control without gRPC TLS", Valid({{"GATEWAY_MODE", "control"}}),
       sign + "SECURITY WARNING: gRPC TLS is DISABLED on control instance!\n" + sign +
           "Edge instances will connect to this control server over unencrypted connections.\n" +
           sign + "To enable TLS, set GRPC_TLS_ENABLED=true and provide certificate paths.\n"},
      {"control with gRPC TLS", Valid({{"GATEWAY_MODE", "control"}, {"GRPC_TLS_ENABLED", "1"}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadEnv(c.env).warnings, c.want);
  }
}

TEST(LoadFromEnvironment, EmptyOCICacheDirTakesTheDefault) {
  // An explicitly empty variable already keeps the default; the check also
  // covers a record completed by hand.
  Config c;
  // A new Config already holds the default directory, so without clearing it the test would pass
  // even if PostProcessOCIConfig did nothing.
  c.OCIPlugins.CacheDir.clear();
  c.PostProcessOCIConfig();
  EXPECT_EQ(c.OCIPlugins.CacheDir, "/var/lib/pontrel/plugins");
}

// Shows that development and production are not opposites: the level "info" without TLS is
// neither. Level "debug" or "trace" counts as development even with TLS on.
TEST(Config, ModePredicates) {
  struct Case {
    std::string_view name;
    std::string level;
    bool tls;
    bool development, production;
  };
  const Case cases[] = {
      {"debug with TLS", "debug", true, true, false},
      {"trace", "trace", true, true, false},
      {"info with TLS", "info", true, false, true},
      {"info without TLS", "info", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so no setting carries over from the row before.
    Config cfg;
    cfg.Observability.LogLevel = c.level;
    cfg.Server.TLSEnabled = c.tls;
    EXPECT_EQ(cfg.IsDevelopment(), c.development);
    EXPECT_EQ(cfg.IsProduction(), c.production);
  }
  Config cfg;
  EXPECT_TRUE(cfg.IsStandalone());
  // The capital letter is the point: the mode is compared exactly, so "Control" is not control
  // mode. Validation likewise refuses "Edge".
  cfg.HubSpoke.Mode = "Control";
  EXPECT_FALSE(cfg.IsControl());
  // Enough to turn verification off, since ClientTLSEnabled is true by default.
  cfg.HubSpoke.SkipTLSVerify = true;
  EXPECT_TRUE(cfg.HubSpoke.IsTLSVerificationDisabled());
  // Without TLS there is no certificate to verify, so the predicate turns false although
  // SkipTLSVerify is still set. The warning follows the same condition.
  cfg.HubSpoke.ClientTLSEnabled = false;
  EXPECT_FALSE(cfg.HubSpoke.IsTLSVerificationDisabled());
}

// Sets and restores process variables around a test of Load, which reads the
// real environment.
class ProcessEnv {
 public:
  // Puts back the recorded names only. A variable that Load sets from a file is undone here only
  // if the test passed its name to Set first, which is why tests call Set with nullptr before
  // loading.
  ~ProcessEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A null `value` removes the variable, while "" leaves it present but empty. Load treats these
  // differently, because a file can fill only the first.
  void Set(const std::string& name, const char* value) {
    Save(name);
    if (value == nullptr) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value, 1);
    }
  }

 private:
  void Save(const std::string& name) {
    // The first record is the original value. Without this check a second Set of the same name
    // would save the test's own value and restore that instead.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // Copies the text at once, because the pointer from getenv may become invalid when the
    // variable is changed. The nullopt records that the variable was absent, so that it is removed
    // again and not set to "".
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class LoadTest : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test programs that run at the same time apart.
  // Tests in one process reuse the name, one after another, each removing the directory at its
  // end.
  LoadTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("internal_config_test_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  // The directory goes first; the members are destroyed after this body, and that is when env_
  // restores the variables.
  ~LoadTest() override { std::filesystem::remove_all(dir_); }

  std::string WriteEnvFile(const std::string& content) {
    const std::string path = (dir_ / ".env").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path) << content;
    return path;
  }

  ProcessEnv env_;
  std::filesystem::path dir_;
};

// Covers the three states a variable can be in when the file is read: absent, present but empty,
// and present with a value.
TEST_F(LoadTest, VariablesAlreadySetWinOverTheFileEvenWhenEmpty) {
  env_.Set("ENCRYPTION_KEY", nullptr);
  env_.Set("PORT", "");           // set, empty: the file may not change it
  env_.Set("HOST", "127.0.0.1");  // set: wins
  env_.Set("EDGE_ID", nullptr);   // unset: the file's value
  // The file names all four variables, so each result below shows which source won.
  const std::string path = WriteEnvFile(std::string("ENCRYPTION_KEY=") + kKey32 +
                                        "\nPORT=1234\nHOST=10.0.0.1\nEDGE_ID=from-file\n");
  std::ostringstream out;
  Result<Config> got = Load(path, out);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Security.EncryptionKey, kKey32);
  // Neither 1234 nor an error: the empty PORT blocks the file's value, then counts as unset when
  // the fields are bound, so the default remains.
  EXPECT_EQ(got->Server.Port, 8080);
  EXPECT_EQ(got->Server.Host, "127.0.0.1");
  EXPECT_EQ(got->HubSpoke.EdgeID, "from-file");
}

TEST_F(LoadTest, MissingFileIsAWarningAndTheDefaultsFailOnTheKey) {
  // Removes a key the machine may have set, which would otherwise make the load succeed.
  env_.Set("ENCRYPTION_KEY", nullptr);
  env_.Set("JWT_SECRET", nullptr);
  std::ostringstream out;
  // A file that cannot be read does not end the load. It goes on with the environment alone, and
  // the missing key is what fails it.
  Result<Config> got = Load("/nonexistent/.env", out);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid configuration: encryption key must be exactly 32 characters");
  // rfind with position 0 finds a match only at the start, so this is a prefix test. The reason
  // after the last colon comes from the system and is left open.
  EXPECT_EQ(out.str().rfind("Warning: Could not load /nonexistent/.env: open /nonexistent/.env: ", 0), 0u)
      << out.str();
  EXPECT_NE(out.str().find("Warning: Using default encryption key."), std::string::npos);
}

TEST_F(LoadTest, PluginListFromFileServiceOrNothing) {
  const std::string list = (dir_ / "plugins.yaml").string();
  // One entry, so a count of 1 can come only from this file. The temporary stream closes here,
  // before any case reads the list.
  std::ofstream(list) << "data_collection_plugins:\n  - name: a\n    enabled: true\n";
  struct Case {
    std::string_view name;
    std::string path, url;
    size_t want_count;
    std::string_view want_error;
  };
  const Case cases[] = {
      {"nothing configured", "", "", 0, ""},
      {"file", list, "", 1, ""},
      {"missing file", (dir_ / "none.yaml").string(), "", 0, ""},
      // The service wins over the file, and a service that cannot be read
      // is an error, never an empty list.
      {"service", list, "http://127.0.0.1:1", 7,
       "failed to load plugin configuration: failed to fetch plugin config from http://127.0.0.1:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Plugins.ConfigPath = c.path;
    cfg.Plugins.ConfigServiceURL = c.url;
    // Seven is a count that no source here produces, so it shows whether the list was replaced: 0
    // or 1 after a successful load, still 7 after a failed one.
    cfg.Plugins.DataCollectionPlugins.resize(7);  // stays when the load fails
    Status st = cfg.LoadPluginConfig();
    // Expected in every row, even with nothing configured and when the load fails.
    ASSERT_NE(cfg.Plugins.Loader, nullptr);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      // Only the start is compared, since the rest is the HTTP client's own reason for the failed
      // connection.
      EXPECT_TRUE(st.error().message().starts_with(c.want_error)) << st.error().message();
    }
    EXPECT_EQ(cfg.Plugins.DataCollectionPlugins.size(), c.want_count);
  }
}

}  // namespace
}  // namespace pontrel::internal::config
