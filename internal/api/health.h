#pragma once
// The open endpoints every deployment serves: liveness, readiness, the
// detailed health report and the root information answer. Readiness and the
// report are computed afresh per request, on the blocking pool (they ping
// the database).

#include <string>

#include "platform/http/handler.h"

namespace pontrel::internal::services {
class ServiceContainer;
}

namespace pontrel::internal::api {

struct BuildInfo {
  std::string Version;
  std::string BuildHash;
  std::string BuildTime;
};

// 200 {"status":"ok","service":"pontrel"}; touches nothing.
platform::http::Handler HealthCheck();
// 200 "ready" or 503 "not ready" with the container's health failure, and
// the plugin health summary either way.
platform::http::Handler ReadinessCheck(services::ServiceContainer& services);
// 200, or 503 when the container's health fails; a failing "SELECT 1" on
// its own shows only in the "database" member.
platform::http::Handler GetDetailedHealthStatus(services::ServiceContainer& services);
// The service name, the build identity and "running".
platform::http::Handler RootInfo(const BuildInfo& build);

}  // namespace pontrel::internal::api
