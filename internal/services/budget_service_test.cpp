/*
 * Tests the budget service in two parts: the calculation of a budget period from a start date, and
 * the recording, checking and remembering of usage in a real database. The database tests run once
 * for each backend and are skipped where no database could be opened. Charges are given in
 * ten-thousandths of a currency unit while budgets and statuses are in whole units, so a charge of
 * 15000 reads back as 1.5. The proxy's adapter is tested on top of the same service.
 */
#include "internal/services/budget_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "internal/database/mapper.h"
#include "internal/services/budget_service_adapter.h"
#include "internal/services/test_database.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using platform::time::FormatRFC3339;
using platform::time::FromLocal;

// Local-time cases run in a zone with summer time, so that an hour lost or
// gained inside a period shows.
class BerlinTime {
 public:
  // The old TZ is copied into a string before setenv, because the pointer from getenv need not
  // survive the change. tzset makes the C library take up the new zone.
  BerlinTime() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // The environment belongs to the whole process, so later tests would otherwise run in Berlin
  // time. A TZ that was unset is removed again, since an empty value is not the same as none.
  ~BerlinTime() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string Local(Time t) { return FormatRFC3339(t, false); }

TEST(BudgetPeriodTest, AnchorDaysInLocalTime) {
  BerlinTime berlin;
  struct Case {
    const char* name;
    std::optional<Time> start_date;
    Time now;
    Time want_start;
    Time want_end;
  };
  // Both dates lie a year or more before most of the cases below, so there they matter by their
  // day of the month: 15 and 31.
  const Time on15 = FromLocal(2024, 1, 15, 9, 0, 0);
  const Time on31 = FromLocal(2024, 1, 31, 9, 0, 0);
  // Each period ends one second before the same day of the next month. Anchor 31 shows the
  // overflow: on 1 and 2 March 2025 the anchor falls back to 31 February, which reads as 3 March,
  // and a month later less a second is 2 April 23:59:59. From 31 March the next anchor is 31
  // April, read as 1 May, so the end is 30 April. The periods that span 30 March 2025 cross the
  // change to summer time and must still end at 23:59:59 local time, which adding a fixed number
  // of hours would miss.
  const Case cases[] = {
      {"calendar month", std::nullopt, FromLocal(2025, 3, 14, 10), FromLocal(2025, 3, 1),
       FromLocal(2025, 3, 31, 23, 59, 59)},
      {"day before anchor 15", on15, FromLocal(2025, 3, 14, 23, 59, 59), FromLocal(2025, 2, 15),
       FromLocal(2025, 3, 14, 23, 59, 59)},
      {"anchor day 15 starts a period", on15, FromLocal(2025, 3, 15), FromLocal(2025, 3, 15),
       FromLocal(2025, 4, 14, 23, 59, 59)},
      {"anchor 15 in January looks back to December", on15, FromLocal(2025, 1, 10),
       FromLocal(2024, 12, 15), FromLocal(2025, 1, 14, 23, 59, 59)},
      {"anchor 31 on 1 March rolls over", on31, FromLocal(2025, 3, 1, 12), FromLocal(2025, 3, 3),
       FromLocal(2025, 4, 2, 23, 59, 59)},
      {"anchor 31 on 2 March rolls over", on31, FromLocal(2025, 3, 2, 12), FromLocal(2025, 3, 3),
       FromLocal(2025, 4, 2, 23, 59, 59)},
      {"anchor 31 on 31 March ends in April", on31, FromLocal(2025, 3, 31, 8),
       FromLocal(2025, 3, 31), FromLocal(2025, 4, 30, 23, 59, 59)},
      {"start date inside the period, cut to seconds",
       FromLocal(2025, 3, 14, 10, 30, 15, 700'000'000), FromLocal(2025, 3, 20),
       FromLocal(2025, 3, 14, 10, 30, 15), FromLocal(2025, 4, 13, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    BudgetPeriod p = CalculateBudgetPeriod(c.start_date, c.now);
    EXPECT_EQ(Local(p.start), Local(c.want_start)) << c.name;
    EXPECT_EQ(Local(p.end), Local(c.want_end)) << c.name;
  }
}

class BudgetServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = testing::OpenTestDatabase(
        GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A backend that is not available skips the test instead of failing it; service_ then stays
    // null.
    if (!tdb_->db) GTEST_SKIP() << tdb_->skip_reason;
    service_ = NewDatabaseBudgetService(tdb_->db, db::NewRepository(tdb_->db), nullptr);
  }
  // Inserts an app and sets its budget, in whole units, by plain SQL rather than through the
  // service. The running number keeps the names within a test distinct.
  uint64_t App(double budget, bool active = true) {
    uint64_t id = testing::InsertApp(*tdb_->db, "app" + std::to_string(++apps_), active);
    EXPECT_TRUE(tdb_->db->Exec("UPDATE apps SET monthly_budget = ? WHERE id = ?", budget, id));
    return id;
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<DatabaseBudgetService> service_;
  int apps_ = 0;
};

// The limit itself may be reached: 10 spent plus an estimate of 0 equals 10 and passes, while 10 +
// 0.5 is refused. The later charge of 1 adds 0.0001 units, and from then on even an estimate of 0
// is refused.
TEST_P(BudgetServiceTest, SpentEqualToBudgetPassesOneMoreIsRefused) {
  uint64_t app = App(10);
  EXPECT_TRUE(service_->CheckBudget(app, std::nullopt, 0));
  ASSERT_TRUE(service_->RecordUsage(app, 5, 30, 10, 20, 100000));  // 10 whole units
  EXPECT_TRUE(service_->CheckBudget(app, std::nullopt, 0));
  auto refused = service_->CheckBudget(app, std::nullopt, 0.5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "budget exceeded: current=10.00, estimated=0.50, limit=10.00");
  ASSERT_TRUE(service_->RecordUsage(app, std::nullopt, 1, 1, 0, 1));
  EXPECT_FALSE(service_->CheckBudget(app, std::nullopt, 0));

  // The second charge named no LLM but is counted here too: 30 + 1 = 31 tokens in 2 requests. The
  // remaining budget stops at 0 instead of going to -0.0001.
  auto status = service_->GetBudgetStatus(app, 5);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->RequestsCount, 2);
  EXPECT_EQ(status->TokensUsed, 31);
  EXPECT_TRUE(status->IsOverBudget);
  EXPECT_EQ(status->RemainingBudget, 0);
  EXPECT_EQ(status->LLMID, 5u);

  // Usage is kept per app: a history filtered by an LLM finds nothing.
  Time now = platform::time::Now();
  // A monthly period is at most 31 days long, so 40 days to either side hold the current one
  // wherever today falls in it. Both charges went into its one row.
  auto all = service_->GetBudgetHistory(app, std::nullopt, now - std::chrono::hours(24 * 40),
                                        now + std::chrono::hours(24 * 40));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  auto by_llm = service_->GetBudgetHistory(app, 5, now - std::chrono::hours(24 * 40),
                                           now + std::chrono::hours(24 * 40));
  ASSERT_TRUE(by_llm);
  EXPECT_TRUE(by_llm->empty());
}

TEST_P(BudgetServiceTest, RefusalsAndMissingApps) {
  // A budget of 0 means no limit: 1e9 recorded is 100000 units, and a further million estimated
  // still passes.
  uint64_t unlimited = App(0);
  ASSERT_TRUE(service_->RecordUsage(unlimited, std::nullopt, 1, 1, 0, 1e9));
  EXPECT_TRUE(service_->CheckBudget(unlimited, std::nullopt, 1e6));

  // Being inactive blocks the check, but the status can still be read and the budget still
  // changed.
  uint64_t inactive = App(10, false);
  auto refused = service_->CheckBudget(inactive, std::nullopt, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "app not found or inactive: record not found");
  auto status = service_->GetBudgetStatus(inactive, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->CurrentUsage, 0);
  EXPECT_EQ(status->RemainingBudget, 10);
  EXPECT_EQ(status->PercentageUsed, 0);

  auto missing = service_->UpdateBudget(9999, 1, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "app not found: 9999");
  ASSERT_TRUE(service_->UpdateBudget(inactive, 3, 20));
  EXPECT_EQ(service_->GetBudgetStatus(inactive, std::nullopt)->MonthlyBudget, 20);
}

TEST_P(BudgetServiceTest, ConcurrentChargesOfOnePeriodAddUp) {
  uint64_t app = App(1000);
  constexpr int kThreads = 8;
  constexpr int kCharges = 25;
  std::vector<std::thread> threads;
  // The app has no usage at first, so the threads compete both to create the period's row and to
  // raise it. An increment that read the row and wrote back a sum would lose charges. Expected are
  // 8 * 25 = 200 requests, 600 tokens and 200 * 10 / 10000 = 0.2 units.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kCharges; ++j) {
        auto s = service_->RecordUsage(app, std::nullopt, 3, 2, 1, 10);
        EXPECT_TRUE(s) << s.error().message();
      }
    });
  }
  // The totals are complete only once every thread has ended.
  for (auto& t : threads) t.join();
  auto status = service_->GetBudgetStatus(app, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->RequestsCount, kThreads * kCharges);
  EXPECT_EQ(status->TokensUsed, 3 * kThreads * kCharges);
  EXPECT_DOUBLE_EQ(status->CurrentUsage, 10.0 * kThreads * kCharges / 10000);
}

TEST_P(BudgetServiceTest, SummaryLeavesOutDeletedApps) {
  uint64_t over = App(1);
  uint64_t deleted = App(1);
  uint64_t under = App(100);
  // Each app spends 5 units, so both apps with a budget of 1 are over it until one is deleted.
  // What remains is 1 + 100 = 101 allocated, and one app over by 5 - 1 = 4.
  for (uint64_t app : {over, deleted, under}) {
    ASSERT_TRUE(service_->RecordUsage(app, std::nullopt, 1, 1, 0, 50000));
  }
  ASSERT_TRUE(db::Delete<db::App>(*tdb_->db, deleted));
  auto summary = service_->GetBudgetSummary();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->apps_with_budgets, 2);
  EXPECT_EQ(summary->total_budget_allocated, 101);
  ASSERT_EQ(summary->apps_over_budget.size(), 1u);
  EXPECT_EQ(summary->apps_over_budget[0].app_id, over);
  EXPECT_DOUBLE_EQ(summary->apps_over_budget[0].over_by_amount, 4);
}

TEST_P(BudgetServiceTest, ProxyAdapterReportsUsageOrTheRefusal) {
  uint64_t app = App(2);
  // None of the adapter's methods reads the gateway, so null will do.
  auto adapter = NewBudgetServiceAdapter(service_, nullptr);
  models::App record;
  record.id = app;
  ASSERT_TRUE(service_->RecordUsage(app, std::nullopt, 1, 1, 0, 15000));
  auto check = adapter->CheckBudget(record, nullptr);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_DOUBLE_EQ(check->current_usage, 1.5);
  EXPECT_DOUBLE_EQ(check->monthly_budget, 2);
  // This brings usage to 1.5 + 1 = 2.5 against a budget of 2, so the adapter's check with its
  // estimate of 0 is refused.
  ASSERT_TRUE(service_->RecordUsage(app, std::nullopt, 1, 1, 0, 10000));
  auto refused = adapter->CheckBudget(record, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "budget exceeded: current=2.50, estimated=0.00, limit=2.00");
}

TEST_P(BudgetServiceTest, AKnownStatusFollowsChargesAndLastsUntilAChange) {
  uint64_t app = App(2);
  uint64_t other = App(2);
  // Asks under LLM 9, the id most of the checks below use; a status is remembered for an app and
  // LLM id together.
  auto known = [this](uint64_t id) { return service_->KnownBudgetStatus(id, 9).has_value(); };
  // Without a changes counter nothing is known.
  ASSERT_TRUE(service_->CheckBudgetStatus(app, 9, 0));
  EXPECT_FALSE(known(app));

  auto changes = std::make_shared<pontrel::services::RecordGeneration>();
  service_->CountChangesIn(changes);
  ASSERT_TRUE(service_->CheckBudgetStatus(app, 9, 0));
  ASSERT_TRUE(service_->CheckBudgetStatus(other, 9, 0));
  ASSERT_TRUE(known(app));
  EXPECT_DOUBLE_EQ(service_->KnownBudgetStatus(app, 9)->MonthlyBudget, 2);
  EXPECT_FALSE(service_->KnownBudgetStatus(app, std::nullopt)) << "another LLM's usage";

  // A stored charge is added to the charged app's statuses, under every
  // LLM (usage is per app), and they read as the database then does.
  ASSERT_TRUE(service_->CheckBudgetStatus(app, std::nullopt, 0));
  // 15000 is 1.5 units of the budget of 2, which leaves 0.5 and makes 75 percent.
  ASSERT_TRUE(service_->RecordUsage(app, 9, 7, 3, 4, 15000));
  ASSERT_TRUE(known(app));
  // Copied before the check below is made, so that the loop compares the status raised by the
  // charge with the one that check returns.
  auto kept = *service_->KnownBudgetStatus(app, 9);
  auto kept_other_llm = service_->KnownBudgetStatus(app, std::nullopt);
  ASSERT_TRUE(kept_other_llm);
  EXPECT_DOUBLE_EQ(kept_other_llm->CurrentUsage, 1.5);
  EXPECT_DOUBLE_EQ(service_->KnownBudgetStatus(other, 9)->CurrentUsage, 0);
  auto read = service_->CheckBudgetStatus(app, 9, 0);
  ASSERT_TRUE(read);
  for (const BudgetStatus* st : {&kept, &*read}) {
    EXPECT_DOUBLE_EQ(st->CurrentUsage, 1.5);
    EXPECT_EQ(st->TokensUsed, 7);
    EXPECT_EQ(st->RequestsCount, 1);
    EXPECT_DOUBLE_EQ(st->RemainingBudget, 0.5);
    EXPECT_DOUBLE_EQ(st->PercentageUsed, 75);
  }
  // A charge of another period is not added: the statuses are forgotten.
  ASSERT_TRUE(service_->ApplyCharge(app, 9, UsageCharge{1, 1, 0, 10, 1},
                                    platform::time::Now() - std::chrono::hours(24 * 62)));
  // A monthly period that holds the present cannot reach back 62 days, so the charge belongs to an
  // earlier one.
  EXPECT_FALSE(known(app));
  ASSERT_TRUE(service_->CheckBudgetStatus(app, 9, 0));
  // A charge that takes the app over its budget forgets its status: the
  // next check reads again and refuses.
  ASSERT_TRUE(service_->RecordUsage(app, 9, 1, 1, 0, 10000));
  EXPECT_FALSE(known(app));
  // The current period now holds 1.5 + 1 = 2.5 units against 2; the older charge of 10 is not part
  // of it.
  EXPECT_FALSE(service_->CheckBudgetStatus(app, 9, 0));
  // Raising the budget to 5 lets the 2.5 units pass, so there is a known status again for the next
  // step to forget.
  ASSERT_TRUE(service_->UpdateBudget(app, 1, 5));
  ASSERT_TRUE(service_->CheckBudgetStatus(app, 9, 0));
  ASSERT_TRUE(known(app));

  // A counted change (a new budget) forgets every status.
  ASSERT_TRUE(service_->UpdateBudget(app, 1, 1));
  EXPECT_FALSE(known(app));
  // The other app's status goes too, although its budget did not change: a counted change covers
  // all apps, while a charge touches just the charged app.
  EXPECT_FALSE(known(other));
  // A refusal is never known: the next check reads again.
  EXPECT_FALSE(service_->CheckBudgetStatus(app, 9, 0));
  EXPECT_FALSE(known(app));
  ASSERT_TRUE(service_->UpdateBudget(app, 1, 10));
  EXPECT_TRUE(service_->CheckBudgetStatus(app, 9, 0));

  // A change counted elsewhere (the app deactivated) also forgets it.
  ASSERT_TRUE(known(app));
  // Bumped directly, without a call to the service, so the service has to notice the new count
  // when it is next asked.
  changes->Bump();
  EXPECT_FALSE(known(app));
}

// The string reaches SetUp through GetParam and picks the database to open.
INSTANTIATE_TEST_SUITE_P(Backends, BudgetServiceTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace pontrel::internal::services
