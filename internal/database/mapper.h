#pragma once
// Reading and writing rows through their TableDef.
//
// Rules every caller can rely on:
//  - Soft delete: tables with deleted_at never show a deleted row to First,
//    Find, Count, Save or the preloads; a deleted row keeps its unique keys.
//  - Insert stamps created_at/updated_at when they are zero, and gives a
//    column that has a default its default when the value is zero (false, 0,
//    ""); InsertOptions turns that off for chosen columns or all of them, for
//    copies that must keep a false or a zero. The row takes the stored values
//    and its new id.
//  - Save writes every column, zero values included, and stamps updated_at;
//    a row without id is inserted.
//  - A zero id in a nullable reference (llm_id of an analytics event) is
//    written as NULL: foreign keys are enforced on both backends and 0 names
//    no row.
//  - A read that finds no row fails with "record not found" (kNotFound);
//    driver errors are returned as they come.
// Conditions are SQL fragments with "?" placeholders, given by the caller as
// constants; build each statement once with SelectSql and keep it (a
// function-local static), so nothing is assembled per call.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <vector>

#include "internal/database/table.h"

namespace pontrel::internal::database {

inline Error RecordNotFound() { return platform::base::NotFoundError("record not found"); }

// The current time as stored: microseconds, which both backends keep exactly.
inline Time StampNow() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

struct InsertOptions {
  // False writes every value as given (a copy of a row).
  bool apply_defaults = true;
  // Columns written as given even when zero, with apply_defaults true.
  std::vector<std::string_view> keep_zero;
  // False writes zero creation and update times as the epoch instead of
  // stamping them with now (a copy whose source had no times).
  bool stamp_times = true;
  // False for callers that never read the ids of the rows they insert: the
  // statement then returns nothing, which on SQLite saves about a quarter of
  // an insert's cost (the rows' ids stay 0).
  bool return_ids = true;
};

namespace detail {

template <class Row>
Status ScanRow(const TableDef<Row>& t, const sql::Row& r, Row& row, int offset = 0) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    Status s = t.columns[i].Scan(r, offset + static_cast<int>(i), row);
    if (!s) return s;
  }
  return {};
}

}  // namespace detail

// "SELECT <columns> FROM <table> WHERE (<where>) AND deleted_at IS NULL
// <tail>"; an empty `where` selects every live row.
template <class Row>
std::string SelectSql(std::string_view where, std::string_view tail = {}) {
  const auto& t = Table<Row>();
  std::string s = "SELECT " + t.select_list + " FROM \"" + t.name + "\"";
  if (!where.empty()) {
    s += " WHERE (" + std::string(where) + ")" + t.alive;
  } else if (t.soft_delete) {
    s += " WHERE \"deleted_at\" IS NULL";
  }
  if (!tail.empty()) s += " " + std::string(tail);
  return s;
}

// "SELECT count(*) FROM <table> WHERE (<where>) AND deleted_at IS NULL".
template <class Row>
std::string CountSql(std::string_view where) {
  const auto& t = Table<Row>();
  std::string s = "SELECT count(*) FROM \"" + t.name + "\"";
  if (!where.empty()) {
    s += " WHERE (" + std::string(where) + ")" + t.alive;
  } else if (t.soft_delete) {
    s += " WHERE \"deleted_at\" IS NULL";
  }
  return s;
}

// "UPDATE <table> SET <set> WHERE (<where>) AND deleted_at IS NULL".
template <class Row>
std::string UpdateSql(std::string_view set, std::string_view where) {
  const auto& t = Table<Row>();
  return "UPDATE \"" + t.name + "\" SET " + std::string(set) + " WHERE (" + std::string(where) +
         ")" + t.alive;
}

template <class Row, class... A>
Result<std::vector<Row>> Find(sql::Executor& db, const sql::Sql& statement, const A&... args) {
  const auto& t = Table<Row>();
  std::vector<Row> rows;
  Status s = db.Query(
      statement,
      [&](const sql::Row& r) -> Status {
        Row row;
        Status scanned = detail::ScanRow(t, r, row);
        if (!scanned) return scanned;
        rows.push_back(std::move(row));
        return {};
      },
      args...);
  if (!s) return std::unexpected(s.error());
  return rows;
}

// The first row the statement returns; "record not found" when none. The
// statement should carry its own ORDER BY id LIMIT 1.
template <class Row, class... A>
Result<Row> First(sql::Executor& db, const sql::Sql& statement, const A&... args) {
  const auto& t = Table<Row>();
  std::optional<Row> found;
  Status s = db.Query(
      statement,
      [&](const sql::Row& r) -> Status {
        if (found) return {};
        found.emplace();
        return detail::ScanRow(t, r, *found);
      },
      args...);
  if (!s) return std::unexpected(s.error());
  if (!found) return std::unexpected(RecordNotFound());
  return std::move(*found);
}

template <class... A>
Result<int64_t> Count(sql::Executor& db, const sql::Sql& statement, const A&... args) {
  int64_t n = 0;
  Status s = db.Query(
      statement,
      [&](const sql::Row& r) -> Status {
        n = r.Int64(0);
        return {};
      },
      args...);
  if (!s) return std::unexpected(s.error());
  return n;
}

// The live row with that id.
template <class Row>
Result<Row> Get(sql::Executor& db, uint64_t id) {
  static const std::string kSql = SelectSql<Row>("\"id\" = ?", "ORDER BY \"id\" LIMIT 1");
  return First<Row>(db, kSql, id);
}

// Loads the named relations into every row ("Apps", "Filters", ...). An
// unknown name fails.
template <class Row>
Status Preload(sql::Executor& db, std::span<Row> rows, std::initializer_list<std::string_view> names) {
  const auto& t = Table<Row>();
  if (rows.empty()) return {};
  for (std::string_view name : names) {
    const Relation<Row>* rel = nullptr;
    for (const auto& r : t.relations) {
      if (r.name == name) rel = &r;
    }
    if (!rel) {
      return Fail("unsupported relations for schema " + t.name + ": " + std::string(name));
    }
    Status s = rel->load(db, rows);
    if (!s) return s;
  }
  return {};
}

template <class Row>
Status Preload(sql::Executor& db, Row& row, std::initializer_list<std::string_view> names) {
  return Preload(db, std::span<Row>(&row, 1), names);
}

// Brings the tables of the given row types up to date (what Migrate does
// for all of them), for code that owns a table of its own and migrates it
// separately.
template <class... Rows>
Status AutoMigrate(sql::Executor& db) {
  const sql::TableSpec* const specs[] = {&Table<Rows>().spec...};
  return sql::EnsureTables(db, specs);
}

// Inserts the row; see the rules above.
template <class Row>
Status Insert(sql::Executor& db, Row& row, const InsertOptions& options = {},
              std::source_location where = std::source_location::current());

// Inserts rows in statements of at most `batch` rows each.
template <class Row>
Status InsertBatch(sql::Executor& db, std::span<Row> rows, size_t batch = 100,
                   const InsertOptions& options = {},
                   std::source_location where = std::source_location::current());

// The row counts of the statements InsertInFixedShapes writes, largest
// first: the powers of two up to 64, so that every count is made of them.
inline constexpr size_t kInsertShapes[] = {64, 32, 16, 8, 4, 2, 1};

// Inserts rows like InsertBatch, in statements of 64, 32, 16, 8, 4, 2 and 1
// rows: as many of 64 as fit, then one of each smaller size the rest needs
// (its binary digits), so a batch of n rows takes n / 64 statements and at
// most six more. Batches of any size then share seven statement texts per
// table, each prepared once per connection and reused, where statements cut
// to the batch's size make a new text, and a new compile, for each new size.
// Callers that want the rows kept or lost together run it inside a
// transaction.
template <class Row>
Status InsertInFixedShapes(sql::Executor& db, std::span<Row> rows,
                           const InsertOptions& options = {},
                           std::source_location where = std::source_location::current());

// Writes every column of the row; inserts it when it has no id.
template <class Row>
Status Save(sql::Executor& db, Row& row,
            std::source_location where = std::source_location::current());

// Marks the live row with that id deleted (tables with deleted_at) or
// deletes it for good (the others). No matching row is no error.
template <class Row>
Status Delete(sql::Executor& db, uint64_t id,
              std::source_location where = std::source_location::current());

// Deletes the row with that id for good, soft delete or not (the cascading
// foreign keys then remove its dependents).
template <class Row>
Status HardDelete(sql::Executor& db, uint64_t id,
                  std::source_location where = std::source_location::current());

}  // namespace pontrel::internal::database

#include "internal/database/mapper_impl.h"
