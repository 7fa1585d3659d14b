#pragma once
// What the proxy's test suites share: the gateway's stored configuration
// as an in-memory service (one app, the LLMs, model prices, and an
// optional change counter so that the proxy may keep what it looked up;
// safe from any thread), one whole exchange with a server, budgets that can
// be switched to refusing, and an analytics handler that keeps what it is
// handed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "analytics/analytics.h"
#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/time/time.h"
#include "services/budget_service_interface.h"
#include "services/record_generation.h"
#include "services/service_interface.h"

namespace pontrel::proxy::testing {

inline Error RecordNotFound() { return Error("record not found", ErrorKind::kNotFound); }

class MemoryService : public services::ServiceInterface {
 public:
  std::vector<models::LLM> llms;  // guarded by mu_ once serving
  models::App app;                // guarded by mu_ once serving
  // By model name; a model without an entry costs `default_price`.
  std::map<std::string, models::ModelPrice> prices;
  models::ModelPrice default_price = [] {
    models::ModelPrice p;
    p.currency = "USD";
    return p;
  }();
  // Counted only when `count_changes`; then the proxy may keep the app.
  bool count_changes = false;
  services::RecordGeneration changes;
  std::atomic<int> token_lookups{0};

  Status AddUserToGroup(uint64_t, uint64_t) override { return {}; }
  Result<services::User> AuthenticateUser(std::string_view, std::string_view) override {
    return Fail(RecordNotFound());
  }
  Result<universalclient::Answer> CallToolOperation(uint64_t, std::string_view,
                                                    const services::ValuesMap&,
                                                    const services::PayloadMap*,
                                                    const services::ValuesMap&) override {
    return Fail(RecordNotFound());
  }
  Result<std::vector<models::Datasource>> GetActiveDatasources() override {
    return std::vector<models::Datasource>{};
  }
  Result<std::vector<models::LLM>> GetActiveLLMs() override {
    std::lock_guard lock(mu_);
    return llms;
  }
  Result<services::FilterPage> GetAllFilters(int, int, bool) override {
    return services::FilterPage{};
  }
  Result<models::App> GetAppByCredentialID(uint64_t id) override {
    std::lock_guard lock(mu_);
    if (id != app.credential_id) return Fail(RecordNotFound());
    return app;
  }
  Result<models::App> GetAppByID(uint64_t id) override {
    std::lock_guard lock(mu_);
    if (id != app.id) return Fail(RecordNotFound());
    return app;
  }
  Result<models::Credential> GetCredentialBySecret(std::string_view secret) override {
    token_lookups.fetch_add(1);
    std::lock_guard lock(mu_);
    if (secret != app.credential.secret) return Fail(RecordNotFound());
    return app.credential;
  }
  services::APITokenLookup LookUpAPIToken(std::string_view secret) override {
    services::APITokenLookup out = ServiceInterface::LookUpAPIToken(secret);
    std::lock_guard lock(mu_);
    out.expires_at = token_expires_at_;
    return out;
  }
  const services::RecordGeneration* Changes() const override {
    return count_changes ? &changes : nullptr;
  }
  // Changes the stored app, as the management side does, and counts it.
  void ChangeApp(const std::function<void(models::App&)>& change) {
    {
      std::lock_guard lock(mu_);
      change(app);
    }
    changes.Bump();
  }
  void SetTokenExpiry(std::optional<platform::time::Time> at) {
    std::lock_guard lock(mu_);
    token_expires_at_ = at;
  }
  Result<models::Datasource> GetDatasourceByID(uint64_t) override {
    return Fail(RecordNotFound());
  }
  Result<models::Filter> GetFilterByID(uint64_t) override { return Fail(RecordNotFound()); }
  Result<models::LLM> GetLLMByID(uint64_t id) override {
    std::lock_guard lock(mu_);
    for (const models::LLM& l : llms) {
      if (l.id == id) return l;
    }
    return Fail(RecordNotFound());
  }
  Status GetLLMSettingsByID(uint64_t) override { return Fail(RecordNotFound()); }
  models::ModelPrice GetModelPriceByModelNameAndVendor(std::string_view model,
                                                       std::string_view vendor) override {
    std::lock_guard lock(mu_);
    auto it = prices.find(std::string(model));
    if (it != prices.end() && it->second.vendor == vendor) return it->second;
    return default_price;
  }
  Result<models::OAuthClient> GetOAuthClient(std::string_view) override {
    return Fail(RecordNotFound());
  }
  Result<models::Tool> GetToolByID(uint64_t) override { return Fail(RecordNotFound()); }
  Result<models::Tool> GetToolBySlug(std::string_view) override { return Fail(RecordNotFound()); }
  Result<services::User> GetUserByAPIKey(std::string_view) override {
    return Fail(RecordNotFound());
  }
  Result<services::User> GetUserByEmail(std::string_view) override {
    return Fail(RecordNotFound());
  }
  Result<services::User> GetUserByID(uint64_t, const std::vector<std::string>&) override {
    return Fail(RecordNotFound());
  }
  Result<models::AccessToken> GetValidAccessTokenByToken(std::string_view) override {
    return Fail(RecordNotFound());
  }

 private:
  std::mutex mu_;
  std::optional<platform::time::Time> token_expires_at_;  // guarded by mu_
};

// The active app the suites serve: ID 7, credential 70 holding `secret`,
// linked to no LLM yet.
inline models::App ActiveApp(std::string_view secret, std::string name = "test app") {
  models::App app;
  app.id = 7;
  app.name = std::move(name);
  app.is_active = true;
  app.credential_id = 70;
  app.credential =
      models::Credential{.id = 70, .key_id = "k", .secret = std::string(secret), .active = true};
  return app;
}

// An answer as the client saw it.
struct Answer {
  int status = 0;
  platform::http::Headers headers;
  std::string body;
  std::string error;  // set when the answer broke off
};

// Sends `req` through `client` and reads the whole answer, on a loop of
// its own.
inline Answer Exchange(platform::http::Client& client, platform::http::ClientRequest req) {
  namespace asio = boost::asio;
  Answer out;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto opened = co_await client.Open(std::move(req));
        if (!opened) {
          out.error = opened.error().message();
          co_return;
        }
        out.status = (*opened)->status();
        out.headers = (*opened)->headers();
        while (true) {
          auto piece = co_await (*opened)->Next();
          if (!piece) {
            out.error = piece.error().message();
            co_return;
          }
          if (piece->empty()) break;
          out.body.append(*piece);
        }
      },
      asio::detached);
  ctx.run();
  return out;
}

// Budgets that let every app spend until `exceeded`; counts the analyses.
class CountingBudgets : public services::BudgetServiceInterface {
 public:
  std::atomic<bool> exceeded{false};
  std::atomic<int> analyzed{0};
  Result<services::BudgetStatus> CheckBudget(const models::App&, const models::LLM*) override {
    if (exceeded) return Fail("budget exceeded: monthly budget of 10 reached");
    return services::BudgetStatus{};
  }
  void AnalyzeBudgetUsage(const models::App&, const models::LLM*) override { ++analyzed; }
};

// Keeps the proxy logs and chat records it is handed.
class RecordingAnalytics : public analytics::AnalyticsHandler {
 public:
  void RecordChatLogEntry(const analytics::RecordContext&, const models::LLMChatLogEntry&) override {}
  void RecordChatRecord(const analytics::RecordContext&, const models::LLMChatRecord& r) override {
    std::lock_guard lock(mu_);
    chat_records_.push_back(r);
    cv_.notify_all();
  }
  void RecordChatRecordsBatch(const analytics::RecordContext&,
                              std::vector<models::LLMChatRecord>) override {}
  void RecordComplianceEvents(const analytics::RecordContext&,
                              const std::vector<models::ComplianceEvent>&) override {}
  void RecordProxyLog(const analytics::RecordContext&, const models::ProxyLog& log) override {
    std::lock_guard lock(mu_);
    proxy_logs_.push_back(log);
    cv_.notify_all();
  }
  void RecordProxyLogsBatch(const analytics::RecordContext&, std::vector<models::ProxyLog>) override {}
  void RecordToolCall(const analytics::RecordContext&, std::string_view, platform::time::Time,
                      int64_t, uint64_t) override {}

  // Waits (up to 5 s) for at least `n` proxy logs.
  std::vector<models::ProxyLog> WaitForProxyLogs(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return proxy_logs_.size() >= n; });
    return proxy_logs_;
  }
  std::vector<models::ProxyLog> proxy_logs() {
    std::lock_guard lock(mu_);
    return proxy_logs_;
  }
  std::vector<models::LLMChatRecord> chat_records() {
    std::lock_guard lock(mu_);
    return chat_records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<models::ProxyLog> proxy_logs_;
  std::vector<models::LLMChatRecord> chat_records_;
};

}  // namespace pontrel::proxy::testing
