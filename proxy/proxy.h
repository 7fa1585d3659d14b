#pragma once
// Proxy: the gateway's request engine and its route table. One per
// process, shared by every request.
//
// It owns the proxy's state (core::State: the loaded LLMs and
// datasources, the clients, the hooks, the analysis queue), and Handler()
// builds the whole request chain: path clean-up, the streaming and CORS
// headers, dispatch by prefix to three routers, and every route as the
// list of stages it runs, in order (core::RunStages), the credential check
// first. proxy.cpp is the one file that knows every route.
//
// Configuration (hooks) happens before serving; lookups and Reload are
// safe from any thread at any time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "proxy/core/auth_hooks.h"
#include "proxy/core/config.h"
#include "proxy/core/response_hooks.h"
#include "proxy/core/state.h"

namespace pontrel::services {
class ServiceInterface;
class BudgetServiceInterface;
}  // namespace pontrel::services

namespace pontrel::proxy {

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // Nothing is loaded: call Reload before serving.
  static std::shared_ptr<Proxy> New(std::shared_ptr<services::ServiceInterface> gateway_service,
                                    std::shared_ptr<services::BudgetServiceInterface> budgets,
                                    core::Config config);
  ~Proxy();

  // Loads the active LLMs and datasources and swaps them in (see
  // core::State::Reload).
  Status Reload() { return state_->Reload(); }

  // The whole request chain; every chain sees later reloads.
  platform::http::Handler Handler();

  // "/v1" style base path of the unified router; empty when it is off.
  std::string UnifiedRouterBasePath() const;

  // The state every route reads.
  core::State& state() const { return *state_; }

  std::shared_ptr<const core::LoadedLLM> GetLLM(std::string_view slug) const {
    return state_->GetLLM(slug);
  }
  const core::Config& config() const { return state_->config(); }
  const std::string& failover_token() const { return state_->failover_token(); }
  int64_t analyzers_running() const { return state_->analyzers_running(); }
  void GoAnalyze(std::function<void()> job) { state_->GoAnalyze(std::move(job)); }
  bool WaitForAnalyzers(std::chrono::milliseconds limit) const {
    return state_->WaitForAnalyzers(limit);
  }

  // Before serving only.
  void AddResponseHook(std::shared_ptr<core::ResponseHook> hook) {
    state_->AddResponseHook(std::move(hook));
  }
  bool HasResponseHooks() const { return state_->HasResponseHooks(); }
  void SetAuthHooks(core::AuthHooks hooks);
  void SetPostAuthCallback(core::PostAuthHook hook);

 private:
  Proxy(std::shared_ptr<services::ServiceInterface> gateway_service,
        std::shared_ptr<services::BudgetServiceInterface> budgets, core::Config config);

  std::shared_ptr<core::State> state_;
};

}  // namespace pontrel::proxy
