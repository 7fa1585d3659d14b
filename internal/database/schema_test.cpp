// Rows below name only the fields each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <set>

#include "internal/database/mapper.h"
#include "internal/database/test_db.h"

namespace pontrel::internal::database {
namespace {

using testing::BackendTest;
namespace sql = platform::sql;

// Runs a query with exactly one bound argument and collects its first column. The set makes the
// result independent of row order. A failed query is reported but does not stop the test, so the
// caller still compares whatever was gathered.
std::set<std::string> Names(sql::Executor& db, const std::string& query, const std::string& arg) {
  std::set<std::string> names;
  EXPECT_TRUE(db.Query(
      query,
      [&](const sql::Row& r) -> Status {
        names.emplace(r.Text(0));
        return {};
      },
      arg));
  return names;
}

// Leaves out the indexes the engines create themselves, SQLite's "sqlite_" ones and the "_pkey"
// ones of PostgreSQL, so that one list of expected names fits both backends.
std::set<std::string> Indexes(sql::Executor& db, const std::string& table) {
  return Names(db,
               db.dialect() == sql::Dialect::kSqlite
                   ? "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND "
                     "name NOT LIKE 'sqlite_%'"
                   : "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND "
                     "tablename = ? AND indexname NOT LIKE '%_pkey'",
               table);
}

// Adds nothing to the base, which supplies db_ and pg(); the separate name is what the
// instantiation below binds to the backends.
class Schema : public BackendTest {};

TEST_P(Schema, MigrationCreatesEveryTableAndNamedIndex) {
  // Both queries end in a condition on a placeholder because Names binds one argument to whatever
  // it runs.
  std::set<std::string> tables =
      Names(*db_,
            pg() ? "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                   "current_schema() AND table_name <> ?"
                 : "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                   "'sqlite_%' AND name <> ?",
            "");
  // Together with the 27 distinct names below, the count makes this an exact match: an additional
  // table fails here, a missing or renamed one in the loop. A new table needs both places changed.
  EXPECT_EQ(tables.size(), 27u);
  for (const char* t : {"api_tokens", "llms", "apps", "credentials", "app_llms", "model_prices",
                        "budget_usage", "analytics_events", "filters", "llm_filters", "plugins",
                        "llm_plugins", "plugin_kv", "edge_instances", "control_payloads",
                        "sync_states", "model_routers", "model_pools", "pool_vendors",
                        "model_mappings", "tools", "datasources", "oauth_clients",
                        "access_tokens", "app_tools", "app_datasources", "tool_filters"}) {
    EXPECT_TRUE(tables.count(t)) << t;
  }
  struct Case {
    std::string table;
    std::set<std::string> want;
  };
  // Two naming patterns meet here. MakeTable derives idx_<table>_<column> from column flags and
  // soft deletion, as in idx_llms_deleted_at, while a name such as idx_llm_active does not follow
  // that pattern and has to be given as an explicit index.
  const Case cases[] = {
      {"llms", {"idx_llms_deleted_at", "idx_llms_slug", "idx_llm_active", "idx_llm_namespace"}},
      {"api_tokens",
       {"idx_api_tokens_deleted_at", "idx_api_tokens_token", "idx_token_active",
        "idx_token_namespace"}},
      {"budget_usage", {"idx_budget_usage_llm_id", "idx_budget_app_period"}},
      {"analytics_events",
       {"idx_analytics_events_request_id", "idx_analytics_app", "idx_analytics_user",
        "idx_analytics_failover_from", "idx_analytics_timestamp"}},
      {"edge_instances", {"idx_edge_instances_edge_id", "idx_edge_namespace", "idx_edge_heartbeat"}},
      {"model_routers",
       {"idx_model_routers_deleted_at", "idx_router_slug_namespace", "idx_router_active",
        "idx_router_namespace"}},
      {"llm_plugins", {"idx_llm_plugins_llm_id", "idx_llm_plugins_order"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Whole sets are compared, so an index too many fails just like one that is missing.
    EXPECT_EQ(Indexes(*db_, c.table), c.want);
  }
}

TEST_P(Schema, SecondMigrationKeepsRowsAndAddsMissingColumns) {
  App app{.name = "kept"};
  ASSERT_TRUE(Insert(*db_, app));
  // An older schema without one column: migration adds it back.
  if (!pg()) {
    // SQLite refuses to drop a column that an index still uses, so the index has to go first.
    // PostgreSQL drops the index along with the column.
    ASSERT_TRUE(db_->Exec(sql::Once("DROP INDEX idx_tool_namespace")));
  }
  ASSERT_TRUE(db_->Exec(sql::Once("ALTER TABLE tools DROP COLUMN namespace")));
  // The first run has to repair the table and the second has to succeed on a schema that is
  // already complete.
  Status again = Migrate(*db_);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(Migrate(*db_));
  auto read = Get<App>(*db_, app.id);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->name, "kept");
  // Writing and reading back a namespace shows that the column exists again and is usable, not
  // merely that the migration reported success.
  Tool tool{.name = "t", .slug = "t", .namespace_ = "ns"};
  ASSERT_TRUE(Insert(*db_, tool));
  EXPECT_EQ(Get<Tool>(*db_, tool.id)->namespace_, "ns");
}

TEST_P(Schema, InsertAppliesColumnDefaultsToZeroValuesOnly) {
  // False is the zero value of bool and cannot be told from a field left unset, so the column
  // default replaces it on insert.
  App app{.name = "a", .is_active = false};
  ASSERT_TRUE(Insert(*db_, app));
  LLM llm{.name = "l", .slug = "l", .vendor = "openai"};
  ASSERT_TRUE(Insert(*db_, llm));
  Plugin plugin{.name = "p", .command = "/bin/p", .hook_type = "pre_auth", .is_active = false};
  ASSERT_TRUE(Insert(*db_, plugin));
  ModelRouter router{.name = "r", .slug = "r", .is_active = false};
  ASSERT_TRUE(Insert(*db_, router));
  App copy{.name = "copy", .is_active = false};
  // keep_zero names the columns whose zero is meant. Defaults still apply to the other columns,
  // but this copy is stored inactive.
  ASSERT_TRUE(Insert(*db_, copy, InsertOptions{.apply_defaults = true, .keep_zero = {"is_active"}}));

  struct Case {
    std::string name;
    bool got, want;
  };
  // The same false gives different results by column: the app has a default of true, the plugin
  // has none and the router comes out inactive. The last case reads the local record and not the
  // database, so Insert must also write the applied default back into its argument.
  const Case cases[] = {
      {"app stored active", Get<App>(*db_, app.id)->is_active, true},
      {"plugin has no default", Get<Plugin>(*db_, plugin.id)->is_active, false},
      {"router defaults to inactive", Get<ModelRouter>(*db_, router.id)->is_active, false},
      {"copy keeps false", Get<App>(*db_, copy.id)->is_active, false},
      {"inserted record takes the stored value", app.is_active, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // The insert set only name, slug and vendor, so 4096, 30, 3, "token" and the active flag can
  // come from nowhere but the column defaults.
  auto stored = Get<LLM>(*db_, llm.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->max_tokens, 4096);
  EXPECT_EQ(stored->timeout_seconds, 30);
  EXPECT_EQ(stored->retry_count, 3);
  EXPECT_EQ(stored->auth_mechanism, "token");
  EXPECT_TRUE(stored->is_active);
  EXPECT_NE(stored->created_at, Time{});
  // Insert stamps the record it was given, and the stored time must equal that stamp exactly. This
  // would fail if the stamp were finer than what the column can hold.
  EXPECT_EQ(stored->created_at, llm.created_at);
  EXPECT_EQ(Get<ModelRouter>(*db_, router.id)->api_compat, "openai");

  // A save writes zeros as given.
  stored->is_active = false;
  // An insert would have turned these two zeros into true and 4096; an update must not, or a limit
  // could never be set back to zero.
  stored->max_tokens = 0;
  ASSERT_TRUE(Save(*db_, *stored));
  auto saved = Get<LLM>(*db_, llm.id);
  EXPECT_FALSE(saved->is_active);
  EXPECT_EQ(saved->max_tokens, 0);
  // Equality is allowed because the insert and the save may fall on the same clock reading.
  EXPECT_GE(saved->updated_at, saved->created_at);
}

TEST_P(Schema, SoftDeletedRowsAreHiddenButKeepTheirUniqueKeys) {
  LLM llm{.name = "l", .slug = "gpt", .vendor = "openai"};
  ASSERT_TRUE(Insert(*db_, llm));
  // LLM is a table with soft deletion, so this sets deleted_at and leaves the row in place.
  ASSERT_TRUE(Delete<LLM>(*db_, llm.id));
  auto gone = Get<LLM>(*db_, llm.id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().message(), "record not found");
  EXPECT_EQ(*Count(*db_, CountSql<LLM>("")), 0);
  int64_t raw = 0;
  // Plain SQL goes around the filter on deleted_at that Get and Count apply, and so shows that the
  // row is still there.
  ASSERT_TRUE(db_->Query("SELECT count(*) FROM llms WHERE deleted_at IS NOT NULL",
                         [&](const sql::Row& r) -> Status {
                           raw = r.Int64(0);
                           return {};
                         }));
  EXPECT_EQ(raw, 1);
  // The unique index on slug covers deleted rows too, so "gpt" stays taken and the insert fails
  // with kAlreadyExists.
  LLM again{.name = "l2", .slug = "gpt", .vendor = "openai"};
  Status dup = Insert(*db_, again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::kAlreadyExists);
  // Saving a deleted row does not bring it back through the update.
  LLM stale = llm;
  // Delete was given only the id, so this copy still has deleted_at unset, and writing it would
  // clear the column. The update carries the condition that deleted_at is NULL, matches no row,
  // and Save reports that as a failure.
  stale.name = "changed";
  EXPECT_FALSE(Save(*db_, stale));
}

TEST_P(Schema, UniqueRulesHold) {
  App app{.name = "a"};
  ASSERT_TRUE(Insert(*db_, app));
  Time start = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1};
  Time end = std::chrono::sys_days{std::chrono::year{2027} / 1 / 1};
  Plugin p1{.name = "p1", .command = "c", .hook_type = "h"};
  Plugin p2{.name = "p2", .command = "c", .hook_type = "h"};
  ASSERT_TRUE(Insert(*db_, p1));
  ASSERT_TRUE(Insert(*db_, p2));

  BudgetUsage u1{.app_id = app.id, .period_start = start, .period_end = end};
  // Copied before u1 is inserted, so u2 carries no id of its own and the collision comes from the
  // app and period, not from the primary key.
  BudgetUsage u2 = u1;
  // The three routers separate the two halves of the rule: r2 differs from r1 only in namespace
  // and is accepted, r3 repeats both slug and namespace and is refused.
  ModelRouter r1{.name = "r", .slug = "same", .namespace_ = "a"};
  ModelRouter r2{.name = "r", .slug = "same", .namespace_ = "b"};
  ModelRouter r3{.name = "r", .slug = "same", .namespace_ = "a"};
  PluginKV k1{.key = "k", .value = {1}, .plugin_id = p1.id};
  // The owner differs and the key is the same, so the refusal below shows that plugin_id is not
  // part of the unique key.
  PluginKV k2{.key = "k", .value = {2}, .plugin_id = p2.id};

  EXPECT_TRUE(Insert(*db_, u1));
  EXPECT_FALSE(Insert(*db_, u2)) << "second usage row for the same app and period";
  EXPECT_TRUE(Insert(*db_, r1));
  EXPECT_TRUE(Insert(*db_, r2)) << "same slug, other namespace";
  EXPECT_FALSE(Insert(*db_, r3)) << "same slug, same namespace";
  EXPECT_TRUE(Insert(*db_, k1));
  EXPECT_FALSE(Insert(*db_, k2)) << "a key belongs to one plugin";
}

TEST_P(Schema, ForeignKeysAreEnforcedOnBothBackends) {
  // Rows that outlive a configuration snapshot name their app without a
  // foreign key: an edge deletes and rewrites apps on every snapshot.
  Credential orphan{.app_id = 12345, .key_id = "k", .secret_hash = "s"};
  EXPECT_TRUE(Insert(*db_, orphan));

  App app{.name = "a"};
  ASSERT_TRUE(Insert(*db_, app));
  // A chat event with LLM id 0 names no LLM: stored as NULL, not refused.
  AnalyticsEvent event{.request_id = "r1", .app_id = app.id, .llm_id = 0, .credential_id = 0};
  Status stored = Insert(*db_, event);
  ASSERT_TRUE(stored) << stored.error().message();
  auto read = Get<AnalyticsEvent>(*db_, event.id);
  ASSERT_TRUE(read);
  // Field<std::optional<uint64_t>> binds 0 as NULL, and NULL reads back as an unset optional, so a
  // 0 written here does not come back as 0.
  EXPECT_FALSE(read->llm_id.has_value());
  EXPECT_EQ(read->interaction_type, "proxy");
  EXPECT_EQ(read->currency, "USD");

  // Removing a router for good removes its pools, their vendors and mappings;
  // a soft delete removes nothing.
  LLM llm{.name = "l", .slug = "l", .vendor = "v"};
  ASSERT_TRUE(Insert(*db_, llm));
  ModelRouter router{.name = "r", .slug = "r"};
  ASSERT_TRUE(Insert(*db_, router));
  ModelPool pool{.router_id = router.id, .name = "p", .model_pattern = "*"};
  ASSERT_TRUE(Insert(*db_, pool));
  PoolVendor vendor{.pool_id = pool.id, .llm_id = llm.id, .llm_slug = "l"};
  ASSERT_TRUE(Insert(*db_, vendor));
  ModelMapping mapping{.vendor_id = vendor.id, .source_model = "a", .target_model = "b"};
  ASSERT_TRUE(Insert(*db_, mapping));
  // Neither value was set above; Insert has put the column defaults into the local records.
  EXPECT_EQ(vendor.weight, 1);
  EXPECT_EQ(pool.selection_algorithm, "round_robin");

  // A soft delete is an UPDATE, so no foreign key action fires and the pool can still be read.
  ASSERT_TRUE(Delete<ModelRouter>(*db_, router.id));
  EXPECT_TRUE(Get<ModelPool>(*db_, pool.id));
  // The router is already soft deleted, but the hard delete selects by id alone and still finds
  // it. The real DELETE then cascades through three levels: pools, their vendors, and the mappings
  // of those vendors.
  ASSERT_TRUE(HardDelete<ModelRouter>(*db_, router.id));
  EXPECT_FALSE(Get<ModelPool>(*db_, pool.id));
  EXPECT_FALSE(Get<PoolVendor>(*db_, vendor.id));
  EXPECT_FALSE(Get<ModelMapping>(*db_, mapping.id));
}

TEST_P(Schema, ValuesRoundTrip) {
  Plugin plugin{.name = "p", .command = "c", .hook_type = "h"};
  ASSERT_TRUE(Insert(*db_, plugin));
  // The 7 microseconds would be lost if a backend or the conversion kept only milliseconds.
  Time expiry = std::chrono::sys_days{std::chrono::year{2030} / 5 / 6} + std::chrono::microseconds(7);
  // The bytes are picked to break text handling: 0 would end a C string, 255 is not valid UTF-8,
  // 39 is a single quote and 10 a line feed.
  PluginKV kv{.key = "bin", .value = {0, 255, 39, 0, 10}, .plugin_id = plugin.id, .expire_at = expiry};
  ASSERT_TRUE(Insert(*db_, kv));
  auto read = Get<PluginKV>(*db_, kv.id);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->value, kv.value);
  EXPECT_EQ(read->expire_at, expiry);
  ASSERT_TRUE(Preload(*db_, *read, {"Plugin"}));
  ASSERT_TRUE(read->plugin.has_value());
  EXPECT_EQ(read->plugin->name, "p");

  LLM llm{.name = "l", .slug = "s", .vendor = "v", .monthly_budget = 12.75,
          .metadata = {R"({"a":[1,2],"b":"x"})"}};
  ASSERT_TRUE(Insert(*db_, llm));
  auto l = Get<LLM>(*db_, llm.id);
  ASSERT_TRUE(l);
  // 12.75 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(l->monthly_budget, 12.75);
  EXPECT_FALSE(l->metadata.empty());
  EXPECT_TRUE(l->failover.empty()) << "an unset JSON column stays NULL";
  EXPECT_FALSE(l->deleted_at.has_value());

  // Rows copied with their own ids keep them, and later inserts still get
  // fresh ids.
  App copied{.id = 500, .name = "copied"};
  // A given id is stored as it is. In PostgreSQL an explicit id does not advance the sequence
  // behind the column, so something has to move it past 500, or the next insert could take a lower
  // number.
  ASSERT_TRUE(Insert(*db_, copied));
  App fresh{.name = "fresh"};
  ASSERT_TRUE(Insert(*db_, fresh));
  EXPECT_EQ(copied.id, 500u);
  EXPECT_GT(fresh.id, 500u);
}

TEST_P(Schema, PreloadsFollowLinksAndSkipDeletedRows) {
  Tool linked{.name = "t1", .slug = "t1"};
  Tool bare{.name = "t2", .slug = "t2"};
  ASSERT_TRUE(Insert(*db_, linked));
  ASSERT_TRUE(Insert(*db_, bare));
  Filter kept{.name = "kept", .script = "s"};
  Filter gone{.name = "gone", .script = "s"};
  ASSERT_TRUE(Insert(*db_, kept));
  ASSERT_TRUE(Insert(*db_, gone));
  // Both links are written while both filters exist. The soft delete below leaves its link row
  // behind, so the preload itself has to drop the deleted filter.
  for (uint64_t f : {kept.id, gone.id}) {
    ToolFilter link{.tool_id = linked.id, .filter_id = f};
    ASSERT_TRUE(Insert(*db_, link));
  }
  ASSERT_TRUE(Delete<Filter>(*db_, gone.id));

  std::vector<Tool> tools = {linked, bare};
  // Both tools are filled by one call, and the results have to be matched back to the right
  // element by id.
  ASSERT_TRUE(Preload(*db_, std::span<Tool>(tools), {"filters", "apps"}));
  ASSERT_TRUE(tools[0].filters.has_value());
  ASSERT_EQ(tools[0].filters->size(), 1u);
  EXPECT_EQ((*tools[0].filters)[0].name, "kept");
  EXPECT_FALSE(tools[1].filters.has_value()) << "an empty omitempty relation stays unset";
  EXPECT_FALSE(tools[0].apps.has_value());

  LLM llm{.name = "l", .slug = "l", .vendor = "v"};
  ASSERT_TRUE(Insert(*db_, llm));
  ModelRouter router{.name = "r", .slug = "r"};
  ASSERT_TRUE(Insert(*db_, router));
  ModelPool pool{.router_id = router.id, .name = "p", .model_pattern = "*"};
  ASSERT_TRUE(Insert(*db_, pool));
  PoolVendor vendor{.pool_id = pool.id, .llm_id = llm.id, .llm_slug = "l"};
  ASSERT_TRUE(Insert(*db_, vendor));
  auto r = Get<ModelRouter>(*db_, router.id);
  ASSERT_TRUE(r);
  // Relations are loaded one level per call: pools, then the vendors of those pools, then their
  // LLM and mappings. The references pools and vendors point into r, so each later call extends
  // the same tree in place.
  ASSERT_TRUE(Preload(*db_, *r, {"pools"}));
  ASSERT_EQ(r->pools->size(), 1u);
  auto& pools = *r->pools;
  ASSERT_TRUE(Preload(*db_, std::span<ModelPool>(pools), {"vendors"}));
  ASSERT_EQ(pools[0].vendors->size(), 1u);
  auto& vendors = *pools[0].vendors;
  ASSERT_TRUE(Preload(*db_, std::span<PoolVendor>(vendors), {"llm", "mappings"}));
  ASSERT_TRUE(vendors[0].llm.has_value());
  EXPECT_EQ(vendors[0].llm->slug, "l");
  // Unlike the filters of a tool, this relation becomes an empty list when nothing is found, which
  // shows that it was loaded.
  EXPECT_TRUE(vendors[0].mappings.has_value() && vendors[0].mappings->empty());

  // A relation name the table does not know is an error and is not skipped.
  Status unknown = Preload(*db_, *r, {"Nothing"});
  EXPECT_FALSE(unknown);
}

// Runs each Schema test once per backend; the string is the test parameter.
INSTANTIATE_TEST_SUITE_P(Database, Schema, ::testing::Values("sqlite", "postgres"),
                         testing::BackendName);

TEST(PluginScopes, ParsesTheStoredList) {
  struct Case {
    std::string stored;
    std::vector<std::string> want;
    bool has_kv;
  };
  // Empty text, invalid JSON, an object and an empty array all give an empty list, with no error
  // raised. Scopes are compared with case, so "KV" is listed but does not grant "kv".
  const Case cases[] = {
      {"", {}, false},
      {"not json", {}, false},
      {"{\"kv\":1}", {}, false},
      {"[]", {}, false},
      {"[\"kv\",\"llms\"]", {"kv", "llms"}, true},
      {"[\"KV\"]", {"KV"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Plugin p{.service_scopes = {c.stored}};
    EXPECT_EQ(p.GetServiceScopes(), c.want);
    EXPECT_EQ(p.HasServiceAccess(), !c.want.empty());
    EXPECT_EQ(p.HasServiceScope("kv"), c.has_kv);
  }
}

// The limit itself still counts as valid: at the instant the entry lives, one second later it has
// expired. Without expire_at it does not expire.
TEST(PluginKVExpiry, ExpiresStrictlyAfterTheInstant) {
  Time now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  PluginKV never{};
  PluginKV at_now{.expire_at = now};
  EXPECT_FALSE(never.IsExpired(now));
  EXPECT_FALSE(at_now.IsExpired(now));
  EXPECT_TRUE(at_now.IsExpired(now + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace pontrel::internal::database
