#pragma once
// Configuration providers: the read-only configuration source the hub-spoke
// service container is built with. DatabaseProvider answers from the
// gateway's database (control side); GRPCProvider answers from the last
// snapshot the edge received; ProviderFactory picks one by gateway mode.
//
// Both are safe for concurrent use. A missing single row is the database
// layer's "record not found" (kNotFound); list operations answer an empty
// list when nothing matches.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/rows.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel {
class ConfigurationSnapshot;
}

namespace pontrel::internal::providers {

namespace db = internal::database;

// Whether an object of `object_ns` belongs to a request of `request_ns`.
class NamespaceFilter {
 public:
  virtual ~NamespaceFilter() = default;
  virtual bool MatchesNamespace(std::string_view object_ns, std::string_view request_ns) const = 0;
};

// Global objects (empty namespace) match every request; others only a
// request of exactly their namespace (case-sensitive).
class DefaultNamespaceFilter : public NamespaceFilter {
 public:
  bool MatchesNamespace(std::string_view object_ns, std::string_view request_ns) const override;
};

class ConfigurationProvider {
 public:
  virtual ~ConfigurationProvider() = default;
  virtual Result<std::vector<db::Plugin>> GetAllLLMAssociatedPlugins() = 0;
  virtual Result<db::App> GetApp(uint64_t id) = 0;
  virtual Result<db::Filter> GetFilter(uint64_t id) = 0;
  virtual Result<std::vector<db::Filter>> GetFiltersForLLM(uint64_t llm_id) = 0;
  virtual Result<db::LLM> GetLLM(uint64_t id) = 0;
  virtual Result<db::LLM> GetLLMBySlug(std::string_view slug) = 0;
  virtual Result<db::ModelPrice> GetModelPrice(std::string_view vendor, std::string_view model) = 0;
  virtual std::string GetNamespace() const = 0;
  virtual Result<db::Plugin> GetPlugin(uint64_t id) = 0;
  virtual Result<std::vector<db::Plugin>> GetPluginsForLLM(uint64_t llm_id) = 0;
  // "database" or "grpc".
  virtual std::string GetProviderType() const = 0;
  virtual Result<db::APIToken> GetToken(std::string_view token) = 0;
  virtual bool IsHealthy() = 0;
  virtual Result<std::vector<db::App>> ListApps(std::string_view ns, bool active_only) = 0;
  virtual Result<std::vector<db::Filter>> ListFilters(std::string_view ns, bool active_only) = 0;
  virtual Result<std::vector<db::LLM>> ListLLMs(std::string_view ns, bool active_only) = 0;
  virtual Result<std::vector<db::ModelPrice>> ListModelPrices(std::string_view ns) = 0;
  virtual Result<std::vector<db::Plugin>> ListPlugins(std::string_view ns, std::string_view hook_type,
                                                      bool active_only) = 0;
  virtual Result<db::APIToken> ValidateToken(std::string_view token) = 0;
};

class DatabaseProvider : public ConfigurationProvider {
 public:
  DatabaseProvider(std::shared_ptr<platform::sql::Database> db, std::string ns);

  Result<std::vector<db::Plugin>> GetAllLLMAssociatedPlugins() override;
  Result<db::App> GetApp(uint64_t id) override;
  Result<db::Filter> GetFilter(uint64_t id) override;
  Result<std::vector<db::Filter>> GetFiltersForLLM(uint64_t llm_id) override;
  Result<db::LLM> GetLLM(uint64_t id) override;
  Result<db::LLM> GetLLMBySlug(std::string_view slug) override;
  Result<db::ModelPrice> GetModelPrice(std::string_view vendor, std::string_view model) override;
  std::string GetNamespace() const override { return namespace_; }
  Result<db::Plugin> GetPlugin(uint64_t id) override;
  Result<std::vector<db::Plugin>> GetPluginsForLLM(uint64_t llm_id) override;
  std::string GetProviderType() const override { return "database"; }
  Result<db::APIToken> GetToken(std::string_view token) override;
  bool IsHealthy() override;
  Result<std::vector<db::App>> ListApps(std::string_view ns, bool active_only) override;
  Result<std::vector<db::Filter>> ListFilters(std::string_view ns, bool active_only) override;
  Result<std::vector<db::LLM>> ListLLMs(std::string_view ns, bool active_only) override;
  Result<std::vector<db::ModelPrice>> ListModelPrices(std::string_view ns) override;
  Result<std::vector<db::Plugin>> ListPlugins(std::string_view ns, std::string_view hook_type,
                                              bool active_only) override;
  // "invalid token", "token is inactive", "token is expired".
  Result<db::APIToken> ValidateToken(std::string_view token) override;

 private:
  std::shared_ptr<platform::sql::Database> db_;
  std::string namespace_;
  DefaultNamespaceFilter filter_;
};

class GRPCProvider : public ConfigurationProvider {
 public:
  explicit GRPCProvider(std::string ns);

  // The edge client is attached: the provider counts as connected.
  void SetEdgeClient(std::shared_ptr<void> client);
  // Replaces the snapshot whole; the provider never changes it.
  void SetConfigurationCache(std::shared_ptr<const ::pontrel::ConfigurationSnapshot> snapshot);

  Result<std::vector<db::Plugin>> GetAllLLMAssociatedPlugins() override;
  Result<db::App> GetApp(uint64_t id) override;
  Result<db::Filter> GetFilter(uint64_t id) override;
  Result<std::vector<db::Filter>> GetFiltersForLLM(uint64_t llm_id) override;
  Result<db::LLM> GetLLM(uint64_t id) override;
  Result<db::LLM> GetLLMBySlug(std::string_view slug) override;
  Result<db::ModelPrice> GetModelPrice(std::string_view vendor, std::string_view model) override;
  std::string GetNamespace() const override { return namespace_; }
  Result<db::Plugin> GetPlugin(uint64_t id) override;
  Result<std::vector<db::Plugin>> GetPluginsForLLM(uint64_t llm_id) override;
  std::string GetProviderType() const override { return "grpc"; }
  Result<db::APIToken> GetToken(std::string_view token) override;
  bool IsHealthy() override;
  Result<std::vector<db::App>> ListApps(std::string_view ns, bool active_only) override;
  Result<std::vector<db::Filter>> ListFilters(std::string_view ns, bool active_only) override;
  Result<std::vector<db::LLM>> ListLLMs(std::string_view ns, bool active_only) override;
  Result<std::vector<db::ModelPrice>> ListModelPrices(std::string_view ns) override;
  Result<std::vector<db::Plugin>> ListPlugins(std::string_view ns, std::string_view hook_type,
                                              bool active_only) override;
  Result<db::APIToken> ValidateToken(std::string_view token) override;

 private:
  std::string namespace_;
  DefaultNamespaceFilter filter_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ::pontrel::ConfigurationSnapshot> cache_;  // guarded by mu_
  bool connected_ = false;                                         // guarded by mu_
  std::shared_ptr<void> edge_client_;                              // guarded by mu_
};

// "unsupported gateway mode: %s"; for control and standalone,
// "database provider health check failed" when the database does not
// answer.
Result<std::shared_ptr<ConfigurationProvider>> CreateProvider(
    const config::Config& config, std::shared_ptr<platform::sql::Database> db);

}  // namespace pontrel::internal::providers
