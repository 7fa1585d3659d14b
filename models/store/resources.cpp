/*
 * Stores and loads LLMs, datasources, tools, file stores, tags and credentials as SQL rows,
 * together with the link tables between them. Each table has a column list and a reader that takes
 * the columns by position, and loads pass through one helper that turns an empty result into a
 * not-found error. Composite records are built in a local with their links and handed to the
 * caller once complete. Saves and deletes of LLMs, tools and datasources end in a follow-up hook,
 * and overloads taking a Database wrap row, links and hook in one transaction. Deleted rows stay
 * in their tables, so reads must filter on deleted_at.
 */
#include "models/store/resources.h"

#include <openssl/rand.h>

#include <cstdio>
#include <set>

#include "models/store/filters.h"
#include "models/store/internal.h"
#include "models/store/plugins.h"
#include "models/store/secret_references.h"
#include "platform/slug/slug.h"
#include "platform/time/time.h"

namespace pontrel::models::store {
namespace {

using platform::sql::Row;
using platform::sql::Value;
namespace in = internal;

// Runs a query and keeps its first row; further rows are ignored, so ORDER BY in the query decides
// which of several matches wins. With no row, out is left as it was and the result is the
// not-found error that IsNotFound recognises, which AddTags relies on.
template <typename T, typename Read>
Status LoadOne(Executor& db, const std::string& sql, std::span<const Value> args, T& out,
               Read read) {
  bool found = false;
  Status s = db.Select(platform::sql::Sql(sql), args, [&](const Row& r) -> Status {
    if (!found) out = read(r);
    found = true;
    return {};
  });
  if (!s) return s;
  if (!found) return Fail(in::RecordNotFound());
  return {};
}

// Makes the header's times for an insert.
void StampNew(RowHeader& h) {
  // The clock is read once, so both times of a new record are equal.
  Time now = platform::time::Now();
  h.CreatedAt = now;
  h.UpdatedAt = now;
}

Result<std::string> NewUUID() {
  uint8_t b[16];
  // RAND_bytes reports success with 1 and nothing else, so 0 and -1 both count as failure and the
  // unfilled bytes are never used.
  if (RAND_bytes(b, sizeof b) != 1) return Fail("failed to read from the secure random source");
  // The high half of byte 6 becomes the version, 4: a random 0xab gives 0x0b | 0x40 = 0x4b, so the
  // third group starts with '4'.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the standard variant: 0xff gives 0x3f | 0x80 = 0xbf. The
  // fourth group thus starts with 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  // 16 bytes as 32 hex digits, 4 dashes and the closing zero byte make 37.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return std::string(text);
}

}  // namespace

namespace internal {

// The order here is a contract with ReadLLM, which picks columns by index: a column added in the
// middle shifts every index after it. Names carry their table because the lists are also used in
// joins, where a bare id would be ambiguous.
const std::string_view kLLMColumns =
    "llms.id, llms.created_at, llms.updated_at, llms.name, llms.api_key, llms.api_endpoint, "
    "llms.default_model, llms.vendor, llms.active, llms.namespace, llms.short_description, "
    "llms.privacy_score, llms.metadata";
// Read by position in ReadDatasource; change both together.
const std::string_view kDatasourceColumns =
    "datasources.id, datasources.created_at, datasources.updated_at, datasources.name, "
    "datasources.short_description, datasources.db_source_type, datasources.db_conn_api_key, "
    "datasources.embed_api_key, datasources.active, datasources.namespace, datasources.user_id";
// Read by position in ReadTool, for single tools as well as for the dependency list.
const std::string_view kToolColumns =
    "tools.id, tools.created_at, tools.updated_at, tools.name, tools.slug, tools.description, "
    "tools.auth_key, tools.available_operations, tools.active, tools.namespace, tools.user_id";
const std::string_view kTagColumns = "tags.id, tags.created_at, tags.updated_at, tags.name";

// Builds an LLM from a row selected with kLLMColumns. Filters and plugins stay empty, so the
// result must not go to Update before its links are loaded: Update would take the empty list as
// the wanted one. The key is set in both ID and id, which the writes below also keep equal.
LLM ReadLLM(const Row& r) {
  LLM l;
  l.ID = l.id = static_cast<uint64_t>(r.Int64(0));
  l.CreatedAt = ReadTime(r, 1);
  l.UpdatedAt = ReadTime(r, 2);
  l.name = r.Text(3);
  l.api_key = r.Text(4);
  l.api_endpoint = r.Text(5);
  l.default_model = r.Text(6);
  l.vendor = r.Text(7);
  l.active = r.Bool(8);
  l.namespace_ = r.Text(9);
  l.short_description = r.Text(10);
  l.privacy_score = r.Int64(11);
  l.metadata = ReadJsonMap(r.Text(12));
  return l;
}

// Fills the plain columns; tags and files come from separate queries in Get.
Datasource ReadDatasource(const Row& r) {
  Datasource d;
  d.ID = d.id = static_cast<uint64_t>(r.Int64(0));
  d.CreatedAt = ReadTime(r, 1);
  d.UpdatedAt = ReadTime(r, 2);
  d.name = r.Text(3);
  d.short_description = r.Text(4);
  d.db_source_type = r.Text(5);
  d.db_conn_api_key = r.Text(6);
  d.embed_api_key = r.Text(7);
  d.Active = r.Bool(8);
  d.namespace_ = r.Text(9);
  d.user_id = static_cast<uint64_t>(r.Int64(10));
  return d;
}

// Fills the plain columns. Tools read as dependencies stop here, without links of their own.
Tool ReadTool(const Row& r) {
  Tool t;
  t.ID = t.id = static_cast<uint64_t>(r.Int64(0));
  t.CreatedAt = ReadTime(r, 1);
  t.UpdatedAt = ReadTime(r, 2);
  t.name = r.Text(3);
  t.slug = r.Text(4);
  t.description = r.Text(5);
  t.auth_key = r.Text(6);
  t.available_operations = r.Text(7);
  t.active = r.Bool(8);
  t.namespace_ = r.Text(9);
  t.user_id = static_cast<uint64_t>(r.Int64(10));
  return t;
}

Tag ReadTag(const Row& r) {
  Tag t;
  t.ID = t.id = static_cast<uint64_t>(r.Int64(0));
  t.CreatedAt = ReadTime(r, 1);
  t.UpdatedAt = ReadTime(r, 2);
  t.name = r.Text(3);
  return t;
}

}  // namespace internal

namespace {
// Makes the LLM's filter links exactly its filters.
Status ReplaceFilterLinks(Executor& db, LLM& llm) {
  // Filters without an ID are inserted first, as a link needs the key of an existing row. The loop
  // takes them by reference so that the new IDs land in the LLM's own list and the second loop
  // sees them.
  for (Filter& f : llm.filters) {
    if (f.ID == 0) {
      if (Status s = Create(db, f); !s) return s;
    }
  }
  // Old links go before the new ones are written, so a filter taken off the list loses its link.
  // An empty list simply ends here with no links.
  if (Status s = in::ClearLinks(db, "llm_filters", "llm_id", llm.ID); !s) return s;
  for (const Filter& f : llm.filters) {
    if (Status s = in::AddLink(db, "llm_filters", "llm_id", "filter_id", llm.ID, f.ID); !s) {
      return s;
    }
  }
  return {};
}

Status LoadLLMLinks(Executor& db, LLM& llm) {
  std::vector<Filter> filters;
  // The join can still meet links to deleted filters, hence the deleted_at test. Ordering by ID
  // gives the same list on each load.
  Status s = db.Query("SELECT " + std::string(in::kFilterColumns) +
                          " FROM filters JOIN llm_filters ON llm_filters.filter_id = filters.id "
                          "WHERE llm_filters.llm_id = ? AND filters.deleted_at IS NULL ORDER BY "
                          "filters.id",
                      [&](const Row& r) -> Status {
                        filters.push_back(in::ReadFilter(r));
                        return {};
                      },
                      llm.ID);
  if (!s) return s;
  auto plugins = in::PluginsOfLLM(db, llm.ID);
  if (!plugins) return Fail(plugins.error());
  // The LLM is changed only after both queries have succeeded, so a failure leaves its lists as
  // they were.
  llm.filters = std::move(filters);
  llm.plugins = std::move(*plugins);
  return {};
}
}  // namespace

// --- LLM --------------------------------------------------------------------

Status Create(Executor& db, LLM& llm) {
  StampNew(llm);
  // The column default (true) applies to a false value at insert.
  const bool active = true;
  const std::string metadata = in::JsonText(llm.metadata);
  const auto args = in::Values(llm.CreatedAt, llm.UpdatedAt, llm.name, llm.api_key, llm.api_endpoint,
                        llm.default_model, llm.vendor, active, llm.namespace_,
                        llm.short_description, llm.privacy_score, metadata);
  auto id = in::InsertReturningId(
      db,
      "INSERT INTO llms (created_at, updated_at, name, api_key, api_endpoint, default_model, "
      "vendor, active, namespace, short_description, privacy_score, metadata) VALUES (?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?)",
      args);
  if (!id) return Fail(id.error());
  llm.ID = llm.id = *id;
  // The record is brought in line with the row: an LLM passed in with active = false comes back as
  // true. Switching it off takes an Update afterwards.
  llm.active = active;
  // A new row has no links yet, so with an empty list there is nothing to clear.
  if (!llm.filters.empty()) {
    if (Status s = ReplaceFilterLinks(db, llm); !s) return s;
  }
  // Runs last because it gets the record with its new ID; its error becomes the result of the
  // save.
  return AfterSave(db, llm);
}

Status Update(Executor& db, LLM& llm) {
  // ID 0 marks a record that was never stored, so Update also serves as an insert. The other
  // Update functions for records here treat it the same way.
  if (llm.ID == 0) return Create(db, llm);
  llm.UpdatedAt = platform::time::Now();
  const std::string metadata = in::JsonText(llm.metadata);
  auto r = db.Exec(
      "UPDATE llms SET updated_at = ?, name = ?, api_key = ?, api_endpoint = ?, "
      "default_model = ?, vendor = ?, active = ?, namespace = ?, short_description = ?, "
      "privacy_score = ?, metadata = ? WHERE id = ?",
      llm.UpdatedAt, llm.name, llm.api_key, llm.api_endpoint, llm.default_model, llm.vendor,
      llm.active, llm.namespace_, llm.short_description, llm.privacy_score, metadata, llm.ID);
  if (!r) return Fail(r.error());
  // Unlike Create this runs for an empty list too, since that is how a caller removes all filters.
  // Links to plugins are not touched by a save.
  if (Status s = ReplaceFilterLinks(db, llm); !s) return s;
  return AfterSave(db, llm);
}

Status Delete(Executor& db, LLM& llm) {
  // The row stays and is marked deleted; the loaders leave it out by their deleted_at condition.
  if (Status s = in::SoftDelete(db, "llms", llm.ID); !s) return s;
  return AfterDelete(db, llm);
}

Status Get(Executor& db, uint64_t id, LLM& llm) {
  const auto args = in::Values(id);
  // Row and links are gathered in a local, so when a query fails or nothing is found the caller's
  // record keeps its former contents.
  LLM loaded;
  if (Status s = LoadOne(db,
                         "SELECT " + std::string(in::kLLMColumns) +
                             " FROM llms WHERE llms.id = ? AND llms.deleted_at IS NULL",
                         args, loaded, in::ReadLLM);
      !s) {
    return s;
  }
  if (Status s = LoadLLMLinks(db, loaded); !s) return s;
  llm = std::move(loaded);
  return {};
}

// Names may repeat among live rows; the ORDER BY makes the one with the lowest ID win.
Status GetLLMByName(Executor& db, std::string_view name, LLM& llm) {
  const auto args = in::Values(name);
  LLM loaded;
  if (Status s = LoadOne(db,
                         "SELECT " + std::string(in::kLLMColumns) +
                             " FROM llms WHERE llms.name = ? AND llms.deleted_at IS NULL ORDER BY "
                             "llms.id",
                         args, loaded, in::ReadLLM);
      !s) {
    return s;
  }
  if (Status s = LoadLLMLinks(db, loaded); !s) return s;
  llm = std::move(loaded);
  return {};
}

// --- Datasource -------------------------------------------------------------

Status Create(Executor& db, Datasource& d) {
  StampNew(d);
  const auto args = in::Values(d.CreatedAt,      d.UpdatedAt,     d.name,       d.short_description,
                        d.db_source_type, d.db_conn_api_key, d.embed_api_key, d.Active,
                        d.namespace_,     d.user_id);
  auto id = in::InsertReturningId(
      db,
      "INSERT INTO datasources (created_at, updated_at, name, short_description, "
      "db_source_type, db_conn_api_key, embed_api_key, active, namespace, user_id) VALUES (?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?)",
      args);
  if (!id) return Fail(id.error());
  // Tags and files held by the struct are not written; they are linked by AddTags and
  // AddFileStore, which need this ID.
  d.ID = d.id = *id;
  return AfterSave(db, d);
}

// Saves the row's own columns. Tags and files in the struct are ignored, so a datasource loaded
// without them can be saved without losing links.
Status Update(Executor& db, Datasource& d) {
  if (d.ID == 0) return Create(db, d);
  d.UpdatedAt = platform::time::Now();
  auto r = db.Exec(
      "UPDATE datasources SET updated_at = ?, name = ?, short_description = ?, "
      "db_source_type = ?, db_conn_api_key = ?, embed_api_key = ?, active = ?, namespace = ?, "
      "user_id = ? WHERE id = ?",
      d.UpdatedAt, d.name, d.short_description, d.db_source_type, d.db_conn_api_key,
      d.embed_api_key, d.Active, d.namespace_, d.user_id, d.ID);
  if (!r) return Fail(r.error());
  return AfterSave(db, d);
}

Status Delete(Executor& db, Datasource& d) {
  if (Status s = in::SoftDelete(db, "datasources", d.ID); !s) return s;
  return AfterDelete(db, d);
}

namespace {

// Read by position in ReadFileStore, and passed to LinkedRows, whose join needs the table prefix.
constexpr std::string_view kFileStoreColumns =
    "file_stores.id, file_stores.created_at, file_stores.updated_at, file_stores.file_name, "
    "file_stores.description, file_stores.content, file_stores.length, "
    "file_stores.last_processed_on";

FileStore ReadFileStore(const Row& r) {
  FileStore f;
  f.ID = f.id = static_cast<uint64_t>(r.Int64(0));
  f.CreatedAt = in::ReadTime(r, 1);
  f.UpdatedAt = in::ReadTime(r, 2);
  f.file_name = r.Text(3);
  f.description = r.Text(4);
  f.content = r.Text(5);
  f.length = r.Int64(6);
  f.last_processed_on = in::ReadTime(r, 7);
  return f;
}

// Loads the live members linked to one owner, in ID order. For a tool's files it selects from
// file_stores JOIN tool_filestores ON tool_filestores.file_store_id = file_stores.id WHERE
// tool_filestores.tool_id = ?. Table and column names are pasted into the SQL, so they must be
// constants from the code; only the owner's ID is bound as a value.
template <typename T, typename Read>
Result<std::vector<T>> LinkedRows(Executor& db, std::string_view columns, std::string_view table,
                                  std::string_view join, std::string_view member_column,
                                  std::string_view owner_column, uint64_t owner, Read read) {
  const std::string t(table), j(join);
  std::vector<T> out;
  Status s = db.Query("SELECT " + std::string(columns) + " FROM " + t + " JOIN " + j + " ON " +
                          j + "." + std::string(member_column) + " = " + t + ".id WHERE " + j +
                          "." + std::string(owner_column) + " = ? AND " + t +
                          ".deleted_at IS NULL ORDER BY " + t + ".id",
                      [&](const Row& r) -> Status {
                        out.push_back(read(r));
                        return {};
                      },
                      owner);
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace

Status Get(Executor& db, uint64_t id, Datasource& d) {
  const auto args = in::Values(id);
  Datasource loaded;
  if (Status s = LoadOne(db,
                         "SELECT " + std::string(in::kDatasourceColumns) +
                             " FROM datasources WHERE datasources.id = ? AND "
                             "datasources.deleted_at IS NULL",
                         args, loaded, in::ReadDatasource);
      !s) {
    return s;
  }
  Status tags = db.Query("SELECT " + std::string(in::kTagColumns) +
                             " FROM tags JOIN datasource_tags ON datasource_tags.tag_id = tags.id "
                             "WHERE datasource_tags.datasource_id = ? AND tags.deleted_at IS NULL "
                             "ORDER BY tags.id",
                         [&](const Row& r) -> Status {
                           loaded.tags.push_back(in::ReadTag(r));
                           return {};
                         },
                         id);
  if (!tags) return tags;
  auto files = LinkedRows<FileStore>(db, kFileStoreColumns, "file_stores",
                                     "datasource_filestores", "file_store_id", "datasource_id", id,
                                     ReadFileStore);
  if (!files) return Fail(files.error());
  loaded.files = std::move(*files);
  // Reached only when the row, its tags and its files have all loaded, so the caller never gets a
  // half-filled datasource.
  d = std::move(loaded);
  return {};
}

// Links the named tags and creates those that do not exist. It stops at the first error, and tags
// handled before it stay linked unless the caller's transaction is rolled back.
Status AddTags(Executor& db, const Datasource& d, std::span<const std::string> names) {
  for (const std::string& name : names) {
    Tag tag;
    Status found = GetTagByName(db, name, tag);
    if (!found) {
      // Only a missing tag leads to an insert. Any other error is passed on, as creating a tag
      // after a failed query could duplicate an existing one.
      if (!IsNotFound(found.error())) return found;
      tag = Tag{};
      tag.name = name;
      if (Status s = Create(db, tag); !s) return s;
    }
    if (Status s = in::AddLink(db, "datasource_tags", "datasource_id", "tag_id", d.ID, tag.ID);
        !s) {
      return s;
    }
  }
  return {};
}

// Removes links, not the tags themselves, which other datasources may share. An unknown name ends
// the call with not-found; names before it are already unlinked, those after it are left alone.
Status RemoveTags(Executor& db, const Datasource& d, std::span<const std::string> names) {
  for (const std::string& name : names) {
    Tag tag;
    if (Status s = GetTagByName(db, name, tag); !s) return s;
    if (Status s = in::RemoveLink(db, "datasource_tags", "datasource_id", "tag_id", d.ID, tag.ID);
        !s) {
      return s;
    }
  }
  return {};
}

// --- Tool -------------------------------------------------------------------

Status Create(Executor& db, Tool& t) {
  StampNew(t);
  // The slug is always derived from the name, here and in Update, so a slug set by the caller is
  // overwritten and renaming a tool changes its slug.
  t.slug = platform::slug::Make(t.name);
  const bool active = true;  // the column default applies to false at insert
  const auto args = in::Values(t.CreatedAt, t.UpdatedAt,  t.name,   t.slug,       t.description,
                        t.auth_key,  t.available_operations, active, t.namespace_, t.user_id);
  auto id = in::InsertReturningId(
      db,
      "INSERT INTO tools (created_at, updated_at, name, slug, description, auth_key, "
      "available_operations, active, namespace, user_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      args);
  if (!id) return Fail(id.error());
  t.ID = t.id = *id;
  t.active = active;
  return AfterSave(db, t);
}

Status Update(Executor& db, Tool& t) {
  if (t.ID == 0) return Create(db, t);
  t.UpdatedAt = platform::time::Now();
  t.slug = platform::slug::Make(t.name);
  auto r = db.Exec(
      "UPDATE tools SET updated_at = ?, name = ?, slug = ?, description = ?, auth_key = ?, "
      "available_operations = ?, active = ?, namespace = ?, user_id = ? WHERE id = ?",
      t.UpdatedAt, t.name, t.slug, t.description, t.auth_key, t.available_operations, t.active,
      t.namespace_, t.user_id, t.ID);
  if (!r) return Fail(r.error());
  return AfterSave(db, t);
}

Status Delete(Executor& db, Tool& t) {
  if (Status s = in::SoftDelete(db, "tools", t.ID); !s) return s;
  return AfterDelete(db, t);
}

namespace {

// Fills the tool's four lists, each read into a local first and moved in at the end, so that an
// error in any query leaves the tool unchanged. Dependencies are loaded one level deep, which also
// keeps the load finite.
Status LoadToolLinks(Executor& db, Tool& t) {
  auto files = GetFileStores(db, t);
  if (!files) return Fail(files.error());
  auto filters = GetFilters(db, t);
  if (!filters) return Fail(filters.error());
  auto deps = GetDependencies(db, t);
  if (!deps) return Fail(deps.error());
  // These apps carry just key, name, user and active flag. They are meant for listing; saving one
  // would write defaults over its other fields.
  std::vector<App> apps;
  Status s = db.Query(
      "SELECT apps.id, apps.name, apps.user_id, apps.is_active FROM apps JOIN app_tools ON "
      "app_tools.app_id = apps.id WHERE app_tools.tool_id = ? AND apps.deleted_at IS NULL "
      "ORDER BY apps.id",
      [&](const Row& r) -> Status {
        App a;
        a.ID = a.id = static_cast<uint64_t>(r.Int64(0));
        a.name = r.Text(1);
        a.user_id = static_cast<uint64_t>(r.Int64(2));
        a.is_active = r.Bool(3);
        apps.push_back(std::move(a));
        return {};
      },
      t.ID);
  if (!s) return s;
  t.file_stores = std::move(*files);
  t.filters = std::move(*filters);
  t.dependencies = std::move(*deps);
  t.apps = std::move(apps);
  return {};
}

// Shared by the lookups by ID and by name. The condition becomes part of the SQL text and must
// hold exactly one placeholder, for arg; it has to stay a constant, with caller data passed only
// through arg.
Status LoadTool(Executor& db, std::string_view condition, const Value& arg, Tool& t) {
  const Value args[] = {arg};
  Tool loaded;
  if (Status s = LoadOne(db,
                         "SELECT " + std::string(in::kToolColumns) + " FROM tools WHERE " +
                             std::string(condition) +
                             " AND tools.deleted_at IS NULL ORDER BY tools.id",
                         args, loaded, in::ReadTool);
      !s) {
    return s;
  }
  if (Status s = LoadToolLinks(db, loaded); !s) return s;
  t = std::move(loaded);
  return {};
}

}  // namespace

Status Get(Executor& db, uint64_t id, Tool& t) {
  return LoadTool(db, "tools.id = ?", platform::sql::ToValue(id), t);
}

Status GetToolByName(Executor& db, std::string_view name, Tool& t) {
  // With several live tools of the same name, the lowest ID is returned.
  return LoadTool(db, "tools.name = ?", Value{name}, t);
}

Status Create(Executor& db, FileStore& f) {
  // Clearing the ID sends Update down its insert path. A file store that already has an ID is
  // therefore stored again as a new row, and the struct takes the new key.
  f.ID = 0;
  return Update(db, f);
}

Status Update(Executor& db, FileStore& f) {
  Time now = platform::time::Now();
  f.UpdatedAt = now;
  // A default Time means never processed and is stored as NULL rather than as a real point in
  // time.
  const Value processed =
      f.last_processed_on == Time{} ? Value{platform::sql::Null{}} : Value{f.last_processed_on};
  if (f.ID == 0) {
    // CreatedAt is set on insert alone; the UPDATE below does not write it, so a changed value in
    // the struct is not saved.
    f.CreatedAt = now;
    const auto args = in::Values(f.CreatedAt, f.UpdatedAt, f.file_name, f.description, f.content,
                                 f.length, processed);
    auto id = in::InsertReturningId(
        db,
        "INSERT INTO file_stores (created_at, updated_at, file_name, description, content, "
        "length, last_processed_on) VALUES (?, ?, ?, ?, ?, ?, ?)",
        args);
    if (!id) return Fail(id.error());
    f.ID = f.id = *id;
    return {};
  }
  auto r = db.Exec(
      "UPDATE file_stores SET updated_at = ?, file_name = ?, description = ?, content = ?, "
      "length = ?, last_processed_on = ? WHERE id = ?",
      f.UpdatedAt, f.file_name, f.description, f.content, f.length, processed, f.ID);
  if (!r) return Fail(r.error());
  return {};
}

Status Delete(Executor& db, FileStore& f) { return in::SoftDelete(db, "file_stores", f.ID); }

Status Get(Executor& db, uint64_t id, FileStore& f) {
  const auto args = in::Values(id);
  // Reads straight into f, as a file store has no links to load; if no row is found, f is not
  // touched.
  return LoadOne(db,
                 "SELECT " + std::string(kFileStoreColumns) +
                     " FROM file_stores WHERE id = ? AND deleted_at IS NULL",
                 args, f, ReadFileStore);
}

Status GetByFileName(Executor& db, std::string_view file_name, FileStore& f) {
  const auto args = in::Values(file_name);
  // File names may repeat; the oldest live row, by ID, is the one returned.
  return LoadOne(db,
                 "SELECT " + std::string(kFileStoreColumns) +
                     " FROM file_stores WHERE file_name = ? AND deleted_at IS NULL ORDER BY id",
                 args, f, ReadFileStore);
}

Status AddFileStore(Executor& db, const Datasource& d, const FileStore& f) {
  return in::AddLink(db, "datasource_filestores", "datasource_id", "file_store_id", d.ID, f.ID);
}
Status RemoveFileStore(Executor& db, const Datasource& d, const FileStore& f) {
  return in::RemoveLink(db, "datasource_filestores", "datasource_id", "file_store_id", d.ID, f.ID);
}
Status AddFileStore(Executor& db, const Tool& t, const FileStore& f) {
  return in::AddLink(db, "tool_filestores", "tool_id", "file_store_id", t.ID, f.ID);
}
Status RemoveFileStore(Executor& db, const Tool& t, const FileStore& f) {
  return in::RemoveLink(db, "tool_filestores", "tool_id", "file_store_id", t.ID, f.ID);
}
Result<std::vector<FileStore>> GetFileStores(Executor& db, const Tool& t) {
  // Deleting a file store marks only its own row here, so links to it may remain; LinkedRows skips
  // them.
  return LinkedRows<FileStore>(db, kFileStoreColumns, "file_stores", "tool_filestores",
                               "file_store_id", "tool_id", t.ID, ReadFileStore);
}
Status SetFileStores(Executor& db, const Tool& t, std::span<const FileStore> files) {
  // Clearing first makes the given list the complete set, and an empty list removes all links.
  // Clear and inserts are separate statements, so a caller who needs both or neither must pass an
  // Executor inside a transaction.
  if (Status s = in::ClearLinks(db, "tool_filestores", "tool_id", t.ID); !s) return s;
  for (const FileStore& f : files) {
    if (Status s = AddFileStore(db, t, f); !s) return s;
  }
  return {};
}
Status AddFilter(Executor& db, const Tool& t, const Filter& f) {
  return in::AddLink(db, "tool_filters", "tool_id", "filter_id", t.ID, f.ID);
}
Status RemoveFilter(Executor& db, const Tool& t, const Filter& f) {
  return in::RemoveLink(db, "tool_filters", "tool_id", "filter_id", t.ID, f.ID);
}
Result<std::vector<Filter>> GetFilters(Executor& db, const Tool& t) {
  return LinkedRows<Filter>(db, in::kFilterColumns, "filters", "tool_filters", "filter_id",
                            "tool_id", t.ID, in::ReadFilter);
}
Status SetFilters(Executor& db, const Tool& t, std::span<const Filter> filters) {
  // Same replace-all rule as for file stores. Filters are linked by ID and not created, so each
  // must already be stored, unlike those of an LLM.
  if (Status s = in::ClearLinks(db, "tool_filters", "tool_id", t.ID); !s) return s;
  for (const Filter& f : filters) {
    if (Status s = AddFilter(db, t, f); !s) return s;
  }
  return {};
}

// --- writes in a transaction of their own -----------------------------------

namespace {
// Runs one write with a transaction as its Executor. Row, links and the hook after it are thus
// committed together or not at all. The record is changed in place while writing, before the
// outcome of the commit is known.
template <typename T>
Status InTransaction(platform::sql::Database& db, T& record,
                     Status (*write)(Executor&, T&)) {
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  if (Status s = write(**tx, record); !s) {
    (void)(*tx)->Rollback();
    // The error of the write is what the caller needs, so the result of the rollback is dropped.
    return s;
  }
  // A failed commit is the result of the whole call, even though every statement before it
  // succeeded.
  return (*tx)->Commit();
}
// Create, Update and Delete are overloaded, so their bare address is ambiguous. Casting to this
// type picks the overload that takes an Executor; the one taking a Database would begin another
// transaction.
template <typename T>
using Write = Status (*)(Executor&, T&);
}  // namespace

// An argument of static type Database selects this overload, while a transaction or plain Executor
// selects the one above, which runs in whatever scope the caller set up.
Status Create(platform::sql::Database& db, LLM& l) {
  return InTransaction<LLM>(db, l, static_cast<Write<LLM>>(&Create));
}
Status Update(platform::sql::Database& db, LLM& l) {
  return InTransaction<LLM>(db, l, static_cast<Write<LLM>>(&Update));
}
Status Delete(platform::sql::Database& db, LLM& l) {
  return InTransaction<LLM>(db, l, static_cast<Write<LLM>>(&Delete));
}
Status Create(platform::sql::Database& db, Tool& t) {
  return InTransaction<Tool>(db, t, static_cast<Write<Tool>>(&Create));
}
Status Update(platform::sql::Database& db, Tool& t) {
  return InTransaction<Tool>(db, t, static_cast<Write<Tool>>(&Update));
}
Status Delete(platform::sql::Database& db, Tool& t) {
  return InTransaction<Tool>(db, t, static_cast<Write<Tool>>(&Delete));
}
Status Create(platform::sql::Database& db, Datasource& d) {
  return InTransaction<Datasource>(db, d, static_cast<Write<Datasource>>(&Create));
}
Status Update(platform::sql::Database& db, Datasource& d) {
  return InTransaction<Datasource>(db, d, static_cast<Write<Datasource>>(&Update));
}
Status Delete(platform::sql::Database& db, Datasource& d) {
  return InTransaction<Datasource>(db, d, static_cast<Write<Datasource>>(&Delete));
}

// --- Tool operations and dependencies ---------------------------------------

std::vector<std::string> GetOperations(const Tool& tool) {
  std::vector<std::string> out;
  // An empty string means no operations. Without this test the loop would return one empty name.
  if (tool.available_operations.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = tool.available_operations.find(',', start);
    // For the last name comma is npos, and npos - start is still far larger than what is left, so
    // substr cuts at the end. "get,put" gives substr(0, 3) = "get", then substr(4, ...) = "put".
    out.push_back(tool.available_operations.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Appends a name unless it is already there, comparing whole names: with "getAll" stored, "get" is
// still added. It changes the struct only; an Update must follow to store it.
void AddOperation(Tool& tool, std::string_view name) {
  for (const std::string& op : GetOperations(tool)) {
    if (op == name) return;
  }
  // The first name goes in without a comma, which would otherwise read back as an empty name in
  // front.
  if (tool.available_operations.empty()) {
    tool.available_operations = std::string(name);
  } else {
    tool.available_operations += "," + std::string(name);
  }
}

// Rebuilds the list without the name, so every occurrence goes and the rest keep their order:
// removing "b" from "a,b,c" leaves "a,c". A name that is not there changes nothing. The caller
// saves the tool.
void RemoveOperation(Tool& tool, std::string_view name) {
  std::string kept;
  bool first = true;
  for (const std::string& op : GetOperations(tool)) {
    if (op == name) continue;
    // A flag is used instead of testing kept for emptiness, since an empty first name would leave
    // kept empty and its comma would be lost.
    if (!first) kept += ",";
    kept += op;
    first = false;
  }
  tool.available_operations = std::move(kept);
}

namespace {
// The live dependencies of a live tool, by ID.
Result<std::vector<uint64_t>> DependencyIDs(Executor& db, uint64_t tool_id) {
  std::vector<uint64_t> ids;
  // The tools table is joined twice, once for the owner and once for the dependency, because both
  // must be live. A deleted tool therefore yields no IDs, and a path through it does not count as
  // a cycle.
  Status s = db.Query(
      "SELECT tool_dependencies.dependency_id FROM tools JOIN tool_dependencies ON "
      "tool_dependencies.tool_id = tools.id JOIN tools AS dependency ON dependency.id = "
      "tool_dependencies.dependency_id WHERE tools.id = ? AND tools.deleted_at IS NULL AND "
      "dependency.deleted_at IS NULL ORDER BY tool_dependencies.dependency_id",
      [&](const Row& r) -> Status {
        ids.push_back(static_cast<uint64_t>(r.Int64(0)));
        return {};
      },
      tool_id);
  if (!s) return Fail(s.error());
  return ids;
}
}  // namespace

Result<bool> WouldCreateCircularDependency(Executor& db, const Tool& tool,
                                           const Tool& dependency) {
  // Follows the dependencies of the new dependency and looks for the way back to the tool. If 2
  // needs 3 and 3 needs 1, then making 1 depend on 2 closes a circle: the walk visits 2, then 3,
  // finds 1 and returns true.
  std::vector<uint64_t> pending = {dependency.ID};
  std::set<uint64_t> seen;
  while (!pending.empty()) {
    const uint64_t at = pending.back();
    pending.pop_back();
    // A tool reached by several paths is expanded once. This saves queries and also ends the walk
    // if the stored links already contain a circle.
    if (!seen.insert(at).second) continue;
    auto deps = DependencyIDs(db, at);
    if (!deps) return Fail(deps.error());
    for (uint64_t d : *deps) {
      // Tested on the links, not on the starting point, so a dependency equal to the tool itself
      // is not noticed here unless a link leads back; AddDependency rules that case out
      // beforehand.
      if (d == tool.ID) return true;
      pending.push_back(d);
    }
  }
  return false;
}

Status AddDependency(Executor& db, const Tool& tool, const Tool& dependency) {
  if (dependency.ID == tool.ID) return Fail("tool cannot depend on itself");
  auto circular = WouldCreateCircularDependency(db, tool, dependency);
  // A failed check is an error, not a "no circle", so nothing is linked when the answer is
  // unknown.
  if (!circular) return Fail(circular.error());
  if (*circular) return Fail("adding this dependency would create a circular reference");
  return in::AddLink(db, "tool_dependencies", "tool_id", "dependency_id", tool.ID, dependency.ID);
}

Status RemoveDependency(Executor& db, const Tool& tool, const Tool& dependency) {
  return in::RemoveLink(db, "tool_dependencies", "tool_id", "dependency_id", tool.ID,
                        dependency.ID);
}

Result<std::vector<Tool>> GetDependencies(Executor& db, const Tool& tool) {
  std::vector<Tool> out;
  // Returns direct dependencies that are live, with plain columns only; their own dependencies are
  // not followed.
  Status s = db.Query("SELECT " + std::string(in::kToolColumns) +
                          " FROM tools JOIN tool_dependencies ON tool_dependencies.dependency_id "
                          "= tools.id WHERE tool_dependencies.tool_id = ? AND tools.deleted_at "
                          "IS NULL ORDER BY tools.id",
                      [&](const Row& r) -> Status {
                        out.push_back(in::ReadTool(r));
                        return {};
                      },
                      tool.ID);
  if (!s) return Fail(s.error());
  return out;
}

Status SetDependencies(Executor& db, const Tool& tool, std::span<const Tool> dependencies) {
  if (Status s = ClearDependencies(db, tool); !s) return s;
  for (const Tool& d : dependencies) {
    if (Status s = in::AddLink(db, "tool_dependencies", "tool_id", "dependency_id", tool.ID, d.ID);
        !s) {
      return s;
    }
  }
  return {};
}

Status ClearDependencies(Executor& db, const Tool& tool) {
  return in::ClearLinks(db, "tool_dependencies", "tool_id", tool.ID);
}

Result<bool> HasDependency(Executor& db, const Tool& tool, uint64_t dependency_id) {
  int64_t n = 0;
  // The join to tools makes the count 0 for a deleted tool, so its remaining links read as false.
  // Only a direct link counts, not one through another tool.
  Status s = db.Query(
      "SELECT COUNT(*) FROM tools JOIN tool_dependencies ON tool_dependencies.tool_id = tools.id "
      "WHERE tools.id = ? AND tools.deleted_at IS NULL AND tool_dependencies.dependency_id = ?",
      [&](const Row& r) -> Status {
        // COUNT gives one row even with no match, so n is always set when the query succeeds.
        n = r.Int64(0);
        return {};
      },
      tool.ID, dependency_id);
  if (!s) return Fail(s.error());
  return n > 0;
}

// --- Tag --------------------------------------------------------------------

Status Create(Executor& db, Tag& tag) {
  StampNew(tag);
  const auto args = in::Values(tag.CreatedAt, tag.UpdatedAt, tag.name);
  auto id = in::InsertReturningId(
      db, "INSERT INTO tags (created_at, updated_at, name) VALUES (?, ?, ?)", args);
  if (!id) return Fail(id.error());
  tag.ID = tag.id = *id;
  return {};
}

Status Delete(Executor& db, Tag& tag) { return in::SoftDelete(db, "tags", tag.ID); }

Status GetTagByName(Executor& db, std::string_view name, Tag& tag) {
  const auto args = in::Values(name);
  // Of several live tags with the same name the lowest ID is used, so repeated AddTags calls
  // settle on the same tag.
  return LoadOne(db,
                 "SELECT " + std::string(in::kTagColumns) +
                     " FROM tags WHERE tags.name = ? AND tags.deleted_at IS NULL ORDER BY tags.id",
                 args, tag, in::ReadTag);
}

// --- Credential -------------------------------------------------------------

Result<Credential> NewCredential() {
  // Builds a credential in memory only and leaves it inactive. The caller has to Create it, and
  // must hand out the secret from this struct, since the store keeps just a digest.
  auto secret = in::RandomToken();
  if (!secret) return Fail(secret.error());
  auto key_id = NewUUID();
  if (!key_id) return Fail(key_id.error());
  Credential c;
  c.key_id = std::move(*key_id);
  c.secret = std::move(*secret);
  c.active = false;
  return c;
}

Status Create(Executor& db, Credential& c) {
  StampNew(c);
  // The digest goes into the row while c.secret keeps the plain text, so the caller can still show
  // it after the insert. Passing in a credential loaded from the store would digest the digest,
  // and the plain secret would no longer find the new row.
  const std::string digest = in::DigestHex(c.secret);
  const auto args = in::Values(c.CreatedAt, c.UpdatedAt, c.key_id, digest, c.active);
  auto id = in::InsertReturningId(
      db,
      "INSERT INTO credentials (created_at, updated_at, key_id, secret, active) VALUES (?, ?, "
      "?, ?, ?)",
      args);
  if (!id) return Fail(id.error());
  c.ID = c.id = *id;
  return {};
}

Status Update(Executor& db, Credential& c) {
  if (c.ID == 0) return Create(db, c);
  c.UpdatedAt = platform::time::Now();
  // The secret column is left out on purpose: a loaded credential holds the digest, a new one the
  // plain text, and writing either here could break GetBySecret. A changed c.secret is therefore
  // not saved.
  auto r = db.Exec("UPDATE credentials SET updated_at = ?, key_id = ?, active = ? WHERE id = ?",
                   c.UpdatedAt, c.key_id, c.active, c.ID);
  if (!r) return Fail(r.error());
  return {};
}

Status Delete(Executor& db, Credential& c) { return in::SoftDelete(db, "credentials", c.ID); }

// Sets the flag and saves, which also writes the key_id from the struct. On a credential with ID 0
// it inserts the row as active.
Status Activate(Executor& db, Credential& c) {
  c.active = true;
  return Update(db, c);
}

Status Deactivate(Executor& db, Credential& c) {
  c.active = false;
  return Update(db, c);
}

namespace {
// Unlike the other lists this one ends with its FROM clause, so LoadCredential goes straight on
// with WHERE.
constexpr std::string_view kCredentialColumns =
    "id, created_at, updated_at, key_id, secret, active FROM credentials";
Credential ReadCredential(const Row& r) {
  Credential c;
  c.ID = c.id = static_cast<uint64_t>(r.Int64(0));
  c.CreatedAt = in::ReadTime(r, 1);
  c.UpdatedAt = in::ReadTime(r, 2);
  c.key_id = r.Text(3);
  // This is the stored digest, not the secret given to the client, which cannot be read back.
  c.secret = r.Text(4);
  c.active = r.Bool(5);
  return c;
}
// The condition is pasted into the SQL and must be a constant with one placeholder; the value
// travels in arg. Deleted credentials are skipped, but inactive ones are returned, so callers have
// to check active themselves.
Status LoadCredential(Executor& db, std::string_view condition, const Value& arg,
                      Credential& c) {
  const auto args = in::Values(arg);
  return LoadOne(db,
                 "SELECT " + std::string(kCredentialColumns) + " WHERE " +
                     std::string(condition) + " AND deleted_at IS NULL ORDER BY id",
                 args, c, ReadCredential);
}
}  // namespace

Status Get(Executor& db, uint64_t id, Credential& c) {
  return LoadCredential(db, "id = ?", Value{static_cast<int64_t>(id)}, c);
}

Status GetByKeyID(Executor& db, std::string_view key_id, Credential& c) {
  return LoadCredential(db, "key_id = ?", Value{key_id}, c);
}

Status GetBySecret(Executor& db, std::string_view secret, Credential& c) {
  // The search compares digests, which works because the same secret always gives the same digest.
  // The string is kept in a local so that the view passed on stays valid until the query is done.
  const std::string digest = in::DigestHex(secret);
  return LoadCredential(db, "secret = ?", Value{std::string_view(digest)}, c);
}

}  // namespace pontrel::models::store
