#pragma once
// The gateway service: which LLMs exist, which app a request belongs to, and
// whether a presented API token is valid, answered from the gateway's own
// database. No cache: every call reads afresh, so a change to a row is seen
// by the next call.
//
// Every call blocks on the database (run it on the blocking pool). Safe for
// concurrent use. Error texts are part of the API (the adapter and the
// management API match on them); "not found" errors keep the
// object-relational mapper's not-found kind as their cause where there is one.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/repository.h"
#include "internal/database/rows.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::internal::services {

// The answer of a successful token validation; owned by the caller.
struct TokenValidationResult {
  uint64_t TokenID = 0;
  std::string TokenName;
  uint64_t AppID = 0;
  // The end of the token's validity; absent when it does not expire.
  std::optional<database::Time> ExpiresAt;
  // The token's app row as loaded with the token; absent when the row is
  // missing or deleted.
  std::optional<database::App> App;
};

// The contract of every gateway service (database, edge).
class GatewayServiceInterface {
 public:
  virtual ~GatewayServiceInterface() = default;

  // Active LLMs with their filters, each LLM's filters in link order.
  // "failed to get active LLMs: %w".
  virtual Result<std::vector<database::LLM>> GetActiveLLMs() = 0;
  // The credential's app row, without links. "credential not found",
  // "failed to get credential: %w", "app not found for credential",
  // "app is inactive".
  virtual Result<database::App> GetAppByCredentialID(uint64_t credential_id) = 0;
  // The app with its LLMs, tools (with filters) and datasources, active or
  // not. "app not found", "failed to get app: %w".
  virtual Result<database::App> GetAppByID(uint64_t app_id) = 0;
  // Always "credential authentication not supported - use token
  // authentication".
  virtual Status GetCredentialBySecret(std::string_view secret) = 0;
  // The active LLM with that slug, its apps and filters loaded.
  // "LLM not found: %s", "failed to get LLM by slug: %w".
  virtual Result<database::LLM> GetLLMBySlug(std::string_view slug) = 0;
  // Waits for running LLM reads; reloads nothing.
  virtual void Reload() = 0;
  // "invalid or expired token", "token expired", "app is inactive",
  // "token validation failed: %w".
  virtual Result<TokenValidationResult> ValidateAPIToken(std::string_view token) = 0;
  // "LLM not found: %s", "app %d does not have access to LLM %s",
  // "failed to check app access: %w".
  virtual Status ValidateAppAccess(uint64_t app_id, std::string_view llm_slug) = 0;

  // The token's app with its LLMs, tools (with filters) and datasources.
  // Every kind of gateway service has it; the meaning of the id is the
  // kind's (a token row id here, an app id on an edge).
  virtual Result<database::App> GetAppByTokenID(uint64_t token_id) = 0;
};

struct LLMStats {
  int64_t request_count = 0;
  int64_t total_tokens = 0;
  double total_cost = 0;  // ten-thousandths of the currency unit
};

class DatabaseGatewayService : public GatewayServiceInterface {
 public:
  DatabaseGatewayService(std::shared_ptr<platform::sql::Database> db, database::Repository repo);

  Result<std::vector<database::LLM>> GetActiveLLMs() override;
  Result<database::App> GetAppByCredentialID(uint64_t credential_id) override;
  Result<database::App> GetAppByID(uint64_t app_id) override;
  Status GetCredentialBySecret(std::string_view secret) override;
  Result<database::LLM> GetLLMBySlug(std::string_view slug) override;
  void Reload() override;
  Result<TokenValidationResult> ValidateAPIToken(std::string_view token) override;
  Status ValidateAppAccess(uint64_t app_id, std::string_view llm_slug) override;
  // "token not found", "failed to get token: %w", "app not found for
  // token", "app is inactive". Does not look at the expiry.
  Result<database::App> GetAppByTokenID(uint64_t token_id) override;

  // Request count, token and cost sums over the LLM's analytics events.
  // "failed to get request count: %w", "failed to get total tokens: %w",
  // "failed to get total cost: %w".
  Result<LLMStats> GetLLMStats(uint64_t llm_id);

 private:
  std::shared_ptr<platform::sql::Database> db_;
  database::Repository repo_;
  // Read by the LLM lookups for their whole call; Reload takes it
  // exclusively to wait for them.
  std::shared_mutex mu_;
};

std::shared_ptr<DatabaseGatewayService> NewDatabaseGatewayService(
    std::shared_ptr<platform::sql::Database> db, database::Repository repo);

// Loads into each LLM its filters in the order of their links
// (llm_filters.order_index, then filter id); every linked live filter,
// active or not.
Status LoadLLMFiltersInOrder(platform::sql::Executor& db, std::span<database::LLM> llms);

// Loads into the app its LLMs (filters in link order), its tools (with their
// filters) and its datasources.
Status LoadAppLinks(platform::sql::Executor& db, database::App& app);

}  // namespace pontrel::internal::services
