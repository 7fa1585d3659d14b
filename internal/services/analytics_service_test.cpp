/*
 * Runs one scenario through the analytics service on a database, once for sqlite and once for
 * postgres. The fixture builds the service with a three-row buffer, inserts an app and fixes one
 * timestamp for all events. The test then records four events, checks when the buffer empties, and
 * compares the summary, cost and paging results with figures worked out by hand.
 */
#include "internal/services/analytics_service.h"

#include <gtest/gtest.h>

#include "internal/database/mapper.h"
#include "internal/services/test_database.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using std::chrono::hours;

class AnalyticsServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = testing::OpenTestDatabase(
        GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The skip ends SetUp and keeps the test body from running, so the service is not used while
    // still null.
    if (!tdb_->db) GTEST_SKIP() << tdb_->skip_reason;
    config::AnalyticsConfig cfg;
    // Enabled keeps its default, which has to be true for the events below to reach the buffer.
    cfg.BufferSize = 3;
    service_ = NewDatabaseAnalyticsService(tdb_->db, db::NewRepository(tdb_->db), cfg);
    app_ = testing::InsertApp(*tdb_->db, "app", true);
    now_ = db::StampNow();
  }
  uint64_t LLM(const std::string& name, const std::string& slug) {
    db::LLM l;
    l.name = name;
    l.slug = slug;
    EXPECT_TRUE(db::Insert(*tdb_->db, l));
    // Relies on Insert having written the generated key into l.
    return l.id;
  }
  db::AnalyticsEvent Event(int64_t status, double cost, uint64_t llm = 0) {
    db::AnalyticsEvent e;
    // The counter is raised here and used again for the time below, so successive events take 100,
    // 200, 300 and 400 ms.
    e.request_id = "r" + std::to_string(++n_);
    e.app_id = app_;
    e.status_code = status;
    e.cost = cost;
    e.total_tokens = 10;
    e.total_time_ms = 100 * n_;
    // An llm of 0 leaves llm_id absent, which keeps the event out of the per-LLM costs.
    if (llm) e.llm_id = llm;
    e.created_at = now_;
    e.time_stamp = now_;
    return e;
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<DatabaseAnalyticsService> service_;
  uint64_t app_ = 0;
  int n_ = 0;
  db::Time now_{};
};

TEST_P(AnalyticsServiceTest, SummaryAndCosts) {
  uint64_t a = LLM("shared", "shared-a");
  uint64_t b = LLM("shared", "shared-b");
  uint64_t c = LLM("other", "other");
  // The buffer writes once it holds three rows.
  ASSERT_TRUE(service_->RecordRequest(Event(199, 12500, a)));
  ASSERT_TRUE(service_->RecordRequest(Event(200, 12500, b)));
  EXPECT_EQ(service_->GetStats().buffer_size, 2);
  // The third row reaches BufferSize, so this call flushes by itself.
  ASSERT_TRUE(service_->RecordRequest(Event(299, 1000, c)));
  EXPECT_EQ(service_->GetStats().buffer_size, 0);
  // Costs nothing and has no LLM, yet still counts as a request in the averages.
  ASSERT_TRUE(service_->RecordRequest(Event(300, 0)));
  ASSERT_TRUE(service_->Flush());
  ASSERT_TRUE(service_->Flush());  // nothing left: no write

  // The range ends exactly at the events' creation time, so this also checks that the upper end is
  // included.
  auto s = service_->GetSummary(app_, now_ - hours(2), now_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->TotalRequests, 4);
  // Of 199, 200, 299 and 300, only the middle two succeed.
  EXPECT_EQ(s->SuccessfulRequests, 2);
  EXPECT_EQ(s->FailedRequests, 2);
  EXPECT_EQ(s->TotalTokens, 40);
  EXPECT_EQ(s->TotalCost, 26000);
  EXPECT_DOUBLE_EQ(s->AverageLatency, 250);
  EXPECT_DOUBLE_EQ(s->RequestsPerHour, 2);

  auto cost = service_->GetCostAnalysis(app_, now_ - hours(2), now_);
  ASSERT_TRUE(cost) << cost.error().message();
  EXPECT_EQ(cost->TotalCost, 26000);
  EXPECT_EQ(cost->CostByLLM.size(), 2u);
  // Two LLMs named "shared" at 12500 each must add up.
  EXPECT_EQ(cost->CostByLLM["shared"], 25000);
  EXPECT_EQ(cost->CostByLLM["other"], 1000);
  EXPECT_DOUBLE_EQ(cost->AverageCostPerRequest, 6500);

  // Start equals end, in the future: no rows match and the rate must not divide by zero hours.
  auto empty = service_->GetSummary(app_, now_ + hours(1), now_ + hours(1));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->TotalRequests, 0);
  EXPECT_EQ(empty->RequestsPerHour, 0);
  EXPECT_FALSE(empty->TopEndpoints);

  auto events = service_->GetEvents(app_, 1, 3);
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(events->second, 4);
  EXPECT_EQ(events->first.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, AnalyticsServiceTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace pontrel::internal::services
