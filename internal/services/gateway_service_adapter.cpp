/*
 * Translates the gateway's database rows into the models the proxy works with, and answers its
 * lookups of LLMs, tools, datasources, filters, prices, credentials and apps. Secrets are
 * decrypted during conversion by Reveal, which remembers them by ciphertext. A caller's secret is
 * resolved by GetCredentialBySecret, either through API tokens or through auth plugins when a
 * current LLM is set; the credential's ID then leads GetAppByCredentialID to the app. Credentials
 * from plugins live only in this object's memory, under IDs with the highest bit set. The revealed
 * secrets, prices, plugin credentials and current LLM are shared between threads, each behind its
 * own mutex.
 */
#include "internal/services/gateway_service_adapter.h"

#include <sys/random.h>

#include <utility>

#include "internal/database/mapper.h"
#include "internal/services/management_service.h"
#include "internal/services/plugin_service.h"
#include "logger/logger.h"
#include "platform/encoding/base64.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"
#include "platform/time/time.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using platform::text::Errorf;
using platform::text::Sprintf;
using pontrel::services::FilterPage;
using pontrel::services::User;

// Enough for every key of a large deployment; when full the memo starts over.
constexpr size_t kMaxRevealed = 4096;
// Prices are kept this long at most (changes made here end it at once),
// and this many; when full the memo starts over.
constexpr auto kKnownPriceLife = std::chrono::seconds(5);
// GetModelPriceByModelNameAndVendor empties the whole map at this size before it adds an entry, so
// no bookkeeping about age or use is needed.
constexpr size_t kMaxKnownPrices = 4096;

// The models carry this header besides their own lower-case `id`, so the ID is set in both places.
// CallToolOperation reads the tool's UpdatedAt that is filled in here.
void CopyHeader(models::RowHeader& h, uint64_t id, db::Time created, db::Time updated) {
  h.ID = id;
  h.CreatedAt = created;
  h.UpdatedAt = updated;
}

// Called after ValidateAPIToken has accepted the token, which is why `active` is set without a
// test. The secret is the caller's own text, not something read from the database.
models::Credential CredentialOf(const TokenValidationResult& token, std::string_view secret) {
  models::Credential c;
  c.id = token.TokenID;
  c.key_id = token.TokenName;
  c.secret = std::string(secret);
  c.active = true;
  return c;
}

// Copies the rates as they are stored, without converting units or currency.
models::ModelPrice ConvertPrice(const db::ModelPrice& row) {
  models::ModelPrice p;
  p.ID = row.id;
  p.model_name = row.model_name;
  p.vendor = row.vendor;
  p.cpt = row.cpt;
  p.cpit = row.cpit;
  p.cache_write_pt = row.cache_write_pt;
  p.cache_read_pt = row.cache_read_pt;
  p.currency = row.currency;
  return p;
}

// AuthenticateWithPlugins writes this prefix as part of a key_id and ParsePluginAuthKeyID checks
// it. Change the two together, or the credentials just issued can no longer be turned into an app.
constexpr std::string_view kPluginKeyPrefix = "plugin-auth-llm-";
// GetAppByCredentialID tells the two kinds of credential apart by this bit alone: set means a
// plugin credential kept in memory, clear means the ID of a stored API token.
constexpr uint64_t kPluginCredentialBit = uint64_t{1} << 63;

// An ID no API token has: the two's complement of a random 32-bit number
// (never 0), which sets the highest bit; of the clock's nanoseconds when no
// random bytes can be had.
uint64_t NewPluginCredentialID() {
  unsigned char b[4];
  // getrandom may return fewer bytes than asked for; anything but all four counts as a failure and
  // leads to the clock.
  if (getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
    uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // The complement of 0 is 0 again, which lacks the high bit and would be taken for an API
    // token.
    if (n == 0) n = 1;
    // Flipping the bits and adding 1 negates the number: 1 becomes 0xFFFFFFFFFFFFFFFF and the
    // largest value, 0xFFFFFFFF, becomes 0xFFFFFFFF00000001. The upper half is all ones for each n
    // from 1 up.
    return ~uint64_t{n} + 1;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ~static_cast<uint64_t>(ns) + 1;
}

}  // namespace

// Stands outside the unnamed namespace, unlike the other free converters here. The script's text
// becomes a byte sequence, unchanged.
models::Filter ConvertFilter(const db::Filter& row) {
  models::Filter f;
  f.id = row.id;
  f.name = row.name;
  f.description = row.description;
  f.script = platform::json::Bytes(row.script.begin(), row.script.end());
  f.response_filter = row.response_filter;
  f.namespace_ = row.namespace_;
  return f;
}

// Fills in a tool caller when none was given, so CallToolOperation can use deps_.tools without a
// check. The other dependencies are left as passed.
GatewayServiceAdapter::GatewayServiceAdapter(GatewayServiceAdapterDeps deps)
    : deps_(std::move(deps)) {
  if (!deps_.tools) deps_.tools = NewOpenAPIToolOperationCaller();
}

// Needs deps.gateway to be set, as it loads the active LLMs at once. A failed load is logged and
// the adapter is returned all the same. A successful one also decrypts the LLMs' keys, so later
// conversions find them remembered.
std::shared_ptr<GatewayServiceAdapter> NewGatewayServiceAdapter(GatewayServiceAdapterDeps deps) {
  auto adapter = std::make_shared<GatewayServiceAdapter>(std::move(deps));
  auto llms = adapter->GetActiveLLMs();
  if (!llms) {
    logger::Error().Err(llms.error()).Msg("Failed to load LLMs in adapter creation");
  } else if (logger::Enabled(logger::Level::kDebug)) {
    // The loop over the LLMs is there for logging alone and is skipped unless debug logging is on.
    logger::Debug().Int("count", static_cast<int64_t>(llms->size())).Msg("Adapter loaded LLMs");
    for (size_t i = 0; i < llms->size(); ++i) {
      const models::LLM& l = (*llms)[i];
      logger::Debug()
          .Int("index", static_cast<int64_t>(i))
          .Uint("id", l.id)
          .Str("name", l.name)
          .Str("vendor", l.vendor)
          .Msg("Adapter LLM");
    }
  }
  return adapter;
}

// Decrypts a stored secret, or returns an empty text when there is none or it can't be decrypted.
// `what`, `field` and `id` serve the log entry only. Since the memo is keyed by ciphertext, a
// secret that is stored anew under another ciphertext misses the old entry and is decrypted
// afresh.
std::string GatewayServiceAdapter::Reveal(std::string_view ciphertext, std::string_view what,
                                          std::string_view field, uint64_t id) {
  if (ciphertext.empty()) return {};
  const std::string key(ciphertext);
  {
    std::lock_guard lock(cache_mu_);
    // The secret is copied out while the lock is held, because another thread may clear the map as
    // soon as it is released.
    if (auto it = revealed_.find(key); it != revealed_.end()) return it->second;
  }
  // Runs without the lock, so a slow decryption does not hold up other readers. Two threads may
  // decrypt the same text at once; emplace then keeps the entry that came first.
  auto plain = deps_.crypto->Decrypt(ciphertext);
  // A failure is not remembered: the next conversion of the same row tries again and logs again.
  if (!plain) {
    logger::Error().Err(plain.error()).Uint(field, id).Msg(what);
    return {};
  }
  std::lock_guard lock(cache_mu_);
  if (revealed_.size() >= kMaxRevealed) revealed_.clear();
  revealed_.emplace(key, *plain);
  return std::move(*plain);
}

// Converts one LLM with whatever relations the row has loaded. The JSON columns are parsed one by
// one, and a column that can't be parsed is logged and leaves its member at the default, so one
// broken column does not lose the whole LLM.
models::LLM GatewayServiceAdapter::ConvertLLM(const db::LLM& row) {
  models::LLM l;
  CopyHeader(l, row.id, row.created_at, row.updated_at);
  l.id = row.id;
  // The model's name is the row's slug, not its display name. Code that receives the model and
  // looks an LLM up by name is working with slugs.
  l.name = row.slug;
  l.vendor = row.vendor;
  l.api_key = Reveal(row.api_key_encrypted, "Failed to decrypt API key", "llm_id", row.id);
  l.api_endpoint = row.endpoint;
  l.default_model = row.default_model;
  l.active = row.is_active;
  l.monthly_budget = row.monthly_budget;
  // The relation is absent when it was not loaded, which is different from loaded and empty; both
  // leave the model's list empty. The row's order is kept.
  if (row.filters) {
    l.filters.reserve(row.filters->size());
    for (const db::Filter& f : *row.filters) l.filters.push_back(ConvertFilter(f));
  }
  if (!row.allowed_models.empty()) {
    auto models_list =
        platform::json::FromJson<std::optional<std::vector<std::string>>>(row.allowed_models.text);
    // Three outcomes: an error is logged, an empty optional leaves the list untouched, and a real
    // list is moved in. The failover column below is treated the same way.
    if (!models_list) {
      logger::Error()
          .Err(models_list.error())
          .Uint("llm_id", row.id)
          .Msg("Failed to unmarshal allowed models");
    } else if (*models_list) {
      l.allowed_models = std::move(**models_list);
    }
  }
  if (!row.metadata.empty()) {
    auto meta = platform::json::FromJson<models::JSONMap>(row.metadata.text);
    if (!meta) {
      logger::Error()
          .Err(meta.error())
          .Uint("llm_id", row.id)
          .Msg("Failed to unmarshal LLM metadata");
    } else {
      l.metadata = std::move(*meta);
    }
  }
  if (!row.failover.empty()) {
    auto fo = platform::json::FromJson<std::optional<models::LLMFailover>>(row.failover.text);
    if (!fo) {
      logger::Error()
          .Err(fo.error())
          .Uint("llm_id", row.id)
          .Msg("Failed to unmarshal LLM failover");
    } else if (*fo) {
      l.failover = std::move(**fo);
    }
  }
  l.dont_log_bodies = row.dont_log_bodies;
  return l;
}

// oas_spec is passed on in its stored base64 form; CallToolOperation decodes it when it is needed.
// The auth key is already plain text here.
models::Tool GatewayServiceAdapter::ConvertTool(const db::Tool& row) {
  models::Tool t;
  CopyHeader(t, row.id, row.created_at, row.updated_at);
  t.id = row.id;
  t.name = row.name;
  t.slug = row.slug;
  t.description = row.description;
  t.tool_type = row.tool_type;
  t.oas_spec = row.oas_spec;
  t.available_operations = row.available_operations;
  t.privacy_score = row.privacy_score;
  t.auth_key = Reveal(row.auth_key_encrypted, "Failed to decrypt tool auth key", "tool_id", row.id);
  t.auth_schema_name = row.auth_schema_name;
  t.active = row.active;
  t.namespace_ = row.namespace_;
  if (row.filters) {
    for (const db::Filter& f : *row.filters) t.filters.push_back(ConvertFilter(f));
  }
  return t;
}

models::Datasource GatewayServiceAdapter::ConvertDatasource(const db::Datasource& row) {
  models::Datasource d;
  CopyHeader(d, row.id, row.created_at, row.updated_at);
  d.id = row.id;
  d.name = row.name;
  d.short_description = row.short_description;
  d.long_description = row.long_description;
  d.icon = row.icon;
  d.url = row.url;
  d.privacy_score = row.privacy_score;
  d.db_source_type = row.db_source_type;
  d.db_name = row.db_name;
  d.embed_vendor = row.embed_vendor;
  d.embed_url = row.embed_url;
  d.embed_model = row.embed_model;
  d.Active = row.active;
  d.namespace_ = row.namespace_;
  // The three secrets are revealed separately, so one that fails to decrypt comes back empty while
  // the others stay usable. Each has its own log text, as ds_id alone would not say which one
  // failed.
  d.db_conn_string = Reveal(row.db_conn_string_encrypted,
                            "Failed to decrypt datasource connection string", "ds_id", row.id);
  d.db_conn_api_key = Reveal(row.db_conn_api_key_encrypted, "Failed to decrypt datasource API key",
                             "ds_id", row.id);
  d.embed_api_key =
      Reveal(row.embed_api_key_encrypted, "Failed to decrypt embedder API key", "ds_id", row.id);
  return d;
}

// Converts the app together with its loaded relations. Each nested LLM, tool and datasource goes
// through its own converter, so their secrets are decrypted too, with repeated ones served from
// Reveal's memo.
models::App GatewayServiceAdapter::ConvertApp(const db::App& row) {
  models::App a;
  CopyHeader(a, row.id, row.created_at, row.updated_at);
  a.id = row.id;
  a.name = row.name;
  a.description = row.description;
  a.user_id = row.user_id;
  a.credential_id = row.id;
  a.is_active = row.is_active;
  a.monthly_budget = row.monthly_budget;
  a.budget_start_date = row.budget_start_date;
  if (row.llms) {
    for (const db::LLM& l : *row.llms) a.llms.push_back(ConvertLLM(l));
  }
  if (row.tools) {
    for (const db::Tool& t : *row.tools) a.tools.push_back(ConvertTool(t));
  }
  if (row.datasources) {
    for (const db::Datasource& d : *row.datasources) a.datasources.push_back(ConvertDatasource(d));
  }
  return a;
}

// Here the error is logged and then returned unwrapped, so callers see the gateway's own text.
Result<std::vector<models::LLM>> GatewayServiceAdapter::GetActiveLLMs() {
  auto rows = deps_.gateway->GetActiveLLMs();
  if (!rows) {
    logger::Error().Err(rows.error()).Msg("Failed to get active LLMs from gateway service");
    return Fail(rows.error());
  }
  std::vector<models::LLM> out;
  out.reserve(rows->size());
  for (const db::LLM& r : *rows) out.push_back(ConvertLLM(r));
  return out;
}

Result<models::LLM> GatewayServiceAdapter::GetLLMByID(uint64_t id) {
  // Active or not, with its filters in link order.
  auto row = db::Get<db::LLM>(*deps_.db, id);
  if (!row) {
    // Only a missing row gets the "LLM not found" text and the not-found kind. Other database
    // errors are wrapped, so an outage is not mistaken for an unknown ID.
    if (IsNotFound(row.error())) {
      return Fail(platform::base::NotFoundError(Sprintf("LLM not found: %d", id)));
    }
    return Fail(Errorf("failed to get LLM: %w", row.error()));
  }
  // The loader takes a span of rows, so the single row is passed as a span of length one and has
  // its filters filled in place.
  if (Status s = LoadLLMFiltersInOrder(*deps_.db, std::span<db::LLM>(&*row, 1)); !s) {
    return Fail(Errorf("failed to get LLM: %w", s.error()));
  }
  return ConvertLLM(*row);
}

Status GatewayServiceAdapter::GetLLMSettingsByID(uint64_t) {
  return Fail(platform::base::NotImplementedError("LLM settings not implemented in pontrel"));
}

// Ordered by ID, so that repeated calls give the datasources in a stable order.
Result<std::vector<models::Datasource>> GatewayServiceAdapter::GetActiveDatasources() {
  static const std::string kSql = db::SelectSql<db::Datasource>("active = ?", "ORDER BY \"id\"");
  auto rows = db::Find<db::Datasource>(*deps_.db, kSql, true);
  if (!rows) return Fail(Errorf("failed to get active datasources: %w", rows.error()));
  std::vector<models::Datasource> out;
  out.reserve(rows->size());
  for (const db::Datasource& r : *rows) out.push_back(ConvertDatasource(r));
  return out;
}

// The active flag is part of the query, so an inactive datasource looks the same to the caller as
// one that does not exist.
Result<models::Datasource> GatewayServiceAdapter::GetDatasourceByID(uint64_t id) {
  static const std::string kSql =
      db::SelectSql<db::Datasource>("id = ? AND active = ?", "ORDER BY \"id\" LIMIT 1");
  auto row = db::First<db::Datasource>(*deps_.db, kSql, id, true);
  if (!row) return Fail(Errorf("datasource with ID %d not found: %w", id, row.error()));
  return ConvertDatasource(*row);
}

Result<models::Tool> GatewayServiceAdapter::GetToolByID(uint64_t id) {
  static const std::string kSql =
      db::SelectSql<db::Tool>("id = ? AND active = ?", "ORDER BY \"id\" LIMIT 1");
  auto row = db::First<db::Tool>(*deps_.db, kSql, id, true);
  if (row) {
    // A failed load of the filters replaces the row by the error. The tool is then refused as a
    // whole instead of being returned without the filters linked to it; the wrapped cause says
    // which step failed.
    if (Status s = db::Preload(*deps_.db, *row, {"filters"}); !s) row = std::unexpected(s.error());
  }
  if (!row) return Fail(Errorf("tool with ID %d not found: %w", id, row.error()));
  return ConvertTool(*row);
}

// Same steps as GetToolByID with the slug as the key. Should more than one active tool share a
// slug, the one with the lowest ID is taken.
Result<models::Tool> GatewayServiceAdapter::GetToolBySlug(std::string_view slug) {
  static const std::string kSql =
      db::SelectSql<db::Tool>("slug = ? AND active = ?", "ORDER BY \"id\" LIMIT 1");
  auto row = db::First<db::Tool>(*deps_.db, kSql, slug, true);
  if (row) {
    if (Status s = db::Preload(*deps_.db, *row, {"filters"}); !s) row = std::unexpected(s.error());
  }
  if (!row) return Fail(Errorf("tool with slug %s not found: %w", slug, row.error()));
  return ConvertTool(*row);
}

// Resolves the tool, decodes its OpenAPI document and hands both to the tool caller. The checks
// run in that order, so a missing or inactive tool, an absent specification and a broken encoding
// each give their own error before any operation is called.
Result<universalclient::Answer> GatewayServiceAdapter::CallToolOperation(
    uint64_t tool_id, std::string_view operation_id, const pontrel::services::ValuesMap& params,
    const pontrel::services::PayloadMap* payload, const pontrel::services::ValuesMap& headers) {
  auto tool = GetToolByID(tool_id);
  if (!tool) return Fail(Errorf("failed to get tool %d: %w", tool_id, tool.error()));
  if (tool->oas_spec.empty()) return Fail(Errorf("tool %d has no OpenAPI specification", tool_id));
  auto document = platform::encoding::Base64Decode(tool->oas_spec);
  if (!document) return Fail(Errorf("failed to decode tool OpenAPI spec: %w", document.error()));
  std::string scheme;
  // A scheme is set only when there is a key to send: without a key it stays empty, and with a key
  // but no schema name it falls back to "apiKey".
  if (!tool->auth_key.empty()) {
    scheme = tool->auth_schema_name.empty() ? "apiKey" : tool->auth_schema_name;
  }
  ToolCallTarget target{.tool_id = tool_id,
                        .updated_at_ns = platform::time::ToUnixNanos(tool->UpdatedAt),
                        .document = *document,
                        .auth_scheme = scheme,
                        .auth_key = tool->auth_key};
  return deps_.tools->Call(target, operation_id, params, payload, headers);
}

// Returns the newest price for the pair and does not report errors: a missing price or a failed
// read gives zero rates in USD. Prices are remembered only when a change counter is present,
// because without one a changed price could not end an entry early.
models::ModelPrice GatewayServiceAdapter::GetModelPriceByModelNameAndVendor(
    std::string_view model_name, std::string_view vendor) {
  const pontrel::services::RecordGeneration* changes = deps_.changes.get();
  std::string key;
  uint64_t generation = 0;
  if (changes != nullptr) {
    key.reserve(model_name.size() + 1 + vendor.size());
    // The zero byte keeps the two parts apart. Without it, model "ab" with vendor "c" and model
    // "a" with vendor "bc" would share one entry.
    key.append(model_name).append(1, '\0').append(vendor);
    // Read before the database is asked. If a price changes during the query, the counter has
    // moved on by the time of the check below and the older answer is not kept.
    generation = changes->Current();
    std::lock_guard lock(prices_mu_);
    auto it = prices_.find(key);
    if (it != prices_.end()) {
      // An entry holds only while the counter is unchanged and its time has not run out. The time
      // limit covers changes that the counter does not see.
      if (it->second.generation == generation &&
          std::chrono::steady_clock::now() < it->second.until) {
        return it->second.price;
      }
      prices_.erase(it);
    }
  }
  static const std::string kSql = db::SelectSql<db::ModelPrice>(
      "model_name = ? AND vendor = ?", "ORDER BY \"created_at\" DESC, \"id\" DESC LIMIT 1");
  // The prices mutex is not held during the query, so several threads missing the same key may
  // each read it; the last to finish overwrites the entry.
  auto row = db::First<db::ModelPrice>(*deps_.db, kSql, model_name, vendor);
  models::ModelPrice price;
  if (row) {
    price = ConvertPrice(*row);
  } else {
    logger::Debug()
        .Str("model", model_name)
        .Str("vendor", vendor)
        .Msg("No pricing found, using zero rates");
    // The names and currency are filled in so that the caller gets a complete price whose rates
    // are all left at their defaults.
    price.model_name = std::string(model_name);
    price.vendor = std::string(vendor);
    price.currency = "USD";
    // A read that failed is not kept; a price that is missing is, until
    // the next change (a price created here) or the end of its life.
    if (!IsNotFound(row.error())) return price;
  }
  // Compared again after the read: had the counter gone from 7 to 8 meanwhile, the answer could
  // predate the change. It is still returned to this caller, but not stored.
  if (changes != nullptr && changes->Current() == generation) {
    std::lock_guard lock(prices_mu_);
    if (prices_.size() >= kMaxKnownPrices) prices_.clear();
    prices_.insert_or_assign(std::move(key),
                             KnownPrice{price, generation,
                                        std::chrono::steady_clock::now() + kKnownPriceLife});
  }
  return price;
}

// Does not ask whether the filter is active, in contrast to GetAllFilters, which lists active ones
// only.
Result<models::Filter> GatewayServiceAdapter::GetFilterByID(uint64_t id) {
  auto row = db::Get<db::Filter>(*deps_.db, id);
  if (!row) {
    if (IsNotFound(row.error())) {
      return Fail(platform::base::NotFoundError(Sprintf("filter not found: %d", id)));
    }
    return Fail(Errorf("failed to get filter: %w", row.error()));
  }
  models::Filter f;
  f.id = row->id;
  f.name = row->name;
  f.description = row->description;
  f.script = platform::json::Bytes(row->script.begin(), row->script.end());
  return f;
}

// Lists active filters by their order index, newest first within the same index. The total counts
// every active filter, whatever the page holds.
Result<FilterPage> GatewayServiceAdapter::GetAllFilters(int page_size, int page_number, bool all) {
  const int limit = all ? 1000 : page_size;
  // Pages count from 1 and lower numbers mean the first page, which keeps the offset from going
  // negative.
  const int page = page_number < 1 ? 1 : page_number;
  static const std::string kCount = db::CountSql<db::Filter>("is_active = ?");
  static const std::string kPage = db::SelectSql<db::Filter>(
      "is_active = ?", "ORDER BY \"order_index\" ASC, \"created_at\" DESC LIMIT ? OFFSET ?");
  auto total = db::Count(*deps_.db, kCount, true);
  if (!total) return Fail(Errorf("failed to list filters: %w", total.error()));
  FilterPage out;
  out.total = *total;
  // A page size of 0 or less, without `all`, skips the query: the answer then has the total and no
  // filters.
  if (limit > 0) {
    // Widened before multiplying, so that a high page number does not overflow int: page 3 with
    // limit 20 gives offset 40.
    auto rows =
        db::Find<db::Filter>(*deps_.db, kPage, true, limit, static_cast<int64_t>(page - 1) * limit);
    if (!rows) return Fail(Errorf("failed to list filters: %w", rows.error()));
    for (const db::Filter& r : *rows) out.filters.push_back(ConvertFilter(r));
  }
  if (all || page_size <= 0) {
    out.total_pages = 1;
  } else {
    // Rounds up: 21 filters at 10 per page give (21 + 9) / 10 = 3 pages, and 20 give 2. The branch
    // above keeps a page size of 0 from reaching this division.
    out.total_pages = static_cast<int>((out.total + page_size - 1) / page_size);
  }
  return out;
}

// Replaces ID, slug and `set` together under the exclusive lock, so a reader never gets the ID of
// one LLM with the slug of another. GetCredentialBySecret consults this to decide whether auth
// plugins apply.
void GatewayServiceAdapter::SetCurrentLLMContext(uint64_t llm_id, std::string llm_slug) {
  std::unique_lock lock(context_mu_);
  current_ = CurrentLLMContext{.llm_id = llm_id, .llm_slug = std::move(llm_slug), .set = true};
}

void GatewayServiceAdapter::ClearCurrentLLMContext() {
  std::unique_lock lock(context_mu_);
  current_ = CurrentLLMContext{};
}

// Returns a copy taken under the shared lock, so the caller can go on using it after another
// thread has set or cleared the context.
CurrentLLMContext GatewayServiceAdapter::GetCurrentLLMContext() const {
  std::shared_lock lock(context_mu_);
  return current_;
}

namespace {

// Used by both HasAuthPlugins and AuthenticateWithPlugins, so the two agree on which plugins
// count.
bool IsActiveAuthPlugin(const db::Plugin& p) { return p.is_active && p.hook_type == "auth"; }

}  // namespace

// Needs deps_.plugin_service to be set; GetCredentialBySecret checks that before calling. An
// unknown LLM is an error here and not a plain false.
Result<bool> GatewayServiceAdapter::HasAuthPlugins(std::string_view llm_slug) {
  auto llm = deps_.gateway->GetLLMBySlug(llm_slug);
  if (!llm) return Fail(Errorf("failed to check auth plugins for LLM %s: %w", llm_slug, llm.error()));
  auto plugins = deps_.plugin_service->GetPluginsForLLM(llm->id);
  if (!plugins) {
    return Fail(Errorf("failed to check auth plugins for LLM %s: %w", llm_slug, plugins.error()));
  }
  for (const db::Plugin& p : *plugins) {
    if (IsActiveAuthPlugin(p)) return true;
  }
  return false;
}

// Turns a secret accepted by the auth plugins into a temporary credential. The LLM and app IDs are
// written into its key_id, and the credential is remembered under a fresh ID, from which
// PluginAuthApp later rebuilds the app.
Result<models::Credential> GatewayServiceAdapter::AuthenticateWithPlugins(
    std::string_view llm_slug, std::string_view secret) {
  if (!deps_.plugin_service || !deps_.plugin_manager || !deps_.management) {
    return Fail(Errorf("no auth plugins configured for LLM %s", llm_slug));
  }
  auto llm = deps_.gateway->GetLLMBySlug(llm_slug);
  if (!llm) return Fail(Errorf("failed to get plugins for LLM %s: %w", llm_slug, llm.error()));
  auto plugins = deps_.plugin_service->GetPluginsForLLM(llm->id);
  if (!plugins) {
    return Fail(Errorf("failed to get plugins for LLM %s: %w", llm_slug, plugins.error()));
  }
  size_t auth_plugins = 0;
  std::optional<AuthChainAnswer> accepted;
  for (const db::Plugin& p : *plugins) {
    if (!IsActiveAuthPlugin(p)) continue;
    // Counted before the answer is known, so that after the loop "no plugins configured" can be
    // told from "all rejected".
    ++auth_plugins;
    auto answer = deps_.plugin_manager->Authenticate(llm->id, llm_slug, secret);
    if (!answer) {
      logger::Warn()
          .Err(answer.error())
          .Uint("plugin_id", p.id)
          .Str("llm", llm_slug)
          .Msg("Auth plugin chain failed");
      // An error is no acceptance: it is logged and the loop goes on. If nothing accepts
      // afterwards, the caller gets the same rejection as for a refused token.
      continue;
    }
    if (answer->authenticated) {
      accepted = std::move(*answer);
      break;
    }
  }
  if (auth_plugins == 0) return Fail(Errorf("no auth plugins configured for LLM %s", llm_slug));
  if (!accepted) return Fail(Errorf("auth plugins for LLM %s rejected the token", llm_slug));
  // The plugin's app_id is text and must be a decimal number that fits in 32 bits, the same bounds
  // ParsePluginAuthKeyID applies when it reads the number back.
  auto app_id = platform::text::ParseUint(accepted->app_id, 10, 32);
  if (!app_id) return Fail(Errorf("auth plugin returned invalid app_id: %s", accepted->app_id));
  models::Credential c;
  c.id = NewPluginCredentialID();
  // For LLM 7 and app 12 this gives "plugin-auth-llm-7-app-12", the form ParsePluginAuthKeyID
  // takes apart.
  c.key_id = Sprintf("plugin-auth-llm-%d-app-%d", llm->id, *app_id);
  c.secret = std::string(secret);
  c.active = true;
  // Must happen before the credential is returned, since the lookup of its app finds it by ID in
  // this map and nowhere else.
  KeepPluginCredential(c);
  return c;
}

// Kept for the credential cache's lifetime only, and at most
// max_plugin_credentials of them: each accepted secret adds an entry, so
// an unbounded map would grow with every plugin-authenticated request.
void GatewayServiceAdapter::KeepPluginCredential(const models::Credential& credential) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(plugin_credentials_mu_);
  auto& kept = plugin_auth_credentials_;
  // Cleaning up happens only when the map is full. Until then expired entries may stay in it, and
  // PluginAuthApp checks the age itself when it reads one.
  if (kept.size() >= deps_.max_plugin_credentials) {
    std::erase_if(kept, [&](const auto& e) {
      return now - e.second.kept >= deps_.plugin_credential_ttl;
    });
    // If dropping the expired entries made no room, the oldest go one at a time until one place is
    // free. The test for an empty map matters with a maximum of 0, where the size condition holds
    // even when there is no entry left to erase.
    while (!kept.empty() && kept.size() >= deps_.max_plugin_credentials) {
      auto oldest = kept.begin();
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->second.kept < oldest->second.kept) oldest = it;
      }
      kept.erase(oldest);
    }
  }
  kept.insert_or_assign(credential.id, PluginCredential{credential, now});
}

// Inverse of the key_id format in AuthenticateWithPlugins. "plugin-auth-llm-7-app-12" splits into
// plugin, auth, llm, 7, app and 12, and the fourth and sixth parts give the IDs.
Result<PluginAuthKey> ParsePluginAuthKeyID(std::string_view key) {
  if (!key.starts_with(kPluginKeyPrefix)) {
    return Fail(Errorf("invalid plugin auth KeyID format: %s", key));
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dash = key.find('-', start);
    // When no dash is left, the length is npos and substr takes the rest of the key. A trailing
    // dash therefore yields an empty last part.
    parts.push_back(key.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // The prefix test has already fixed the first three parts, so only the count and the "app"
  // marker are left to check. An extra "-x" at the end makes seven parts and is refused.
  if (parts.size() != 6 || parts[4] != "app") {
    return Fail(Errorf(
        "invalid plugin auth KeyID structure: %s (expected: plugin-auth-llm-{llmID}-app-{appID})",
        key));
  }
  auto llm_id = platform::text::ParseUint(parts[3], 10, 32);
  if (!llm_id) {
    return Fail(Errorf("failed to parse LLM ID from KeyID '%s': %w", key, llm_id.error()));
  }
  auto app_id = platform::text::ParseUint(parts[5], 10, 32);
  if (!app_id) {
    return Fail(Errorf("failed to parse App ID from KeyID '%s': %w", key, app_id.error()));
  }
  return PluginAuthKey{.llm_id = *llm_id, .app_id = *app_id};
}

// Builds an app for a plugin credential without reading a stored app: its ID comes from the
// key_id, and the one LLM it may use is the one the secret was accepted for.
Result<models::App> GatewayServiceAdapter::PluginAuthApp(uint64_t credential_id) {
  models::Credential cred;
  {
    std::lock_guard lock(plugin_credentials_mu_);
    auto it = plugin_auth_credentials_.find(credential_id);
    // An entry whose age has reached the lifetime is dropped on reading and then treated as not
    // found, so expiry holds even if the map never fills up.
    if (it != plugin_auth_credentials_.end() &&
        std::chrono::steady_clock::now() - it->second.kept >= deps_.plugin_credential_ttl) {
      plugin_auth_credentials_.erase(it);
      it = plugin_auth_credentials_.end();
    }
    if (it == plugin_auth_credentials_.end()) {
      return Fail(Errorf("plugin auth credential %d not found in cache (may have expired)",
                         credential_id));
    }
    // Copied so that the lock can be released before the LLM is fetched; the entry may be evicted
    // in the meantime without affecting this call.
    cred = it->second.credential;
  }
  auto ids = ParsePluginAuthKeyID(cred.key_id);
  if (!ids) return Fail(ids.error());
  const uint64_t llm_id = ids->llm_id;
  const uint64_t app_id = ids->app_id;
  auto llm = deps_.management->GetLLM(llm_id);
  if (!llm) {
    return Fail(Errorf("failed to get LLM %d for plugin auth: %w", llm_id, llm.error()));
  }
  models::App app;
  app.ID = app_id;
  app.id = app_id;
  app.name = Sprintf("Plugin Auth App %d (LLM %d)", app_id, llm_id);
  app.is_active = true;
  app.llms.push_back(ConvertLLM(*llm));
  return app;
}

// Chooses how a secret is checked. With a current LLM set, all three plugin dependencies present
// and an active auth plugin on that LLM, the plugins decide; otherwise the secret is validated as
// an API token.
Result<models::Credential> GatewayServiceAdapter::GetCredentialBySecret(std::string_view secret) {
  if (deps_.plugin_service && deps_.plugin_manager && deps_.management) {
    const CurrentLLMContext current = GetCurrentLLMContext();
    if (current.set) {
      auto has = HasAuthPlugins(current.llm_slug);
      if (!has) {
        logger::Warn().Err(has.error()).Msg("Validating the token without auth plugins");
      } else if (*has) {
        // The plugins' answer is final: a secret they reject is not tried as an API token
        // afterwards.
        return AuthenticateWithPlugins(current.llm_slug, secret);
      }
    }
  }
  auto result = deps_.gateway->ValidateAPIToken(secret);
  if (!result) return Fail(Errorf("invalid token: %w", result.error()));
  return CredentialOf(*result, secret);
}

// Answers credential, expiry and app in one step, by API token alone; the current LLM and the auth
// plugins play no part. After a failed validation only `credential` is filled in. The app carries
// its own result, so a valid token whose app can't be loaded still returns its credential.
pontrel::services::APITokenLookup GatewayServiceAdapter::LookUpAPIToken(std::string_view secret) {
  pontrel::services::APITokenLookup out;
  auto result = deps_.gateway->ValidateAPIToken(secret);
  if (!result) {
    out.credential = Fail(Errorf("invalid token: %w", result.error()));
    return out;
  }
  out.credential = CredentialOf(*result, secret);
  out.expires_at = result->ExpiresAt;
  out.app = GetAppByCredentialID(result->TokenID);
  return out;
}

// The highest bit of the ID picks the source, so a plugin credential's ID does not reach the
// gateway's token lookup.
Result<models::App> GatewayServiceAdapter::GetAppByCredentialID(uint64_t credential_id) {
  if ((credential_id & kPluginCredentialBit) != 0) return PluginAuthApp(credential_id);
  auto app = deps_.gateway->GetAppByTokenID(credential_id);
  if (!app) {
    logger::Error()
        .Err(app.error())
        .Uint("token_id", credential_id)
        .Msg("Failed to get app for token");
    return Fail(Errorf("app not found for token ID %d: %w", credential_id, app.error()));
  }
  return ConvertApp(*app);
}

Result<models::App> GatewayServiceAdapter::GetAppByID(uint64_t app_id) {
  auto app = deps_.gateway->GetAppByID(app_id);
  if (!app) return Fail(app.error());
  return ConvertApp(*app);
}

// The table is searched by the token's digest, so the token itself does not appear in the query. A
// token whose expiry equals the current time is already refused, as the comparison is strict.
Result<models::AccessToken> GatewayServiceAdapter::GetValidAccessTokenByToken(
    std::string_view token) {
  static const std::string kSql = db::SelectSql<db::AccessTokenEdge>(
      "token_hash = ? AND expires_at > ?", "ORDER BY \"id\" LIMIT 1");
  auto row =
      db::First<db::AccessTokenEdge>(*deps_.db, kSql, db::TokenDigest(token), db::StampNow());
  // A missing row, an expired token and a failed read all give this one error, so the answer does
  // not reveal which it was.
  if (!row) {
    return Fail(Error("invalid or expired access token", ErrorKind::kUnauthenticated));
  }
  models::AccessToken t;
  t.ID = row->id;
  // Taken from the argument, because the lookup goes by the digest.
  t.Token = std::string(token);
  t.ClientID = row->client_id;
  t.UserID = row->user_id;
  t.Scope = row->scope;
  t.ExpiresAt = row->expires_at;
  // A stored 0 means no app; AppID is then left unset instead of pointing to an app 0.
  if (row->app_id != 0) t.AppID = row->app_id;
  return t;
}

// Any failure, a missing row as well as a database error, is reported as "OAuth client not found",
// with the cause wrapped behind it.
Result<models::OAuthClient> GatewayServiceAdapter::GetOAuthClient(std::string_view client_id) {
  static const std::string kSql =
      db::SelectSql<db::OAuthClientEdge>("client_id = ?", "ORDER BY \"id\" LIMIT 1");
  auto row = db::First<db::OAuthClientEdge>(*deps_.db, kSql, client_id);
  if (!row) return Fail(Errorf("OAuth client not found: %w", row.error()));
  models::OAuthClient c;
  c.ClientID = row->client_id;
  c.ClientSecret = row->client_secret;
  c.ClientName = row->client_name;
  c.RedirectURIs = row->redirect_uris;
  c.UserID = row->user_id;
  c.Scope = row->scope;
  return c;
}

// Makes the user up from the ID without looking anything up: 42 gives the name "User 42". It
// succeeds for any ID, so a result does not show that such a user exists. The second parameter is
// ignored.
Result<User> GatewayServiceAdapter::GetUserByID(uint64_t id, const std::vector<std::string>&) {
  User u;
  u.ID = id;
  u.Name = Sprintf("User %d", id);
  u.Email = Sprintf("user%d@pontrel.local", id);
  return u;
}

// Like the three methods after it, this answers with a not-implemented error whatever it is given,
// so a caller can tell a missing feature from a refused login or an unknown user.
Result<User> GatewayServiceAdapter::AuthenticateUser(std::string_view, std::string_view) {
  return Fail(platform::base::NotImplementedError("user authentication not supported in pontrel"));
}

Result<User> GatewayServiceAdapter::GetUserByAPIKey(std::string_view) {
  return Fail(
      platform::base::NotImplementedError("user API key authentication not supported in pontrel"));
}

Result<User> GatewayServiceAdapter::GetUserByEmail(std::string_view) {
  return Fail(platform::base::NotImplementedError("user lookup by email not supported in pontrel"));
}

Status GatewayServiceAdapter::AddUserToGroup(uint64_t, uint64_t) {
  return Fail(
      platform::base::NotImplementedError("user group management not supported in pontrel"));
}

}  // namespace pontrel::internal::services
