#pragma once
// Proxy: the gateway's request engine. One per process, shared by every
// request.
//
// It holds the LLMs and datasources loaded from the gateway services (by
// slug and by ID), replaced whole by Reload; a request that looked a record
// up keeps it valid for as long as it holds the pointer, whatever reloads
// happen meanwhile. Handler() builds the whole request chain: path
// clean-up, the streaming and CORS headers, dispatch by prefix to three
// routers, each behind the credential check, and the route table.
//
// Configuration (hooks) happens before serving; lookups and Reload are
// safe from any thread at any time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "pkg/modelmatch/modelmatch.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "proxy/auth_hooks.h"
#include "proxy/config.h"
#include "proxy/message_registry.h"
#include "proxy/model_validator.h"
#include "proxy/response_hooks.h"

namespace pontrel::platform::http {
class Client;
}
namespace pontrel::services {
class ServiceInterface;
class BudgetServiceInterface;
}  // namespace pontrel::services

namespace pontrel::proxy {

class AnalysisQueue;
class CredentialValidator;
namespace openai {
struct ChatCompletionRequest;
}

// An LLM as the proxy keeps it: the record and what is compiled from it
// once per load.
struct LoadedLLM {
  models::LLM llm;
  std::string slug;
  pkg::modelmatch::AllowList allowed_models;
  // The model extractor of its vendor; null when the vendor has none.
  const ModelNameExtractor* model_extractor = nullptr;
};

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // Nothing is loaded: call Reload before serving.
  static std::shared_ptr<Proxy> New(std::shared_ptr<services::ServiceInterface> gateway_service,
                                    std::shared_ptr<services::BudgetServiceInterface> budgets,
                                    Config config);
  ~Proxy();

  // Loads the active LLMs and datasources and swaps them in. On failure
  // ("failed to get LLMs: ...", "failed to get datasources: ...") the
  // loaded ones stay. Blocks on the database.
  Status Reload();

  // The whole request chain; every chain sees later reloads.
  platform::http::Handler Handler();

  // "/v1" style base path of the unified router; empty when it is off.
  std::string UnifiedRouterBasePath() const;

  std::shared_ptr<const LoadedLLM> GetLLM(std::string_view slug) const;
  std::shared_ptr<const LoadedLLM> GetLLMByID(uint64_t id) const;
  std::shared_ptr<const models::Datasource> GetDatasource(std::string_view slug) const;

  // Before serving only.
  void AddResponseHook(std::shared_ptr<ResponseHook> hook);
  bool HasResponseHooks() const;
  ResponseHookManager& GetResponseHookManager() { return *hooks_; }
  void SetAuthHooks(AuthHooks hooks);
  void SetPostAuthCallback(PostAuthHook hook);
  void AddFilter(models::Filter filter);

  const Config& config() const { return config_; }
  const std::string& failover_token() const { return failover_token_; }
  services::ServiceInterface& gateway_service() const { return *gateway_service_; }
  const std::shared_ptr<services::ServiceInterface>& gateway_service_ptr() const {
    return gateway_service_;
  }
  services::BudgetServiceInterface& budgets() const { return *budgets_; }
  const MessageExtractorRegistry& extractors() const { return extractors_; }
  const MessageReconstructorRegistry& reconstructors() const { return reconstructors_; }
  // The client of every upstream call: connections guarded by the upstream
  // address guard, pooled for the process.
  platform::http::Client& upstream_client() const { return *upstream_client_; }
  // Analyses started and not finished yet.
  int64_t analyzers_running() const { return analyzers_->load(); }

  // Runs `job` after the answer, off the I/O threads and off the blocking
  // pool's queue while the analysis queue has room; counted in
  // analyzers_running().
  void GoAnalyze(std::function<void()> job);
  // Waits until no analysis is running or `limit` passed; true when none
  // is left. For shutdown, so the last answers still reach the analytics.
  bool WaitForAnalyzers(std::chrono::milliseconds limit) const;

  // The route handlers; public so that the other request paths of the
  // gateway (the unified router, the model router) can reach them.
  boost::asio::awaitable<void> HandleLLMRequest(platform::http::Request& r,
                                                platform::http::ResponseWriter& w);
  boost::asio::awaitable<void> HandleStreamingLLMRequest(platform::http::Request& r,
                                                         platform::http::ResponseWriter& w);
  boost::asio::awaitable<void> HandleUnifiedLLMRequest(platform::http::Request& r,
                                                       platform::http::ResponseWriter& w);
  // GET "<unified base>/models": the "<route slug>/<model>" names the
  // caller's app can send to the unified router, from the LLMs it is
  // linked to directly (proxy/unified_router.cpp).
  boost::asio::awaitable<void> HandleUnifiedListModels(platform::http::Request& r,
                                                       platform::http::ResponseWriter& w);

  // The OpenAI-compatible routes: chat completions with failover (whole
  // or streamed) and the legacy text completion.
  boost::asio::awaitable<void> CreateChatCompletionHandler(platform::http::Request& r,
                                                           platform::http::ResponseWriter& w);
  boost::asio::awaitable<void> CreateCompletionHandler(platform::http::Request& r,
                                                       platform::http::ResponseWriter& w);

  // The client of every loopback call of the chat route; made on first use,
  // once, however many calls race for it.
  std::shared_ptr<platform::http::Client> SharedLoopbackTransport();

  // Route middleware of the pass-through routes.
  platform::http::Handler ModelValidationMiddleware(platform::http::Handler next);
  platform::http::Handler StreamDetectionMiddleware(platform::http::Handler next);

 private:
  struct Maps {
    std::unordered_map<std::string, std::shared_ptr<const LoadedLLM>> llms;
    std::unordered_map<uint64_t, std::shared_ptr<const LoadedLLM>> llms_by_id;
    std::unordered_map<std::string, std::shared_ptr<const models::Datasource>> datasources;
  };

  Proxy(std::shared_ptr<services::ServiceInterface> gateway_service,
        std::shared_ptr<services::BudgetServiceInterface> budgets, Config config);
  std::shared_ptr<const Maps> Snapshot() const;
  // The streamed chat completion, after the checks of the chat route.
  boost::asio::awaitable<void> HandleChatCompletionStream(
      platform::http::Request& r, platform::http::ResponseWriter& w,
      std::shared_ptr<const LoadedLLM> llm, const openai::ChatCompletionRequest& request);

  std::shared_ptr<services::ServiceInterface> gateway_service_;
  std::shared_ptr<services::BudgetServiceInterface> budgets_;
  Config config_;
  std::string failover_token_;
  std::unique_ptr<CredentialValidator> credentials_;
  MessageExtractorRegistry extractors_;
  MessageReconstructorRegistry reconstructors_;
  std::shared_ptr<DefaultResponseHookManager> hooks_;
  std::shared_ptr<platform::http::Client> upstream_client_;
  std::shared_ptr<std::atomic<int64_t>> analyzers_ = std::make_shared<std::atomic<int64_t>>(0);
  std::once_flag loopback_once_;
  std::shared_ptr<platform::http::Client> loopback_transport_;  // set once under loopback_once_

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Maps> maps_;     // guarded by mu_
  std::vector<models::Filter> filters_;  // guarded by mu_
  // Last: destroyed first; its workers finish what is queued.
  std::unique_ptr<AnalysisQueue> analyses_;
};

}  // namespace pontrel::proxy
