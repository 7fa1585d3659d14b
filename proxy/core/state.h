#pragma once
// State: what the proxy keeps between requests. One per process, shared by
// every request and every route.
//
// It holds the LLMs and datasources loaded from the gateway services (by
// slug and by ID), replaced whole by Reload; a request that looked a record
// up keeps it valid for as long as it holds the pointer, whatever reloads
// happen meanwhile. Beside them: the settings, the failover token of the
// loopback hops, the clients of upstream and loopback calls, the response
// hooks, the cache of API tokens let in lately and the queue of analyses
// that run after the answer.
//
// Hooks are added before serving; lookups, Reload and GoAnalyze are safe
// from any thread at any time. The route handlers are free functions over
// a State (proxy/routes, proxy/bedrock); the route table (proxy/proxy.h)
// owns it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "models/records.h"
#include "pkg/modelmatch/modelmatch.h"
#include "platform/base/error.h"
#include "proxy/core/auth_hooks.h"
#include "proxy/core/config.h"
#include "proxy/core/credential_cache.h"
#include "proxy/core/model_extractors.h"
#include "proxy/core/response_hooks.h"

namespace pontrel::platform::http {
class Client;
}
namespace pontrel::services {
class ServiceInterface;
class BudgetServiceInterface;
}  // namespace pontrel::services
namespace pontrel::proxy::mcp_tools {
class ToolServers;
}

namespace pontrel::proxy::core {

class AnalysisQueue;

// An LLM as the proxy keeps it: the record and what is compiled from it
// once per load.
struct LoadedLLM {
  models::LLM llm;
  std::string slug;
  pkg::modelmatch::AllowList allowed_models;
  // The model extractor of its vendor; null when the vendor has none.
  const ModelNameExtractor* model_extractor = nullptr;
};

class State : public std::enable_shared_from_this<State> {
 public:
  // Nothing is loaded: call Reload before serving.
  static std::shared_ptr<State> New(std::shared_ptr<services::ServiceInterface> gateway_service,
                                    std::shared_ptr<services::BudgetServiceInterface> budgets,
                                    Config config);
  ~State();

  // Loads the active LLMs and datasources and swaps them in; the tokens
  // let in before are looked up afresh. On failure ("failed to get LLMs:
  // ...", "failed to get datasources: ...") the loaded ones stay. Blocks on
  // the database.
  Status Reload();

  // What one load brought: every LLM and datasource, as Reload swapped
  // them in. A holder reads it without locks, whatever reloads follow.
  struct Maps {
    std::unordered_map<std::string, std::shared_ptr<const LoadedLLM>> llms;
    std::unordered_map<uint64_t, std::shared_ptr<const LoadedLLM>> llms_by_id;
    std::unordered_map<std::string, std::shared_ptr<const models::Datasource>> datasources;
  };
  std::shared_ptr<const Maps> Snapshot() const;

  std::shared_ptr<const LoadedLLM> GetLLM(std::string_view slug) const;
  std::shared_ptr<const LoadedLLM> GetLLMByID(uint64_t id) const;
  std::shared_ptr<const models::Datasource> GetDatasource(std::string_view slug) const;

  // Before serving only.
  void AddResponseHook(std::shared_ptr<ResponseHook> hook);
  bool HasResponseHooks() const;
  ResponseHookManager& GetResponseHookManager() { return *hooks_; }
  // For work that outlives the request (the end-of-stream hooks).
  const std::shared_ptr<DefaultResponseHookManager>& response_hooks() const { return hooks_; }

  const Config& config() const { return config_; }
  const std::string& failover_token() const { return failover_token_; }
  services::ServiceInterface& gateway_service() const { return *gateway_service_; }
  const std::shared_ptr<services::ServiceInterface>& gateway_service_ptr() const {
    return gateway_service_;
  }
  services::BudgetServiceInterface& budgets() const { return *budgets_; }
  // The plugins' authentication hooks, replaced whole; a request reads
  // them once. Never null (no hooks at first).
  void SetAuthHooks(AuthHooks hooks);
  std::shared_ptr<const AuthHooks> auth_hooks() const { return auth_hooks_.load(); }

  // API tokens let in lately; Reload empties it.
  CredentialCache& credential_cache() const { return *credential_cache_; }
  // The client of every upstream call: connections guarded by the upstream
  // address guard, pooled for the process.
  platform::http::Client& upstream_client() const { return *upstream_client_; }
  const std::shared_ptr<platform::http::Client>& upstream_client_ptr() const {
    return upstream_client_;
  }
  // The client of every loopback call of the chat route; made on first use,
  // once, however many calls race for it.
  std::shared_ptr<platform::http::Client> SharedLoopbackTransport();

  // The MCP servers of the tools (proxy/mcp_tools), set once by the route
  // table before serving; null until then.
  void SetToolServers(std::shared_ptr<mcp_tools::ToolServers> servers) {
    tool_servers_ = std::move(servers);
  }
  mcp_tools::ToolServers* tool_servers() const { return tool_servers_.get(); }

  // Runs `job` after the answer, off the I/O threads and off the blocking
  // pool's queue while the analysis queue has room; counted in
  // analyzers_running().
  void GoAnalyze(std::function<void()> job);
  // Analyses started and not finished yet.
  int64_t analyzers_running() const { return analyzers_->load(); }
  // Waits until no analysis is running or `limit` passed; true when none
  // is left. For shutdown, so the last answers still reach the analytics.
  bool WaitForAnalyzers(std::chrono::milliseconds limit) const;

 private:
  State(std::shared_ptr<services::ServiceInterface> gateway_service,
        std::shared_ptr<services::BudgetServiceInterface> budgets, Config config);

  std::shared_ptr<services::ServiceInterface> gateway_service_;
  std::shared_ptr<services::BudgetServiceInterface> budgets_;
  Config config_;
  std::string failover_token_;
  std::unique_ptr<CredentialCache> credential_cache_;
  std::shared_ptr<DefaultResponseHookManager> hooks_;
  std::atomic<std::shared_ptr<const AuthHooks>> auth_hooks_{std::make_shared<const AuthHooks>()};
  std::shared_ptr<platform::http::Client> upstream_client_;
  std::shared_ptr<std::atomic<int64_t>> analyzers_ = std::make_shared<std::atomic<int64_t>>(0);
  std::once_flag loopback_once_;
  std::shared_ptr<platform::http::Client> loopback_transport_;  // set once under loopback_once_

  std::shared_ptr<mcp_tools::ToolServers> tool_servers_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Maps> maps_;  // guarded by mu_
  // Last: destroyed first; its workers finish what is queued.
  std::unique_ptr<AnalysisQueue> analyses_;
};

}  // namespace pontrel::proxy::core
