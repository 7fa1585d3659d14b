#pragma once
// Additive migration: describe the tables, and EnsureTables creates what is
// missing (tables, columns, indexes) and never drops or alters what exists.
// A table is created after the tables its foreign keys refer to, whatever
// the order given.

#include <span>
#include <string>
#include <vector>

#include "platform/sql/database.h"

namespace pontrel::platform::sql {

// Logical column types; each dialect declares its own SQL type for them.
enum class ColumnType {
  kId,        // 64-bit primary key the database assigns in ascending order
  kInteger,   // signed 64-bit
  kUnsigned,  // unsigned 64-bit (stored signed)
  kDouble,
  kText,      // no length limit
  kVarchar,   // text of at most `length` characters
  kBool,
  kTime,
  kJson,
  kBytes,
};

struct ColumnSpec {
  std::string name;
  ColumnType type = ColumnType::kText;
  int length = 0;  // for kVarchar
  bool primary_key = false;
  bool not_null = false;
  // SQL literal of the column's default ("4096", "true", "'token'"), or empty.
  std::string default_sql;
};

struct IndexSpec {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct ForeignKeySpec {
  std::string name;
  std::string column;
  std::string ref_table;
  std::string ref_column = "id";
  bool cascade = false;  // delete dependent rows with the parent
};

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<IndexSpec> indexes;
  std::vector<ForeignKeySpec> foreign_keys;
};

// The CREATE TABLE statement of `table` in `dialect`.
std::string CreateTableSql(Dialect dialect, const TableSpec& table);

// Creates missing tables, adds missing columns and indexes; existing rows
// stay. Columns added to an existing table carry no NOT NULL (SQLite cannot
// add one without a default) and no foreign key.
Status EnsureTables(Executor& db, std::span<const TableSpec* const> tables);

// Tables in creation order: each after the tables it refers to, otherwise in
// the order given.
std::vector<const TableSpec*> CreationOrder(std::span<const TableSpec* const> tables);

}  // namespace pontrel::platform::sql
