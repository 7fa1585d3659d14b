/*
 * Checks the result helpers and the metadata base URI with tables of named cases, then sends real
 * HTTP requests over loopback through a whole proxy to the tool endpoint. For those requests a
 * fake service supplies the token, user and tool, and counts operation calls, so the test can see
 * whether a refused request still reached the tool. SCOPED_TRACE puts the case's name into a
 * failure message.
 */
#include "proxy/tools/tool_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/json/writer.h"
#include "proxy/proxy.h"
#include "proxy/testing/test_support.h"
#include "services/budget_service_interface.h"

namespace pontrel::proxy::tools {
namespace {

namespace http = platform::http;
namespace json = boost::json;
using universalclient::Answer;

// Pins the exact bytes of a reply, including the line end, which is there only when the body was
// written as JSON and missing when a text passes through.
TEST(ToolResults, ReplyBodies) {
  struct Case {
    const char* name;
    Answer result;
    std::string want;
  };
  const Case cases[] = {
      {"object, members sorted", Answer::Value(json::parse(R"({"b":1,"a":"<x>"})")),
       "{\"a\":\"\\u003cx\\u003e\",\"b\":1}\n"},
      {"text that is an array", Answer::Text("[1, 2]"), "[1, 2]"},
      {"text that is an object", Answer::Text("{\"a\":1}"), "{\"a\":1}"},
      {"text of words", Answer::Text("sunny & warm"), "\"sunny \\u0026 warm\"\n"},
      {"bytes", Answer::Bytes(std::string("\x00\xff", 2)), "\"AP8=\"\n"},
      {"bytes that look like JSON", Answer::Bytes("{}"), "\"e30=\"\n"},
      {"a decoded string", Answer::Value(json::value("{not text}")), "\"{not text}\"\n"},
      {"a number", Answer::Value(json::value(100.0)), "100\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToolReplyBody(c.result), c.want);
  }
}

// Walks the same steps as RunToolCall around its response filters, with `filtered` in place of
// what the scripts would return, so no script has to run.
TEST(ToolResults, ResponseFiltersSeeAndRewriteTheResult) {
  struct Case {
    const char* name;
    Answer result;
    std::string body;  // what the filters see
    std::string filtered;
    Answer::Kind want_kind;
    std::string want_reply;
  };
  // The replies show which kind survived: `{"x":1}` has no line end because it is still a text,
  // while the rewritten "ssn" object has one because it was parsed back into a value.
  const Case cases[] = {
      {"unchanged bytes stay bytes", Answer::Bytes("raw"), "raw", "raw", Answer::Kind::kBytes,
       "\"cmF3\"\n"},
      {"rewritten bytes become text", Answer::Bytes("raw"), "raw", "cooked", Answer::Kind::kText,
       "\"cooked\"\n"},
      {"rewritten text stays text, even as JSON", Answer::Text("a"), "a", R"({"x":1})",
       Answer::Kind::kText, R"({"x":1})"},
      {"value rewritten to JSON", Answer::Value(json::parse(R"({"ssn":"1"})")), R"({"ssn":"1"})",
       R"({"ssn":"***"})", Answer::Kind::kValue, "{\"ssn\":\"***\"}\n"},
      {"value rewritten to words", Answer::Value(json::parse(R"({"ssn":"1"})")), R"({"ssn":"1"})",
       "redacted", Answer::Kind::kText, "\"redacted\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> body = ToolResultBody(c.result);
    // Must be an ASSERT, since the lines below dereference the body.
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body);
    Answer after = ApplyFilteredToolResult(c.result, *body, c.filtered);
    EXPECT_EQ(after.kind, c.want_kind);
    EXPECT_EQ(ToolReplyBody(after), c.want_reply);
  }
  // A value JSON cannot hold has no text for the filters.
  EXPECT_FALSE(ToolResultBody(Answer::Value(json::value(std::nan("")))));
}

TEST(ToolResults, ProtectedResourceBaseURI) {
  http::Request plain;
  plain.host = "gw.local:9000";
  http::Request tls = plain;
  tls.tls = true;
  // Keeps `tls` false, so only the header can make the result https.
  http::Request forwarded = plain;
  forwarded.headers.Set("X-Forwarded-Proto", "https");
  struct Case {
    const char* name;
    std::string metadata, proxy;
    const http::Request* request;
    std::string want;
  };
  // The rows follow the order of the fallbacks. "nope" and "p.example" have no scheme and so do
  // not parse as URIs, which leaves the request to decide. Of the two slashes in the PROXY_URL row
  // one remains, as only a single one is taken off.
  const Case cases[] = {
      {"metadata URL: scheme and host with port", "https://m.example:8443/a/b?c=d",
       "https://p.example/", &plain, "https://m.example:8443"},
      {"PROXY_URL with one slash removed", "", "https://p.example//", &plain,
       "https://p.example/"},
      {"metadata URL without a host", "mailto:x", "http://p.example", &plain, "http://p.example"},
      {"request", "nope", "p.example", &plain, "http://gw.local:9000"},
      {"request over TLS", "", "", &tls, "https://gw.local:9000"},
      {"request behind TLS termination", "", "", &forwarded, "https://gw.local:9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProtectedResourceBaseURI(c.metadata, c.proxy, *c.request), c.want);
  }
}

// Lets each request through with a default status, so that the outcome of a case depends on the
// user check and not on spending.
class NoBudgets : public services::BudgetServiceInterface {
 public:
  Result<services::BudgetStatus> CheckBudget(const models::App&, const models::LLM*) override {
    return services::BudgetStatus{};
  }
  void AnalyzeBudgetUsage(const models::App&, const models::LLM*) override {}
};

// The OAuth path's user check, which the gateway's own services cannot
// fail (their users are placeholders): a service whose user lookup fails or
// gives a disabled user.
class OAuthService : public testing::MemoryService {
 public:
  // What GetUserByID answers, be it a user or a failure. No lock guards it, so a test sets it
  // before the server starts.
  Result<services::User> user = services::User{.ID = 5};
  // Atomic because the operation runs on a pool thread while the test's thread reads the count.
  std::atomic<int> tool_calls{0};

  // The IDs have to agree with the rest of the setup: app 7 is the one ActiveApp builds, and user
  // 5 is the one the test gives to that app and to the active user.
  Result<models::AccessToken> GetValidAccessTokenByToken(std::string_view token) override {
    if (token != "oauth-token") return Fail(testing::RecordNotFound());
    models::AccessToken t;
    t.ID = 1;
    t.ClientID = "client";
    t.UserID = 5;
    t.Scope = "mcp";
    t.AppID = 7;
    return t;
  }
  // Ignores the ID asked for, so each case controls the lookup through `user` alone.
  Result<services::User> GetUserByID(uint64_t, const std::vector<std::string>&) override {
    return user;
  }
  Result<models::OAuthClient> GetOAuthClient(std::string_view) override {
    return models::OAuthClient{};
  }
  Result<models::Tool> GetToolBySlug(std::string_view slug) override {
    if (slug != "weather") return Fail(testing::RecordNotFound());
    return Tool();
  }
  Result<Answer> CallToolOperation(uint64_t, std::string_view, const services::ValuesMap&,
                                   const services::PayloadMap*,
                                   const services::ValuesMap&) override {
    ++tool_calls;
    // Begins with "[" so that ToolReplyBody passes it on as it is, which lets the test compare the
    // body exactly, without quotes or a line end.
    return Answer::Text("[\"sunny\"]");
  }
  // Shared by the slug lookup and the app's own tool list, so both describe the same tool. It has
  // no filters, so no response filter step runs.
  static models::Tool Tool() {
    models::Tool t;
    t.id = 3;
    t.name = "Weather";
    t.slug = "weather";
    t.available_operations = "forecast";
    return t;
  }
};

TEST(ToolEndpointOAuth, UserOfTheToken) {
  struct Case {
    const char* name;
    Result<services::User> user;
    int want_status;
    std::string want_message;
  };
  // `want_message` is what the client sees: the store's own "user store is down" is not the
  // message expected in the reply.
  const Case cases[] = {
      {"active user", services::User{.ID = 5}, 200, ""},
      {"user lookup fails", Fail("user store is down"), 500, "Could not retrieve user for token"},
      {"disabled user", services::User{.ID = 5, .Disabled = true}, 403, "user account is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Service, proxy and server are new for each case, so the call count starts at zero and no
    // user carries over from the case before.
    auto service = std::make_shared<OAuthService>();
    service->app = testing::ActiveApp("api-secret");
    service->app.user_id = 5;
    service->app.tools.push_back(OAuthService::Tool());
    service->user = c.user;
    auto proxy = Proxy::New(service, std::make_shared<NoBudgets>(), core::Config{});
    ASSERT_TRUE(proxy->Reload());
    http::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; the request's URL takes the real one from the
    // started server.
    options.port = 0;
    options.io_threads = 1;
    auto server = http::Server::New(options, proxy->Handler());
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE((*server)->Start());

    auto client = http::Client::New();
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/tools/weather";
    req.body = R"({"operation_id":"forecast"})";
    req.headers.Set("Authorization", "Bearer oauth-token");
    req.timeout = std::chrono::milliseconds(10'000);
    // Blocks until the answer is read. If the connection fails, Exchange leaves the status at 0,
    // so the check below fails as well.
    testing::Answer a = testing::Exchange(*client, std::move(req));
    EXPECT_EQ(a.status, c.want_status) << a.body;
    if (c.want_status == 200) {
      EXPECT_EQ(a.body, "[\"sunny\"]");
    } else {
      // Looks for the message member only, so the test does not depend on what else the error body
      // holds.
      EXPECT_NE(a.body.find("\"message\":\"" + c.want_message + "\""), std::string::npos) << a.body;
    }
    // A refused user must be stopped before the operation: one call for the 200 case, none for the
    // 500 and 403 cases.
    EXPECT_EQ(service->tool_calls.load(), c.want_status == 200 ? 1 : 0);
    (void)(*server)->Shutdown(std::chrono::milliseconds(2000));
  }
}

}  // namespace
}  // namespace pontrel::proxy::tools
