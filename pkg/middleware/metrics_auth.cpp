/*
 * Guards a metrics endpoint with a bearer token and decides whether to mount it at all. The
 * configuration leads to one of three outcomes: a handler behind the token check, an open handler
 * with a warning, or no route. The token check wraps the handler as middleware, so a refused
 * request gets its 401 without the handler running.
 */
#include "pkg/middleware/metrics_auth.h"

#include <openssl/crypto.h>

#include <utility>

namespace pontrel::pkg::middleware {

namespace http = platform::http;

bool MetricsBearerAllowed(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kPrefix = "Bearer ";
  // An empty token refuses everything; otherwise the bare header "Bearer " would equal it. The
  // prefix match is case-sensitive, so "bearer " is refused.
  if (token.empty() || !authorization.starts_with(kPrefix)) return false;
  std::string_view given = authorization.substr(kPrefix.size());
  // Lengths are not secret; the bytes are compared without an early exit.
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

http::Middleware MetricsBearerAuth(std::string token) {
  return [token = std::move(token)](http::Handler next) -> http::Handler {
    // The handler keeps its own copy of the token, so it does not depend on the middleware object
    // living on.
    return [token, next = std::move(next)](http::Request& r,
                                           http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      if (MetricsBearerAllowed(r.headers.Get("Authorization"), token)) {
        co_await next(r, w);
        co_return;
      }
      w.header().Set("WWW-Authenticate", "Bearer");
      w.header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(401);
      w.Write(R"({"error":"unauthorized"})");
    };
  };
}

bool RegisterMetricsEndpoint(http::RouterGroup& router, const MetricsEndpointConfig& config) {
  if (!config.Handler) return false;
  auto warn = [&config](const std::string& text) {
    if (config.Warn) config.Warn(text);
  };
  http::Handler handler = config.Handler;
  if (!config.AuthToken.empty()) {
    // A configured token takes precedence: AllowUnauthenticated is not looked at when one is set.
    handler = http::Chain(std::move(handler), {MetricsBearerAuth(config.AuthToken)});
  } else if (!config.AllowUnauthenticated) {
    warn(config.Path +
         " endpoint disabled: set METRICS_AUTH_TOKEN to protect it with a bearer token, or "
         "METRICS_ALLOW_UNAUTHENTICATED=true to serve it without auth");
    return false;
  } else {
    warn("Serving " + config.Path +
         " without authentication (METRICS_ALLOW_UNAUTHENTICATED=true); ensure it is not "
         "reachable from untrusted networks");
  }
  // A failed mount is reported through Warn and the return value, leaving the caller to decide
  // whether to go on.
  Status mounted = router.GET(config.Path, std::move(handler));
  if (!mounted) {
    warn("failed to mount the metrics endpoint at " + config.Path + ": " +
         mounted.error().message());
    return false;
  }
  return true;
}

}  // namespace pontrel::pkg::middleware
