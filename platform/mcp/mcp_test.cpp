/*
 * Runs an MCP server behind a real HTTP server on the loopback interface and checks what clients
 * get through its two transports. The fixture's Start builds the tool server, both transports and
 * the HTTP server, whose handler picks the transport by path; Url and Post need its port, so Start
 * comes first in each fixture test. On /mcp the reply is the body of the POST's own response. On
 * /sse the client holds a stream open, posts to /message, gets 202 and reads the reply from the
 * stream. The session store is tested directly, without a network.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/mcp/server.h"
#include "platform/mcp/session_store.h"
#include "platform/mcp/sse_transport.h"
#include "platform/mcp/streamable_http.h"
#include "tests/fakes/raw_sse_client.h"

namespace pontrel::platform::mcp {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using std::chrono::milliseconds;
using tests::fakes::RawSseClient;

// A server with two tools: "echo" answers its arguments and the request's
// "caller" context value; "fail" answers an error result.
std::shared_ptr<Server> NewTestServer() {
  auto server = std::make_shared<Server>(ServerInfo{"Weather Service", "1.0.0"});
  server->AddTool(
      Tool{.name = "echo",
           .description = "Echoes",
           .input_schema = R"({"type":"object","properties":{"city":{"type":"string"}}})",
           .annotations = ToolAnnotations{.readOnlyHint = true, .destructiveHint = false,
                                          .idempotentHint = true, .openWorldHint = true}},
      [](const http::ContextValues& ctx,
         const bj::object& args) -> asio::awaitable<ToolResult> {
        // Get yields null when the context holds no caller, and the answer then begins with a
        // dash. Arguments missing from the call arrive as an empty object and are echoed as {}.
        const std::string* caller = ctx.Get<std::string>("caller");
        co_return ToolResult{.text = (caller ? *caller : "-") + " " + json::Write(args)};
      });
  server->AddTool(Tool{.name = "fail"},
                  [](const http::ContextValues&, const bj::object&) -> asio::awaitable<ToolResult> {
                    // An error of the tool itself travels as an ordinary result with isError true,
                    // not as a JSON-RPC error.
                    co_return ToolResult{.text = "blocked by policy", .is_error = true};
                  });
  return server;
}

// Serves the transports under /mcp, /sse and /message, putting the
// "X-Caller" header into the context as "caller" (what the gateway's
// credential check would have put there); sessions belong to the
// "X-Owner" header's value.
class McpTransports : public ::testing::Test {
 protected:
  void Start(StreamableHttpOptions options = {}) {
    auto owner = [](const http::Request& r) { return std::string(r.headers.Get("X-Owner")); };
    // Replaces any session_owner in the given options, so both transports judge ownership by the
    // same header.
    options.session_owner = owner;
    server_ = NewTestServer();
    streamable_ = std::make_shared<StreamableHttpTransport>(server_, options);
    // The URL is built from the request's own Host, and its /base/message path is no route of the
    // handler below, so tests keep only its query. The transport adds the sessionId itself.
    sse_ = SseTransport::New(server_, SseTransportOptions{
                                          .message_url = [](const http::Request& r) {
                                            return "http://" + r.host + "/base/message";
                                          },
                                          .session_owner = owner,
                                          .max_queued_messages = 4});
    // Port 0 lets the system choose a free port, which Url then asks for. The handler reaches the
    // transports through this, so both must be set before the server is started.
    auto http = http::Server::New(
        http::ServerOptions{.host = "127.0.0.1", .port = 0, .io_threads = 2},
        [this](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
          // Set before the dispatch, because the transports hand this context on to the tools.
          r.context.Set("caller", std::string(r.headers.Get("X-Caller")));
          if (r.path == "/mcp") co_return co_await streamable_->Serve(r, w);
          if (r.path == "/sse") co_return co_await sse_->ServeStream(r, w);
          if (r.path == "/message") co_return co_await sse_->ServeMessage(r, w);
          w.WriteHeader(404);
        });
    ASSERT_TRUE(http);
    http_ = std::move(*http);
    ASSERT_TRUE(http_->Start());
  }
  void TearDown() override {
    // http_ is null when a test did not call Start or when creating the server failed.
    if (http_) (void)http_->Shutdown(milliseconds(200));
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(http_->port()) + std::string(path);
  }

  http::ClientResponse Post(std::string_view path, std::string body, std::string_view session = {},
                            std::string_view accept = "application/json, text/event-stream",
                            std::string_view method = "POST") {
    http::ClientRequest req;
    req.method = std::string(method);
    req.url = Url(path);
    req.body = std::move(body);
    req.timeout = milliseconds(10'000);
    req.headers.Set("Content-Type", "application/json");
    if (!accept.empty()) req.headers.Set("Accept", accept);
    if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
    req.headers.Set("X-Caller", "alice");
    req.headers.Set("X-Owner", owner_);
    auto res = client_->DoBlocking(std::move(req));
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::ClientResponse{};
  }

  // Opens a session; its identifier.
  std::string Initialize() {
    http::ClientResponse res = Post(
        "/mcp",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(res.status, 200) << res.body;
    return std::string(res.headers.Get("Mcp-Session-Id"));
  }

  std::string owner_ = "team-1";  // the X-Owner of Post's requests
  std::shared_ptr<http::Client> client_ = http::Client::New();
  std::shared_ptr<Server> server_;
  std::shared_ptr<StreamableHttpTransport> streamable_;
  std::shared_ptr<SseTransport> sse_;
  // Declared last and so destroyed first, before the transports its handler uses.
  std::unique_ptr<http::Server> http_;
};

bj::value ParseOrNull(std::string_view text) {
  auto v = json::Parse(text);
  return v ? *v : bj::value();
}

TEST_F(McpTransports, StreamableSessionListsAndCallsTools) {
  Start();
  const std::string session = Initialize();
  ASSERT_EQ(session.size(), 32u);
  EXPECT_NE(session, Initialize()) << "each initialize opens a session of its own";

  // Without an id this is a notification, which has no reply: 202 and an empty body.
  http::ClientResponse notified =
      Post("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");

  http::ClientResponse list = Post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", session);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(list.body,
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo","description":"Echoes",)"
            R"("inputSchema":{"type":"object","properties":{"city":{"type":"string"}}},)"
            R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,)"
            R"("openWorldHint":true}},{"name":"fail","inputSchema":{"type":"object"}}]}})");

  // The string id must come back as a string. The echoed arguments are JSON inside a JSON string,
  // hence the escaped quotes in the answer.
  http::ClientResponse call = Post(
      "/mcp",
      R"({"jsonrpc":"2.0","id":"c-3","method":"tools/call","params":{"name":"echo","arguments":{"city":"Oslo","n":2}}})",
      session);
  ASSERT_EQ(call.status, 200);
  EXPECT_EQ(call.body,
            R"({"jsonrpc":"2.0","id":"c-3","result":{"content":[{"type":"text",)"
            R"("text":"alice {\"city\":\"Oslo\",\"n\":2}"}]}})");

  http::ClientResponse failed = Post(
      "/mcp", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fail"}})", session);
  EXPECT_EQ(failed.body, R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text",)"
                         R"("text":"blocked by policy"}],"isError":true}})");
}

TEST_F(McpTransports, InitializeAnswersARevisionTheClientAsked) {
  Start();
  struct Case {
    std::string_view name, asked, want;
  };
  // The list of supported versions must start with the newest, since its first entry is the answer
  // both for a revision the server does not know and for none at all.
  const Case cases[] = {{"oldest known", "2024-11-05", "2024-11-05"},
                        {"middle", "2025-06-18", "2025-06-18"},
                        {"unknown gets the newest", "2099-01-01", SupportedProtocolVersions()[0]},
                        {"none gets the newest", "", SupportedProtocolVersions()[0]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string params = c.asked.empty() ? "{}" : R"({"protocolVersion":")" + std::string(c.asked) + "\"}";
    http::ClientResponse res =
        Post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}");
    ASSERT_EQ(res.status, 200);
    bj::value v = ParseOrNull(res.body);
    const bj::object& result = v.at("result").as_object();
    EXPECT_EQ(result.at("protocolVersion").as_string(), c.want);
    EXPECT_EQ(json::Write(result.at("capabilities")), R"({"tools":{"listChanged":true}})");
    EXPECT_EQ(json::Write(result.at("serverInfo")), R"({"name":"Weather Service","version":"1.0.0"})");
  }
}

TEST_F(McpTransports, StreamableRefusals) {
  Start();
  const std::string session = Initialize();
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  struct Case {
    std::string_view name, method, body, session, accept;
    int want_status;
    std::string_view want_in_body;
  };
  // Refusals by the transport are HTTP errors: a missing session 400, an unknown one 404, an
  // Accept without the event stream 406, a method other than POST 405. Once a message is well
  // formed, its failure is a JSON-RPC error inside a 200, with -32601 for an unknown method and
  // -32602 for bad parameters, an unknown tool among them. The views point into list and session,
  // which outlive the table.
  const Case cases[] = {
      {"no session", "POST", list, "", "application/json, text/event-stream", 400, "Mcp-Session-Id header is required"},
      {"unknown session", "POST", list, "0123456789abcdef0123456789abcdef",
       "application/json, text/event-stream", 404, "Session not found"},
      {"json only accepted", "POST", list, session, "application/json", 406, "Not Acceptable"},
      {"not JSON", "POST", "{nope", session, "application/json, text/event-stream", 400, "-32700"},
      {"not a message", "POST", "[]", session, "application/json, text/event-stream", 400, "-32600"},
      {"GET", "GET", "", session, "text/event-stream", 405, "Method not allowed"},
      {"DELETE", "DELETE", "", session, "application/json, text/event-stream", 405, "Method not allowed"},
      {"unknown method", "POST", R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})", session,
       "application/json, text/event-stream", 200, R"("code":-32601)"},
      {"unknown tool", "POST",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope"}})", session,
       "application/json, text/event-stream", 200, R"({"code":-32602,"message":"Unknown tool: nope"})"},
      {"arguments not an object", "POST",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       session, "application/json, text/event-stream", 200, R"("code":-32602)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientResponse res = Post("/mcp", std::string(c.body), c.session, c.accept, c.method);
    EXPECT_EQ(res.status, c.want_status);
    EXPECT_NE(res.body.find(c.want_in_body), std::string::npos) << res.body;
    if (c.want_status == 405) {
      EXPECT_EQ(res.headers.Get("Allow"), "POST");
    }
  }

  // Another owner gets the same 404 as for an unknown session, so the status does not tell that
  // the session exists. The refusal leaves it usable for team-1.
  owner_ = "team-2";
  EXPECT_EQ(Post("/mcp", list, session).status, 404) << "another owner's session";
  owner_ = "team-1";
  EXPECT_EQ(Post("/mcp", list, session).status, 200);

  http::ClientRequest bad_version;
  bad_version.method = "POST";
  bad_version.url = Url("/mcp");
  bad_version.body = list;
  bad_version.headers.Set("Content-Type", "application/json");
  bad_version.headers.Set("Accept", "application/json, text/event-stream");
  bad_version.headers.Set("Mcp-Session-Id", session);
  bad_version.headers.Set("MCP-Protocol-Version", "1999-01-01");
  auto res = client_->DoBlocking(bad_version);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(McpTransports, BatchesAndStreamedReplies) {
  Start(StreamableHttpOptions{.stream_responses = true});
  const std::string session = Initialize();
  // Three messages go in and two replies come out, in one array and one event, because the
  // notification gets none. The call has no arguments, so the echo ends in {}.
  http::ClientResponse res = Post(
      "/mcp",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}}])",
      session);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.body,
            "event: message\ndata: "
            R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"alice {}"}]}}])"
            "\n\n");
  // One initialize refuses the whole batch, although the session is valid and a ping is answered
  // in the batch above.
  EXPECT_EQ(Post("/mcp",
                 R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}},{"jsonrpc":"2.0","id":2,"method":"ping"}])")
                .status,
            400)
      << "initialize inside a batch";
}

template <typename Pred>
bool WaitFor(Pred pred) {
  // The predicate is tested before the clock, so a condition that already holds returns at once.
  // Otherwise it runs again about every 5 ms on the calling thread until roughly five seconds have
  // passed; it must therefore bear being called many times.
  const auto until = std::chrono::steady_clock::now() + milliseconds(5000);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST_F(McpTransports, SseStreamAnnouncesItsEndpointAndCarriesReplies) {
  Start();
  RawSseClient first(http_->port(), "/sse", "gw.example:8443", {"X-Caller: bob", "X-Owner: team-1"});
  RawSseClient second(http_->port(), "/sse", "other.example", {"X-Owner: team-2"});
  EXPECT_NE(first.status_line().find("200"), std::string::npos);
  auto [event, endpoint] = first.Next();
  EXPECT_EQ(event, "endpoint");
  // ASSERT, because the later posts take their session from this text.
  ASSERT_TRUE(endpoint.starts_with("http://gw.example:8443/base/message?sessionId=")) << endpoint;
  // Each stream is told the URL of its own request, not the first one's.
  EXPECT_TRUE(second.Next().data.starts_with("http://other.example/base/message?sessionId="));
  EXPECT_EQ(sse_->open_streams(), 2u);

  // Cuts out the part from the question mark on, to put it after /message, the path the handler
  // serves.
  const std::string query = endpoint.substr(endpoint.find('?'));
  http::ClientResponse init = Post(
      "/message" + query,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", {},
      "");
  EXPECT_EQ(init.status, 202);
  EXPECT_EQ(init.body, "Accepted");
  // The 202 only says that the message was taken; its reply comes as the stream's next event. Next
  // hands out events in order, so each reply has to be read before the one after it.
  auto [name, reply] = first.Next();
  EXPECT_EQ(name, "message");
  EXPECT_NE(reply.find(R"("protocolVersion":"2024-11-05")"), std::string::npos) << reply;

  // A notification puts nothing on the stream. If it did, the Next below would return that event
  // instead of the reply to id 2.
  EXPECT_EQ(Post("/message" + query, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, "").status,
            202);
  Post("/message" + query,
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":"b"}}})",
       {}, "");
  // The call ran with the posting request's context ("alice"), not the stream's.
  EXPECT_EQ(first.Next().data,
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"alice {\"a\":\"b\"}"}]}})");

  struct Case {
    std::string_view name, query, body;
    int want;
  };
  // A sessionId that is absent gives 400 and one that is not known gives 404. A malformed body
  // gets 400 even with a valid session.
  const Case cases[] = {{"no session", "", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", 400},
                        {"unknown session", "?sessionId=feed", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", 404},
                        {"not JSON", query, "{", 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post("/message" + std::string(c.query), std::string(c.body), {}, "").status, c.want);
  }
  owner_ = "team-2";
  EXPECT_EQ(Post("/message" + query, R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {}, "").status,
            404)
      << "another owner's stream";
  // Back to the stream's owner, so that the 404 at the end comes from the closed stream and not
  // from a wrong owner.
  owner_ = "team-1";

  // A stream whose client left is forgotten; its session goes with it.
  first.Close();
  // The server notices the closed connection on its own threads, possibly some time after Close
  // returns, so the count is polled. The one stream left is second.
  EXPECT_TRUE(WaitFor([&] { return sse_->open_streams() == 1; }));
  EXPECT_EQ(Post("/message" + query, R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {}, "").status, 404);
}

TEST(McpSessionStore, BoundedByCountAndIdleTime) {
  SessionStore store(SessionLimits{.max_sessions = 2, .idle_timeout = std::chrono::seconds(3600)});
  const std::string a = store.Create("2025-03-26");
  const std::string b = store.Create("2024-11-05");
  EXPECT_EQ(store.Touch(a), "2025-03-26");  // a is now the most recent
  // With room for two and b now the least recently used, c takes b's place, while a stays although
  // it was created first.
  const std::string c = store.Create("2025-06-18");
  EXPECT_EQ(store.size(), 2u);
  EXPECT_FALSE(store.Touch(b)) << "the least recently used session went";
  EXPECT_TRUE(store.Touch(a));
  EXPECT_TRUE(store.Touch(c));
  EXPECT_FALSE(store.Touch("unknown"));

  // With an idle limit of zero a session expires as soon as any time passes; the 5 ms sleep makes
  // sure the clock has moved on.
  SessionStore expiring(SessionLimits{.max_sessions = 10, .idle_timeout = std::chrono::seconds(0)});
  const std::string d = expiring.Create("2025-03-26");
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_FALSE(expiring.Touch(d));
}

}  // namespace
}  // namespace pontrel::platform::mcp
