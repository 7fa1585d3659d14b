/*
 * Serves plugins a gRPC interface to LLM, app, budget and price data, a key-value store kept apart
 * per plugin, and a control payload queue. Each plugin has its own BoundServer, which Server
 * creates on demand and owns. A call enters through a BoundServer method, passes Checked, which
 * loads and checks the calling plugin's row, and then reaches the Server method of the same name.
 * That method asks a service or the database and fills the response. The bindings and the queue
 * pointer share one mutex, and an optional background thread deletes expired key-value rows at
 * intervals.
 */
#include "internal/services/pontrel_management_server.h"

#include <condition_variable>
#include <expected>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/services/budget_service.h"
#include "internal/services/crypto_service.h"
#include "internal/services/database_gateway_service.h"
#include "internal/services/management_service.h"
#include "logger/logger.h"
#include "platform/sql/database.h"
#include "platform/time/time.h"

namespace pontrel::internal::services {
namespace {

namespace pm = ::pontrel_management;
using database::Time;

grpc::Status Refuse(grpc::StatusCode code, std::string text) {
  return grpc::Status(code, std::move(text));
}

// The decoded JSON array of texts; empty when the column is empty or holds
// anything else.
std::vector<std::string> TextList(const database::Json& column) {
  std::vector<std::string> out;
  if (column.empty()) return out;
  // Parsing with an error code keeps malformed column text from throwing; it ends as an empty list
  // like every other unusable value.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(column.text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    // One item that is not a string discards the whole list, including texts already collected:
    // ["a", 1] gives an empty list, not just "a".
    if (!item.is_string()) return {};
    out.emplace_back(item.as_string());
  }
  return out;
}

// Splits nanoseconds since the epoch into the seconds and nanos of a protobuf Timestamp, whose
// nanos must lie between 0 and 999,999,999 even for times before 1970.
void SetTimestamp(google::protobuf::Timestamp* ts, Time t) {
  int64_t ns = platform::time::ToUnixNanos(t);
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // C++ division truncates toward zero, so a time before 1970 can leave a negative remainder. For
  // -1,500,000,000 ns it gives -1 s and -500,000,000 ns, which becomes -2 s and +500,000,000 ns,
  // the same instant.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  ts->set_seconds(seconds);
  ts->set_nanos(static_cast<int32_t>(nanos));
}

// Saturates outside the span of the stored times (years 1678 to 2262), so
// that a far expiry means "not yet" instead of overflowing.
Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  // The limit is 9,223,372,035 seconds, one less than the largest whole second that fits in 64-bit
  // nanoseconds. The spare second leaves room for the nanos added below.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (ts.seconds() > kMaxSeconds) return Time::max();
  if (ts.seconds() < -kMaxSeconds) return Time::min();
  return Time(std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos()));
}

// Fills a message the caller already placed in the response, so the same code serves the list
// entries of ListLLMs and the single result of GetLLM.
void ConvertLLM(const database::LLM& llm, pm::LLMInfo* out) {
  out->set_id(static_cast<uint32_t>(llm.id));
  out->set_name(llm.name);
  out->set_vendor(llm.vendor);
  out->set_slug(llm.slug);
  out->set_endpoint(llm.endpoint);
  // Only whether a key is stored; the key itself never leaves.
  out->set_has_api_key(!llm.api_key_encrypted.empty());
  out->set_default_model(llm.default_model);
  // The list is a decoded copy made for this loop, so its strings can be moved into the message
  // without touching the row.
  for (std::string& m : TextList(llm.allowed_models)) out->add_allowed_models(std::move(m));
  out->set_is_active(llm.is_active);
  out->set_max_tokens(static_cast<int32_t>(llm.max_tokens));
  out->set_timeout_seconds(static_cast<int32_t>(llm.timeout_seconds));
  out->set_retry_count(static_cast<int32_t>(llm.retry_count));
  // A budget of zero or less is left unset in the message, unlike in ConvertApp, which sends the
  // value whatever it is.
  if (llm.monthly_budget > 0) out->set_monthly_budget(llm.monthly_budget);
  out->set_rate_limit_rpm(static_cast<int32_t>(llm.rate_limit_rpm));
  SetTimestamp(out->mutable_created_at(), llm.created_at);
  SetTimestamp(out->mutable_updated_at(), llm.updated_at);
}

void ConvertApp(const database::App& app, pm::AppInfo* out) {
  out->set_id(static_cast<uint32_t>(app.id));
  out->set_name(app.name);
  out->set_description(app.description);
  out->set_owner_email(app.owner_email);
  out->set_is_active(app.is_active);
  out->set_monthly_budget(app.monthly_budget);
  out->set_budget_reset_day(static_cast<int32_t>(app.budget_reset_day));
  out->set_rate_limit_rpm(static_cast<int32_t>(app.rate_limit_rpm));
  for (std::string& ip : TextList(app.allowed_ips)) out->add_allowed_ips(std::move(ip));
  SetTimestamp(out->mutable_created_at(), app.created_at);
  SetTimestamp(out->mutable_updated_at(), app.updated_at);
  // Metadata travels as the column's raw JSON text, while allowed_ips above is decoded into
  // separate entries.
  out->set_metadata(app.metadata.text);
}

void ConvertModelPrice(const database::ModelPrice& p, pm::ModelPriceInfo* out) {
  out->set_id(static_cast<uint32_t>(p.id));
  out->set_vendor(p.vendor);
  out->set_model_name(p.model_name);
  out->set_cpt(p.cpt);
  out->set_cpit(p.cpit);
  out->set_cache_write_pt(p.cache_write_pt);
  out->set_cache_read_pt(p.cache_read_pt);
  out->set_currency(p.currency);
  SetTimestamp(out->mutable_created_at(), p.created_at);
  SetTimestamp(out->mutable_updated_at(), p.updated_at);
}

// A zero-length blob that the SQLite driver does not take for NULL (it
// binds NULL for a null data pointer), so an empty value is stored empty.
platform::sql::Blob BlobOf(const std::string& bytes) {
  // The static array supplies a non-null address for a view of length zero, and it lives as long
  // as the program.
  static const char kEmpty[1] = {0};
  return platform::sql::Blob{bytes.empty() ? std::string_view(kEmpty, 0) : std::string_view(bytes)};
}

// Declared ahead because BoundServer holds a reference to Server while Server owns the BoundServer
// objects. The BoundServer methods are defined after Server, where its members are known.
class Server;

// The service registered on one plugin's brokered connection: every call
// is checked against `plugin_id_`.
class BoundServer final : public proto::services::UnimplementedPontrelManagementServiceServer {
 public:
  // The reference is not owning. It stays valid because the Server that creates this object also
  // holds it in its map.
  BoundServer(Server& server, uint32_t plugin_id) : server_(server), plugin_id_(plugin_id) {}

// Declares one override per RPC from its name alone, so the request and response types must be
// called Name plus Request and Name plus Response. A new RPC needs a line here, a definition at
// the end of the file and a Server method to do the work.
#define PONTREL_BOUND_RPC(Name)                                                                \
  grpc::Status Name(grpc::ServerContext*, const pm::Name##Request* request,                    \
                    pm::Name##Response* response) override;
  PONTREL_BOUND_RPC(ListLLMs)
  PONTREL_BOUND_RPC(GetLLM)
  PONTREL_BOUND_RPC(ListApps)
  PONTREL_BOUND_RPC(GetApp)
  PONTREL_BOUND_RPC(StoreApp)
  PONTREL_BOUND_RPC(GetBudgetStatus)
  PONTREL_BOUND_RPC(ListModelPrices)
  PONTREL_BOUND_RPC(GetModelPrice)
  PONTREL_BOUND_RPC(ValidateCredential)
  PONTREL_BOUND_RPC(WritePluginKV)
  PONTREL_BOUND_RPC(ReadPluginKV)
  PONTREL_BOUND_RPC(DeletePluginKV)
  PONTREL_BOUND_RPC(QueueControlPayload)
#undef PONTREL_BOUND_RPC

 private:
  Server& server_;
  // Fixed when the binding is made and const from then on, so nothing in a request can change
  // which plugin a connection stands for.
  const uint32_t plugin_id_;
};

// Holds the services, the database and the bindings, and carries out the calls once Checked has
// let them through. Its RPC methods do not check scopes themselves, so they must be reached
// through a BoundServer.
class Server final : public PontrelManagementServer {
 public:
  Server(std::shared_ptr<platform::sql::Database> db, std::shared_ptr<GatewayServiceInterface> gateway,
         std::shared_ptr<BudgetServiceInterface> budget,
         std::shared_ptr<ManagementServiceInterface> management,
         std::shared_ptr<CryptoServiceInterface> crypto, PontrelManagementServerOptions options)
      : db_(std::move(db)),
        gateway_(std::move(gateway)),
        budget_(std::move(budget)),
        management_(std::move(management)),
        crypto_(std::move(crypto)),
        options_(options) {
    // An interval of zero or less means no background purge; expired rows then stay stored until
    // someone deletes or overwrites them or calls PurgeExpiredPluginKV, though reads still hide
    // them.
    if (options_.kv_purge_interval.count() > 0) {
      // The thread starts in the constructor body, after the initializer list, because it uses db_
      // and options_ straight away.
      purger_ = std::jthread([this](std::stop_token stop) { RunPurger(stop); });
    }
  }

  ~Server() override {
    if (purger_.joinable()) {
      // The stop request wakes the purger out of its timed wait, so destruction does not sit
      // through the rest of the interval. A purge already running is waited for by the join, since
      // it still uses db_.
      purger_.request_stop();
      purger_.join();
    }
  }

  // Returns the same service object each time for one plugin id. The pointer remains owned by this
  // Server and entries are never removed from the map, so it is valid until the Server is
  // destroyed; the gRPC server it is registered on must be done with it by then.
  grpc::Service* BindToPlugin(uint32_t plugin_id) override {
    std::lock_guard lock(mu_);
    auto& bound = bound_[plugin_id];
    if (!bound) bound = std::make_unique<BoundServer>(*this, plugin_id);
    return bound.get();
  }

  // May be called at any time, also while calls are running: a QueueControlPayload in progress
  // keeps the queue it has already picked up, and later ones see the new one. A null pointer
  // switches queueing off.
  void SetControlPayloadQueue(
      std::shared_ptr<plugins::interfaces::ControlPayloadQueueInterface> queue) override {
    std::lock_guard lock(mu_);
    queue_ = std::move(queue);
  }

  // Removes rows of all plugins whose expiry has passed and returns how many there were. Rows
  // without an expiry are kept for good, and the strict comparison spares a row that expires
  // exactly now, in line with ReadPluginKV.
  Result<int64_t> PurgeExpiredPluginKV() override {
    Time now = database::StampNow();
    auto n = db_->Exec(
        "DELETE FROM \"plugin_kv\" WHERE \"expire_at\" IS NOT NULL AND \"expire_at\" < ?", now);
    if (!n) return Fail(Wrap("failed to purge expired plugin KV", n.error()));
    return *n;
  }

  // The identity and scope check every call runs first: the loaded row of
  // the calling plugin, or the refusal to answer.
  std::expected<database::Plugin, grpc::Status> ValidatePluginScope(
      uint32_t bound_id, const pm::PluginContext* context, std::string_view scope) {
    using grpc::StatusCode;
    // The two checks on the request itself come before the query, so a call with no context or
    // with a foreign id costs no database access.
    if (context == nullptr) {
      return std::unexpected(Refuse(StatusCode::INVALID_ARGUMENT, "plugin context required"));
    }
    const uint32_t id = context->plugin_id();
    // A call that names another plugin than the one whose connection
    // carries it is refused like an unnamed one; nothing tells which
    // plugins exist.
    if (id == 0 || id != bound_id) {
      return std::unexpected(Refuse(StatusCode::UNAUTHENTICATED, "plugin authentication required"));
    }
    // Built once on the first call and reused. The row itself is read afresh each time, so
    // switching a plugin off or changing its scopes takes effect on its next call.
    static const std::string kSql = database::SelectSql<database::Plugin>("\"id\" = ?");
    auto row = database::First<database::Plugin>(*db_, kSql, id);
    if (!row) {
      // A missing row means the bound plugin no longer has a record, which is an authentication
      // failure. Any other error is the database's, and the plugin gets only a general text while
      // the details go to the log.
      if (IsNotFound(row.error())) {
        logger::Error().Uint("plugin_id", id).Msg("Plugin not found during scope validation");
        return std::unexpected(Refuse(StatusCode::UNAUTHENTICATED, "plugin not found"));
      }
      logger::Error().Err(row.error()).Uint("plugin_id", id).Msg("Database error during scope validation");
      return std::unexpected(Refuse(StatusCode::INTERNAL, "authentication error"));
    }
    // From here on the caller is known, so refusals change from UNAUTHENTICATED to
    // PERMISSION_DENIED. The checks narrow step by step: active at all, allowed to use services,
    // then allowed this scope.
    if (!row->is_active) {
      logger::Warn().Uint("plugin_id", id).Str("plugin_name", row->name).Msg(
          "Inactive plugin attempted service access");
      return std::unexpected(Refuse(StatusCode::PERMISSION_DENIED, "plugin is not active"));
    }
    if (!row->HasServiceAccess()) {
      logger::Warn().Uint("plugin_id", id).Str("plugin_name", row->name).Msg(
          "Plugin service access not authorized");
      return std::unexpected(Refuse(StatusCode::PERMISSION_DENIED,
                                    "service access not authorized for plugin " + row->name));
    }
    if (!row->HasServiceScope(scope)) {
      logger::Warn()
          .Uint("plugin_id", id)
          .Str("plugin_name", row->name)
          .Str("required_scope", scope)
          .Str("plugin_scopes", row->service_scopes.text)
          .Msg("Plugin missing required scope");
      return std::unexpected(Refuse(StatusCode::PERMISSION_DENIED,
                                    "insufficient scope: " + std::string(scope) +
                                        " (plugin: " + row->name + ")"));
    }
    logger::Debug().Uint("plugin_id", id).Str("plugin_name", row->name).Str("scope", scope).Msg(
        "Plugin scope validated successfully");
    // The row is handed on so that methods which need the plugin's id or name can use it without a
    // second query.
    return std::move(*row);
  }

  grpc::Status ListLLMs(const pm::ListLLMsRequest& req, pm::ListLLMsResponse* resp) {
    // A protobuf number that was not sent reads as 0, so zero and negative values fall back to
    // defaults: page 0 and limit 0 ask for page 1 with 10 rows.
    int page = req.page() <= 0 ? 1 : req.page();
    int limit = req.limit() <= 0 ? 10 : req.limit();
    // Without the filter only active LLMs are asked for. Inactive ones are listed when the request
    // sets is_active to false explicitly; no value asks for both kinds.
    bool active = req.has_is_active() ? req.is_active() : true;
    auto list = management_->ListLLMs(page, limit, req.vendor(), active);
    if (!list) {
      logger::Error().Err(list.error()).Msg("Failed to list LLMs");
      return Refuse(grpc::StatusCode::INTERNAL, "failed to list LLMs: " + list.error().message());
    }
    for (const auto& llm : list->rows) ConvertLLM(llm, resp->add_llms());
    // The total comes from the service separately from the rows, so a plugin can tell from it
    // whether there are more pages to fetch.
    resp->set_total_count(list->total);
    return grpc::Status::OK;
  }

  grpc::Status GetLLM(const pm::GetLLMRequest& req, pm::GetLLMResponse* resp) {
    auto llm = management_->GetLLM(req.llm_id());
    if (!llm) {
      // An unknown id is an ordinary answer and is not logged; only real failures reach the error
      // log and come back as INTERNAL with the cause in the text.
      if (IsNotFound(llm.error())) return Refuse(grpc::StatusCode::NOT_FOUND, "LLM not found");
      logger::Error().Err(llm.error()).Uint("llm_id", req.llm_id()).Msg("Failed to get LLM");
      return Refuse(grpc::StatusCode::INTERNAL, "failed to get LLM: " + llm.error().message());
    }
    ConvertLLM(*llm, resp->mutable_llm());
    return grpc::Status::OK;
  }

  grpc::Status ListApps(const pm::ListAppsRequest& req, pm::ListAppsResponse* resp) {
    // Paging and the active filter follow the same defaults as ListLLMs, but there is no vendor to
    // filter by.
    int page = req.page() <= 0 ? 1 : req.page();
    int limit = req.limit() <= 0 ? 10 : req.limit();
    bool active = req.has_is_active() ? req.is_active() : true;
    auto list = management_->ListApps(page, limit, active);
    if (!list) {
      logger::Error().Err(list.error()).Msg("Failed to list apps");
      return Refuse(grpc::StatusCode::INTERNAL, "failed to list apps: " + list.error().message());
    }
    for (const auto& app : list->rows) ConvertApp(app, resp->add_apps());
    resp->set_total_count(list->total);
    return grpc::Status::OK;
  }

  grpc::Status GetApp(const pm::GetAppRequest& req, pm::GetAppResponse* resp) {
    auto app = management_->GetApp(req.app_id());
    if (!app) {
      if (IsNotFound(app.error())) return Refuse(grpc::StatusCode::NOT_FOUND, "app not found");
      logger::Error().Err(app.error()).Uint("app_id", req.app_id()).Msg("Failed to get app");
      return Refuse(grpc::StatusCode::INTERNAL, "failed to get app: " + app.error().message());
    }
    ConvertApp(*app, resp->mutable_app());
    return grpc::Status::OK;
  }

  // Creates the app or replaces it under the id the plugin supplies. The database work is in
  // StoreAppInTransaction; this method turns its outcome into the gRPC answer.
  grpc::Status StoreApp(const pm::StoreAppRequest& req, pm::StoreAppResponse* resp) {
    // An id that was not sent reads as 0, and the id decides between insert and update, so it has
    // to be given.
    if (req.app_id() == 0) return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "app_id is required");
    if (Status s = StoreAppInTransaction(req); !s) {
      logger::Error().Err(s.error()).Uint("app_id", req.app_id()).Msg("StoreApp failed");
      return Refuse(grpc::StatusCode::INTERNAL, "failed to store app: " + s.error().message());
    }
    resp->set_success(true);
    resp->set_message("App " + std::to_string(req.app_id()) + " stored successfully");
    return grpc::Status::OK;
  }

  grpc::Status GetBudgetStatus(const pm::GetBudgetStatusRequest& req,
                               pm::GetBudgetStatusResponse* resp) {
    // An absent llm_id is passed on as an empty optional, not as 0, so the service can tell a
    // query for the whole app from one for a particular LLM.
    std::optional<uint64_t> llm_id;
    if (req.has_llm_id()) llm_id = req.llm_id();
    auto status = budget_->GetBudgetStatus(req.app_id(), llm_id);
    if (!status) {
      logger::Error().Err(status.error()).Uint("app_id", req.app_id()).Msg(
          "Failed to get budget status");
      return Refuse(grpc::StatusCode::INTERNAL,
                    "failed to get budget status: " + status.error().message());
    }
    resp->set_app_id(static_cast<uint32_t>(status->AppID));
    // The LLM id is echoed only if the request named one and the service returned one; otherwise
    // the field stays unset.
    if (req.has_llm_id() && status->LLMID) resp->set_llm_id(static_cast<uint32_t>(*status->LLMID));
    resp->set_monthly_budget(status->MonthlyBudget);
    resp->set_current_usage(status->CurrentUsage);
    resp->set_remaining_budget(status->RemainingBudget);
    resp->set_tokens_used(status->TokensUsed);
    resp->set_requests_count(static_cast<int32_t>(status->RequestsCount));
    // The period bounds are plain Unix seconds here, not Timestamp messages like the created and
    // updated times elsewhere.
    resp->set_period_start(platform::time::ToUnixSeconds(status->PeriodStart));
    resp->set_period_end(platform::time::ToUnixSeconds(status->PeriodEnd));
    resp->set_is_over_budget(status->IsOverBudget);
    resp->set_percentage_used(status->PercentageUsed);
    return grpc::Status::OK;
  }

  grpc::Status ListModelPrices(const pm::ListModelPricesRequest& req,
                               pm::ListModelPricesResponse* resp) {
    // This list is not paged: whatever the service returns for the vendor goes into one response.
    auto prices = management_->ListModelPrices(req.vendor());
    if (!prices) {
      logger::Error().Err(prices.error()).Str("vendor", req.vendor()).Msg(
          "Failed to list model prices");
      return Refuse(grpc::StatusCode::INTERNAL,
                    "failed to list model prices: " + prices.error().message());
    }
    for (const auto& p : *prices) ConvertModelPrice(p, resp->add_model_prices());
    return grpc::Status::OK;
  }

  // A price is looked up by model name together with vendor; as in GetLLM, a missing one is
  // answered with NOT_FOUND and not logged.
  grpc::Status GetModelPrice(const pm::GetModelPriceRequest& req, pm::GetModelPriceResponse* resp) {
    auto price = management_->GetModelPrice(req.model_name(), req.vendor());
    if (!price) {
      if (IsNotFound(price.error())) {
        return Refuse(grpc::StatusCode::NOT_FOUND, "model price not found");
      }
      logger::Error()
          .Err(price.error())
          .Str("model", req.model_name())
          .Str("vendor", req.vendor())
          .Msg("Failed to get model price");
      return Refuse(grpc::StatusCode::INTERNAL,
                    "failed to get model price: " + price.error().message());
    }
    ConvertModelPrice(*price, resp->mutable_model_price());
    return grpc::Status::OK;
  }

  grpc::Status ValidateCredential(const pm::ValidateCredentialRequest& req,
                                  pm::ValidateCredentialResponse*) {
    // The gateway services authenticate by API token only: their credential
    // look-up yields no credential row, so no secret is ever valid here. Its
    // outcome is deliberately not reported (no status, no log line), so a
    // plugin cannot probe why a secret failed.
    (void)gateway_->GetCredentialBySecret(req.secret());
    return grpc::Status::OK;
  }

  // Stores a value under the plugin's own key and reports whether the key was new. An expired row
  // that has not been purged yet still counts as existing, so writing over it answers created =
  // false.
  grpc::Status WritePluginKV(const database::Plugin& plugin, const pm::WritePluginKVRequest& req,
                             pm::WritePluginKVResponse* resp) {
    const std::string key = StoredKey(plugin.id, req.key());
    // Starts as NULL, meaning no expiry. Since the update writes this column too, rewriting a key
    // without expire_at removes the expiry it had before.
    platform::sql::Value expire = platform::sql::Null{};
    if (req.has_expire_at()) expire = FromTimestamp(req.expire_at());
    const Time now = database::StampNow();
    const platform::sql::Blob value = BlobOf(req.value());
    // Insert-or-update in one transaction, with the insert deciding on the
    // unique key: two concurrent first writes of one key both succeed, and
    // exactly one of them answers created.
    auto fail = [&](const Error& e, const char* log, const char* text) {
      logger::Error().Err(e).Str("key", key).Msg(log);
      return Refuse(grpc::StatusCode::INTERNAL, text);
    };
    auto tx = db_->Begin();
    if (!tx) return fail(tx.error(), "Failed to write plugin KV", "failed to write KV data");
    auto inserted = (*tx)->Exec(
        "INSERT INTO \"plugin_kv\" (\"key\", \"value\", \"plugin_id\", \"expire_at\", "
        "\"created_at\", \"updated_at\") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (\"key\") DO NOTHING",
        key, value, plugin.id, expire, now, now);
    if (!inserted) return fail(inserted.error(), "Failed to write plugin KV", "failed to write KV data");
    // Zero inserted rows means the key was already there, as DO NOTHING turns the conflict into a
    // normal result. The update then replaces value and expiry and leaves created_at alone.
    if (*inserted == 0) {
      auto updated = (*tx)->Exec(
          "UPDATE \"plugin_kv\" SET \"value\" = ?, \"expire_at\" = ?, \"updated_at\" = ? "
          "WHERE \"key\" = ?",
          value, expire, now, key);
      if (!updated) {
        return fail(updated.error(), "Failed to update plugin KV", "failed to update KV data");
      }
    }
    // Nothing is reported as written until the commit succeeds. If it fails, the insert count
    // picks the text that fits the step taken.
    if (Status s = (*tx)->Commit(); !s) {
      return *inserted == 0
                 ? fail(s.error(), "Failed to update plugin KV", "failed to update KV data")
                 : fail(s.error(), "Failed to write plugin KV", "failed to write KV data");
    }
    resp->set_created(*inserted > 0);
    return grpc::Status::OK;
  }

  // Reads one key of the calling plugin. An expired row is treated as missing even while it is
  // still stored, so the answer does not depend on when the purger last ran.
  grpc::Status ReadPluginKV(const database::Plugin& plugin, const pm::ReadPluginKVRequest& req,
                            pm::ReadPluginKVResponse* resp) {
    const std::string key = StoredKey(plugin.id, req.key());
    bool found = false;
    bool expired = false;
    const Time now(std::chrono::system_clock::now());
    Status s = db_->Query(
        "SELECT \"value\", \"expire_at\" FROM \"plugin_kv\" WHERE \"key\" = ?",
        [&](const platform::sql::Row& row) -> Status {
          // Set by the row's presence and not by its content, so a stored empty value is found and
          // answered with OK.
          found = true;
          if (!row.IsNull(1)) {
            auto at = row.TimeAt(1);
            if (!at) return Fail(at.error());
            // A row that expires exactly now is still served. One without an expiry skips this
            // block and leaves expired false.
            expired = *at < now;
          }
          resp->set_value(row.Bytes(0));
          return {};
        },
        key);
    if (!s) {
      logger::Error().Err(s.error()).Str("key", key).Msg("Failed to read plugin KV");
      return Refuse(grpc::StatusCode::INTERNAL, "failed to read KV data");
    }
    if (!found || expired) {
      // The callback has already copied the value into the response, so an expired one must be
      // taken out again before NOT_FOUND is returned.
      resp->clear_value();
      return Refuse(grpc::StatusCode::NOT_FOUND, "key not found");
    }
    return grpc::Status::OK;
  }

  grpc::Status DeletePluginKV(const database::Plugin& plugin, const pm::DeletePluginKVRequest& req,
                              pm::DeletePluginKVResponse* resp) {
    const std::string key = StoredKey(plugin.id, req.key());
    auto n = db_->Exec("DELETE FROM \"plugin_kv\" WHERE \"key\" = ?", key);
    if (!n) {
      logger::Error().Err(n.error()).Str("key", key).Msg("Failed to delete plugin KV");
      return Refuse(grpc::StatusCode::INTERNAL, "failed to delete KV data");
    }
    // Deleting a key that does not exist is no error: the call succeeds with deleted = false.
    // Repeating a delete is therefore harmless.
    resp->set_deleted(*n > 0);
    return grpc::Status::OK;
  }

  // Hands a payload to the control queue under the caller's plugin id. Queue trouble is reported
  // inside the response while the gRPC status stays OK, so a caller must look at success and not
  // just at the status.
  grpc::Status QueueControlPayload(const database::Plugin& plugin,
                                   const pm::QueueControlPayloadRequest& req,
                                   pm::QueueControlPayloadResponse* resp) {
    std::shared_ptr<plugins::interfaces::ControlPayloadQueueInterface> queue;
    {
      std::lock_guard lock(mu_);
      // Copying the pointer under the lock keeps the queue alive for this call even if
      // SetControlPayloadQueue replaces it meanwhile. The queue is then called without the lock,
      // so slow queueing does not hold up new bindings.
      queue = queue_;
    }
    if (!queue) {
      logger::Warn().Uint("plugin_id", plugin.id).Str("plugin_name", plugin.name).Msg(
          "Control payload queue not available - edge mode may not be enabled");
      resp->set_success(false);
      resp->set_error_message("control payload queue not available (edge mode may not be enabled)");
      resp->set_pending_count(0);
      return grpc::Status::OK;
    }
    std::map<std::string, std::string> metadata(req.metadata().begin(), req.metadata().end());
    // The id comes from the checked plugin row, so a payload cannot be queued in another plugin's
    // name.
    Status queued = queue->QueuePayload(static_cast<uint32_t>(plugin.id), req.payload(),
                                        req.correlation_id(), metadata);
    // Read in a separate call after queueing and whether or not that succeeded, so it is a
    // momentary count that other callers may already have changed.
    const int64_t pending = queue->GetPendingCount();
    if (!queued) {
      logger::Error()
          .Err(queued.error())
          .Uint("plugin_id", plugin.id)
          .Str("plugin_name", plugin.name)
          .Int("payload_size", static_cast<int64_t>(req.payload().size()))
          .Msg("Failed to queue control payload");
      resp->set_success(false);
      resp->set_error_message(queued.error().message());
      resp->set_pending_count(pending);
      return grpc::Status::OK;
    }
    logger::Debug()
        .Uint("plugin_id", plugin.id)
        .Str("plugin_name", plugin.name)
        .Int("payload_size", static_cast<int64_t>(req.payload().size()))
        .Str("correlation_id", req.correlation_id())
        .Int("pending_count", pending)
        .Msg("Control payload queued successfully");
    resp->set_success(true);
    resp->set_pending_count(pending);
    return grpc::Status::OK;
  }

 private:
  // Puts the plugin id in front so that plugins share one table without seeing each other's keys:
  // key "state" of plugin 7 is stored as "plugin_7_state". The underscore ends the number, so key
  // "2_x" of plugin 1 ("plugin_1_2_x") cannot meet key "x" of plugin 12 ("plugin_12_x"). Changing
  // the format would orphan the rows already stored.
  static std::string StoredKey(uint64_t plugin_id, std::string_view key) {
    return "plugin_" + std::to_string(plugin_id) + "_" + std::string(key);
  }

  // Writes the app row and its three link tables in one transaction, so readers never get the new
  // row with the old links. An error at any step returns before Commit is reached.
  Status StoreAppInTransaction(const pm::StoreAppRequest& req) {
    // One time is used for the update stamp and for all link rows of this call.
    const Time now = database::StampNow();
    database::App app;
    app.id = req.app_id();
    app.name = req.name();
    app.description = req.description();
    app.owner_email = req.owner_email();
    app.user_id = req.user_id();
    app.is_active = req.is_active();
    app.monthly_budget = req.monthly_budget();
    app.rate_limit_rpm = req.rate_limit_rpm();
    app.namespace_ = req.namespace_();
    // An empty date, or one that does not parse as RFC 3339, leaves budget_start_date unset.
    if (!req.budget_start_date().empty()) {
      if (auto t = platform::time::ParseRFC3339(req.budget_start_date())) app.budget_start_date = *t;
    }
    if (!req.metadata().empty()) app.metadata.text = req.metadata();
    if (req.has_created_at()) app.created_at = FromTimestamp(req.created_at());
    app.updated_at = req.has_updated_at() ? FromTimestamp(req.updated_at()) : now;

    auto tx = db_->Begin();
    if (!tx) return Fail(Wrap("failed to upsert app", tx.error()));
    platform::sql::Transaction& t = **tx;

    static const std::string kFind = database::SelectSql<database::App>("\"id\" = ?");
    auto existing = database::First<database::App>(t, kFind, app.id);
    // Only "not found" leads on to the insert; any other look-up error ends the call, since it
    // says nothing about whether the row exists.
    if (!existing && !IsNotFound(existing.error())) {
      return Fail(Wrap("failed to upsert app", existing.error()));
    }
    if (!existing) {
      // An inactive app stays inactive: the column's default (true) must
      // not replace the false the plugin asked for.
      database::InsertOptions options;
      options.keep_zero = {"is_active"};
      if (Status s = database::Insert(t, app, options); !s) {
        return Fail(Wrap("failed to upsert app", s.error()));
      }
    } else {
      // On an update, a missing start date or empty metadata is written as NULL and so clears what
      // the row held. The request is a full replacement and not a patch.
      platform::sql::Value start = platform::sql::Null{};
      if (app.budget_start_date) start = *app.budget_start_date;
      platform::sql::Value metadata = platform::sql::Null{};
      if (!app.metadata.empty()) metadata = std::string_view(app.metadata.text);
      // Neither created_at nor the columns a request cannot set are listed here, so they keep
      // their values. A created_at in the request therefore matters only for a new app.
      auto n = t.Exec(
          "UPDATE \"apps\" SET \"name\" = ?, \"description\" = ?, \"owner_email\" = ?, "
          "\"user_id\" = ?, \"is_active\" = ?, \"monthly_budget\" = ?, \"budget_start_date\" = ?, "
          "\"rate_limit_rpm\" = ?, \"namespace\" = ?, \"metadata\" = ?, \"updated_at\" = ? "
          "WHERE \"id\" = ?",
          app.name, app.description, app.owner_email, app.user_id, app.is_active,
          app.monthly_budget, start, app.rate_limit_rpm, app.namespace_, metadata, app.updated_at,
          app.id);
      if (!n) return Fail(Wrap("failed to upsert app", n.error()));
    }

    // The links are replaced as a whole by deleting first and inserting the request's list: with
    // LLMs 1 and 2 stored and 2 and 3 requested, 2 and 3 remain. An empty list leaves the app with
    // none. Tools and datasources below work the same way.
    if (auto n = t.Exec("DELETE FROM app_llms WHERE app_id = ?", app.id); !n) {
      return Fail(Wrap("failed to clear app_llms", n.error()));
    }
    for (uint32_t llm_id : req.llm_ids()) {
      auto n = t.Exec(
          "INSERT INTO \"app_llms\" (\"app_id\", \"llm_id\", \"is_active\", \"created_at\") "
          "VALUES (?, ?, ?, ?)",
          app.id, llm_id, true, now);
      if (!n) {
        // Naming both ids tells the caller which link failed, as this text ends up in the INTERNAL
        // answer of StoreApp.
        return Fail(Wrap("failed to create app_llm (app=" + std::to_string(app.id) +
                             ", llm=" + std::to_string(llm_id) + ")",
                         n.error()));
      }
    }
    if (auto n = t.Exec("DELETE FROM app_tools WHERE app_id = ?", app.id); !n) {
      return Fail(Wrap("failed to clear app_tools", n.error()));
    }
    for (uint32_t tool_id : req.tool_ids()) {
      auto n = t.Exec(
          "INSERT INTO \"app_tools\" (\"app_id\", \"tool_id\", \"created_at\") VALUES (?, ?, ?)",
          app.id, tool_id, now);
      if (!n) {
        return Fail(Wrap("failed to create app_tool (app=" + std::to_string(app.id) +
                             ", tool=" + std::to_string(tool_id) + ")",
                         n.error()));
      }
    }
    if (auto n = t.Exec("DELETE FROM app_datasources WHERE app_id = ?", app.id); !n) {
      return Fail(Wrap("failed to clear app_datasources", n.error()));
    }
    for (uint32_t ds_id : req.datasource_ids()) {
      auto n = t.Exec(
          "INSERT INTO \"app_datasources\" (\"app_id\", \"datasource_id\", \"created_at\") "
          "VALUES (?, ?, ?)",
          app.id, ds_id, now);
      if (!n) {
        return Fail(Wrap("failed to create app_datasource (app=" + std::to_string(app.id) +
                             ", ds=" + std::to_string(ds_id) + ")",
                         n.error()));
      }
    }
    logger::Info()
        .Uint("app_id", app.id)
        .Str("app_name", app.name)
        .Int("llm_count", req.llm_ids_size())
        .Int("tool_count", req.tool_ids_size())
        .Int("ds_count", req.datasource_ids_size())
        .Msg("Stored App via plugin StoreApp");
    // The commit's own status is the result, so a failed commit makes StoreApp report an error.
    return t.Commit();
  }

  // Body of the purger thread. It waits first and purges afterwards, so the first purge comes one
  // full interval after construction.
  void RunPurger(std::stop_token stop) {
    // Local to the thread and guarding no data; the condition variable merely needs a lock to wait
    // with. Using mu_ here would hold it during each purge and block the RPCs that need it.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so spurious wake-ups go back to waiting, and the wait ends
    // only on timeout or stop. It returns false in both cases, which is why the loop never ends by
    // its condition and the check inside has to do it.
    while (!cv.wait_for(lock, stop, options_.kv_purge_interval, [] { return false; })) {
      if (stop.stop_requested()) return;
      // A failed purge is logged and tried again after the next interval; the rows it left behind
      // stay hidden from reads.
      if (auto n = PurgeExpiredPluginKV(); !n) {
        logger::Warn().Err(n.error()).Msg("Failed to purge expired plugin KV entries");
      } else if (*n > 0) {
        logger::Debug().Int("deleted", *n).Msg("Purged expired plugin KV entries");
      }
    }
  }

  const std::shared_ptr<platform::sql::Database> db_;
  const std::shared_ptr<GatewayServiceInterface> gateway_;
  const std::shared_ptr<BudgetServiceInterface> budget_;
  const std::shared_ptr<ManagementServiceInterface> management_;
  const std::shared_ptr<CryptoServiceInterface> crypto_;
  const PontrelManagementServerOptions options_;

  // Guards just the two fields below. The other members are const or, like purger_, touched only
  // during construction and destruction.
  std::mutex mu_;
  std::map<uint32_t, std::unique_ptr<BoundServer>> bound_;                   // guarded by mu_
  std::shared_ptr<plugins::interfaces::ControlPayloadQueueInterface> queue_;  // guarded by mu_
  // Holds no thread when purging is switched off, which is what the joinable check in the
  // destructor is for.
  std::jthread purger_;
};

// Every bound RPC runs the identity and scope check with the scope it
// requires before it reads any other field of its request.
template <class Request, class Call>
grpc::Status Checked(Server& server, uint32_t bound_id, const Request& request,
                     std::string_view scope, Call call) {
  // An absent context is passed as null and answered with INVALID_ARGUMENT. Reading it anyway
  // would give a default context with id 0 and so the answer UNAUTHENTICATED.
  auto plugin =
      server.ValidatePluginScope(bound_id, request.has_context() ? &request.context() : nullptr, scope);
  if (!plugin) return plugin.error();
  // The plugin row lives in this function, so the call may use it by reference but must not keep
  // it.
  return call(*plugin);
}

grpc::Status BoundServer::ListLLMs(grpc::ServerContext*, const pm::ListLLMsRequest* request,
                                pm::ListLLMsResponse* response) {
  // The loaded row is ignored by the calls that read shared data; only the KV and control payload
  // calls need to know which plugin is asking.
  return Checked(server_, plugin_id_, *request, "llms.read",
                 [&](const database::Plugin&) { return server_.ListLLMs(*request, response); });
}

grpc::Status BoundServer::GetLLM(grpc::ServerContext*, const pm::GetLLMRequest* request,
                                pm::GetLLMResponse* response) {
  return Checked(server_, plugin_id_, *request, "llms.read",
                 [&](const database::Plugin&) { return server_.GetLLM(*request, response); });
}

grpc::Status BoundServer::ListApps(grpc::ServerContext*, const pm::ListAppsRequest* request,
                                pm::ListAppsResponse* response) {
  return Checked(server_, plugin_id_, *request, "apps.read",
                 [&](const database::Plugin&) { return server_.ListApps(*request, response); });
}

grpc::Status BoundServer::GetApp(grpc::ServerContext*, const pm::GetAppRequest* request,
                                pm::GetAppResponse* response) {
  return Checked(server_, plugin_id_, *request, "apps.read",
                 [&](const database::Plugin&) { return server_.GetApp(*request, response); });
}

grpc::Status BoundServer::StoreApp(grpc::ServerContext*, const pm::StoreAppRequest* request,
                                pm::StoreAppResponse* response) {
  // The one app call that changes data asks for a scope of its own, so a plugin with just
  // "apps.read" cannot store apps.
  return Checked(server_, plugin_id_, *request, "apps.write",
                 [&](const database::Plugin&) { return server_.StoreApp(*request, response); });
}

grpc::Status BoundServer::GetBudgetStatus(grpc::ServerContext*, const pm::GetBudgetStatusRequest* request,
                                pm::GetBudgetStatusResponse* response) {
  return Checked(server_, plugin_id_, *request, "budget.read",
                 [&](const database::Plugin&) { return server_.GetBudgetStatus(*request, response); });
}

grpc::Status BoundServer::ListModelPrices(grpc::ServerContext*, const pm::ListModelPricesRequest* request,
                                pm::ListModelPricesResponse* response) {
  return Checked(server_, plugin_id_, *request, "pricing.read",
                 [&](const database::Plugin&) { return server_.ListModelPrices(*request, response); });
}

grpc::Status BoundServer::GetModelPrice(grpc::ServerContext*, const pm::GetModelPriceRequest* request,
                                pm::GetModelPriceResponse* response) {
  return Checked(server_, plugin_id_, *request, "pricing.read",
                 [&](const database::Plugin&) { return server_.GetModelPrice(*request, response); });
}

grpc::Status BoundServer::ValidateCredential(grpc::ServerContext*, const pm::ValidateCredentialRequest* request,
                                pm::ValidateCredentialResponse* response) {
  return Checked(server_, plugin_id_, *request, "credentials.validate",
                 [&](const database::Plugin&) { return server_.ValidateCredential(*request, response); });
}

grpc::Status BoundServer::WritePluginKV(grpc::ServerContext*, const pm::WritePluginKVRequest* request,
                                pm::WritePluginKVResponse* response) {
  return Checked(server_, plugin_id_, *request, "kv.readwrite",
                 [&](const database::Plugin& plugin) { return server_.WritePluginKV(plugin, *request, response); });
}

grpc::Status BoundServer::ReadPluginKV(grpc::ServerContext*, const pm::ReadPluginKVRequest* request,
                                pm::ReadPluginKVResponse* response) {
  // Reading and deleting need the same scope as writing; there is no separate read-only scope for
  // the KV store.
  return Checked(server_, plugin_id_, *request, "kv.readwrite",
                 [&](const database::Plugin& plugin) { return server_.ReadPluginKV(plugin, *request, response); });
}

grpc::Status BoundServer::DeletePluginKV(grpc::ServerContext*, const pm::DeletePluginKVRequest* request,
                                pm::DeletePluginKVResponse* response) {
  return Checked(server_, plugin_id_, *request, "kv.readwrite",
                 [&](const database::Plugin& plugin) { return server_.DeletePluginKV(plugin, *request, response); });
}

grpc::Status BoundServer::QueueControlPayload(grpc::ServerContext*, const pm::QueueControlPayloadRequest* request,
                                pm::QueueControlPayloadResponse* response) {
  return Checked(server_, plugin_id_, *request, "control.send",
                 [&](const database::Plugin& plugin) { return server_.QueueControlPayload(plugin, *request, response); });
}

}  // namespace

// The way to obtain a Server from outside, as the class itself is local to this file. The caller
// must keep the result for as long as services from BindToPlugin are in use; releasing the last
// reference also stops the purger.
std::shared_ptr<PontrelManagementServer> NewPontrelManagementServer(
    std::shared_ptr<platform::sql::Database> db, std::shared_ptr<GatewayServiceInterface> gateway,
    std::shared_ptr<BudgetServiceInterface> budget,
    std::shared_ptr<ManagementServiceInterface> management,
    std::shared_ptr<CryptoServiceInterface> crypto, PontrelManagementServerOptions options) {
  return std::make_shared<Server>(std::move(db), std::move(gateway), std::move(budget),
                                  std::move(management), std::move(crypto), options);
}

}  // namespace pontrel::internal::services
