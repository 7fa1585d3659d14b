/*
 * Answers token validation on an edge by asking the control side and remembering positive answers
 * for a limited time. A request goes from the cache to the edge client, then the returned app is
 * written to the local database, read back with its links and cached. The app id doubles as the
 * token id, which lets later lookups by token id work from local rows alone. Request threads and
 * the clean-up thread share the cache under cache_mu_, while stop_mu_ guards just the stop flag.
 * The edge client and the change counter must be set before requests arrive.
 */
#include "internal/services/hybrid_gateway_service.h"

#include <vector>

#include "internal/database/mapper.h"
#include "internal/services/crypto_service.h"
#include "logger/logger.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "proto/config_sync.pb.h"
#include "services/record_generation.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using platform::text::Sprintf;

// Rounds down to whole microseconds: 5 s and 1999 ns become 5.000001 s. Flooring moves times
// before the epoch to the earlier microsecond too, where a plain cast would round towards zero.
db::Time FromStamp(const google::protobuf::Timestamp& ts) {
  return std::chrono::floor<std::chrono::microseconds>(
      db::Time(std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
}

// A statement that may fail on its own without aborting the transaction
// (PostgreSQL aborts it at the first failed statement otherwise).
Status Tolerated(platform::sql::Executor& tx, const char* savepoint, const platform::sql::Sql& sql,
                 uint64_t arg) {
  // The name is pasted into the SQL text, so it must be a plain identifier fixed in the code.
  if (auto r = tx.Exec(platform::sql::Once(std::string("SAVEPOINT ") + savepoint)); !r) {
    return std::unexpected(r.error());
  }
  auto r = tx.Exec(sql, arg);
  // Rolling back to the savepoint undoes the failed statement alone and makes the transaction
  // usable again. The results of the rollback and the release are ignored so that the caller gets
  // the error of the statement itself.
  if (!r) {
    (void)tx.Exec(platform::sql::Once(std::string("ROLLBACK TO SAVEPOINT ") + savepoint));
  }
  (void)tx.Exec(platform::sql::Once(std::string("RELEASE SAVEPOINT ") + savepoint));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Tries an update first and inserts when no row matched, then replaces the three sets of links.
// Commit is the last step, so an early return leaves the whole change uncommitted and no
// half-linked app becomes visible.
Status StorePulledApp(platform::sql::Database& database,
                      const ::pontrel::TokenValidationResponse& answer) {
  const ::pontrel::AppConfig& m = answer.app();
  auto tx = database.Begin();
  if (!tx) return std::unexpected(tx.error());
  const db::Time now = db::StampNow();
  std::optional<db::Time> start;
  // An empty start date, or one that does not parse, is stored as null and does not fail the
  // write.
  if (!m.budget_start_date().empty()) {
    if (auto t = platform::time::ParseRFC3339(m.budget_start_date())) start = *t;
  }
  const std::string& metadata = m.metadata();
  const std::optional<std::string_view> metadata_value =
      metadata.empty() ? std::nullopt : std::optional<std::string_view>(metadata);
  // The active flag is written as given: an inactive app stays inactive.
  auto updated = (*tx)->Exec(
      "UPDATE apps SET name = ?, description = ?, owner_email = ?, user_id = ?, is_active = ?, "
      "monthly_budget = ?, budget_start_date = ?, rate_limit_rpm = ?, namespace = ?, metadata = ?, "
      "updated_at = ? WHERE id = ?",
      m.name(), m.description(), m.owner_email(), static_cast<int64_t>(m.user_id()), m.is_active(),
      m.monthly_budget(),
      start ? platform::sql::Value(*start) : platform::sql::Value(platform::sql::Null{}),
      static_cast<int64_t>(m.rate_limit_rpm()), m.namespace_(),
      metadata_value ? platform::sql::Value(*metadata_value) : platform::sql::Value(platform::sql::Null{}),
      now, static_cast<int64_t>(m.id()));
  if (!updated) return std::unexpected(Wrap("failed to upsert app", updated.error()));
  // No row had this id, so the app is new here. The insert keeps the control side's creation and
  // update times, whereas the update above leaves created_at alone and stamps updated_at with the
  // local time.
  if (*updated == 0) {
    db::App row;
    row.id = m.id();
    row.created_at = FromStamp(m.created_at());
    row.updated_at = FromStamp(m.updated_at());
    row.name = m.name();
    row.description = m.description();
    row.owner_email = m.owner_email();
    row.user_id = m.user_id();
    row.is_active = m.is_active();
    row.monthly_budget = m.monthly_budget();
    row.rate_limit_rpm = m.rate_limit_rpm();
    row.namespace_ = m.namespace_();
    row.budget_start_date = start;
    row.metadata = db::Json{metadata};
    db::InsertOptions options;
    // Names is_active so that a false flag is written out instead of being taken for a field left
    // unset.
    options.keep_zero = {"is_active"};
    if (Status s = db::Insert(**tx, row, options); !s) {
      return std::unexpected(Wrap("failed to upsert app", s.error()));
    }
  }
  const int64_t app_id = m.id();
  // Links are replaced, not merged: with 1 and 2 stored locally and 2 and 3 in the answer, the app
  // ends up with 2 and 3. A link removed at the control side thus disappears here.
  if (auto r = (*tx)->Exec("DELETE FROM app_llms WHERE app_id = ?", app_id); !r) {
    return std::unexpected(Wrap("failed to clear app_llms", r.error()));
  }
  for (uint32_t llm_id : m.llm_ids()) {
    db::AppLLM link{.app_id = m.id(), .llm_id = llm_id, .is_active = true, .custom_budget = 0,
                    .created_at = now};
    if (Status s = db::Insert(**tx, link); !s) {
      return std::unexpected(
          Wrap(Sprintf("failed to create app_llm (app=%d, llm=%d)", m.id(), llm_id), s.error()));
    }
  }
  // A failed delete is logged and passed over, so an app without tools can still be stored when
  // the table is absent. With tool ids present, the inserts below would fail the whole write.
  // Datasources are handled the same way.
  if (Status s = Tolerated(**tx, "pulled_app_tools", "DELETE FROM app_tools WHERE app_id = ?",
                           m.id());
      !s) {
    logger::Warn().Err(s.error()).Uint("app_id", m.id())
        .Msg("Failed to clear app_tools (table may not exist)");
  }
  for (uint32_t tool_id : m.tool_ids()) {
    db::AppTool link{.app_id = m.id(), .tool_id = tool_id, .created_at = now};
    if (Status s = db::Insert(**tx, link); !s) {
      return std::unexpected(
          Wrap(Sprintf("failed to create app_tool (app=%d, tool=%d)", m.id(), tool_id), s.error()));
    }
  }
  if (Status s = Tolerated(**tx, "pulled_app_datasources",
                           "DELETE FROM app_datasources WHERE app_id = ?", m.id());
      !s) {
    logger::Warn().Err(s.error()).Uint("app_id", m.id())
        .Msg("Failed to clear app_datasources (table may not exist)");
  }
  for (uint32_t ds_id : m.datasource_ids()) {
    db::AppDatasource link{.app_id = m.id(), .datasource_id = ds_id, .created_at = now};
    if (Status s = db::Insert(**tx, link); !s) {
      return std::unexpected(
          Wrap(Sprintf("failed to create app_datasource (app=%d, ds=%d)", m.id(), ds_id), s.error()));
    }
  }
  if (Status s = (*tx)->Commit(); !s) return s;
  logger::Debug()
      .Uint("app_id", m.id())
      .Str("app_name", m.name())
      .Int("llm_count", m.llm_ids_size())
      .Int("tool_count", m.tool_ids_size())
      .Int("ds_count", m.datasource_ids_size())
      .Msg("Stored App from pull-on-miss token validation");
  return {};
}

// The base class is initialized before the members, so it takes a copy of db and the move into db_
// comes after.
HybridGatewayService::HybridGatewayService(std::shared_ptr<platform::sql::Database> db,
                                           database::Repository repo, HybridGatewayOptions options)
    : DatabaseGatewayService(db, std::move(repo)), db_(std::move(db)), options_(std::move(options)) {
  if (options_.cache_enabled) {
    // Started in the constructor body, when the mutexes, the cache and the stop flag that the loop
    // uses already exist.
    cleanup_ = std::thread([this] { CleanupLoop(); });
    logger::Debug()
        .Dur("ttl", options_.cache_ttl)
        .Int("max_size", options_.cache_max_size)
        .Dur("cleanup_interval", options_.cleanup_interval)
        .Msg("Token validation cache enabled for hybrid gateway service");
  }
}

// The thread uses this object's members and must be joined before they go; destroying a joinable
// std::thread would also end the process.
HybridGatewayService::~HybridGatewayService() { Stop(); }

void HybridGatewayService::SetEdgeClient(std::shared_ptr<EdgeTokenValidator> client) {
  edge_client_ = std::move(client);
  logger::Debug().Msg("Edge client set for hybrid gateway service on-demand token validation");
}

std::chrono::system_clock::time_point HybridGatewayService::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

Result<TokenValidationResult> HybridGatewayService::ValidateAPIToken(std::string_view token) {
  std::string key;
  if (options_.cache_enabled) {
    key = Sha256Hex(token);
    // Shared, so that hits do not block each other. The lock ends with this block: holding it
    // during the remote call would stall writers, and Store below needs it exclusively. Two
    // threads that miss on the same token therefore both ask the control side, and the later
    // result replaces the earlier.
    std::shared_lock lock(cache_mu_);
    auto it = cache_.find(key);
    // An entry still counts at the exact moment it expires: cached at 12:00:00 for 5 minutes, it
    // answers at 12:05:00 and misses after that. An expired entry is left in place for Store or
    // the clean-up to remove.
    if (it != cache_.end() && !(it->second.expires_at < Now())) {
      logger::Debug().Msg("Token validation cache HIT - returning cached result");
      return *it->second.result;
    }
    logger::Debug().Msg("Token validation cache MISS - calling control instance");
  }
  logger::Debug().Msg("HybridGatewayService: using on-demand token validation");
  // Checked after the cache, so fresh entries are answered even without a client.
  if (!edge_client_) return Fail("edge client not available for on-demand token validation");
  auto answer = edge_client_->ValidateTokenOnDemand(token);
  if (!answer) {
    logger::Debug().Err(answer.error()).Msg("On-demand token validation failed");
    return std::unexpected(Wrap("token validation failed", answer.error()));
  }
  if (!answer->valid()) {
    logger::Debug().Str("error", answer->error_message()).Msg("Token validation rejected by control");
    return Fail("invalid token: " + answer->error_message());
  }
  logger::Debug()
      .Uint("app_id", answer->app_id())
      .Str("app_name", answer->app_name())
      .Msg("On-demand token validation successful");
  if (answer->has_app()) {
    // A failed write does not refuse the token, because an earlier sync may have left a usable
    // copy of the app. The counter is bumped after a successful commit, when readers it alerts can
    // see the new rows.
    if (Status s = StorePulledApp(*db_, *answer); !s) {
      logger::Warn().Err(s.error()).Uint("app_id", answer->app_id())
          .Msg("Failed to store App from pull-on-miss, will try local lookup");
    } else if (options_.changes) {
      options_.changes->Bump();
    }
  }
  static const std::string kApp = db::SelectSql<db::App>("\"id\" = ?", "ORDER BY \"id\" LIMIT 1");
  auto app = db::First<db::App>(*db_, kApp, static_cast<int64_t>(answer->app_id()));
  if (app) {
    // A failure to load the links is turned into the app's own error, so both cases leave through
    // the one exit below.
    if (Status s = LoadAppLinks(*db_, *app); !s) app = std::unexpected(s.error());
  }
  if (!app) {
    return std::unexpected(
        Wrap(Sprintf("app %d not found in synced SQLite", answer->app_id()), app.error()));
  }
  auto result = std::make_shared<TokenValidationResult>();
  // There is no local token row to point to, so the app id stands in. For app 42 the TokenID is
  // 42, and GetAppByTokenID(42) selects the app with that id.
  result->TokenID = answer->app_id();
  result->AppID = answer->app_id();
  result->TokenName = "on-demand-validated";
  result->App = std::move(*app);
  if (options_.cache_enabled) {
    Store(key, result);
    logger::Debug().Dur("ttl", options_.cache_ttl).Msg("Token validation result cached");
  }
  return *result;
}

// Adds or replaces one entry, first dropping the one cached longest ago if the cache is full.
// Finding it scans the whole map, so the cost grows with cache_max_size.
void HybridGatewayService::Store(const std::string& key,
                                 std::shared_ptr<const TokenValidationResult> result) {
  const auto now = Now();
  std::unique_lock lock(cache_mu_);
  // With a limit of 1000 and 1000 entries, one goes and one comes in. With a limit of 0 the first
  // entry still enters the empty cache, and each later call swaps it for the new one.
  if (static_cast<int64_t>(cache_.size()) >= options_.cache_max_size && !cache_.empty()) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.cached_at < oldest->second.cached_at) oldest = it;
    }
    cache_.erase(oldest);
  }
  cache_[key] = Entry{std::move(result), now,
                      now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                options_.cache_ttl)};
}

void HybridGatewayService::CleanupLoop() {
  std::unique_lock lock(stop_mu_);
  for (;;) {
    // The predicate is tested before waiting and on each wake-up, so a stop requested during a
    // sweep is not missed and a spurious wake-up does not start one early. False means that the
    // interval has passed.
    if (stop_cv_.wait_for(lock, options_.cleanup_interval, [&] { return stopped_; })) return;
    // Released for the sweep so that Stop can set its flag without waiting for it; wait_for needs
    // it held again afterwards.
    lock.unlock();
    size_t removed = 0, left = 0;
    {
      const auto now = Now();
      std::unique_lock cache_lock(cache_mu_);
      for (auto it = cache_.begin(); it != cache_.end();) {
        if (it->second.expires_at < now) {
          it = cache_.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
      left = cache_.size();
    }
    if (removed > 0) {
      logger::Debug()
          .Uint("expired_count", removed)
          .Uint("cache_size", left)
          .Msg("Cleaned up expired token validation cache entries");
    }
    lock.lock();
  }
}

void HybridGatewayService::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    // Without a cache no thread was started, and a repeated call has nothing left to end.
    if (stopped_ || !options_.cache_enabled) return;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  // Joined after stop_mu_ is released, since the loop must take that mutex again to see the flag;
  // joining while holding it would deadlock.
  if (cleanup_.joinable()) cleanup_.join();
  logger::Debug().Uint("cache_size", CacheSizeForTest())
      .Msg("Stopped token validation cache cleanup worker");
}

size_t HybridGatewayService::CacheSizeForTest() const {
  std::shared_lock lock(cache_mu_);
  return cache_.size();
}

Result<database::App> HybridGatewayService::GetAppByTokenID(uint64_t token_id) {
  logger::Debug().Uint("token_id", token_id).Msg("HybridGatewayService.GetAppByTokenID called");
  static const std::string kApp = db::SelectSql<db::App>("\"id\" = ?", "ORDER BY \"id\" LIMIT 1");
  auto app = db::First<db::App>(*db_, kApp, static_cast<int64_t>(token_id));
  if (!app) {
    // A missing app keeps its not-found kind, so callers can tell it from a failing database.
    if (IsNotFound(app.error())) {
      logger::Debug().Uint("app_id", token_id).Msg("App not found in local SQLite");
      return Fail(platform::base::NotFoundError(Sprintf("app not found: %d", token_id)));
    }
    return std::unexpected(Wrap("failed to get app from SQLite", app.error()));
  }
  if (Status s = LoadAppLinks(*db_, *app); !s) {
    return std::unexpected(Wrap("failed to get app from SQLite", s.error()));
  }
  logger::Debug()
      .Uint("token_id", token_id)
      .Uint("app_id", app->id)
      .Str("app_name", app->name)
      .Int("llm_count", app->llms ? static_cast<int64_t>(app->llms->size()) : 0)
      .Msg("Successfully found app with LLM relationships from synced SQLite");
  return app;
}

Result<std::shared_ptr<HybridGatewayService>> NewHybridGatewayService(
    std::shared_ptr<platform::sql::Database> db, database::Repository repo,
    HybridGatewayOptions options) {
  // With an interval of zero or less the wait would time out at once and the loop would spin. The
  // constructor does not check this, so services should be made here. With the cache disabled the
  // interval is unused and accepted as it is.
  if (options.cache_enabled && options.cleanup_interval <= std::chrono::nanoseconds::zero()) {
    return Fail(Sprintf("edge token cache cleanup interval must be positive: %s",
                        options.cleanup_interval));
  }
  return std::make_shared<HybridGatewayService>(std::move(db), std::move(repo), std::move(options));
}

}  // namespace pontrel::internal::services
