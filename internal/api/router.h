#pragma once
// SetupRouter: the route table of the gateway's one listener.
//
// Every request first passes crash recovery (an exception escaping a handler
// is logged and, when nothing was answered yet, answered 500 with an empty
// body; a cancelled request, whose client left or whose time ran out, is
// not a crash and is left to the server) and the request-ID middleware. Open routes: /health, /ready,
// /health/detailed, /, POST /api/v1/auth/validate and, when enabled,
// /swagger/*any. Everything else under /api/v1 is behind the admin guard
// (a valid token holding "admin" or "*"): the system information and the
// resource routes of internal/api/handlers (LLMs, apps, budgets, tokens,
// analytics, pricing, filters).
//
// Parts built elsewhere (the proxy, the model router, metrics, plugin
// endpoints) join through `Mounts`, called in order on the finished table;
// a path they do not take answers the engine's plain 404.
//
// Request bodies: every route that does not bring a body policy of its own
// (the proxy's prefixes do) takes at most `MaxRequestBodyBytes`; a larger
// body is refused before it is read, with 413 and the JSON error
// {"error":"Request Entity Too Large","message":"request body exceeds the
// <n> byte limit"}, after the route's middleware (authentication first).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/api/health.h"
#include "platform/base/error.h"
#include "platform/http/engine.h"

namespace pontrel::internal::services {
class AuthProvider;
class ReloadCoordinator;
class ServiceContainer;
}

namespace pontrel::internal::api {

struct RouterConfig {
  // Validates the management API's tokens. Required.
  std::shared_ptr<services::AuthProvider> AuthProvider;
  // Read by the handlers for the life of the router. Required.
  services::ServiceContainer* Services = nullptr;
  // Serve the placeholder API description under /swagger/.
  bool EnableSwagger = false;
  // Reported by / and by the system information.
  BuildInfo Build;
  // Reloads the proxy (POST /api/v1/system/reload); empty when the
  // gateway has no proxy, which that route then answers 503.
  std::function<Status()> ReloadGateway;
  // Body limit of the routes without a body policy of their own; zero or
  // less means 10 MiB.
  int64_t MaxRequestBodyBytes = 10485760;
  // A control instance's reload coordinator: with one, the namespace and
  // edge reload routes and the edge status routes exist (internal/api/
  // reload.h); without, they answer 404.
  std::shared_ptr<services::ReloadCoordinator> ReloadCoordinator;
  // Extra registrations on the engine, after the management routes.
  std::vector<std::function<Status(platform::http::Engine&)>> Mounts;
};

// Fails when a registration fails (a mount whose path collides with
// another route).
Result<std::shared_ptr<const platform::http::Engine>> SetupRouter(const RouterConfig& config);

// The crash-recovery middleware, first in every chain.
platform::http::Middleware Recovery();

}  // namespace pontrel::internal::api
