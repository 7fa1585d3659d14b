// The API client against a local fake: how it builds URLs, decodes the
// envelope and words each failure, and how it fetches metrics.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <thread>

#include "ptl/client.h"
#include "ptl/fake_server.h"

namespace pontrel::ptl {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::SeenRequest;

// Sends each canned reply through both request methods, because their wording differs when an
// answer has a title and a detail: only MakeRequest adds the detail.
TEST(PtlClient, DecodesTheEnvelopeAndWordsFailures) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want_request_error;  // MakeRequest; empty: success
    std::string want_query_error;    // GetWithQuery
  };
  // An expected text ending in "..." is compared as a prefix, which leaves the JSON parser's own
  // wording open. The plain-text 404 pins that decoding comes before the status check. The nested
  // case opens 200 arrays, beyond the parser's default depth of 32 and within the 1000 that
  // DecodeEnvelope allows.
  const Case cases[] = {
      {"error and message", {404, R"({"error":"Not Found","message":"no such token"})"},
       "API error (404): Not Found - no such token", "API error (404): Not Found"},
      {"error only", {503, R"({"status":"not ready","error":"database down"})"},
       "API error (503): database down", "API error (503): database down"},
      {"message only", {400, R"({"message":"only a detail"})"}, "HTTP error: 400",
       "HTTP error: 400"},
      {"empty object", {500, "{}"}, "HTTP error: 500", "HTTP error: 500"},
      {"null error members", {500, R"({"error":null,"message":null})"}, "HTTP error: 500",
       "HTTP error: 500"},
      {"empty body", {200, ""}, "failed to parse response: ...", "failed to parse response: ..."},
      {"plain text before the status is looked at", {404, "404 page not found"},
       "failed to parse response: ...", "failed to parse response: ..."},
      {"a list is no envelope", {200, "[1,2]"},
       "failed to parse response: cannot decode array into the answer envelope",
       "failed to parse response: cannot decode array into the answer envelope"},
      {"a message that is not a string", {200, R"({"message":5})"},
       "failed to parse response: member \"message\" is not a string",
       "failed to parse response: member \"message\" is not a string"},
      {"pagination that is not an object", {200, R"({"data":[],"pagination":"x"})"},
       "failed to parse response: member \"pagination\" is not an object",
       "failed to parse response: member \"pagination\" is not an object"},
      {"success", {200, R"({"data":{"a":1},"pagination":{"page":2,"limit":20,"total":41,
                                                      "total_pages":3}})"},
       "", ""},
      {"null body is an empty envelope", {200, "null"}, "", ""},
      {"deeply nested data", {200, R"({"data":)" + std::string(200, '[') + std::string(200, ']') + "}"},
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds `c` by reference, which works because the server is gone before the loop
    // moves on.
    FakeServer server([&](const SeenRequest&) { return c.reply; });
    const Client client({.base_url = server.url(), .token = "t"});
    // A failed ASSERT returns from this lambda only, so the second check of a case still runs
    // after the first one fails.
    const auto check = [&](const Result<APIResponse>& got, const std::string& want) {
      if (want.empty()) {
        ASSERT_TRUE(got) << got.error().message;
      } else if (want.ends_with("...")) {
        // error() may only be read when there is no value, hence an ASSERT before the text is
        // compared.
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message.starts_with(want.substr(0, want.size() - 3)))
            << got.error().message;
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, want);
      }
    };
    check(client.MakeRequest("GET", "/x"), c.want_request_error);
    // The parameter is needed: with an empty map GetWithQuery forwards to MakeRequest, and its own
    // wording would go untested.
    check(client.GetWithQuery("/x", {{"k", "v"}}), c.want_query_error);
  }
}

// Covers the values of a successful answer, which the table above checks only for success.
TEST(PtlClient, KeepsDataAndPagination) {
  FakeServer server([](const SeenRequest&) {
    return FakeReply{200, R"({"data":[{"id":1}],"message":"m",
                             "pagination":{"page":2,"limit":20,"total":41,"total_pages":3}})"};
  });
  // The client is a temporary; the result owns its data and can be read after the client is gone.
  const auto got = Client({.base_url = server.url(), .token = "t"}).MakeRequest("GET", "/x");
  ASSERT_TRUE(got);
  // Compares parsed values, so spacing in the reply does not matter.
  EXPECT_EQ(got->data, boost::json::parse(R"([{"id":1}])"));
  EXPECT_EQ(got->message, "m");
  // Reading through an empty optional is undefined, so its presence is asserted first.
  ASSERT_TRUE(got->pagination);
  EXPECT_EQ(got->pagination->page, 2);
  EXPECT_EQ(got->pagination->total, 41);
  EXPECT_EQ(got->pagination->total_pages, 3);
}

// Checks the request target as the server receives it, after joining, cleaning and encoding.
TEST(PtlClient, JoinsEndpointsOntoTheBaseURL) {
  FakeServer server([](const SeenRequest&) { return FakeReply{200, "{}"}; });
  struct Case {
    // `base_suffix` is appended to the fake server's address to form the base URL.
    std::string name, base_suffix, endpoint;
    std::map<std::string, std::string> params;
    std::string want_target;
  };
  // In the fourth case the joined path is "//gw/./a/..//api//v1/": "a" is cancelled by "..", the
  // empty and "." segments go, and "/gw/api/v1" is left. In the last one the space becomes "+",
  // while "&", "=", "/" and the two bytes of "é" are percent-encoded.
  const Case cases[] = {
      {"root", "", "/", {}, "/"},
      {"prefix with trailing slash, root endpoint", "/gw/", "/", {}, "/gw"},
      {"prefix with trailing slash", "/gw/", "/api/v1/tokens", {}, "/gw/api/v1/tokens"},
      {"duplicate slashes and dots", "//gw/./a/..", "/api//v1/", {}, "/gw/api/v1"},
      {"base query stays", "/?tenant=a", "/api/v1/tokens", {}, "/api/v1/tokens?tenant=a"},
      {"query keys sorted, base values first", "/gw?z=1&app_id=0", "/api/v1/tokens",
       {{"app_id", "3"}}, "/gw/api/v1/tokens?app_id=0&app_id=3&z=1"},
      {"query values form-encoded", "", "/t", {{"q", "a b&c=d/é"}},
       "/t?q=a+b%26c%3Dd%2F%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client({.base_url = server.url() + c.base_suffix, .token = "t"});
    // Cases without params go through MakeRequest, which copies the base query as it stands; the
    // others exercise the merging and sorting in GetWithQuery.
    const auto got = c.params.empty() ? client.MakeRequest("GET", c.endpoint)
                                      : client.GetWithQuery(c.endpoint, c.params);
    ASSERT_TRUE(got) << got.error().message;
    // One server serves the whole table, so the newest request is the one that belongs to this
    // case.
    const SeenRequest seen = server.requests().back();
    EXPECT_EQ(seen.target, c.want_target);
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer t");
    EXPECT_EQ(seen.body, "");
  }
}

// Covers a write with a body and one without, both from a client that has no token.
TEST(PtlClient, SendsBodiesAsJson) {
  FakeServer server([](const SeenRequest&) { return FakeReply{200, "{}"}; });
  const Client client({.base_url = server.url(), .token = ""});
  const boost::json::value body = {{"b", 1}, {"a", "<x>"}};
  ASSERT_TRUE(client.MakeRequest("PUT", "/x", &body));
  ASSERT_TRUE(client.MakeRequest("POST", "/y"));
  // Requests block until answered, so the list holds the PUT first and the POST second.
  const auto seen = server.requests();
  EXPECT_EQ(seen[0].method, "PUT");
  // Parsed before comparing, so the test does not depend on how the serializer orders members or
  // escapes "<".
  EXPECT_EQ(boost::json::parse(seen[0].body), body);
  EXPECT_FALSE(seen[0].headers.contains("authorization")) << "no token, no header";
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
  // A POST without a body must still announce a length of zero, which Exchange ensures by sending
  // an empty one.
  EXPECT_EQ(seen[1].headers.at("content-length"), "0");
}

// Finds a loopback port that refuses connections. The zeroed address asks for port 0, so the
// kernel picks a free one; getsockname reads it back and the socket is closed without ever
// listening.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel reports the port in network byte order.
  return ntohs(addr.sin_port);
}

// Covers failures that come before any answer, so the expected texts speak of the request or the
// base URL and not of reading a response.
TEST(PtlClient, TransportFailures) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // Answers after 800 ms, well past the 200 ms limit of the case that uses it.
  FakeServer slow([](const SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return FakeReply{200, "{}"};
  });
  struct Case {
    std::string name, base_url;
    long timeout_ms;
    std::string want_prefix;
  };
  // The malformed URL already fails in BuildTarget. The file URL parses, gets the endpoint joined
  // on, and is then refused by curl's protocol limit.
  const Case cases[] = {
      {"refused", closed, 30000, "request failed: Get \"" + closed + "/health\": "},
      {"time limit", slow.url(), 200, "request failed: Get \"" + slow.url() + "/health\": "},
      {"not a URL", "::not a url", 30000, "invalid base URL: "},
      {"not HTTP", "file:///etc/passwd", 30000, "request failed: Get \"file:///etc/passwd/health\": Protocol \"file\" not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto got =
        Client({.base_url = c.base_url, .token = "t", .timeout_ms = c.timeout_ms})
            .MakeRequest("GET", "/health");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(c.want_prefix)) << got.error().message;
    // Lies below the 30-second limit most cases carry, so a failure that came only from running
    // into that limit would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

// Checks that metrics text arrives unchanged, how each refusal is worded, and which failure wins
// when several apply.
TEST(PtlClient, FetchesMetricsText) {
  // Sent twice over it makes 20000 bytes, above the limit of 16384 set below; the 8192-byte body
  // stays under it.
  const std::string big(10000, 'm');
  struct Case {
    std::string name;
    FakeReply reply;
    std::string base_suffix;
    std::string want_body, want_error, want_target;
  };
  // The "/gw/" case shows that GetMetrics appends to the base URL's text without cleaning, unlike
  // MakeRequest. The 403 with 20000 bytes must be reported by its status and not by its size.
  const Case cases[] = {
      {"text unchanged", {200, "# TYPE up gauge\nup 1"}, "", "# TYPE up gauge\nup 1", "", "/metrics"},
      {"a prefix stays and a trailing slash doubles", {200, "x"}, "/gw/", "x", "", "/gw//metrics"},
      {"the whole body up to the limit", {200, std::string(4096 * 2, 'a')}, "",
       std::string(4096 * 2, 'a'), "", "/metrics"},
      {"over the limit", {200, big + big}, "", "", "metrics body exceeds 16384 bytes", "/metrics"},
      {"unauthorised", {401, R"({"error":"unauthorized"})", {"WWW-Authenticate: Bearer"}}, "", "",
       "metrics endpoint returned status 401: /metrics requires the token configured via "
       "METRICS_AUTH_TOKEN on the gateway",
       "/metrics"},
      {"not served", {404, "404 page not found"}, "", "",
       "metrics endpoint returned status 404 (note: /metrics is not served unless "
       "METRICS_AUTH_TOKEN or METRICS_ALLOW_UNAUTHENTICATED=true is set)",
       "/metrics"},
      {"refused with a large body", {403, big + big}, "", "",
       "metrics endpoint returned status 403 (note: /metrics is not served unless "
       "METRICS_AUTH_TOKEN or METRICS_ALLOW_UNAUTHENTICATED=true is set)",
       "/metrics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](const SeenRequest&) { return c.reply; });
    // The limit is lowered from its 16 MiB default so that a small body can cross it.
    const Client client(
        {.base_url = server.url() + c.base_suffix, .token = "tok", .max_metrics_bytes = 16384});
    const auto got = client.GetMetrics();
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want_body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want_error);
    }
    const SeenRequest seen = server.requests().back();
    EXPECT_EQ(seen.target, c.want_target);
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer tok");
    // GetMetrics builds its own header list and leaves out the JSON content type that Send adds.
    EXPECT_FALSE(seen.headers.contains("content-type"));
  }
  // The last two checks need no server: one connection is refused, and the other URL fails to
  // parse before curl is involved.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  const auto refused = Client({.base_url = closed, .token = "t"}).GetMetrics();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("failed to get metrics: ")) << refused.error().message;
  const auto malformed = Client({.base_url = "::x", .token = "t"}).GetMetrics();
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().message.starts_with("failed to build metrics request: "));
}

TEST(PtlClient, CleansPaths) {
  struct Case {
    std::string_view in, want;
  };
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel. As the path
  // is not rooted it is kept, while "/../a" loses its "..".
  const Case cases[] = {{"", ""},         {"/", "/"},          {"//a//b/", "/a/b"},
                        {"/a/./b/..", "/a"}, {"/../a", "/a"},     {"a/../..", ".."},
                        {"/gw//metrics", "/gw/metrics"}};
  // The input is printed on failure because no trace names the case here.
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pontrel::ptl
