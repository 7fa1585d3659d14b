/*
 * Turns rows into INSERT and UPDATE statements by walking the columns of their TableDef. An insert
 * first fills times and defaults into the row, then binds its values in column order, then runs a
 * prepared text for one row or a cached text for many. Generated ids flow back into the caller's
 * rows. Batches are cut into chunks by a callback, which is the one difference between the two
 * batch functions. Save tries an update first and falls back to an insert.
 */
#pragma once
// Template bodies of mapper.h; include mapper.h instead.

#include <algorithm>

namespace pontrel::internal::database {
namespace detail {

// Sets the sequence behind a PostgreSQL id column past the largest id, after
// rows were inserted with ids of their own; otherwise the next insert
// without an id would collide with them.
Status AdvanceSequence(sql::Executor& db, const std::string& table, std::source_location where);

// Changes the caller's row itself, so after the insert the object holds the same times and
// defaults that were bound, without reading the row back. Times that are already set are kept.
template <class Row>
void PrepareInsert(const TableDef<Row>& t, Row& row, const InsertOptions& options, Time now) {
  if (options.stamp_times) {
    if (t.created_member && row.*t.created_member == Time{}) row.*t.created_member = now;
    if (t.updated_member && row.*t.updated_member == Time{}) row.*t.updated_member = now;
  }
  if (!options.apply_defaults) return;
  for (const auto& c : t.columns) {
    // A zero value counts as not given: a false flag whose column defaults to true is written as
    // true, unless its name is in keep_zero.
    if (!c.has_default() || !c.IsZero(row)) continue;
    if (std::find(options.keep_zero.begin(), options.keep_zero.end(), c.name) !=
        options.keep_zero.end()) {
      continue;
    }
    c.SetDefault(row);
  }
}

// Appends values in the order of t.columns, which must match the column list in the statement
// text. It does not clear the vector, so a batch can gather several rows in one argument list.
template <class Row>
void BindRow(const TableDef<Row>& t, const Row& row, bool with_id, std::vector<sql::Value>& out) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (static_cast<int>(i) == t.id_index && !with_id) continue;
    out.push_back(t.columns[i].Bind(row));
  }
}

// Builds the text for n rows once per combination of count and flags and keeps it in the table
// definition. The lock covers both lookup and building, but callers use the returned reference
// after it is released, so cached entries must stay in place.
template <class Row>
const std::string& BatchSql(const TableDef<Row>& t, size_t n, bool with_id, bool return_ids) {
  std::lock_guard lock(t.batch_mu);
  auto [it, inserted] = t.batch_sql.try_emplace({n, with_id, return_ids});
  if (inserted) {
    // With five columns including an id that is left out, each row has four placeholders, and n =
    // 2 gives "(?, ?, ?, ?), (?, ?, ?, ?)".
    size_t per_row = t.columns.size() - (t.id_index >= 0 && !with_id ? 1 : 0);
    std::string values = "(";
    for (size_t i = 0; i < per_row; ++i) values += i ? ", ?" : "?";
    values += ")";
    std::string& s = it->second;
    s = "INSERT INTO \"" + t.name + "\" " + (with_id ? t.insert_columns_with_id : t.insert_columns) +
        " VALUES ";
    for (size_t i = 0; i < n; ++i) s += (i ? ", " : "") + values;
    if (t.id_index >= 0 && !with_id && return_ids) s += " RETURNING \"id\"";
  }
  return it->second;
}

}  // namespace detail

template <class Row>
Status Insert(sql::Executor& db, Row& row, const InsertOptions& options,
              std::source_location where) {
  const auto& t = Table<Row>();
  detail::PrepareInsert(t, row, options, StampNow());
  bool has_id = t.id_member != nullptr;
  bool with_id = has_id && row.*t.id_member != 0;
  std::vector<sql::Value> args;
  args.reserve(t.columns.size());
  // A table without an id column binds everything; with_id matters just where there is an id to
  // leave out.
  detail::BindRow(t, row, with_id || !has_id, args);
  // The new id comes back as a result row, hence Select. It is copied into the row after the
  // statement succeeds, so a failed insert leaves the id at 0.
  if (has_id && !with_id) {
    uint64_t id = 0;
    Status s = db.Select(sql::Sql(t.insert_sql, where), args, [&](const sql::Row& r) -> Status {
      id = static_cast<uint64_t>(r.Int64(0));
      return {};
    });
    if (!s) return s;
    row.*t.id_member = id;
    return {};
  }
  auto r = db.Execute(sql::Sql(with_id ? t.insert_with_id_sql : t.insert_sql, where), args);
  if (!r) return std::unexpected(r.error());
  // PostgreSQL does not move a sequence when an id is given explicitly.
  if (with_id && db.dialect() == sql::Dialect::kPostgres) {
    return detail::AdvanceSequence(db, t.name, where);
  }
  return {};
}

namespace detail {

// Whether rows of this batch carry their ids: all of them or none may.
// Nullopt for a mix, which no single statement shape can take.
template <class Row>
std::optional<bool> BatchWithId(const TableDef<Row>& t, std::span<Row> rows) {
  bool has_id = t.id_member != nullptr;
  bool any_id = false, all_id = true;
  for (const Row& r : rows) {
    bool given = has_id && r.*t.id_member != 0;
    any_id = any_id || given;
    all_id = all_id && given;
  }
  // Ids 0, 0 give false, 3, 4 give true, and 0, 4 give nullopt.
  if (any_id && !all_id) return std::nullopt;
  return any_id || !has_id;
}

// Writes `chunk` in one multi-row statement. `args` and `ids` are scratch
// buffers the caller reuses across chunks.
template <class Row>
Status InsertChunk(sql::Executor& db, const TableDef<Row>& t, std::span<Row> chunk, bool with_id,
                   const InsertOptions& options, Time now, std::vector<sql::Value>& args,
                   std::vector<uint64_t>& ids, std::source_location where) {
  const bool has_id = t.id_member != nullptr;
  args.clear();
  args.reserve(chunk.size() * t.columns.size());
  for (Row& r : chunk) {
    // Times and defaults must be in the row before BindRow reads it.
    PrepareInsert(t, r, options, now);
    BindRow(t, r, with_id, args);
  }
  const bool return_ids = has_id && !with_id && options.return_ids;
  const std::string& statement = BatchSql(t, chunk.size(), with_id, return_ids);
  if (return_ids) {
    ids.clear();
    Status s = db.Select(sql::Sql(statement, where), args, [&](const sql::Row& r) -> Status {
      ids.push_back(static_cast<uint64_t>(r.Int64(0)));
      return {};
    });
    if (!s) return s;
    // Both backends number the rows of one statement in ascending order.
    std::sort(ids.begin(), ids.end());
    // Ids are matched to rows by position: returned as 9, 7, 8 they are sorted, and the three rows
    // get 7, 8 and 9.
    for (size_t i = 0; i < chunk.size() && i < ids.size(); ++i) chunk[i].*t.id_member = ids[i];
    return {};
  }
  auto r = db.Execute(sql::Sql(statement, where), args);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Runs `chunk_rows(left)` over the rows: each call says how many of the
// `left` rows the next statement takes.
template <class Row, class ChunkRows>
Status InsertChunks(sql::Executor& db, std::span<Row> rows, const InsertOptions& options,
                    std::source_location where, ChunkRows chunk_rows) {
  const auto& t = Table<Row>();
  const std::optional<bool> with_id = BatchWithId(t, rows);
  // Each Insert decides for its own row whether to send the id and advance the sequence.
  if (!with_id) {
    // Mixed rows cannot share one statement shape; insert them one by one.
    for (Row& r : rows) {
      if (Status s = Insert(db, r, options, where); !s) return s;
    }
    return {};
  }
  // Taken once, so rows stamped in different chunks of a batch share the same time.
  Time now = StampNow();
  std::vector<sql::Value> args;
  std::vector<uint64_t> ids;
  for (size_t start = 0; start < rows.size();) {
    // The callback must return between 1 and the number of rows left: 0 would loop forever, and
    // more would run past the span. An error stops the loop, and earlier chunks stay written
    // unless the caller holds a transaction.
    const size_t n = chunk_rows(rows.size() - start);
    Status s = InsertChunk(db, t, rows.subspan(start, n), *with_id, options, now, args, ids, where);
    if (!s) return s;
    start += n;
  }
  // Done once after the last chunk, since the sequence is set from the largest id in the table.
  if (t.id_member != nullptr && *with_id && !rows.empty() &&
      db.dialect() == sql::Dialect::kPostgres) {
    return AdvanceSequence(db, t.name, where);
  }
  return {};
}

}  // namespace detail

template <class Row>
Status InsertBatch(sql::Executor& db, std::span<Row> rows, size_t batch,
                   const InsertOptions& options, std::source_location where) {
  // A batch size of 0 would make chunks of no rows, and the loop would not advance.
  if (batch == 0) batch = 100;
  return detail::InsertChunks(db, rows, options, where,
                              [batch](size_t left) { return std::min(batch, left); });
}

template <class Row>
Status InsertInFixedShapes(sql::Executor& db, std::span<Row> rows, const InsertOptions& options,
                           std::source_location where) {
  // Takes the largest shape that still fits: 100 rows go out as 64, 32 and 4.
  return detail::InsertChunks(db, rows, options, where, [](size_t left) -> size_t {
    for (size_t shape : kInsertShapes) {
      if (left >= shape) return shape;
    }
    return 1;
  });
}

template <class Row>
Status Save(sql::Executor& db, Row& row, std::source_location where) {
  const auto& t = Table<Row>();
  if (!t.id_member || row.*t.id_member == 0) return Insert(db, row, {}, where);
  // Unlike an insert, an update replaces the time even when the row already has one.
  if (t.updated_member) row.*t.updated_member = StampNow();
  std::vector<sql::Value> args;
  args.reserve(t.columns.size());
  // The id is left out of the SET values and appended last, for the placeholder in the WHERE
  // clause.
  detail::BindRow(t, row, false, args);
  args.push_back(sql::Value(static_cast<int64_t>(row.*t.id_member)));
  auto r = db.Execute(sql::Sql(t.update_sql, where), args);
  if (!r) return std::unexpected(r.error());
  if (*r == 0) {
    // No live row has that id: the row is written as it stands.
    return Insert(db, row, InsertOptions{.apply_defaults = false, .keep_zero = {}}, where);
  }
  return {};
}

// On soft-delete tables this is an update that binds the deletion time first and the id second.
// The affected row count is not looked at, so an absent id succeeds.
template <class Row>
Status Delete(sql::Executor& db, uint64_t id, std::source_location where) {
  const auto& t = Table<Row>();
  if (!t.soft_delete) return HardDelete<Row>(db, id, where);
  auto r = db.Exec(sql::Sql(t.delete_sql, where), StampNow(), id);
  if (!r) return std::unexpected(r.error());
  return {};
}

template <class Row>
Status HardDelete(sql::Executor& db, uint64_t id, std::source_location where) {
  const auto& t = Table<Row>();
  auto r = db.Exec(sql::Sql(t.hard_delete_sql, where), id);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace pontrel::internal::database
