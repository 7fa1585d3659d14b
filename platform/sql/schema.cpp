/*
 * Turns table specs into DDL for SQLite or PostgreSQL and runs what the database lacks.
 * EnsureTables drives it: CreationOrder sorts the specs so that referenced tables come first, the
 * catalog is asked about each table, and either a full CREATE TABLE or one ALTER TABLE per absent
 * column follows, then the indexes. Both paths build their columns through ColumnSql, so types and
 * defaults match between a new table and an upgraded one.
 */
#include "platform/sql/schema.h"

#include <set>
#include <unordered_map>

namespace pontrel::platform::sql {
namespace {

// Quoted names keep their case on PostgreSQL, so the exact-match catalog lookups below find what
// these statements created.
std::string Quote(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string TypeSql(Dialect d, const ColumnSpec& c) {
  bool pg = d == Dialect::kPostgres;
  switch (c.type) {
    case ColumnType::kId:
      // SQLite accepts AUTOINCREMENT only on a column declared exactly "integer" and primary key,
      // so this spelling must stay.
      return pg ? "bigserial" : "integer";
    case ColumnType::kInteger:
    case ColumnType::kUnsigned:
      return pg ? "bigint" : "integer";
    case ColumnType::kDouble:
      return pg ? "double precision" : "real";
    case ColumnType::kText:
      return "text";
    case ColumnType::kVarchar:
      return "varchar(" + std::to_string(c.length) + ")";
    case ColumnType::kBool:
      return pg ? "boolean" : "numeric";
    case ColumnType::kTime:
      return pg ? "timestamptz" : "datetime";
    case ColumnType::kJson:
      return "json";
    case ColumnType::kBytes:
      return pg ? "bytea" : "blob";
  }
  return "text";
}

// With inline_pk the key clause ends the definition, and not_null and default_sql are ignored.
// Otherwise a kInteger column "weight" with default "1" becomes "weight" bigint DEFAULT 1 on
// PostgreSQL.
std::string ColumnSql(Dialect d, const ColumnSpec& c, bool inline_pk, bool for_alter) {
  std::string s = Quote(c.name) + " " + TypeSql(d, c);
  if (inline_pk) {
    s += d == Dialect::kSqlite ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
    return s;
  }
  if (c.not_null && !for_alter) s += " NOT NULL";
  if (!c.default_sql.empty()) s += " DEFAULT " + c.default_sql;
  return s;
}

Result<bool> TableExists(Executor& db, const std::string& table) {
  bool found = false;
  auto fn = [&](const Row&) -> Status {
    found = true;
    return {};
  };
  // current_schema() limits the PostgreSQL lookup to the schema where an unqualified CREATE TABLE
  // would land; a table of the same name in another schema does not count.
  Status s = db.dialect() == Dialect::kSqlite
                 ? db.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", fn,
                            table)
                 : db.Query("SELECT 1 FROM information_schema.tables WHERE table_schema = "
                            "current_schema() AND table_name = ?",
                            fn, table);
  if (!s) return std::unexpected(s.error());
  return found;
}

Result<std::set<std::string>> ExistingColumns(Executor& db, const std::string& table) {
  std::set<std::string> cols;
  auto fn = [&](const Row& r) -> Status {
    cols.emplace(r.Text(0));
    return {};
  };
  Status s = db.dialect() == Dialect::kSqlite
                 ? db.Query("SELECT name FROM pragma_table_info(?)", fn, table)
                 : db.Query("SELECT column_name FROM information_schema.columns WHERE "
                            "table_schema = current_schema() AND table_name = ?",
                            fn, table);
  if (!s) return std::unexpected(s.error());
  return cols;
}

Status Run(Executor& db, const std::string& sql) {
  auto r = db.Execute(Once(sql), {});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::string CreateTableSql(Dialect d, const TableSpec& t) {
  std::vector<const ColumnSpec*> pk;
  for (const auto& c : t.columns) {
    if (c.primary_key) pk.push_back(&c);
  }
  // Only a lone kId key is declared on its column. A lone text key or a key over columns a and b
  // becomes a trailing PRIMARY KEY clause instead.
  bool inline_pk = pk.size() == 1 && pk[0]->type == ColumnType::kId;
  std::string s = "CREATE TABLE IF NOT EXISTS " + Quote(t.name) + " (";
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) s += ", ";
    first = false;
    s += ColumnSql(d, c, inline_pk && c.primary_key, false);
  }
  if (!inline_pk && !pk.empty()) {
    s += ", PRIMARY KEY (";
    for (size_t i = 0; i < pk.size(); ++i) s += (i ? ", " : "") + Quote(pk[i]->name);
    s += ")";
  }
  for (const auto& fk : t.foreign_keys) {
    s += ", CONSTRAINT " + Quote(fk.name) + " FOREIGN KEY (" + Quote(fk.column) +
         ") REFERENCES " + Quote(fk.ref_table) + "(" + Quote(fk.ref_column) + ")";
    if (fk.cascade) s += " ON DELETE CASCADE";
  }
  s += ")";
  return s;
}

// Depth-first walk by table name: given child then parent, visiting child first recurses into
// parent, so parent is appended before child. Of two specs with one name, only the first is kept.
std::vector<const TableSpec*> CreationOrder(std::span<const TableSpec* const> tables) {
  std::unordered_map<std::string, const TableSpec*> by_name;
  for (const TableSpec* t : tables) by_name.emplace(t->name, t);
  std::vector<const TableSpec*> order;
  std::set<std::string> placed, visiting;
  auto visit = [&](auto& self, const TableSpec* t) -> void {
    // The visiting set ends reference cycles: with A and B referring to each other, B finds A in
    // progress, returns, and is placed before A.
    if (placed.count(t->name) || visiting.count(t->name)) return;
    visiting.insert(t->name);
    for (const auto& fk : t->foreign_keys) {
      auto it = by_name.find(fk.ref_table);
      // References to tables outside the list and to the table itself put no constraint on the
      // order.
      if (it != by_name.end() && it->second != t) self(self, it->second);
    }
    visiting.erase(t->name);
    placed.insert(t->name);
    order.push_back(t);
  };
  for (const TableSpec* t : tables) visit(visit, t);
  return order;
}

// Stops at the first failing statement and does not itself undo the earlier ones.
Status EnsureTables(Executor& db, std::span<const TableSpec* const> tables) {
  for (const TableSpec* t : CreationOrder(tables)) {
    auto exists = TableExists(db, t->name);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      if (Status s = Run(db, CreateTableSql(db.dialect(), *t)); !s) return s;
    } else {
      auto cols = ExistingColumns(db, t->name);
      if (!cols) return std::unexpected(cols.error());
      for (const auto& c : t->columns) {
        // Columns are matched by name alone, so a changed type or default in the spec leaves the
        // existing column as it is.
        if (cols->count(c.name)) continue;
        std::string sql = "ALTER TABLE " + Quote(t->name) + " ADD COLUMN " +
                          ColumnSql(db.dialect(), c, false, true);
        if (Status s = Run(db, sql); !s) return s;
      }
    }
    // Indexes come after the columns because an index may cover a column added just above.
    for (const auto& idx : t->indexes) {
      std::string sql = std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") +
                        "INDEX IF NOT EXISTS " + Quote(idx.name) + " ON " + Quote(t->name) + " (";
      for (size_t i = 0; i < idx.columns.size(); ++i) {
        sql += (i ? ", " : "") + Quote(idx.columns[i]);
      }
      sql += ")";
      if (Status s = Run(db, sql); !s) return s;
    }
  }
  return {};
}

}  // namespace pontrel::platform::sql
