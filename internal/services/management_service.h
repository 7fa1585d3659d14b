#pragma once
// The management service: the write side of the gateway's own configuration.
// It creates, reads, lists, changes and deletes LLMs, apps, app credentials,
// the links between apps and LLMs, and model prices.
//
// Vendor keys are stored only encrypted and credential secrets only hashed.
// The service keeps no state: every call goes to the database, blocks, and is
// safe from any number of threads (run it on the blocking pool).
//
// Error texts are part of the management API, which picks the HTTP status by
// them: a text containing "not found" answers 404, the exact text
// "LLM with this name already exists" answers 409. A wrapping error reads
// "<text>: <cause>" and keeps the cause attached.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "internal/database/repository.h"
#include "internal/database/rows.h"
#include "internal/services/crypto_service.h"
#include "models/json_map.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "platform/sql/database.h"
#include "services/record_generation.h"

namespace pontrel::internal::services {

// The management API applies the binding rules (required fields, the e-mail
// form) before it calls the service; the service checks what it needs itself.
struct CreateLLMRequest {
  std::string name;           // required
  std::string vendor;         // required; compared exactly
  std::string endpoint;
  std::string api_key;        // stored encrypted; never returned in clear
  std::string default_model;  // required
  int64_t max_tokens = 0;       // 0 stores 4096
  int64_t timeout_seconds = 0;  // 0 stores 30
  int64_t retry_count = 0;      // 0 stores 3
  bool is_active = false;       // a new LLM is always stored active
  double monthly_budget = 0;
  int64_t rate_limit_rpm = 0;
  models::JSONMap metadata;                                // absent: stored empty
  std::optional<std::vector<std::string>> allowed_models;  // absent: stored empty
};
BOOST_DESCRIBE_STRUCT(CreateLLMRequest, (),
                      (name, vendor, endpoint, api_key, default_model, max_tokens,
                       timeout_seconds, retry_count, is_active, monthly_budget, rate_limit_rpm,
                       metadata, allowed_models))

// Absent members leave the stored values alone; present ones are stored as
// given, zero and false included.
struct UpdateLLMRequest {
  std::optional<std::string> name;  // also makes a new slug
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;  // "" keeps the stored key
  std::optional<std::string> default_model;
  std::optional<int64_t> max_tokens;
  std::optional<int64_t> timeout_seconds;
  std::optional<int64_t> retry_count;
  std::optional<bool> is_active;
  std::optional<double> monthly_budget;
  std::optional<int64_t> rate_limit_rpm;
  models::JSONMap metadata;
  std::optional<std::vector<std::string>> allowed_models;
};
BOOST_DESCRIBE_STRUCT(UpdateLLMRequest, (),
                      (name, endpoint, api_key, default_model, max_tokens, timeout_seconds,
                       retry_count, is_active, monthly_budget, rate_limit_rpm, metadata,
                       allowed_models))

struct CreateAppRequest {
  std::string name;         // required
  std::string description;
  std::string owner_email;  // required
  double monthly_budget = 0;
  int64_t budget_reset_day = 0;  // 0 stores 1
  int64_t rate_limit_rpm = 0;
  std::vector<std::string> allowed_ips;
  std::vector<uint64_t> llm_ids;  // linked in this order after the insert
};
BOOST_DESCRIBE_STRUCT(CreateAppRequest, (),
                      (name, description, owner_email, monthly_budget, budget_reset_day,
                       rate_limit_rpm, allowed_ips, llm_ids))

struct UpdateAppRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> owner_email;
  std::optional<bool> is_active;
  std::optional<double> monthly_budget;
  std::optional<int64_t> budget_reset_day;
  std::optional<int64_t> rate_limit_rpm;
  std::optional<std::vector<std::string>> allowed_ips;
};
BOOST_DESCRIBE_STRUCT(UpdateAppRequest, (),
                      (name, description, owner_email, is_active, monthly_budget,
                       budget_reset_day, rate_limit_rpm, allowed_ips))

struct CreateCredentialRequest {
  std::string name;
  std::optional<platform::sql::Time> expires_at;
};
BOOST_DESCRIBE_STRUCT(CreateCredentialRequest, (), (name, expires_at))

struct CreateModelPriceRequest {
  std::string vendor;      // required
  std::string model_name;  // required
  double cpt = 0;          // required, at least 0
  double cpit = 0;         // required, at least 0
  double cache_write_pt = 0;
  double cache_read_pt = 0;
  std::string currency;  // "" stores "USD"
};
BOOST_DESCRIBE_STRUCT(CreateModelPriceRequest, (),
                      (vendor, model_name, cpt, cpit, cache_write_pt, cache_read_pt, currency))

struct UpdateModelPriceRequest {
  std::optional<double> cpt;
  std::optional<double> cpit;
  std::optional<double> cache_write_pt;
  std::optional<double> cache_read_pt;
  std::optional<std::string> currency;
};
BOOST_DESCRIBE_STRUCT(UpdateModelPriceRequest, (),
                      (cpt, cpit, cache_write_pt, cache_read_pt, currency))

// Usage figures of one app; members in the order the JSON answer lists them.
struct AppStats {
  int64_t credential_count = 0;  // active, undeleted credentials
  int64_t request_count = 0;     // analytics events of the app
  int64_t token_count = 0;       // active, undeleted API tokens
  double total_cost = 0;         // sum of the events' cost, as the events store it
};
BOOST_DESCRIBE_STRUCT(AppStats, (), (credential_count, request_count, token_count, total_cost))

class ManagementServiceInterface {
 public:
  virtual ~ManagementServiceInterface() = default;

  // Inserts the app (active, global namespace), then links `llm_ids` in a
  // transaction of its own; when linking fails the app stays stored without
  // links. Errors: "app name is required", "owner email is required",
  // "failed to create app: %w", "failed to associate LLMs: %w".
  virtual Result<database::App> CreateApp(const CreateAppRequest& request) = 0;
  // The answer's secret_hash holds the secret in clear: the only time it
  // leaves the gateway. Errors: "app not found: %w",
  // "failed to generate key pair: %w", "failed to create credential: %w".
  virtual Result<database::Credential> CreateCredential(uint64_t app_id,
                                                        const CreateCredentialRequest& request) = 0;
  // See validation in the .cpp. Errors: the validation texts,
  // "LLM with this name already exists", "failed to encrypt API key: %w",
  // "failed to marshal metadata: %w", "failed to marshal allowed models: %w",
  // "failed to create LLM: %w" (an inactive or deleted LLM holding the slug).
  virtual Result<database::LLM> CreateLLM(const CreateLLMRequest& request) = 0;
  // Error: "failed to create model price: %w" (a second price for the same
  // model and vendor included).
  virtual Result<database::ModelPrice> CreateModelPrice(const CreateModelPriceRequest& request) = 0;
  // Marks the app deleted; credentials, tokens and links stay. An unknown ID
  // is no error. Error: "failed to delete app: %w".
  virtual Status DeleteApp(uint64_t id) = 0;
  // An unknown ID is no error. Error: "failed to delete credential: %w".
  virtual Status DeleteCredential(uint64_t id) = 0;
  // An unknown ID is no error. Error: "failed to delete LLM: %w".
  virtual Status DeleteLLM(uint64_t id) = 0;
  // Errors: "failed to delete model price: %w", "model price not found".
  virtual Status DeleteModelPrice(uint64_t id) = 0;
  // With credentials, tokens (digests only) and LLMs. Errors:
  // "app not found: %d", "failed to get app: %w".
  virtual Result<database::App> GetApp(uint64_t id) = 0;
  // The app's linked, undeleted LLMs. Error: "app not found: %w".
  virtual Result<std::vector<database::LLM>> GetAppLLMs(uint64_t app_id) = 0;
  // With apps and filters. Errors: "LLM not found: %d", "failed to get LLM: %w".
  virtual Result<database::LLM> GetLLM(uint64_t id) = 0;
  // Newest first when several match. Error:
  // "pricing not found for model %s from vendor %s: %w".
  virtual Result<database::ModelPrice> GetModelPrice(std::string_view model_name,
                                                     std::string_view vendor) = 0;
  // True when an active, undeleted LLM has the slug; lookup failures other
  // than "not found" come back as they are.
  virtual Result<bool> LLMSlugExists(std::string_view slug) = 0;
  // Apps whose is_active equals `active`, with credentials and LLMs; pages
  // count from 1. Error: "failed to list apps: %w".
  virtual Result<database::Page<database::App>> ListApps(int page, int limit, bool active) = 0;
  // The app's active, undeleted credentials (hashes only). Error:
  // "failed to list credentials: %w".
  virtual Result<std::vector<database::Credential>> ListCredentials(uint64_t app_id) = 0;
  // LLMs whose is_active equals `active` (and of `vendor` when not empty),
  // with apps and filters. Error: "failed to list LLMs: %w".
  virtual Result<database::Page<database::LLM>> ListLLMs(int page, int limit,
                                                         std::string_view vendor, bool active) = 0;
  // Every undeleted price (of `vendor` when not empty) by vendor, model
  // name, then newest first. Error: "failed to list model prices: %w".
  virtual Result<std::vector<database::ModelPrice>> ListModelPrices(std::string_view vendor) = 0;
  // Leaves the LLM links alone. Errors: "app not found: %w",
  // "failed to update app: %w".
  virtual Result<database::App> UpdateApp(uint64_t id, const UpdateAppRequest& request) = 0;
  // Replaces the app's links with `llm_ids`, in order, in one transaction: a
  // failure leaves the former links whole. Errors:
  // "failed to remove existing associations: %w",
  // "failed to create app-LLM association: %w".
  virtual Status UpdateAppLLMs(uint64_t app_id, const std::vector<uint64_t>& llm_ids) = 0;
  // Errors: "LLM not found: %w", "failed to encrypt API key: %w",
  // "failed to marshal metadata: %w", "failed to marshal allowed models: %w",
  // "failed to update LLM: %w" (a new name whose slug is taken included).
  virtual Result<database::LLM> UpdateLLM(uint64_t id, const UpdateLLMRequest& request) = 0;
  // Errors: "model price not found: %w", "failed to update model price: %w".
  virtual Result<database::ModelPrice> UpdateModelPrice(uint64_t id,
                                                        const UpdateModelPriceRequest& request) = 0;
};

class ManagementService final : public ManagementServiceInterface {
 public:
  ManagementService(std::shared_ptr<platform::sql::Database> db, database::Repository repo,
                    std::shared_ptr<const CryptoServiceInterface> crypto);

  Result<database::App> CreateApp(const CreateAppRequest& request) override;
  Result<database::Credential> CreateCredential(uint64_t app_id,
                                                const CreateCredentialRequest& request) override;
  Result<database::LLM> CreateLLM(const CreateLLMRequest& request) override;
  Result<database::ModelPrice> CreateModelPrice(const CreateModelPriceRequest& request) override;
  Status DeleteApp(uint64_t id) override;
  Status DeleteCredential(uint64_t id) override;
  Status DeleteLLM(uint64_t id) override;
  Status DeleteModelPrice(uint64_t id) override;
  Result<database::App> GetApp(uint64_t id) override;
  Result<std::vector<database::LLM>> GetAppLLMs(uint64_t app_id) override;
  Result<database::LLM> GetLLM(uint64_t id) override;
  Result<database::ModelPrice> GetModelPrice(std::string_view model_name,
                                             std::string_view vendor) override;
  Result<bool> LLMSlugExists(std::string_view slug) override;
  Result<database::Page<database::App>> ListApps(int page, int limit, bool active) override;
  Result<std::vector<database::Credential>> ListCredentials(uint64_t app_id) override;
  Result<database::Page<database::LLM>> ListLLMs(int page, int limit, std::string_view vendor,
                                                 bool active) override;
  Result<std::vector<database::ModelPrice>> ListModelPrices(std::string_view vendor) override;
  Result<database::App> UpdateApp(uint64_t id, const UpdateAppRequest& request) override;
  Status UpdateAppLLMs(uint64_t app_id, const std::vector<uint64_t>& llm_ids) override;
  Result<database::LLM> UpdateLLM(uint64_t id, const UpdateLLMRequest& request) override;
  Result<database::ModelPrice> UpdateModelPrice(uint64_t id,
                                                const UpdateModelPriceRequest& request) override;

  // GetLLM with the vendor key decrypted into api_key_encrypted of the copy
  // returned; the stored row keeps the encrypted form. Errors: those of
  // GetLLM, "failed to decrypt API key: %w".
  Result<database::LLM> GetLLMWithDecryptedKey(uint64_t id);
  // Inverts is_active and saves the row. Errors: "LLM not found: %w",
  // "failed to update LLM status: %w".
  Result<database::LLM> ToggleLLMStatus(uint64_t id);
  // Errors, in the order of the queries: "failed to get request count: %w",
  // "failed to get total cost: %w", "failed to get credential count: %w",
  // "failed to get token count: %w".
  Result<AppStats> GetAppStats(uint64_t app_id);

  // Counts every change this service stores in `changes` from now on;
  // before the service is shared between threads.
  void CountChangesIn(std::shared_ptr<pontrel::services::RecordGeneration> changes) {
    changes_ = std::move(changes);
  }

 private:
  std::shared_ptr<platform::sql::Database> db_;
  database::Repository repo_;
  std::shared_ptr<const CryptoServiceInterface> crypto_;
  std::shared_ptr<pontrel::services::RecordGeneration> changes_;  // may be null
};

std::shared_ptr<ManagementService> NewManagementService(
    std::shared_ptr<platform::sql::Database> db, database::Repository repo,
    std::shared_ptr<const CryptoServiceInterface> crypto);

// Checks a new LLM, the first failure wins: "LLM name is required",
// "LLM vendor is required", "default model is required", then by vendor:
// "API key is required for OpenAI", "API key is required for Anthropic",
// "endpoint is required for Ollama", "unsupported vendor: %s". Accepted
// vendors are those the vendor switch serves, and "google".
Status ValidateCreateLLMRequest(const CreateLLMRequest& request);

}  // namespace pontrel::internal::services
