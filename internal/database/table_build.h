/*
 * Derives, from the described members of a row struct, the column accessors, schema and SQL text
 * the mapper works with. MakeTable walks the members, picks a Field specialization by C++ type for
 * each column, applies the column rules, and only then copies the specs and joins the statement
 * texts, all in one column order that ScanInto later relies on. HasMany, BelongsTo and ManyToMany
 * build loaders that gather ids from the given rows, fetch the related rows through an InQuery,
 * and hand them back by key. Those loaders look up other tables only when they run, because tables
 * refer to each other.
 */
#pragma once
// Building TableDefs from the described row structs. Internal to
// internal/database (tables.cpp).

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/database/table.h"

namespace pontrel::internal::database::build {

// A type counts as a row once Boost.Describe knows its members. This is what separates an optional
// parent row from an optional plain value.
template <class T>
inline constexpr bool kIsRow = boost::describe::has_describe_members<T>::value;

// Relation members (optional<Row>, optional<vector<Row>>) are no columns.
template <class T>
struct IsRelation : std::false_type {};
// std::optional<uint64_t> and std::optional<Time> stay columns, since neither is a described type;
// an optional row such as a credential's App is a relation.
template <class T>
struct IsRelation<std::optional<T>> : std::bool_constant<kIsRow<T>> {};
template <class T>
struct IsRelation<std::optional<std::vector<T>>> : std::true_type {};

// Declared without a body on purpose of type checking: a member whose type has no specialization
// below stops the build in MakeColumn. A specialization supplies the SQL type, the conversions
// both ways, the test for the zero value, and the setter for a default.
template <class T>
struct Field;

template <>
struct Field<uint64_t> {
  static constexpr sql::ColumnType kType = sql::ColumnType::kUnsigned;
  // Values above the int64_t range become negative in the database, and the cast in Scan turns
  // them back, so 2^64 - 1 is stored as -1 and reads as 2^64 - 1.
  static sql::Value Bind(const uint64_t& v) { return static_cast<int64_t>(v); }
  static Status Scan(const sql::Row& r, int c, uint64_t& v) {
    v = static_cast<uint64_t>(r.Int64(c));
    return {};
  }
  static bool IsZero(const uint64_t& v) { return v == 0; }
  static void Default(uint64_t& v, const DefaultValue& d) {
    // A default of another kind, or none, leaves the value as it is; the other specializations
    // behave the same way.
    if (auto* i = std::get_if<int64_t>(&d)) v = static_cast<uint64_t>(*i);
  }
};

template <>
struct Field<std::optional<uint64_t>> {
  static constexpr sql::ColumnType kType = sql::ColumnType::kUnsigned;
  static sql::Value Bind(const std::optional<uint64_t>& v) {
    // Zero means "refers to nothing" just like an unset value. It has to become NULL, because a
    // foreign key is not checked for NULL but would reject a reference to row 0.
    if (!v || *v == 0) return sql::Null{};
    return static_cast<int64_t>(*v);
  }
  static Status Scan(const sql::Row& r, int c, std::optional<uint64_t>& v) {
    if (r.IsNull(c)) {
      v.reset();
    } else {
      v = static_cast<uint64_t>(r.Int64(c));
    }
    return {};
  }
  static bool IsZero(const std::optional<uint64_t>& v) { return !v; }
  static void Default(std::optional<uint64_t>&, const DefaultValue&) {}
};

template <>
struct Field<int64_t> {
  static constexpr sql::ColumnType kType = sql::ColumnType::kInteger;
  static sql::Value Bind(const int64_t& v) { return v; }
  static Status Scan(const sql::Row& r, int c, int64_t& v) {
    v = r.Int64(c);
    return {};
  }
  static bool IsZero(const int64_t& v) { return v == 0; }
  static void Default(int64_t& v, const DefaultValue& d) {
    if (auto* i = std::get_if<int64_t>(&d)) v = *i;
  }
};

template <>
struct Field<double> {
  static constexpr sql::ColumnType kType = sql::ColumnType::kDouble;
  static sql::Value Bind(const double& v) { return v; }
  static Status Scan(const sql::Row& r, int c, double& v) {
    v = r.Double(c);
    return {};
  }
  static bool IsZero(const double& v) { return v == 0; }
  static void Default(double& v, const DefaultValue& d) {
    if (auto* f = std::get_if<double>(&d)) v = *f;
    // A whole-number default for a double column may be given as an integer.
    if (auto* i = std::get_if<int64_t>(&d)) v = static_cast<double>(*i);
  }
};

template <>
struct Field<bool> {
  static constexpr sql::ColumnType kType = sql::ColumnType::kBool;
  static sql::Value Bind(const bool& v) { return v; }
  static Status Scan(const sql::Row& r, int c, bool& v) {
    v = r.Bool(c);
    return {};
  }
  static bool IsZero(const bool& v) { return !v; }
  static void Default(bool& v, const DefaultValue& d) {
    if (auto* b = std::get_if<bool>(&d)) v = *b;
  }
};

template <>
struct Field<std::string> {
  static constexpr sql::ColumnType kType = sql::ColumnType::kText;
  static sql::Value Bind(const std::string& v) { return std::string_view(v); }
  static Status Scan(const sql::Row& r, int c, std::string& v) {
    v.assign(r.Text(c));
    return {};
  }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void Default(std::string& v, const DefaultValue& d) {
    if (auto* s = std::get_if<std::string_view>(&d)) v.assign(*s);
  }
};

template <>
struct Field<Json> {
  static constexpr sql::ColumnType kType = sql::ColumnType::kJson;
  static sql::Value Bind(const Json& v) {
    // Empty text is not a JSON document, so an unset column is stored as NULL. Scan maps NULL back
    // to empty text, which keeps the round trip intact.
    if (v.text.empty()) return sql::Null{};
    return std::string_view(v.text);
  }
  static Status Scan(const sql::Row& r, int c, Json& v) {
    v.text.assign(r.IsNull(c) ? std::string_view() : r.Text(c));
    return {};
  }
  static bool IsZero(const Json& v) { return v.text.empty(); }
  static void Default(Json&, const DefaultValue&) {}
};

template <>
struct Field<Bytes> {
  static constexpr sql::ColumnType kType = sql::ColumnType::kBytes;
  static sql::Value Bind(const Bytes& v) {
    // The size travels with the pointer, so zero bytes inside the value survive. An empty vector
    // is bound as an empty blob, not as NULL.
    return sql::Blob{std::string_view(reinterpret_cast<const char*>(v.data()), v.size())};
  }
  static Status Scan(const sql::Row& r, int c, Bytes& v) {
    std::string b = r.Bytes(c);
    v.assign(b.begin(), b.end());
    return {};
  }
  static bool IsZero(const Bytes& v) { return v.empty(); }
  static void Default(Bytes&, const DefaultValue&) {}
};

template <>
struct Field<Time> {
  static constexpr sql::ColumnType kType = sql::ColumnType::kTime;
  static sql::Value Bind(const Time& v) { return v; }
  static Status Scan(const sql::Row& r, int c, Time& v) {
    auto t = r.TimeAt(c);
    // Reading a time can fail, unlike the plain reads above; the error goes up and ends the scan
    // of the row.
    if (!t) return std::unexpected(t.error());
    v = *t;
    return {};
  }
  // The epoch stands for "not set", so a real time of exactly 1970-01-01 00:00 UTC cannot be told
  // from a missing one.
  static bool IsZero(const Time& v) { return v == Time{}; }
  static void Default(Time&, const DefaultValue&) {}
};

template <>
struct Field<std::optional<Time>> {
  static constexpr sql::ColumnType kType = sql::ColumnType::kTime;
  static sql::Value Bind(const std::optional<Time>& v) {
    if (!v) return sql::Null{};
    return *v;
  }
  static Status Scan(const sql::Row& r, int c, std::optional<Time>& v) {
    // NULL is tested first: it means "no time" here and must clear an old value, not be read as a
    // time.
    if (r.IsNull(c)) {
      v.reset();
      return {};
    }
    auto t = r.TimeAt(c);
    if (!t) return std::unexpected(t.error());
    v = *t;
    return {};
  }
  static bool IsZero(const std::optional<Time>& v) { return !v; }
  static void Default(std::optional<Time>&, const DefaultValue&) {}
};

// Bits to be combined with |. If kUnique and kIndex are both given, a single unique index results.
enum : unsigned {
  kPrimaryKey = 1u << 0,
  kNotNull = 1u << 1,
  kUnique = 1u << 2,  // unique index idx_<table>_<column>
  kIndex = 1u << 3,   // index idx_<table>_<column>
};

// What a table definition says about one column beyond its C++ type.
struct ColumnRule {
  // The SQL name, so "namespace" and not "namespace_"; MakeTable aborts on a name it cannot find.
  std::string_view column;
  unsigned flags = 0;
  DefaultValue default_value{};
  // Declared type where it is not the member's own: kVarchar with a length,
  // kText for a declared text column, kBytes for bytea.
  std::optional<sql::ColumnType> type{};
  // Read only when type is set.
  int length = 0;
};

// Column name of a member: "namespace_" is the column "namespace".
inline std::string ColumnName(std::string_view member) {
  if (member.ends_with('_')) member.remove_suffix(1);
  return std::string(member);
}

// The default as it stands in the column definition; no default gives empty text. Doubles are
// printed with six decimals, so 0.5 becomes 0.500000.
inline std::string DefaultSql(const DefaultValue& d) {
  if (auto* i = std::get_if<int64_t>(&d)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&d)) return *b ? "true" : "false";
  if (auto* f = std::get_if<double>(&d)) return std::to_string(*f);
  if (auto* s = std::get_if<std::string_view>(&d)) return "'" + std::string(*s) + "'";
  return {};
}

// D is the Boost.Describe descriptor of one member. D::pointer is a compile-time constant, so the
// lambdas capture nothing and convert to the plain function pointers that Column holds.
template <class Row, class D>
Column<Row> MakeColumn() {
  using T = std::remove_cvref_t<decltype(std::declval<Row&>().*D::pointer)>;
  Column<Row> c;
  c.name = ColumnName(D::name);
  c.spec.name = c.name;
  c.spec.type = Field<T>::kType;
  c.bind = [](const Row& r) { return Field<T>::Bind(r.*D::pointer); };
  c.scan = [](const sql::Row& row, int col, Row& r) { return Field<T>::Scan(row, col, r.*D::pointer); };
  c.is_zero = [](const Row& r) { return Field<T>::IsZero(r.*D::pointer); };
  c.set_default = [](Row& r, const DefaultValue& d) { Field<T>::Default(r.*D::pointer, d); };
  return c;
}

inline std::string Quote(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Builds the whole definition in a fixed order: columns from the members, then the rules, then the
// schema and the SQL from the result. The definition is held by pointer because its mutex makes it
// impossible to move or copy.
template <class Row>
std::unique_ptr<TableDef<Row>> MakeTable(std::string name, std::vector<ColumnRule> rules,
                                         std::vector<sql::IndexSpec> indexes = {},
                                         std::vector<sql::ForeignKeySpec> foreign_keys = {}) {
  auto t = std::make_unique<TableDef<Row>>();
  t->name = name;
  using Members = boost::describe::describe_members<Row, boost::describe::mod_public>;
  // Members are visited in the order the row type describes them. That order becomes the position
  // of a column in the select list, in the placeholders and in ScanInto.
  boost::mp11::mp_for_each<Members>([&](auto d) {
    using D = decltype(d);
    using T = std::remove_cvref_t<decltype(std::declval<Row&>().*D::pointer)>;
    if constexpr (!IsRelation<T>::value) {
      t->columns.push_back(MakeColumn<Row, D>());
      std::string_view member = D::name;
      // The type test must happen at compile time: assigning D::pointer to id_member does not
      // compile for a member of another type.
      if constexpr (std::is_same_v<T, uint64_t>) {
        if (member == "id") {
          t->id_member = D::pointer;
          t->id_index = static_cast<int>(t->columns.size()) - 1;
        }
      }
      if constexpr (std::is_same_v<T, Time>) {
        if (member == "created_at") t->created_member = D::pointer;
        if (member == "updated_at") t->updated_member = D::pointer;
      }
      if (member == "deleted_at") t->soft_delete = true;
    }
  });
  std::vector<sql::IndexSpec> column_indexes;
  // A row without an id keeps id_index at -1, and the SQL below then takes a different branch.
  if (t->id_index >= 0) {
    auto& id = t->columns[t->id_index];
    id.spec.type = sql::ColumnType::kId;
    id.spec.primary_key = true;
  }
  for (const ColumnRule& rule : rules) {
    Column<Row>* c = nullptr;
    for (auto& col : t->columns) {
      if (col.name == rule.column) c = &col;
    }
    if (!c) std::abort();  // a table definition names a column its row lacks
    if (rule.flags & kPrimaryKey) c->spec.primary_key = true;
    if (rule.flags & kNotNull) c->spec.not_null = true;
    if (rule.type) {
      c->spec.type = *rule.type;
      c->spec.length = rule.length;
    }
    // Assigned even when the rule names no default, so with two rules for one column the later one
    // decides, whereas the flags add up.
    c->default_value = rule.default_value;
    c->spec.default_sql = DefaultSql(rule.default_value);
    if (rule.flags & (kUnique | kIndex)) {
      // For table llms, column slug and kUnique this gives the unique index idx_llms_slug on that
      // one column.
      column_indexes.push_back({"idx_" + name + "_" + c->name, {c->name}, (rule.flags & kUnique) != 0});
    }
  }
  if (t->soft_delete) column_indexes.push_back({"idx_" + name + "_deleted_at", {"deleted_at"}, false});
  t->spec.name = name;
  // Copied only now, since the id handling and the rules above still change the column specs.
  for (const auto& c : t->columns) t->spec.columns.push_back(c.spec);
  t->spec.indexes = std::move(column_indexes);
  for (auto& i : indexes) t->spec.indexes.push_back(std::move(i));
  t->spec.foreign_keys = std::move(foreign_keys);

  std::string cols, cols_with_id, qualified, params, params_with_id, set;
  // All lists grow in the same pass so that the nth placeholder belongs to the nth column. For the
  // columns id, name, slug the select list has all three, while cols is "name", "slug", params is
  // ?, ? and set is "name" = ?, "slug" = ?.
  for (size_t i = 0; i < t->columns.size(); ++i) {
    const std::string q = Quote(t->columns[i].name);
    t->select_list += (i ? ", " : "") + q;
    qualified += (i ? ", t." : "t.") + q;
    cols_with_id += (i ? ", " : "") + q;
    params_with_id += i ? ", ?" : "?";
    // From here on the id is left out, so the separators test whether the text is still empty; the
    // index would put a comma before the first entry when the id comes first.
    if (static_cast<int>(i) == t->id_index) continue;
    cols += (cols.empty() ? "" : ", ") + q;
    params += params.empty() ? "?" : ", ?";
    set += (set.empty() ? "" : ", ") + q + " = ?";
  }
  t->qualified_select_list = qualified;
  t->alive = t->soft_delete ? " AND \"deleted_at\" IS NULL" : "";
  t->insert_columns = "(" + cols + ")";
  t->insert_columns_with_id = "(" + cols_with_id + ")";
  const std::string qt = Quote(name);
  if (t->id_index >= 0) {
    t->insert_sql = "INSERT INTO " + qt + " " + t->insert_columns + " VALUES (" + params +
                    ") RETURNING \"id\"";
    t->insert_with_id_sql =
        "INSERT INTO " + qt + " " + t->insert_columns_with_id + " VALUES (" + params_with_id + ")";
    // The id is bound last, after the values of set. On a table with soft deletion the added
    // condition keeps a deleted row from being updated.
    t->update_sql = "UPDATE " + qt + " SET " + set + " WHERE \"id\" = ?" + t->alive;
    t->hard_delete_sql = "DELETE FROM " + qt + " WHERE \"id\" = ?";
    // The parameters differ by kind: the soft form takes the deletion time and then the id, the
    // hard form the id alone. Because the soft form skips rows already deleted, a second delete
    // matches nothing and the first deletion time stays.
    t->delete_sql = t->soft_delete ? "UPDATE " + qt +
                                         " SET \"deleted_at\" = ? WHERE \"id\" = ? AND "
                                         "\"deleted_at\" IS NULL"
                                   : t->hard_delete_sql;
  } else {
    // Without an id there is nothing to return or to select by, so both insert texts are the same
    // and the update and delete texts stay empty.
    t->insert_sql = "INSERT INTO " + qt + " " + t->insert_columns_with_id + " VALUES (" +
                    params_with_id + ")";
    t->insert_with_id_sql = t->insert_sql;
  }
  return t;
}

inline uint64_t KeyOf(uint64_t v) { return v; }
// An unset reference becomes 0, the value DistinctIds drops.
inline uint64_t KeyOf(const std::optional<uint64_t>& v) { return v.value_or(0); }

// "?, ?, ..." for n values.
inline std::string Marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Runs a query over a list of ids in chunks whose sizes are powers of two
// (the last id repeated to fill), so that each relation has a handful of
// statement texts, each built once, on first use (the row tables refer to
// each other, so nothing here may touch another table while tables are
// being built).
class InQuery {
 public:
  // `make` gives the statement text around the IN list: prefix and suffix.
  explicit InQuery(std::function<std::pair<std::string, std::string>()> make)
      : make_(std::move(make)) {}

  // Calls fn for the rows found, at most 256 ids per statement, and stops at the first error. With
  // 300 ids it sends 256 and then 44, filled up to 64. No ids means no statement. Ordering in the
  // SQL holds within one chunk only.
  template <class F>
  Status Run(sql::Executor& db, const std::vector<uint64_t>& ids, F&& fn) const {
    constexpr size_t kMax = 256;
    std::vector<sql::Value> args;
    for (size_t start = 0; start < ids.size(); start += kMax) {
      size_t n = std::min(kMax, ids.size() - start);
      size_t bucket = 1;
      while (bucket < n) bucket *= 2;
      args.clear();
      for (size_t i = 0; i < bucket; ++i) {
        // Past the end the last id is repeated: 5 ids fill a bucket of 8 with the fifth id sent
        // four times. Repeats in an IN list do not return a row twice.
        args.push_back(static_cast<int64_t>(ids[start + std::min(i, n - 1)]));
      }
      Status s = db.Select(sql::Sql(Text(bucket)), args, fn);
      if (!s) return s;
    }
    return {};
  }

 private:
  // The reference stays valid after the lock is released, since a std::map does not move its
  // entries and an entry is neither changed nor erased once built.
  const std::string& Text(size_t n) const {
    std::lock_guard lock(mu_);
    // The prefix and suffix are made on first use and not in the constructor, which may run while
    // tables are still being built. make_ runs under the lock and must not come back to this
    // object.
    if (!made_) {
      parts_ = make_();
      made_ = true;
    }
    auto [it, inserted] = cache_.try_emplace(n);
    // For n = 2 the text is the prefix, then (?, ?), then the suffix.
    if (inserted) it->second = parts_.first + "(" + Marks(n) + ")" + parts_.second;
    return it->second;
  }

  std::function<std::pair<std::string, std::string>()> make_;
  mutable std::mutex mu_;
  mutable bool made_ = false;                             // guarded by mu_
  mutable std::pair<std::string, std::string> parts_;     // guarded by mu_
  mutable std::map<size_t, std::string> cache_;           // guarded by mu_
};

// Keeps the order of first appearance: keys 3, 0, 5, 3 give 3, 5. Leaving out 0 means rows without
// a reference cause no query.
template <class Row, class Key>
std::vector<uint64_t> DistinctIds(std::span<Row> rows, Key key) {
  std::vector<uint64_t> ids;
  std::set<uint64_t> seen;
  for (const Row& r : rows) {
    uint64_t id = key(r);
    if (id != 0 && seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// Expects column i of the result to be column i of the table, so the query must begin with the
// table's select list; further columns behind it are ignored. On an error the row is left partly
// filled.
template <class Row>
Status ScanInto(const TableDef<Row>& t, const sql::Row& r, Row& row) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    Status s = t.columns[i].Scan(r, static_cast<int>(i), row);
    if (!s) return s;
  }
  return {};
}

// A loaded list; an empty one stays unset for relations whose JSON key is
// left out when empty, so that it is written the same loaded or not.
template <class T>
void SetLoaded(std::optional<std::vector<T>>& member, const std::vector<T>* found,
               bool omit_empty) {
  if (found) {
    // Copied and not moved, because two rows in the span may have the same id and share one group.
    member = *found;
  } else if (omit_empty) {
    member.reset();
  } else {
    member.emplace();
  }
}

// Child rows whose `fk_column` holds the row's id ("Credentials" of an app).
template <class Row, class Child, class FK>
Relation<Row> HasMany(std::string name, std::optional<std::vector<Child>> Row::*member,
                      std::string fk_column, FK Child::*fk, bool omit_empty = false) {
  // The query is held by shared_ptr because std::function needs a copyable target and the mutex
  // inside InQuery rules out copying.
  auto query = std::make_shared<InQuery>([fk_column] {
    const auto& ct = Table<Child>();
    return std::pair{"SELECT " + ct.select_list + " FROM " + Quote(ct.name) + " WHERE " +
                         Quote(fk_column) + " IN ",
                     ct.alive + " ORDER BY \"id\""};
  });
  Relation<Row> rel{std::move(name), nullptr};
  rel.load = [member, fk, query, omit_empty](sql::Executor& db, std::span<Row> rows) -> Status {
    const auto& ct = Table<Child>();
    auto ids = DistinctIds(rows, [](const Row& r) { return r.id; });
    std::unordered_map<uint64_t, std::vector<Child>> groups;
    // The ids are distinct, so all children of one row arrive within a single chunk, and ordering
    // by id in the SQL leaves each group sorted by id.
    Status s = query->Run(db, ids, [&](const sql::Row& r) -> Status {
      Child child;
      if (Status scanned = ScanInto(ct, r, child); !scanned) return scanned;
      uint64_t key = KeyOf(child.*fk);
      groups[key].push_back(std::move(child));
      return {};
    });
    if (!s) return s;
    for (Row& row : rows) {
      auto it = groups.find(row.id);
      SetLoaded(row.*member, it == groups.end() ? nullptr : &it->second, omit_empty);
    }
    return {};
  };
  return rel;
}

// The row that the row's `fk` refers to ("App" of a credential).
template <class Row, class Parent, class FK>
Relation<Row> BelongsTo(std::string name, std::optional<Parent> Row::*member, FK Row::*fk) {
  auto query = std::make_shared<InQuery>([] {
    const auto& pt = Table<Parent>();
    return std::pair{"SELECT " + pt.select_list + " FROM " + Quote(pt.name) + " WHERE \"id\" IN ",
                     pt.alive};
  });
  Relation<Row> rel{std::move(name), nullptr};
  rel.load = [member, fk, query](sql::Executor& db, std::span<Row> rows) -> Status {
    const auto& pt = Table<Parent>();
    // Rows that share a parent ask for it once, and each gets its own copy below.
    auto ids = DistinctIds(rows, [fk](const Row& r) { return KeyOf(r.*fk); });
    std::unordered_map<uint64_t, Parent> found;
    Status s = query->Run(db, ids, [&](const sql::Row& r) -> Status {
      Parent parent;
      if (Status scanned = ScanInto(pt, r, parent); !scanned) return scanned;
      uint64_t id = parent.id;
      found.emplace(id, std::move(parent));
      return {};
    });
    if (!s) return s;
    for (Row& row : rows) {
      // An unset reference looks up 0, which was never requested. It ends like a parent that is
      // missing or soft deleted: the member is cleared, even if it held a row before.
      auto it = found.find(KeyOf(row.*fk));
      if (it == found.end()) {
        (row.*member).reset();
      } else {
        row.*member = it->second;
      }
    }
    return {};
  };
  return rel;
}

// Rows linked through a link table ("LLMs" of an app through app_llms).
template <class Row, class Other>
Relation<Row> ManyToMany(std::string name, std::optional<std::vector<Other>> Row::*member,
                         std::string link_table, std::string own_column,
                         std::string other_column, bool omit_empty = false) {
  auto query = std::make_shared<InQuery>([link_table, own_column, other_column] {
    const auto& ot = Table<Other>();
    // Spelled out with the t. prefix in place of ot.alive, whose bare column name would be
    // ambiguous if the link table had a deleted_at as well.
    std::string alive = ot.soft_delete ? " AND t.\"deleted_at\" IS NULL" : "";
    return std::pair{"SELECT " + ot.qualified_select_list + ", l." + Quote(own_column) +
                         " FROM " + Quote(ot.name) + " t JOIN " + Quote(link_table) + " l ON l." +
                         Quote(other_column) + " = t.\"id\" WHERE l." + Quote(own_column) +
                         " IN ",
                     alive + " ORDER BY t.\"id\""};
  });
  Relation<Row> rel{std::move(name), nullptr};
  rel.load = [member, query, omit_empty](sql::Executor& db, std::span<Row> rows) -> Status {
    const auto& ot = Table<Other>();
    auto ids = DistinctIds(rows, [](const Row& r) { return r.id; });
    std::unordered_map<uint64_t, std::vector<Other>> groups;
    // The owner's id is selected right behind the columns of Other: with 10 columns at 0 to 9 it
    // is column 10, which ScanInto does not touch.
    const int key_column = static_cast<int>(ot.columns.size());
    Status s = query->Run(db, ids, [&](const sql::Row& r) -> Status {
      Other other;
      if (Status scanned = ScanInto(ot, r, other); !scanned) return scanned;
      // A row linked to two owners comes back once per link and is stored in both groups.
      groups[static_cast<uint64_t>(r.Int64(key_column))].push_back(std::move(other));
      return {};
    });
    if (!s) return s;
    for (Row& row : rows) {
      auto it = groups.find(row.id);
      SetLoaded(row.*member, it == groups.end() ? nullptr : &it->second, omit_empty);
    }
    return {};
  };
  return rel;
}

}  // namespace pontrel::internal::database::build
