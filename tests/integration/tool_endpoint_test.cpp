// The tool endpoint of the real pontrel binary, over loopback HTTP, against
// the fake tool server: calls of a tool's operations with the tool's key,
// the endpoint's refusals, its filters, the OAuth access-token path of tool
// requests with fixture oauth_clients and access_tokens rows, and the OAuth
// protected-resource document under its settings. Tools, their filters and
// links reach a gateway only in snapshots, so the test writes those rows
// into the gateway's SQLite file itself.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/mapper.h"
#include "internal/database/repository.h"
#include "internal/database/rows.h"
#include "internal/services/crypto_service.h"
#include "platform/encoding/base64.h"
#include "tests/fakes/tools/fake_tool_server.h"
#include "tests/integration/gateway_process.h"
#include "tests/integration/gateway_rows.h"

namespace pontrel::tests::integration {
namespace {

namespace json = boost::json;
namespace db = internal::database;
using fakes::FakeToolServer;

// The key GatewayProcess gives the gateway.
constexpr char kEncryptionKey[] = "0123456789abcdef0123456789abcdef";
// The scheme is called `key` because NewTool stores that word in auth_schema_name; the two must
// match for the stored credential to find its place. The text is a fragment of a YAML document, so
// its leading spaces and final newline count.
constexpr char kKeyScheme[] = "    key: {type: apiKey, name: x-key, in: header}\n";

// What Send returns. A transfer that fails leaves status at 0, which no test expects, so a gateway
// that does not answer shows up as a failed status check. `json` is null when the body is not
// JSON.
struct Reply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  json::value json;

  // Gives the first header whose name matches without regard to case. The marker "<absent>" keeps
  // a missing header apart from one sent with an empty value, and tests compare against it to
  // check mere presence.
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            // The casts matter: std::tolower has undefined behaviour for a negative char.
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return "<absent>";
  }
  // Gives "" when the body is not an object, has no such member or holds something other than a
  // string, so it can be called on any reply without throwing.
  std::string Message() const {
    const json::value* m = json.is_object() ? json.get_object().if_contains("message") : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->get_string()) : "";
  }
  // Same fallback to "" as Message. RefusesWithItsTexts checks it by prefix only.
  std::string Error() const {
    const json::value* m = json.is_object() ? json.get_object().if_contains("error") : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->get_string()) : "";
  }
};

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but the
// number of bytes received would make libcurl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
// libcurl calls this once per header line, including the status line and the blank line that ends
// the headers. Those two hold no colon and are skipped. A header sent twice gives two entries, of
// which Reply::Header finds the first.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Splits at the first colon, so later colons stay in the value. "Content-Type:
    // application/json\r\n" becomes the name "Content-Type" and the value "application/json";
    // without trimming the line end, the exact comparisons in the tests would fail.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    static_cast<Reply*>(out)->headers.emplace_back(std::string(line.substr(0, colon)),
                                                    std::string(value));
  }
  return size * n;
}

// One request to the gateway with the headers given ("Name: value").
Reply Send(int port, const std::string& method, const std::string& path, const std::string& body,
           const std::vector<std::string>& headers) {
  Reply r;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // This replaces only the method word. Together with the body option below it lets a GET or
  // DELETE carry a body, which the tool endpoint tests rely on. With an empty body no payload
  // option is set, and the request goes out without one.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // libcurl keeps this pointer and does not copy the data, so `body` has to outlive the perform
    // call. The explicit size stops libcurl from measuring the body with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // Stays null when no headers are given, which libcurl accepts. The list must live until the
  // transfer is over, so it is freed only after the perform call. An entry such as "Host: ..."
  // replaces the header libcurl would send itself.
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
  // Bounds a hung gateway to 30 seconds; the timeout then ends as a failed transfer with status 0.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  boost::system::error_code ec;
  // The overload with an error code does not throw on text that is not JSON, such as an empty
  // body. A trailing newline, which several replies have, is whitespace and does not make the
  // parse fail.
  r.json = json::parse(r.body, ec);
  if (ec) r.json = nullptr;
  return r;
}

// One counter serves all prefixes, so successive calls may give "Tool-1", "tool-2" and "filter-3".
// The tests of a suite share one database and rows are not removed between them, so names, slugs
// and tokens must differ.
std::string Unique(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(++counter);
}

// A filter to attach to a tool. With `response` false the script judges the call before the tool
// is contacted; with true it judges the tool's answer.
struct FilterSpec {
  std::string script;
  bool response = false;
};

// One gateway process, one fake tool server and one database handle serve every test of the suite.
// Rows, metrics and recorded requests therefore pile up: a test should create its own tools and
// apps, and compare request counts with a count taken beforehand.
class ToolEndpoint : public ::testing::Test {
 protected:
  // Failures here are not reported at once. They leave an error in gateway_ or a null database_,
  // and SetUp turns either into a failure of each test.
  static void SetUpTestSuite() {
    // No configured address parses: the document names the request's.
    gateway_ = new GatewayProcess({"AUTH_SERVER_URL=https://auth.example/",
                                   "PROXY_OAUTH_METADATA_URL=not a url",
                                   "METRICS_ALLOW_UNAUTHENTICATED=true"});
    fake_ = new FakeToolServer();
    if (!gateway_->error().empty()) return;
    // The file is opened only after the gateway reported no start-up error. If opening fails,
    // database_ stays null.
    if (auto opened = OpenDatabaseOf(*gateway_)) {
      database_ = new std::shared_ptr<platform::sql::Database>(std::move(opened));
    }
  }
  // Closes the database handle before the gateway that uses the same file is deleted, and deletes
  // the fake server last. Resetting the pointers lets the suite be set up again in the same
  // process, as with --gtest_repeat.
  static void TearDownTestSuite() {
    // Null when the gateway did not start or its file could not be opened; there is then nothing
    // to close.
    if (database_ != nullptr) {
      (void)db::Close(**database_);
      delete database_;
      database_ = nullptr;
    }
    delete gateway_;
    gateway_ = nullptr;
    delete fake_;
    fake_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies may use DB() and gw()
  // without checks of their own.
  void SetUp() override {
    ASSERT_TRUE(gateway_->error().empty()) << gateway_->error();
    ASSERT_NE(database_, nullptr);
  }

  // Dereferences both the pointer and the shared_ptr, so it is valid only once SetUp has passed.
  static platform::sql::Database& DB() { return **database_; }
  static const GatewayProcess& gw() { return *gateway_; }
  static FakeToolServer& fake() { return *fake_; }

  // A tool row (active) with the document, its key for the scheme "key"
  // and its filters in order; returns {id, slug}.
  static std::pair<uint64_t, std::string> NewTool(const std::string& document,
                                                  const std::string& operations,
                                                  const std::vector<FilterSpec>& filters = {},
                                                  const std::string& key = "tool-secret") {
    db::Tool tool;
    tool.name = Unique("Tool");
    tool.slug = Unique("tool");
    // The column holds the document in Base64, not as plain YAML. Code that updates it must encode
    // the text too, as AChangedToolIsReadAfresh does.
    tool.oas_spec = platform::encoding::Base64Encode(document);
    // A comma-separated list of operation ids. An operation that exists in the document but is not
    // listed here is refused with 403.
    tool.available_operations = operations;
    tool.active = true;
    tool.auth_schema_name = "key";
    if (!key.empty()) {
      // Encrypted under the key the gateway runs with, so that it can recover the plain key; the
      // echo call in CallsTheOperationWithTheToolsKey sees "tool-secret" arrive at the tool.
      auto encrypted = internal::services::NewCryptoService(kEncryptionKey)->Encrypt(key);
      // EXPECT rather than ASSERT here and below, because the fatal macros return without a value
      // and do not compile in a function that returns one.
      EXPECT_TRUE(encrypted);
      tool.auth_key_encrypted = *encrypted;
    }
    // Must come before the filter links: the insert fills in tool.id, which the links and the
    // return value read.
    EXPECT_TRUE(db::Insert(DB(), tool));
    for (size_t i = 0; i < filters.size(); ++i) {
      db::Filter f;
      f.name = Unique("filter");
      f.script = filters[i].script;
      f.response_filter = filters[i].response;
      f.is_active = true;
      // The position in `filters` becomes the stored order, starting at 0.
      f.order_index = static_cast<int64_t>(i);
      EXPECT_TRUE(db::Insert(DB(), f));
      // Joins the two rows by id, so both have to be inserted first.
      db::ToolFilter link{.tool_id = tool.id, .filter_id = f.id, .created_at = db::StampNow()};
      EXPECT_TRUE(db::Insert(DB(), link));
    }
    return {tool.id, tool.slug};
  }

  // An app owned by `user_id` with the tools linked, and one API token.
  static std::pair<uint64_t, std::string> NewApp(const std::vector<uint64_t>& tools,
                                                 uint64_t user_id = 0) {
    return NewAppWithTools(gw(), DB(), Unique("app"), tools, user_id);
  }

  // An empty token sends no Authorization header. `headers` is taken by value because the
  // credential is added to it.
  static Reply Post(const std::string& path, const std::string& body, const std::string& token,
                    std::vector<std::string> headers = {}) {
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return Send(gw().port(), "POST", path, body, headers);
  }

  // The value of the sample of `metric` whose labels include all of
  // `labels` ("name=\"value\""), 0 when there is none.
  static double Metric(const std::string& metric, const std::vector<std::string>& labels) {
    // Fetched without credentials, which works because the suite starts its gateway with
    // METRICS_ALLOW_UNAUTHENTICATED=true.
    const Reply m = Send(gw().port(), "GET", "/metrics", "", {});
    size_t start = 0;
    while (start < m.body.size()) {
      size_t end = m.body.find('\n', start);
      // A last line without a newline still counts as a line.
      if (end == std::string::npos) end = m.body.size();
      const std::string line = m.body.substr(start, end - start);
      // Moved on before the checks, since the `continue` below would otherwise look at the same
      // line forever.
      start = end + 1;
      // The brace excludes comment lines and longer metric names that merely begin the same way.
      if (!line.starts_with(metric + "{")) continue;
      bool all = true;
      // Plain substring search, in any order of labels. The closing quote in the label text
      // matters: app_id="1" does not match a sample with app_id="12".
      for (const std::string& l : labels) all = all && line.find(l) != std::string::npos;
      // The value is what follows the last space, so a line ending in `"} 1` gives 1. The first
      // matching sample wins; samples are not added up.
      if (all) return std::stod(line.substr(line.rfind(' ') + 1));
    }
    return 0;
  }

  static GatewayProcess* gateway_;
  static FakeToolServer* fake_;
  // Null until the gateway's database has been opened, which SetUp uses as its sign of success.
  static std::shared_ptr<platform::sql::Database>* database_;
};

GatewayProcess* ToolEndpoint::gateway_ = nullptr;
FakeToolServer* ToolEndpoint::fake_ = nullptr;
std::shared_ptr<platform::sql::Database>* ToolEndpoint::database_ = nullptr;

TEST_F(ToolEndpoint, CallsTheOperationWithTheToolsKey) {
  auto [tool_id, slug] = NewTool(fake().Document(kKeyScheme),
                                 "echoPost,echoGet,plainText,jsonText,rawBytes,xmlPet,undeclared");
  auto [app_id, token] = NewApp({tool_id});
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string want;  // the reply body, exactly
  };
  const Case cases[] = {
      {"text", "POST", R"({"operation_id":"plainText"})",
       "\"hello \\u003cb\\u003eworld\\u003c/b\\u003e\"\n"},
      {"text that looks like JSON", "POST", R"({"operation_id":"jsonText"})", "[1,2]"},
      {"text of an undeclared JSON answer", "PUT", R"({"operation_id":"undeclared"})",
       R"({"a":1})"},
      {"bytes", "DELETE", R"({"operation_id":"rawBytes"})", "\"AAEC/w==\"\n"},
      {"XML", "GET", R"({"operation_id":"xmlPet"} and what follows is ignored)",
       "{\"@id\":\"7\",\"name\":\"Rex \\u0026 co\",\"tag\":[\"a\",\"b\"]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(gw().port(), c.method, "/tools/" + slug, c.body,
                         {"Authorization: Bearer " + token});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.want);
  }

  // The echo: the path escaped, the payload as the body, the tool's key in
  // its header whatever the caller sent there, the caller's other headers
  // passed on; the members of the decoded answer sorted.
  const Reply r = Post("/tools/" + slug,
                       R"({"operation_id":"echoPost","parameters":{"id":["a/b"]},)"
                       R"("payload":{"name":"Rex"},"headers":{"X-Key":["mine"],"X-Trace":["t1"]}})",
                       token);
  // Fatal checks here and on the next line, because the rest indexes into the decoded object.
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json.is_object()) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"body":)")) << r.body;
  EXPECT_TRUE(r.body.ends_with("}\n"));
  const json::object& echo = r.json.get_object();
  // The slash inside the parameter is escaped, so "a/b" stays a single path segment instead of
  // becoming two.
  EXPECT_EQ(echo.at("path"), "/echo/a%2Fb");
  EXPECT_EQ(echo.at("body"), R"({"name":"Rex"})");
  // The caller sent X-Key with "mine"; the tool's stored key must win over it.
  EXPECT_EQ(echo.at("headers").at("X-Key"), "tool-secret");
  EXPECT_EQ(echo.at("headers").at("X-Trace"), "t1");
  // libcurl labels a body set through POSTFIELDS as application/x-www-form-urlencoded, so this
  // value is not the caller's own header passed through.
  EXPECT_EQ(echo.at("headers").at("Content-Type"), "application/json");
  // The gateway's own credential never travels to the tool.
  EXPECT_EQ(echo.at("headers").as_object().if_contains("Authorization"), nullptr);

  // The key may also come as the "apiKey" query parameter.
  const Reply q = Send(gw().port(), "POST", "/tools/" + slug + "?apiKey=" + token,
                       R"({"operation_id":"jsonText"})", {});
  EXPECT_EQ(q.status, 200) << q.body;
}

TEST_F(ToolEndpoint, RefusesWithItsTexts) {
  auto [tool_id, slug] = NewTool(fake().Document(kKeyScheme), "echoGet,failWith,loop");
  auto [other_id, other_slug] = NewTool(fake().Document(kKeyScheme), "echoGet");
  std::string old_document = fake().Document(kKeyScheme);
  // 14 is the length of "openapi: 3.0.3". If the fake's document no longer held that text, find
  // would return npos and replace would throw, so the case cannot quietly run on an unchanged
  // document. The quotes keep 2.0 a string in YAML.
  old_document.replace(old_document.find("openapi: 3.0.3"), 14, "openapi: '2.0'");
  auto [old_id, old_slug] = NewTool(old_document, "echoGet");
  // The tool behind other_slug is left out on purpose: the "tool of another app" case needs a slug
  // that exists but that this token's app has no link to.
  auto [app_id, token] = NewApp({tool_id, old_id});
  struct Case {
    const char* name;
    std::string method, path, body;
    bool with_token;
    long want_status;
    std::string want_message, want_error_prefix;
  };
  // Refusals before the call differ by cause: 400 for a body that does not decode, 403 for an
  // operation outside the tool's list, 401 for a credential that is missing or does not cover the
  // tool. Once the operation is allowed, a failure of the tool or of its document is a 500 whose
  // `error` carries the detail.
  const Case cases[] = {
      {"GET with an empty body", "GET", "/tools/" + slug, "", true, 400, "invalid request body",
       "EOF"},
      {"not JSON", "POST", "/tools/" + slug, "operation", true, 400, "invalid request body", ""},
      {"parameters of the wrong shape", "POST", "/tools/" + slug,
       R"({"operation_id":"echoGet","parameters":{"id":"1"}})", true, 400, "invalid request body",
       ""},
      {"operation not offered", "POST", "/tools/" + slug, R"({"operation_id":"plainText"})", true,
       403, "blocked by policy", ""},
      {"empty operation", "POST", "/tools/" + slug, R"({"parameters":{}})", true, 403,
       "blocked by policy", ""},
      {"operation only a prefix of an offered one", "POST", "/tools/" + slug,
       R"({"operation_id":"echo"})", true, 403, "blocked by policy", ""},
      {"failing operation", "POST", "/tools/" + slug,
       R"({"operation_id":"failWith","parameters":{"code":["500"]}})", true, 500,
       "failed to call tool operation",
       "tool operation failWith failed: request failed with status code: 500 error: upstream says "
       "no"},
      {"document that does not validate", "POST", "/tools/" + old_slug,
       R"({"operation_id":"echoGet"})", true, 500, "failed to call tool operation",
       "failed to create universal client for tool " + std::to_string(old_id) +
           ": invalid OpenAPI specification: unsupported OpenAPI version: 2.0. Only version 3.x "
           "is supported"},
      {"tool of another app", "POST", "/tools/" + other_slug, R"({"operation_id":"echoGet"})", true,
       401, "invalid credential", ""},
      {"no credentials", "POST", "/tools/" + slug, R"({"operation_id":"echoGet"})", false, 401,
       "missing Authorization header or apiKey query parameter for tool request", ""},
      {"no tool slug", "POST", "/tools/", "{}", true, 401, "invalid credential", ""},
  };
  // Earlier tests have already used the shared server, so only the difference from this count
  // means anything.
  const size_t before = fake().requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (c.with_token) headers.push_back("Authorization: Bearer " + token);
    const Reply r = Send(gw().port(), c.method, c.path, c.body, headers);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    EXPECT_EQ(r.Message(), c.want_message) << r.body;
    // An empty prefix matches any text, so cases that give "" leave the error member unchecked.
    EXPECT_TRUE(r.Error().starts_with(c.want_error_prefix)) << r.body;
    if (c.want_status == 401) {
      EXPECT_NE(r.Header("WWW-Authenticate"), "<absent>");
    }
  }
  // Only the failing operation reached the tool server.
  EXPECT_EQ(fake().requests().size(), before + 1);
  // It was recorded; the operation refused before any filter was not.
  const std::string tool_label = "app_id=\"" + std::to_string(tool_id) + "\"";
  // The label named app_id carries the tool's id here. The tool was created in this test, so its
  // count starts from nothing and one call gives exactly 1. On failure the start of the metrics
  // page is printed.
  EXPECT_EQ(Metric("loomdesk_tool_calls_total", {tool_label, "tool_name=\"failWith\""}), 1)
      << Send(gw().port(), "GET", "/metrics", "", {}).body.substr(0, 3000);
  EXPECT_EQ(Metric("loomdesk_tool_calls_total", {tool_label, "tool_name=\"plainText\""}), 0);
}

// Runs calls through a tool with a single filter and checks both what the caller gets and whether
// the tool server was contacted at all.
TEST_F(ToolEndpoint, FiltersBlockOrRewrite) {
  struct Case {
    const char* name;
    std::vector<FilterSpec> filters;
    std::string call;
    long want_status;
    std::string want_body;  // exact for 200; the message otherwise
    bool reaches_tool;
  };
  const std::string echo_call = R"({"operation_id":"echoGet","parameters":{"id":["1"]}})";
  // A script that does not compile blocks the call just as an explicit block does. A response
  // filter that blocks still gives 403, but only after the tool has been called. One that sets no
  // payload leaves the result alone. A payload of plain text comes back as a JSON string with a
  // newline, while one that is itself JSON text comes back as it is.
  const Case cases[] = {
      {"input filter blocks", {{"output := {block: true, message: \"no\"}"}}, echo_call, 403,
       "blocked by policy", false},
      {"input filter fails", {{"output := {"}}, echo_call, 403, "blocked by policy", false},
      {"input filter passes", {{"output := {block: false}"}}, R"({"operation_id":"jsonText"})",
       200, "[1,2]", true},
      {"response filter blocks", {{"output := {block: true}", true}}, echo_call, 403,
       "blocked by policy", true},
      {"response filter keeps the result", {{"output := {}", true}},
       R"({"operation_id":"xmlPet"})", 200,
       "{\"@id\":\"7\",\"name\":\"Rex \\u0026 co\",\"tag\":[\"a\",\"b\"]}\n", true},
      {"response filter makes a text of an object", {{"output := {payload: \"redacted\"}", true}},
       R"({"operation_id":"xmlPet"})", 200, "\"redacted\"\n", true},
      {"response filter writes an object for a text",
       {{"output := {payload: `{\"ok\":true}`}", true}}, R"({"operation_id":"plainText"})", 200,
       R"({"ok":true})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tool and app per case, so the filters of one case cannot act on the next.
    auto [tool_id, slug] =
        NewTool(fake().Document(kKeyScheme), "echoGet,jsonText,xmlPet,plainText", c.filters);
    auto [app_id, token] = NewApp({tool_id});
    const size_t before = fake().requests().size();
    const Reply r = Post("/tools/" + slug, c.call, token);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (c.want_status == 200) {
      EXPECT_EQ(r.body, c.want_body);
    } else {
      EXPECT_EQ(r.Message(), c.want_body) << r.body;
    }
    // Compares whether the count grew, not by how much.
    EXPECT_EQ(fake().requests().size() > before, c.reaches_tool);
  }
}

// The first call makes the gateway read the tool's document; the row is then changed behind its
// back and the same call repeated without a restart. The two documents differ in their server
// address, so the echoed path tells which one was used: "/v1/echo/1" before, "/echo/1" after.
TEST_F(ToolEndpoint, AChangedToolIsReadAfresh) {
  auto [tool_id, slug] =
      NewTool(FakeToolServer::DocumentFor(fake().url() + "/v1", kKeyScheme), "echoGet");
  auto [app_id, token] = NewApp({tool_id});
  const std::string call = R"({"operation_id":"echoGet","parameters":{"id":["1"]}})";
  Reply r = Post("/tools/" + slug, call, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("path"), "/v1/echo/1");

  // The added second puts updated_at later than any stamp taken before this point, even if the two
  // writes fall close together. The update bypasses the gateway, so the changed row is all it has
  // to go by.
  ASSERT_TRUE(DB().Exec("UPDATE tools SET oas_spec = ?, updated_at = ? WHERE id = ?",
                        platform::encoding::Base64Encode(fake().Document(kKeyScheme)),
                        db::StampNow() + std::chrono::seconds(1), tool_id));
  r = Post("/tools/" + slug, call, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("path"), "/echo/1");
}

// The OAuth access-token path of tool requests: a bearer token found among
// the access tokens is decided there and never tried as an API token.
TEST_F(ToolEndpoint, OAuthAccessTokens) {
  // The one user who owns the client, the access tokens and two of the three apps; the third app
  // belongs to kUser + 1.
  constexpr uint64_t kUser = 4242;
  auto [tool_id, slug] = NewTool(fake().Document(kKeyScheme), "jsonText");
  auto [other_tool, other_slug] = NewTool(fake().Document(kKeyScheme), "jsonText");
  auto [app_id, app_token] = NewApp({tool_id}, kUser);
  auto [inactive_app, inactive_token] = NewApp({tool_id}, kUser);
  // The three apps are linked to the same tool, so a refusal for this one comes from the flag and
  // not from a missing link.
  ASSERT_TRUE(DB().Exec("UPDATE apps SET is_active = ? WHERE id = ?", false, inactive_app));
  auto [foreign_app, foreign_token] = NewApp({tool_id}, kUser + 1);

  const std::string client_id = Unique("client");
  db::OAuthClientEdge client;
  client.client_id = client_id;
  client.client_name = "inspector";
  client.user_id = kUser;
  client.scope = "mcp";
  ASSERT_TRUE(db::Insert(DB(), client));

  struct Case {
    const char* name;
    std::string scope;
    uint64_t app;  // 0: no binding
    std::string client;
    std::string path;
    bool expired = false;
    long want_status;
    std::string want_message;
  };
  const std::string tool_path = "/tools/" + slug;
  // Most cases change one thing from the first, which succeeds. Scope is compared as whole,
  // case-sensitive words: "read mcp write" contains mcp, while "MCP" and "mcp:tools" do not count.
  // A missing scope is a 401, an inactive app a 403, and a token whose client row does not exist a
  // 500.
  const Case cases[] = {
      {"mcp among other words", "read mcp write", app_id, client_id, tool_path, false, 200, ""},
      {"B2.1 not a tool path", "mcp", app_id, client_id, "/llm/rest/some-llm/v1/chat", false, 401,
       "Invalid or expired bearer token"},
      {"B2.2 scope in capitals", "MCP", app_id, client_id, tool_path, false, 401,
       "insufficient scope for this resource"},
      {"B2.2 scope with a suffix", "mcp:tools", app_id, client_id, tool_path, false, 401,
       "insufficient scope for this resource"},
      {"B2.3 no app binding", "mcp", 0, client_id, tool_path, false, 401, "invalid credential"},
      {"B2.5 unknown client", "mcp", app_id, "nobody", tool_path, false, 500,
       "Could not retrieve client for token"},
      {"B2.6 app that does not load", "mcp", 999999, client_id, tool_path, false, 401,
       "invalid credential"},
      {"B2.7 inactive app", "mcp", inactive_app, client_id, tool_path, false, 403,
       "app is inactive"},
      {"B2.8 app of another user", "mcp", foreign_app, client_id, tool_path, false, 401,
       "invalid credential"},
      {"tool the app is not entitled to", "mcp", app_id, client_id, "/tools/" + other_slug, false,
       401, "invalid credential"},
      // An expired access token is no access token: it is tried as an API
      // token and fails as one.
      {"expired", "mcp", app_id, client_id, tool_path, true, 401,
       "Invalid or expired bearer token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new token per case, so that each request finds the row inserted for it and not an earlier
    // one.
    const std::string token = Unique("oauth-access-token");
    db::AccessTokenEdge row;
    // The row holds a digest and not the token, so the bearer value sent below has to be the very
    // text digested here.
    row.token_hash = db::TokenDigest(token);
    row.client_id = c.client;
    row.user_id = kUser;
    row.app_id = c.app;
    row.scope = c.scope;
    // An hour either way is far more than a case takes, so the outcome does not depend on timing.
    row.expires_at = db::StampNow() + (c.expired ? -std::chrono::hours(1) : std::chrono::hours(1));
    ASSERT_TRUE(db::Insert(DB(), row));
    const Reply r = Post(c.path, R"({"operation_id":"jsonText"})", token);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (c.want_status == 200) {
      EXPECT_EQ(r.body, "[1,2]");
    } else {
      EXPECT_EQ(r.Message(), c.want_message) << r.body;
      // The challenge header is required on 401 only; the 403 and 500 replies are not checked for
      // it.
      if (c.want_status == 401) {
        EXPECT_NE(r.Header("WWW-Authenticate"), "<absent>") << "challenge";
      }
    }
  }
  (void)app_token;
  (void)inactive_token;
  (void)foreign_token;
}

TEST_F(ToolEndpoint, ProtectedResourceDocument) {
  // The preflight carries an Origin but no credentials, and is expected to be answered with 200
  // and an empty body.
  const Reply pre = Send(gw().port(), "OPTIONS", "/.well-known/oauth-protected-resource", "",
                         {"Origin: https://inspector.example"});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"),
            "Origin, Content-Type, Accept, Authorization");
  // Only the presence of the header is checked, not which origin it names.
  EXPECT_NE(pre.Header("Access-Control-Allow-Origin"), "<absent>");

  const std::string host = "127.0.0.1:" + std::to_string(gw().port());
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string want_resource;
  };
  const Case cases[] = {
      {"plain", {}, "http://" + host},
      {"behind TLS termination", {"X-Forwarded-Proto: https"}, "https://" + host},
      {"a forwarded proto that is not exactly https", {"X-Forwarded-Proto: HTTPS"},
       "http://" + host},
      {"another Host", {"Host: tools.example:8443"}, "http://tools.example:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(gw().port(), "GET", "/.well-known/oauth-protected-resource", "", c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"authorization_servers":["https://auth.example/.well-known/oauth-authorization-server"],)"
                      R"("bearer_methods_supported":["auth_header"],"mcp_protocol_version":"1.0",)"
                      R"("resource":")" + c.want_resource + R"(","scopes_supported":["mcp"]})" "\n");
  }
}

// The document under the settings that name the gateway's public address.
TEST(ToolEndpointSettings, ProtectedResourceFromSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want_auth_server, want_resource;
  };
  const Case cases[] = {
      {"PROXY_URL", {"PROXY_URL=https://gw.example:8080/", "AUTH_SERVER_URL=https://auth.example"},
       "https://auth.example/.well-known/oauth-authorization-server", "https://gw.example:8080"},
      {"metadata URL before PROXY_URL",
       {"PROXY_OAUTH_METADATA_URL=https://meta.example:9443/x/y?z=1",
        "PROXY_URL=https://gw.example"},
       "http://localhost:3000/.well-known/oauth-authorization-server", "https://meta.example:9443"},
      {"URLs that do not parse fall back to the request",
       {"PROXY_OAUTH_METADATA_URL=not a url", "PROXY_URL=gw.example", "AUTH_SERVER_URL=/"},
       "/.well-known/oauth-authorization-server", "<request>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are handed over when the process is created, so each case needs a gateway of its
    // own; it goes away at the end of the iteration.
    GatewayProcess gateway(c.env);
    ASSERT_TRUE(gateway.error().empty()) << gateway.error();
    const Reply r = Send(gateway.port(), "GET", "/.well-known/oauth-protected-resource", "", {});
    ASSERT_EQ(r.status, 200) << r.body;
    // The port is known only once the gateway runs, so the table holds the marker "<request>" and
    // the address is filled in here.
    const std::string want_resource = c.want_resource == "<request>"
                                          ? "http://127.0.0.1:" + std::to_string(gateway.port())
                                          : c.want_resource;
    EXPECT_EQ(r.json.at("authorization_servers").at(0), json::value(c.want_auth_server)) << r.body;
    EXPECT_EQ(r.json.at("resource"), json::value(want_resource)) << r.body;
  }
}

}  // namespace
}  // namespace pontrel::tests::integration
