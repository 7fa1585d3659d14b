/*
 * Runs the snapshot builder against a test database, once on SQLite and once on PostgreSQL.
 * Fixture() inserts a small configuration and stores the new ids in members, which the tests
 * compare with the ids in the built snapshot. They cover row selection, links, copied fields and
 * the checksum. FailNthQuery wraps the database and makes one chosen query fail, which lets the
 * last test walk through the builder's queries one at a time.
 */
#include "internal/grpc/snapshot_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/database/test_db.h"
#include "internal/services/budget_service.h"
#include "platform/time/time.h"

namespace pontrel::internal::grpc {
namespace {

namespace db = database;
namespace sql = platform::sql;

// Widens the messages' 32-bit ids to the 64-bit ids that Add returns, so the two can be compared
// as vectors.
template <class Field>
std::vector<uint64_t> Ids(const Field& field) {
  return std::vector<uint64_t>(field.begin(), field.end());
}

// Keeps the list's order, so comparing with an expected vector checks the sorting as well as the
// selection.
template <class List>
std::vector<uint64_t> EntityIds(const List& list) {
  std::vector<uint64_t> out;
  for (const auto& e : list) out.push_back(e.id());
  return out;
}

// The reference points into `list`, so the snapshot has to outlive it.
template <class List>
const auto& ById(const List& list, uint64_t id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id() == id; });
  EXPECT_NE(it, list.end()) << "id " << id;
  return *it;
}

class SnapshotBuilderTest : public db::testing::BackendTest {
 protected:
  // Takes the row by value because Insert fills in its id, which is returned for use in links and
  // checks.
  template <class Row>
  uint64_t Add(Row row) {
    // Zero values stay zero: an inactive row must not take the column's
    // default of true.
    Status s = db::Insert(*db_, row, {.keep_zero = {"is_active", "response_filter", "dont_log_bodies"}});
    EXPECT_TRUE(s) << s.error().message();
    return row.id;
  }
  // The app comes first here, while the two helpers below take the LLM first. The ids are all
  // plain uint64_t, so swapped arguments would compile and link the wrong rows. A failed ASSERT
  // leaves only the helper, not the calling test.
  void AppLLM(uint64_t app, uint64_t llm, bool active) {
    auto n = db_->Exec("INSERT INTO app_llms (app_id, llm_id, is_active, created_at) VALUES (?, ?, ?, ?)",
                       app, llm, active, db::StampNow());
    ASSERT_TRUE(n) << n.error().message();
  }
  void LLMFilter(uint64_t llm, uint64_t filter, bool active) {
    auto n = db_->Exec(
        "INSERT INTO llm_filters (llm_id, filter_id, is_active, order_index, created_at) VALUES (?, ?, ?, ?, ?)",
        llm, filter, active, 1, db::StampNow());
    ASSERT_TRUE(n) << n.error().message();
  }
  // Links made here are always active; only their order varies, for the check on a plugin's
  // llm_ids.
  void LLMPlugin(uint64_t llm, uint64_t plugin, int64_t order) {
    auto n = db_->Exec(
        "INSERT INTO llm_plugins (llm_id, plugin_id, is_active, order_index, created_at) VALUES (?, ?, ?, ?, ?)",
        llm, plugin, true, order, db::StampNow());
    ASSERT_TRUE(n) << n.error().message();
  }

  db::LLM LLM(std::string name, std::string ns, bool active) {
    db::LLM l;
    // The slug has to be copied before the next line moves the name away.
    l.slug = name;
    l.name = std::move(name);
    l.vendor = "openai";
    l.namespace_ = std::move(ns);
    l.is_active = active;
    return l;
  }
  db::App App(std::string name, std::string ns) {
    db::App a;
    a.name = std::move(name);
    a.namespace_ = std::move(ns);
    a.is_active = true;
    return a;
  }
  db::Filter Filter(std::string name, std::string ns) {
    db::Filter f;
    f.name = std::move(name);
    f.script = "output = input";
    f.namespace_ = std::move(ns);
    f.is_active = true;
    return f;
  }
  db::ModelPrice Price(std::string model, std::string ns) {
    db::ModelPrice m;
    m.model_name = std::move(model);
    m.vendor = "openai";
    m.cpt = 0.5;
    m.currency = "USD";
    m.namespace_ = std::move(ns);
    return m;
  }

  // A small configuration over three namespaces ("", A, B); every id is
  // kept for the checks.
  void Fixture() {
    db::LLM g = LLM("g1", "", true);
    g.dont_log_bodies = true;
    g.governed_metadata.text = R"({"owner":"ops"})";
    g1 = Add(g);
    a1 = Add(LLM("a1", "A", true));
    b1 = Add(LLM("b1", "B", true));
    // gx is global but inactive, so it must not be listed as an LLM. It is still linked to app_a
    // and f_g below, to show that link ids are not filtered by the snapshot's rows.
    gx = Add(LLM("gx", "", false));

    db::App ag = App("app-g", "");
    ag.user_id = 7;
    ag.monthly_budget = 100;
    ag.budget_start_date = platform::time::FromUTC(2025, 1, 15);
    app_g = Add(ag);
    app_a = Add(App("app-a", "A"));
    app_b = Add(App("app-b", "B"));
    AppLLM(app_g, g1, true);
    AppLLM(app_g, a1, true);
    AppLLM(app_g, b1, false);
    AppLLM(app_a, gx, true);

    // c1 and c2 must both be listed although c2 is inactive; c3 is deleted straight away and must
    // be missing.
    c1 = Add(db::Credential{.app_id = app_g, .key_id = "k1", .secret_hash = "h", .name = "c1", .is_active = true});
    c2 = Add(db::Credential{.app_id = app_g, .key_id = "k2", .secret_hash = "h", .name = "c2", .is_active = false});
    const uint64_t c3 = Add(db::Credential{.app_id = app_g, .key_id = "k3", .secret_hash = "h", .name = "c3", .is_active = true});
    ASSERT_TRUE(db::Delete<db::Credential>(*db_, c3));
    // t2 expired in 2020 and is still expected in the list; t3 is deleted and is not.
    t1 = Add(db::APIToken{.token = std::string(64, 'a'), .name = "t1", .app_id = app_g, .is_active = true});
    t2 = Add(db::APIToken{.token = std::string(64, 'b'), .name = "t2", .app_id = app_g, .is_active = true,
                          .expires_at = platform::time::FromUTC(2020, 1, 1)});
    const uint64_t t3 = Add(db::APIToken{.token = std::string(64, 'c'), .name = "t3", .app_id = app_g, .is_active = true});
    ASSERT_TRUE(db::Delete<db::APIToken>(*db_, t3));

    // The app's spend in its current period, and a figure of an older
    // period that must not count.
    const services::BudgetPeriod period =
        services::CalculateBudgetPeriod(ag.budget_start_date, platform::time::Now());
    // The builder matches periods by exact bounds, so these come from the same function and the
    // same rounding down to microseconds. The cost of 125000 becomes 125000 / 10000 = 12.5 units.
    Add(db::BudgetUsage{.app_id = app_g,
                        .period_start = std::chrono::floor<std::chrono::microseconds>(period.start),
                        .period_end = std::chrono::floor<std::chrono::microseconds>(period.end),
                        .total_cost = 125000});
    // Were this row counted, the usage would be 12.5 + 99 = 111.5.
    Add(db::BudgetUsage{.app_id = app_g,
                        .period_start = platform::time::FromUTC(2024, 1, 15),
                        .period_end = platform::time::FromUTC(2024, 2, 14, 23, 59, 59),
                        .total_cost = 990000});

    db::Filter fg = Filter("f-g", "");
    fg.response_filter = true;
    f_g = Add(fg);
    f_a = Add(Filter("f-a", "A"));
    Add(Filter("f-b", "B"));
    // f_g hangs on an active and an inactive LLM; both ids are expected in its llm_ids.
    LLMFilter(g1, f_g, true);
    LLMFilter(gx, f_g, true);

    db::Plugin p;
    p.name = "p-g";
    p.command = "/bin/plugin";
    p.hook_type = "pre_auth";
    p.hook_types.text = R"(["pre_auth","on_response"])";
    p.service_scopes.text = R"(["kv.read","analytics.write"])";
    p.is_active = true;
    p_g = Add(p);
    // Link order, not id order: a1 (the larger id) runs first.
    LLMPlugin(g1, p_g, 2);
    LLMPlugin(a1, p_g, 0);

    mp_g = Add(Price("gpt-g", ""));
    mp_a = Add(Price("gpt-a", "A"));
    Add(Price("gpt-b", "B"));
  }

  // Filled by Fixture(); 0 means it has not run. GoogleTest makes a new object for each test, so
  // no id carries over.
  uint64_t g1 = 0, a1 = 0, b1 = 0, gx = 0, app_g = 0, app_a = 0, app_b = 0, c1 = 0, c2 = 0, t1 = 0, t2 = 0;
  uint64_t f_g = 0, f_a = 0, p_g = 0, mp_g = 0, mp_a = 0;
};

TEST_P(SnapshotBuilderTest, EmptyDatabaseGivesStampedEmptySnapshot) {
  // The version holds the build's time in seconds, so it is bracketed by two clock readings rather
  // than compared with one value.
  const int64_t before = platform::time::ToUnixSeconds(platform::time::Now());
  auto snap = BuildConfigurationSnapshot(*db_, "A");
  ASSERT_TRUE(snap) << snap.error().message();
  const int64_t after = platform::time::ToUnixSeconds(platform::time::Now());
  const std::string& v = snap->version();
  // rfind from position 0 can match only at the start, which makes this a prefix test. The prefix
  // is 7 characters long, hence the substr(7) below.
  ASSERT_EQ(v.rfind("v1.0.0-", 0), 0u) << v;
  const int64_t secs = std::stoll(v.substr(7));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(snap->edge_namespace(), "A");
  EXPECT_TRUE(snap->has_snapshot_time());
  // Sizes cannot be negative, so a sum of 0 shows that all five lists are empty.
  EXPECT_EQ(snap->llms_size() + snap->apps_size() + snap->filters_size() + snap->plugins_size() +
                snap->model_prices_size(),
            0);
  EXPECT_EQ(snap->checksum().size(), 64u);
}

TEST_P(SnapshotBuilderTest, SelectsTheNamespaceAndGlobalRows) {
  Fixture();
  struct Case {
    std::string ns;
    std::vector<uint64_t> llms, apps, filters, plugins, prices;
  };
  // Namespace A sees its own rows after the global ones, which were inserted first and have the
  // smaller ids. "C" has no rows and must give the same as the empty namespace. Rows of B and the
  // inactive gx appear in no case.
  const Case cases[] = {
      {"A", {g1, a1}, {app_g, app_a}, {f_g, f_a}, {p_g}, {mp_g, mp_a}},
      {"", {g1}, {app_g}, {f_g}, {p_g}, {mp_g}},
      {"C", {g1}, {app_g}, {f_g}, {p_g}, {mp_g}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("namespace '" + c.ns + "'");
    auto snap = BuildConfigurationSnapshot(*db_, c.ns);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(EntityIds(snap->llms()), c.llms);
    EXPECT_EQ(EntityIds(snap->apps()), c.apps);
    EXPECT_EQ(EntityIds(snap->filters()), c.filters);
    EXPECT_EQ(EntityIds(snap->plugins()), c.plugins);
    EXPECT_EQ(EntityIds(snap->model_prices()), c.prices);
  }
}

TEST_P(SnapshotBuilderTest, CarriesLinksAndTheFieldsAnEdgeNeeds) {
  Fixture();
  auto snap = BuildConfigurationSnapshot(*db_, "A");
  ASSERT_TRUE(snap) << snap.error().message();

  const auto& llm = ById(snap->llms(), g1);
  EXPECT_EQ(Ids(llm.app_ids()), (std::vector<uint64_t>{app_g}));
  EXPECT_EQ(Ids(llm.filter_ids()), (std::vector<uint64_t>{f_g}));
  EXPECT_EQ(Ids(llm.plugin_ids()), (std::vector<uint64_t>{p_g}));
  EXPECT_TRUE(llm.dont_log_bodies());
  EXPECT_EQ(llm.governed_metadata(), R"({"owner":"ops"})");

  const auto& app = ById(snap->apps(), app_g);
  // The inactive link to b1 is left out; deleted credentials and tokens
  // too, inactive and expired ones are listed.
  EXPECT_EQ(Ids(app.llm_ids()), (std::vector<uint64_t>{g1, a1}));
  EXPECT_EQ(Ids(app.credential_ids()), (std::vector<uint64_t>{c1, c2}));
  EXPECT_EQ(Ids(app.token_ids()), (std::vector<uint64_t>{t1, t2}));
  EXPECT_EQ(app.user_id(), 7u);
  EXPECT_EQ(app.budget_start_date(), "2025-01-15T00:00:00Z");
  EXPECT_DOUBLE_EQ(app.current_period_usage(), 12.5);
  const auto& other = ById(snap->apps(), app_a);
  EXPECT_EQ(other.budget_start_date(), "");
  EXPECT_DOUBLE_EQ(other.current_period_usage(), 0);
  // A link to an LLM outside the snapshot is still sent.
  EXPECT_EQ(Ids(other.llm_ids()), (std::vector<uint64_t>{gx}));

  const auto& filter = ById(snap->filters(), f_g);
  EXPECT_EQ(Ids(filter.llm_ids()), (std::vector<uint64_t>{g1, gx}));
  EXPECT_TRUE(filter.response_filter());
  EXPECT_FALSE(ById(snap->filters(), f_a).response_filter());

  const auto& plugin = ById(snap->plugins(), p_g);
  EXPECT_EQ(Ids(plugin.llm_ids()), (std::vector<uint64_t>{a1, g1}));
  EXPECT_EQ(std::vector<std::string>(plugin.hook_types().begin(), plugin.hook_types().end()),
            (std::vector<std::string>{"pre_auth", "on_response"}));
  EXPECT_EQ(std::vector<std::string>(plugin.service_scopes().begin(), plugin.service_scopes().end()),
            (std::vector<std::string>{"kv.read", "analytics.write"}));

  const auto& price = ById(snap->model_prices(), mp_a);
  EXPECT_EQ(price.model_name(), "gpt-a");
  EXPECT_DOUBLE_EQ(price.cpt(), 0.5);
  EXPECT_EQ(price.namespace_(), "A");
}

TEST_P(SnapshotBuilderTest, ChecksumFollowsContentNotVersion) {
  Fixture();
  auto first = BuildConfigurationSnapshot(*db_, "A");
  // A second build may fall in a later second and so carry another version; the checksums must
  // still agree.
  auto second = BuildConfigurationSnapshot(*db_, "A");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->checksum(), second->checksum());
  // The stored checksum is cleared before hashing, so hashing the finished snapshot gives it back.
  EXPECT_EQ(first->checksum(), SnapshotChecksum(*first));

  ::pontrel::ConfigurationSnapshot restamped = *first;
  restamped.set_version("v1.0.0-1");
  restamped.mutable_snapshot_time()->set_seconds(1);
  EXPECT_EQ(SnapshotChecksum(restamped), first->checksum());

  ASSERT_TRUE(db_->Exec("UPDATE filters SET script = ? WHERE id = ?", "output = 1", f_a));
  auto changed = BuildConfigurationSnapshot(*db_, "A");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->checksum(), first->checksum());
  // Another namespace's change leaves this one's checksum alone.
  auto global_before = BuildConfigurationSnapshot(*db_, "");
  // f-b lives in namespace B. Fixture() does not keep its id, so it is found by name.
  ASSERT_TRUE(db_->Exec("UPDATE filters SET script = ? WHERE name = ?", "output = 2", "f-b"));
  auto global_after = BuildConfigurationSnapshot(*db_, "");
  ASSERT_TRUE(global_before && global_after);
  EXPECT_EQ(global_before->checksum(), global_after->checksum());
}

// Fails the n-th query (counting from 0) and passes the rest through.
class FailNthQuery final : public sql::Executor {
 public:
  // Holds a reference, so `inner` must outlive this object. An n at or beyond the number of Select
  // calls fails nothing.
  FailNthQuery(sql::Executor& inner, int n) : inner_(inner), n_(n) {}
  sql::Dialect dialect() const override { return inner_.dialect(); }
  Result<int64_t> Execute(const sql::Sql& s, std::span<const sql::Value> args) override {
    return inner_.Execute(s, args);
  }
  Status Select(const sql::Sql& s, std::span<const sql::Value> args, sql::RowFn fn) override {
    // The count goes up after the comparison, so n = 0 hits the first query.
    if (calls_++ == n_) {
      // Copied because the builder's statement text can be a local string that is gone once the
      // query returns. An empty value tells the test that query n was not reached.
      failed_sql_ = std::string(s.text);
      return Fail("injected failure");
    }
    return inner_.Select(s, args, fn);
  }
  int calls() const { return calls_; }
  const std::string& failed_sql() const { return failed_sql_; }

 private:
  sql::Executor& inner_;
  int n_;
  int calls_ = 0;
  std::string failed_sql_;
};

TEST_P(SnapshotBuilderTest, AFailedMainQueryFailsAFailedRelationEmptiesIt) {
  Fixture();
  auto whole = BuildConfigurationSnapshot(*db_, "A");
  ASSERT_TRUE(whole);
  const struct {
    const char* table;
    const char* text;
  } mains[] = {{"\"llms\"", "failed to query LLMs: injected failure"},
               {"\"apps\"", "failed to query Apps: injected failure"},
               {"\"filters\"", "failed to query Filters: injected failure"},
               {"\"plugins\"", "failed to query Plugins: injected failure"},
               {"\"model_prices\"", "failed to query ModelPrices: injected failure"}};
  int queries = 0;
  // Fails a different query in each round: 0 is the LLMs, 1 to 3 their relations, 4 the apps, and
  // so on up to 13, the prices. At n = 14 nothing fails, so failed_sql() stays empty, the loop
  // ends and n is the number of queries.
  for (int n = 0;; ++n) {
    FailNthQuery exec(*db_, n);
    auto snap = BuildConfigurationSnapshot(exec, "A");
    if (exec.failed_sql().empty()) {
      queries = n;
      break;
    }
    SCOPED_TRACE(exec.failed_sql());
    // Relation and budget queries list their keys after " IN ("; the main queries have no such
    // list, which tells the two apart.
    const bool main_query = exec.failed_sql().find(" IN (") == std::string::npos;
    if (main_query) {
      ASSERT_FALSE(snap);
      bool known = false;
      for (const auto& m : mains) {
        if (exec.failed_sql().find(std::string("FROM ") + m.table) != std::string::npos) {
          EXPECT_EQ(snap.error().message(), m.text);
          known = true;
        }
      }
      // Catches a main query on a table that `mains` does not name.
      EXPECT_TRUE(known);
      continue;
    }
    // A relation lost: the snapshot still has every row, and fewer ids.
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->llms_size(), whole->llms_size());
    EXPECT_EQ(snap->apps_size(), whole->apps_size());
    EXPECT_EQ(snap->filters_size(), whole->filters_size());
    EXPECT_EQ(snap->plugins_size(), whole->plugins_size());
    // Each of these queries brings at least one id or figure for the fixture's rows, so losing it
    // has to show in the checksum.
    EXPECT_NE(snap->checksum(), whole->checksum());
  }
  // Five main queries and, with rows of every kind, eight relations and
  // the budget figures: a fixed number whatever the row counts.
  EXPECT_EQ(queries, 14);
}

// Each TEST_P runs once per backend, and BackendName supplies the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Database, SnapshotBuilderTest, ::testing::Values("sqlite", "postgres"),
                         db::testing::BackendName);

}  // namespace
}  // namespace pontrel::internal::grpc
