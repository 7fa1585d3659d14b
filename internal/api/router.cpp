/*
 * Builds the gateway's HTTP engine and wraps its handlers in crash recovery. SetupRouter checks
 * its required parts, sets the body limit, installs recovery and then the request IDs, and
 * registers open routes, guarded management routes, mounts and the optional API description in
 * that order. The first registration that fails ends the setup and its error is returned, so the
 * caller gets a complete engine or none.
 */
#include "internal/api/router.h"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <iostream>

#include "internal/api/envelope.h"
#include "internal/api/handlers/handlers.h"
#include "internal/api/reload.h"
#include "internal/api/request_id.h"
#include "internal/api/system.h"
#include "internal/auth/middleware.h"
#include "internal/services/service_container.h"
#include "logger/logger.h"
#include "platform/json/writer.h"

namespace pontrel::internal::api {
namespace {

namespace http = platform::http;

http::Handler SwaggerHandler() {
  return [](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    std::string body = "{\"basePath\":\"/api/v1\",\"host\":";
    // The host comes from the request, so it is appended as an escaped JSON string; the rest of
    // the document is fixed text joined around it.
    platform::json::AppendString(body, r.host);
    body +=
        R"(,"info":{"description":"AI/LLM pontrel management API","title":"Pontrel API","version":"1.0.0"})"
        R"(,"message":"Full Swagger documentation will be implemented")"
        R"(,"paths":{"/api/v1/llms":{"get":{"responses":{"200":{"description":"List of LLMs"}},"summary":"List LLMs"})"
        R"(,"post":{"responses":{"201":{"description":"LLM created"}},"summary":"Create LLM"}})"
        R"(,"/health":{"get":{"responses":{"200":{"description":"Service is healthy"}},"summary":"Health check"}}})"
        R"(,"schemes":["http","https"],"swagger":"2.0"})";
    WriteJSON(w, 200, body);
    co_return;
  };
}

}  // namespace

// Awaits the wrapped handler and sorts what escapes from it into cancellations, which are
// rethrown, and crashes, which are reported on stderr and answered 500.
http::Middleware Recovery() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      // C++ does not allow co_await inside a catch block, and the cancellation state below must be
      // awaited, so the exception is kept here and examined after the block.
      std::exception_ptr failure;
      try {
        co_await next(r, w);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) co_return;
      std::string what = "unknown exception";
      bool canceled = false;
      // Rethrowing is the way to reach the type behind an exception_ptr. The more derived
      // system_error must be caught before std::exception, or its error code would be lost;
      // something thrown that is no std::exception keeps the default text.
      try {
        std::rethrow_exception(failure);
      } catch (const boost::system::system_error& e) {
        what = e.what();
        canceled = e.code() == boost::asio::error::operation_aborted;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      // A wait cut because the client left or the write deadline passed:
      // the server ends the request as the cut requires.
      if (canceled || (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                          boost::asio::cancellation_type::none) {
        logger::Debug().Str("method", r.method).Str("path", r.path).Str("error", what).Msg(
            "request canceled");
        std::rethrow_exception(failure);
      }
      std::cerr << "panic recovered: " << what << " (" << r.method << " " << r.path << ")\n";
      // Once the handler has begun its answer the status can no longer change, so what was written
      // stays as it is.
      if (!w.written()) w.WriteHeader(500);
    };
  };
}

Result<std::shared_ptr<const http::Engine>> SetupRouter(const RouterConfig& config) {
  if (config.Services == nullptr || config.AuthProvider == nullptr) {
    return std::unexpected(Error("router needs the service container and the auth provider"));
  }
  // The default is 10 * 1024 * 1024 = 10485760 bytes. A limit of 0 or -1 selects it too, so no
  // setting turns the limit off, and the cast to unsigned below never sees a negative number.
  const int64_t max_body = config.MaxRequestBodyBytes > 0 ? config.MaxRequestBodyBytes : 10485760;
  http::EngineOptions engine_options;
  engine_options.body = {
      .max_bytes = static_cast<uint64_t>(max_body),
      .too_large = [max_body](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        WriteError(w, 413, "Request Entity Too Large",
                   "request body exceeds the " + std::to_string(max_body) + " byte limit");
        co_return;
      }};
  auto engine = std::make_shared<http::Engine>(engine_options);
  engine->Use(Recovery());
  engine->Use(RequestIDMiddleware());

  services::ServiceContainer& services = *config.Services;
  if (Status s = engine->GET("/health", HealthCheck()); !s) return std::unexpected(s.error());
  if (Status s = engine->GET("/ready", ReadinessCheck(services)); !s) return std::unexpected(s.error());
  if (Status s = engine->GET("/health/detailed", GetDetailedHealthStatus(services)); !s) {
    return std::unexpected(s.error());
  }
  if (Status s = engine->GET("/", RootInfo(config.Build)); !s) return std::unexpected(s.error());
  if (Status s = engine->POST("/api/v1/auth/validate", ValidateTokenEndpoint(config.AuthProvider)); !s) {
    return std::unexpected(s.error());
  }

  // The order of the two guards matters: RequireScopes reads the result that RequireAuth stores in
  // the request, and run first it would answer 401 to everyone.
  http::RouterGroup admin = engine->Group(
      "/api/v1", {auth::RequireAuth(config.AuthProvider), auth::RequireScopes({"admin"})});
  if (Status s = admin.GET("/system/info", GetSystemInfo(services, config.Build)); !s) {
    return std::unexpected(s.error());
  }
  if (Status s = admin.POST("/system/reload", ReloadConfiguration(config.ReloadGateway)); !s) {
    return std::unexpected(s.error());
  }
  if (Status s = handlers::RegisterManagementRoutes(admin, services); !s) {
    return std::unexpected(s.error());
  }
  if (config.ReloadCoordinator != nullptr) {
    if (Status s = RegisterReloadRoutes(admin, config.ReloadCoordinator, services.DB); !s) {
      return std::unexpected(s.error());
    }
  }

  for (const auto& mount : config.Mounts) {
    if (Status s = mount(*engine); !s) return std::unexpected(s.error());
  }
  if (config.EnableSwagger) {
    if (Status s = engine->GET("/swagger/*any", SwaggerHandler()); !s) return std::unexpected(s.error());
  }
  // The engine is handed out as const, so routes can be added only in here, through the mounts at
  // the latest.
  return std::shared_ptr<const http::Engine>(std::move(engine));
}

}  // namespace pontrel::internal::api
