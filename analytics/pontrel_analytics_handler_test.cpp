/*
 * Exercises the analytics handler against a fresh SQLite test database: proxy logs and chat
 * records go in, stored event rows and the app's budget come out. Most tests start the handler
 * without its worker, so records wait in the queue until Drain writes them and the assertions see
 * a settled state. The last test runs the worker and goes through the global recording functions
 * from several threads. Rows and charges are checked separately because a record can be charged
 * without leaving a row.
 */
#include "analytics/pontrel_analytics_handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/database/mapper.h"
#include "internal/services/model_router_service.h"
#include "internal/services/test_database.h"

namespace pontrel::analytics {
namespace {

namespace db = internal::database;
namespace svc = internal::services;
using std::chrono::seconds;

class AnalyticsHandlerTest : public ::testing::Test {
 protected:
  // The running test's name goes to OpenTestDatabase. A failed ASSERT here makes gtest skip the
  // test body, so tests can use tdb_ and app_ without checking them.
  void SetUp() override {
    tdb_ = svc::testing::OpenTestDatabase(
        "sqlite", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(tdb_->db);
    budgets_ = svc::NewDatabaseBudgetService(tdb_->db, db::NewRepository(tdb_->db), nullptr);
    app_ = svc::testing::InsertApp(*tdb_->db, "app", true);
  }
  // With worker false nothing is written until the test calls Drain. A capacity of 0 and an empty
  // config leave both choices to the handler, which is what the default-behaviour tests rely on.
  std::shared_ptr<PontrelAnalyticsHandler> Handler(
      bool worker, size_t capacity = 0, std::optional<internal::config::AnalyticsConfig> cfg = {}) {
    PontrelAnalyticsHandlerOptions o;
    o.db = tdb_->db;
    o.config = cfg;
    o.budgets = budgets_;
    o.plugins = svc::NewNullPluginManager();
    o.queue_capacity = capacity;
    o.start_worker = worker;
    return NewPontrelAnalyticsHandler(std::move(o));
  }
  models::ProxyLog Log(platform::time::Time at, std::string body = "{}") {
    models::ProxyLog l;
    l.AppID = app_;
    l.Vendor = "openai";
    l.ResponseCode = 200;
    l.TimeStamp = at;
    l.RequestBody = std::move(body);
    l.ResponseBody = "answer";
    return l;
  }
  // Cost is in ten-thousandths of a currency unit: 12500 here shows up as 1.25 in the budget's
  // CurrentUsage.
  models::LLMChatRecord Chat(platform::time::Time at, double cost) {
    models::LLMChatRecord r;
    r.AppID = app_;
    r.Name = "gpt-4o";
    r.Vendor = "openai";
    r.PromptTokens = 10;
    r.ResponseTokens = 5;
    r.TotalTokens = 15;
    r.Cost = cost;
    r.Currency = "USD";
    r.TimeStamp = at;
    return r;
  }
  // Sorting by id gives rows in insertion order, which lets tests address them as rows[0], rows[1]
  // and so on.
  std::vector<db::AnalyticsEvent> Events() {
    static const std::string kSql = db::SelectSql<db::AnalyticsEvent>("", "ORDER BY \"id\"");
    auto rows = db::Find<db::AnalyticsEvent>(*tdb_->db, kSql);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<db::AnalyticsEvent>{};
  }
  svc::BudgetStatus Budget() {
    auto st = budgets_->GetBudgetStatus(app_, std::nullopt);
    EXPECT_TRUE(st);
    return *st;
  }

  // budgets_ is built on this database, so it is declared after tdb_ and destroyed before it.
  std::unique_ptr<svc::testing::TestDatabase> tdb_;
  std::shared_ptr<svc::DatabaseBudgetService> budgets_;
  uint64_t app_ = 0;
};

TEST_F(AnalyticsHandlerTest, ProxyLogAndItsChatRecordMergeIntoOneRowAndOneCharge) {
  auto handler = Handler(false);
  auto& store = svc::GetRouterMetadataStore();
  const std::string decision = store.NewDecisionId();
  const platform::time::Time t = platform::time::Now();
  store.StoreDecision(
      decision, platform::time::ToUnixSeconds(t),
      svc::RouterMetadata{"router", "pool", "gpt-4o", "gpt-4o-x", "weighted", "llm", 1});
  // A routed request whose chat record is stamped in the next second still
  // pairs with its own proxy log through the task id.
  RecordContext ctx{decision, "task-1"};
  handler->RecordProxyLog(ctx, Log(t));
  handler->RecordChatRecord(ctx, Chat(t + seconds(1), 12500));
  handler->Drain();

  auto rows = Events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].total_tokens, 15);
  EXPECT_EQ(rows[0].cost, 12500);
  EXPECT_EQ(rows[0].name, "gpt-4o");
  EXPECT_EQ(rows[0].status_code, 200);
  EXPECT_EQ(rows[0].router_slug, "router");
  EXPECT_EQ(rows[0].router_target_model, "gpt-4o-x");
  EXPECT_TRUE(rows[0].request_id.starts_with("proxy_"));
  EXPECT_EQ(rows[0].request_body, "");  // bodies are not stored by default
  EXPECT_FALSE(rows[0].llm_id);
  svc::BudgetStatus b = Budget();
  EXPECT_EQ(b.RequestsCount, 1);
  EXPECT_DOUBLE_EQ(b.CurrentUsage, 1.25);
  // Recording has already consumed the decision, so a second take must find nothing.
  EXPECT_FALSE(store.TakeDecision(decision, 0));
}

TEST_F(AnalyticsHandlerTest, PairingBySecondWithoutTaskIds) {
  auto handler = Handler(false);
  // Rounding down to a whole second matters: with a raw Now() ending in .800, adding 300 ms would
  // cross into the next second and the first pair would not merge.
  const platform::time::Time t =
      platform::time::FromUnixSeconds(platform::time::ToUnixSeconds(platform::time::Now()));
  handler->RecordProxyLog({}, Log(t));
  handler->RecordChatRecord({}, Chat(t + std::chrono::milliseconds(300), 0));  // same second
  handler->RecordProxyLog({}, Log(t + seconds(5)));
  handler->RecordChatRecord({}, Chat(t + seconds(6), 100));  // next second: no match
  handler->Drain();
  auto rows = Events();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].total_tokens, 15);  // merged
  EXPECT_EQ(rows[1].total_tokens, 0);   // skeleton left waiting
  EXPECT_TRUE(rows[2].request_id.starts_with("chat_"));
  EXPECT_EQ(rows[2].endpoint, "/v1/chat/completions");
  // Only the priced record is charged.
  EXPECT_EQ(Budget().RequestsCount, 1);
}

// Equal timestamps must not collapse records whose task ids differ: two logs and two chat records
// give four rows with distinct request ids within each kind.
TEST_F(AnalyticsHandlerTest, RecordsStampedAlikeKeepARowEach) {
  auto handler = Handler(false);
  const platform::time::Time t = platform::time::Now();
  handler->RecordProxyLog({"", "task-a"}, Log(t));
  handler->RecordProxyLog({"", "task-b"}, Log(t));
  handler->RecordChatRecord({"", "task-c"}, Chat(t, 0));
  handler->RecordChatRecord({"", "task-d"}, Chat(t, 0));
  handler->Drain();
  std::vector<db::AnalyticsEvent> rows = Events();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NE(rows[0].request_id, rows[1].request_id);
  EXPECT_NE(rows[2].request_id, rows[3].request_id);
}

// The limit is 4096 bytes: 5000 are cut to 4096 plus a marker, while exactly 4096 stay unmarked.
// Response bodies stay empty because the config turns on request bodies alone.
TEST_F(AnalyticsHandlerTest, BodiesAreStoredOnlyWhenAskedAndCut) {
  internal::config::AnalyticsConfig cfg;
  cfg.StoreRequestBodies = true;
  auto handler = Handler(false, 0, cfg);
  handler->RecordProxyLog({"", "a"}, Log(platform::time::Now(), std::string(5000, 'x')));
  handler->RecordProxyLog({"", "b"}, Log(platform::time::Now(), std::string(4096, 'y')));
  handler->Drain();
  auto rows = Events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].request_body, std::string(4096, 'x') + "... [truncated]");
  EXPECT_EQ(rows[1].request_body, std::string(4096, 'y'));
  EXPECT_EQ(rows[0].response_body, "");
}

// No worker empties the queue, so with capacity 2 the third record is dropped. Its charge still
// counts, giving two rows but three requests.
TEST_F(AnalyticsHandlerTest, FullQueueDropsRowsButNeverCharges) {
  auto handler = Handler(false, 2);
  const platform::time::Time t = platform::time::Now();
  for (int i = 0; i < 3; ++i) {
    handler->RecordChatRecord({"", std::to_string(i)}, Chat(t + std::chrono::microseconds(i), 10));
  }
  EXPECT_EQ(handler->dropped(), 1u);
  handler->Drain();
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(Budget().RequestsCount, 3);
}

// Eight threads times 40 records make 320 requests, 4800 tokens and a usage of 960 / 10000 =
// 0.096. A lost update in the shared budget period would lower one of these totals.
TEST_F(AnalyticsHandlerTest, EightThreadsChargingOnePeriodLoseNothing) {
  // At most 640 records (a log and a chat record per iteration) can wait at once, far below 10000,
  // so a drop would be a real failure.
  auto handler = Handler(true, 10000);
  handler->SetAsGlobalHandler();
  constexpr int kThreads = 8;
  constexpr int kRecords = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kRecords; ++j) {
        RecordContext ctx{"", std::to_string(i) + "-" + std::to_string(j)};
        analytics::RecordProxyLog(ctx, Log(platform::time::Now()));
        analytics::RecordChatRecord(ctx, Chat(platform::time::Now(), 3));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Order matters: the producers are joined first, then the global handler is unset, and Stop
  // comes last so that the rows are complete before they are counted.
  SetHandler(nullptr);
  handler->Stop();
  EXPECT_EQ(handler->dropped(), 0u);
  svc::BudgetStatus b = Budget();
  EXPECT_EQ(b.RequestsCount, kThreads * kRecords);
  EXPECT_EQ(b.TokensUsed, 15 * kThreads * kRecords);
  EXPECT_DOUBLE_EQ(b.CurrentUsage, 3.0 * kThreads * kRecords / 10000);
  auto rows = Events();
  EXPECT_EQ(rows.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& r : rows) EXPECT_EQ(r.total_tokens, 15) << r.id;
}

}  // namespace
}  // namespace pontrel::analytics
