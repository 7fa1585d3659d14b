#pragma once
// The gateway facade: the LLM proxy as the server sees it. The server
// builds the proxy only through NewWithAnalytics, loads it, gives it its
// hooks and mounts Handler() under the proxy's path prefixes.

#include <chrono>
#include <memory>
#include <string>

#include "analytics/analytics.h"
#include "platform/base/error.h"
#include "platform/http/body_policy.h"
#include "platform/http/handler.h"
#include "proxy/core/auth_hooks.h"
#include "proxy/core/response_hooks.h"

namespace pontrel::services {
class ServiceInterface;
class BudgetServiceInterface;
}  // namespace pontrel::services

namespace pontrel::pkg::aigateway {

struct Config {
  int Port = 8080;
  bool TLSEnabled = false;
  std::chrono::nanoseconds LLMTimeout{0};
  std::string UnifiedRouterBasePath;
  bool DisableUnifiedRouter = false;
  // Largest request body of the /llm routes; zero or less means 10 MiB.
  int64_t MaxRequestBodyBytes = 0;
  // How long an API token let in is let in again without a lookup; zero
  // looks it up every time.
  std::chrono::milliseconds CredentialCacheTTL{5'000};
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual void AddResponseHook(std::shared_ptr<proxy::core::ResponseHook> hook) = 0;
  // The proxy's request chain; safe to call any number of times.
  virtual platform::http::Handler Handler() = 0;
  // The chain's body limits, applied by the server at the headers.
  virtual platform::http::BodyPolicyFn BodyPolicy() const = 0;
  // Loads the active LLMs and datasources; on failure the loaded ones stay.
  virtual Status Reload() = 0;
  virtual void SetAuthHooks(proxy::core::AuthHooks hooks) = 0;
  virtual void SetPostAuthCallback(proxy::core::PostAuthHook hook) = 0;
  // Serves the proxy alone on ":<Port>" until Stop; loads first ("failed
  // to load resources: ...").
  virtual Status Start() = 0;
  virtual Status Stop(std::chrono::milliseconds deadline) = 0;
  virtual std::string UnifiedRouterBasePath() const = 0;
  // Waits (at most `limit`) for the analyses of answered requests to end;
  // false when some were still running.
  virtual bool WaitForAnalyses(std::chrono::milliseconds limit) = 0;
};

// Installs `analytics` (when given) as the process-wide analytics handler
// and builds the proxy; nothing is loaded yet.
std::shared_ptr<Gateway> NewWithAnalytics(
    std::shared_ptr<services::ServiceInterface> gateway_service,
    std::shared_ptr<services::BudgetServiceInterface> budgets,
    std::shared_ptr<analytics::AnalyticsHandler> analytics, Config config);

}  // namespace pontrel::pkg::aigateway
