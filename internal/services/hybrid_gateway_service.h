#pragma once
// HybridGatewayService: the gateway service of an edge. Every lookup reads
// the edge's local database like DatabaseGatewayService, except API-token
// validation: a token is validated at the control side (through the edge
// client) and a positive answer is kept for EDGE_TOKEN_CACHE_TTL in a cache
// keyed by the token's SHA-256 (the token itself is never kept). Failures
// and rejections are never cached. When the answer carries the token's app,
// the app and its links are written to the local database first.
//
// While the control side cannot be reached, only tokens with a fresh cache
// entry work; validation fails fast (the edge client's calls carry a
// deadline) and is never retried here.
//
// Thread-safe. The clean-up thread runs from construction (cache enabled)
// until Stop or destruction.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/config/config.h"
#include "internal/services/database_gateway_service.h"

namespace pontrel {
class TokenValidationResponse;
}

namespace pontrel::services {
class RecordGeneration;
}

namespace pontrel::internal::services {

// What the hybrid service needs of the edge client.
class EdgeTokenValidator {
 public:
  virtual ~EdgeTokenValidator() = default;
  // The control side's answer, valid or not; an error when it could not be
  // asked.
  virtual Result<::pontrel::TokenValidationResponse> ValidateTokenOnDemand(std::string_view token) = 0;
};

struct HybridGatewayOptions {
  std::string edge_namespace;
  bool cache_enabled = true;
  std::chrono::nanoseconds cache_ttl = std::chrono::minutes(5);
  // At or above this many entries the oldest goes first; 0 or less keeps
  // at most one.
  int64_t cache_max_size = 1000;
  // Must be positive when the cache is enabled (NewHybridGatewayService).
  std::chrono::nanoseconds cleanup_interval = std::chrono::minutes(1);
  // Bumped after a pulled app is stored; null bumps nothing.
  std::shared_ptr<pontrel::services::RecordGeneration> changes;
  // The current time; null reads the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class HybridGatewayService : public DatabaseGatewayService {
 public:
  HybridGatewayService(std::shared_ptr<platform::sql::Database> db, database::Repository repo,
                       HybridGatewayOptions options);
  ~HybridGatewayService() override;

  // Before any request; not locked.
  void SetEdgeClient(std::shared_ptr<EdgeTokenValidator> client);
  // Before any request: the counter bumped after a pulled app is stored.
  void CountChangesIn(std::shared_ptr<pontrel::services::RecordGeneration> changes) {
    options_.changes = std::move(changes);
  }

  // "edge client not available for on-demand token validation",
  // "token validation failed: %w", "invalid token: %s",
  // "app %d not found in synced SQLite: %w".
  Result<TokenValidationResult> ValidateAPIToken(std::string_view token) override;
  // The id is an app id here. "app not found: %d",
  // "failed to get app from SQLite: %w".
  Result<database::App> GetAppByTokenID(uint64_t token_id) override;

  // Ends the clean-up thread; once.
  void Stop();

  size_t CacheSizeForTest() const;

 private:
  struct Entry {
    std::shared_ptr<const TokenValidationResult> result;
    std::chrono::system_clock::time_point cached_at, expires_at;
  };
  std::chrono::system_clock::time_point Now() const;
  void Store(const std::string& key, std::shared_ptr<const TokenValidationResult> result);
  void CleanupLoop();

  std::shared_ptr<platform::sql::Database> db_;
  HybridGatewayOptions options_;
  std::shared_ptr<EdgeTokenValidator> edge_client_;

  mutable std::shared_mutex cache_mu_;
  std::unordered_map<std::string, Entry> cache_;  // guarded by cache_mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;  // guarded by stop_mu_
  std::thread cleanup_;
};

// "edge token cache cleanup interval must be positive: %s" when the cache is
// enabled with an interval of zero or less.
Result<std::shared_ptr<HybridGatewayService>> NewHybridGatewayService(
    std::shared_ptr<platform::sql::Database> db, database::Repository repo,
    HybridGatewayOptions options);

// Writes the control side's app record and its LLM, tool and datasource
// links into the local database, in one transaction. "failed to upsert app:
// %w", "failed to clear app_llms: %w", "failed to create app_llm (app=%d,
// llm=%d): %w", ...
Status StorePulledApp(platform::sql::Database& db, const ::pontrel::TokenValidationResponse& answer);

}  // namespace pontrel::internal::services
