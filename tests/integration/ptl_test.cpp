// ptl against the real pontrel binary over loopback: the system and token
// commands in each output format, and the server's refusals as ptl words
// them. One gateway serves the suite; metrics get a gateway of their own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "ptl/ptl_runner.h"
#include "tests/integration/gateway_process.h"

namespace pontrel::tests::integration {
namespace {

namespace json = boost::json;
using ptl::testing::Outcome;

class PtlAgainstGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = new GatewayProcess(); }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(gateway_->error().empty()) << gateway_->error(); }

  static std::string URL() { return "http://127.0.0.1:" + std::to_string(gateway_->port()); }
  static Outcome Ptl(std::vector<std::string> args, const std::string& token = "") {
    return ptl::testing::RunPtl(
        args, {{"PTL_URL", URL()}, {"PTL_TOKEN", token.empty() ? gateway_->admin_token() : token}});
  }
  // An active app for the token commands.
  static std::string NewApp(const std::string& name) {
    const Answer a = gateway_->Call("POST", "/api/v1/apps",
                                    R"({"name":")" + name + R"(","owner_email":"ops@example.com"})");
    EXPECT_EQ(a.status, 201) << a.body;
    return std::to_string(a.Data().at("ID").to_number<int64_t>());
  }
  // What follows the command's own lines.
  static std::string AfterLines(const std::string& out, int lines) {
    size_t at = 0;
    for (int i = 0; i < lines; ++i) at = out.find('\n', at) + 1;
    return out.substr(at);
  }

  static GatewayProcess* gateway_;
};
GatewayProcess* PtlAgainstGateway::gateway_ = nullptr;

TEST_F(PtlAgainstGateway, SystemCommandsInEachFormat) {
  struct Case {
    std::vector<std::string> args;
    std::string want_out;
  };
  const Case cases[] = {
      {{"system", "health"}, "✅ Pontrel is healthy\nNo data\n"},
      {{"system", "health", "--format", "json"}, "✅ Pontrel is healthy\nnull\n"},
      {{"system", "health", "--format", "yaml"}, "✅ Pontrel is healthy\nnull\n"},
      {{"system", "ready"}, "✅ Pontrel is ready\nNo data\n"},
      {{"system", "ready", "--format", "json"}, "✅ Pontrel is ready\nnull\n"},
      {{"sys", "version"}, "No data\n"},
      {{"system", "version", "--format", "yaml"}, "null\n"},
      {{"system", "reload"}, "✅ AI Gateway configuration reloaded successfully\n"},
      {{"system", "reload", "--format", "json"}, "✅ AI Gateway configuration reloaded successfully\n"},
      {{"system", "config", "--format", "json"},
       "{\n  \"api_url\": \"" + URL() +
           "\",\n  \"format\": \"json\",\n  \"token_set\": true,\n  \"verbose\": false\n}\n"},
      {{"system", "config", "--format", "yaml"},
       "api_url: " + URL() + "\nformat: yaml\ntoken_set: true\nverbose: false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args.back() : "table"));
    const Outcome o = Ptl(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.want_out);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(PtlAgainstGateway, TokenLifecycle) {
  const std::string app_id = NewApp("ptl-lifecycle");
  const Outcome created = Ptl({"token", "create", "--app-id", app_id, "--name", "ci", "--scopes",
                               " admin , read ", "--expires", "24h", "--format", "json"});
  ASSERT_EQ(created.status, 0) << created.err;
  ASSERT_TRUE(created.out.starts_with("✅ Token created successfully\n"
                                      "\u26A0\uFE0F  Save the token - it won't be shown again!\n"))
      << created.out;
  const json::value data = json::parse(AfterLines(created.out, 2));
  const std::string token(data.at("token").as_string());
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(data.at("scopes"), json::parse(R"(["admin","read"])"));
  EXPECT_EQ(data.at("name"), "ci");
  EXPECT_TRUE(data.as_object().contains("expires_at"));

  // The listing shows the app's tokens, never the secret.
  for (const std::string format : {"table", "json", "yaml"}) {
    SCOPED_TRACE(format);
    const Outcome listed = Ptl({"token", "list", "--app-id", app_id, "--format", format});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find(token), std::string::npos);
    if (format == "table") {
      EXPECT_TRUE(listed.out.starts_with("ID  NAME  APP_ID  SCOPES      EXPIRES     \n"))
          << listed.out;
      EXPECT_NE(listed.out.find("  ci    " + app_id), std::string::npos) << listed.out;
      EXPECT_NE(listed.out.find("admin,read  20"), std::string::npos) << listed.out;
    } else if (format == "json") {
      const json::value list = json::parse(listed.out);
      ASSERT_EQ(list.as_array().size(), 1u);
      EXPECT_EQ(list.at(0).at("name"), "ci");
    } else {
      EXPECT_TRUE(listed.out.starts_with("- app_id: " + app_id + "\n")) << listed.out;
      EXPECT_NE(listed.out.find("\n  scopes:\n      - admin\n      - read\n"), std::string::npos)
          << listed.out;
    }
  }

  const Outcome info = Ptl({"token", "info", token, "--format", "yaml"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("\nname: ci\n"), std::string::npos) << info.out;

  const Outcome valid = Ptl({"token", "validate", token});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out, "No data\n");

  const Outcome revoked = Ptl({"token", "revoke", token});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "✅ Token revoked successfully\n");

  const Outcome invalid = Ptl({"token", "validate", token, "--format", "json"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_TRUE(invalid.err.starts_with(
      "Error: failed to validate token: API error (401): Invalid token - "))
      << invalid.err;
  EXPECT_NE(invalid.err.find("\nUsage:\n  ptl token validate <token> [flags]\n"), std::string::npos);
}

TEST_F(PtlAgainstGateway, RefusalsAsPtlWordsThem) {
  const std::string app_id = NewApp("ptl-refusals");
  const Outcome reader = Ptl({"token", "create", "--app-id", app_id, "--name", "reader",
                              "--scopes", "read", "--format", "json"});
  ASSERT_EQ(reader.status, 0) << reader.err;
  const std::string reader_token(json::parse(AfterLines(reader.out, 2)).at("token").as_string());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string token;
    std::string want_err_line;  // a prefix when ending in "..."
  };
  const Case cases[] = {
      {"query form shows no detail", {"token", "list", "--app-id", "abc"}, "",
       "Error: failed to list tokens: API error (400): Invalid app ID"},
      {"a token without the admin scope", {"token", "list"}, reader_token,
       "Error: failed to list tokens: API error (403): Forbidden - Insufficient permissions"},
      {"the same through the query form", {"token", "list", "--app-id", app_id}, reader_token,
       "Error: failed to list tokens: API error (403): Forbidden"},
      {"an unknown token", {"token", "revoke", std::string(64, 'a')}, "",
       "Error: failed to revoke token: API error (404): Token not found..."},
      {"no such app", {"token", "create", "--app-id", "999999", "--name", "x"}, "",
       "Error: failed to create token: API error (404): App not found - app not found or inactive"},
      {"an invalid presenting token", {"system", "reload"}, std::string(64, 'b'),
       "Error: failed to reload configuration: API error (401): Unauthorized - ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Ptl(c.args, c.token);
    EXPECT_EQ(o.status, 1);
    const std::string line = o.err.substr(0, o.err.find('\n'));
    if (c.want_err_line.ends_with("...")) {
      EXPECT_TRUE(line.starts_with(c.want_err_line.substr(0, c.want_err_line.size() - 3))) << line;
    } else {
      EXPECT_EQ(line, c.want_err_line);
    }
  }

  // A path prefix the server does not serve answers in plain text.
  const Outcome prefixed = ptl::testing::RunPtl(
      {"system", "version", "--url", URL() + "/gw/"}, {{"PTL_TOKEN", gateway_->admin_token()}});
  EXPECT_EQ(prefixed.status, 1);
  EXPECT_TRUE(prefixed.err.starts_with("Error: failed to get version info: failed to parse response: "))
      << prefixed.err;
  // Health and readiness failures are lines of their own and status 0.
  const Outcome health = ptl::testing::RunPtl({"system", "health", "--url", URL() + "/gw"},
                                              {{"PTL_TOKEN", "x"}});
  EXPECT_EQ(health.status, 0);
  EXPECT_TRUE(health.out.starts_with("❌ Error: health check failed: failed to parse response: "))
      << health.out;
}

TEST_F(PtlAgainstGateway, MetricsNeedTheMetricsToken) {
  const Outcome unserved = Ptl({"system", "metrics"});
  EXPECT_EQ(unserved.status, 1);
  EXPECT_TRUE(unserved.err.starts_with(
      "Error: metrics endpoint returned status 404 (note: /metrics is not served unless "))
      << unserved.err;

  GatewayProcess with_metrics({"METRICS_AUTH_TOKEN=metrics-secret"});
  ASSERT_TRUE(with_metrics.error().empty()) << with_metrics.error();
  const std::string url = "http://127.0.0.1:" + std::to_string(with_metrics.port());
  const Outcome refused = ptl::testing::RunPtl({"system", "metrics", "--url", url},
                                               {{"PTL_TOKEN", with_metrics.admin_token()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: metrics endpoint returned status 401: /metrics "
                                      "requires the token configured via METRICS_AUTH_TOKEN"))
      << refused.err;
  const Outcome served = ptl::testing::RunPtl(
      {"system", "metrics", "--url", url, "--token", "metrics-secret"}, {});
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find("# TYPE "), std::string::npos) << served.out.substr(0, 500);
  const Answer direct = with_metrics.Call("GET", "/metrics", {}, "metrics-secret");
  EXPECT_GT(served.out.size(), 0u);
  EXPECT_LE(served.out.size(), direct.body.size() + 4096);
}

// The installed program: its exit statuses and streams.
TEST_F(PtlAgainstGateway, TheBinaryReportsThroughItsExitStatus) {
  struct Case {
    std::string args;
    int want_status;
    std::string want_out;
  };
  const Case cases[] = {
      {"system health", 0, "✅ Pontrel is healthy\nNo data\n"},
      {"token revoke", 1, ""},
      {"bogus", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string command = "env -i PTL_URL=" + URL() + " PTL_TOKEN=" +
                                gateway_->admin_token() + " '" + PTL_BINARY + "' " + c.args +
                                " 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buf;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
    const int raw = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(raw), c.want_status);
    EXPECT_EQ(out, c.want_out);
  }
}

}  // namespace
}  // namespace pontrel::tests::integration
