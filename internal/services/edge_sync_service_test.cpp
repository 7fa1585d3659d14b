/*
 * Runs the edge sync service against a real test database on each backend and checks the rows it
 * leaves behind. A test builds a snapshot, passes it through Apply, which makes a new service for
 * that call, and then reads the tables back by typed lookups or by Count. What carries over from
 * one Apply to the next is therefore the database and the change counter held by the fixture.
 * Budget tests pass a fixed time and rely on the process zone being UTC, because period bounds are
 * compared to the second.
 */
#include "internal/services/edge_sync_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/services/test_database.h"
#include "platform/time/time.h"
#include "proto/config_sync.pb.h"
#include "services/record_generation.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using platform::sql::Time;
using platform::time::FromUTC;

// Budget periods are computed in the local zone; these tests fix it.
class UtcZone {
 public:
  // Copies the old value before setenv, since the pointer from getenv may not outlive the change.
  // tzset makes the C library take up the new zone.
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Puts back what the constructor found, so tests that run later in the same process see the zone
  // they started with. A variable that was not set is removed again rather than left as an empty
  // string.
  ~UtcZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // No value means TZ was unset, which is a different state from TZ set to an empty string.
  std::optional<std::string> saved_;
};

void Stamp(google::protobuf::Timestamp* ts, int64_t seconds) { ts->set_seconds(seconds); }

// The parameter is the backend name, so every TEST_P body below runs once per backend and its SQL
// has to be valid on both.
class EdgeSyncTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The database name is built from the running test's name, so tests do not ask for the same one.
  // A skip reason ends the test here without failing it, which is why it is checked before the
  // handle is required.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    t_ = testing::OpenTestDatabase(GetParam(), std::string("edge_sync_") + info->name());
    if (!t_->skip_reason.empty()) GTEST_SKIP() << t_->skip_reason;
    ASSERT_TRUE(t_->db);
  }

  // Without a time, options.now stays empty and the service reads the system clock; tests that
  // check or depend on budget periods pass one. The default namespace is the empty one, which
  // covers global rows only.
  Status Apply(const ConfigurationSnapshot& s, const std::string& ns = "",
               std::optional<Time> now = std::nullopt) {
    EdgeSyncOptions options;
    options.namespace_ = ns;
    options.changes = changes_;
    if (now) options.now = [t = *now] { return t; };
    return EdgeSyncService(t_->db, options).SyncConfiguration(s);
  }

  // Returns the first column of the last row the query yields, so it also reads single values such
  // as order_index or weight. The start value -1 remains when no row matches, which keeps a
  // missing link apart from a link at position 0. A failed query is reported as a test failure and
  // also gives -1.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    Status s = t_->db->Query(platform::sql::Once(sql), [&](const platform::sql::Row& r) -> Status {
      n = r.Int64(0);
      return {};
    });
    EXPECT_TRUE(s) << s.error().message();
    return n;
  }

  // Declared first, so it is destroyed last, after the counter and the zone guard.
  std::unique_ptr<testing::TestDatabase> t_;
  // Constructed together with the fixture, so UTC is in force before SetUp opens the database.
  UtcZone utc_;
  // One counter shared by every Apply of a test, so a test can compare its value before and after
  // a call.
  std::shared_ptr<pontrel::services::RecordGeneration> changes_ =
      std::make_shared<pontrel::services::RecordGeneration>();
};

// A snapshot with one of everything, the way a control side fills it.
ConfigurationSnapshot FullSnapshot() {
  ConfigurationSnapshot s;
  s.set_version("v1.0.0-1");
  auto* llm = s.add_llms();
  llm->set_id(1);
  // Token limit, timeout, retry count and auth mechanism are left unset on this LLM, so the first
  // test can check the values stored in their place.
  llm->set_name("GPT");
  llm->set_slug("gpt");
  llm->set_vendor("openai");
  llm->set_api_key_encrypted("cipher-text");
  llm->set_is_active(false);
  llm->set_allowed_models("[\"gpt-4o\"]");
  Stamp(llm->mutable_updated_at(), 1700000000);
  // Descending on purpose for the checks: neither the ids nor the filters' own order indexes (90,
  // 80, 70) give the same order as the list positions 0, 1, 2.
  for (uint32_t f : {9u, 8u, 7u}) llm->add_filter_ids(f);
  auto* llm5 = s.add_llms();
  llm5->set_id(5);
  llm5->set_name("Five");
  llm5->set_slug("five");
  llm5->set_vendor("anthropic");
  llm5->set_is_active(true);
  llm5->set_max_tokens(100);
  auto* llm3 = s.add_llms();
  llm3->set_id(3);
  llm3->set_name("Three");
  llm3->set_slug("three");
  llm3->set_vendor("ollama");
  llm3->set_is_active(true);

  auto* app = s.add_apps();
  app->set_id(10);
  app->set_name("app");
  app->set_is_active(false);
  app->set_monthly_budget(100);
  // Stored in units of 1/10000, so 12.5 becomes a total_cost of 125000.
  app->set_current_period_usage(12.5);
  app->add_llm_ids(1);
  app->add_llm_ids(5);
  app->add_tool_ids(40);
  app->add_datasource_ids(50);
  auto* res = app->add_plugin_resources();
  res->set_plugin_id(4);
  res->set_resource_type_slug("kb");
  res->add_instance_ids("a");
  auto* inst = res->add_instances();
  inst->set_id("a");
  // The expected JSON holds these two bytes in base64, as "aGk=".
  inst->set_metadata("hi");

  // The order matters to the mutable_filters calls below, which go by index: index 0 is filter 7
  // and index 3 is filter 6. Only filter 8 is inactive.
  for (uint32_t id : {7u, 8u, 9u, 6u}) {
    auto* f = s.add_filters();
    f->set_id(id);
    f->set_name("filter " + std::to_string(id));
    f->set_script("output := true");
    f->set_is_active(id != 8);
    f->set_order_index(static_cast<int32_t>(id * 10));
  }
  s.mutable_filters(0)->add_llm_ids(1);  // filter 7 lists the LLM that lists it
  s.mutable_filters(3)->add_llm_ids(5);  // filter 6 lists an LLM that does not list it

  auto* plugin = s.add_plugins();
  plugin->set_id(4);
  plugin->set_name("plug");
  plugin->set_command("/bin/plug");
  plugin->set_is_active(true);
  // LLM 5 comes before LLM 3, so the stored positions 0 and 1 cannot be mistaken for an ordering
  // by id.
  plugin->add_llm_ids(5);
  plugin->add_llm_ids(3);
  plugin->add_hook_types("pre_auth");
  plugin->add_hook_types("auth");

  auto* price = s.add_model_prices();
  price->set_id(20);
  price->set_vendor("openai");
  price->set_model_name("gpt-4o");
  price->set_cpt(0.5);

  auto* router = s.add_model_routers();
  router->set_id(30);
  router->set_name("r");
  router->set_slug("r");
  router->set_is_active(false);
  auto* pool = router->add_pools();
  pool->set_id(31);
  pool->set_name("p");
  pool->set_model_pattern("*");
  // Weight is not set here; the test expects 1 in the row.
  auto* vendor = pool->add_vendors();
  vendor->set_id(32);
  vendor->set_llm_id(1);
  vendor->set_llm_slug("gpt");
  vendor->set_is_active(false);
  auto* mapping = vendor->add_mappings();
  mapping->set_id(33);
  mapping->set_source_model("a");
  mapping->set_target_model("b");

  auto* tool = s.add_tools();
  tool->set_id(40);
  tool->set_name("tool");
  tool->set_slug("tool");
  tool->set_is_active(false);
  tool->add_filter_ids(7);
  auto* ds = s.add_datasources();
  ds->set_id(50);
  ds->set_name("ds");
  ds->set_is_active(true);
  ds->set_db_conn_string_encrypted("cipher");

  auto* client = s.add_oauth_clients();
  client->set_id(60);
  client->set_client_id("cid");
  client->set_client_name("client");
  client->set_client_secret_hash("hash-of-secret");
  // No expiry is set, which the first test expects to read back as the zero time.
  auto* token = s.add_access_tokens();
  token->set_id(70);
  token->set_token_hash("th");
  token->set_client_id("cid");
  token->set_app_id(10);
  return s;
}

// Applies the full snapshot to an empty database and checks three things: explicit false values
// survive, unset fields receive their defaults, and link rows get the right order.
TEST_P(EdgeSyncTest, WritesEverySnapshotRowWithItsRules) {
  const Time now = FromUTC(2025, 3, 10, 12);
  const uint64_t before = changes_->Current();
  ASSERT_TRUE(Apply(FullSnapshot(), "", now));
  EXPECT_GT(changes_->Current(), before) << "a successful apply moves the change counter";

  auto llm = db::Get<db::LLM>(*t_->db, 1);
  ASSERT_TRUE(llm) << llm.error().message();
  EXPECT_FALSE(llm->is_active) << "false stays false, not the column default";
  EXPECT_EQ(llm->max_tokens, 4096);
  EXPECT_EQ(llm->timeout_seconds, 30);
  EXPECT_EQ(llm->retry_count, 3);
  EXPECT_EQ(llm->auth_mechanism, "token");
  EXPECT_EQ(llm->api_key_encrypted, "cipher-text");
  EXPECT_EQ(llm->allowed_models.text, "[\"gpt-4o\"]");
  EXPECT_TRUE(llm->metadata.empty());
  EXPECT_EQ(llm->created_at, Time{}) << "an absent time stamp is the epoch";
  EXPECT_EQ(llm->updated_at, platform::time::FromUnixSeconds(1700000000));
  // The counterpart of the 4096 above: a limit that the snapshot does set is kept.
  EXPECT_EQ(db::Get<db::LLM>(*t_->db, 5)->max_tokens, 100);

  auto app = db::Get<db::App>(*t_->db, 10);
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->is_active);
  EXPECT_EQ(app->budget_reset_day, 1);
  EXPECT_EQ(app->plugin_resources_json.text,
            R"([{"plugin_id":4,"resource_type_slug":"kb","instance_ids":["a"],)"
            R"("instances":[{"id":"a","metadata":"aGk="}]}])");

  // LLM 1 lists filters 9, 8, 7: the positions are the order; filter 7's own
  // listing of LLM 1 adds nothing. Filter 6 lists LLM 5, which does not list
  // it: its own order index.
  struct Link {
    uint64_t llm, filter;
    int64_t order;
  };
  // Filter 6 gets 60 because its order_index is its id times 10. The other three take their place
  // in LLM 1's list.
  const Link want_filters[] = {{1, 9, 0}, {1, 8, 1}, {1, 7, 2}, {5, 6, 60}};
  for (const Link& l : want_filters) {
    SCOPED_TRACE(::testing::PrintToString(l.filter));
    EXPECT_EQ(Count("SELECT order_index FROM llm_filters WHERE llm_id = " + std::to_string(l.llm) +
                    " AND filter_id = " + std::to_string(l.filter)),
              l.order);
  }
  // Three links from LLM 1's list plus one from filter 6. A second row for LLM 1 and filter 7
  // would make it five.
  EXPECT_EQ(Count("SELECT count(*) FROM llm_filters"), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM filters WHERE is_active = false"), 1);
  // Plugin 4 lists LLMs 5 and 3: the position of the LLM in its list.
  EXPECT_EQ(Count("SELECT order_index FROM llm_plugins WHERE llm_id = 5 AND plugin_id = 4"), 0);
  EXPECT_EQ(Count("SELECT order_index FROM llm_plugins WHERE llm_id = 3 AND plugin_id = 4"), 1);
  auto plugin = db::Get<db::Plugin>(*t_->db, 4);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->hook_types.text, R"(["pre_auth","auth"])");
  EXPECT_TRUE(plugin->service_scopes.empty());

  EXPECT_EQ(Count("SELECT count(*) FROM app_llms WHERE app_id = 10 AND is_active = true"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM app_tools WHERE app_id = 10 AND tool_id = 40"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM app_datasources WHERE app_id = 10"), 1);
  EXPECT_EQ(db::Get<db::ModelPrice>(*t_->db, 20)->currency, "USD");
  EXPECT_EQ(Count("SELECT count(*) FROM model_routers WHERE id = 30 AND is_active = false AND "
                  "api_compat = 'openai'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM model_pools WHERE id = 31 AND selection_algorithm = "
                  "'round_robin'"),
            1);
  // This reads the weight itself, so the 1 is the stored value and not a number of rows.
  EXPECT_EQ(Count("SELECT weight FROM pool_vendors WHERE id = 32 AND is_active = false"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM model_mappings WHERE id = 33"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tools WHERE id = 40 AND active = false"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tool_filters WHERE tool_id = 40 AND filter_id = 7"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM datasources WHERE id = 50 AND active = true AND "
                  "db_conn_string_encrypted = 'cipher'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM oauth_clients WHERE client_secret = 'hash-of-secret'"), 1);
  auto token = db::Get<db::AccessTokenEdge>(*t_->db, 70);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->expires_at, Time{}) << "no expiry arrives as expired";

  // The 10 is bound to the placeholder for app_id. The period is the whole of March, as the app
  // has no budget start date and the clock is fixed at 10 March.
  auto usage = db::First<db::BudgetUsage>(
      *t_->db, db::SelectSql<db::BudgetUsage>("app_id = ?", "ORDER BY id LIMIT 1"), 10);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->total_cost, 125000);
  EXPECT_EQ(usage->period_start, FromUTC(2025, 3, 1));
  EXPECT_EQ(usage->period_end, FromUTC(2025, 3, 31, 23, 59, 59));
}

// Replaces a full configuration with a nearly empty one and then goes back. Rows written on the
// edge must survive even when the app and LLM they name are gone.
TEST_P(EdgeSyncTest, SecondApplyReplacesEverythingAndKeepsBudgetAnalyticsAndTokens) {
  const Time now = FromUTC(2025, 3, 10, 12);
  ASSERT_TRUE(Apply(FullSnapshot(), "", now));
  // Rows the edge itself writes beside the snapshot's: a token, spend and
  // analytics of the app, and a router pointing at LLM 1.
  ASSERT_TRUE(t_->db->Exec("INSERT INTO api_tokens (token, name, app_id, is_active, created_at, "
                           "updated_at, namespace) VALUES ('tok', 'n', 10, true, ?, ?, '')",
                           now, now));
  // 77 marks this row: finding it later shows that the original row was kept, not deleted and
  // seeded again.
  ASSERT_TRUE(t_->db->Exec("UPDATE budget_usage SET tokens_used = 77, requests_count = 3"));
  ASSERT_TRUE(t_->db->Exec("INSERT INTO analytics_events (request_id, app_id, llm_id, time_stamp, "
                           "created_at) VALUES ('r1', 10, 1, ?, ?)",
                           now, now));

  // The next snapshot drops app 10 and LLM 1 altogether.
  ConfigurationSnapshot next;
  next.set_version("v2");
  auto* llm = next.add_llms();
  llm->set_id(2);
  llm->set_name("new");
  llm->set_slug("new");
  llm->set_vendor("openai");
  llm->set_is_active(true);
  // Must succeed although a token, a budget row and an analytics event still name app 10.
  Status applied = Apply(next, "", now);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM llms"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM apps"), 0);
  // The second snapshot holds a single LLM and nothing else, so each of these tables has to be
  // empty, link tables included.
  for (const char* table : {"llm_filters", "llm_plugins", "app_llms", "app_tools",
                            "app_datasources", "tool_filters", "filters", "plugins",
                            "model_prices", "model_routers", "model_pools", "pool_vendors",
                            "model_mappings", "tools", "datasources", "oauth_clients",
                            "access_tokens"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 0);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM budget_usage WHERE tokens_used = 77"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM analytics_events"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 1);

  // And the first snapshot once more on top: the same ids go in again.
  applied = Apply(FullSnapshot(), "", now);
  ASSERT_TRUE(applied) << applied.error().message();
  // LLMs 1, 5 and 3 again; LLM 2 from the snapshot in between has been removed.
  EXPECT_EQ(Count("SELECT count(*) FROM llms"), 3);
}

// Applies as namespace "a" a snapshot mixing rows of "a", of "b" and of no namespace. A link is
// written only if both of its ends are kept.
TEST_P(EdgeSyncTest, RowsOfAnotherNamespaceAreSkippedWithTheirLinks) {
  ConfigurationSnapshot s;
  auto* mine = s.add_llms();
  mine->set_id(1);
  mine->set_name("mine");
  mine->set_slug("mine");
  mine->set_vendor("openai");
  mine->set_namespace_("a");
  auto* other = s.add_llms();
  other->set_id(2);
  other->set_name("other");
  other->set_slug("other");
  other->set_vendor("openai");
  other->set_namespace_("b");
  auto* app = s.add_apps();
  app->set_id(10);
  app->set_name("global app");
  app->add_llm_ids(1);
  app->add_llm_ids(2);
  auto* foreign_app = s.add_apps();
  // App 11 is skipped, and its link to LLM 1 has to go with it even though LLM 1 itself is kept.
  foreign_app->set_id(11);
  foreign_app->set_name("b app");
  foreign_app->set_namespace_("b");
  foreign_app->add_llm_ids(1);
  auto* plugin = s.add_plugins();
  plugin->set_id(4);
  plugin->set_name("p");
  plugin->set_command("x");
  // The skipped LLM is listed first so that the test can tell whether positions are taken from the
  // full list or from the kept entries.
  plugin->add_llm_ids(2);
  plugin->add_llm_ids(1);

  // Twice: a row left behind by the first apply would fail the second on
  // its id or its link key.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Status applied = Apply(s, "a");
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(Count("SELECT count(*) FROM llms"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM apps"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM app_llms"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM app_llms WHERE app_id = 10 AND llm_id = 1"), 1);
    // LLM 1 keeps position 1 from the plugin's list; leaving out LLM 2 does not move it up to 0.
    EXPECT_EQ(Count("SELECT order_index FROM llm_plugins WHERE llm_id = 1"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM llm_plugins"), 1);
  }
}

TEST_P(EdgeSyncTest, EmptyNamespaceClearsOnlyGlobalRows) {
  const Time now = FromUTC(2025, 3, 10);
  // Inserted directly, because an apply for the empty namespace would skip a row of namespace "x".
  // Id 99 does not clash with the snapshot's LLMs 1, 3 and 5.
  ASSERT_TRUE(t_->db->Exec("INSERT INTO llms (id, name, slug, vendor, namespace, is_active, "
                           "created_at, updated_at) VALUES (99, 'x', 'x', 'openai', 'x', true, ?, ?)",
                           now, now));
  ASSERT_TRUE(Apply(FullSnapshot(), "", now));
  ConfigurationSnapshot empty;
  // An empty snapshot is a valid one: it removes the global configuration and is not treated as an
  // error.
  Status applied = Apply(empty, "", now);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM llms"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM llms WHERE id = 99"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM budget_usage"), 1) << "spend survives an empty snapshot";
}

// Each case breaks one uniqueness rule in an otherwise valid snapshot. The apply has to fail at
// the expected step and leave the rows of the earlier successful apply in place.
TEST_P(EdgeSyncTest, AFailedApplyLeavesThePreviousConfigurationWhole) {
  const Time now = FromUTC(2025, 3, 10);
  ASSERT_TRUE(Apply(FullSnapshot(), "", now));
  struct Case {
    const char* name;
    void (*spoil)(ConfigurationSnapshot&);
    const char* want;
  };
  const Case cases[] = {
      {"filter twice in an LLM's list",
       [](ConfigurationSnapshot& s) { s.mutable_llms(0)->add_filter_ids(9); },
       "failed to sync LLMs: failed to create llm_filter for LLM 1, Filter 9"},
      {"LLM twice in a plugin's list",
       [](ConfigurationSnapshot& s) { s.mutable_plugins(0)->add_llm_ids(5); },
       "failed to sync Plugins: failed to create llm_plugin relationship (llm=5, plugin=4)"},
      {"two tools with one slug",
       [](ConfigurationSnapshot& s) {
         // The id is new, so the slug shared with tool 40 is the only clash.
         auto* t = s.add_tools();
         t->set_id(41);
         t->set_name("again");
         t->set_slug("tool");
       },
       "failed to sync Tools: failed to batch insert tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's damage does not reach the next.
    ConfigurationSnapshot spoiled = FullSnapshot();
    // The ids and row counts match those already stored, so counts alone would not reveal a
    // partial write. The new name does.
    for (auto& l : *spoiled.mutable_llms()) l.set_name("renamed");
    c.spoil(spoiled);
    const uint64_t before = changes_->Current();
    Status applied = Apply(spoiled, "", now);
    ASSERT_FALSE(applied);
    // rfind with position 0 matches only at the start of the message, so the text after the
    // expected prefix is left open.
    EXPECT_EQ(applied.error().message().rfind(c.want, 0), 0u) << applied.error().message();
    // A failed apply must not move the counter, as nothing changed for its readers to pick up.
    EXPECT_EQ(changes_->Current(), before);
    EXPECT_EQ(Count("SELECT count(*) FROM llms WHERE name = 'renamed'"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM llms"), 3);
    EXPECT_EQ(Count("SELECT count(*) FROM tools"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM llm_filters"), 4);
  }
}

// Checks first which period a seeded budget row gets, then how a later apply merges the reported
// spend into a row that already exists.
TEST_P(EdgeSyncTest, BudgetSeedingFollowsThePeriodAndNeverLowersCountedSpend) {
  struct Case {
    const char* name;
    const char* start_date;
    Time now;
    Time want_start, want_end;
  };
  // With anchor day 15, 10 March falls in 15 February to 14 March, and 20 March starts the next
  // period. A start date inside the current period becomes its start, cut to whole seconds. For
  // day 31, the next anchor would be 31 February, which rolls over to 3 March, so the period ends
  // one second earlier, on 2 March. Text that does not parse gives the calendar month.
  const Case cases[] = {
      {"calendar month", "", FromUTC(2025, 3, 10), FromUTC(2025, 3, 1),
       FromUTC(2025, 3, 31, 23, 59, 59)},
      {"anchor before today", "2025-01-15T00:00:00Z", FromUTC(2025, 3, 10), FromUTC(2025, 2, 15),
       FromUTC(2025, 3, 14, 23, 59, 59)},
      {"anchor reached", "2025-01-15T00:00:00Z", FromUTC(2025, 3, 20), FromUTC(2025, 3, 15),
       FromUTC(2025, 4, 14, 23, 59, 59)},
      {"start date inside the period", "2025-03-16T10:00:00.5Z", FromUTC(2025, 3, 20),
       FromUTC(2025, 3, 16, 10), FromUTC(2025, 4, 15, 23, 59, 59)},
      {"day 31 rolls over", "2025-01-31T00:00:00Z", FromUTC(2025, 2, 10), FromUTC(2025, 1, 31),
       FromUTC(2025, 3, 2, 23, 59, 59)},
      {"unparsable start date", "next tuesday", FromUTC(2025, 3, 10), FromUTC(2025, 3, 1),
       FromUTC(2025, 3, 31, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An apply never deletes budget rows, so the row of the previous case would otherwise break
    // the size check below.
    ASSERT_TRUE(t_->db->Exec("DELETE FROM budget_usage"));
    ConfigurationSnapshot s;
    auto* app = s.add_apps();
    app->set_id(10);
    app->set_name("a");
    app->set_monthly_budget(100);
    app->set_budget_start_date(c.start_date);
    app->set_current_period_usage(12.5);
    // Reports usage but has no monthly budget, so it must not produce a row.
    auto* free_app = s.add_apps();
    free_app->set_id(11);
    free_app->set_name("free");
    free_app->set_current_period_usage(3);
    Status applied = Apply(s, "", c.now);
    ASSERT_TRUE(applied) << applied.error().message();
    auto rows = db::Find<db::BudgetUsage>(*t_->db, db::SelectSql<db::BudgetUsage>("", ""));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u) << "an app without a budget gets no row";
    EXPECT_EQ((*rows)[0].app_id, 10u);
    EXPECT_EQ((*rows)[0].period_start, c.want_start);
    EXPECT_EQ((*rows)[0].period_end, c.want_end);
    EXPECT_EQ((*rows)[0].total_cost, 125000);
  }

  // In one period: the edge counted more than the control reports, then the
  // control reports more than the edge counted.
  const Time now = FromUTC(2025, 3, 10);
  ConfigurationSnapshot s;
  auto* app = s.add_apps();
  app->set_id(10);
  app->set_name("a");
  app->set_monthly_budget(100);
  // Stored as 10000, which is below the 50000 set by hand further down.
  app->set_current_period_usage(1);
  ASSERT_TRUE(t_->db->Exec("DELETE FROM budget_usage"));
  ASSERT_TRUE(Apply(s, "", now));
  ASSERT_TRUE(t_->db->Exec("UPDATE budget_usage SET total_cost = 50000, tokens_used = 9"));
  // The reported 10000 is less than the 50000 counted on the edge, so the row keeps the larger
  // figure.
  ASSERT_TRUE(Apply(s, "", now));
  EXPECT_EQ(Count("SELECT count(*) FROM budget_usage WHERE total_cost = 50000 AND tokens_used = 9"),
            1);
  // Now 200000 is reported against 50000, and the cost is raised. That tokens_used is still 9
  // shows the edge's other counts are left alone.
  app->set_current_period_usage(20);
  ASSERT_TRUE(Apply(s, "", now));
  EXPECT_EQ(Count("SELECT count(*) FROM budget_usage WHERE total_cost = 200000 AND tokens_used = 9"),
            1);
}

// The same string selects the backend in SetUp and serves as the test name suffix. A further value
// must therefore be unique and hold only letters, digits or underscores, as GoogleTest requires of
// such names.
INSTANTIATE_TEST_SUITE_P(Backends, EdgeSyncTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pontrel::internal::services
