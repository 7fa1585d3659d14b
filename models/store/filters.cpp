/*
 * Stores filter scripts and reads them back singly or in pages. Single reads go through Load and
 * listings through Page; both turn rows into records with ReadFilter and skip rows whose
 * deleted_at is set. Create and Update share one write path, in which an ID of 0 means a new row.
 */
#include "models/store/filters.h"

#include "models/store/internal.h"
#include "platform/time/time.h"

namespace pontrel::models::store {
namespace {

using platform::sql::Row;
using platform::sql::Value;
namespace in = internal;

// The condition is pasted into the SQL, so it must be constant text with one placeholder; the
// value itself is bound. If several rows match, the lowest id wins. Without a match the caller's
// filter is left alone and the result is a not-found error.
Status Load(Executor& db, std::string_view condition, const Value& arg, Filter& filter) {
  const Value args[] = {arg};
  bool found = false;
  Status s = db.Select(platform::sql::Sql("SELECT " + std::string(in::kFilterColumns) +
                                          " FROM filters WHERE " + std::string(condition) +
                                          " AND deleted_at IS NULL ORDER BY id LIMIT 1"),
                       args, [&](const Row& r) -> Status {
                         filter = in::ReadFilter(r);
                         found = true;
                         return {};
                       });
  if (!s) return s;
  if (!found) return Fail(in::RecordNotFound());
  return {};
}

// `condition` is appended to an existing WHERE, so it must be empty or start with " AND". The
// count and the read use the same `where` and arguments, which keeps the total in step with the
// rows listed.
Result<FilterPage> Page(Executor& db, int page_size, int page_number, bool all,
                        std::string_view condition, std::span<const Value> args) {
  if (Status s = in::CheckPageSize(page_size); !s) return Fail(s.error());
  FilterPage out;
  const std::string where = " FROM filters WHERE deleted_at IS NULL" + std::string(condition);
  Status counted =
      db.Select(platform::sql::Sql("SELECT COUNT(*)" + where), args, [&](const Row& r) -> Status {
        out.total = r.Int64(0);
        return {};
      });
  if (!counted) return Fail(counted.error());
  out.pages = in::PagesFor(out.total, page_size);
  std::string sql = "SELECT " + std::string(in::kFilterColumns) + where + " ORDER BY id";
  // With five filters and a page size of 2, pages is 3 and page 3 reads LIMIT 2 OFFSET 4, which is
  // the fifth filter.
  if (!all) {
    sql += " LIMIT " + std::to_string(page_size) + " OFFSET " +
           std::to_string(in::OffsetFor(page_size, page_number));
  }
  Status read = db.Select(platform::sql::Sql(sql), args, [&](const Row& r) -> Status {
    out.filters.push_back(in::ReadFilter(r));
    return {};
  });
  if (!read) return Fail(read.error());
  return out;
}

}  // namespace

namespace internal {
// ReadFilter reads these columns by position, so a change in their order or number has to be made
// in both places.
const std::string_view kFilterColumns =
    "filters.id, filters.created_at, filters.updated_at, filters.name, filters.description, "
    "filters.script, filters.response_filter, filters.namespace";
Filter ReadFilter(const Row& r) {
  Filter f;
  f.ID = f.id = static_cast<uint64_t>(r.Int64(0));
  f.CreatedAt = ReadTime(r, 1);
  f.UpdatedAt = ReadTime(r, 2);
  f.name = r.Text(3);
  f.description = r.Text(4);
  const std::string script = r.Bytes(5);
  f.script.assign(script.begin(), script.end());
  f.response_filter = r.Bool(6);
  f.namespace_ = r.Text(7);
  return f;
}
}  // namespace internal

Status Create(Executor& db, Filter& f) {
  // Clearing the ID sends Update down its insert branch, so a copied record becomes a new row
  // instead of overwriting its source.
  f.ID = 0;
  return Update(db, f);
}

Status Update(Executor& db, Filter& f) {
  // Binds the script as bytes, not text. It is a named local because Values needs its arguments to
  // outlive the statement.
  const platform::sql::Blob script{
      std::string_view(reinterpret_cast<const char*>(f.script.data()), f.script.size())};
  Time now = platform::time::Now();
  f.UpdatedAt = now;
  if (f.ID == 0) {
    f.CreatedAt = now;
    const auto args = in::Values(f.CreatedAt, f.UpdatedAt, f.name, f.description, script,
                                 f.response_filter, f.namespace_);
    auto id = in::InsertReturningId(
        db,
        "INSERT INTO filters (created_at, updated_at, name, description, script, "
        "response_filter, namespace) VALUES (?, ?, ?, ?, ?, ?, ?)",
        args);
    if (!id) return Fail(id.error());
    f.ID = f.id = *id;
    return {};
  }
  // created_at is left out on purpose of the column list, so the row keeps its first creation time
  // whatever the record holds.
  auto r = db.Exec(
      "UPDATE filters SET updated_at = ?, name = ?, description = ?, script = ?, "
      "response_filter = ?, namespace = ? WHERE id = ?",
      f.UpdatedAt, f.name, f.description, script, f.response_filter, f.namespace_, f.ID);
  if (!r) return Fail(r.error());
  return {};
}

Status Delete(Executor& db, Filter& f) { return in::SoftDelete(db, "filters", f.ID); }

Status Get(Executor& db, uint64_t id, Filter& f) {
  return Load(db, "id = ?", platform::sql::ToValue(id), f);
}

// The namespace plays no part here: if two live filters share the name, the one with the lower id
// is returned.
Status GetFilterByName(Executor& db, std::string_view name, Filter& f) {
  return Load(db, "name = ?", Value{name}, f);
}

Result<FilterPage> GetAllFilters(Executor& db, int page_size, int page_number, bool all) {
  return Page(db, page_size, page_number, all, "", {});
}

Result<FilterPage> GetAllFiltersWithNamespace(Executor& db, int page_size, int page_number,
                                              bool all, std::string_view namespace_) {
  if (namespace_.empty() || namespace_ == "__ALL_NAMESPACES__") {
    return Page(db, page_size, page_number, all, "", {});
  }
  const Value args[] = {Value{namespace_}};
  return Page(db, page_size, page_number, all, " AND namespace = ?", args);
}

}  // namespace pontrel::models::store
