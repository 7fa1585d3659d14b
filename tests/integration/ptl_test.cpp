// ptl against the real pontrel binary over loopback: the system and token
// commands in each output format, the resource commands (LLMs and their
// filters, apps, budgets, prices, analytics, filter scripts edited through
// EDITOR), and the server's refusals as ptl words them. One gateway serves
// the suite; metrics get a gateway of their own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/grpc/test_edge.h"
#include "ptl/ptl_runner.h"
#include "tests/integration/gateway_process.h"

namespace pontrel::tests::integration {
namespace {

namespace json = boost::json;
using ptl::testing::Outcome;

// Runs ptl command lines through RunPtl against a real gateway and compares exit status, standard
// output and standard error with the exact wording expected. The fixture keeps one gateway for all
// tests of a suite, so rows a test creates stay visible to the tests after it, and each test works
// with names of its own. Most tests create rows with ptl, take the ID or secret from the JSON that
// follows ptl's status lines, and hand it to the next command. The editor fixture adds a scripted
// EDITOR, and the control instance test starts its own gateway and plays the edge itself.
class PtlAgainstGateway : public ::testing::Test {
 protected:
  // Runs once per suite, not once per test. PtlWithEditor inherits it, so that suite starts a
  // second gateway in the same pointer after the first suite has torn its own down.
  static void SetUpTestSuite() { gateway_ = new GatewayProcess(); }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }
  // The constructor leaves a failed start in error(). A fatal failure in SetUp makes GoogleTest
  // skip the test body, so the tests can use gateway_ without checking it again.
  void SetUp() override { ASSERT_TRUE(gateway_->error().empty()) << gateway_->error(); }

  static std::string URL() { return "http://127.0.0.1:" + std::to_string(gateway_->port()); }
  // An empty token stands for the admin token, so this helper cannot run ptl without one. Tests
  // that need another URL or no token at all call RunPtl directly.
  static Outcome Ptl(std::vector<std::string> args, const std::string& token = "") {
    return ptl::testing::RunPtl(
        args, {{"PTL_URL", URL()}, {"PTL_TOKEN", token.empty() ? gateway_->admin_token() : token}});
  }
  // An active app for the token commands.
  static std::string NewApp(const std::string& name) {
    // The name is pasted into the JSON text as it is, so it must hold no quotes or backslashes.
    // The app is made through the API and not through ptl, which keeps a fault in the app commands
    // out of the token tests.
    const Answer a = gateway_->Call("POST", "/api/v1/apps",
                                    R"({"name":")" + name + R"(","owner_email":"ops@example.com"})");
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function. After
    // a failed creation, at() throws when the answer has no ID.
    EXPECT_EQ(a.status, 201) << a.body;
    return std::to_string(a.Data().at("ID").to_number<int64_t>());
  }
  // What follows the command's own lines.
  static std::string AfterLines(const std::string& out, int lines) {
    size_t at = 0;
    // Moves just past the next newline on each turn: for "a\nb\n{}" and two lines, at goes 0, 2, 4
    // and "{}" is left. When the last line looked for is missing, npos + 1 wraps to 0 and the
    // whole text is returned.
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
  // The status line is the same in each format and only the data after it changes: absent data
  // reads "No data" in a table and null in JSON or YAML. Version has no status line, and reload
  // prints nothing else. Config reports that a token is set, not the token itself.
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
    // Names the case by subcommand and format: four arguments ending in json give "health json",
    // and a case of two arguments gives "health table".
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args.back() : "table"));
    const Outcome o = Ptl(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.want_out);
    EXPECT_EQ(o.err, "");
  }
}

// The steps depend on their order. The secret can be read only from the output of create, the
// listing must run while the token exists, and the last validate needs the revoke before it.
TEST_F(PtlAgainstGateway, TokenLifecycle) {
  const std::string app_id = NewApp("ptl-lifecycle");
  // The spaces around the scopes are deliberate: the stored list must come back as "admin" and
  // "read" without them.
  const Outcome created = Ptl({"token", "create", "--app-id", app_id, "--name", "ci", "--scopes",
                               " admin , read ", "--expires", "24h", "--format", "json"});
  ASSERT_EQ(created.status, 0) << created.err;
  ASSERT_TRUE(created.out.starts_with("✅ Token created successfully\n"
                                      "\u26A0\uFE0F  Save the token - it won't be shown again!\n"))
      << created.out;
  // Two lines come before the JSON here, the success line and the warning to save the token.
  const json::value data = json::parse(AfterLines(created.out, 2));
  const std::string token(data.at("token").as_string());
  // Asserted before the listings are searched for the secret, since an empty string is found at
  // position 0 of any text and would make those searches meaningless.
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
      // Columns are as wide as their widest cell plus two spaces. "admin,read" has ten characters,
      // so SCOPES is followed by six spaces to fill twelve. The match on "ID  NAME" therefore
      // holds while the token's ID has at most two digits.
      EXPECT_TRUE(listed.out.starts_with("ID  NAME  APP_ID  SCOPES      EXPIRES     \n"))
          << listed.out;
      EXPECT_NE(listed.out.find("  ci    " + app_id), std::string::npos) << listed.out;
      // The 20 is the start of the expiry's year, which keeps the check free of the current date.
      EXPECT_NE(listed.out.find("admin,read  20"), std::string::npos) << listed.out;
    } else if (format == "json") {
      const json::value list = json::parse(listed.out);
      ASSERT_EQ(list.as_array().size(), 1u);
      EXPECT_EQ(list.at(0).at("name"), "ci");
    } else {
      // app_id comes first in each YAML row, so it is the key that carries the list dash.
      EXPECT_TRUE(listed.out.starts_with("- app_id: " + app_id + "\n")) << listed.out;
      EXPECT_NE(listed.out.find("\n  scopes:\n      - admin\n      - read\n"), std::string::npos)
          << listed.out;
    }
  }

  const Outcome info = Ptl({"token", "info", token, "--format", "yaml"});
  ASSERT_EQ(info.status, 0) << info.err;
  // The newline in front ties the match to a key at the start of a line, so a longer key that ends
  // in "name" does not count.
  EXPECT_NE(info.out.find("\nname: ci\n"), std::string::npos) << info.out;

  const Outcome valid = Ptl({"token", "validate", token});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out, "No data\n");

  const Outcome revoked = Ptl({"token", "revoke", token});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "✅ Token revoked successfully\n");

  // The same command succeeded before the revoke, so the revoke alone accounts for the 401.
  // Standard output must stay empty even with --format json, so that a program parsing it never
  // meets error text.
  const Outcome invalid = Ptl({"token", "validate", token, "--format", "json"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_TRUE(invalid.err.starts_with(
      "Error: failed to validate token: API error (401): Invalid token - "))
      << invalid.err;
  // ptl prints the command's usage after the error, which is why the checks on errors look at a
  // prefix or at the first line.
  EXPECT_NE(invalid.err.find("\nUsage:\n  ptl token validate <token> [flags]\n"), std::string::npos);
}

TEST_F(PtlAgainstGateway, RefusalsAsPtlWordsThem) {
  const std::string app_id = NewApp("ptl-refusals");
  // A token with the read scope only, needed because the admin token used by default would not be
  // refused for its scope.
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
  // An empty token field means the admin token. The two cases with the reader token differ in
  // --app-id alone: with it, ptl shows "Forbidden" without the server's detail. The ID "abc" is
  // refused with an API error, so ptl passes it on unchecked. The made-up tokens have the 64
  // characters of a real one.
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
    // Keeps the error and drops the usage text. Without a newline, find gives npos and substr
    // keeps everything.
    const std::string line = o.err.substr(0, o.err.find('\n'));
    if (c.want_err_line.ends_with("...")) {
      // Cuts the three dots off the expected text and compares the rest as a prefix: "Token not
      // found..." accepts any detail after "Token not found". The other cases compare the whole
      // line, so an unexpected detail fails them.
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
  // The failure is reported on standard output with status 0, so a caller of the health command
  // has to read its text and cannot rely on the exit status.
  EXPECT_EQ(health.status, 0);
  EXPECT_TRUE(health.out.starts_with("❌ Error: health check failed: failed to parse response: "))
      << health.out;
}

TEST_F(PtlAgainstGateway, MetricsNeedTheMetricsToken) {
  // The suite's gateway was started without extra settings, so it answers 404 here and ptl adds
  // its note on what turns the endpoint on.
  const Outcome unserved = Ptl({"system", "metrics"});
  EXPECT_EQ(unserved.status, 1);
  EXPECT_TRUE(unserved.err.starts_with(
      "Error: metrics endpoint returned status 404 (note: /metrics is not served unless "))
      << unserved.err;

  GatewayProcess with_metrics({"METRICS_AUTH_TOKEN=metrics-secret"});
  ASSERT_TRUE(with_metrics.error().empty()) << with_metrics.error();
  const std::string url = "http://127.0.0.1:" + std::to_string(with_metrics.port());
  // The admin token opens the management API but not the metrics, so it has to be refused here
  // although it is valid on this very gateway.
  const Outcome refused = ptl::testing::RunPtl({"system", "metrics", "--url", url},
                                               {{"PTL_TOKEN", with_metrics.admin_token()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: metrics endpoint returned status 401: /metrics "
                                      "requires the token configured via METRICS_AUTH_TOKEN"))
      << refused.err;
  // The token comes from the --token flag with an empty environment map, which also covers the
  // flag as a replacement for PTL_TOKEN.
  const Outcome served = ptl::testing::RunPtl(
      {"system", "metrics", "--url", url, "--token", "metrics-secret"}, {});
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find("# TYPE "), std::string::npos) << served.out.substr(0, 500);
  const Answer direct = with_metrics.Call("GET", "/metrics", {}, "metrics-secret");
  EXPECT_GT(served.out.size(), 0u);
  // The two outputs are fetched one after the other and the metrics may change in between, so they
  // are not compared for equality. The 4096 bytes are slack for that difference.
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
    // env -i clears the environment, so PTL_ variables of the developer's shell cannot change the
    // result. The binary's path is quoted because it may hold spaces, while the arguments are left
    // bare so that the shell splits them. popen captures standard output only, and the error text
    // is discarded.
    const std::string command = "env -i PTL_URL=" + URL() + " PTL_TOKEN=" +
                                gateway_->admin_token() + " '" + PTL_BINARY + "' " + c.args +
                                " 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buf;
    // fread returns 0 at the end of the output, which ends the loop; each chunk is appended with
    // its own length because the buffer is not null-terminated.
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
    const int raw = ::pclose(pipe);
    // pclose returns a wait status, not the exit code, so the code has to be extracted. The ptl
    // command is the only one in the shell line, so the shell's status is that of ptl.
    EXPECT_EQ(WEXITSTATUS(raw), c.want_status);
    EXPECT_EQ(out, c.want_out);
  }
}

// The ID of a row the gateway answered with, whichever way the row's
// record spells its key.
std::string RowId(const json::value& row) {
  // "ID" is tried first, then "id"; {"id": 7} gives "7", and a row with neither gives an empty
  // string. The result is text because it goes straight into ptl's arguments. A value that is not
  // an object throws.
  const json::object& o = row.as_object();
  const json::value* id = o.if_contains("ID");
  if (id == nullptr) id = o.if_contains("id");
  return id == nullptr ? std::string() : std::to_string(id->to_number<int64_t>());
}

// The JSON that follows the command's own lines.
json::value JsonAfter(const Outcome& o, int lines) {
  size_t at = 0;
  for (int i = 0; i < lines; ++i) at = o.out.find('\n', at) + 1;
  boost::system::error_code ec;
  // The overload with an error code does not throw: on bad JSON it returns null, and the check
  // below it records the failure with both streams, so the log shows what ptl printed instead.
  json::value v = json::parse(o.out.substr(at), ec);
  EXPECT_FALSE(ec) << o.out << o.err;
  return v;
}

// Runs of ptl with an editor: a shell script doing `action` on the file.
class PtlWithEditor : public PtlAgainstGateway {
 protected:
  // GoogleTest builds a new fixture for each test, so the directory lives for one test. The
  // process ID in its name keeps parallel runs apart. Only the tmp subdirectory is handed to ptl,
  // so that the editor script beside it does not count as a leftover.
  PtlWithEditor()
      : dir_(std::filesystem::temp_directory_path() /
             ("ptl_it_editor_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_ / "tmp");
  }
  ~PtlWithEditor() override { std::filesystem::remove_all(dir_); }

  // Writes a new editor script for each run. The action finds the path of the file to edit in $1,
  // and "exit 0" leaves that file as it was.
  Outcome Edit(std::vector<std::string> args, const std::string& action) {
    const std::filesystem::path editor = dir_ / "editor.sh";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before it is made executable and run.
    std::ofstream(editor) << "#!/bin/sh\n" << action << "\n";
    std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
    return ptl::testing::RunPtl(args, {{"PTL_URL", URL()},
                                       {"PTL_TOKEN", gateway_->admin_token()},
                                       {"EDITOR", editor.string()},
                                       {"TMPDIR", (dir_ / "tmp").string()}});
  }
  // A new filter whose script is the template, saved unchanged.
  std::string NewFilter(const std::string& name) {
    // Creating accepts the unchanged template, unlike "filter edit", which treats an unchanged
    // script as nothing to do.
    const Outcome o = Edit({"filter", "create", name, "--format", "json"}, "exit 0");
    EXPECT_EQ(o.status, 0) << o.err;
    return RowId(JsonAfter(o, 1));
  }
  // Tells whether ptl removed its temporary files, because Edit points TMPDIR at this directory.
  bool TempDirEmpty() const { return std::filesystem::is_empty(dir_ / "tmp"); }

  std::filesystem::path dir_;
};

// Keeps the order of the rows, which the tests on filter order rely on. Anything but an array,
// such as null, counts as an empty list.
std::vector<std::string> IdsOf(const json::value& list) {
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const json::value& row : list.as_array()) ids.push_back(RowId(row));
  return ids;
}

TEST_F(PtlWithEditor, LLMsAndTheirFilterAssociations) {
  const Outcome created = Ptl({"llm", "create", "--name", "ptl-llm", "--vendor", "mock", "--model",
                               "m1", "--allowed-models", "m.*,n1", "--budget", "25",
                               "--format", "json"});
  ASSERT_EQ(created.status, 0) << created.err;
  ASSERT_TRUE(created.out.starts_with("✅ LLM created successfully\n")) << created.out;
  const json::value row = JsonAfter(created, 1);
  const std::string llm = RowId(row);
  // No --max-tokens was given, so this is the default.
  EXPECT_EQ(row.at("max_tokens"), 4096);
  EXPECT_EQ(row.at("allowed_models"), json::parse(R"(["m.*","n1"])"));
  // Converted to double because JSON may carry the budget as 25 or as 25.0, and boost::json stores
  // those as different kinds.
  EXPECT_EQ(row.at("monthly_budget").to_number<double>(), 25);

  const Outcome table = Ptl({"llm", "get", llm});
  EXPECT_NE(table.out.find("\ndefault_model:      m1\n"), std::string::npos) << table.out;
  const Outcome yaml = Ptl({"llm", "get", llm, "--format", "yaml"});
  EXPECT_NE(yaml.out.find("\nvendor: mock\n"), std::string::npos) << yaml.out;
  const Outcome listed = Ptl({"llm", "list", "--vendor", "mock"});
  EXPECT_TRUE(listed.out.starts_with("ID  NAME")) << listed.out;
  EXPECT_NE(listed.out.find("ptl-llm  mock    m1     ✅       $25"), std::string::npos)
      << listed.out;

  // Inactive LLMs are listed only on request.
  ASSERT_EQ(Ptl({"llm", "update", llm, "--active=false", "--max-tokens", "0"}).status, 0);
  EXPECT_EQ(Ptl({"llm", "list", "--vendor", "mock"}).out.find("ptl-llm"), std::string::npos);
  // The exact comparison below also requires that no other inactive LLM of the mock vendor exists
  // on this suite's gateway.
  const Outcome inactive = Ptl({"llm", "list", "--vendor", "mock", "--active=false",
                                "--format", "json"});
  ASSERT_EQ(IdsOf(json::parse(inactive.out)), std::vector<std::string>{llm}) << inactive.out;
  // A zero given on the command line has to be stored as zero; taken for a flag that was not
  // given, it would have left 4096.
  EXPECT_EQ(json::parse(inactive.out).at(0).at("max_tokens"), 0);
  // The bare flag means true. It undoes the --active=false above before the filters are tested.
  ASSERT_EQ(Ptl({"llm", "update", llm, "--active"}).status, 0);

  const std::string a = NewFilter("ptl-a"), b = NewFilter("ptl-b"), c = NewFilter("ptl-c");
  // Reads the associations back through ptl each time it is called, in the order the gateway lists
  // them.
  const auto filters = [&] {
    const Outcome o = Ptl({"llm", "filters", llm, "--format", "json"});
    EXPECT_EQ(o.status, 0) << o.err;
    return IdsOf(json::parse(o.out));
  };
  EXPECT_EQ(Ptl({"llm", "add-filter", llm, a}).out, "✅ LLM filters updated successfully\n");
  ASSERT_EQ(Ptl({"llm", "add-filter", llm, b}).status, 0);
  EXPECT_EQ(filters(), (std::vector<std::string>{a, b}));
  // A duplicate is refused and not ignored. The message has no "API error" part, unlike the
  // server's refusals.
  const Outcome again = Ptl({"llm", "add-filter", llm, a});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("Error: filter " + a + " is already associated with LLM " +
                                    llm + "\n"));
  ASSERT_EQ(Ptl({"llm", "remove-filter", llm, a}).status, 0);
  ASSERT_EQ(Ptl({"llm", "add-filter", llm, c}).status, 0);
  // The list was a, b; removing a leaves b, and c is added at the end, which gives b, c.
  EXPECT_EQ(filters(), (std::vector<std::string>{b, c}));

  // An inactive filter is not listed, so the next write drops it.
  ASSERT_EQ(gateway_->Call("PUT", "/api/v1/filters/" + c, R"({"is_active":false})").status, 200);
  // With c inactive, the listing holds b alone, so the list written back is b, a.
  ASSERT_EQ(Ptl({"llm", "add-filter", llm, a}).status, 0);
  // Activated again before the listing is read, so that the absence of c shows a lost association
  // and not merely a hidden inactive filter.
  ASSERT_EQ(gateway_->Call("PUT", "/api/v1/filters/" + c, R"({"is_active":true})").status, 200);
  EXPECT_EQ(filters(), (std::vector<std::string>{b, a}));

  ASSERT_EQ(Ptl({"llm", "remove-filter", llm, b}).status, 0);
  ASSERT_EQ(Ptl({"llm", "remove-filter", llm, a}).status, 0);
  EXPECT_EQ(Ptl({"llm", "filters", llm}).out, "No items found\n");
  const Outcome absent = Ptl({"llm", "remove-filter", llm, a});
  EXPECT_TRUE(absent.err.starts_with("Error: filter " + a + " is not associated with LLM " + llm))
      << absent.err;

  const Outcome stats = Ptl({"llm", "stats", llm, "--format", "json"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_TRUE(json::parse(stats.out).is_object());
  const Outcome bad_id = Ptl({"llm", "get", "abc"});
  EXPECT_TRUE(bad_id.err.starts_with(
      "Error: failed to get LLM: API error (400): Invalid LLM ID - ID must be a valid number\n"))
      << bad_id.err;
  EXPECT_EQ(Ptl({"llm", "delete", llm}).out, "✅ LLM deleted successfully\n");
  // The three filters were created through the editor, and none of those runs may leave a file
  // behind.
  EXPECT_TRUE(TempDirEmpty());
}

// The script a new filter starts from speaks the gateway's own contract:
// saved unchanged, it blocks a request that carries an e-mail address.
TEST_F(PtlWithEditor, TheTemplateFilterWorksOnTheProxy) {
  const Outcome created = Ptl({"llm", "create", "--name", "ptl-guarded", "--vendor", "mock",
                               "--model", "m1", "--format", "json"});
  ASSERT_EQ(created.status, 0) << created.err;
  const json::value row = JsonAfter(created, 1);
  const std::string llm = RowId(row);
  // The proxy path needs the slug, so it is taken from the created row and not worked out from the
  // name.
  const std::string slug(row.at("slug").as_string());
  const std::string filter = NewFilter("ptl-template");
  ASSERT_EQ(Ptl({"llm", "add-filter", llm, filter}).status, 0);
  const Outcome app = Ptl({"app", "create", "--name", "ptl-guarded-app", "--email",
                           "ops@example.com", "--llm-ids", llm, "--format", "json"});
  ASSERT_EQ(app.status, 0) << app.err;
  const Outcome token = Ptl({"token", "create", "--app-id", RowId(JsonAfter(app, 1)), "--name",
                             "client", "--format", "json"});
  ASSERT_EQ(token.status, 0) << token.err;
  const std::string key(JsonAfter(token, 2).at("token").as_string());
  // Comes after the last write, so that the configuration the gateway loads holds the LLM with its
  // filter, the app and the token before the proxy is called.
  ASSERT_EQ(Ptl({"system", "reload"}).status, 0);

  const std::string path = "/llm/rest/" + slug + "/v1/chat/completions";
  // Sent with the app's token, as a client would do, and not with the admin token.
  const Answer blocked = gateway_->Call(
      "POST", path, R"({"model":"m1","messages":[{"role":"user","content":"mail bob@example.com"}]})",
      key);
  EXPECT_EQ(blocked.status, 400) << blocked.body;
  EXPECT_NE(blocked.body.find("Filter: Email detected, blocking request"), std::string::npos)
      << blocked.body;
  const Answer passed = gateway_->Call(
      "POST", path, R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})", key);
  // Only the filter's verdict is checked. The status is left out, so this test says nothing about
  // how the mock vendor answers.
  EXPECT_EQ(passed.body.find("Policy error"), std::string::npos) << passed.body;
}

TEST_F(PtlWithEditor, FilterScriptsEditedShownTestedAndDeleted) {
  const std::string id = NewFilter("ptl-edited");
  // The editor exits without touching the file, so ptl has nothing to send and says so.
  EXPECT_EQ(Edit({"filter", "edit", id}, "exit 0").out, "No changes made\n");
  // The quotes around $1 protect a path with spaces. printf adds no newline, so the stored script
  // can be compared exactly below.
  const Outcome edited = Edit({"filter", "edit", id}, "printf 'output := {block: false}' > \"$1\"");
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.out, "Filter " + id + " updated successfully\n");
  const Outcome shown = Ptl({"filter", "show", id, "--format", "json"});
  EXPECT_EQ(json::parse(shown.out).at("script"), "output := {block: false}");
  const Outcome listed = Ptl({"filter", "list", "--format", "yaml"});
  EXPECT_NE(listed.out.find("name: ptl-edited"), std::string::npos) << listed.out;

  // This gateway serves no filter test.
  const Outcome tested = Ptl({"filter", "test", id});
  EXPECT_EQ(tested.status, 1);
  EXPECT_TRUE(tested.err.starts_with("Error: failed to test filter: failed to parse response: "))
      << tested.err;

  // A script the server refuses is kept for the user.
  const Outcome refused = Edit({"filter", "create", ""}, "printf 'keep me' > \"$1\"");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: failed to create filter: API error (400): "))
      << refused.err;
  const std::string marker = "(the edited script is kept in ";
  const size_t at = refused.err.find(marker);
  ASSERT_NE(at, std::string::npos) << refused.err;
  // Takes the text between the marker and the first closing parenthesis. The marker has 30
  // characters, so if it starts at 100 and the parenthesis is at 170, the path starts at 130 and
  // is 40 long. A path that held a parenthesis of its own would be cut short.
  const std::filesystem::path kept =
      refused.err.substr(at + marker.size(), refused.err.find(')', at) - at - marker.size());
  std::ifstream kept_file(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_file), {}), "keep me");
  // Deleted by hand, so that the check for an empty directory at the end covers the files of the
  // other runs.
  std::filesystem::remove(kept);

  EXPECT_EQ(Ptl({"filter", "delete", id}).out, "Filter " + id + " deleted successfully\n");
  const Outcome gone = Ptl({"filter", "show", id});
  EXPECT_TRUE(gone.err.starts_with("Error: failed to get filter: API error (404): Filter not found"))
      << gone.err;
  EXPECT_TRUE(TempDirEmpty());
}

// Belongs to the PtlAgainstGateway suite although it stands below the editor tests, so it runs on
// that suite's gateway.
TEST_F(PtlAgainstGateway, AppsBudgetsPricesAndAnalytics) {
  const Outcome llm = Ptl({"llm", "create", "--name", "ptl-app-llm", "--vendor", "mock", "--model",
                           "m1", "--format", "json"});
  ASSERT_EQ(llm.status, 0) << llm.err;
  const std::string llm_id = RowId(JsonAfter(llm, 1));
  // The space in front of the LLM's ID is deliberate and must be trimmed, as with the token
  // scopes.
  const Outcome created = Ptl({"app", "create", "--name", "ptl-app", "--email", "ops@example.com",
                               "--llm-ids", " " + llm_id, "--budget", "100", "--format", "json"});
  ASSERT_EQ(created.status, 0) << created.err;
  ASSERT_TRUE(created.out.starts_with("✅ App created successfully\n"));
  const std::string app = RowId(JsonAfter(created, 1));

  const Outcome got = Ptl({"app", "get", app, "--format", "yaml"});
  EXPECT_NE(got.out.find("owner_email: ops@example.com"), std::string::npos) << got.out;
  EXPECT_NE(Ptl({"app", "list"}).out.find("ptl-app"), std::string::npos);
  EXPECT_TRUE(Ptl({"app", "update", app, "--description", "d"})
                  .out.starts_with("✅ App updated successfully\n"));
  // An empty --set counts as not given: the command lists the app's LLMs and does not clear them,
  // which the name found in the output confirms.
  const Outcome llms = Ptl({"app", "llms", app, "--set", ""});
  EXPECT_TRUE(llms.out.starts_with("ID  NAME")) << llms.out;
  EXPECT_NE(llms.out.find("ptl-app-llm"), std::string::npos) << llms.out;
  EXPECT_EQ(Ptl({"app", "llms", app, "--set", llm_id}).out, "✅ App LLMs updated successfully\n");
  const Outcome bad_email = Ptl({"app", "create", "--name", "x", "--email", "not-an-address"});
  EXPECT_TRUE(bad_email.err.starts_with("Error: failed to create app: API error (400): "))
      << bad_email.err;

  EXPECT_EQ(Ptl({"budget", "update", app, "--budget", "50", "--reset-day", "3"}).out,
            "✅ Budget updated successfully\n");
  // 28 is the highest day accepted, so 29 is the first value past the range; each month has days 1
  // to 28.
  const Outcome bad_day = Ptl({"budget", "update", app, "--budget", "50", "--reset-day", "29"});
  EXPECT_TRUE(bad_day.err.starts_with("Error: failed to update budget: API error (400): Invalid "
                                      "budget reset day - reset_day must be between 1 and 28\n"))
      << bad_day.err;
  const Outcome usage = Ptl({"budget", "usage", app, "--format", "json"});
  ASSERT_EQ(usage.status, 0) << usage.err;
  EXPECT_TRUE(json::parse(usage.out).is_object());
  // The newline right after "Invalid LLM ID" matters: it shows that no detail follows the message.
  const Outcome bad_llm = Ptl({"budget", "usage", app, "--llm-id", "x"});
  EXPECT_TRUE(bad_llm.err.starts_with("Error: failed to get budget usage: API error (400): "
                                      "Invalid LLM ID\n"))
      << bad_llm.err;
  const Outcome history = Ptl({"budget", "history", app});
  EXPECT_EQ(history.status, 0) << history.err;
  const Outcome budgets = Ptl({"budgets", "list", "--format", "json"});
  EXPECT_EQ(budgets.status, 0) << budgets.err;

  const Outcome price = Ptl({"pricing", "create", "--vendor", "ptl-vendor", "--model", "m1",
                             "--input-price", "3", "--output-price", "15"});
  ASSERT_EQ(price.status, 0) << price.err;
  EXPECT_TRUE(price.out.starts_with("✅ Model price created successfully\n")) << price.out;
  const Outcome prices = Ptl({"pricing", "list", "--vendor", "ptl-vendor"});
  EXPECT_NE(prices.out.find("$3.00           $15.00"), std::string::npos) << prices.out;
  const Outcome as_json = Ptl({"prices", "list", "--vendor", "ptl-vendor", "--format", "json"});
  // Asserted because the next step takes the first element, which needs an array.
  ASSERT_TRUE(json::parse(as_json.out).is_array()) << as_json.out;
  // The gateway's price rows carry the record's own member names.
  const json::value price_row = json::parse(as_json.out).at(0);
  // Prices are given per million tokens and stored per token: 15 / 1,000,000 is 0.000015 for
  // output in CPT, and 3 / 1,000,000 is 0.000003 for input in CPIT. EXPECT_DOUBLE_EQ allows for
  // the rounding of that division.
  EXPECT_DOUBLE_EQ(price_row.at("CPT").to_number<double>(), 0.000015) << as_json.out;
  EXPECT_DOUBLE_EQ(price_row.at("CPIT").to_number<double>(), 0.000003);
  EXPECT_EQ(price_row.at("Currency"), "USD");
  const std::string price_id = RowId(price_row);
  ASSERT_EQ(Ptl({"pricing", "update", price_id, "--output-price", "30"}).status, 0);
  EXPECT_NE(Ptl({"pricing", "get", price_id}).out.find("$30.00"), std::string::npos);
  EXPECT_EQ(Ptl({"pricing", "delete", price_id}).out, "✅ Model price deleted successfully\n");

  const Outcome events = Ptl({"analytics", "events", app, "--format", "json"});
  ASSERT_EQ(events.status, 0) << events.err;
  // The app has had no traffic, and both an empty array and null are accepted for that.
  EXPECT_TRUE(json::parse(events.out).is_array() || json::parse(events.out).is_null());
  EXPECT_EQ(Ptl({"stats", "summary", app}).status, 0);
  EXPECT_EQ(Ptl({"analytics", "costs", app, "--start", "2025-01-01T00:00:00Z"}).status, 0);
  const Outcome no_event = Ptl({"analytics", "request", "999999"});
  EXPECT_TRUE(no_event.err.starts_with("Error: failed to get request details: API error (404): "
                                       "Event not found"))
      << no_event.err;

  EXPECT_EQ(Ptl({"app", "delete", app}).out, "✅ App deleted successfully\n");
}

// A standalone gateway serves none of the reload routes.
TEST_F(PtlAgainstGateway, ReloadCommandsNeedAControlInstance) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each command has wording of its own before the shared parse error. The one with --watch must
  // fail when it starts the reload and not go on to monitor an operation that does not exist.
  const Case cases[] = {
      {{"namespace", "reload", "tenant-a"}, "failed to initiate namespace reload"},
      {{"edge", "reload", "e1", "--watch"}, "failed to initiate edge reload"},
      {{"ns", "status"}, "failed to get reload operations"},
      {{"edge", "status", "op-1"}, "failed to get operation status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Outcome o = Ptl(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("Error: " + c.want + ": failed to parse response: ")) << o.err;
  }
}

// Binds to port 0, which the zeroed address holds, so the system picks a free port, and
// getsockname tells which. The socket is closed before the return, so the number is not reserved
// and is meant to be used right away.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order and has to be converted before it is used as a
  // number.
  return ntohs(addr.sin_port);
}

// A control instance with one edge on its gRPC stream: the edge answers
// each reload request with the phases a real edge reports, and ptl starts
// the reloads, watches one to its end and reads the edges.
TEST(PtlAgainstAControlInstance, ReloadsWatchedToTheirEnd) {
  // Chosen before the start because both sides need it: the gateway takes it from its environment
  // and the edge connects to it.
  const int grpc_port = FreeLoopbackPort();
  GatewayProcess control({"GATEWAY_MODE=control", "GRPC_HOST=127.0.0.1",
                          "GRPC_PORT=" + std::to_string(grpc_port), "GRPC_AUTH_TOKEN=edge-secret"});
  ASSERT_TRUE(control.error().empty()) << control.error();
  // The secret has to equal GRPC_AUTH_TOKEN above. The edge joins tenant-a before any reload, so
  // that the reload of that namespace has an edge to reach.
  internal::grpc::testing::TestEdge edge(static_cast<uint16_t>(grpc_port), "edge-secret");
  auto stream = edge.Connect("edge-1", "tenant-a");
  ASSERT_TRUE(stream != nullptr);
  const std::map<std::string, std::string> env = {
      {"PTL_URL", "http://127.0.0.1:" + std::to_string(control.port())},
      {"PTL_TOKEN", control.admin_token()}};
  // Plays the edge's answer: the operation ID ties it to the reload ptl started. A failed ASSERT
  // leaves only this lambda and the test goes on.
  const auto report = [&](const std::string& id, ::pontrel::ReloadPhase phase, bool success) {
    ::pontrel::EdgeMessage m;
    auto* r = m.mutable_reload_response();
    r->set_operation_id(id);
    r->set_edge_id("edge-1");
    r->set_phase(phase);
    r->set_success(success);
    ASSERT_TRUE(stream->Send(m));
  };
  // Skips frames of other kinds until a reload request comes. Ten frames at 5 s each bound the
  // wait to about 50 s, and an empty string tells the caller that none came.
  const auto next_request = [&]() -> std::string {
    for (int i = 0; i < 10; ++i) {
      auto frame = stream->Next(std::chrono::seconds(5));
      if (!frame) return {};
      if (frame->has_reload_request()) return frame->reload_request().operation_id();
    }
    return {};
  };

  // A reload without --watch, its operation read back.
  const Outcome started = ptl::testing::RunPtl({"namespace", "reload", "tenant-a", "--timeout", "60"}, env);
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string id = next_request();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(started.out.starts_with("✅ Reload operation initiated: " + id +
                                      "\n\nTo monitor progress, run: ptl namespace status " + id +
                                      "\n"))
      << started.out;
  report(id, ::pontrel::READY, true);
  std::string status;
  // The report travels over the stream while ptl asks over HTTP, so completion may show up late.
  // 200 rounds with 20 ms pauses give it about 4 s plus the time of the commands.
  for (int i = 0; i < 200 && status != "completed"; ++i) {
    const Outcome o = ptl::testing::RunPtl({"namespace", "status", id, "--format", "json"}, env);
    ASSERT_EQ(o.status, 0) << o.err;
    const json::value data = json::parse(o.out);
    status = std::string(data.at("status").as_string());
    EXPECT_EQ(data.at("target_namespace"), "tenant-a");
    if (status != "completed") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, "completed");

  // A watched edge reload: the edge is pulling at the first two ticks (2 s,
  // 4 s) and ready by the third, so a slow start of the watcher still sees
  // both phases.
  Outcome watched;
  // With --watch ptl returns only when the operation ends, and that needs the edge's answers, so
  // ptl runs on a second thread while this one plays the edge.
  std::thread watcher([&] {
    watched = ptl::testing::RunPtl({"edge", "reload", "edge-1", "--watch", "--timeout", "30"}, env);
  });
  const std::string edge_op = next_request();
  // Checked with an if, because a fatal assertion here would return while the thread is still
  // joinable, and destroying such a thread ends the whole program. The assertion follows the join.
  if (!edge_op.empty()) {
    // success is false because the pull is still going on; the operation stays in_progress and
    // does not count as failed.
    report(edge_op, ::pontrel::PULL_STARTED, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    report(edge_op, ::pontrel::READY, true);
  }
  // The watcher thread writes the outcome, so it must not be read before this join.
  watcher.join();
  ASSERT_FALSE(edge_op.empty());
  EXPECT_EQ(watched.status, 0) << watched.err;
  const std::string head = "✅ Edge reload operation initiated: " + edge_op +
                           "\n\n🔄 Monitoring reload operation: " + edge_op +
                           "\nPress Ctrl+C to stop monitoring\n\n";
  EXPECT_TRUE(watched.out.starts_with(head)) << watched.out;
  EXPECT_NE(watched.out.find("Status: in_progress\n\nEdge Status:\n"), std::string::npos)
      << watched.out;
  // The ID column is padded to a fixed width, so "edge-1" is followed by one space more than the
  // longer header "Edge ID". The spaces are part of the match.
  EXPECT_NE(watched.out.find("edge-1               pull_started"), std::string::npos) << watched.out;
  EXPECT_NE(watched.out.find("edge-1               ready"), std::string::npos) << watched.out;
  // The final table has to be the last one printed. The empty message is padded as well, which
  // explains the spaces at the end of the row.
  EXPECT_TRUE(watched.out.ends_with("Status: completed\n\nEdge Status:\n"
                                    "Edge ID              Status          Message                       \n"
                                    "-------              ------          -------                       \n"
                                    "edge-1               ready                                         \n"
                                    "\n✅ Reload operation completed!\n"))
      << watched.out;

  const Outcome edges = ptl::testing::RunPtl({"edge", "status", "--format", "json"}, env);
  ASSERT_EQ(edges.status, 0) << edges.err;
  const json::value list = json::parse(edges.out);
  // The stream is still open, so exactly the one edge connected above is expected.
  ASSERT_EQ(list.as_array().size(), 1u) << edges.out;
  EXPECT_EQ(list.at(0).at("edge_id"), "edge-1");
  EXPECT_EQ(list.at(0).at("namespace"), "tenant-a");
  EXPECT_TRUE(ptl::testing::RunPtl({"edge", "status"}, env).out.starts_with("CREATED_AT"));
  EXPECT_EQ(ptl::testing::RunPtl({"ns", "status"}, env).status, 0);

  // The server's refusals, in the command's words.
  const Outcome nobody = ptl::testing::RunPtl({"edge", "reload", "nobody"}, env);
  EXPECT_EQ(nobody.status, 1);
  EXPECT_TRUE(nobody.err.starts_with("Error: failed to initiate edge reload: API error (500): "
                                     "Failed to initiate edge reload - "))
      << nobody.err;
  const Outcome unknown = ptl::testing::RunPtl({"edge", "status", "no-such-operation"}, env);
  EXPECT_EQ(unknown.status, 1);
  // Stops after the 4 and so accepts any client error status, leaving the exact code open.
  EXPECT_TRUE(unknown.err.starts_with("Error: failed to get operation status: API error (4"))
      << unknown.err;
}

}  // namespace
}  // namespace pontrel::tests::integration
