// The request that goes upstream: which of the client's fields travel on,
// in what order, and the URL it goes to.

#include "proxy/stages/upstream.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "proxy/core/failover.h"

namespace pontrel::proxy::stages {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Flattens the headers into pairs in iteration order, so one comparison covers spelling, values,
// order and repeated names.
Fields FieldsOf(const platform::http::Headers& headers) {
  Fields out;
  for (const platform::http::HeaderField& f : headers) out.emplace_back(f.name, f.value);
  return out;
}

platform::http::Request RequestWith(const Fields& fields, std::string query = {}) {
  platform::http::Request r;
  r.method = "POST";
  r.path = "/llm/rest/x/chat/completions";
  r.raw_query = std::move(query);
  r.remote_addr = "10.1.2.3:5555";
  for (const auto& [name, value] : fields) r.headers.Add(name, value);
  return r;
}

// Each want list is complete: a field that slips through, goes missing or changes place fails its
// case. Where the client sends no X-Forwarded-For, the call appends one at the end.
TEST(BuildUpstreamRequest, ForwardsOnlyTheClientsEndToEndFields) {
  const UpstreamURL upstream{.scheme_and_authority = "http://vendor:8080", .host = "vendor:8080",
                             .path = "/v1"};
  struct Case {
    std::string name;
    Fields in;
    Fields want;
  };
  // X-Amz-Date can go either way: it travels on beside a Bearer credential and is dropped when
  // Authorization starts with AWS4-HMAC-SHA256, while X-Amz-Target stays. The Connection value has
  // stray spaces and mixed case, so its names must be trimmed and matched without regard to case.
  // Two X-Forwarded-For fields become one at the first one's place, with the client's address
  // last.
  const std::vector<Case> cases = {
      {"usual request",
       {{"Host", "gw"}, {"Authorization", "Bearer app-secret"}, {"Content-Type", "application/json"},
        {"Content-Length", "42"}, {"Accept", "*/*"}, {"User-Agent", "wrk"}},
       {{"Content-Type", "application/json"}, {"Accept", "*/*"}, {"User-Agent", "wrk"},
        {"X-Forwarded-For", "10.1.2.3"}}},
      {"every credential place, any case",
       {{"authorization", "Bearer a"}, {"x-api-key", "b"}, {"X-GOOG-API-KEY", "c"},
        {"Dummy-Authorization", "d"}, {"X-Amz-Date", "20261217T000000Z"}, {"X-Kept", "1"}},
       {{"X-Amz-Date", "20261217T000000Z"}, {"X-Kept", "1"}, {"X-Forwarded-For", "10.1.2.3"}}},
      {"a signed request loses its signing fields",
       {{"Authorization", "AWS4-HMAC-SHA256 Credential=app/20261217/us-east-1/bedrock"},
        {"X-Amz-Date", "20261217T000000Z"}, {"X-Amz-Security-Token", "t"},
        {"x-amz-content-sha256", "abc"}, {"X-Amz-Target", "kept"}},
       {{"X-Amz-Target", "kept"}, {"X-Forwarded-For", "10.1.2.3"}}},
      {"hop-by-hop fields and the ones Connection names",
       {{"Connection", "keep-alive, X-Hop , x-other"}, {"Keep-Alive", "timeout=5"}, {"Te", "trailers"},
        {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"}, {"Proxy-Authorization", "p"},
        {"X-Hop", "1"}, {"X-Other", "2"}, {"X-Stay", "3"}, {"Expect", "100-continue"}},
       {{"X-Stay", "3"}, {"X-Forwarded-For", "10.1.2.3"}}},
      {"the gateway's own hop fields",
       {{std::string(core::kFailoverOriginHeader), "1"}, {std::string(core::kFailoverAttemptHeader), "2"},
        {std::string(core::kFailoverTokenHeader), "t"},
        {std::string(analytics::kRouterDecisionHeader), "d"}, {"X-Pontrel-Other", "kept"}},
       {{"X-Pontrel-Other", "kept"}, {"X-Forwarded-For", "10.1.2.3"}}},
      {"earlier proxies' addresses come first",
       {{"X-Forwarded-For", "1.1.1.1"}, {"Accept", "a"}, {"X-Forwarded-For", "2.2.2.2, 3.3.3.3"}},
       {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 3.3.3.3, 10.1.2.3"}, {"Accept", "a"}}},
      {"same names keep their order", {{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}},
       {{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}, {"X-Forwarded-For", "10.1.2.3"}}},
  };
  for (const Case& c : cases) {
    const platform::http::Request r = RequestWith(c.in);
    const platform::http::ClientRequest out =
        BuildUpstreamRequest(core::RequestContext{}, r, upstream, "/chat/completions", "{}");
    EXPECT_EQ(FieldsOf(out.headers), c.want) << c.name;
    EXPECT_EQ(out.method, "POST") << c.name;
    EXPECT_EQ(out.body, "{}") << c.name;
  }
}

TEST(BuildUpstreamRequest, JoinsThePathAndDropsTheKeyParameter) {
  struct Case {
    std::string base_path, rest, query, want_url;
  };
  // A version segment that ends the base and starts the rest appears once: /openai/v1 with
  // /v1/models gives /openai/v1/models. The match is on a whole segment, so v1 with /v1x gives
  // /v1/v1x. Dot segments and doubled slashes are resolved, a trailing slash of the rest stays,
  // and a space becomes %20. Both key parameters go from key=app&a=1&key=x&b=2, and key=only
  // leaves no question mark behind.
  const std::vector<Case> cases = {
      {"/v1", "/chat/completions", "", "http://vendor/v1/chat/completions"},
      {"/v1/", "/v1/chat/completions", "a=1", "http://vendor/v1/chat/completions?a=1"},
      {"/openai/v1", "/v1/models", "key=app&a=1&key=x&b=2", "http://vendor/openai/v1/models?a=1&b=2"},
      {"", "/v1beta/models/m:generate Content", "key=only",
       "http://vendor/v1beta/models/m:generate%20Content"},
      {"/a/./b/../c", "/d//e", "", "http://vendor/a/c/d/e"},
      {"/a/v1", "/v1/x", "", "http://vendor/a/v1/x"},
      {"/v1", "/v1", "", "http://vendor/v1"},
      {"/", "/v1/x/", "", "http://vendor/v1/x/"},
      {"v1", "/v1x", "", "http://vendor/v1/v1x"},
  };
  for (const Case& c : cases) {
    const UpstreamURL upstream{.scheme_and_authority = "http://vendor", .host = "vendor",
                               .path = c.base_path};
    // No fields are needed here, as the expected URL depends on the upstream, the rest and the
    // query.
    const platform::http::Request r = RequestWith({}, c.query);
    const platform::http::ClientRequest out =
        BuildUpstreamRequest(core::RequestContext{}, r, upstream, c.rest, "");
    EXPECT_EQ(out.url, c.want_url) << c.base_path << " + " << c.rest << " ? " << c.query;
  }
}

}  // namespace
}  // namespace pontrel::proxy::stages
