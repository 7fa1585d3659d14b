#pragma once
// GatewayServiceAdapter: the proxy's ServiceInterface over the gateway
// service and the gateway database. It turns rows into domain records
// (an LLM's Name is its slug; its filters keep their link order) and
// decrypts stored secrets on the way; a secret that does not decrypt leaves
// its field empty and is logged, never failing the lookup.
//
// The adapter holds no request state; any number of request tasks may call
// it at once. It remembers decrypted secrets by their ciphertext (bounded),
// so that the app lookup of every request does not run AES once per linked
// key; a changed key has a new ciphertext and is decrypted afresh. With a
// changes counter it also keeps the model prices it read, for a few
// seconds and only until the next counted change: every answer is priced.
//
// Plugin authentication: while a current-LLM context is set
// (SetCurrentLLMContext) and that LLM links an active "auth" plugin,
// GetCredentialBySecret lets the LLM's auth plugins accept the secret
// instead of the API-token check. The credential it answers has an ID with
// the highest bit set, kept by the adapter (for the credential cache's
// lifetime, and at most a bounded number) so that GetAppByCredentialID can
// answer the app the plugin named.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/database/rows.h"
#include "internal/services/crypto_service.h"
#include "internal/services/database_gateway_service.h"
#include "platform/sql/database.h"
#include "services/service_interface.h"
#include "universalclient/client.h"

namespace pontrel::internal::services {

// The tool and the credentials of one tool call.
struct ToolCallTarget {
  uint64_t tool_id = 0;
  // The tool's last change (Unix nanoseconds), which keys its parsed
  // document in the cache.
  int64_t updated_at_ns = 0;
  std::string_view document;     // the decoded OpenAPI document
  std::string_view auth_scheme;  // empty when the tool has no key
  std::string_view auth_key;
};

// Calls one operation of a tool's OpenAPI document. Errors are complete:
// "failed to create universal client for tool <id>: <cause>" and "tool
// operation <id> failed: <cause>".
class ToolOperationCaller {
 public:
  virtual ~ToolOperationCaller() = default;
  virtual Result<universalclient::Answer> Call(const ToolCallTarget& target,
                                               std::string_view operation_id,
                                               const pontrel::services::ValuesMap& params,
                                               const pontrel::services::PayloadMap* payload,
                                               const pontrel::services::ValuesMap& headers) = 0;
};
// The OpenAPI tool client (universalclient) over the process's cache of
// parsed documents; `settings` as universalclient::ClientSettings (the
// process-wide guarded transport when it names none).
std::shared_ptr<ToolOperationCaller> NewOpenAPIToolOperationCaller(
    universalclient::ClientSettings settings = {});

class ManagementServiceInterface;
class PluginServiceInterface;

// What one run of an LLM's "auth" plugin chain answered.
struct AuthChainAnswer {
  bool authenticated = false;
  std::string app_id;  // decimal digits, as the plugin sent it
};

// The plugin manager's "auth" chain as the adapter's plugin-authentication
// path uses it (plugins::NewAuthPluginChain).
class AuthPluginChain {
 public:
  virtual ~AuthPluginChain() = default;
  // Runs the LLM's "auth" chain once over an AuthRequest {Credential =
  // secret, AuthType "bearer"} with a PluginContext {LLMID, LLMSlug}.
  // Errors: the chain's, and one for an answer that is no AuthResponse.
  virtual Result<AuthChainAnswer> Authenticate(uint64_t llm_id, std::string_view llm_slug,
                                               std::string_view secret) = 0;
};

// The process-wide LLM whose plugins may authenticate secrets.
struct CurrentLLMContext {
  uint64_t llm_id = 0;
  std::string llm_slug;
  bool set = false;
};

struct GatewayServiceAdapterDeps {
  std::shared_ptr<GatewayServiceInterface> gateway;  // required
  std::shared_ptr<CryptoServiceInterface> crypto;    // required
  std::shared_ptr<platform::sql::Database> db;       // required
  std::shared_ptr<ToolOperationCaller> tools;        // null: NewOpenAPIToolOperationCaller()
  // Bumped by the services that change the records behind the lookups;
  // null: changes are not counted, and the proxy keeps no views of them.
  std::shared_ptr<pontrel::services::RecordGeneration> changes;
  // The plugin-authentication path's parts; without all three the path is
  // never taken.
  std::shared_ptr<PluginServiceInterface> plugin_service;
  std::shared_ptr<AuthPluginChain> plugin_manager;
  std::shared_ptr<ManagementServiceInterface> management;
  // How long a plugin-authenticated credential is kept for
  // GetAppByCredentialID (the proxy's credential cache TTL), and how many.
  std::chrono::milliseconds plugin_credential_ttl = std::chrono::seconds(5);
  size_t max_plugin_credentials = 4096;
};

class GatewayServiceAdapter final : public pontrel::services::ServiceInterface {
 public:
  explicit GatewayServiceAdapter(GatewayServiceAdapterDeps deps);

  Status AddUserToGroup(uint64_t user_id, uint64_t group_id) override;
  Result<pontrel::services::User> AuthenticateUser(std::string_view email,
                                                   std::string_view password) override;
  Result<universalclient::Answer> CallToolOperation(
      uint64_t tool_id, std::string_view operation_id, const pontrel::services::ValuesMap& params,
      const pontrel::services::PayloadMap* payload,
      const pontrel::services::ValuesMap& headers) override;
  Result<std::vector<models::Datasource>> GetActiveDatasources() override;
  Result<std::vector<models::LLM>> GetActiveLLMs() override;
  Result<pontrel::services::FilterPage> GetAllFilters(int page_size, int page_number,
                                                      bool all) override;
  Result<models::App> GetAppByCredentialID(uint64_t credential_id) override;
  Result<models::App> GetAppByID(uint64_t app_id) override;
  Result<models::Credential> GetCredentialBySecret(std::string_view secret) override;
  Result<models::Datasource> GetDatasourceByID(uint64_t id) override;
  Result<models::Filter> GetFilterByID(uint64_t id) override;
  Result<models::LLM> GetLLMByID(uint64_t id) override;
  Status GetLLMSettingsByID(uint64_t id) override;
  models::ModelPrice GetModelPriceByModelNameAndVendor(std::string_view model_name,
                                                       std::string_view vendor) override;
  Result<models::OAuthClient> GetOAuthClient(std::string_view client_id) override;
  Result<models::Tool> GetToolByID(uint64_t id) override;
  Result<models::Tool> GetToolBySlug(std::string_view slug) override;
  Result<pontrel::services::User> GetUserByAPIKey(std::string_view key) override;
  Result<pontrel::services::User> GetUserByEmail(std::string_view email) override;
  Result<pontrel::services::User> GetUserByID(
      uint64_t id, const std::vector<std::string>& associations) override;
  Result<models::AccessToken> GetValidAccessTokenByToken(std::string_view token) override;
  // With the token's expiry.
  pontrel::services::APITokenLookup LookUpAPIToken(std::string_view secret) override;
  const pontrel::services::RecordGeneration* Changes() const override {
    return deps_.changes.get();
  }

  // The current-LLM context of the plugin-authentication path (read under a
  // reader lock; set and cleared under the writer lock).
  void SetCurrentLLMContext(uint64_t llm_id, std::string llm_slug);
  void ClearCurrentLLMContext();
  CurrentLLMContext GetCurrentLLMContext() const;

  // The plugin path of GetCredentialBySecret for the LLM with this slug:
  // each active "auth" plugin's turn runs the LLM's chain until one accepts.
  // Errors: "failed to get plugins for LLM %s: %w" (the LLM or its plugins
  // could not be read), "no auth plugins configured for LLM %s", "auth plugins for LLM %s
  // rejected the token", "auth plugin returned invalid app_id: %s".
  Result<models::Credential> AuthenticateWithPlugins(std::string_view llm_slug,
                                                     std::string_view secret);

  // Row conversions (they never fail).
  models::LLM ConvertLLM(const database::LLM& row);
  models::Tool ConvertTool(const database::Tool& row);
  models::Datasource ConvertDatasource(const database::Datasource& row);
  models::App ConvertApp(const database::App& row);

 private:
  // Empty for an empty text or one that does not decrypt.
  std::string Reveal(std::string_view ciphertext, std::string_view what, std::string_view field,
                     uint64_t id);

  // True when the context's LLM links an active "auth" plugin; an error
  // when either lookup failed ("failed to check auth plugins for LLM %s: %w").
  Result<bool> HasAuthPlugins(std::string_view llm_slug);
  Result<models::App> PluginAuthApp(uint64_t credential_id);
  void KeepPluginCredential(const models::Credential& credential);

  GatewayServiceAdapterDeps deps_;

  mutable std::shared_mutex context_mu_;  // guards current_ only
  CurrentLLMContext current_;

  struct PluginCredential {
    models::Credential credential;
    std::chrono::steady_clock::time_point kept;
  };
  std::mutex plugin_credentials_mu_;  // guards plugin_auth_credentials_ only
  std::unordered_map<uint64_t, PluginCredential> plugin_auth_credentials_;
  std::mutex cache_mu_;  // guards revealed_ only; held for map access, never across Decrypt
  std::unordered_map<std::string, std::string> revealed_;

  struct KnownPrice {
    models::ModelPrice price;
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex prices_mu_;  // guards prices_ only; never held across a query
  // By model name and vendor, joined by a NUL.
  std::unordered_map<std::string, KnownPrice> prices_;
};

std::shared_ptr<GatewayServiceAdapter> NewGatewayServiceAdapter(GatewayServiceAdapterDeps deps);

// The IDs a plugin-authenticated credential's KeyID
// "plugin-auth-llm-<LLM ID>-app-<app ID>" names. Errors: "invalid plugin
// auth KeyID format: %s" (another prefix), "invalid plugin auth KeyID
// structure: %s (expected: plugin-auth-llm-{llmID}-app-{appID})" (not six
// parts at "-"), "failed to parse LLM ID from KeyID '%s': %w", "failed to
// parse App ID from KeyID '%s': %w" (not a decimal 32-bit number).
struct PluginAuthKey {
  uint64_t llm_id = 0;
  uint64_t app_id = 0;
};
Result<PluginAuthKey> ParsePluginAuthKeyID(std::string_view key);

models::Filter ConvertFilter(const database::Filter& row);

}  // namespace pontrel::internal::services
