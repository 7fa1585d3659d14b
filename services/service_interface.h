#pragma once
// ServiceInterface: the LLM proxy's whole view of the gateway's stored
// configuration. Every record returned is fresh and belongs to the caller;
// stored secrets (vendor keys, tool keys, datasource secrets) come back
// decrypted. Calls block on the database: run them on the blocking pool.
// Implementations are safe for concurrent use.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/time/time.h"
#include "services/record_generation.h"
#include "universalclient/answer.h"

namespace pontrel::services {

// A user as the proxy sees one. The gateway keeps no users of its own; it
// answers placeholders (see GetUserByID).
struct User {
  uint64_t ID = 0;
  std::string Name;
  std::string Email;
  bool Disabled = false;
};

// A page of filters with the count over all pages.
struct FilterPage {
  std::vector<models::Filter> filters;
  int64_t total = 0;
  int total_pages = 0;
};

// An API token's credential and the app it belongs to, read together.
struct APITokenLookup {
  Result<models::Credential> credential = Fail("not looked up");
  // Read whenever the credential was found.
  Result<models::App> app = Fail("not looked up");
  // The end of the token's validity; absent when it does not expire or
  // the implementation does not know it.
  std::optional<platform::time::Time> expires_at;
};

using ValuesMap = std::map<std::string, std::vector<std::string>>;
using PayloadMap = std::map<std::string, boost::json::value>;

class ServiceInterface {
 public:
  virtual ~ServiceInterface() = default;

  virtual Status AddUserToGroup(uint64_t user_id, uint64_t group_id) = 0;
  virtual Result<User> AuthenticateUser(std::string_view email, std::string_view password) = 0;
  // Calls one operation of the tool's OpenAPI document with the tool's
  // credentials. `payload` is null when the call has none (then no
  // Content-Type is set for it). Blocks for the whole exchange.
  virtual Result<universalclient::Answer> CallToolOperation(uint64_t tool_id,
                                                            std::string_view operation_id,
                                                            const ValuesMap& params,
                                                            const PayloadMap* payload,
                                                            const ValuesMap& headers) = 0;
  virtual Result<std::vector<models::Datasource>> GetActiveDatasources() = 0;
  virtual Result<std::vector<models::LLM>> GetActiveLLMs() = 0;
  virtual Result<FilterPage> GetAllFilters(int page_size, int page_number, bool all) = 0;
  virtual Result<models::App> GetAppByCredentialID(uint64_t credential_id) = 0;
  virtual Result<models::App> GetAppByID(uint64_t app_id) = 0;
  virtual Result<models::Credential> GetCredentialBySecret(std::string_view secret) = 0;
  virtual Result<models::Datasource> GetDatasourceByID(uint64_t id) = 0;
  virtual Result<models::Filter> GetFilterByID(uint64_t id) = 0;
  virtual Result<models::LLM> GetLLMByID(uint64_t id) = 0;
  // Always fails: per-LLM settings are not kept by the gateway.
  virtual Status GetLLMSettingsByID(uint64_t id) = 0;
  // Never fails: a model without a price has zero rates in "USD".
  virtual models::ModelPrice GetModelPriceByModelNameAndVendor(std::string_view model_name,
                                                               std::string_view vendor) = 0;
  virtual Result<models::OAuthClient> GetOAuthClient(std::string_view client_id) = 0;
  virtual Result<models::Tool> GetToolByID(uint64_t id) = 0;
  virtual Result<models::Tool> GetToolBySlug(std::string_view slug) = 0;
  virtual Result<User> GetUserByAPIKey(std::string_view key) = 0;
  virtual Result<User> GetUserByEmail(std::string_view email) = 0;
  virtual Result<User> GetUserByID(uint64_t id, const std::vector<std::string>& associations) = 0;
  virtual Result<models::AccessToken> GetValidAccessTokenByToken(std::string_view token) = 0;

  // GetCredentialBySecret, then GetAppByCredentialID of the credential
  // found; implementations that know the token's expiry add it.
  virtual APITokenLookup LookUpAPIToken(std::string_view secret) {
    APITokenLookup out;
    out.credential = GetCredentialBySecret(secret);
    if (out.credential) out.app = GetAppByCredentialID(out.credential->id);
    return out;
  }
  // The counter of changes to the records behind LookUpAPIToken, or null
  // when this implementation does not count them: then no view of those
  // records may be kept across requests.
  virtual const RecordGeneration* Changes() const { return nullptr; }
};

}  // namespace pontrel::services
