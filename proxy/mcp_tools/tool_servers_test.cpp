// The MCP servers of tools through the real proxy over loopback HTTP: the
// route table, the credential check, the server cache, both transports and
// the call handler, with the gateway's stored configuration in memory and
// the tool's operations answered by that service.
#include "proxy/mcp_tools/tool_servers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "analytics/analytics.h"
#include "platform/encoding/base64.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "proxy/core/state.h"
#include "proxy/proxy.h"
#include "proxy/testing/test_support.h"
#include "services/budget_service_interface.h"
#include "tests/fakes/raw_sse_client.h"
#include "universalclient/answer.h"

namespace pontrel::proxy::mcp_tools {
namespace {

namespace bj = boost::json;
namespace http = platform::http;
using std::chrono::milliseconds;
using tests::fakes::RawSseClient;
using universalclient::Answer;

// Stored in the fake app and sent by Send as the bearer token, so the two must stay the same.
constexpr std::string_view kSecret = "app-secret-mcp-0123456789";

// Three operations, in this document order: a GET with an integer query
// parameter, a POST with a JSON body, a DELETE marked not destructive.
constexpr std::string_view kDocument = R"({
  "openapi": "3.0.0",
  "info": {"title": "Weather", "version": "1"},
  "servers": [{"url": "http://127.0.0.1:9"}],
  "components": {"securitySchemes": {"key": {"type": "apiKey", "in": "header", "name": "X-Key"}}},
  "paths": {
    "/forecast": {
      "get": {"operationId": "getForecast", "description": "The forecast",
              "parameters": [{"name": "limit", "in": "query", "description": "How many",
                              "schema": {"type": "integer"}}],
              "responses": {"200": {"description": "ok"}}},
      "post": {"operationId": "postReport", "summary": "Report",
               "requestBody": {"required": true, "content": {"application/json": {"schema": {
                 "type": "object", "required": ["name"],
                 "properties": {"name": {"type": "string"}, "count": {"type": "integer"},
                                "address": {"type": "object",
                                            "properties": {"city": {"type": "string"}}}}}}}},
               "responses": {"200": {"description": "ok"}}}
    },
    "/items/{id}": {
      "delete": {"operationId": "deleteItem", "x-mcp-destructive": "false",
                 "parameters": [{"name": "id", "in": "path", "required": true,
                                 "schema": {"type": "string"}}],
                 "responses": {"200": {"description": "ok"}}}
    }
  }
})";

// Arguments are kept as JSON text, so a test can compare a whole call with one string.
struct RecordedCall {
  std::string operation;
  std::string parameters;  // JSON
  std::string payload;     // JSON, "null" when none
};

// The stored configuration plus one tool the app may use, whose operations
// answer what `answer` says.
class ToolService : public testing::MemoryService {
 public:
  // The operation list runs opposite to the document's order and names one operation the document
  // lacks, so a test can tell which of the two decides the order and that unknown names are
  // dropped.
  ToolService() {
    tool.id = 41;
    tool.ID = 41;
    tool.name = "Weather Service";
    tool.slug = "weather";  // not the slug of the name, on purpose
    tool.oas_spec = platform::encoding::Base64Encode(kDocument);
    tool.available_operations = "deleteItem,postReport,getForecast,missingOp";
    tool.active = true;
    // A fixed starting time, so that the change in version comes from ChangeTool and not from the
    // clock.
    tool.UpdatedAt = platform::time::FromUnixNanos(1'700'000'000'000'000'000);
    app = testing::ActiveApp(kSecret);
    // The app holds its own copy of the tool, which ChangeTool has to refresh.
    app.tools.push_back(tool);
  }

  // Matches against lookup_slug rather than the tool's own slug, so a test can make the lookup
  // succeed for a path whose tool is stored under a different slug.
  Result<models::Tool> GetToolBySlug(std::string_view slug) override {
    std::lock_guard lock(mu);
    if (slug != lookup_slug) return Fail(testing::RecordNotFound());
    return tool;
  }
  Result<models::Tool> GetToolByID(uint64_t id) override {
    std::lock_guard lock(mu);
    if (id != tool.id) return Fail(testing::RecordNotFound());
    return tool;
  }
  Result<Answer> CallToolOperation(uint64_t tool_id, std::string_view operation,
                                   const services::ValuesMap& params,
                                   const services::PayloadMap* payload,
                                   const services::ValuesMap&) override {
    std::lock_guard lock(mu);
    // Recorded before the ID is checked, so a call made for the wrong tool would still show up in
    // the list.
    calls.push_back({std::string(operation), platform::json::ToJson(params),
                     payload ? platform::json::ToJson(*payload) : "null"});
    if (tool_id != tool.id) return Fail("wrong tool");
    return answer;
  }
  // Every change also moves UpdatedAt by one nanosecond, which alters ToolCacheVersion. That
  // forces a rebuild even for fields the hash leaves out, such as the description or the filters.
  void ChangeTool(const std::function<void(models::Tool&)>& change) {
    std::lock_guard lock(mu);
    change(tool);
    tool.UpdatedAt = platform::time::FromUnixNanos(platform::time::ToUnixNanos(tool.UpdatedAt) + 1);
    // Without this the app would go on listing the tool as it was before the change.
    app.tools = {tool};
  }
  // Returns a copy taken under the lock, because the server's threads may still be adding calls.
  std::vector<RecordedCall> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Public so that tests can hold it while they replace the answer or clear the calls between
  // requests.
  std::mutex mu;
  models::Tool tool;                   // guarded by mu
  std::string lookup_slug = "weather";  // guarded by mu
  // The keys are out of order and one value holds angle brackets, so the expected text shows both
  // the sorting and the escaping.
  Result<Answer> answer = Answer::Value(bj::value{{"b", 1}, {"a", "<x>"}});  // guarded by mu
  std::vector<RecordedCall> calls;     // guarded by mu
};

// Answers each budget check with a default status and ignores usage, which keeps budgets out of
// these tests.
class NoBudgets : public services::BudgetServiceInterface {
 public:
  Result<services::BudgetStatus> CheckBudget(const models::App&, const models::LLM*) override {
    return services::BudgetStatus{};
  }
  void AnalyzeBudgetUsage(const models::App&, const models::LLM*) override {}
};

// Keeps the tool calls it is handed.
class ToolCallLog : public testing::RecordingAnalytics {
 public:
  void RecordToolCall(const analytics::RecordContext&, std::string_view name, platform::time::Time,
                      int64_t exec_ms, uint64_t tool_id) override {
    std::lock_guard lock(mu_);
    // Gives strings such as "postReport/41/ok". The duration varies from run to run, so only its
    // sign is kept.
    calls_.push_back(std::string(name) + "/" + std::to_string(tool_id) + "/" +
                     (exec_ms >= 0 ? "ok" : "negative"));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class McpToolServers : public ::testing::Test {
 protected:
  void SetUp() override {
    analytics_ = std::make_shared<ToolCallLog>();
    // Installed before the proxy exists, so no tool call can be made without being logged.
    analytics::SetHandler(analytics_);
    proxy_ = Proxy::New(service_, std::make_shared<NoBudgets>(), core::Config{});
    ASSERT_TRUE(proxy_->Reload());
    // Port 0 lets the system choose a free port, which Send then reads from the server. Two I/O
    // threads allow requests to overlap.
    auto server = http::Server::New(
        http::ServerOptions{.host = "127.0.0.1", .port = 0, .io_threads = 2}, proxy_->Handler());
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    (void)server_->Shutdown(milliseconds(500));
    // Removed only after the server has been shut down, since requests still running could record
    // a call.
    analytics::SetHandler(nullptr);
  }
  // Installs a new ToolServers, so the cache is empty again, builds() restarts at 0 and sessions
  // opened earlier belong to the replaced one. It stays in place for the rest of the test.
  void UseProxyURL(std::string url) {
    proxy_->state().SetToolServers(std::make_shared<ToolServers>(service_, std::move(url)));
  }
  // Looked up on each call, because UseProxyURL replaces the object and a stored reference would
  // point to the old one.
  ToolServers& servers() { return *proxy_->state().tool_servers(); }

  http::ClientResponse Send(std::string method, std::string_view path, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
    req.body = std::move(body);
    // Limits how long a request that is never answered can hold up the test run.
    req.timeout = milliseconds(10'000);
    req.headers.Set("Authorization", "Bearer " + std::string(kSecret));
    req.headers.Set("Content-Type", "application/json");
    // A streamable HTTP client has to accept both forms, because the server may reply with plain
    // JSON or with an event stream.
    req.headers.Set("Accept", "application/json, text/event-stream");
    // Applied last, and Set replaces, so a caller can override any of the defaults above.
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    auto res = client_->DoBlocking(std::move(req));
    EXPECT_TRUE(res) << res.error().message();
    // A transport error is recorded as a failure, and the empty response lets the test go on to
    // its own checks without reading a missing value.
    return res ? *res : http::ClientResponse{};
  }
  // Opens a session on the streamable transport; its identifier.
  std::string Initialize(std::string_view path = "/tools/weather/mcp") {
    // The session identifier comes back in a header, not in the body; it is empty if the server
    // opened no session.
    http::ClientResponse res = Send(
        "POST", path,
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(res.status, 200) << res.body;
    return std::string(res.headers.Get("Mcp-Session-Id"));
  }
  // The result of one request on a session.
  bj::value Rpc(const std::string& session, std::string_view method, std::string params = "{}") {
    // params is pasted into the message as it stands, so it must already be valid JSON.
    http::ClientResponse res =
        Send("POST", "/tools/weather/mcp",
             R"({"jsonrpc":"2.0","id":2,"method":")" + std::string(method) + R"(","params":)" +
                 params + "}",
             {{"Mcp-Session-Id", session}});
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = platform::json::Parse(res.body);
    // A JSON-RPC error carries no "result". The body is then reported as a failure and a null
    // value returned, so callers that index into the result need a successful request.
    if (!v || !v->is_object() || !v->as_object().contains("result")) {
      ADD_FAILURE() << res.body;
      return {};
    }
    return v->as_object().at("result");
  }
  // The text and error flag of a tools/call.
  std::pair<std::string, bool> CallTool(const std::string& session, std::string_view name,
                                        std::string arguments) {
    // The arguments are pasted in as raw JSON too. Only the first content item is read.
    bj::value result = Rpc(session, "tools/call",
                           R"({"name":")" + std::string(name) + R"(","arguments":)" + arguments + "}");
    if (!result.is_object()) return {};
    const bj::object& o = result.as_object();
    // The flag is left out of successful results, so a missing member counts as no error.
    const bj::value* is_error = o.if_contains("isError");
    return {std::string(o.at("content").as_array().at(0).as_object().at("text").as_string()),
            is_error != nullptr && is_error->as_bool()};
  }

  std::shared_ptr<ToolService> service_ = std::make_shared<ToolService>();
  std::shared_ptr<ToolCallLog> analytics_;
  std::shared_ptr<Proxy> proxy_;
  // Declared after the proxy, and so destroyed before it, because the server holds the proxy's
  // handler.
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_ = http::Client::New();
};

TEST_F(McpToolServers, ListsTheAvailableOperationsInDocumentOrder) {
  const std::string session = Initialize();
  ASSERT_FALSE(session.empty());
  bj::value list = Rpc(session, "tools/list");
  const bj::array& tools = list.at("tools").as_array();
  // Four names are on the tool's list, but only three of them exist in the document.
  ASSERT_EQ(tools.size(), 3u) << "missingOp is not in the document";
  struct Want {
    std::string_view name, description, schema;
    bool read_only, destructive, idempotent;
  };
  // These follow the document's order, not the reversed list of the tool. Integer schemas are
  // shown as "number", and body properties are flattened with a "body_" prefix, so address.city
  // becomes body_address_city. The DELETE has neither summary nor description and falls back to
  // its method and path; its extension turns off the destructive hint that the method would
  // otherwise give.
  const Want want[] = {
      {"getForecast", "The forecast",
       R"({"properties":{"limit":{"description":"How many","type":"number"}},"type":"object"})",
       true, false, true},
      {"postReport", "Report",
       R"({"properties":{"body_address_city":{"type":"string"},"body_count":{"type":"number"},)"
       R"("body_name":{"type":"string"}},"required":["body_name"],"type":"object"})",
       false, true, false},
      {"deleteItem", "DELETE /items/{id}",
       R"({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})", false, false,
       true},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const bj::object& t = tools[i].as_object();
    EXPECT_EQ(t.at("name").as_string(), want[i].name);
    EXPECT_EQ(t.at("description").as_string(), want[i].description);
    // The schema is compared as written text, so the order of its keys matters as well.
    EXPECT_EQ(platform::json::Write(t.at("inputSchema")), want[i].schema);
    const bj::object& a = t.at("annotations").as_object();
    EXPECT_EQ(a.at("readOnlyHint").as_bool(), want[i].read_only);
    EXPECT_EQ(a.at("destructiveHint").as_bool(), want[i].destructive);
    EXPECT_EQ(a.at("idempotentHint").as_bool(), want[i].idempotent);
    EXPECT_TRUE(a.at("openWorldHint").as_bool());
  }
  // A second session on the unchanged tool must find the cached server, which the build count
  // below confirms. The server's name is the tool's name, not its slug.
  bj::value init_again = platform::json::Parse(
                             Send("POST", "/tools/weather/mcp",
                                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})")
                                 .body)
                             .value();
  EXPECT_EQ(init_again.at("result").at("serverInfo").at("name").as_string(), "Weather Service");
  EXPECT_EQ(servers().builds(), 1u) << "one server for every request of an unchanged tool";
}

TEST_F(McpToolServers, CallsRebuildTheOperationsArgumentsAndRecordTheCall) {
  const std::string session = Initialize();
  // The count is sent as a string on purpose: the schema says integer, so the service must receive
  // the number 10, with the flattened names folded back into a nested body.
  auto [text, is_error] = CallTool(session, "postReport",
                                   R"({"body_name":"x","body_count":"10","body_address_city":"y"})");
  EXPECT_FALSE(is_error);
  EXPECT_EQ(text, R"({"a":"\u003cx\u003e","b":1})") << "compact, sorted, escaped";
  // The reverse case: a JSON number sent for a query parameter arrives as a list holding its text.
  std::tie(text, is_error) = CallTool(session, "getForecast", R"({"limit":10})");
  EXPECT_FALSE(is_error);

  const std::vector<RecordedCall> calls = service_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "postReport");
  // All the arguments belonged to the body, so the parameters are an empty object and not null.
  EXPECT_EQ(calls[0].parameters, "{}");
  EXPECT_EQ(calls[0].payload, R"({"address":{"city":"y"},"count":10,"name":"x"})");
  EXPECT_EQ(calls[1].operation, "getForecast");
  EXPECT_EQ(calls[1].parameters, R"({"limit":["10"]})") << "a JSON number is taken as its text";
  EXPECT_EQ(analytics_->calls(), (std::vector<std::string>{"postReport/41/ok", "getForecast/41/ok"}));

  struct Case {
    std::string_view name;
    Result<Answer> answer;
    std::string want_text;
    bool want_error;
  };
  // The two bytes 00 FF are "AP8=" in base64, and the quotes are part of the text because the
  // result is written as a JSON string. Plain text passes through unescaped, unlike the JSON
  // answer above.
  const Case cases[] = {
      {"text unchanged", Answer::Text("plain <text>"), "plain <text>", false},
      {"bytes as base64 JSON text", Answer::Bytes(std::string("\x00\xff", 2)), R"("AP8=")", false},
      {"failed operation", Fail("request failed with status code: 502 error: down"),
       "request failed with status code: 502 error: down", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The server's threads read the answer under the same lock.
      std::lock_guard lock(service_->mu);
      service_->answer = c.answer;
    }
    EXPECT_EQ(CallTool(session, "deleteItem", R"({"id":"a/b"})"),
              std::make_pair(c.want_text, c.want_error));
  }
  // Two calls from the first half of the test and one for each of the three cases.
  EXPECT_EQ(analytics_->calls().size(), 5u) << "a failed operation is recorded too";
}

TEST_F(McpToolServers, FiltersBlockWithBlockedByPolicy) {
  auto filter = [](std::string name, std::string_view script, bool response) {
    models::Filter f;
    // The input filter and the response filter get different IDs, so the two kinds stay distinct.
    f.id = response ? 2 : 1;
    f.name = std::move(name);
    f.script.assign(script.begin(), script.end());
    f.response_filter = response;
    return f;
  };
  struct Case {
    std::string_view name;
    std::vector<models::Filter> filters;
    std::string want_text;
    bool want_error;
    // Shows on which side of the operation the filter acted: 0 when the call was stopped before
    // dispatch, 1 when the operation ran and only its result was withheld or changed.
    size_t want_operation_calls;
  };
  // A script that fails counts as a block, the same as one that asks for it, and its message "no"
  // does not reach the client. The "leak" script looks for "b":1, which the default answer
  // contains once it has been written as JSON.
  const Case cases[] = {
      {"input filter blocks", {filter("guard", R"(output := {block: true, message: "no"})", false)},
       "blocked by policy", true, 0},
      {"input filter fails", {filter("broken", "output := {block: undefined_name}", false)},
       "blocked by policy", true, 0},
      {"response filter blocks",
       {filter("leak", R"(text := import("text")
output := {block: text.contains(input.raw_input, "\"b\":1")})",
               true)},
       "blocked by policy", true, 1},
      {"response filter rewrites to plain text",
       {filter("plain", R"(output := {payload: "redacted"})", true)}, "redacted", false, 1},
      {"response filter passes", {filter("pass", "output := {}", true)},
       R"({"a":"\u003cx\u003e","b":1})", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call handlers hold the tool record copied at build time, so new filters take effect only
    // through a rebuild, which the moved UpdatedAt brings about.
    service_->ChangeTool([&](models::Tool& t) { t.filters = c.filters; });
    {
      std::lock_guard lock(service_->mu);
      service_->calls.clear();
    }
    // The log cannot be cleared and grows over the cases, so each case counts from where it
    // started.
    const size_t recorded_before = analytics_->calls().size();
    // Opened after the change, because the rebuilt server comes with new transports and sessions
    // of the previous one are not carried over.
    const std::string session = Initialize();
    EXPECT_EQ(CallTool(session, "postReport", R"({"body_name":"x"})"),
              std::make_pair(c.want_text, c.want_error));
    // Checked after the reply has arrived, when an operation that was going to run has already
    // been recorded.
    EXPECT_EQ(service_->Calls().size(), c.want_operation_calls);
    EXPECT_EQ(analytics_->calls().size() - recorded_before, c.want_operation_calls)
        << "a call blocked before dispatch is not recorded";
  }
}

TEST_F(McpToolServers, RefusalsAndBuildFailures) {
  struct Case {
    std::string_view name;
    std::function<void(models::Tool&)> change;
    std::string lookup_slug;
    std::string_view path;
    int want_status;
    std::string want_body;
  };
  // In the first case the lookup accepts "Weather" while the tool is still stored as "weather", so
  // the refusal comes from comparing slugs and not from a missing record. The others each break
  // one step of the build. The base64 case stops at the prefix because the rest of the message is
  // the decoder's own.
  const Case cases[] = {
      {"stored slug differs from the path's", nullptr, "Weather", "/tools/Weather/mcp", 401,
       R"({"status":401,"message":"invalid credential"})"},
      {"no document", [](models::Tool& t) { t.oas_spec.clear(); }, "weather", "/tools/weather/mcp",
       500, R"("error":"tool has no OpenAPI specification")"},
      {"not base64", [](models::Tool& t) { t.oas_spec = "%%%"; }, "weather", "/tools/weather/mcp",
       500, R"("error":"failed to decode Base64 OpenAPI spec: )"},
      {"no operations", [](models::Tool& t) { t.available_operations.clear(); }, "weather",
       "/tools/weather/mcp", 500, R"("error":"tool has no whitelisted operations")"},
      {"none of them in the document", [](models::Tool& t) { t.available_operations = "a,b"; },
       "weather", "/tools/weather/mcp", 500,
       R"("error":"no whitelisted operations found in swagger spec")"},
  };
  // Kept so that each case starts from a working tool.
  const models::Tool original = service_->tool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->ChangeTool([&](models::Tool& t) {
      // Undoes the previous case first; otherwise a cleared document would hide the faults the
      // later cases set up. ChangeTool moves UpdatedAt after this runs.
      t = original;
      if (c.change) c.change(t);
    });
    {
      std::lock_guard lock(service_->mu);
      service_->lookup_slug = c.lookup_slug;
    }
    http::ClientResponse res = Send(
        "POST", c.path, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_EQ(res.status, c.want_status);
    // A substring match, since a 500 body carries the message and the cause together.
    EXPECT_NE(res.body.find(c.want_body), std::string::npos) << res.body;
    if (c.want_status == 500) {
      EXPECT_NE(res.body.find(R"("message":"failed to initialize MCP server")"), std::string::npos);
    } else {
      // Only the credential refusals carry the challenge; a failed build is not something the
      // client can answer with other credentials.
      EXPECT_NE(res.headers.Get("WWW-Authenticate"), "");
    }
  }
  // The count covers successful builds only, so five refused requests leave it at zero.
  EXPECT_EQ(servers().builds(), 0u) << "a failed build stores nothing";

  // The tool still has the last case's unusable operation list, so an attempt to build its server
  // would end in 500. A 405 shows that the method is refused before that.
  for (std::string_view method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Send(std::string(method), "/tools/weather/mcp", "").status, 405);
  }
  // Put together by hand because Send adds the Authorization header to every request.
  http::ClientRequest anonymous;
  anonymous.method = "POST";
  anonymous.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/tools/weather/mcp";
  anonymous.body = "{}";
  auto res = client_->DoBlocking(anonymous);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_F(McpToolServers, AToolChangeRebuildsItsServerOnce) {
  // Opens the session and, as the first request for the tool, causes build number one.
  const std::string session = Initialize();
  EXPECT_EQ(Rpc(session, "tools/list").at("tools").as_array().size(), 3u);
  EXPECT_EQ(servers().builds(), 1u);

  // The description is not part of the version hash, so this rebuild is due to UpdatedAt alone.
  service_->ChangeTool([](models::Tool& t) { t.description = "only the description"; });
  const std::string after_description = Initialize();
  EXPECT_EQ(servers().builds(), 2u) << "UpdatedAt moved";
  // The new server must offer the same three operations, since the list did not change.
  EXPECT_EQ(Rpc(after_description, "tools/list").at("tools").as_array().size(), 3u);

  service_->ChangeTool([](models::Tool& t) { t.available_operations = "getForecast"; });
  // Many requests at once after a change: one build.
  std::vector<std::future<std::string>> sessions;
  // Each request runs on its own thread. One becomes the builder, and the others either wait for
  // it or arrive later and find the finished entry, so the count goes from 2 to 3 and not to 14.
  for (int i = 0; i < 12; ++i) {
    sessions.push_back(std::async(std::launch::async, [this] { return Initialize(); }));
  }
  std::string last;
  // Waits for all twelve, so the count below is read when no build can still be running. Any of
  // the sessions would do for the listing.
  for (auto& s : sessions) last = s.get();
  EXPECT_EQ(servers().builds(), 3u);
  // The narrowed list must show in the listing: one operation where there were three.
  EXPECT_EQ(platform::json::Write(Rpc(last, "tools/list").at("tools").at(0).at("name")),
            R"("getForecast")");
  EXPECT_EQ(Rpc(last, "tools/list").at("tools").as_array().size(), 1u);
}

TEST_F(McpToolServers, EventStreamAnnouncesTheStoredSlugPerRequest) {
  struct Case {
    std::string_view name;
    std::optional<std::string> proxy_url;
    std::string host;
    std::vector<std::string> headers;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"behind TLS", std::nullopt, "gw.example", {"X-Forwarded-Proto: https"},
       "https://gw.example/tools/weather/mcp/message?sessionId="},
      {"another host, plain", std::nullopt, "other.example:8080", {},
       "http://other.example:8080/tools/weather/mcp/message?sessionId="},
      {"PROXY_URL wins over Host", "https://proxy.example/", "forged.example", {},
       "https://proxy.example/tools/weather/mcp/message?sessionId="},
      {"PROXY_URL that is no URL", "not a url", "gw.example", {},
       "http://gw.example/tools/weather/mcp/message?sessionId="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proxy_url) UseProxyURL(*c.proxy_url);
    std::vector<std::string> headers = c.headers;
    headers.push_back("Authorization: Bearer " + std::string(kSecret));
    // The raw client lets the test choose the Host header freely while still connecting to the
    // loopback port.
    RawSseClient stream(server_->port(), "/tools/weather/mcp/sse", c.host, headers);
    ASSERT_NE(stream.status_line().find("200"), std::string::npos) << stream.status_line();
    // The first event on a stream tells the client where to post, so it must arrive before any
    // message is sent.
    tests::fakes::RawSseEvent endpoint = stream.Next();
    EXPECT_EQ(endpoint.event, "endpoint");
    // Only the prefix is fixed; the session identifier after it differs for each stream.
    EXPECT_TRUE(endpoint.data.starts_with(c.want_prefix)) << endpoint.data;

    // The announced path is routed to the same tool and its session.
    const std::string path = endpoint.data.substr(endpoint.data.find("/tools/"));
    http::ClientResponse posted = Send(
        "POST", path,
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"getForecast","arguments":{"limit":"3"}}})");
    // The POST is merely accepted with 202; the result of the call arrives as an event on the open
    // stream.
    EXPECT_EQ(posted.status, 202) << posted.body;
    tests::fakes::RawSseEvent reply = stream.Next();
    EXPECT_EQ(reply.event, "message");
    EXPECT_EQ(reply.data, R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text",)"
                          R"("text":"{\"a\":\"\\u003cx\\u003e\",\"b\":1}"}]}})");
  }
}

}  // namespace
}  // namespace pontrel::proxy::mcp_tools
