#pragma once
// App persistence in the record store: an app with its credential, its
// links to datasources, LLMs, tools and tags, reads by key, owner, name,
// credential and tag, paged listings with sorting and filters, a text search
// and counts.
//
// Two sets of associations come with a loaded app: the full set
// (credential, datasources, LLMs, tools, tags) and the short set
// (credential, tools, tags); each operation names which. Deleting an app
// stamps its deletion time; reads skip deleted apps; link rows are removed
// outright. No operation uses a transaction: multi-step ones (Create,
// AddTags, RemoveTags) keep what their earlier steps wrote.
//
// Sort keys: empty orders by id ascending, "-column" descending, "column"
// ascending. The column must be one of the apps table's own columns (id,
// created_at, updated_at, name, description, user_id, credential_id,
// monthly_budget, budget_start_date, is_orphaned, is_active, namespace),
// since it becomes an SQL identifier; anything else fails with "invalid sort
// key: %q" before any query. Search matches case-insensitively on both
// backends.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "models/store/access.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::models::store {

// Without a credential, makes one (NewCredential, inactive), inserts it and
// points the app at it; then inserts the app and links its list members.
// A failed app insert leaves the new credential stored.
Status Create(Executor& db, App& app);
Status Update(Executor& db, App& app);
Status Delete(Executor& db, App& app);
// Full set.
Status Get(Executor& db, uint64_t id, App& app);
// Short set, no order.
Result<std::vector<App>> GetByUserID(Executor& db, uint64_t user_id);
// The first app with that name, short set.
Status GetByName(Executor& db, std::string_view name, App& app);
// Full set.
Status GetByCredentialID(Executor& db, uint64_t credential_id, App& app);

// Loads the app's credential, sets it active (or not) and saves it. Without
// a credential: "no credential associated with this app".
Status ActivateCredential(Executor& db, const App& app);
Status DeactivateCredential(Executor& db, const App& app);

Status AddDatasource(Executor& db, const App& app, const Datasource& datasource);
Status RemoveDatasource(Executor& db, const App& app, const Datasource& datasource);
Status AddLLM(Executor& db, const App& app, const LLM& llm);
Status RemoveLLM(Executor& db, const App& app, const LLM& llm);
Status AddTool(Executor& db, const App& app, const Tool& tool);
Status RemoveTool(Executor& db, const App& app, const Tool& tool);
// For each name in order: the tag with that name, created when missing,
// is linked. The first failure ends the loop.
Status AddTags(Executor& db, const App& app, std::span<const std::string> names);
// For each name in order: the tag with that name (not found ends the loop)
// is unlinked.
Status RemoveTags(Executor& db, const App& app, std::span<const std::string> names);
Status GetDatasources(Executor& db, App& app);
Result<std::vector<Tool>> GetTools(Executor& db, App& app);

struct LLMPage {
  std::vector<LLM> llms;
  int64_t total = 0;
  int64_t pages = 0;
};
// The app's LLMs: with `all` every one (the record is left alone);
// otherwise one page, which also replaces app.llms (and the app's own
// fields are read again). page_size must be positive.
Result<LLMPage> GetLLMs(Executor& db, App& app, int page_size, int page_number, bool all);

// Every app, short set, no order.
Result<std::vector<App>> List(Executor& db);
Result<int64_t> Count(Executor& db);
Result<int64_t> CountByUserID(Executor& db, uint64_t user_id);
inline Result<int64_t> GetAppCount(Executor& db) { return Count(db); }

// The paged listings fill `apps` (full set) and give the total and pages;
// on failure `apps` is left as it was. page_size must be positive where a
// page is read. `all` reads every row.
Result<PageCount> ListWithPagination(Executor& db, Apps& apps, int page_size, int page_number,
                                     bool all, std::string_view sort);
// The namespace filters exactly ("" and "__ALL_NAMESPACES__" mean every
// namespace); is_active and user_id filter when given.
Result<PageCount> ListWithFilters(Executor& db, Apps& apps, int page_size, int page_number,
                                  bool all, std::string_view sort, std::string_view namespace_,
                                  std::optional<bool> is_active,
                                  std::optional<uint64_t> user_id);
Result<PageCount> ListByUserID(Executor& db, Apps& apps, uint64_t user_id, int page_size,
                               int page_number, bool all, std::string_view sort);
// Apps whose name or description, or whose owner's name or e-mail, contain
// the term ("%" and "_" in it act as wildcards), apps without an owner
// included.
Result<PageCount> Search(Executor& db, Apps& apps, std::string_view term, int page_size,
                         int page_number, bool all, std::string_view sort);
// Every app carrying the tag, full set, no order.
Status GetByTag(Executor& db, Apps& apps, std::string_view tag_name);

}  // namespace pontrel::models::store
