/*
 * Hands JSON payloads to the sync handler and reads the outcome straight from the budget_usage and
 * sync_states tables. Each test starts with one active app, no usage and a handler that found no
 * stored number. Payloads carry whole currency units while rows hold ten-thousandths, so 3.5 in an
 * event is expected as 35000. The budget service is not involved: its charges are imitated with
 * plain SQL.
 */
#include "internal/services/budget_sync_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/services/test_database.h"
#include "platform/time/time.h"

namespace pontrel::internal::services {
namespace {

using platform::sql::Time;

// Fixed dates will do because the per-app form never compares its period with the clock.
constexpr std::string_view kStart = "2026-12-01T00:00:00Z";
constexpr std::string_view kEnd = "2026-12-31T23:59:59Z";

class BudgetSyncTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    t_ = testing::OpenTestDatabase(GetParam(), std::string("budget_sync_") + info->name());
    // A backend that cannot be used is skipped, while a missing database without a reason fails on
    // the next line.
    if (!t_->skip_reason.empty()) GTEST_SKIP() << t_->skip_reason;
    ASSERT_TRUE(t_->db);
    app_ = testing::InsertApp(*t_->db, "synced", true);
    handler_ = NewBudgetSyncHandler(t_->db);
    handler_->LoadSequenceNumber();
  }

  // Dereferences the parse result unchecked, so the text must be a valid timestamp.
  static Time At(std::string_view text) { return *platform::time::ParseRFC3339(text); }

  // A per-app payload for app_ with `usage` whole units.
  std::string PerApp(uint64_t sequence, double usage) const {
    // std::to_string writes six decimals, so even 2 goes out as 2.000000 and is decoded as a
    // double.
    return "{\"app_budgets\":{\"" + std::to_string(app_) + "\":{\"usage\":" + std::to_string(usage) +
           ",\"period_start\":\"" + std::string(kStart) + "\",\"period_end\":\"" +
           std::string(kEnd) + "\"}},\"sequence_number\":" + std::to_string(sequence) + "}";
  }

  // The request count is always 3 and the tokens are the caller's, so a synchronisation that
  // touched either counter would show.
  void InsertUsage(double total_cost, int64_t tokens, std::string_view end = kEnd) {
    auto r = t_->db->Exec(
        "INSERT INTO budget_usage (app_id, period_start, period_end, tokens_used, requests_count, "
        "total_cost, prompt_tokens, completion_tokens, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 3, ?, 0, 0, ?, ?)",
        app_, At(kStart), At(end), tokens, total_cost, At(kStart), At(kStart));
    ASSERT_TRUE(r) << r.error().message();
  }

  // The -1 values tell a missing row from one that holds zeros.
  struct Usage {
    int rows = 0;
    double total_cost = -1;
    int64_t tokens = -1;
    int64_t requests = -1;
  };
  Usage ReadUsage(std::string_view start = kStart) {
    Usage u;
    Status s = t_->db->Query(
        "SELECT total_cost, tokens_used, requests_count FROM budget_usage WHERE app_id = ? AND "
        "period_start = ?",
        [&](const platform::sql::Row& r) -> Status {
          // Counts every row with this start, so a second row for the same period is noticed even
          // though the values are those of the last one read.
          ++u.rows;
          u.total_cost = r.Double(0);
          u.tokens = r.Int64(1);
          u.requests = r.Int64(2);
          return {};
        },
        app_, At(start));
    EXPECT_TRUE(s) << s.error().message();
    return u;
  }

  int64_t StoredSequence() {
    // Stays -1 when no number has been stored, which differs from a stored 0.
    int64_t n = -1;
    Status s = t_->db->Query(
        "SELECT sequence_number FROM sync_states WHERE topic = 'budget.sync'",
        [&](const platform::sql::Row& r) -> Status {
          n = r.Int64(0);
          return {};
        });
    EXPECT_TRUE(s) << s.error().message();
    return n;
  }

  std::unique_ptr<testing::TestDatabase> t_;
  uint64_t app_ = 0;
  std::shared_ptr<BudgetSyncHandler> handler_;
};

TEST_P(BudgetSyncTest, RaisesButNeverLowersAndLeavesCounters) {
  struct Case {
    const char* name;
    std::optional<double> stored;  // total_cost before, none for no row
    double control_units;
    double want;
  };
  const Case cases[] = {
      {"no row: created at the control figure", std::nullopt, 3.5, 35000},
      {"control lower: local kept", 30000, 2, 30000},
      {"control higher: raised", 10000, 5, 50000},
      {"equal", 20000, 2, 20000},
  };
  uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are cleared for each case but the sequence keeps rising, since a repeated number
    // would be dropped as stale.
    ASSERT_TRUE(t_->db->Exec("DELETE FROM budget_usage"));
    if (c.stored) InsertUsage(*c.stored, 77);
    handler_->HandlePayload(PerApp(++sequence, c.control_units));
    Usage u = ReadUsage();
    EXPECT_EQ(u.rows, 1);
    EXPECT_DOUBLE_EQ(u.total_cost, c.want);
    // A row that the handler creates has zero counters; an existing one keeps its 77 tokens and 3
    // requests.
    EXPECT_EQ(u.tokens, c.stored ? 77 : 0);
    EXPECT_EQ(u.requests, c.stored ? 3 : 0);
  }
  // The local period may end at another instant than the control side's:
  // its row is still the one raised, and no second row appears.
  ASSERT_TRUE(t_->db->Exec("DELETE FROM budget_usage"));
  // This end is 0.999999 seconds later than the payload's, so a lookup by both start and end would
  // miss the row.
  InsertUsage(10000, 5, "2026-12-31T23:59:59.999999Z");
  handler_->HandlePayload(PerApp(++sequence, 4));
  Usage u = ReadUsage();
  EXPECT_EQ(u.rows, 1);
  EXPECT_DOUBLE_EQ(u.total_cost, 40000);
}

TEST_P(BudgetSyncTest, AcceptsEachSequenceOnceInRisingOrderAcrossRestarts) {
  handler_->HandlePayload(PerApp(0, 1));  // a fresh edge has seen 0 already
  EXPECT_EQ(ReadUsage().rows, 0);
  // A dropped event stores no number either.
  EXPECT_EQ(StoredSequence(), -1);

  handler_->HandlePayload(PerApp(5, 1));
  EXPECT_DOUBLE_EQ(ReadUsage().total_cost, 10000);
  EXPECT_EQ(StoredSequence(), 5);

  // Equal and lower numbers are stale, whatever figure they carry.
  handler_->HandlePayload(PerApp(5, 9));
  handler_->HandlePayload(PerApp(4, 9));
  // Had either event been applied, the cost would now be 90000.
  EXPECT_DOUBLE_EQ(ReadUsage().total_cost, 10000);

  // A new process reads the stored number and goes on from it.
  auto restarted = NewBudgetSyncHandler(t_->db);
  // Without this call the new handler would start from 0 and accept 5 a second time.
  restarted->LoadSequenceNumber();
  EXPECT_EQ(restarted->GetLastSequenceNumber(), 5u);
  restarted->HandlePayload(PerApp(5, 9));
  EXPECT_DOUBLE_EQ(ReadUsage().total_cost, 10000);
  restarted->HandlePayload(PerApp(6, 2));
  EXPECT_DOUBLE_EQ(ReadUsage().total_cost, 20000);
  EXPECT_EQ(StoredSequence(), 6);
}

TEST_P(BudgetSyncTest, PerAppFormWinsOverLegacyAndLegacyUsesSharedPeriod) {
  const std::string id = std::to_string(app_);
  // Both forms filled: only app_budgets counts (its own period and 4 units).
  handler_->HandlePayload("{\"app_usages\":{\"" + id + "\":9},\"app_budgets\":{\"" + id +
                          "\":{\"usage\":4,\"period_start\":\"2026-11-15T00:00:00Z\","
                          "\"period_end\":\"2026-12-14T23:59:59Z\"}},"
                          "\"period_start\":\"" + std::string(kStart) + "\",\"period_end\":\"" +
                          std::string(kEnd) + "\",\"sequence_number\":1}");
  // The legacy 9 units belong to the shared December period, and no row for it may appear.
  EXPECT_EQ(ReadUsage().rows, 0);
  EXPECT_DOUBLE_EQ(ReadUsage("2026-11-15T00:00:00Z").total_cost, 40000);

  // The legacy form: one shared period (a skewed one is still applied).
  handler_->HandlePayload("{\"app_usages\":{\"" + id + "\":1.25},\"period_start\":\"" +
                          std::string(kStart) + "\",\"period_end\":\"" + std::string(kEnd) +
                          "\",\"sequence_number\":2}");
  // The first event made no December row, so this one is created at 1.25 * 10000.
  EXPECT_DOUBLE_EQ(ReadUsage().total_cost, 12500);
}

TEST_P(BudgetSyncTest, UndecodablePayloadChangesNothingAndKeepsItsNumber) {
  const std::string id = std::to_string(app_);
  // Each payload fails at a different point of the decoding. The third lists a valid app before
  // the bad key "x1", which shows that nothing is written until the whole event has been decoded.
  const std::string bad[] = {
      "not json",
      "{\"app_usages\":{\"abc\":3},\"period_start\":\"" + std::string(kStart) +
          "\",\"sequence_number\":3}",
      "{\"app_usages\":{\"" + id + "\":3,\"x1\":2},\"sequence_number\":3}",
      "{\"app_usages\":{\"" + id + "\":\"3\"},\"sequence_number\":3}",
      "{\"app_budgets\":{\"" + id + "\":{\"usage\":3,\"period_start\":\"yesterday\"}},"
      "\"sequence_number\":3}",
      "{\"app_usages\":{},\"sequence_number\":-3}",
  };
  for (const std::string& payload : bad) {
    SCOPED_TRACE(payload);
    handler_->HandlePayload(payload);
    EXPECT_EQ(ReadUsage().rows, 0);
    // The number 3 must not be used up, or the corrected event at the end would be stale.
    EXPECT_EQ(handler_->GetLastSequenceNumber(), 0u);
    EXPECT_EQ(StoredSequence(), -1);
  }
  // The corrected event with the same number is still accepted.
  handler_->HandlePayload(PerApp(3, 3));
  // 3 units for the app, taken under the number that the refused payloads carried.
  EXPECT_DOUBLE_EQ(ReadUsage().total_cost, 30000);
}

// Charges land while synchronisations run: a synchronisation that wrote a
// figure it had read earlier would drop the charges made in between.
TEST_P(BudgetSyncTest, ConcurrentChargesAreNeverLost) {
  // The row exists before either side starts, so the charges, which are plain updates, always find
  // one to raise.
  InsertUsage(0, 0);
  constexpr int kCharges = 200;
  std::atomic<bool> done{false};
  // The events carry 0 units and so have nothing to raise; only a write of an outdated figure
  // could change the sum. The charges alone give 200 * 100 = 20000.
  std::thread charger([&] {
    for (int i = 0; i < kCharges; ++i) {
      auto r = t_->db->Exec(
          "UPDATE budget_usage SET total_cost = total_cost + ?, requests_count = requests_count + 1 "
          "WHERE app_id = ? AND period_start = ?",
          100.0, app_, At(kStart));
      ASSERT_TRUE(r) << r.error().message();
    }
    // Ends the loop below, which sends events for as long as charges are being made.
    done = true;
  });
  uint64_t sequence = 0;
  while (!done) handler_->HandlePayload(PerApp(++sequence, 0));
  // Joined before the row is read, so that the last charge is included.
  charger.join();
  Usage u = ReadUsage();
  EXPECT_DOUBLE_EQ(u.total_cost, kCharges * 100.0);
  // The inserted row started at 3 requests, so 203 are expected.
  EXPECT_EQ(u.requests, 3 + kCharges);
}

// The last argument names each instance after its backend instead of numbering it.
INSTANTIATE_TEST_SUITE_P(Backends, BudgetSyncTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pontrel::internal::services
