#pragma once
// What the two pass-through handlers share: the upstream URL, the outgoing
// request, the record context of the analytics and the request snapshot the
// background analysis keeps.

#include <memory>
#include <string>
#include <string_view>

#include "analytics/analytics.h"
#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "proxy/core/request_context.h"
#include "proxy/stages/analyze.h"

namespace pontrel::proxy::stages {


// The upstream base URL: the LLM's endpoint, or the override a
// post-authentication plugin left in the context.
std::string UpstreamBase(const core::RequestContext& rc, const models::LLM& llm,
                         std::string_view log_format);

// A parsed upstream base URL.
struct UpstreamURL {
  std::string scheme_and_authority;  // "https://api.example.com:8443"
  std::string host;
  std::string path;
};
// Parses and checks the URL against the upstream address guard. Errors:
// kInvalidArgument for a URL that does not parse, kPermissionDenied when the
// guard refuses.
Result<UpstreamURL> CheckUpstreamURL(std::string_view base);

// The request to send upstream: the client's method, headers (hop-by-hop
// fields, the gateway's own credentials in every place a client may put
// them, the failover and router hop headers removed; X-Forwarded-For
// added; the trace context of the request's span written in) and query
// (without a "key" parameter), the path `rest` joined to the endpoint's.
// `body` is moved in; the vendor's credentials are the caller's to set.
platform::http::ClientRequest BuildUpstreamRequest(const core::RequestContext& rc,
                                                   const platform::http::Request& r,
                                                   const UpstreamURL& upstream,
                                                   std::string_view rest, std::string body);

// Per request: pairs the proxy log with its chat record in the analytics
// (by the request ID the server set, or a number of the gateway's own when
// there is none), and carries a router's decision.
analytics::RecordContext RecordContextOf(const platform::http::Request& r);

// The request as the analysis sees it (RequestSnapshot: no headers; the
// body given separately); the caller adds the model when it knows one.
RequestSnapshot SnapshotOf(const platform::http::Request& r, std::string body);

}  // namespace pontrel::proxy::stages
