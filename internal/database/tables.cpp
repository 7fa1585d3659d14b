/*
 * Declares the relational schema in code: each Table specialisation describes one model's table,
 * with column rules, indexes, foreign keys and the relations that lead to other models. A
 * definition is built inside a function-local static on the first call and handed out by const
 * reference from then on, so every caller shares one object that lives until the program ends.
 * Relations refer to members of other models rather than to their table definitions, so models
 * that point at each other, such as App and LLM, need no build order. AllTables gathers the
 * physical specs of these definitions into one list, and AdvanceSequence realigns a table's id
 * sequence after rows were copied with their ids.
 */
#include <memory>

#include "internal/database/mapper.h"
#include "internal/database/table_build.h"

namespace pontrel::internal::database {
namespace {

using build::BelongsTo;
using build::ColumnRule;
using build::HasMany;
using build::kIndex;
using build::kNotNull;
using build::kPrimaryKey;
using build::kUnique;
using build::MakeTable;
using build::ManyToMany;
using sql::ColumnType;
using sql::ForeignKeySpec;
using sql::IndexSpec;

// For columns that need flags but no default. R and Def leave type and length out of the rule;
// only Typed states them.
ColumnRule R(std::string_view column, unsigned flags) { return {column, flags}; }
// Callers write int64_t{0} rather than 0 because a plain int converts equally well to int64_t and
// to bool, which makes the overloaded call ambiguous.
ColumnRule Def(std::string_view column, int64_t v, unsigned flags = 0) {
  return {column, flags, DefaultValue(v)};
}
ColumnRule Def(std::string_view column, bool v, unsigned flags = 0) {
  return {column, flags, DefaultValue(v)};
}
// Without this overload a string literal would pick the bool one, since a pointer converts to bool
// implicitly, and a default such as "USD" would become true. v must not be null, because
// string_view measures its length.
ColumnRule Def(std::string_view column, const char* v, unsigned flags = 0) {
  return {column, flags, DefaultValue(std::string_view(v))};
}
// The default comes last, so giving one means spelling out length and flags as well, as
// interaction_type does with 0, 0.
ColumnRule Typed(std::string_view column, ColumnType type, int length = 0, unsigned flags = 0,
                 DefaultValue def = {}) {
  return {column, flags, def, type, length};
}
// Only the router chain keeps foreign keys (cascading from its parent). Rows
// that outlive a configuration snapshot (tokens, credentials, budget usage,
// analytics, plugin keys, a pool's LLM) name apps, LLMs and plugins without
// one: an edge deletes and rewrites those parents on every snapshot, and a
// constraint would fail that apply for good once such a row exists.
ForeignKeySpec FK(std::string table, std::string column, std::string ref, bool cascade = false) {
  // The constraint name joins table and column, so FK("model_pools", "router_id", "model_routers",
  // true) yields fk_model_pools_router_id, pointing at model_routers.id with cascade on. The
  // referenced column is fixed to id.
  return {"fk_" + table + "_" + column, column, std::move(ref), "id", cascade};
}
// Column order matters to the database: an index on app_id, created_at also serves lookups by
// app_id alone, but is of little use for created_at alone.
IndexSpec Idx(std::string name, std::vector<std::string> columns, bool unique = false) {
  return {std::move(name), std::move(columns), unique};
}

}  // namespace

// A token string is unique across the whole table, not per app or namespace. The App relation is
// only a way to load the parent; no constraint guarantees that the app row exists.
template <>
const TableDef<APIToken>& Table<APIToken>() {
  // The lambda runs once, and concurrent first callers wait for it, as the language guarantees for
  // local statics. The inner t is non-const so that relations can be appended before the finished
  // definition becomes visible through the const outer t.
  static const auto t = [] {
    auto t = MakeTable<APIToken>(
        "api_tokens",
        {R("token", kNotNull | kUnique), R("name", kNotNull), R("app_id", kNotNull),
         Def("is_active", true), Def("namespace", "")},
        {Idx("idx_token_active", {"is_active"}), Idx("idx_token_namespace", {"namespace"})});
    t->relations.push_back(BelongsTo("App", &APIToken::app, &APIToken::app_id));
    return t;
  }();
  return *t;
}

// An insert that omits the tuning columns gets the database defaults, for example 30 for
// timeout_seconds and 3 for retry_count. The slug is unique over all namespaces, unlike a router's
// slug.
template <>
const TableDef<LLM>& Table<LLM>() {
  static const auto t = [] {
    auto t = MakeTable<LLM>(
        "llms",
        {R("name", kNotNull), R("slug", kNotNull | kUnique), R("vendor", kNotNull),
         Def("max_tokens", int64_t{4096}), Def("timeout_seconds", int64_t{30}),
         Def("retry_count", int64_t{3}), Def("is_active", true), Def("auth_mechanism", "token"),
         Def("namespace", ""), Def("dont_log_bodies", false)},
        {Idx("idx_llm_active", {"is_active"}), Idx("idx_llm_namespace", {"namespace"})});
    // The join table's own-side key comes first, then the far-side key; App lists the same two
    // app_llms columns the other way round. Both are plain strings, so swapping them still
    // compiles but would match LLM ids against app ids.
    t->relations.push_back(ManyToMany("Apps", &LLM::apps, "app_llms", "llm_id", "app_id"));
    t->relations.push_back(
        ManyToMany("Filters", &LLM::filters, "llm_filters", "llm_id", "filter_id"));
    t->relations.push_back(
        ManyToMany("Plugins", &LLM::plugins, "llm_plugins", "llm_id", "plugin_id"));
    // The child's key is given twice, as column text and as a member pointer. The two must name
    // the same column, so a rename has to change both.
    t->relations.push_back(HasMany("Usage", &LLM::usage, "llm_id", &BudgetUsage::llm_id));
    t->relations.push_back(HasMany("Events", &LLM::events, "llm_id", &AnalyticsEvent::llm_id));
    return t;
  }();
  return *t;
}

// App is the hub of the schema: it owns credentials, tokens, budget rows and events through their
// app_id, and reaches LLMs, tools and datasources through join tables that have models of their
// own here.
template <>
const TableDef<App>& Table<App>() {
  static const auto t = [] {
    auto t = MakeTable<App>("apps",
                            {R("name", kNotNull), R("owner_email", kIndex),
                             Def("is_active", true, kIndex), Def("budget_reset_day", int64_t{1}),
                             Def("namespace", "")},
                            {Idx("idx_app_namespace", {"namespace"})});
    t->relations.push_back(
        HasMany("Credentials", &App::credentials, "app_id", &Credential::app_id));
    t->relations.push_back(HasMany("Tokens", &App::tokens, "app_id", &APIToken::app_id));
    t->relations.push_back(ManyToMany("LLMs", &App::llms, "app_llms", "app_id", "llm_id"));
    t->relations.push_back(ManyToMany("Tools", &App::tools, "app_tools", "app_id", "tool_id"));
    t->relations.push_back(ManyToMany("Datasources", &App::datasources, "app_datasources",
                                      "app_id", "datasource_id"));
    t->relations.push_back(
        HasMany("BudgetUsage", &App::budget_usage, "app_id", &BudgetUsage::app_id));
    t->relations.push_back(HasMany("Events", &App::events, "app_id", &AnalyticsEvent::app_id));
    return t;
  }();
  return *t;
}

// key_id is unique over all apps, so a key id alone identifies at most one credential row.
template <>
const TableDef<Credential>& Table<Credential>() {
  static const auto t = [] {
    auto t = MakeTable<Credential>("credentials",
                                   {R("app_id", kNotNull), R("key_id", kNotNull | kUnique),
                                    R("secret_hash", kNotNull), Def("is_active", true)},
                                   {});
    t->relations.push_back(BelongsTo("App", &Credential::app, &Credential::app_id));
    return t;
  }();
  return *t;
}

// Both columns form the primary key, so an app and an LLM can be linked only once. The link
// carries its own is_active, separate from the flags on the two rows it joins.
template <>
const TableDef<AppLLM>& Table<AppLLM>() {
  static const auto t = MakeTable<AppLLM>(
      "app_llms", {R("app_id", kPrimaryKey), R("llm_id", kPrimaryKey), Def("is_active", true)});
  return *t;
}

// The unique index covers model_name and vendor but not namespace, so a model has one price row
// per vendor across all namespaces.
template <>
const TableDef<ModelPrice>& Table<ModelPrice>() {
  static const auto t = MakeTable<ModelPrice>(
      "model_prices",
      {R("model_name", kNotNull), R("vendor", kNotNull), R("cpt", kNotNull), R("cpit", kNotNull),
       Def("cache_write_pt", int64_t{0}), Def("cache_read_pt", int64_t{0}),
       Def("currency", "USD"), Def("namespace", "")},
      {Idx("idx_model_vendor", {"model_name", "vendor"}, true),
       Idx("idx_model_price_namespace", {"namespace"})});
  return *t;
}

// The unique index allows one row per app and exact period. llm_id is outside that key, so a
// second row for the same app and period is rejected even if it names another LLM. Counters
// default to 0, so a fresh row can be added to without null handling.
template <>
const TableDef<BudgetUsage>& Table<BudgetUsage>() {
  static const auto t = [] {
    auto t = MakeTable<BudgetUsage>(
        "budget_usage",
        {R("app_id", kNotNull), R("llm_id", kIndex), R("period_start", kNotNull),
         R("period_end", kNotNull), Def("tokens_used", int64_t{0}),
         Def("requests_count", int64_t{0}), Def("total_cost", int64_t{0}),
         Def("prompt_tokens", int64_t{0}), Def("completion_tokens", int64_t{0})},
        {Idx("idx_budget_app_period", {"app_id", "period_start", "period_end"}, true)});
    t->relations.push_back(BelongsTo("App", &BudgetUsage::app, &BudgetUsage::app_id));
    t->relations.push_back(BelongsTo("LLM", &BudgetUsage::llm, &BudgetUsage::llm_id));
    return t;
  }();
  return *t;
}

// request_id is unique, so storing the same request twice fails on the second insert. The indexes
// name columns such as user_id and time_stamp that have no rule, which shows that the rule list is
// not the full column list.
template <>
const TableDef<AnalyticsEvent>& Table<AnalyticsEvent>() {
  static const auto t = [] {
    auto t = MakeTable<AnalyticsEvent>(
        "analytics_events",
        {R("request_id", kNotNull | kUnique), R("app_id", kNotNull),
         Typed("interaction_type", ColumnType::kText, 0, 0, DefaultValue(std::string_view("proxy"))),
         Def("currency", "USD"), Def("failover_attempt", int64_t{0})},
        {Idx("idx_analytics_app", {"app_id", "created_at"}),
         Idx("idx_analytics_user", {"user_id"}),
         Idx("idx_analytics_failover_from", {"failover_from_llm_id"}),
         Idx("idx_analytics_timestamp", {"time_stamp"})});
    t->relations.push_back(BelongsTo("App", &AnalyticsEvent::app, &AnalyticsEvent::app_id));
    t->relations.push_back(BelongsTo("LLM", &AnalyticsEvent::llm, &AnalyticsEvent::llm_id));
    t->relations.push_back(
        BelongsTo("Credential", &AnalyticsEvent::credential, &AnalyticsEvent::credential_id));
    return t;
  }();
  return *t;
}

// order_index and is_active exist both here and on the llm_filters link, so a change to one of
// them does not alter the other.
template <>
const TableDef<Filter>& Table<Filter>() {
  static const auto t = [] {
    auto t = MakeTable<Filter>("filters",
                               {R("name", kNotNull), R("script", kNotNull),
                                Def("response_filter", false), Def("is_active", true),
                                Def("order_index", int64_t{0}), Def("namespace", "")},
                               {Idx("idx_filter_namespace", {"namespace"})});
    t->relations.push_back(ManyToMany("llms", &Filter::llms, "llm_filters", "filter_id", "llm_id", true));
    return t;
  }();
  return *t;
}

// The pair of keys lets a filter be attached to an LLM once, with an order_index per attachment;
// one filter can thus hold position 0 for one LLM and 2 for another.
template <>
const TableDef<LLMFilter>& Table<LLMFilter>() {
  static const auto t = MakeTable<LLMFilter>(
      "llm_filters", {R("llm_id", kPrimaryKey), R("filter_id", kPrimaryKey),
                      Def("is_active", true), Def("order_index", int64_t{0})});
  return *t;
}

// Columns with a fixed width use Typed; a longer value, such as a command of 501 characters, does
// not fit its varchar and makes the insert fail on PostgreSQL.
template <>
const TableDef<Plugin>& Table<Plugin>() {
  static const auto t = [] {
    auto t = MakeTable<Plugin>(
        "plugins",
        {R("name", kNotNull), Typed("command", ColumnType::kVarchar, 500, kNotNull),
         Typed("checksum", ColumnType::kVarchar, 255),
         Typed("hook_type", ColumnType::kVarchar, 50, kNotNull),
         Def("hook_types_customized", false), Def("namespace", "")},
        {Idx("idx_plugins_hook_type", {"hook_type"}), Idx("idx_plugins_is_active", {"is_active"}),
         Idx("idx_plugin_namespace", {"namespace"})});
    t->relations.push_back(ManyToMany("llms", &Plugin::llms, "llm_plugins", "plugin_id", "llm_id", true));
    return t;
  }();
  return *t;
}

// As with filters, position and activity belong to the link, so the same plugin can run at
// different places for different LLMs.
template <>
const TableDef<LLMPlugin>& Table<LLMPlugin>() {
  static const auto t = MakeTable<LLMPlugin>(
      "llm_plugins",
      {R("llm_id", kPrimaryKey), R("plugin_id", kPrimaryKey), Def("order_index", int64_t{0}),
       Def("is_active", true)},
      {Idx("idx_llm_plugins_llm_id", {"llm_id"}), Idx("idx_llm_plugins_order", {"order_index"})});
  return *t;
}

// key is unique by itself, not together with plugin_id, so two plugins cannot both store a row
// under the same key text.
template <>
const TableDef<PluginKV>& Table<PluginKV>() {
  static const auto t = [] {
    auto t = MakeTable<PluginKV>(
        "plugin_kv",
        {R("key", kNotNull | kUnique), R("value", kNotNull), R("plugin_id", kNotNull | kIndex)},
        {Idx("idx_plugin_kv_expire_at", {"expire_at"})});
    t->relations.push_back(BelongsTo("Plugin", &PluginKV::plugin, &PluginKV::plugin_id));
    return t;
  }();
  return *t;
}

// One row per edge_id. Here namespace is also not null, unlike the namespace columns of the other
// tables: the default only fills an omitted value, while kNotNull also rejects an explicit NULL.
template <>
const TableDef<EdgeInstance>& Table<EdgeInstance>() {
  static const auto t = MakeTable<EdgeInstance>(
      "edge_instances",
      {R("edge_id", kNotNull | kUnique), Def("namespace", "", kNotNull),
       Typed("version", ColumnType::kVarchar, 100), Typed("build_hash", ColumnType::kVarchar, 64),
       Typed("status", ColumnType::kVarchar, 50, 0, DefaultValue(std::string_view("registered"))),
       Typed("session_id", ColumnType::kVarchar, 255)},
      {Idx("idx_edge_namespace", {"namespace", "status"}),
       Idx("idx_edge_heartbeat", {"last_heartbeat"})});
  return *t;
}

// A payload starts with sent false, and the index on sent supports finding rows by that state.
// plugin_id has neither a relation nor a constraint, so a row can outlast its plugin.
template <>
const TableDef<ControlPayload>& Table<ControlPayload>() {
  static const auto t = MakeTable<ControlPayload>(
      "control_payloads",
      {R("plugin_id", kNotNull), R("payload", kNotNull),
       Typed("correlation_id", ColumnType::kVarchar, 255), Def("sent", false)},
      {Idx("idx_control_payload_plugin", {"plugin_id"}),
       Idx("idx_control_payload_correlation", {"correlation_id"}),
       Idx("idx_control_payload_sent", {"sent"}),
       Idx("idx_control_payload_created", {"created_at"})});
  return *t;
}

// The unique topic gives one counter row per topic, starting at 0 unless the insert sets it.
template <>
const TableDef<SyncState>& Table<SyncState>() {
  static const auto t = MakeTable<SyncState>(
      "sync_states", {R("topic", kNotNull | kUnique), Def("sequence_number", int64_t{0})});
  return *t;
}

// Slugs are unique per namespace, so "chat" may exist in both "a" and "b" but not twice in "a".
// is_active defaults to false, so a router inserted without the flag starts switched off, unlike
// an LLM or app.
template <>
const TableDef<ModelRouter>& Table<ModelRouter>() {
  static const auto t = [] {
    auto t = MakeTable<ModelRouter>(
        "model_routers",
        {R("name", kNotNull), R("slug", kNotNull), Def("api_compat", "openai"),
         Def("is_active", false), Def("namespace", "")},
        {Idx("idx_router_slug_namespace", {"slug", "namespace"}, true),
         Idx("idx_router_active", {"is_active"}), Idx("idx_router_namespace", {"namespace"})});
    t->relations.push_back(HasMany("pools", &ModelRouter::pools, "router_id", &ModelPool::router_id));
    return t;
  }();
  return *t;
}

// Deleting a router deletes its pools, and the same rule carries on through pool_vendors to
// model_mappings. PostgreSQL does not index a referencing column itself, so without
// idx_pool_router each such delete would scan the table.
template <>
const TableDef<ModelPool>& Table<ModelPool>() {
  static const auto t = [] {
    auto t = MakeTable<ModelPool>(
        "model_pools",
        {R("router_id", kNotNull), R("name", kNotNull), R("model_pattern", kNotNull),
         Def("selection_algorithm", "round_robin"), Def("priority", int64_t{0})},
        {Idx("idx_pool_router", {"router_id"})},
        {FK("model_pools", "router_id", "model_routers", true)});
    t->relations.push_back(HasMany("vendors", &ModelPool::vendors, "pool_id", &PoolVendor::pool_id));
    return t;
  }();
  return *t;
}

// The two parents differ: pool_id is a cascading constraint, whereas llm_id is a bare reference,
// so code that loads the llm relation must cope with a missing LLM.
template <>
const TableDef<PoolVendor>& Table<PoolVendor>() {
  static const auto t = [] {
    auto t = MakeTable<PoolVendor>(
        "pool_vendors",
        {R("pool_id", kNotNull), R("llm_id", kNotNull), R("llm_slug", kNotNull),
         Def("weight", int64_t{1}), Def("is_active", true)},
        {Idx("idx_vendor_pool", {"pool_id"}), Idx("idx_vendor_llm", {"llm_id"})},
        {FK("pool_vendors", "pool_id", "model_pools", true)});
    t->relations.push_back(BelongsTo("llm", &PoolVendor::llm, &PoolVendor::llm_id));
    t->relations.push_back(
        HasMany("mappings", &PoolVendor::mappings, "vendor_id", &ModelMapping::vendor_id));
    return t;
  }();
  return *t;
}

// The last link of the cascade: these rows go with their vendor and, through it, with the pool and
// router.
template <>
const TableDef<ModelMapping>& Table<ModelMapping>() {
  static const auto t = MakeTable<ModelMapping>(
      "model_mappings",
      {R("vendor_id", kNotNull), R("source_model", kNotNull), R("target_model", kNotNull)},
      {Idx("idx_mapping_vendor", {"vendor_id"})},
      {FK("model_mappings", "vendor_id", "pool_vendors", true)});
  return *t;
}

// The activity flag is called active here and on Datasource, not is_active, so a condition written
// for LLMs or apps does not carry over.
template <>
const TableDef<Tool>& Table<Tool>() {
  static const auto t = [] {
    auto t = MakeTable<Tool>("tools",
                             {R("name", kNotNull), R("slug", kNotNull | kUnique),
                              Def("active", true), Def("namespace", "")},
                             {Idx("idx_tool_namespace", {"namespace"})});
    t->relations.push_back(
        ManyToMany("filters", &Tool::filters, "tool_filters", "tool_id", "filter_id", true));
    t->relations.push_back(ManyToMany("apps", &Tool::apps, "app_tools", "tool_id", "app_id", true));
    return t;
  }();
  return *t;
}

template <>
const TableDef<Datasource>& Table<Datasource>() {
  static const auto t = [] {
    auto t = MakeTable<Datasource>(
        "datasources", {R("name", kNotNull), Def("active", true), Def("namespace", "")},
        {Idx("idx_ds_namespace", {"namespace"})});
    t->relations.push_back(
        ManyToMany("apps", &Datasource::apps, "app_datasources", "datasource_id", "app_id", true));
    return t;
  }();
  return *t;
}

// client_id is the unique text id that access_tokens also stores. No relation or constraint ties
// the two tables, so keep both columns the same width, now 255.
template <>
const TableDef<OAuthClientEdge>& Table<OAuthClientEdge>() {
  static const auto t = MakeTable<OAuthClientEdge>(
      "oauth_clients",
      {Typed("client_id", ColumnType::kVarchar, 255, kNotNull | kUnique),
       Typed("client_secret", ColumnType::kVarchar, 255, kNotNull),
       Typed("client_name", ColumnType::kVarchar, 255, kNotNull), R("user_id", kIndex),
       Typed("scope", ColumnType::kVarchar, 255)});
  return *t;
}

// Only token_hash is unique; client_id, user_id and app_id may repeat, so one client can hold many
// tokens. expires_at has no default, so each insert must supply it.
template <>
const TableDef<AccessTokenEdge>& Table<AccessTokenEdge>() {
  static const auto t = MakeTable<AccessTokenEdge>(
      "access_tokens",
      {Typed("token_hash", ColumnType::kVarchar, 64, kNotNull | kUnique),
       Typed("token_encrypted", ColumnType::kVarchar, 255, kNotNull),
       Typed("client_id", ColumnType::kVarchar, 255, kNotNull), R("user_id", kNotNull),
       R("app_id", kIndex), Typed("scope", ColumnType::kVarchar, 255), R("expires_at", kNotNull)});
  return *t;
}

template <>
const TableDef<AppTool>& Table<AppTool>() {
  static const auto t =
      MakeTable<AppTool>("app_tools", {R("app_id", kPrimaryKey), R("tool_id", kPrimaryKey)});
  return *t;
}

template <>
const TableDef<AppDatasource>& Table<AppDatasource>() {
  static const auto t = MakeTable<AppDatasource>(
      "app_datasources", {R("app_id", kPrimaryKey), R("datasource_id", kPrimaryKey)});
  return *t;
}

template <>
const TableDef<ToolFilter>& Table<ToolFilter>() {
  static const auto t =
      MakeTable<ToolFilter>("tool_filters", {R("tool_id", kPrimaryKey), R("filter_id", kPrimaryKey)});
  return *t;
}

// A new model must be added here by hand, as nothing registers itself. The first call builds every
// definition; the stored pointers stay valid because those definitions are statics. Keep routers,
// pools, vendors and mappings in this order, so that walking the list meets a foreign key's parent
// before its child.
std::span<const sql::TableSpec* const> AllTables() {
  static const sql::TableSpec* const kTables[] = {
      &Table<APIToken>().spec,       &Table<LLM>().spec,           &Table<App>().spec,
      &Table<Credential>().spec,     &Table<AppLLM>().spec,        &Table<ModelPrice>().spec,
      &Table<BudgetUsage>().spec,    &Table<AnalyticsEvent>().spec, &Table<Filter>().spec,
      &Table<LLMFilter>().spec,      &Table<Plugin>().spec,        &Table<LLMPlugin>().spec,
      &Table<PluginKV>().spec,       &Table<EdgeInstance>().spec,  &Table<ControlPayload>().spec,
      &Table<SyncState>().spec,      &Table<ModelRouter>().spec,   &Table<ModelPool>().spec,
      &Table<PoolVendor>().spec,     &Table<ModelMapping>().spec,  &Table<Tool>().spec,
      &Table<Datasource>().spec,     &Table<OAuthClientEdge>().spec,
      &Table<AccessTokenEdge>().spec, &Table<AppTool>().spec,      &Table<AppDatasource>().spec,
      &Table<ToolFilter>().spec,
  };
  return kTables;
}

namespace detail {

// Rows inserted with explicit ids do not move the sequence, so a later insert could draw an id
// already taken. If the highest id in apps is 42, setval makes the next one 43. On an empty table
// MAX is NULL, and setval then changes nothing. The double quotes inside the first argument keep
// the table name's case, because PostgreSQL parses it as an identifier; the column argument is
// taken literally and needs none.
Status AdvanceSequence(sql::Executor& db, const std::string& table, std::source_location where) {
  // Built per call, but only on the rare path of rows copied with their ids;
  // the table name comes from the schema, never from input.
  std::string statement = "SELECT setval(pg_get_serial_sequence('\"" + table +
                          "\"', 'id'), (SELECT MAX(\"id\") FROM \"" + table + "\"))";
  // setval is a SELECT and returns a row, which the callback ignores; only the query's status
  // matters. The caller's source location goes along with the statement.
  Status s = db.Query(sql::Sql(statement, where), [](const sql::Row&) -> Status { return {}; });
  return s;
}

}  // namespace detail
}  // namespace pontrel::internal::database
