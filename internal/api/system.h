#pragma once
// The system information answer and the token validation endpoint.

#include <functional>
#include <memory>

#include "internal/api/health.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace pontrel::internal::services {
class AuthProvider;
class ServiceContainer;
}

namespace pontrel::internal::api {

// 200 {"data": {service, version, build_hash, build_time, status, stats}};
// the statistics are read per request.
platform::http::Handler GetSystemInfo(services::ServiceContainer& services, const BuildInfo& build);

// POST {"token": "..."}: 200 with the token's app, scopes and expiry, 401
// when it is refused, 400 for a body without a token, 500 when the store
// fails. Needs no token of its own: the caller proves possession.
platform::http::Handler ValidateTokenEndpoint(std::shared_ptr<services::AuthProvider> provider);

// POST: reloads the proxy's LLMs and datasources through `reload` (on the
// blocking pool). 503 when there is no proxy, 500 with the error text when
// the reload fails, else 200 with a message.
platform::http::Handler ReloadConfiguration(std::function<Status()> reload);

}  // namespace pontrel::internal::api
