/*
 * Answers questions about LLMs, apps, API tokens and usage from the SQL database. A lookup turns
 * an id, a slug or a token into a row, applies its checks and, where the result needs them,
 * attaches linked rows. LoadLLMFiltersInOrder is the shared step that attaches filters to LLMs,
 * and LoadAppLinks builds on it for a whole app. The app and token lookups keep a missing row
 * apart from other database failures, which they wrap with the step that failed.
 */
#include "internal/services/database_gateway_service.h"

#include <openssl/crypto.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/database/mapper.h"
#include "logger/logger.h"
#include "platform/text/format.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using platform::text::Errorf;

// Two empty strings count as different here, so a row with no stored digest can never match.
// CRYPTO_memcmp needs equal lengths, which the first line ensures.
bool SameDigest(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "(?, ?, ...)" for n values; the text depends only on the count.
std::string Placeholders(size_t n) {
  std::string s = "(";
  // Three values give "(?, ?, ?)". Zero would give "()", which is not a usable IN list, so the
  // caller returns early when it has no ids.
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  s += ")";
  return s;
}

}  // namespace

// Fetches the filters of all given LLMs in one query, groups the rows by LLM id, then hands each
// LLM its group. A filter linked to two LLMs comes back as two rows, one for each. Groups are
// moved out, so an id may appear only once in the span.
Status LoadLLMFiltersInOrder(platform::sql::Executor& exec, std::span<db::LLM> llms) {
  if (llms.empty()) return {};
  const auto& ft = db::Table<db::Filter>();
  std::vector<platform::sql::Value> ids;
  ids.reserve(llms.size());
  for (const db::LLM& l : llms) ids.push_back(static_cast<int64_t>(l.id));
  // The extra llm_id after the filter's own columns tells which LLM a row belongs to. Rows of
  // different LLMs may interleave, but appending keeps order_index order within each group, and
  // the filter id settles ties. This hand-written SQL has to exclude soft-deleted filters itself.
  const std::string sql = "SELECT " + ft.qualified_select_list +
                          ", l.\"llm_id\" FROM \"filters\" t JOIN \"llm_filters\" l ON "
                          "l.\"filter_id\" = t.\"id\" WHERE l.\"llm_id\" IN " +
                          Placeholders(ids.size()) +
                          " AND t.\"deleted_at\" IS NULL ORDER BY l.\"order_index\", t.\"id\"";
  std::unordered_map<uint64_t, std::vector<db::Filter>> groups;
  // Columns count from zero, so the number of filter columns is also the index of the llm_id that
  // follows them: with 6 filter columns it is column 6.
  const int key_column = static_cast<int>(ft.columns.size());
  Status s = exec.Select(sql, ids, [&](const platform::sql::Row& r) -> Status {
    db::Filter f;
    if (Status scanned = db::detail::ScanRow(ft, r, f); !scanned) return scanned;
    groups[static_cast<uint64_t>(r.Int64(key_column))].push_back(std::move(f));
    return {};
  });
  // Leaving before the loop below means a failed query does not touch the filters of any LLM.
  if (!s) return s;
  for (db::LLM& l : llms) {
    auto it = groups.find(l.id);
    // An LLM without rows gets an empty list, which also replaces whatever filters it held before.
    l.filters = it == groups.end() ? std::vector<db::Filter>{} : std::move(it->second);
  }
  return {};
}

// The order is fixed: the first Preload fills app.llms and app.tools, which the next two steps
// dereference. LLM filters go through the ordered query, tool filters through a plain Preload.
Status LoadAppLinks(platform::sql::Executor& exec, db::App& app) {
  if (Status s = db::Preload(exec, app, {"LLMs", "Tools", "Datasources"}); !s) return s;
  if (Status s = LoadLLMFiltersInOrder(exec, std::span<db::LLM>(*app.llms)); !s) return s;
  if (Status s = db::Preload(exec, std::span<db::Tool>(*app.tools), {"filters"}); !s) return s;
  return {};
}

DatabaseGatewayService::DatabaseGatewayService(std::shared_ptr<platform::sql::Database> db,
                                               db::Repository repo)
    : db_(std::move(db)), repo_(std::move(repo)) {}

std::shared_ptr<DatabaseGatewayService> NewDatabaseGatewayService(
    std::shared_ptr<platform::sql::Database> db, db::Repository repo) {
  return std::make_shared<DatabaseGatewayService>(std::move(db), std::move(repo));
}

Result<std::vector<db::LLM>> DatabaseGatewayService::GetActiveLLMs() {
  std::shared_lock lock(mu_);
  // Built once, on the first call; C++ makes the initialisation of a local static safe between
  // threads. Sorting by id keeps the result order stable from call to call.
  static const std::string kSql = db::SelectSql<db::LLM>("is_active = ?", "ORDER BY \"id\"");
  auto llms = db::Find<db::LLM>(*db_, kSql, true);
  if (!llms) return Fail(Errorf("failed to get active LLMs: %w", llms.error()));
  if (Status s = LoadLLMFiltersInOrder(*db_, std::span<db::LLM>(*llms)); !s) {
    return Fail(Errorf("failed to get active LLMs: %w", s.error()));
  }
  return llms;
}

Result<db::LLM> DatabaseGatewayService::GetLLMBySlug(std::string_view slug) {
  std::shared_lock lock(mu_);
  auto llm = repo_.GetLLMBySlug(slug);
  if (!llm) {
    // A missing slug gets its own not-found error, so a caller can tell it from a database
    // failure.
    if (IsNotFound(llm.error())) {
      return Fail(
          platform::base::NotFoundError(platform::text::Sprintf("LLM not found: %s", slug)));
    }
    return Fail(Errorf("failed to get LLM by slug: %w", llm.error()));
  }
  // Presents the single LLM as a span of one, so the filters are written straight into llm.
  if (Status s = LoadLLMFiltersInOrder(*db_, std::span<db::LLM>(&*llm, 1)); !s) {
    return Fail(Errorf("failed to get LLM by slug: %w", s.error()));
  }
  return llm;
}

Status DatabaseGatewayService::GetCredentialBySecret(std::string_view) {
  return Fail("credential authentication not supported - use token authentication");
}

// Loads the app with its links but does not test is_active; a caller that needs an active app must
// look at the field itself.
Result<db::App> DatabaseGatewayService::GetAppByID(uint64_t app_id) {
  auto app = db::Get<db::App>(*db_, app_id);
  if (!app) {
    if (IsNotFound(app.error())) return Fail(platform::base::NotFoundError("app not found"));
    return Fail(Errorf("failed to get app: %w", app.error()));
  }
  if (Status s = LoadAppLinks(*db_, *app); !s) {
    return Fail(Errorf("failed to get app: %w", s.error()));
  }
  return app;
}

// Goes from credential to app in two lookups. An inactive credential is filtered out by the SQL
// and so reads as "credential not found", while an inactive app has a message of its own. The app
// is returned without its links, since LoadAppLinks is not called.
Result<db::App> DatabaseGatewayService::GetAppByCredentialID(uint64_t credential_id) {
  static const std::string kSql =
      db::SelectSql<db::Credential>("id = ? AND is_active = ?", "ORDER BY \"id\" LIMIT 1");
  auto cred = db::First<db::Credential>(*db_, kSql, credential_id, true);
  if (!cred) {
    if (IsNotFound(cred.error())) {
      return Fail(platform::base::NotFoundError("credential not found"));
    }
    return Fail(Errorf("failed to get credential: %w", cred.error()));
  }
  auto app = db::Get<db::App>(*db_, cred->app_id);
  if (!app) {
    if (IsNotFound(app.error())) {
      return Fail(platform::base::NotFoundError("app not found for credential"));
    }
    return Fail(Errorf("failed to get credential: %w", app.error()));
  }
  if (!app->is_active) return Fail("app is inactive");
  return app;
}

Status DatabaseGatewayService::ValidateAppAccess(uint64_t app_id, std::string_view llm_slug) {
  auto llm = repo_.GetLLMBySlug(llm_slug);
  if (!llm) {
    return Fail(
        platform::base::NotFoundError(platform::text::Sprintf("LLM not found: %s", llm_slug)));
  }
  // Access means an active row linking this app to this LLM. The app itself is not looked up, so
  // an unknown app_id ends in the same "does not have access" error as an app without the link.
  static const std::string kSql =
      "SELECT count(*) FROM \"app_llms\" WHERE app_id = ? AND llm_id = ? AND is_active = ?";
  auto n = db::Count(*db_, kSql, app_id, llm->id, true);
  if (!n) return Fail(Errorf("failed to check app access: %w", n.error()));
  if (*n == 0) return Fail(Errorf("app %d does not have access to LLM %s", app_id, llm_slug));
  return {};
}

void DatabaseGatewayService::Reload() { std::unique_lock lock(mu_); }

Result<TokenValidationResult> DatabaseGatewayService::ValidateAPIToken(std::string_view token) {
  if (token.empty()) return Fail(Error("invalid or expired token", ErrorKind::kUnauthenticated));
  // The token column holds a digest, so the presented token is digested first and the lookup
  // compares digest with digest.
  const std::string digest = db::TokenDigest(token);
  static const std::string kSql =
      db::SelectSql<db::APIToken>("token = ? AND is_active = ?", "ORDER BY \"id\" LIMIT 1");
  // Unknown and deactivated tokens both come back as no row and share one message, which does not
  // reveal that a deactivated token exists.
  auto row = db::First<db::APIToken>(*db_, kSql, digest, true);
  if (!row) {
    if (IsNotFound(row.error())) {
      return Fail(Error("invalid or expired token", ErrorKind::kUnauthenticated));
    }
    return Fail(Errorf("token validation failed: %w", row.error()));
  }
  if (Status s = db::Preload(*db_, *row, {"App"}); !s) {
    return Fail(Errorf("token validation failed: %w", s.error()));
  }
  // Confirms the match byte for byte, whatever the database's collation treats as equal.
  if (!SameDigest(row->token, digest)) {
    return Fail(Error("invalid or expired token", ErrorKind::kUnauthenticated));
  }
  // A token without expires_at does not expire. The comparison is strict, so one whose expiry
  // equals the current stamp still passes.
  if (row->expires_at && *row->expires_at < db::StampNow()) {
    return Fail(Error("token expired", ErrorKind::kUnauthenticated));
  }
  // Permission denied rather than unauthenticated: the token is genuine, but its app is switched
  // off.
  if (row->app && !row->app->is_active) {
    return Fail(Error("app is inactive", ErrorKind::kPermissionDenied));
  }
  TokenValidationResult out;
  out.TokenID = row->id;
  out.TokenName = std::move(row->name);
  out.AppID = row->app_id;
  out.ExpiresAt = row->expires_at;
  out.App = std::move(row->app);
  return out;
}

// Takes the id of a token row, not the token text. It requires the token and its app to be active;
// the expiry test belongs to ValidateAPIToken.
Result<db::App> DatabaseGatewayService::GetAppByTokenID(uint64_t token_id) {
  static const std::string kSql =
      db::SelectSql<db::APIToken>("id = ? AND is_active = ?", "ORDER BY \"id\" LIMIT 1");
  auto row = db::First<db::APIToken>(*db_, kSql, token_id, true);
  if (!row) {
    if (IsNotFound(row.error())) return Fail(platform::base::NotFoundError("token not found"));
    return Fail(Errorf("failed to get token: %w", row.error()));
  }
  auto app = db::Get<db::App>(*db_, row->app_id);
  if (!app) {
    if (IsNotFound(app.error())) {
      return Fail(platform::base::NotFoundError("app not found for token"));
    }
    return Fail(Errorf("failed to get token: %w", app.error()));
  }
  if (!app->is_active) return Fail("app is inactive");
  // Comes after the is_active test, so an inactive app costs no link queries. It also fills
  // app->llms, which the logging below dereferences.
  if (Status s = LoadAppLinks(*db_, *app); !s) {
    return Fail(Errorf("failed to get token: %w", s.error()));
  }
  // The level is tested once up front, so the loop over the LLMs is skipped when debug logging is
  // off.
  if (logger::Enabled(logger::Level::kDebug)) {
    logger::Debug()
        .Uint("token_id", token_id)
        .Uint("app_id", app->id)
        .Str("app_name", app->name)
        .Int("llm_associations_count", static_cast<int64_t>(app->llms->size()))
        .Msg("Retrieved app by token ID with LLM associations");
    for (const db::LLM& l : *app->llms) {
      logger::Debug()
          .Uint("app_id", app->id)
          .Uint("llm_id", l.id)
          .Str("llm_slug", l.slug)
          .Msg("App-LLM association loaded from database");
    }
  }
  return app;
}

// Runs three separate queries without opening a transaction, so events recorded in between can
// show up in one figure and not in another. An LLM without events yields zeros, not an error.
Result<LLMStats> DatabaseGatewayService::GetLLMStats(uint64_t llm_id) {
  LLMStats out;
  auto n = db::Count(*db_, "SELECT count(*) FROM \"analytics_events\" WHERE llm_id = ?", llm_id);
  if (!n) return Fail(Errorf("failed to get request count: %w", n.error()));
  out.request_count = *n;
  // SUM over no rows is NULL in SQL; COALESCE turns that into 0 so an integer can be read.
  auto t = db::Count(*db_,
                     "SELECT COALESCE(SUM(total_tokens), 0) FROM \"analytics_events\" WHERE "
                     "llm_id = ?",
                     llm_id);
  if (!t) return Fail(Errorf("failed to get total tokens: %w", t.error()));
  out.total_tokens = *t;
  Status s = db_->Query(
      "SELECT COALESCE(SUM(cost), 0) FROM \"analytics_events\" WHERE llm_id = ?",
      [&](const platform::sql::Row& r) -> Status {
        out.total_cost = r.Double(0);
        return {};
      },
      llm_id);
  if (!s) return Fail(Errorf("failed to get total cost: %w", s.error()));
  return out;
}

}  // namespace pontrel::internal::services
