/*
 * Builds the SQL for app records and turns the rows back into App values. Reads of whole apps
 * funnel through LoadApps, which first collects the rows with ReadApp and then fills each app's
 * associations with further queries; single-record reads reach it through LoadOneApp and paged
 * ones through ListPage. Create and Update meet in WriteApp, which stores the apps row first and
 * only then links the list members, because the links need the app's key. Nothing is cached
 * between calls: the state lives in the database and in the App the caller passes. Values are
 * bound as placeholders, while table and column names are pasted into the SQL, so those must come
 * from constants or from the list of sortable columns.
 */
#include "models/store/apps.h"

#include <array>

#include <boost/json/parse.hpp>

#include "models/store/internal.h"
#include "models/store/resources.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/time/time.h"

namespace pontrel::models::store {
namespace {

using platform::sql::Row;
using platform::sql::Value;
using platform::text::Errorf;
namespace in = internal;

constexpr std::string_view kAppColumns =
    "apps.id, apps.created_at, apps.updated_at, apps.name, apps.description, apps.user_id, "
    "apps.credential_id, apps.monthly_budget, apps.budget_start_date, apps.is_orphaned, "
    "apps.is_active, apps.metadata, apps.namespace";

// The columns a sort key may name: the apps table's own.
constexpr std::array<std::string_view, 12> kSortableColumns = {
    "id",      "created_at",        "updated_at",  "name",      "description", "user_id",
    "credential_id", "monthly_budget", "budget_start_date", "is_orphaned", "is_active",
    "namespace"};

// Expects a row selected with kAppColumns. Associations are not read here; the credential and the
// lists keep their defaults until LoadAssociations runs.
App ReadApp(const Row& r) {
  App a;
  // The record carries its key in two fields, and both are set together here and after an insert.
  // The queries in this code use ID.
  a.ID = a.id = static_cast<uint64_t>(r.Int64(0));
  a.CreatedAt = in::ReadTime(r, 1);
  a.UpdatedAt = in::ReadTime(r, 2);
  a.name = r.Text(3);
  a.description = r.Text(4);
  a.user_id = static_cast<uint64_t>(r.Int64(5));
  a.credential_id = static_cast<uint64_t>(r.Int64(6));
  // A NULL budget leaves the optional unset, which keeps "no budget" distinct from a budget of 0.
  // WriteApp does the reverse mapping.
  if (!r.IsNull(7)) a.monthly_budget = r.Double(7);
  a.budget_start_date = in::ReadOptionalTime(r, 8);
  a.is_orphaned = r.Bool(9);
  a.is_active = r.Bool(10);
  // When ReadJsonMap yields nothing, metadata keeps its default value and the row is still
  // accepted.
  if (JSONMap m = in::ReadJsonMap(r.Text(11))) a.metadata = std::move(*m);
  a.namespace_ = r.Text(12);
  return a;
}

// Chooses how much LoadAssociations fetches. kShort saves two queries per app by skipping
// datasources and LLMs, whose lists then stay as they were.
enum class Set { kShort, kFull };

// Runs one query and maps each row through `read`, keeping the order of the rows. No rows gives an
// empty vector, not an error; a failure part way discards what was collected. `read` must match
// the column order of the SELECT in `sql`.
template <typename T, typename Read>
Result<std::vector<T>> LoadAll(Executor& db, const std::string& sql, std::span<const Value> args,
                               Read read) {
  std::vector<T> out;
  Status s = db.Select(platform::sql::Sql(sql), args, [&](const Row& r) -> Status {
    out.push_back(read(r));
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// Reads the records on the far side of a link table. For tools the text becomes "FROM tools JOIN
// app_tools ON app_tools.tool_id = tools.id WHERE app_tools.app_id = ? AND tools.deleted_at IS
// NULL ORDER BY tools.id", so a deleted member drops out even while its link row remains. Only
// app_id is bound; the other strings become SQL text and must be constants.
template <typename T, typename Read>
Result<std::vector<T>> LinkedToApp(Executor& db, std::string_view columns, std::string_view table,
                                   std::string_view join, std::string_view member_column,
                                   uint64_t app_id, Read read) {
  const std::string t(table), j(join);
  const auto args = in::Values(app_id);
  return LoadAll<T>(db,
                    "SELECT " + std::string(columns) + " FROM " + t + " JOIN " + j + " ON " + j +
                        "." + std::string(member_column) + " = " + t + ".id WHERE " + j +
                        ".app_id = ? AND " + t + ".deleted_at IS NULL ORDER BY " + t + ".id",
                    args, read);
}

// Fills the associations of an app whose ID and credential_id are already set. Each pair of lists
// is assigned only after both of its queries succeed, but a later failure can still leave the app
// partly filled, so callers drop it on error.
Status LoadAssociations(Executor& db, App& app, Set set) {
  // Reset first, so that an app with credential_id 0, or one whose credential is not found, ends
  // up with an empty credential and not a leftover one.
  app.credential = Credential{};
  if (app.credential_id != 0) {
    Credential c;
    Status s = Get(db, app.credential_id, c);
    if (s) {
      // A credential that is not found is tolerated and the app still loads; any other error ends
      // the load.
      app.credential = std::move(c);
    } else if (!IsNotFound(s.error())) {
      return s;
    }
  }
  auto tools = LinkedToApp<Tool>(db, in::kToolColumns, "tools", "app_tools", "tool_id", app.ID,
                                 in::ReadTool);
  if (!tools) return Fail(tools.error());
  auto tags =
      LinkedToApp<Tag>(db, in::kTagColumns, "tags", "app_tags", "tag_id", app.ID, in::ReadTag);
  if (!tags) return Fail(tags.error());
  app.tools = std::move(*tools);
  app.tags = std::move(*tags);
  if (set == Set::kFull) {
    auto sources = LinkedToApp<Datasource>(db, in::kDatasourceColumns, "datasources",
                                           "app_datasources", "datasource_id", app.ID,
                                           in::ReadDatasource);
    if (!sources) return Fail(sources.error());
    auto llms = LinkedToApp<LLM>(db, in::kLLMColumns, "llms", "app_llms", "llm_id", app.ID,
                                 in::ReadLLM);
    if (!llms) return Fail(llms.error());
    app.datasources = std::move(*sources);
    app.llms = std::move(*llms);
  }
  return {};
}

// The row query finishes before the first association query starts, so no query is issued from
// inside a row callback. The cost grows with the result: each app adds two link queries for the
// short set or four for the full one, plus a credential read when credential_id is not 0. One
// failing association fails the whole list.
Result<std::vector<App>> LoadApps(Executor& db, const std::string& sql,
                                  std::span<const Value> args, Set set) {
  auto apps = LoadAll<App>(db, sql, args, ReadApp);
  if (!apps) return apps;
  for (App& a : *apps) {
    if (Status s = LoadAssociations(db, a, set); !s) return Fail(s.error());
  }
  return apps;
}

// `condition` is pasted into the WHERE clause and must hold exactly one placeholder, which `arg`
// binds. Where several apps match, as two with the same name may, the lowest id wins. `app` is
// replaced whole on success and left untouched on failure; no match is a record-not-found error.
Status LoadOneApp(Executor& db, std::string_view condition, const Value& arg, App& app, Set set) {
  const Value args[] = {arg};
  auto apps = LoadApps(db,
                       "SELECT " + std::string(kAppColumns) + " FROM apps WHERE " +
                           std::string(condition) +
                           " AND apps.deleted_at IS NULL ORDER BY apps.id LIMIT 1",
                       args, set);
  if (!apps) return Fail(apps.error());
  if (apps->empty()) return Fail(in::RecordNotFound());
  app = std::move(apps->front());
  return {};
}

// Links the list members, inserting those without a key first.
Status SaveAppMembers(Executor& db, App& app) {
  // app.ID must already be stored, since every link row uses it. The pass only adds: a member
  // missing from a list is not unlinked, so saving an app loaded with the short set, whose
  // datasources and llms are empty, drops no links. Members that already have a key are linked
  // without saving their own fields. The first failure returns and leaves earlier members linked.
  for (Datasource& d : app.datasources) {
    if (d.ID == 0) {
      // Create comes before the link because the link is made from the key that Create puts into
      // the record.
      if (Status s = Create(db, d); !s) return s;
    }
    if (Status s = AddDatasource(db, app, d); !s) return s;
  }
  for (LLM& l : app.llms) {
    if (l.ID == 0) {
      if (Status s = Create(db, l); !s) return s;
    }
    if (Status s = AddLLM(db, app, l); !s) return s;
  }
  for (Tool& t : app.tools) {
    if (t.ID == 0) {
      if (Status s = Create(db, t); !s) return s;
    }
    if (Status s = AddTool(db, app, t); !s) return s;
  }
  for (Tag& t : app.tags) {
    if (t.ID == 0) {
      if (Status s = Create(db, t); !s) return s;
    }
    // Links by key directly, because AddTags works from names and would look each tag up again.
    if (Status s = in::AddLink(db, "app_tags", "app_id", "tag_id", app.ID, t.ID); !s) return s;
  }
  return {};
}

// Inserts or updates the apps row, then links the members. The caller's record changes as well:
// UpdatedAt is set before the write, so it has moved even if the write fails. Of the credential
// only credential_id is stored; edits to app.credential are not saved here.
Status WriteApp(Executor& db, App& app, bool insert) {
  // Read once, so a new row gets identical creation and update times.
  Time now = platform::time::Now();
  app.UpdatedAt = now;
  const std::string metadata = platform::json::Write(app.metadata);
  const Value budget =
      app.monthly_budget ? Value{*app.monthly_budget} : Value{platform::sql::Null{}};
  const Value start = in::OptionalTime(app.budget_start_date);
  if (insert) {
    app.CreatedAt = now;
    // The column default (true) applies to a false value at insert.
    app.is_active = true;
    // Bound by position: these twelve values must stay in the order of the column list in the
    // INSERT below.
    const auto args = in::Values(app.CreatedAt, app.UpdatedAt, app.name, app.description,
                                 app.user_id, app.credential_id, budget, start, app.is_orphaned,
                                 app.is_active, metadata, app.namespace_);
    auto id = in::InsertReturningId(
        db,
        "INSERT INTO apps (created_at, updated_at, name, description, user_id, credential_id, "
        "monthly_budget, budget_start_date, is_orphaned, is_active, metadata, namespace) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        args);
    if (!id) return Fail(id.error());
    // The key must be in the record before SaveAppMembers runs, or the links would be made for app
    // 0.
    app.ID = app.id = *id;
  } else {
    // created_at is left out on purpose of the SET list, so the stored creation time survives
    // whatever app.CreatedAt holds. The arguments follow the SET order, with the key last for the
    // WHERE.
    auto r = db.Exec(
        "UPDATE apps SET updated_at = ?, name = ?, description = ?, user_id = ?, "
        "credential_id = ?, monthly_budget = ?, budget_start_date = ?, is_orphaned = ?, "
        "is_active = ?, metadata = ?, namespace = ? WHERE id = ?",
        app.UpdatedAt, app.name, app.description, app.user_id, app.credential_id, budget, start,
        app.is_orphaned, app.is_active, metadata, app.namespace_, app.ID);
    if (!r) return Fail(r.error());
  }
  return SaveAppMembers(db, app);
}

// Changes the stored credential, read afresh by key, and not the copy in app.credential. The app
// is const, so that copy keeps its old active flag until the app is loaded again.
Status SetCredentialActive(Executor& db, const App& app, bool active) {
  if (app.credential_id == 0) return Fail("no credential associated with this app");
  Credential c;
  if (Status s = Get(db, app.credential_id, c); !s) return s;
  c.active = active;
  return Update(db, c);
}

// The ORDER BY clause of a sort key; `qualify` prefixes the column with
// "apps." (the search joins users, which has columns of the same names).
Result<std::string> OrderBy(std::string_view sort, bool qualify) {
  // The empty key has to be handled first, because front() on an empty view is undefined.
  if (sort.empty()) return std::string(qualify ? " ORDER BY apps.id" : " ORDER BY id");
  bool descending = sort.front() == '-';
  std::string_view column = descending ? sort.substr(1) : sort;
  bool allowed = false;
  // The match is exact and case-sensitive, and it is what permits pasting the name into the SQL. A
  // lone "-" leaves an empty column name, which matches nothing and is rejected.
  for (std::string_view c : kSortableColumns) allowed = allowed || c == column;
  if (!allowed) {
    return Fail(platform::base::InvalidArgumentError(
        platform::text::Sprintf("invalid sort key: %q", sort)));
  }
  // The result starts with a space so that it can follow a WHERE clause directly: "-name" with
  // `qualify` gives " ORDER BY apps.name DESC".
  return std::string(" ORDER BY ") + (qualify ? "apps." : "") + std::string(column) +
         (descending ? " DESC" : " ASC");
}

// The rules differ only in the page count they report for an empty listing; see Pages.
enum class PagesRule { kPlain, kByUser, kSearch };

// With a total of 0, kPlain reports 0 pages, kByUser reports 1, and kSearch reports 1 with `all`
// and 0 without. With any rows the rule no longer matters: `all` is one page, otherwise PagesFor
// decides.
int64_t Pages(PagesRule rule, int64_t total, bool all, int page_size) {
  if (total == 0) {
    if (rule == PagesRule::kByUser) return 1;
    if (rule == PagesRule::kSearch) return all ? 1 : 0;
    return 0;
  }
  if (all) return 1;
  return in::PagesFor(total, page_size);
}

// Counts, pages and reads one listing. `from` holds the FROM and WHERE
// clauses; `args` binds their placeholders.
Result<PageCount> ListPage(Executor& db, Apps& apps, std::string_view from,
                           std::span<const Value> args, std::string_view order, int page_size,
                           int page_number, bool all, PagesRule rule) {
  PageCount out;
  // DISTINCT makes the total a number of apps even if a join in `from` were to repeat one. The
  // count uses the same `from` and `args` as the page query, so both apply the same filters.
  Status counted =
      db.Select(platform::sql::Sql("SELECT COUNT(DISTINCT apps.id) " + std::string(from)), args,
                [&](const Row& r) -> Status {
                  out.total = r.Int64(0);
                  return {};
                });
  if (!counted) return Fail(counted.error());
  // The page size is checked only when there are rows to page through, so an empty listing
  // succeeds even with a page_size of 0.
  if (!all && out.total > 0) {
    if (Status s = in::CheckPageSize(page_size); !s) return Fail(s.error());
  }
  out.pages = Pages(rule, out.total, all, page_size);
  std::string sql = "SELECT " + std::string(kAppColumns) + " " + std::string(from) +
                    std::string(order);
  if (!all) {
    // A page_size of 0 or less gets this far only when the total is 0; it is clamped to 0 so that
    // the statement never carries a negative LIMIT.
    sql += " LIMIT " + std::to_string(page_size > 0 ? page_size : 0) + " OFFSET " +
           std::to_string(in::OffsetFor(page_size > 0 ? page_size : 0, page_number));
  }
  auto list = LoadApps(db, sql, args, Set::kFull);
  if (!list) return Fail(list.error());
  // The caller's list is replaced only here, after every step that can fail.
  apps = std::move(*list);
  return out;
}

}  // namespace

// With a non-zero credential_id that credential is used as it is, and app.credential is not looked
// at.
Status Create(Executor& db, App& app) {
  if (app.credential_id == 0) {
    auto credential = NewCredential();
    if (!credential) return Fail(credential.error());
    if (Status s = Create(db, *credential); !s) return s;
    // Set after the credential is stored, since that is when its key exists. If WriteApp then
    // fails, the app still points at the stored credential, so calling Create again with the same
    // record reuses it.
    app.credential_id = credential->ID;
    app.credential = std::move(*credential);
  }
  return WriteApp(db, app, true);
}

// An app without a key is inserted, but unlike Create this path makes no credential for it.
Status Update(Executor& db, App& app) { return WriteApp(db, app, app.ID == 0); }
Status Delete(Executor& db, App& app) { return in::SoftDelete(db, "apps", app.ID); }

Status Get(Executor& db, uint64_t id, App& app) {
  return LoadOneApp(db, "apps.id = ?", platform::sql::ToValue(id), app, Set::kFull);
}

// A user without apps gives an empty list, whereas the single-record reads report not found.
Result<std::vector<App>> GetByUserID(Executor& db, uint64_t user_id) {
  const auto args = in::Values(user_id);
  return LoadApps(db,
                  "SELECT " + std::string(kAppColumns) +
                      " FROM apps WHERE apps.user_id = ? AND apps.deleted_at IS NULL",
                  args, Set::kShort);
}

Status GetByName(Executor& db, std::string_view name, App& app) {
  return LoadOneApp(db, "apps.name = ?", Value{name}, app, Set::kShort);
}

Status GetByCredentialID(Executor& db, uint64_t credential_id, App& app) {
  return LoadOneApp(db, "apps.credential_id = ?", platform::sql::ToValue(credential_id), app,
                    Set::kFull);
}

Status ActivateCredential(Executor& db, const App& app) {
  return SetCredentialActive(db, app, true);
}
Status DeactivateCredential(Executor& db, const App& app) {
  return SetCredentialActive(db, app, false);
}

Status AddDatasource(Executor& db, const App& app, const Datasource& d) {
  return in::AddLink(db, "app_datasources", "app_id", "datasource_id", app.ID, d.ID);
}
Status RemoveDatasource(Executor& db, const App& app, const Datasource& d) {
  return in::RemoveLink(db, "app_datasources", "app_id", "datasource_id", app.ID, d.ID);
}
Status AddLLM(Executor& db, const App& app, const LLM& l) {
  return in::AddLink(db, "app_llms", "app_id", "llm_id", app.ID, l.ID);
}
Status RemoveLLM(Executor& db, const App& app, const LLM& l) {
  return in::RemoveLink(db, "app_llms", "app_id", "llm_id", app.ID, l.ID);
}
Status AddTool(Executor& db, const App& app, const Tool& t) {
  return in::AddLink(db, "app_tools", "app_id", "tool_id", app.ID, t.ID);
}
Status RemoveTool(Executor& db, const App& app, const Tool& t) {
  return in::RemoveLink(db, "app_tools", "app_id", "tool_id", app.ID, t.ID);
}

// Works on the stored links only; app.tags in the caller's const record does not change.
Status AddTags(Executor& db, const App& app, std::span<const std::string> names) {
  for (const std::string& name : names) {
    Tag tag;
    Status found = GetTagByName(db, name, tag);
    if (!found) {
      // Only "not found" leads to creating the tag. Any other lookup error is returned, so that a
      // failed query is not taken for a missing tag.
      if (!IsNotFound(found.error())) return found;
      // Starts from a default record, whatever the failed lookup may have left in it.
      tag = Tag{};
      tag.name = name;
      if (Status s = Create(db, tag); !s) return s;
    }
    if (Status s = in::AddLink(db, "app_tags", "app_id", "tag_id", app.ID, tag.ID); !s) return s;
  }
  return {};
}

// Takes away the links and leaves the tags themselves stored, as other apps may carry them. Names
// handled before a failure stay unlinked.
Status RemoveTags(Executor& db, const App& app, std::span<const std::string> names) {
  for (const std::string& name : names) {
    Tag tag;
    if (Status s = GetTagByName(db, name, tag); !s) return s;
    if (Status s = in::RemoveLink(db, "app_tags", "app_id", "tag_id", app.ID, tag.ID); !s) {
      return s;
    }
  }
  return {};
}

Status GetDatasources(Executor& db, App& app) {
  auto list = LinkedToApp<Datasource>(db, in::kDatasourceColumns, "datasources",
                                      "app_datasources", "datasource_id", app.ID,
                                      in::ReadDatasource);
  if (!list) return Fail(list.error());
  app.datasources = std::move(*list);
  return {};
}

Result<std::vector<Tool>> GetTools(Executor& db, App& app) {
  auto list = LinkedToApp<Tool>(db, in::kToolColumns, "tools", "app_tools", "tool_id", app.ID,
                                in::ReadTool);
  if (!list) return list;
  app.tools = *list;
  return list;
}

Result<LLMPage> GetLLMs(Executor& db, App& app, int page_size, int page_number, bool all) {
  // Checked even with `all`, because the page count below is computed from page_size in both
  // cases. The paged app listings differ here: with `all` they ignore page_size and report one
  // page.
  if (Status s = in::CheckPageSize(page_size); !s) return Fail(s.error());
  LLMPage out;
  const auto args = in::Values(app.ID);
  // Shared by the count and the read so that both see the same rows. It starts with a space, as it
  // follows the column list directly.
  constexpr std::string_view kFrom =
      " FROM llms JOIN app_llms ON app_llms.llm_id = llms.id WHERE app_llms.app_id = ? AND "
      "llms.deleted_at IS NULL";
  Status counted = db.Select(platform::sql::Sql("SELECT COUNT(*)" + std::string(kFrom)), args,
                             [&](const Row& r) -> Status {
                               out.total = r.Int64(0);
                               return {};
                             });
  if (!counted) return Fail(counted.error());
  out.pages = in::PagesFor(out.total, page_size);
  std::string sql = "SELECT " + std::string(in::kLLMColumns) + std::string(kFrom) +
                    " ORDER BY llms.id";
  if (all) {
    auto list = LoadAll<LLM>(db, sql, args, in::ReadLLM);
    if (!list) return Fail(list.error());
    out.llms = std::move(*list);
    return out;
  }
  sql += " LIMIT " + std::to_string(page_size) + " OFFSET " +
         std::to_string(in::OffsetFor(page_size, page_number));
  // The app's own row is read again before the page, so a deleted or missing app fails with not
  // found and returns no LLMs.
  App fresh;
  const auto id_args = in::Values(app.ID);
  auto apps = LoadAll<App>(db,
                           "SELECT " + std::string(kAppColumns) +
                               " FROM apps WHERE apps.id = ? AND apps.deleted_at IS NULL",
                           id_args, ReadApp);
  if (!apps) return Fail(apps.error());
  if (apps->empty()) return Fail(in::RecordNotFound());
  auto list = LoadAll<LLM>(db, sql, args, in::ReadLLM);
  if (!list) return Fail(list.error());
  fresh = std::move(apps->front());
  // No step from here on can return an error, so a failure above leaves the caller's app as it
  // was. The credential, datasources, tools and tags are carried over from memory; unsaved edits
  // to the app's own columns are replaced by the stored values.
  fresh.credential = std::move(app.credential);
  fresh.datasources = std::move(app.datasources);
  fresh.tools = std::move(app.tools);
  fresh.tags = std::move(app.tags);
  // Copied here because the same page is moved into the result below. app.llms then holds this
  // page alone, not all the app's LLMs.
  fresh.llms = *list;
  app = std::move(fresh);
  out.llms = std::move(*list);
  return out;
}

Result<std::vector<App>> List(Executor& db) {
  return LoadApps(db,
                  "SELECT " + std::string(kAppColumns) + " FROM apps WHERE apps.deleted_at IS NULL",
                  {}, Set::kShort);
}

Result<int64_t> Count(Executor& db) {
  int64_t n = 0;
  Status s = db.Query("SELECT COUNT(*) FROM apps WHERE deleted_at IS NULL",
                      [&](const Row& r) -> Status {
                        n = r.Int64(0);
                        return {};
                      });
  if (!s) return Fail(s.error());
  return n;
}

// Uses the same conditions as GetByUserID, so the number matches the length of that list for the
// same data.
Result<int64_t> CountByUserID(Executor& db, uint64_t user_id) {
  int64_t n = 0;
  Status s = db.Query("SELECT COUNT(*) FROM apps WHERE user_id = ? AND deleted_at IS NULL",
                      [&](const Row& r) -> Status {
                        n = r.Int64(0);
                        return {};
                      },
                      user_id);
  if (!s) return Fail(s.error());
  return n;
}

Result<PageCount> ListWithPagination(Executor& db, Apps& apps, int page_size, int page_number,
                                     bool all, std::string_view sort) {
  // The column needs no prefix, as apps is the only table in the FROM clause.
  auto order = OrderBy(sort, false);
  if (!order) return Fail(order.error());
  return ListPage(db, apps, "FROM apps WHERE apps.deleted_at IS NULL", {}, *order, page_size,
                  page_number, all, PagesRule::kPlain);
}

Result<PageCount> ListWithFilters(Executor& db, Apps& apps, int page_size, int page_number,
                                  bool all, std::string_view sort, std::string_view namespace_,
                                  std::optional<bool> is_active,
                                  std::optional<uint64_t> user_id) {
  auto order = OrderBy(sort, false);
  if (!order) return Fail(order.error());
  std::string from = "FROM apps WHERE apps.deleted_at IS NULL";
  // Each filter appends its condition and its value together, which keeps placeholders and
  // arguments in step. Namespace "a" with is_active false adds " AND namespace = ? AND is_active =
  // ?" and binds "a", then false.
  std::vector<Value> args;
  if (!namespace_.empty() && namespace_ != "__ALL_NAMESPACES__") {
    from += " AND namespace = ?";
    args.emplace_back(namespace_);
  }
  // Tests whether the filter was given, not its value: false selects the inactive apps, while an
  // unset optional selects both.
  if (is_active) {
    from += " AND is_active = ?";
    args.emplace_back(*is_active);
  }
  if (user_id) {
    from += " AND user_id = ?";
    args.push_back(platform::sql::ToValue(*user_id));
  }
  return ListPage(db, apps, from, args, *order, page_size, page_number, all, PagesRule::kPlain);
}

Result<PageCount> ListByUserID(Executor& db, Apps& apps, uint64_t user_id, int page_size,
                               int page_number, bool all, std::string_view sort) {
  auto order = OrderBy(sort, false);
  if (!order) return Fail(order.error());
  const auto args = in::Values(user_id);
  // kByUser makes a user without apps get a total of 0 but one page.
  return ListPage(db, apps, "FROM apps WHERE apps.deleted_at IS NULL AND user_id = ?", args,
                  *order, page_size, page_number, all, PagesRule::kByUser);
}

Result<PageCount> Search(Executor& db, Apps& apps, std::string_view term, int page_size,
                         int page_number, bool all, std::string_view sort) {
  // Qualified, because a bare "id" or "name" would be ambiguous once users is joined.
  auto order = OrderBy(sort, true);
  if (!order) return Fail(order.error());
  // The term "bo" becomes "%bo%" and is bound four times, once per compared column. An empty term
  // becomes "%%", which matches any text that is not NULL.
  const std::string pattern = "%" + std::string(term) + "%";
  const auto args = in::Values(pattern, pattern, pattern, pattern);
  // LOWER on both sides: SQLite's LIKE ignores ASCII case, PostgreSQL's
  // does not, and a search must read the same on either.
  return ListPage(db, apps,
                  "FROM apps LEFT JOIN users ON users.id = apps.user_id WHERE apps.deleted_at IS "
                  "NULL AND (LOWER(apps.name) LIKE LOWER(?) OR LOWER(apps.description) LIKE "
                  "LOWER(?) OR LOWER(users.name) LIKE LOWER(?) OR LOWER(users.email) LIKE "
                  "LOWER(?))",
                  args, *order, page_size, page_number, all, PagesRule::kSearch);
}

// An unknown tag name is no error: the subquery selects nothing and `apps` becomes empty. On
// failure `apps` keeps its content.
Status GetByTag(Executor& db, Apps& apps, std::string_view tag_name) {
  const auto args = in::Values(tag_name);
  auto list = LoadApps(db,
                       // A subquery keeps each app once without DISTINCT, which
                       // PostgreSQL refuses over json columns.
                       "SELECT " + std::string(kAppColumns) +
                           " FROM apps WHERE apps.deleted_at IS NULL AND apps.id IN (SELECT "
                           "app_tags.app_id FROM app_tags JOIN tags ON tags.id = app_tags.tag_id "
                           "WHERE tags.name = ?)",
                       args, Set::kFull);
  if (!list) return Fail(list.error());
  apps = std::move(*list);
  return {};
}

}  // namespace pontrel::models::store
