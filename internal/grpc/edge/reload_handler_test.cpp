/*
 * Runs whole reloads against a real database and checks the reported phases, the table contents
 * and the backup tables. FakeClient takes the edge client's place: its pull applies the served
 * snapshot to the same database, so the handler's own apply is the second one. The after_pull hook
 * runs between the two, which is where tests record the tables and plant triggers that make the
 * second apply fail. The fixture collects reports through the status sender, and Reload returns
 * them once the synchronous request has ended.
 */
#include "internal/grpc/edge/reload_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/database/test_db.h"
#include "internal/services/edge_sync_service.h"
#include "proto/config_sync.pb.h"

namespace pontrel::internal::grpc::edge {
namespace {

namespace db = database;
using namespace std::chrono_literals;

// Has to list the same tables as the handler's own kTables, which is hidden in an unnamed
// namespace; a table missing here would go unchecked.
constexpr const char* kTables[] = {"llms",    "apps",         "filters",  "plugins",
                                   "model_prices", "app_llms", "llm_filters", "llm_plugins"};

// A snapshot with rows in each of the eight tables; `tag` tells them apart.
ConfigurationSnapshot Snapshot(const std::string& version, const std::string& checksum,
                               const std::string& tag) {
  ConfigurationSnapshot s;
  s.set_version(version);
  s.set_checksum(checksum);
  // The ids are the same for every tag, so applying b over a brings rows with equal ids, and the
  // names show which snapshot is in place. Both LLMs name filter 7 and plugin 4, which gives the
  // link tables something to hold.
  for (uint32_t id : {1u, 2u}) {
    auto* llm = s.add_llms();
    llm->set_id(id);
    llm->set_name(tag + "-llm-" + std::to_string(id));
    llm->set_slug(tag + "-llm-" + std::to_string(id));
    llm->set_vendor("openai");
    llm->set_is_active(true);
    llm->add_filter_ids(7);
    llm->add_plugin_ids(4);
  }
  auto* app = s.add_apps();
  app->set_id(10);
  app->set_name(tag + "-app");
  app->set_is_active(true);
  app->add_llm_ids(1);
  auto* f = s.add_filters();
  f->set_id(7);
  f->set_name(tag + "-filter");
  f->set_script("output := true");
  f->set_is_active(true);
  auto* plugin = s.add_plugins();
  plugin->set_id(4);
  plugin->set_name(tag + "-plugin");
  plugin->set_command("/bin/plug");
  plugin->set_hook_type("pre_auth");
  plugin->set_is_active(true);
  plugin->add_llm_ids(1);
  auto* price = s.add_model_prices();
  price->set_id(3);
  price->set_model_name(tag + "-model");
  price->set_vendor("openai");
  return s;
}

// The edge client as the handler sees it: the pull hands the pulled
// snapshot to the same apply the snapshot callback runs, then `after_pull`.
class FakeClient final : public EdgeClientInterface {
 public:
  FakeClient(std::shared_ptr<platform::sql::Database> db) : db_(std::move(db)) {}
  std::shared_ptr<const ConfigurationSnapshot> GetCurrentConfiguration() const override {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Has three outcomes: an error before anything changes, a success that brings nothing when no
  // snapshot is served, or the served snapshot taken as held and applied.
  Status RequestFullSync() override {
    ++pulls;
    if (pull_error) return Fail(*pull_error);
    std::shared_ptr<const ConfigurationSnapshot> next;
    {
      // The lock covers only the pointer swap. The apply and after_pull run without it, so a hook
      // may call Hold or Serve without deadlock.
      std::lock_guard lock(mu_);
      if (!next_) return {};
      held_ = next_;
      next = next_;
    }
    Status s = services::EdgeSyncService(db_, {}).SyncConfiguration(*next);
    EXPECT_TRUE(s) << s.error().message();
    if (after_pull) after_pull();
    return {};
  }
  void Hold(ConfigurationSnapshot s) {
    std::lock_guard lock(mu_);
    held_ = std::make_shared<const ConfigurationSnapshot>(std::move(s));
  }
  void Serve(ConfigurationSnapshot s) {
    std::lock_guard lock(mu_);
    next_ = std::make_shared<const ConfigurationSnapshot>(std::move(s));
  }

  std::atomic<int> pulls{0};
  std::optional<std::string> pull_error;
  std::function<void()> after_pull;

 private:
  std::shared_ptr<platform::sql::Database> db_;
  mutable std::mutex mu_;
  std::shared_ptr<const ConfigurationSnapshot> held_, next_;
};

class EdgeReloadHandlerTest : public db::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    client_ = std::make_shared<FakeClient>(db_);
    // The fake pull has finished its work when it returns, so the wait is zero; the default would
    // add two seconds to each reload that gets past the pull.
    handler_ = std::make_unique<EdgeReloadHandler>(
        client_, db_, EdgeReloadOptions{.edge_id = "edge-1", .pull_wait = 0ms});
    handler_->SetStatusSender([this](const ConfigurationReloadResponse& r) {
      std::lock_guard lock(mu_);
      reports_.push_back(r);
    });
  }

  std::vector<ConfigurationReloadResponse> Reload() {
    {
      // Released before the request is handled, because the sender takes mu_ on this same thread
      // and would deadlock. Clearing keeps the reports of an earlier reload out of the result.
      std::lock_guard lock(mu_);
      reports_.clear();
    }
    ConfigurationReloadRequest req;
    req.set_operation_id("op-1");
    handler_->HandleReloadRequest(req);
    std::lock_guard lock(mu_);
    return reports_;
  }

  // Joins the phase names with spaces, such as PONG PULL_STARTED FAILED, so one comparison checks
  // both which phases came and in what order.
  static std::string Phases(const std::vector<ConfigurationReloadResponse>& rs) {
    std::string out;
    for (const auto& r : rs) out += (out.empty() ? "" : " ") + ReloadPhase_Name(r.phase());
    return out;
  }

  // Every row of a table as text, in a fixed order.
  std::vector<std::string> Dump(const std::string& table) {
    std::vector<std::string> rows;
    // Sorting by the first two columns lets two dumps be compared row by row, whatever order the
    // rows were written in. A null prints as NULL and an empty text as nothing, so a row of 1,
    // null and empty text reads 1|NULL||.
    Status s = db_->Query(platform::sql::Once("SELECT * FROM " + table + " ORDER BY 1, 2"),
                          [&](const platform::sql::Row& r) -> Status {
                            std::string line;
                            for (int c = 0; c < r.ColumnCount(); ++c) {
                              line += (r.IsNull(c) ? "NULL" : std::string(r.Text(c))) + "|";
                            }
                            rows.push_back(line);
                            return {};
                          });
    EXPECT_TRUE(s) << table << ": " << s.error().message();
    return rows;
  }
  bool Exists(const std::string& table) {
    // The Postgres query is limited to the current schema, so a table of the same name in another
    // schema does not count.
    const std::string sql = pg() ? "SELECT count(*) FROM information_schema.tables WHERE table_name = ? "
                                   "AND table_schema = current_schema()"
                                 : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
    int64_t n = 0;
    EXPECT_TRUE(db_->Query(platform::sql::Once(sql), [&](const platform::sql::Row& r) -> Status {
      n = r.Int64(0);
      return {};
    }, table));
    return n > 0;
  }
  // Makes every later insert into `table` fail.
  void FailInserts(const std::string& table) {
    // Postgres needs a function for the trigger to run, while SQLite takes the body inline. Both
    // triggers fire per row, so an insert of no rows would still pass.
    if (pg()) {
      ASSERT_TRUE(db_->Exec(platform::sql::Once(
          "CREATE OR REPLACE FUNCTION injected_failure() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
          "'injected failure'; END $$ LANGUAGE plpgsql")));
      ASSERT_TRUE(db_->Exec(platform::sql::Once("CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
                                                " FOR EACH ROW EXECUTE FUNCTION injected_failure()")));
    } else {
      ASSERT_TRUE(db_->Exec(platform::sql::Once("CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
                                                " BEGIN SELECT RAISE(ABORT, 'injected failure'); END")));
    }
  }

  std::shared_ptr<FakeClient> client_;
  std::unique_ptr<EdgeReloadHandler> handler_;
  std::mutex mu_;
  std::vector<ConfigurationReloadResponse> reports_;
};

TEST_P(EdgeReloadHandlerTest, AChangedSnapshotIsAppliedAndEachPhaseReported) {
  client_->Hold(Snapshot("v1", "sum-a", "a"));
  client_->Serve(Snapshot("v2", "sum-b", "b"));
  // Atomic because the reconciler runs on a thread started by the handler. Both lambdas hold
  // references to these locals, so the handler is reset before they go out of scope.
  std::atomic<int> reloads{0}, reconciles{0};
  handler_->SetGatewayReloader([&]() -> Status {
    ++reloads;
    return Fail("proxy reload refused");  // logged; the reload still succeeds
  });
  handler_->SetPluginReconciler([&]() -> Status {
    ++reconciles;
    return {};
  });
  auto rs = Reload();
  EXPECT_EQ(Phases(rs), "PONG PULL_STARTED UPDATING UPDATED READY");
  ASSERT_EQ(rs.size(), 5u);
  for (const auto& r : rs) {
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.operation_id(), "op-1");
    EXPECT_EQ(r.edge_id(), "edge-1");
  }
  EXPECT_EQ(rs[0].message(), "Reload request acknowledged");
  EXPECT_EQ(rs[0].config_version_before(), "v1");
  EXPECT_EQ(rs[0].config_version_after(), "");
  EXPECT_EQ(rs[2].config_version_after(), "v2");
  EXPECT_EQ(rs[3].config_version_before(), "v1");
  EXPECT_EQ(rs[4].message(), "Edge ready with new configuration");
  // READY is sent after the handler has moved to the new version, so before is v2 here while
  // UPDATED still said v1.
  EXPECT_EQ(rs[4].config_version_before(), "v2");
  EXPECT_EQ(reloads, 1);
  handler_.reset();  // waits for the reconciliation
  EXPECT_EQ(reconciles, 1);
  EXPECT_EQ(Dump("llms").size(), 2u);
  EXPECT_NE(Dump("apps")[0].find("b-app"), std::string::npos);
  for (const char* t : kTables) EXPECT_FALSE(Exists(std::string(t) + "_backup")) << t;
}

TEST_P(EdgeReloadHandlerTest, AnUnchangedSnapshotEndsReadyWithoutAnApply) {
  struct Case {
    const char* name;
    ConfigurationSnapshot held, pulled;
    std::string want;
  };
  // The first two cases end early, the last two apply. Checksums decide when both are set, so sum
  // against sum outweighs v1 against v2, and x against y outweighs two equal versions; with both
  // checksums empty the versions decide.
  const Case cases[] = {
      {"same checksum, new version stamp", Snapshot("v1", "sum", "a"), Snapshot("v2", "sum", "a"),
       "PONG PULL_STARTED READY"},
      {"no checksums, same version", Snapshot("v1", "", "a"), Snapshot("v1", "", "a"),
       "PONG PULL_STARTED READY"},
      {"checksums differ, same version", Snapshot("v1", "x", "a"), Snapshot("v1", "y", "a"),
       "PONG PULL_STARTED UPDATING UPDATED READY"},
      {"no checksums, new version", Snapshot("v1", "", "a"), Snapshot("v2", "", "a"),
       "PONG PULL_STARTED UPDATING UPDATED READY"},
  };
  int reloads = 0;
  handler_->SetGatewayReloader([&]() -> Status {
    ++reloads;
    return {};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reloads = 0;
    // One handler serves every case. It reads the held snapshot again at the start of each reload,
    // so Hold overrides what the previous case left.
    client_->Hold(c.held);
    client_->Serve(c.pulled);
    auto rs = Reload();
    EXPECT_EQ(Phases(rs), c.want);
    if (c.want == "PONG PULL_STARTED READY") {
      EXPECT_EQ(rs.back().message(), "Configuration up to date, no changes needed");
      EXPECT_EQ(reloads, 0);
    } else {
      EXPECT_EQ(reloads, 1);
    }
  }
}

// The first reload fails in the call itself; the second gets a success with no snapshot, as
// nothing was held or served. Each has its own message, and neither reaches UPDATING.
TEST_P(EdgeReloadHandlerTest, PullFailuresAreReported) {
  client_->pull_error = "rpc error: code = 14 desc = down";
  auto rs = Reload();
  EXPECT_EQ(Phases(rs), "PONG PULL_STARTED FAILED");
  EXPECT_FALSE(rs.back().success());
  EXPECT_EQ(rs.back().message(), "Failed to pull configuration: rpc error: code = 14 desc = down");

  client_->pull_error.reset();  // a pull that brings nothing, on a fresh edge
  rs = Reload();
  EXPECT_EQ(Phases(rs), "PONG PULL_STARTED FAILED");
  EXPECT_EQ(rs.back().message(), "No configuration received after sync request");
}

// The pull applies the snapshot once; the second apply fails. The eight
// tables then hold exactly the backups, which hold what the first apply
// left; a later update replaces the kept backups.
TEST_P(EdgeReloadHandlerTest, AFailedSecondApplyRestoresTheFirstApplysState) {
  client_->Hold(Snapshot("v1", "sum-a", "a"));
  client_->Serve(Snapshot("v2", "sum-b", "b"));
  std::map<std::string, std::vector<std::string>> after_first;
  client_->after_pull = [&] {
    for (const char* t : kTables) after_first[t] = Dump(t);
    // The apply also clears the OAuth clients, which no restore touches.
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO oauth_clients (client_id, client_secret, client_name, user_id, created_at, updated_at) "
        "VALUES (?, ?, ?, 1, ?, ?)",
        "c1", "s", "n", db::StampNow(), db::StampNow()));
    if (pg()) {
      ASSERT_TRUE(db_->Exec(platform::sql::Once(
          "CREATE OR REPLACE FUNCTION injected_failure() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
          "'injected failure'; END $$ LANGUAGE plpgsql")));
      ASSERT_TRUE(db_->Exec(platform::sql::Once(
          "CREATE TRIGGER fail_clear BEFORE DELETE ON oauth_clients FOR EACH ROW EXECUTE FUNCTION "
          "injected_failure()")));
    } else {
      ASSERT_TRUE(db_->Exec(platform::sql::Once(
          "CREATE TRIGGER fail_clear BEFORE DELETE ON oauth_clients BEGIN SELECT RAISE(ABORT, "
          "'injected failure'); END")));
    }
  };
  int reloads = 0;
  handler_->SetGatewayReloader([&]() -> Status {
    ++reloads;
    return {};
  });
  auto rs = Reload();
  EXPECT_EQ(Phases(rs), "PONG PULL_STARTED UPDATING FAILED");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().message().rfind("Failed to update SQLite: configuration sync failed, rolled back: ", 0), 0u)
      << rs.back().message();
  EXPECT_NE(rs.back().message().find("injected failure"), std::string::npos);
  EXPECT_EQ(reloads, 0);
  for (const char* t : kTables) {
    SCOPED_TRACE(t);
    // Guards against a comparison of two empty dumps, which would pass without proving a restore.
    EXPECT_FALSE(after_first[t].empty());
    EXPECT_EQ(Dump(t), after_first[t]);
    ASSERT_TRUE(Exists(std::string(t) + "_backup"));
    EXPECT_EQ(Dump(std::string(t) + "_backup"), after_first[t]);
  }

  // Without the fault the next update goes through and drops the backups.
  client_->after_pull = nullptr;
  ASSERT_TRUE(db_->Exec(platform::sql::Once(pg() ? "DROP TRIGGER fail_clear ON oauth_clients"
                                                 : "DROP TRIGGER fail_clear")));
  client_->Serve(Snapshot("v3", "sum-c", "c"));
  rs = Reload();
  EXPECT_EQ(Phases(rs), "PONG PULL_STARTED UPDATING UPDATED READY");
  EXPECT_NE(Dump("apps")[0].find("c-app"), std::string::npos);
  for (const char* t : kTables) EXPECT_FALSE(Exists(std::string(t) + "_backup")) << t;
}

// When the restore fails too, it fails whole: the tables keep what they held
// before it (a restore stopped half-way would leave llm_plugins empty).
TEST_P(EdgeReloadHandlerTest, AFailedRestoreLeavesTheTablesAsTheyWere) {
  client_->Hold(Snapshot("v1", "sum-a", "a"));
  client_->Serve(Snapshot("v2", "sum-b", "b"));
  std::map<std::string, std::vector<std::string>> after_first;
  client_->after_pull = [&] {
    for (const char* t : kTables) after_first[t] = Dump(t);
    // The restore empties all eight tables and refills seven before this trigger stops it, so the
    // matching dumps below show that its deletes were undone too.
    FailInserts("llm_plugins");  // the apply and the restore both write it last
  };
  auto rs = Reload();
  EXPECT_EQ(Phases(rs), "PONG PULL_STARTED UPDATING FAILED");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().message().rfind("Failed to update SQLite: sync failed and rollback failed: sync_error=", 0),
            0u)
      << rs.back().message();
  EXPECT_NE(rs.back().message().find("rollback_error=failed to restore from backup: "), std::string::npos);
  for (const char* t : kTables) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Dump(t), after_first[t]);
  }
}

// Each of the five tests is instantiated once per backend, which makes ten; the base SetUp may
// skip some.
INSTANTIATE_TEST_SUITE_P(Database, EdgeReloadHandlerTest, ::testing::Values("sqlite", "postgres"),
                         db::testing::BackendName);

}  // namespace
}  // namespace pontrel::internal::grpc::edge
