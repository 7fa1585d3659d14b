/*
 * Stores and reads the gateway's LLMs, apps, credentials, API tokens, budget usage and analytics
 * events through the row mapper. Reads build their SQL once in function-local statics, run it on
 * exec_, and then load relations with a second step, so a returned row may depend on several
 * statements. Lists run a count and a page query with the same condition. Narrow changes such as
 * last-used times and usage counters are direct updates instead of whole-row saves.
 * WithTransaction runs a callback on a second Repository bound to the transaction, and the same
 * methods then work inside it.
 */
#include "internal/database/repository.h"

#include <openssl/evp.h>

#include "internal/database/mapper.h"

namespace pontrel::internal::database {
namespace {

// LIMIT/OFFSET values for a page: a negative limit reads every row.
struct Window {
  // A Value and not an integer, because "no limit" is NULL on PostgreSQL.
  sql::Value limit;
  int64_t offset;
};

// Pages count from 1: page 3 with limit 20 gives offset 40. Page 0 would give -20 and is raised to
// 0, so it reads the same rows as page 1. The page is widened before multiplying so that large
// pages do not overflow int.
Window PageWindow(const sql::Executor& db, int page, int limit) {
  int64_t offset = (static_cast<int64_t>(page) - 1) * limit;
  if (offset < 0) offset = 0;
  sql::Value lim = static_cast<int64_t>(limit);
  if (limit < 0) {
    // SQLite reads a negative LIMIT as no limit, while PostgreSQL rejects one and takes NULL for
    // that.
    lim = db.dialect() == sql::Dialect::kPostgres ? sql::Value(sql::Null{})
                                                  : sql::Value(int64_t{-1});
    // Without this, page 0 with limit -1 would compute offset 1 and skip the first row.
    offset = 0;
  }
  return {lim, offset};
}

}  // namespace

// Returns the SHA-256 of the value as 64 lower-case hex characters. Token lookups compare this
// text with the stored column, so changing its form would stop existing tokens from matching.
std::string TokenDigest(std::string_view token_value) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token_value.data(), token_value.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first, so the byte 0x3a becomes "3a".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// exec_ is taken from database_, not from the moved-from parameter, so database_ has to be
// declared before exec_ in the class.
Repository::Repository(std::shared_ptr<sql::Database> db)
    : database_(std::move(db)), exec_(database_.get()) {}

// LLMs

Status Repository::CreateLLM(LLM& llm) { return Insert(*exec_, llm); }

Result<LLM> Repository::GetLLM(uint64_t id) {
  auto llm = Get<LLM>(*exec_, id);
  // "Record not found" passes through unchanged, which lets callers tell a missing row from a
  // driver error.
  if (!llm) return llm;
  if (Status s = Preload(*exec_, *llm, {"Apps", "Filters"}); !s) return std::unexpected(s.error());
  return llm;
}

// An inactive LLM is reported as not found, whereas GetLLM returns it.
Result<LLM> Repository::GetLLMBySlug(std::string_view slug) {
  static const std::string kSql =
      SelectSql<LLM>("slug = ? AND is_active = ?", "ORDER BY \"id\" LIMIT 1");
  auto llm = First<LLM>(*exec_, kSql, slug, true);
  if (!llm) return llm;
  if (Status s = Preload(*exec_, *llm, {"Apps", "Filters"}); !s) return std::unexpected(s.error());
  return llm;
}

// An empty vendor means any vendor. The active flag is compared for equality, so false lists the
// inactive rows and not both kinds. The total counts every match regardless of the page; it comes
// from its own statement, so a write in between can make it differ from the rows.
Result<Page<LLM>> Repository::ListLLMs(int page, int limit, std::string_view vendor, bool active) {
  static const std::string kCountAll = CountSql<LLM>("is_active = ?");
  static const std::string kCountVendor = CountSql<LLM>("vendor = ? AND is_active = ?");
  static const std::string kPageAll =
      SelectSql<LLM>("is_active = ?", "ORDER BY \"id\" LIMIT ? OFFSET ?");
  static const std::string kPageVendor =
      SelectSql<LLM>("vendor = ? AND is_active = ?", "ORDER BY \"id\" LIMIT ? OFFSET ?");
  Page<LLM> out;
  Window w = PageWindow(*exec_, page, limit);
  Result<int64_t> total = vendor.empty() ? Count(*exec_, kCountAll, active)
                                         : Count(*exec_, kCountVendor, vendor, active);
  if (!total) return std::unexpected(total.error());
  out.total = *total;
  // Arguments follow the placeholders in the text: condition values first, then limit and offset.
  auto rows = vendor.empty() ? Find<LLM>(*exec_, kPageAll, active, w.limit, w.offset)
                             : Find<LLM>(*exec_, kPageVendor, vendor, active, w.limit, w.offset);
  if (!rows) return std::unexpected(rows.error());
  out.rows = std::move(*rows);
  // Relations are loaded for the whole page in one call, and an empty page returns at once without
  // a query.
  if (Status s = Preload(*exec_, std::span<LLM>(out.rows), {"Apps", "Filters"}); !s) {
    return std::unexpected(s.error());
  }
  return out;
}

Status Repository::UpdateLLM(LLM& llm) { return Save(*exec_, llm); }

Status Repository::DeleteLLM(uint64_t id) { return Delete<LLM>(*exec_, id); }

// Loads Filters but not Apps, so code that needs the apps of an LLM must fetch it another way.
Result<std::vector<LLM>> Repository::GetActiveLLMs() {
  static const std::string kSql = SelectSql<LLM>("is_active = ?", "ORDER BY \"id\"");
  auto rows = Find<LLM>(*exec_, kSql, true);
  if (!rows) return rows;
  if (Status s = Preload(*exec_, std::span<LLM>(*rows), {"Filters"}); !s) {
    return std::unexpected(s.error());
  }
  return rows;
}

// Apps

Status Repository::CreateApp(App& app) { return Insert(*exec_, app); }

Result<App> Repository::GetApp(uint64_t id) {
  auto app = Get<App>(*exec_, id);
  if (!app) return app;
  if (Status s = Preload(*exec_, *app, {"Credentials", "Tokens", "LLMs"}); !s) {
    return std::unexpected(s.error());
  }
  return app;
}

// Tokens are not loaded here, unlike in GetApp; an empty token list on a listed app does not mean
// that it has none.
Result<Page<App>> Repository::ListApps(int page, int limit, bool active) {
  static const std::string kCount = CountSql<App>("is_active = ?");
  static const std::string kPage =
      SelectSql<App>("is_active = ?", "ORDER BY \"id\" LIMIT ? OFFSET ?");
  Page<App> out;
  Window w = PageWindow(*exec_, page, limit);
  auto total = Count(*exec_, kCount, active);
  if (!total) return std::unexpected(total.error());
  out.total = *total;
  auto rows = Find<App>(*exec_, kPage, active, w.limit, w.offset);
  if (!rows) return std::unexpected(rows.error());
  out.rows = std::move(*rows);
  if (Status s = Preload(*exec_, std::span<App>(out.rows), {"Credentials", "LLMs"}); !s) {
    return std::unexpected(s.error());
  }
  return out;
}

Status Repository::UpdateApp(App& app) { return Save(*exec_, app); }

Status Repository::DeleteApp(uint64_t id) { return Delete<App>(*exec_, id); }

// Credentials

Status Repository::CreateCredential(Credential& credential) { return Insert(*exec_, credential); }

// The argument is compared with the stored column as it is, so the caller must hash the secret
// first. GetAPIToken, by contrast, hashes its argument itself.
Result<Credential> Repository::GetCredentialBySecret(std::string_view secret_hash) {
  static const std::string kSql =
      SelectSql<Credential>("secret_hash = ? AND is_active = ?", "ORDER BY \"id\" LIMIT 1");
  auto c = First<Credential>(*exec_, kSql, secret_hash, true);
  if (!c) return c;
  if (Status s = Preload(*exec_, *c, {"App"}); !s) return std::unexpected(s.error());
  return c;
}

Result<Credential> Repository::GetCredentialByKeyID(std::string_view key_id) {
  static const std::string kSql =
      SelectSql<Credential>("key_id = ? AND is_active = ?", "ORDER BY \"id\" LIMIT 1");
  auto c = First<Credential>(*exec_, kSql, key_id, true);
  if (!c) return c;
  if (Status s = Preload(*exec_, *c, {"App"}); !s) return std::unexpected(s.error());
  return c;
}

// The App relation is not loaded on these rows, unlike in the single-credential lookups.
Result<std::vector<Credential>> Repository::ListCredentials(uint64_t app_id) {
  static const std::string kSql =
      SelectSql<Credential>("app_id = ? AND is_active = ?", "ORDER BY \"id\"");
  return Find<Credential>(*exec_, kSql, app_id, true);
}

// Writes two columns instead of saving the row, so a concurrent change to another column is not
// overwritten. The update time is set by hand because the stamping is done in Save, which this
// bypasses. An id that matches no live row still returns success.
Status Repository::UpdateCredentialLastUsed(uint64_t id) {
  static const std::string kSql = UpdateSql<Credential>(
      "\"last_used_at\" = ?, \"updated_at\" = ?", "id = ?");
  Time now = StampNow();
  auto r = exec_->Exec(kSql, now, now, id);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Repository::DeleteCredential(uint64_t id) { return Delete<Credential>(*exec_, id); }

// API tokens

Status Repository::CreateAPIToken(APIToken& token) { return Insert(*exec_, token); }

Result<APIToken> Repository::GetAPIToken(std::string_view token_value) {
  static const std::string kSql =
      SelectSql<APIToken>("token = ? AND is_active = ?", "ORDER BY \"id\" LIMIT 1");
  // The token column is matched against the digest, while CreateAPIToken inserts its row without
  // hashing. The row must therefore carry TokenDigest of the token before it is created, or this
  // lookup will not find it.
  std::string digest = TokenDigest(token_value);
  auto t = First<APIToken>(*exec_, kSql, digest, true);
  if (!t) return t;
  if (Status s = Preload(*exec_, *t, {"App"}); !s) return std::unexpected(s.error());
  return t;
}

Result<std::vector<APIToken>> Repository::ListAPITokens(uint64_t app_id) {
  static const std::string kSql =
      SelectSql<APIToken>("app_id = ? AND is_active = ?", "ORDER BY \"id\"");
  return Find<APIToken>(*exec_, kSql, app_id, true);
}

Status Repository::UpdateAPITokenLastUsed(uint64_t id) {
  static const std::string kSql =
      UpdateSql<APIToken>("\"last_used_at\" = ?, \"updated_at\" = ?", "id = ?");
  Time now = StampNow();
  auto r = exec_->Exec(kSql, now, now, id);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Takes the plain token, as GetAPIToken does. The row stays in the table with is_active false,
// which is what makes later lookups miss it. An unknown or already revoked token is no error.
Status Repository::RevokeAPIToken(std::string_view token_value) {
  static const std::string kSql =
      UpdateSql<APIToken>("\"is_active\" = ?, \"updated_at\" = ?", "token = ?");
  std::string digest = TokenDigest(token_value);
  auto r = exec_->Exec(kSql, false, StampNow(), digest);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Budget usage

Result<BudgetUsage> Repository::GetOrCreateBudgetUsage(uint64_t app_id, std::optional<uint64_t>,
                                                       Time period_start, Time period_end) {
  static const std::string kSelect = SelectSql<BudgetUsage>(
      "app_id = ? AND period_start = ? AND period_end = ?", "ORDER BY \"id\" LIMIT 1");
  // Two callers may both miss the row; the unique index lets one insert win
  // and the other's insert do nothing, and both then read the same row.
  static const std::string kInsert =
      "INSERT INTO \"budget_usage\" (\"app_id\", \"period_start\", \"period_end\", "
      "\"tokens_used\", \"requests_count\", \"total_cost\", \"prompt_tokens\", "
      "\"completion_tokens\", \"created_at\", \"updated_at\") "
      "VALUES (?, ?, ?, 0, 0, 0, 0, 0, ?, ?) ON CONFLICT DO NOTHING";
  // The common case is one read; the insert is tried just when no row exists. Both period bounds
  // must equal the stored ones exactly, so callers have to compute them the same way each time.
  auto found = First<BudgetUsage>(*exec_, kSelect, app_id, period_start, period_end);
  // An error other than "record not found" is returned here, so a failing database does not lead
  // to an insert.
  if (found || !IsNotFound(found.error())) return found;
  Time now = StampNow();
  // Written as raw SQL, so the mapper does not stamp the times and both are bound here.
  auto inserted = exec_->Exec(kInsert, app_id, period_start, period_end, now, now);
  if (!inserted) return std::unexpected(inserted.error());
  // Read again instead of built from the arguments, because the row may be another caller's, with
  // its own id and counters already above zero.
  return First<BudgetUsage>(*exec_, kSelect, app_id, period_start, period_end);
}

// The amounts are added to the stored ones: 100 tokens stored and 40 passed leave 140. The
// addition happens inside the statement, so concurrent calls do not lose each other's counts as a
// read followed by a Save could. Passing totals instead of increments would count usage twice.
Status Repository::UpdateBudgetUsage(uint64_t id, int64_t tokens_used, int64_t requests,
                                     double cost, int64_t prompt_tokens,
                                     int64_t completion_tokens) {
  static const std::string kSql = UpdateSql<BudgetUsage>(
      "\"tokens_used\" = \"tokens_used\" + ?, \"requests_count\" = \"requests_count\" + ?, "
      "\"total_cost\" = \"total_cost\" + ?, \"prompt_tokens\" = \"prompt_tokens\" + ?, "
      "\"completion_tokens\" = \"completion_tokens\" + ?, \"updated_at\" = ?",
      "id = ?");
  auto r = exec_->Exec(kSql, tokens_used, requests, cost, prompt_tokens, completion_tokens,
                       StampNow(), id);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Reads without creating: a period with no usage row yet gives "record not found", not a row of
// zeros.
Result<BudgetUsage> Repository::GetBudgetUsage(uint64_t app_id, std::optional<uint64_t>,
                                               Time period_start, Time period_end) {
  static const std::string kSql = SelectSql<BudgetUsage>(
      "app_id = ? AND period_start = ? AND period_end = ?", "ORDER BY \"id\" LIMIT 1");
  return First<BudgetUsage>(*exec_, kSql, app_id, period_start, period_end);
}

// Analytics

Status Repository::CreateAnalyticsEvent(AnalyticsEvent& event) { return Insert(*exec_, event); }

// 250 new events go out as statements of 100, 100 and 50 rows. They are separate statements, so a
// failure in the second leaves the first 100 stored unless this runs within WithTransaction.
Status Repository::CreateAnalyticsEventsBatch(std::span<AnalyticsEvent> events) {
  return InsertBatch(*exec_, events, 100);
}

Result<Page<AnalyticsEvent>> Repository::GetAnalyticsEvents(uint64_t app_id, int page, int limit) {
  static const std::string kCount = CountSql<AnalyticsEvent>("app_id = ?");
  // id breaks ties between events stamped in the same microsecond.
  static const std::string kPage = SelectSql<AnalyticsEvent>(
      "app_id = ?", "ORDER BY \"created_at\" DESC, \"id\" DESC LIMIT ? OFFSET ?");
  Page<AnalyticsEvent> out;
  Window w = PageWindow(*exec_, page, limit);
  // The count needs no ordering or window, so it binds the app id alone.
  auto total = Count(*exec_, kCount, app_id);
  if (!total) return std::unexpected(total.error());
  out.total = *total;
  auto rows = Find<AnalyticsEvent>(*exec_, kPage, app_id, w.limit, w.offset);
  if (!rows) return std::unexpected(rows.error());
  out.rows = std::move(*rows);
  if (Status s = Preload(*exec_, std::span<AnalyticsEvent>(out.rows), {"App", "LLM", "Credential"});
      !s) {
    return std::unexpected(s.error());
  }
  return out;
}

// Transactions

Status Repository::WithTransaction(const std::function<Status(Repository&)>& fn) {
  // A nested call joins the transaction that is already open: its fn runs directly, and commit or
  // rollback is left to the outermost call. An inner failure undoes the work just when the outer
  // fn returns an error too. A repository without a database handle has nothing to begin a
  // transaction on and also runs fn directly.
  if (in_transaction_ || !database_) return fn(*this);
  auto tx = database_->Begin();
  if (!tx) return std::unexpected(tx.error());
  // Work belongs to the transaction when it goes through the Repository passed to fn; calls on the
  // outer one use its own executor.
  Repository inner(**tx);
  // Should fn throw, the transaction rolls back as it is destroyed.
  Status s = fn(inner);
  // The result of the rollback is dropped so that the caller sees the error from fn.
  if (!s) {
    (void)(*tx)->Rollback();
    return s;
  }
  // A failed commit is returned as the result, so success from fn alone does not mean the changes
  // were stored.
  return (*tx)->Commit();
}

}  // namespace pontrel::internal::database
