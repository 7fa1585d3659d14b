// An edge pontrel process against a scripted control side in this process:
// budget.sync events that arrive as event frames raise the edge's own budget
// usage but never lower it, and their sequence survives a restart; plugin
// payloads waiting in the edge's queue travel in batches after heartbeats
// and sent rows past the retention are removed.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/sql/database.h"
#include "platform/time/time.h"
#include "proto/config_sync.pb.h"
#include "tests/fakes/control/fake_control.h"
#include "tests/integration/gateway_process.h"

namespace pontrel::tests::integration {
namespace {

using namespace std::chrono_literals;
using platform::sql::Time;

// The predicates in these tests mostly query the edge's database, so each poll is a fresh read of
// what the edge has stored.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The sequence number goes into both the event id and the payload. The period is fixed, so
// successive events for app 10 concern the same budget period and differ only in usage and order.
// std::to_string writes six decimals, so 2.5 travels as 2.500000.
ControlMessage BudgetEvent(uint64_t sequence, double usage) {
  ControlMessage m;
  auto* e = m.mutable_event();
  e->set_id("evt-" + std::to_string(sequence));
  e->set_topic("budget.sync");
  e->set_origin("control");
  e->set_dir(2);
  e->set_payload("{\"app_budgets\":{\"10\":{\"usage\":" + std::to_string(usage) +
                 ",\"period_start\":\"2026-12-01T00:00:00Z\",\"period_end\":\"2026-12-31T23:59:59Z\"}},"
                 "\"control_timestamp\":\"2026-12-17T00:00:00Z\",\"sequence_number\":" +
                 std::to_string(sequence) + "}");
  return m;
}

// A second connection to the SQLite file of a running edge, for reading its state and planting
// rows. Create it after the gateway is up, so that the tables exist, and declare it after the
// GatewayProcess, so that it closes before the gateway's directory is removed. It stays usable
// over a Restart, which keeps the same file.
class EdgeDb {
 public:
  explicit EdgeDb(const GatewayProcess& gw) {
    auto db = platform::sql::Open("sqlite", gw.dsn());
    EXPECT_TRUE(db) << db.error().message();
    if (db) db_ = std::move(*db);
  }
  ~EdgeDb() {
    if (db_) (void)db_->Close();
  }
  platform::sql::Database& operator*() { return *db_; }
  platform::sql::Database* operator->() { return db_.get(); }
  // The single integer the query returns, -1 when it returns none.
  int64_t Int(const std::string& sql) {
    // The -1 lets a poll such as sequence() == 1 simply go on while the row does not exist yet.
    // With several rows the last one would win, so queries should select a single value.
    int64_t n = -1;
    Status s = db_->Query(platform::sql::Once(sql), [&](const platform::sql::Row& r) -> Status {
      n = r.Int64(0);
      return {};
    });
    // A query error fails the test even inside Eventually, where a later attempt may succeed.
    EXPECT_TRUE(s) << s.error().message();
    return n;
  }

 private:
  std::unique_ptr<platform::sql::Database> db_;
};

// The short heartbeat interval keeps the waits brief, as queued payloads travel after heartbeats.
// The debug level keeps the log detailed for the search for the stale event message and for
// failure output.
std::vector<std::string> EdgeEnv(const fakes::FakeControl& control) {
  return {"GATEWAY_MODE=edge", "CONTROL_ENDPOINT=" + control.address(), "EDGE_ID=edge-1",
          "EDGE_AUTH_TOKEN=edge-secret", "EDGE_TLS_ENABLED=false", "EDGE_ALLOW_INSECURE=true",
          "EDGE_HEARTBEAT_INTERVAL=200ms", "EDGE_SYNC_TIMEOUT=2s", "LOG_LEVEL=debug"};
}

TEST(EdgeServicesTest, BudgetSyncEventsRaiseLocalUsageOnceInOrder) {
  fakes::FakeControl control;
  GatewayProcess edge(EdgeEnv(control), "edge");
  ASSERT_TRUE(edge.error().empty()) << edge.error();
  EdgeDb db(edge);
  // The cost is stored as an integer with 10000 to the unit: a usage of 2.5 reads as 25000. The
  // subquery holds the result to one period of app 10.
  const std::string cost =
      "SELECT CAST(total_cost AS INTEGER) FROM budget_usage WHERE app_id = 10 AND "
      "period_start = (SELECT period_start FROM budget_usage WHERE app_id = 10 LIMIT 1)";
  // The stored sequence number is the sign that an event has been handled. The cost is read only
  // after it has moved, which relies on the edge storing the usage no later than the number.
  auto sequence = [&] { return db.Int("SELECT sequence_number FROM sync_states WHERE topic = 'budget.sync'"); };

  control.Push(BudgetEvent(1, 2.5));
  ASSERT_TRUE(Eventually([&] { return sequence() == 1; })) << edge.log();
  EXPECT_EQ(db.Int(cost), 25000);

  // A charge made at the edge meanwhile; a lower figure keeps it.
  ASSERT_TRUE(db->Exec("UPDATE budget_usage SET total_cost = total_cost + 40000, requests_count = 1 "
                       "WHERE app_id = 10"));
  // The local charge made it 25000 + 40000 = 65000. Usage 3 is 30000, which is lower, so the cost
  // stays while the sequence still moves to 2.
  control.Push(BudgetEvent(2, 3));
  ASSERT_TRUE(Eventually([&] { return sequence() == 2; })) << edge.log();
  EXPECT_EQ(db.Int(cost), 65000);
  // Usage 9 is 90000, above 65000, and replaces it. Adding the two would give 155000. The request
  // count set by hand stays at 1, as a sync touches only the cost.
  control.Push(BudgetEvent(3, 9));
  ASSERT_TRUE(Eventually([&] { return sequence() == 3; })) << edge.log();
  EXPECT_EQ(db.Int(cost), 90000);
  EXPECT_EQ(db.Int("SELECT requests_count FROM budget_usage WHERE app_id = 10"), 1);

  // After a restart the stored number still marks older events stale.
  edge.Stop(SIGTERM);
  // Restart calls Stop again, which returns at once because no process is left.
  ASSERT_TRUE(edge.Restart()) << edge.error();
  // Both stale events carry 50, or 500000, more than the 10 of event 4. Had either been applied,
  // the raise-only rule would have kept it and the final cost could not be 100000. Event 4 comes
  // last, so seeing its number means the two before it have been dealt with.
  control.Push(BudgetEvent(3, 50));
  control.Push(BudgetEvent(2, 50));
  control.Push(BudgetEvent(4, 10));
  ASSERT_TRUE(Eventually([&] { return sequence() == 4; })) << edge.log();
  EXPECT_EQ(db.Int(cost), 100000);
  EXPECT_NE(edge.log().find("Ignoring stale budget sync event"), std::string::npos);
}

TEST(EdgeServicesTest, QueuedPayloadsTravelAfterHeartbeatsAndOldOnesAreRemoved) {
  fakes::FakeControl control;
  GatewayProcess edge(EdgeEnv(control), "edge");
  ASSERT_TRUE(edge.error().empty()) << edge.error();
  EdgeDb db(edge);
  const Time now = std::chrono::floor<std::chrono::microseconds>(platform::time::Now());
  // Rows as the management service stores them, and one sent two days ago.
  auto insert = [&](const std::string& payload, bool sent, Time created) {
    // A sent row takes its creation time as sent_at and a pending one gets NULL. Both arms are
    // wrapped in Value because the conditional needs one common type.
    auto r = db->Exec(
        "INSERT INTO control_payloads (plugin_id, payload, correlation_id, metadata, sent, sent_at, created_at) "
        "VALUES (?, ?, ?, NULL, ?, ?, ?)",
        7, platform::sql::Blob{payload}, "corr-" + payload, sent,
        sent ? platform::sql::Value(created) : platform::sql::Value(platform::sql::Null{}), created);
    // ASSERT returns from the lambda only, not from the test.
    ASSERT_TRUE(r) << r.error().message();
  };
  // At 48 hours this row is past the retention. The two pending rows are one second apart, which
  // fixes the order expected in the batch.
  insert("old", true, now - 48h);
  insert("first", false, now - 2s);
  insert("second", false, now - 1s);
  ASSERT_TRUE(Eventually([&] { return !control.batches().empty(); })) << edge.log();
  const auto batch = control.batches().front();
  EXPECT_EQ(batch.edge_id(), "edge-1");
  ASSERT_EQ(batch.payloads_size(), 2);
  EXPECT_EQ(batch.payloads(0).payload(), "first");
  EXPECT_EQ(batch.payloads(1).payload(), "second");
  EXPECT_EQ(batch.payloads(0).plugin_id(), 7u);
  // Rows are marked sent some time after the batch has reached the control side, hence the wait.
  // Of the three rows inserted, the two just sent must remain.
  ASSERT_TRUE(Eventually([&] { return db.Int("SELECT count(*) FROM control_payloads WHERE sent = 0") == 0; }));
  EXPECT_EQ(db.Int("SELECT count(*) FROM control_payloads"), 2) << "the old sent row is gone";
  // Long enough for about three more heartbeats, each of which would be a chance to send the rows
  // again.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(control.batches().size(), 1u) << "nothing pending, nothing sent";
}

}  // namespace
}  // namespace pontrel::tests::integration
