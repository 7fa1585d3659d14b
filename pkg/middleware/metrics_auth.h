#pragma once
// The guard and the mount of the metrics endpoint.
//
// The endpoint is served only behind a bearer token or, when the operator
// says so explicitly, openly; with neither it is not mounted at all and the
// path answers as any path without a route.

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/engine.h"
#include "platform/http/handler.h"

namespace pontrel::pkg::middleware {

// True when `authorization` is "Bearer " (that case, one blank) followed by
// exactly `token`, compared in constant time. An empty token never matches.
bool MetricsBearerAllowed(std::string_view authorization, std::string_view token);

// The guard put in front of the exposition handler: a request whose
// Authorization header passes MetricsBearerAllowed goes on; any other gets
// 401 with "WWW-Authenticate: Bearer" and the JSON body
// {"error":"unauthorized"}, and the chain stops. The query string is never
// read.
platform::http::Middleware MetricsBearerAuth(std::string token);

struct MetricsEndpointConfig {
  // The route path of the endpoint.
  std::string Path;
  // The exposition handler; none means metrics are off and nothing mounts.
  platform::http::Handler Handler;
  // The bearer token; empty for none.
  std::string AuthToken;
  // Serve without a token when none is set.
  bool AllowUnauthenticated = false;
  // Receives the warnings about an unprotected or unmounted endpoint; none
  // drops them.
  std::function<void(std::string_view)> Warn;
};

// Mounts GET config.Path on the router, behind MetricsBearerAuth when a
// token is set, openly when AllowUnauthenticated is, and not at all
// otherwise (with a warning). Returns true when a route was mounted. A path
// the router refuses (taken by another route) mounts nothing, is reported
// through Warn and gives false.
bool RegisterMetricsEndpoint(platform::http::RouterGroup& router,
                             const MetricsEndpointConfig& config);

}  // namespace pontrel::pkg::middleware
