#pragma once
// How each row type maps to its table: columns with their SQL types, the
// insert defaults, indexes and foreign keys, and the relations a preload can
// fill. One TableDef per row type, built once; the SQL the mapper needs for a
// table is built with it, so a statement is never assembled per call.

#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "internal/database/rows.h"
#include "platform/sql/database.h"
#include "platform/sql/schema.h"

namespace pontrel::internal::database {

namespace sql = platform::sql;

// The value a column takes at insert when it is given its type's zero value.
using DefaultValue = std::variant<std::monostate, int64_t, double, bool, std::string_view>;

template <class Row>
struct Column {
  std::string name;
  sql::ColumnSpec spec;
  DefaultValue default_value;
  // Accessors made for the member behind the column.
  sql::Value (*bind)(const Row&) = nullptr;
  Status (*scan)(const sql::Row&, int column, Row&) = nullptr;
  bool (*is_zero)(const Row&) = nullptr;
  void (*set_default)(Row&, const DefaultValue&) = nullptr;

  sql::Value Bind(const Row& r) const { return bind(r); }
  Status Scan(const sql::Row& row, int c, Row& r) const { return scan(row, c, r); }
  bool IsZero(const Row& r) const { return is_zero(r); }
  void SetDefault(Row& r) const { set_default(r, default_value); }
  bool has_default() const { return default_value.index() != 0; }
};

template <class Row>
struct Relation {
  std::string name;
  // Fills the relation member of every row (rows found nothing get an empty
  // list, or keep an empty optional for a single parent).
  std::function<Status(sql::Executor&, std::span<Row>)> load;
};

template <class Row>
struct TableDef {
  std::string name;
  bool soft_delete = false;
  std::vector<Column<Row>> columns;
  std::vector<Relation<Row>> relations;
  sql::TableSpec spec;

  int id_index = -1;
  uint64_t Row::*id_member = nullptr;
  Time Row::*created_member = nullptr;
  Time Row::*updated_member = nullptr;

  std::string select_list;            // "id", "name", ... (quoted)
  std::string qualified_select_list;  // t."id", t."name", ...
  std::string alive;                  // " AND deleted_at IS NULL" for soft delete
  std::string insert_columns;         // ("a", "b") without the id column
  std::string insert_columns_with_id;
  std::string insert_sql;             // without the id column, RETURNING it
  std::string insert_with_id_sql;
  std::string hard_delete_sql;
  std::string update_sql;             // every column but id, WHERE id = ?
  std::string delete_sql;             // soft delete by id when the table has it

  // Multi-row inserts by row count, whether the rows carry their ids and
  // whether the statement returns the new ones; built on first use.
  mutable std::mutex batch_mu;
  mutable std::map<std::tuple<size_t, bool, bool>, std::string> batch_sql;  // guarded by batch_mu

  const Column<Row>* Find(std::string_view column) const {
    for (const auto& c : columns) {
      if (c.name == column) return &c;
    }
    return nullptr;
  }
};

template <class Row>
const TableDef<Row>& Table();

#define PONTREL_DATABASE_TABLE(Row) \
  template <>                       \
  const TableDef<Row>& Table<Row>();
PONTREL_DATABASE_TABLE(APIToken)
PONTREL_DATABASE_TABLE(LLM)
PONTREL_DATABASE_TABLE(App)
PONTREL_DATABASE_TABLE(Credential)
PONTREL_DATABASE_TABLE(AppLLM)
PONTREL_DATABASE_TABLE(ModelPrice)
PONTREL_DATABASE_TABLE(BudgetUsage)
PONTREL_DATABASE_TABLE(AnalyticsEvent)
PONTREL_DATABASE_TABLE(Filter)
PONTREL_DATABASE_TABLE(LLMFilter)
PONTREL_DATABASE_TABLE(Plugin)
PONTREL_DATABASE_TABLE(LLMPlugin)
PONTREL_DATABASE_TABLE(PluginKV)
PONTREL_DATABASE_TABLE(EdgeInstance)
PONTREL_DATABASE_TABLE(ControlPayload)
PONTREL_DATABASE_TABLE(SyncState)
PONTREL_DATABASE_TABLE(ModelRouter)
PONTREL_DATABASE_TABLE(ModelPool)
PONTREL_DATABASE_TABLE(PoolVendor)
PONTREL_DATABASE_TABLE(ModelMapping)
PONTREL_DATABASE_TABLE(Tool)
PONTREL_DATABASE_TABLE(Datasource)
PONTREL_DATABASE_TABLE(OAuthClientEdge)
PONTREL_DATABASE_TABLE(AccessTokenEdge)
PONTREL_DATABASE_TABLE(AppTool)
PONTREL_DATABASE_TABLE(AppDatasource)
PONTREL_DATABASE_TABLE(ToolFilter)
#undef PONTREL_DATABASE_TABLE

// The table name of a row type ("llms" for LLM).
template <class Row>
const std::string& TableName() {
  return Table<Row>().name;
}

// Every table in migration order (before the reordering by references).
std::span<const sql::TableSpec* const> AllTables();

}  // namespace pontrel::internal::database
