// The run order of ptl, its texts and exit statuses, and how it resolves
// its settings, against a local fake of the management API.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "ptl/fake_server.h"
#include "ptl/ptl_runner.h"

namespace pontrel::ptl {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::Outcome;
using testing::RunPtl;
using testing::SeenRequest;

// Gives each test its own directory for config files and its own fake server, so nothing carries
// over between tests. The tests run RunPtl on a list of words and an environment map, then compare
// output, error text, status or the requests the fake received with a table of cases. Within one
// test the cases share the server, so its list of requests grows.
class PtlCommand : public ::testing::Test {
 protected:
  // The process number and the test name keep test processes that run side by side out of each
  // other's directories.
  PtlCommand()
      : dir_(std::filesystem::temp_directory_path() /
             ("ptl_command_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        server_([this](const SeenRequest& r) { return Answer(r); }) {
    std::filesystem::create_directories(dir_);
  }
  ~PtlCommand() override { std::filesystem::remove_all(dir_); }

  // The fake's answers: a few fixed routes, the rest 404 in plain text.
  FakeReply Answer(const SeenRequest& r) {
    // The first match wins, so narrower routes stand before wider ones. Creating a token needs the
    // POST test ahead of the last prefix, which takes any method, and the app_id=abc refusal also
    // begins with that prefix. A revoke or info request gets the list reply with status 200.
    if (r.target == "/health") return {200, R"({"status":"ok","service":"pontrel"})"};
    if (r.target == "/ready") return {503, R"({"status":"not ready","error":"database down"})"};
    if (r.target == "/metrics") return {200, "# HELP up\nup 1"};
    if (r.target == "/api/v1/system/reload")
      return {200, R"({"message":"AI Gateway configuration reloaded successfully"})"};
    if (r.target == "/api/v1/tokens" && r.method == "POST")
      return {201, R"({"message":"Token created successfully","data":{"token":"abc","app_id":3,
                       "name":"ci","scopes":["admin","read"]}})"};
    if (r.target.starts_with("/api/v1/tokens?app_id=abc"))
      return {400, R"({"error":"Invalid app ID","message":"app_id must be a valid number"})"};
    if (r.target.starts_with("/api/v1/tokens"))
      return {200, R"({"data":[{"id":1,"name":"ci","app_id":3,"scopes":["admin"]}]})"};
    // Not JSON, which is what makes an unserved route such as token validation end in a parse
    // failure in the first test.
    return {404, "404 page not found"};
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path goes to a run.
    std::ofstream(path) << content;
    return path;
  }

  std::map<std::string, std::string> Env() const {
    return {{"PTL_URL", server_.url()}, {"PTL_TOKEN", "secret"}};
  }

  std::filesystem::path dir_;
  FakeServer server_;
};

std::string Usage(const Outcome& o) {
  // Cuts the text just before the usage, keeping the newline that ends the error line: in "Error:
  // x\nUsage:\n" the match is at 8 and the first 9 characters are returned. Without a usage the
  // result is empty, so a comparison with an expected error line fails.
  const size_t at = o.err.find("\nUsage:\n");
  return at == std::string::npos ? "" : o.err.substr(0, at + 1);
}

// Pins the order of the checks by giving a run two faults and seeing which is reported: the
// argument count before the missing token, the missing token before required flags, a missing
// config file before the argument count. Failures to set up the client or load its config are
// expected on standard output, parse errors and errors returned by an action on the error stream.
TEST_F(PtlCommand, RunOrderTextsAndStatuses) {
  const std::string missing = (dir_ / "missing.yaml").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool with_env;
    int want_status;
    std::string want_out;  // exact, or a prefix when ending in "..."
    std::string want_err;  // the "Error: ..." line before the usage, or the whole text
  };
  // Help needs no token when asked for by --help, -h or a group named alone, but the help command
  // does. In "-vx" the v is known and only the x is refused. 18446744073709551616 is 2^64, one
  // past the largest value the flag can hold.
  const Case cases[] = {
      {"help without a token", {"--help"}, false, 0, "ptl is a command-line interface...", ""},
      {"a group alone prints its help", {"token"}, false, 0, "Manage API tokens for...", ""},
      {"an alias finds the group", {"sys"}, false, 0, "System commands for checking...", ""},
      {"a command's --help skips everything else", {"token", "revoke", "-h"}, false, 0,
       "Revoke an API token, immediately...", ""},
      {"unknown command", {"bogus"}, true, 1, "",
       "Error: unknown command \"bogus\" for \"ptl\"\nRun 'ptl --help' for usage.\n"},
      {"unknown command in a group", {"token", "bogus", "x"}, true, 1, "",
       "Error: unknown command \"bogus\" for \"ptl token\"\nRun 'ptl token --help' for usage.\n"},
      {"unknown flag", {"system", "health", "--bogus"}, true, 1, "",
       "Error: unknown flag: --bogus\n"},
      {"unknown shorthand", {"system", "health", "-vx"}, true, 1, "",
       "Error: unknown shorthand flag: 'x' in -vx\n"},
      {"flag without its value", {"system", "health", "--url"}, true, 1, "",
       "Error: flag needs an argument: --url\n"},
      {"malformed number", {"token", "create", "--app-id", "abc", "--name", "n"}, true, 1, "",
       "Error: invalid argument \"abc\" for \"--app-id\" flag: not an unsigned integer\n"},
      {"negative number", {"token", "create", "--app-id=-1", "--name", "n"}, true, 1, "",
       "Error: invalid argument \"-1\" for \"--app-id\" flag: not an unsigned integer\n"},
      {"number beyond 64 bits",
       {"token", "create", "--app-id", "18446744073709551616", "--name", "n"}, true, 1, "",
       "Error: invalid argument \"18446744073709551616\" for \"--app-id\" flag: not an unsigned "
       "integer\n"},
      {"malformed boolean", {"system", "config", "--verbose=maybe"}, true, 1, "",
       "Error: invalid argument \"maybe\" for \"-v, --verbose\" flag: not a boolean\n"},
      {"argument count before the token check", {"token", "revoke"}, false, 1, "",
       "Error: accepts 1 arg(s), received 0\n"},
      {"too many arguments", {"token", "info", "a", "b"}, true, 1, "",
       "Error: accepts 1 arg(s), received 2\n"},
      {"help needs a token", {"help"}, false, 1,
       "Error initializing CLI: authentication token is required\n", ""},
      {"completion needs a token", {"completion", "bash"}, false, 1,
       "Error initializing CLI: authentication token is required\n", ""},
      {"system config needs a token", {"system", "config"}, false, 1,
       "Error initializing CLI: authentication token is required\n", ""},
      {"the token check comes before required flags", {"token", "create"}, false, 1,
       "Error initializing CLI: authentication token is required\n", ""},
      {"a missing config file comes before the argument count",
       {"--config", missing, "token", "revoke"}, false, 1,
       "Error loading config file '" + missing + "': config file does not exist\n", ""},
      {"required flag", {"token", "create", "--app-id", "3"}, true, 1, "",
       "Error: required flag(s) \"name\" not set\n"},
      {"required flags in order", {"token", "create"}, true, 1, "",
       "Error: required flag(s) \"app-id\", \"name\" not set\n"},
      {"application ID 0", {"token", "create", "--app-id", "0", "--name", "n"}, true, 1, "",
       "Error: app-id is required\n"},
      {"empty name", {"token", "create", "--app-id=3", "--name="}, true, 1, "",
       "Error: name is required\n"},
      {"expiry that is no duration",
       {"token", "create", "--app-id", "3", "--name", "n", "--expires", "7x"}, true, 1, "",
       "Error: invalid expires duration (use format like '24h', '7d', '30m'): unknown unit \"x\" "
       "in duration \"7x\"\n"},
      {"an unknown format is refused before any request", {"--format", "JSON", "token", "list"},
       true, 1, "Error initializing CLI: unsupported format: JSON\n", ""},
      {"an unknown format from the environment", {"token", "list"}, true, 1,
       "Error initializing CLI: unsupported format: xml\n", ""},
      {"verbose names the URL first", {"-v", "system", "metrics"}, true, 0,
       "Initialized CLI client for URL\n# HELP up\nup 1", ""},
      {"health", {"system", "health", "ignored"}, true, 0, "✅ Pontrel is healthy\nNo data\n", ""},
      {"readiness failure is a line and status 0", {"system", "ready"}, true, 0,
       "❌ Error: readiness check failed: API error (503): database down\n", ""},
      {"a server error is the action's error", {"token", "list", "--app-id", "abc"}, true, 1, "",
       "Error: failed to list tokens: API error (400): Invalid app ID\n"},
      {"a route that is not served", {"token", "validate", "x"}, true, 1, "",
       "Error: failed to validate token: failed to parse response: ..."},
      {"reload prints the message", {"sys", "reload"}, true, 0,
       "✅ AI Gateway configuration reloaded successfully\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.with_env ? Env() : std::map<std::string, std::string>{};
    // Tied to the case by its name, so renaming the case means changing this line too; otherwise
    // the run would go through with the default format.
    if (c.name == "an unknown format from the environment") env["PTL_FORMAT"] = "xml";
    const size_t requests_before = server_.requests().size();
    const Outcome o = RunPtl(c.args, env);
    EXPECT_EQ(o.status, c.want_status);
    std::string want_out = c.want_out;
    // The fake's address is known only at run time, so the table has the three letters URL in its
    // place. The test on the name limits the exchange to the verbose case.
    if (const size_t at = want_out.find("URL"); at != std::string::npos && c.name.starts_with("verbose"))
      want_out.replace(at, 3, server_.url());
    if (want_out.ends_with("...")) {
      EXPECT_TRUE(o.out.starts_with(want_out.substr(0, want_out.size() - 3))) << o.out;
    } else {
      EXPECT_EQ(o.out, want_out);
    }
    // Tried before the branch below, because the unserved route's text also starts with "Error: "
    // but is cut short and could not match as a whole line.
    if (c.want_err.ends_with("...")) {
      EXPECT_TRUE(o.err.starts_with(c.want_err.substr(0, c.want_err.size() - 3))) << o.err;
    } else if (c.want_err.starts_with("Error: ") && !c.want_err.contains("\nRun '")) {
      // Failures after parsing show the usage after their line.
      EXPECT_EQ(Usage(o), c.want_err) << o.err;
    } else {
      // Unknown commands are compared whole, since a pointer to help follows them instead of the
      // usage. An expected empty text also lands here and demands that nothing was written.
      EXPECT_EQ(o.err, c.want_err);
    }
    // A run refused before its action must not have reached the server. Only expected texts with
    // "failed to" are exempt, as those errors come from a server's reply.
    if (c.want_status == 1 && !c.want_err.contains("failed to")) {
      EXPECT_EQ(server_.requests().size(), requests_before) << "no request on a refused run";
    }
  }
}

// Each setting is resolved by itself: flag, then environment, then config file, then default, an
// empty value counting as not given. The format has one exception: table yields to the file's
// format even when asked for by flag or environment, while yaml stays.
TEST_F(PtlCommand, SettingsPrecedence) {
  const std::string json_file =
      WriteFile("cfg.json", R"({"url":"http://file:1","token":"file-token","format":"json"})");
  const std::string url_only = WriteFile("url.yaml", "url: http://file:2\nother: ignored\n");
  // Three ways to write an empty value: a quoted empty string, a bare key (null in YAML) and
  // single quotes.
  const std::string empty_values = WriteFile("empty.yml", "url: \"\"\nformat:\ntoken: ''\n");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string want_url, want_format;
  };
  const Case cases[] = {
      {"defaults", {}, {}, "http://localhost:8080", "table"},
      {"environment", {}, {{"PTL_URL", "http://env:1"}, {"PTL_FORMAT", "json"}}, "http://env:1",
       "json"},
      {"flags over environment", {"--url", "http://flag:1", "--format", "yaml"},
       {{"PTL_URL", "http://env:1"}, {"PTL_FORMAT", "json"}}, "http://flag:1", "yaml"},
      {"an empty flag falls through", {"--url=", "--format="}, {{"PTL_FORMAT", "yaml"}},
       "http://localhost:8080", "yaml"},
      {"file when nothing else", {"--config", json_file}, {}, "http://file:1", "json"},
      {"environment over file", {"--config", json_file}, {{"PTL_URL", "http://env:1"}},
       "http://env:1", "json"},
      {"file format replaces an explicit table", {"--config", json_file, "--format", "table"}, {},
       "http://file:1", "json"},
      {"file format replaces table from the environment", {"--config", json_file},
       {{"PTL_FORMAT", "table"}}, "http://file:1", "json"},
      {"file format does not replace yaml", {"--config", json_file, "--format", "yaml"}, {},
       "http://file:1", "yaml"},
      {"file with a URL only", {"--config", url_only}, {}, "http://file:2", "table"},
      {"empty file values change nothing", {"--config", empty_values},
       {{"PTL_FORMAT", "json"}}, "http://localhost:8080", "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"system", "config"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto env = c.env;
    // These runs need a token, and the output only says whether one is set. emplace would keep a
    // case's own token, though none has one.
    env.emplace("PTL_TOKEN", "t");
    // Print the settings as JSON whatever was chosen, by reading them back
    // from the chosen format's rendering.
    const Outcome o = RunPtl(args, env);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    std::string want;
    if (c.want_format == "json") {
      want = "{\n  \"api_url\": \"" + c.want_url +
             "\",\n  \"format\": \"json\",\n  \"token_set\": true,\n  \"verbose\": false\n}\n";
    } else if (c.want_format == "yaml") {
      want = "api_url: " + c.want_url + "\nformat: yaml\ntoken_set: true\nverbose: false\n";
    } else {
      // Values start two spaces past the longest label: "token_set:" has 10 characters, so the
      // column begins after 12.
      want = "api_url:    " + c.want_url +
             "\nformat:     table\ntoken_set:  true\nverbose:    false\n";
    }
    EXPECT_EQ(o.out, want);
  }
}

// The fake records the headers, so the token actually sent shows which source won. Each case drops
// the strongest source of the one before: flag, then environment, then file.
TEST_F(PtlCommand, TokenPrecedenceReachesTheServer) {
  const std::string file = WriteFile("t.yaml", "token: from-file\n");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string want_header;
  };
  const Case cases[] = {
      {"flag", {"--token", "from-flag", "--config", file}, {{"PTL_TOKEN", "from-env"}},
       "Bearer from-flag"},
      {"environment", {"--config", file}, {{"PTL_TOKEN", "from-env"}}, "Bearer from-env"},
      {"file", {"--config", file}, {}, "Bearer from-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"system", "health", "--url", server_.url()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(RunPtl(args, c.env).status, 0);
    const auto seen = server_.requests();
    ASSERT_FALSE(seen.empty());
    // The last entry is this case's request, as the list grows from case to case. Header names are
    // looked up in lower case.
    EXPECT_EQ(seen.back().headers.at("authorization"), c.want_header);
    EXPECT_EQ(seen.back().headers.at("content-type"), "application/json");
  }
}

// The extension picks the parser whatever its case, as cfg.JSON and cfg.YAML show; with none or an
// unknown one YAML is tried and the message says so. Valid YAML is not enough: the top level must
// be a mapping, and the value of url must not be one.
TEST_F(PtlCommand, ConfigFileErrors) {
  // A directory with a config file's name passes for an existing path but cannot be read as a
  // file, which sets the read error apart from the missing file.
  std::filesystem::create_directories(dir_ / "adir.yaml");
  struct Case {
    std::string file, content, want_prefix;
  };
  const Case cases[] = {
      {"cfg.JSON", "{url: [", "failed to parse JSON config: "},
      {"cfg.yml", "url: [", "failed to parse YAML config: "},
      {"cfg.YAML", "- a\n- b\n", "failed to parse YAML config: the document is not a mapping"},
      {"cfg", "url: [", "failed to parse config (unknown format, tried YAML): "},
      {"cfg.toml", "url = 1", "failed to parse config (unknown format, tried YAML): "},
      {"cfg.yaml", "url: {a: 1}\n", "failed to parse YAML config: the value of \"url\" is not a"},
      {"adir.yaml", "", "failed to read config file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path =
        c.file == "adir.yaml" ? (dir_ / c.file).string() : WriteFile(c.file, c.content);
    const Outcome o = RunPtl({"system", "health", "--config", path}, Env());
    EXPECT_EQ(o.status, 1);
    const std::string head = "Error loading config file '" + path + "': " + c.want_prefix;
    EXPECT_TRUE(o.out.starts_with(head)) << o.out;
    EXPECT_TRUE(o.out.ends_with("\n"));
  }
  // The environment was complete, so a run that overlooked the file error could have sent its
  // request.
  EXPECT_TRUE(server_.requests().empty());
}

// Checks both ends: the JSON body that the flags lead to, and the printed reply. Durations are
// sent in nanoseconds: 7d is 604800 seconds, or 604800000000000, and 1d12h is 129600 seconds, or
// 129600000000000. Scopes are split at commas and trimmed, and an empty piece is kept.
TEST_F(PtlCommand, TokenCreateSendsItsBody) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string want_body;
  };
  const Case cases[] = {
      {"trimmed scopes and days", {"--scopes", " admin , read ", "--expires", "7d"},
       R"({"app_id":3,"name":"ci","scopes":["admin","read"],"expires_in":604800000000000})"},
      {"empty pieces stay", {"--scopes", "a,,b"}, R"({"app_id":3,"name":"ci","scopes":["a","","b"]})"},
      {"zero duration and no scopes leave the members out", {"--expires", "0s"},
       R"({"app_id":3,"name":"ci"})"},
      {"application ID in hex", {"--app-id", "0x3"}, R"({"app_id":3,"name":"ci"})"},
      {"application ID in binary", {"--app-id=0b11"}, R"({"app_id":3,"name":"ci"})"},
      {"mixed units", {"--expires=1d12h"}, R"({"app_id":3,"name":"ci","expires_in":129600000000000})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that gives --app-id again replaces the 3 here, since only a list flag accumulates;
    // its body must show 3 as a plain number, whatever the base typed.
    std::vector<std::string> args = {"token", "create", "--app-id", "3", "--name", "ci"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome o = RunPtl(args, Env());
    ASSERT_EQ(o.status, 0) << o.err;
    const SeenRequest seen = server_.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/v1/tokens");
    // Comparing parsed values ignores member order, so a wrong value fails here by itself; the
    // comparison of the text that follows adds the order.
    EXPECT_EQ(boost::json::parse(seen.body), boost::json::parse(c.want_body));
    EXPECT_EQ(seen.body, c.want_body) << "members in their order";
    // The same for each case, as the fake's reply is fixed: app_id and the two scopes come from
    // there, not from the flags.
    EXPECT_EQ(o.out,
              "✅ Token created successfully\n"
              "\u26A0\uFE0F  Save the token - it won't be shown again!\n"
              "app_id:  3.00\n"
              "name:    ci\n"
              "scopes:  [2 items]\n"
              "token:   abc\n");
  }
}

// Pins how words end up in a request. In a query a space becomes "+", in a path "%20"; a slash in
// a token becomes "%2F", so that the token stays one path segment. A token that is just ".." has
// its dots encoded, since it would otherwise read as a step up to the parent path. The "--" lets
// an argument start with dashes.
TEST_F(PtlCommand, RequestsOfTheOtherCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string want_method, want_target, want_body;
    std::string want_out;
  };
  const Case cases[] = {
      {{"token", "list"}, "GET", "/api/v1/tokens", "",
       "ID  NAME  APP_ID  SCOPES  EXPIRES  \n1   ci    3       admin   never    \n"},
      {{"token", "list", "--app-id", "7 8"}, "GET", "/api/v1/tokens?app_id=7+8", "", ""},
      {{"token", "revoke", "a/../b c"}, "DELETE", "/api/v1/tokens/a%2F..%2Fb%20c", "", ""},
      {{"token", "info", ".."}, "GET", "/api/v1/tokens/%2E%2E", "", ""},
      {{"token", "info", "--", "--x"}, "GET", "/api/v1/tokens/--x", "", ""},
      {{"token", "validate", "tok"}, "POST", "/api/v1/auth/validate", R"({"token":"tok"})", ""},
      {{"system", "reload"}, "POST", "/api/v1/system/reload", "", ""},
      {{"system", "version", "--format", "yaml"}, "GET", "/", "", ""},
      {{"system", "metrics"}, "GET", "/metrics", "", "# HELP up\nup 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_target);
    // The status is not compared, as the fake answers 404 to some of these targets; what was sent
    // is what counts.
    const Outcome o = RunPtl(c.args, Env());
    const SeenRequest seen = server_.requests().back();
    EXPECT_EQ(seen.method, c.want_method);
    EXPECT_EQ(seen.target, c.want_target);
    EXPECT_EQ(seen.body, c.want_body);
    if (!c.want_out.empty()) {
      EXPECT_EQ(o.out, c.want_out);
    }
  }
}

}  // namespace
}  // namespace pontrel::ptl
