/*
 * Carries out the management calls on LLMs, apps, credentials, app links and model prices. Create
 * calls build a row and insert it; most update calls load the stored row, overwrite the members
 * present in the request and save the whole row. Statements go through the repository or straight
 * to db_, and link changes run in a transaction. Keys and secrets pass through crypto_ before they
 * reach a row. Each changing call first opens a ScopedChange on changes_, and errors are wrapped
 * with a fixed text on which the management API relies.
 */
#include "internal/services/management_service.h"

#include <algorithm>
#include <functional>

#include <boost/json/object.hpp>

#include "internal/database/mapper.h"
#include "models/vendor.h"
#include "platform/json/writer.h"
#include "platform/slug/slug.h"
#include "platform/text/format.h"

namespace pontrel::internal::services {
namespace {

namespace db = database;
using platform::text::Errorf;

// Gives a ready-made text the not-found kind, so callers can test the kind as well as the text.
Error NotFound(std::string message) { return platform::base::NotFoundError(std::move(message)); }

// Deletes the app's links and inserts one per ID in the given order, inside
// the caller's transaction.
Status ReplaceAppLLMLinks(platform::sql::Executor& tx, uint64_t app_id,
                          const std::vector<uint64_t>& llm_ids) {
  // Removes every link of the app first, so an empty llm_ids leaves it with none. With stored
  // links 1 and 2 and new IDs 2 and 3, both old rows go and two new ones are written.
  if (auto removed = tx.Exec("DELETE FROM \"app_llms\" WHERE \"app_id\" = ?", app_id); !removed) {
    return Fail(Errorf("failed to remove existing associations: %w", removed.error()));
  }
  // Taken once, so all links written by one call carry the same time.
  const db::Time now = db::StampNow();
  for (uint64_t llm_id : llm_ids) {
    db::AppLLM link;
    link.app_id = app_id;
    link.llm_id = llm_id;
    link.is_active = true;
    link.created_at = now;
    if (Status inserted = db::Insert(tx, link); !inserted) {
      // Stops at the first failed insert. The delete and the earlier inserts are undone only
      // because the caller rolls back, so this must not run outside a transaction.
      return Fail(Errorf("failed to create app-LLM association: %w", inserted.error()));
    }
  }
  return {};
}

// Runs fn in one transaction and commits only if fn succeeds. A failed commit is returned like any
// other failure, so success means the changes are stored.
Status InTransaction(platform::sql::Database& database,
                     const std::function<Status(platform::sql::Executor&)>& fn) {
  auto tx = database.Begin();
  if (!tx) return Fail(tx.error());
  if (Status s = fn(**tx); !s) {
    (void)(*tx)->Rollback();
    // The rollback's own result is dropped, so the caller sees the error that caused it.
    return s;
  }
  return (*tx)->Commit();
}

// Uses the writer that can fail, so metadata that cannot be written as JSON becomes an error
// before any row is saved.
Result<std::string> MetadataText(const boost::json::object& metadata) {
  auto text = platform::json::TryWrite(metadata);
  if (!text) return Fail(Errorf("failed to marshal metadata: %w", text.error()));
  return text;
}

}  // namespace

// Each refusal carries the invalid-argument kind. The general fields come first, then the needs of
// single vendors, and last whether the vendor is known at all, so an unknown vendor without a
// default model is told about the model.
Status ValidateCreateLLMRequest(const CreateLLMRequest& request) {
  if (request.name.empty()) return Fail("LLM name is required", ErrorKind::kInvalidArgument);
  if (request.vendor.empty()) return Fail("LLM vendor is required", ErrorKind::kInvalidArgument);
  if (request.default_model.empty()) {
    return Fail("default model is required", ErrorKind::kInvalidArgument);
  }
  const std::string& vendor = request.vendor;
  if (vendor == models::kVendorOpenAI && request.api_key.empty()) {
    return Fail("API key is required for OpenAI", ErrorKind::kInvalidArgument);
  }
  if (vendor == models::kVendorAnthropic && request.api_key.empty()) {
    return Fail("API key is required for Anthropic", ErrorKind::kInvalidArgument);
  }
  // Ollama needs an address instead of a key, so an empty api_key is accepted for it.
  if (vendor == models::kVendorOllama && request.endpoint.empty()) {
    return Fail("endpoint is required for Ollama", ErrorKind::kInvalidArgument);
  }
  // Every vendor the vendor switch serves may be registered; "google" is
  // accepted as well for LLMs registered under that name.
  const bool known = vendor == "google" || std::ranges::find(models::kKnownVendors, vendor) !=
                                               models::kKnownVendors.end();
  if (!known) {
    return Fail(platform::text::Sprintf("unsupported vendor: %s", vendor), ErrorKind::kInvalidArgument);
  }
  return {};
}

// changes_ stays null until CountChangesIn is called.
ManagementService::ManagementService(std::shared_ptr<platform::sql::Database> db,
                                     db::Repository repo,
                                     std::shared_ptr<const CryptoServiceInterface> crypto)
    : db_(std::move(db)), repo_(std::move(repo)), crypto_(std::move(crypto)) {}

std::shared_ptr<ManagementService> NewManagementService(
    std::shared_ptr<platform::sql::Database> db, db::Repository repo,
    std::shared_ptr<const CryptoServiceInterface> crypto) {
  return std::make_shared<ManagementService>(std::move(db), std::move(repo), std::move(crypto));
}

// LLMs

Result<db::LLM> ManagementService::CreateLLM(const CreateLLMRequest& request) {
  // Declared before anything else, so it is destroyed last and its scope covers the whole call,
  // including the database write. The other changing methods follow the same pattern.
  pontrel::services::ScopedChange counted(changes_.get());
  if (Status valid = ValidateCreateLLMRequest(request); !valid) return Fail(valid.error());
  std::string slug = platform::slug::Make(request.name);
  // Gives the common name clash its own text and kind. Only active LLMs are looked at, so a slug
  // held by an inactive one gets past this check and shows up as a failed insert below.
  Result<bool> taken = LLMSlugExists(slug);
  if (!taken) return Fail(taken.error());
  if (*taken) return Fail("LLM with this name already exists", ErrorKind::kAlreadyExists);

  db::LLM llm;
  // Without a key the encrypted field stays empty, which GetLLMWithDecryptedKey reads as "nothing
  // to decrypt".
  if (!request.api_key.empty()) {
    auto encrypted = crypto_->Encrypt(request.api_key);
    if (!encrypted) return Fail(Errorf("failed to encrypt API key: %w", encrypted.error()));
    llm.api_key_encrypted = std::move(*encrypted);
  }
  if (request.metadata) {
    auto text = MetadataText(*request.metadata);
    if (!text) return Fail(text.error());
    llm.metadata.text = std::move(*text);
  }
  // An absent list leaves the column text as it is in a new row, whereas a present but empty list
  // is written as JSON.
  if (request.allowed_models) llm.allowed_models.text = platform::json::ToJson(*request.allowed_models);

  llm.name = request.name;
  llm.slug = std::move(slug);
  llm.vendor = request.vendor;
  llm.endpoint = request.endpoint;
  llm.default_model = request.default_model;
  // Zero counts and a false flag take the columns' defaults (4096, 30, 3,
  // active) at insert.
  llm.max_tokens = request.max_tokens;
  llm.timeout_seconds = request.timeout_seconds;
  llm.retry_count = request.retry_count;
  llm.is_active = request.is_active;
  llm.monthly_budget = request.monthly_budget;
  llm.rate_limit_rpm = request.rate_limit_rpm;
  if (Status created = repo_.CreateLLM(llm); !created) {
    return Fail(Errorf("failed to create LLM: %w", created.error()));
  }
  // The row returned holds the key in its encrypted form, not the one from the request.
  return llm;
}

// Only a missing row gets the "not found" text: for ID 7 it reads "LLM not found: 7", without the
// cause. Other failures are wrapped as "failed to get LLM", so that a database fault is not worded
// as a missing LLM.
Result<db::LLM> ManagementService::GetLLM(uint64_t id) {
  auto llm = repo_.GetLLM(id);
  if (llm) return llm;
  if (IsNotFound(llm.error())) return Fail(NotFound(Errorf("LLM not found: %d", id).message()));
  return Fail(Errorf("failed to get LLM: %w", llm.error()));
}

Result<db::Page<db::LLM>> ManagementService::ListLLMs(int page, int limit, std::string_view vendor,
                                                      bool active) {
  auto listed = repo_.ListLLMs(page, limit, vendor, active);
  if (!listed) return Fail(Errorf("failed to list LLMs: %w", listed.error()));
  return listed;
}

// Loads the row, changes it in memory and saves it once at the end. The vendor is not part of the
// request and so cannot change here, and the checks made for a new LLM are not repeated.
Result<db::LLM> ManagementService::UpdateLLM(uint64_t id, const UpdateLLMRequest& request) {
  pontrel::services::ScopedChange counted(changes_.get());
  auto llm = repo_.GetLLM(id);
  if (!llm) return Fail(Errorf("LLM not found: %w", llm.error()));
  if (request.name) {
    llm->name = *request.name;
    // The slug follows the name. Unlike CreateLLM there is no lookup beforehand, so a clash
    // surfaces as a failed save.
    llm->slug = platform::slug::Make(*request.name);
  }
  if (request.endpoint) llm->endpoint = *request.endpoint;
  // An empty key keeps the stored one: a key cannot be cleared here.
  if (request.api_key && !request.api_key->empty()) {
    auto encrypted = crypto_->Encrypt(*request.api_key);
    if (!encrypted) return Fail(Errorf("failed to encrypt API key: %w", encrypted.error()));
    llm->api_key_encrypted = std::move(*encrypted);
  }
  if (request.default_model) llm->default_model = *request.default_model;
  // Presence decides, not the value: a request with max_tokens 0 sets 0, while one without the
  // member keeps, say, 4096.
  if (request.max_tokens) llm->max_tokens = *request.max_tokens;
  if (request.timeout_seconds) llm->timeout_seconds = *request.timeout_seconds;
  if (request.retry_count) llm->retry_count = *request.retry_count;
  if (request.is_active) llm->is_active = *request.is_active;
  if (request.monthly_budget) llm->monthly_budget = *request.monthly_budget;
  if (request.rate_limit_rpm) llm->rate_limit_rpm = *request.rate_limit_rpm;
  if (request.metadata) {
    auto text = MetadataText(*request.metadata);
    if (!text) return Fail(text.error());
    llm->metadata.text = std::move(*text);
  }
  if (request.allowed_models) {
    llm->allowed_models.text = platform::json::ToJson(*request.allowed_models);
  }
  // The first write of this call. A failure to encrypt the key or write the metadata returns
  // earlier and leaves the stored row untouched.
  if (Status saved = repo_.UpdateLLM(*llm); !saved) {
    return Fail(Errorf("failed to update LLM: %w", saved.error()));
  }
  return llm;
}

Status ManagementService::DeleteLLM(uint64_t id) {
  pontrel::services::ScopedChange counted(changes_.get());
  if (Status deleted = repo_.DeleteLLM(id); !deleted) {
    return Fail(Errorf("failed to delete LLM: %w", deleted.error()));
  }
  return {};
}

Result<bool> ManagementService::LLMSlugExists(std::string_view slug) {
  // Built on the first call and shared by later ones; the language makes this initialisation safe
  // between threads. The arguments below are bound in the order of the question marks.
  static const std::string kSql = db::CountSql<db::LLM>("\"slug\" = ? AND \"is_active\" = ?");
  auto count = db::Count(*db_, kSql, slug, true);
  if (!count) return Fail(count.error());
  return *count > 0;
}

Result<db::LLM> ManagementService::GetLLMWithDecryptedKey(uint64_t id) {
  auto llm = GetLLM(id);
  // Returns both a failed lookup and an LLM without a key unchanged, so Decrypt is called only
  // when there is something to decrypt.
  if (!llm || llm->api_key_encrypted.empty()) return llm;
  auto key = crypto_->Decrypt(llm->api_key_encrypted);
  if (!key) return Fail(Errorf("failed to decrypt API key: %w", key.error()));
  // From here the field holds the key in clear despite its name. Saving this copy would put the
  // clear key in the database.
  llm->api_key_encrypted = std::move(*key);
  return llm;
}

Result<db::LLM> ManagementService::ToggleLLMStatus(uint64_t id) {
  pontrel::services::ScopedChange counted(changes_.get());
  auto llm = repo_.GetLLM(id);
  if (!llm) return Fail(Errorf("LLM not found: %w", llm.error()));
  // The new state comes from the stored one, so two calls in a row restore the first state.
  llm->is_active = !llm->is_active;
  if (Status saved = repo_.UpdateLLM(*llm); !saved) {
    return Fail(Errorf("failed to update LLM status: %w", saved.error()));
  }
  return llm;
}

// Apps and credentials

Result<db::App> ManagementService::CreateApp(const CreateAppRequest& request) {
  pontrel::services::ScopedChange counted(changes_.get());
  // Checked before anything is written, so a refused request leaves no row behind.
  if (request.name.empty()) return Fail("app name is required", ErrorKind::kInvalidArgument);
  if (request.owner_email.empty()) {
    return Fail("owner email is required", ErrorKind::kInvalidArgument);
  }
  db::App app;
  app.name = request.name;
  app.description = request.description;
  app.owner_email = request.owner_email;
  app.is_active = true;
  app.monthly_budget = request.monthly_budget;
  app.budget_reset_day = request.budget_reset_day;  // 0 takes the default, 1
  app.rate_limit_rpm = request.rate_limit_rpm;
  // An empty list leaves the column text of the new row alone instead of writing an empty JSON
  // list.
  if (!request.allowed_ips.empty()) app.allowed_ips.text = platform::json::ToJson(request.allowed_ips);
  if (Status created = repo_.CreateApp(app); !created) {
    return Fail(Errorf("failed to create app: %w", created.error()));
  }
  // Runs after the app's insert because the link rows need app.id. The insert is not part of this
  // transaction, so a rollback here removes the links but not the app. The links are not loaded
  // into the app returned.
  if (!request.llm_ids.empty()) {
    Status linked = InTransaction(*db_, [&](platform::sql::Executor& tx) {
      return ReplaceAppLLMLinks(tx, app.id, request.llm_ids);
    });
    if (!linked) return Fail(Errorf("failed to associate LLMs: %w", linked.error()));
  }
  return app;
}

// Splits missing rows from other failures in the same way as GetLLM, so an unknown ID 7 reads "app
// not found: 7".
Result<db::App> ManagementService::GetApp(uint64_t id) {
  auto app = repo_.GetApp(id);
  if (app) return app;
  if (IsNotFound(app.error())) return Fail(NotFound(Errorf("app not found: %d", id).message()));
  return Fail(Errorf("failed to get app: %w", app.error()));
}

Result<db::Page<db::App>> ManagementService::ListApps(int page, int limit, bool active) {
  auto listed = repo_.ListApps(page, limit, active);
  if (!listed) return Fail(Errorf("failed to list apps: %w", listed.error()));
  return listed;
}

// Loads, changes and saves the row as UpdateLLM does. Links are not part of this request;
// UpdateAppLLMs changes them.
Result<db::App> ManagementService::UpdateApp(uint64_t id, const UpdateAppRequest& request) {
  pontrel::services::ScopedChange counted(changes_.get());
  auto app = repo_.GetApp(id);
  if (!app) return Fail(Errorf("app not found: %w", app.error()));
  if (request.name) app->name = *request.name;
  if (request.description) app->description = *request.description;
  if (request.owner_email) app->owner_email = *request.owner_email;
  if (request.is_active) app->is_active = *request.is_active;
  if (request.monthly_budget) app->monthly_budget = *request.monthly_budget;
  if (request.budget_reset_day) app->budget_reset_day = *request.budget_reset_day;
  if (request.rate_limit_rpm) app->rate_limit_rpm = *request.rate_limit_rpm;
  // A present but empty list is written as an empty JSON list and so replaces the stored
  // addresses; only an absent one keeps them.
  if (request.allowed_ips) app->allowed_ips.text = platform::json::ToJson(*request.allowed_ips);
  if (Status saved = repo_.UpdateApp(*app); !saved) {
    return Fail(Errorf("failed to update app: %w", saved.error()));
  }
  return app;
}

Status ManagementService::DeleteApp(uint64_t id) {
  pontrel::services::ScopedChange counted(changes_.get());
  if (Status deleted = repo_.DeleteApp(id); !deleted) {
    return Fail(Errorf("failed to delete app: %w", deleted.error()));
  }
  return {};
}

// Loads the app first and then its LLMs, so an unknown app is an error while an app without links
// gives an empty list.
Result<std::vector<db::LLM>> ManagementService::GetAppLLMs(uint64_t app_id) {
  auto app = db::Get<db::App>(*db_, app_id);
  if (app) {
    if (Status loaded = db::Preload(*db_, *app, {"LLMs"}); !loaded) {
      // Turns a failed preload into the app's own error, so both failures leave through the one
      // return below with the same text.
      app = std::unexpected(loaded.error());
    }
  }
  if (!app) return Fail(Errorf("app not found: %w", app.error()));
  // The list is optional in the row; an unset one is returned as an empty vector.
  return std::move(app->llms).value_or(std::vector<db::LLM>{});
}

// Shares its link writing with CreateApp but passes the errors on without a further prefix. The
// app itself is not looked up here. An empty list removes all its links.
Status ManagementService::UpdateAppLLMs(uint64_t app_id, const std::vector<uint64_t>& llm_ids) {
  pontrel::services::ScopedChange counted(changes_.get());
  return InTransaction(*db_, [&](platform::sql::Executor& tx) {
    return ReplaceAppLLMLinks(tx, app_id, llm_ids);
  });
}

Result<db::Credential> ManagementService::CreateCredential(uint64_t app_id,
                                                           const CreateCredentialRequest& request) {
  pontrel::services::ScopedChange counted(changes_.get());
  // Looked up before the key pair is made, so an unknown app ends the call without generating
  // anything.
  auto app = db::Get<db::App>(*db_, app_id);
  if (!app) return Fail(Errorf("app not found: %w", app.error()));
  auto pair = crypto_->GenerateKeyPair();
  if (!pair) return Fail(Errorf("failed to generate key pair: %w", pair.error()));
  db::Credential credential;
  credential.app_id = app_id;
  credential.key_id = pair->key_id;
  // The row to be stored gets only the hash; the secret itself stays in pair until the insert is
  // done.
  credential.secret_hash = crypto_->HashSecret(pair->secret);
  credential.name = request.name;
  credential.expires_at = request.expires_at;
  credential.is_active = true;
  if (Status created = repo_.CreateCredential(credential); !created) {
    return Fail(Errorf("failed to create credential: %w", created.error()));
  }
  // Must stay after the insert. It puts the clear secret into the copy returned to the caller, and
  // moving it up would store that secret in place of its hash.
  credential.secret_hash = std::move(pair->secret);
  return credential;
}

Result<std::vector<db::Credential>> ManagementService::ListCredentials(uint64_t app_id) {
  auto listed = repo_.ListCredentials(app_id);
  if (!listed) return Fail(Errorf("failed to list credentials: %w", listed.error()));
  return listed;
}

Status ManagementService::DeleteCredential(uint64_t id) {
  pontrel::services::ScopedChange counted(changes_.get());
  if (Status deleted = repo_.DeleteCredential(id); !deleted) {
    return Fail(Errorf("failed to delete credential: %w", deleted.error()));
  }
  return {};
}

// Runs four separate queries outside a transaction, so the figures can differ slightly in time
// while events are being added. The app is not looked up: an ID without rows gives zeros, not an
// error. Two events costing 0.5 and 0.25 give a request_count of 2 and a total_cost of 0.75.
Result<AppStats> ManagementService::GetAppStats(uint64_t app_id) {
  static const std::string kRequests = db::CountSql<db::AnalyticsEvent>("\"app_id\" = ?");
  // SUM over no rows is NULL in SQL; COALESCE turns it into 0 so that the column can be read as a
  // number.
  static const std::string kCost =
      "SELECT COALESCE(SUM(\"cost\"), 0) FROM \"analytics_events\" WHERE \"app_id\" = ?";
  static const std::string kCredentials =
      db::CountSql<db::Credential>("\"app_id\" = ? AND \"is_active\" = ?");
  static const std::string kTokens =
      db::CountSql<db::APIToken>("\"app_id\" = ? AND \"is_active\" = ?");
  AppStats stats;
  auto requests = db::Count(*db_, kRequests, app_id);
  if (!requests) return Fail(Errorf("failed to get request count: %w", requests.error()));
  stats.request_count = *requests;
  Status cost = db_->Query(
      kCost,
      [&](const platform::sql::Row& row) -> Status {
        stats.total_cost = row.Double(0);
        return {};
      },
      app_id);
  if (!cost) return Fail(Errorf("failed to get total cost: %w", cost.error()));
  // Binds the app ID and then true, matching the two question marks; the token count below does
  // the same. Inactive rows are left out of both.
  auto credentials = db::Count(*db_, kCredentials, app_id, true);
  if (!credentials) {
    return Fail(Errorf("failed to get credential count: %w", credentials.error()));
  }
  stats.credential_count = *credentials;
  auto tokens = db::Count(*db_, kTokens, app_id, true);
  if (!tokens) return Fail(Errorf("failed to get token count: %w", tokens.error()));
  stats.token_count = *tokens;
  return stats;
}

// Model prices

Result<db::ModelPrice> ManagementService::CreateModelPrice(const CreateModelPriceRequest& request) {
  // Values are stored as given, with no check of names or amounts here; the management API applies
  // those rules before the call.
  pontrel::services::ScopedChange counted(changes_.get());
  db::ModelPrice price;
  price.vendor = request.vendor;
  price.model_name = request.model_name;
  price.cpt = request.cpt;
  price.cpit = request.cpit;
  price.cache_write_pt = request.cache_write_pt;
  price.cache_read_pt = request.cache_read_pt;
  price.currency = request.currency;  // "" takes the default, USD
  if (Status created = db::Insert(*db_, price); !created) {
    return Fail(Errorf("failed to create model price: %w", created.error()));
  }
  return price;
}

Result<db::ModelPrice> ManagementService::GetModelPrice(std::string_view model_name,
                                                        std::string_view vendor) {
  // Newest first, with the higher ID breaking a tie: of rows 4 and 9 created at the same time, row
  // 9 is used.
  static const std::string kSql = db::SelectSql<db::ModelPrice>(
      "\"model_name\" = ? AND \"vendor\" = ?", "ORDER BY \"created_at\" DESC, \"id\" DESC LIMIT 1");
  // Model name first, then vendor, as in the statement. Both are string views, so the compiler
  // would not notice a swap.
  auto price = db::First<db::ModelPrice>(*db_, kSql, model_name, vendor);
  if (!price) {
    return Fail(Errorf("pricing not found for model %s from vendor %s: %w", model_name, vendor,
                       price.error()));
  }
  return price;
}

Result<std::vector<db::ModelPrice>> ManagementService::ListModelPrices(std::string_view vendor) {
  // Shared by both statements, so filtering by vendor does not change the order of the rows.
  static constexpr std::string_view kOrder =
      "ORDER BY \"vendor\", \"model_name\", \"created_at\" DESC, \"id\" DESC";
  static const std::string kAll = db::SelectSql<db::ModelPrice>("", kOrder);
  static const std::string kOfVendor = db::SelectSql<db::ModelPrice>("\"vendor\" = ?", kOrder);
  // An empty vendor means no filter. It needs a statement of its own, since comparing with an
  // empty string would match only prices whose vendor is empty.
  auto listed = vendor.empty() ? db::Find<db::ModelPrice>(*db_, kAll)
                               : db::Find<db::ModelPrice>(*db_, kOfVendor, vendor);
  if (!listed) return Fail(Errorf("failed to list model prices: %w", listed.error()));
  return listed;
}

// Changes only amounts and currency. Vendor and model name identify the price and are not in the
// request. A present 0 is stored as a price of 0.
Result<db::ModelPrice> ManagementService::UpdateModelPrice(uint64_t id,
                                                           const UpdateModelPriceRequest& request) {
  pontrel::services::ScopedChange counted(changes_.get());
  auto price = db::Get<db::ModelPrice>(*db_, id);
  if (!price) return Fail(Errorf("model price not found: %w", price.error()));
  if (request.cpt) price->cpt = *request.cpt;
  if (request.cpit) price->cpit = *request.cpit;
  if (request.cache_write_pt) price->cache_write_pt = *request.cache_write_pt;
  if (request.cache_read_pt) price->cache_read_pt = *request.cache_read_pt;
  if (request.currency) price->currency = *request.currency;
  if (Status saved = db::Save(*db_, *price); !saved) {
    return Fail(Errorf("failed to update model price: %w", saved.error()));
  }
  return price;
}

// Marks the row with a deletion time instead of removing it. The time is bound first and the ID
// second, as SET comes before WHERE in the statement.
Status ManagementService::DeleteModelPrice(uint64_t id) {
  pontrel::services::ScopedChange counted(changes_.get());
  static const std::string kSql =
      db::UpdateSql<db::ModelPrice>("\"deleted_at\" = ?", "\"id\" = ?");
  auto deleted = db_->Exec(kSql, db::StampNow(), id);
  if (!deleted) return Fail(Errorf("failed to delete model price: %w", deleted.error()));
  // The statement succeeds even when it matches no row, so the row count is what reveals an
  // unknown ID.
  if (*deleted == 0) return Fail(NotFound("model price not found"));
  return {};
}

}  // namespace pontrel::internal::services
