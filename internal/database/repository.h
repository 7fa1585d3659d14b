#pragma once
// Repository: the data access of the gateway services to LLMs, apps,
// credentials, API tokens, budget usage and analytics events.
//
// It holds the shared database handle (not owned beyond a reference count;
// the start-up closes it) and no state of its own, so one Repository may be
// used from any number of threads. Every call blocks (run it on the blocking
// pool). Soft-deleted rows are invisible to every operation. A single-row
// read that finds nothing fails with "record not found" (IsNotFound);
// driver errors are returned unwrapped. An update whose condition matches
// no row succeeds and changes nothing. Create* and Update* take the row by
// reference and leave in it what was stored: the new id, the time stamps
// and the column defaults an insert applied.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/database/rows.h"
#include "platform/sql/database.h"

namespace pontrel::internal::database {

template <class Row>
struct Page {
  std::vector<Row> rows;
  int64_t total = 0;  // rows matching the conditions, over all pages
};

class Repository {
 public:
  explicit Repository(std::shared_ptr<platform::sql::Database> db);

  // The handle the operations run on (the transaction inside
  // WithTransaction).
  platform::sql::Executor& db() const { return *exec_; }

  Status CreateLLM(LLM& llm);
  // Preloads "Apps" and "Filters".
  Result<LLM> GetLLM(uint64_t id);
  // Active LLMs only; preloads "Apps" and "Filters".
  Result<LLM> GetLLMBySlug(std::string_view slug);
  // Pages count from 1 (0 acts as 1); `vendor` filters when not empty; the
  // active flag always filters, so false lists the inactive LLMs only.
  // Preloads "Apps" and "Filters".
  Result<Page<LLM>> ListLLMs(int page, int limit, std::string_view vendor, bool active);
  // Writes every column; a row without id is inserted.
  Status UpdateLLM(LLM& llm);
  Status DeleteLLM(uint64_t id);
  // Every active LLM, with "Filters".
  Result<std::vector<LLM>> GetActiveLLMs();

  Status CreateApp(App& app);
  // Preloads "Credentials", "Tokens" and "LLMs".
  Result<App> GetApp(uint64_t id);
  // Preloads "Credentials" and "LLMs".
  Result<Page<App>> ListApps(int page, int limit, bool active);
  Status UpdateApp(App& app);
  Status DeleteApp(uint64_t id);

  Status CreateCredential(Credential& credential);
  // Active credentials only, with "App".
  Result<Credential> GetCredentialBySecret(std::string_view secret_hash);
  Result<Credential> GetCredentialByKeyID(std::string_view key_id);
  Result<std::vector<Credential>> ListCredentials(uint64_t app_id);
  Status UpdateCredentialLastUsed(uint64_t id);
  Status DeleteCredential(uint64_t id);

  // `token.token` must already hold the digest of the token value.
  Status CreateAPIToken(APIToken& token);
  // Looks the token value up by its SHA-256 digest; active tokens only, with
  // "App".
  Result<APIToken> GetAPIToken(std::string_view token_value);
  Result<std::vector<APIToken>> ListAPITokens(uint64_t app_id);
  Status UpdateAPITokenLastUsed(uint64_t id);
  // Marks the token with the value's digest inactive.
  Status RevokeAPIToken(std::string_view token_value);

  // The app's usage row of the period, made (with zero counters and no LLM)
  // when there is none. Usage is kept per app and period: the LLM takes no
  // part. Safe when several threads ask for a new period at once.
  Result<BudgetUsage> GetOrCreateBudgetUsage(uint64_t app_id, std::optional<uint64_t> llm_id,
                                             Time period_start, Time period_end);
  // Adds the amounts to the row in one statement; concurrent calls never
  // lose an increment. `cost` is in ten-thousandths of the currency unit.
  Status UpdateBudgetUsage(uint64_t id, int64_t tokens_used, int64_t requests, double cost,
                           int64_t prompt_tokens, int64_t completion_tokens);
  Result<BudgetUsage> GetBudgetUsage(uint64_t app_id, std::optional<uint64_t> llm_id,
                                     Time period_start, Time period_end);

  Status CreateAnalyticsEvent(AnalyticsEvent& event);
  // Inserts in statements of at most 100 rows each.
  Status CreateAnalyticsEventsBatch(std::span<AnalyticsEvent> events);
  // Newest first, with "App", "LLM" and "Credential".
  Result<Page<AnalyticsEvent>> GetAnalyticsEvents(uint64_t app_id, int page, int limit);

  // Runs `fn` with a Repository inside one transaction: commits when it
  // returns success, rolls back and returns its error otherwise, and rolls
  // back when it throws (the exception goes on). Inside a transaction, `fn`
  // runs in the transaction already open.
  Status WithTransaction(const std::function<Status(Repository&)>& fn);

 private:
  explicit Repository(platform::sql::Executor& tx) : exec_(&tx), in_transaction_(true) {}

  std::shared_ptr<platform::sql::Database> database_;
  platform::sql::Executor* exec_ = nullptr;
  bool in_transaction_ = false;
};

inline Repository NewRepository(std::shared_ptr<platform::sql::Database> db) {
  return Repository(std::move(db));
}

// SHA-256 of a token value as 64 lower-case hexadecimal characters: what
// api_tokens.token holds.
std::string TokenDigest(std::string_view token_value);

}  // namespace pontrel::internal::database
