/*
 * Tests the analytics handler against a real database by queueing proxy logs and chat records,
 * having them written, and comparing the stored event rows and the app's budget with what was
 * sent. Most tests start no worker, so that Drain or Stop decides which records share a run; two
 * let the worker thread write. A wrapper around the database refuses chosen statements or commits
 * to force the path where a batch is written again. Rows are read back in id order, so a row's
 * index tells when it was inserted.
 */
#include "analytics/handler/pontrel_analytics_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "internal/database/mapper.h"
#include "internal/services/model_router_service.h"
#include "internal/services/test_database.h"

namespace pontrel::analytics {
namespace {

namespace db = internal::database;
namespace svc = internal::services;
using std::chrono::seconds;

// Runs the statements of a database, and fails on purpose those whose
// values hold a marked text, and the next `fail_commits` commits.
class FailingDatabase final : public platform::sql::Database {
 public:
  // The marker is compared with whole values, so a record is poisoned by setting one of its text
  // fields, such as Vendor, to exactly this string.
  FailingDatabase(std::shared_ptr<platform::sql::Database> inner, std::string marker)
      : inner_(std::move(inner)), marker_(std::move(marker)) {}

  // Counts down on each commit tried and goes on below zero, so a test sets it to the number of
  // refusals it wants and need not reset it.
  std::atomic<int> fail_commits{0};
  // Commits passed on to the inner database, counted before their outcome is known; refused ones
  // are not included.
  std::atomic<int> commits{0};

  platform::sql::Dialect dialect() const override { return inner_->dialect(); }
  Result<int64_t> Execute(const platform::sql::Sql& sql,
                          std::span<const platform::sql::Value> args) override {
    // The statement never reaches the inner database, so an enclosing transaction there is not
    // broken by it: giving that transaction up is left to the caller, as it is after a real error.
    if (Marked(args)) return std::unexpected(platform::base::Error("poisoned record"));
    return inner_->Execute(sql, args);
  }
  Status Select(const platform::sql::Sql& sql, std::span<const platform::sql::Value> args,
                platform::sql::RowFn fn) override {
    if (Marked(args)) return std::unexpected(platform::base::Error("poisoned record"));
    return inner_->Select(sql, args, fn);
  }
  Result<std::unique_ptr<platform::sql::Transaction>> Begin() override {
    auto tx = inner_->Begin();
    if (!tx) return std::unexpected(tx.error());
    // The wrapper must cover transactions too, or statements run inside one would escape the
    // marker check. The Tx keeps a reference to this object, which therefore has to outlive it.
    return std::make_unique<Tx>(*this, std::move(*tx));
  }
  Status Ping(std::chrono::milliseconds timeout) override { return inner_->Ping(timeout); }
  void SetMaxOpenConns(int n) override { inner_->SetMaxOpenConns(n); }
  void SetMaxIdleConns(int n) override { inner_->SetMaxIdleConns(n); }
  void SetConnMaxLifetime(std::chrono::nanoseconds d) override { inner_->SetConnMaxLifetime(d); }
  void SetObserver(std::shared_ptr<platform::sql::StatementObserver> o) override {
    inner_->SetObserver(std::move(o));
  }
  Status Close() override { return inner_->Close(); }

 private:
  class Tx final : public platform::sql::Transaction {
   public:
    Tx(FailingDatabase& db, std::unique_ptr<platform::sql::Transaction> inner)
        : db_(db), inner_(std::move(inner)) {}
    platform::sql::Dialect dialect() const override { return inner_->dialect(); }
    Result<int64_t> Execute(const platform::sql::Sql& sql,
                            std::span<const platform::sql::Value> args) override {
      if (db_.Marked(args)) return std::unexpected(platform::base::Error("poisoned record"));
      return inner_->Execute(sql, args);
    }
    Status Select(const platform::sql::Sql& sql, std::span<const platform::sql::Value> args,
                  platform::sql::RowFn fn) override {
      if (db_.Marked(args)) return std::unexpected(platform::base::Error("poisoned record"));
      return inner_->Select(sql, args, fn);
    }
    Status Commit() override {
      // fetch_sub returns the value before the subtraction: starting at 1, the first commit sees 1
      // and is refused, the second sees 0 and goes through. The inner transaction of a refused
      // commit stays uncommitted, so its rows can appear only if they are written again.
      if (db_.fail_commits.fetch_sub(1) > 0) {
        return std::unexpected(platform::base::Error("commit refused"));
      }
      ++db_.commits;
      return inner_->Commit();
    }
    Status Rollback() override { return inner_->Rollback(); }

   private:
    FailingDatabase& db_;
    std::unique_ptr<platform::sql::Transaction> inner_;
  };

  bool Marked(std::span<const platform::sql::Value> args) const {
    // Only values bound as string_view can match; numbers and nulls pass. A longer text that
    // merely contains the marker passes as well.
    return std::ranges::any_of(args, [&](const platform::sql::Value& v) {
      const auto* text = std::get_if<std::string_view>(&v);
      return text && *text == marker_;
    });
  }

  std::shared_ptr<platform::sql::Database> inner_;
  std::string marker_;
};

// The parameter is the name of the database backend, so each test body has to hold for every
// backend listed at the end.
class AnalyticsHandlerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = svc::testing::OpenTestDatabase(
        GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Skipping in SetUp also keeps the test body from running, so no test sees the null budgets_
    // and zero app_ left behind here.
    if (!tdb_->db) GTEST_SKIP() << tdb_->skip_reason;
    budgets_ = svc::NewDatabaseBudgetService(tdb_->db, db::NewRepository(tdb_->db), nullptr);
    app_ = svc::testing::InsertApp(*tdb_->db, "app", true);
  }
  // With `worker` false nothing is written until the test calls Drain or Stop. A `db` given here
  // replaces only the handler's own database: budgets_ stays on the real one, so injected failures
  // do not hit the budget service's statements.
  std::shared_ptr<PontrelAnalyticsHandler> Handler(
      bool worker, size_t capacity = 0, std::optional<internal::config::AnalyticsConfig> cfg = {},
      std::shared_ptr<platform::sql::Database> db = nullptr) {
    PontrelAnalyticsHandlerOptions o;
    o.db = db ? std::move(db) : tdb_->db;
    o.config = cfg;
    o.budgets = budgets_;
    o.plugins = svc::NewNullPluginManager();
    o.queue_capacity = capacity;
    o.start_worker = worker;
    return NewPontrelAnalyticsHandler(std::move(o));
  }
  // Leaves LLMID unset and carries no tokens or cost, so a nonzero total_tokens in a row made from
  // this log shows that a chat record was merged into it.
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
  // `cost` is in ten-thousandths of the currency unit, while the budget status reports whole
  // units: 12500 here is read back as 1.25. A cost of 0 makes a record that is not charged.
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
  // Ordering by id gives insertion order, which the tests rely on when they index rows. A failed
  // read marks the test as failed and returns no rows, so callers check the size before they
  // index.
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

  // Members are destroyed in reverse order, so the budget service goes before the database it was
  // built on.
  std::unique_ptr<svc::testing::TestDatabase> tdb_;
  std::shared_ptr<svc::DatabaseBudgetService> budgets_;
  uint64_t app_ = 0;
};

TEST_P(AnalyticsHandlerTest, ProxyLogAndItsChatRecordMergeIntoOneRowAndOneCharge) {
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
  // Drain comes after both records are queued, so the log and its chat record are written in the
  // same run. The stamps lie a second apart, which rules out a match by app and second.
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
  // The prefix shows that the surviving row is the proxy log's, filled in from the chat record,
  // and not a row the chat record made for itself.
  EXPECT_TRUE(rows[0].request_id.starts_with("proxy_"));
  EXPECT_EQ(rows[0].request_body, "");  // bodies are not stored by default
  EXPECT_FALSE(rows[0].llm_id);
  svc::BudgetStatus b = Budget();
  EXPECT_EQ(b.RequestsCount, 1);
  EXPECT_DOUBLE_EQ(b.CurrentUsage, 1.25);
  // Storing the log has taken the decision out of the router's store, so a second take finds
  // nothing.
  EXPECT_FALSE(store.TakeDecision(decision, 0));
}

// A pair written in one run becomes one row; written apart it is an insert
// and a merge. Both leave the same row, charge once, and leave nothing to
// pair a later record with.
TEST_P(AnalyticsHandlerTest, APairInOneRunLeavesTheRowAPairWrittenApartLeaves) {
  // Without a worker each Drain ends a run, which is what separates the pair written apart from
  // the one written together.
  auto handler = Handler(false);
  const platform::time::Time t = platform::time::Now();
  std::vector<uint64_t> llms;
  for (int i = 0; i < 4; ++i) {
    db::LLM llm;
    llm.name = llm.slug = "llm-" + std::to_string(i);
    llm.vendor = "openai";
    ASSERT_TRUE(db::Insert(*tdb_->db, llm));
    llms.push_back(llm.id);
  }
  // The cost, LLM and chat id all depend on `n`, so a row tells which record it came from. The
  // tests use 1 to 3; llms[0] is left to the proxy log, so that a merge visibly changes llm_id.
  auto chat = [&](int n) {
    models::LLMChatRecord r = Chat(t, 100 * n);
    r.LLMID = llms[n];
    r.ChatID = "chat-" + std::to_string(n);
    r.Choices = 2;
    r.ToolCalls = n;
    r.CacheReadPromptTokens = 3;
    r.TotalTimeMS = 70;
    return r;
  };
  models::ProxyLog log = Log(t);
  log.LLMID = llms[0];
  // Apart: the log is written, then its chat record merged into it.
  handler->RecordProxyLog({{}, "apart"}, log);
  handler->Drain();
  handler->RecordChatRecord({{}, "apart"}, chat(1));
  handler->Drain();
  // Together: both in one run.
  handler->RecordProxyLog({{}, "together"}, log);
  handler->RecordChatRecord({{}, "together"}, chat(1));
  handler->Drain();
  // Nothing is left waiting for either key.
  handler->RecordChatRecord({{}, "apart"}, chat(2));
  // Had either earlier pair stayed pending, this record or the one before it would be merged into
  // an old row, leaving fewer than four rows and charging the same amount all the same.
  handler->RecordChatRecord({{}, "together"}, chat(3));
  handler->Drain();

  auto rows = Events();
  ASSERT_EQ(rows.size(), 4u);
  const db::AnalyticsEvent& a = rows[0];
  const db::AnalyticsEvent& b = rows[1];
  // Leaves out the id, the request id and the timestamps, which may rightly differ between the two
  // rows.
  auto fields = [](const db::AnalyticsEvent& e) {
    return std::make_tuple(e.app_id, e.user_id, e.llm_id, e.name, e.vendor, e.interaction_type,
                           e.prompt_tokens, e.response_tokens, e.total_tokens,
                           e.cache_write_prompt_tokens, e.cache_read_prompt_tokens, e.cost,
                           e.currency, e.choices, e.tool_calls, e.chat_id, e.total_time_ms,
                           e.status_code, e.request_body, e.response_body, e.endpoint, e.method,
                           e.failover_from_llm_id, e.failover_attempt);
  };
  EXPECT_EQ(fields(a), fields(b));
  // The log named llms[0]; the chat record's LLM wins in the merge.
  EXPECT_EQ(a.llm_id, std::optional<uint64_t>(llms[1]));
  EXPECT_EQ(b.chat_id, "chat-1");
  EXPECT_TRUE(b.request_id.starts_with("proxy_"));
  EXPECT_TRUE(rows[2].request_id.starts_with("chat_"));
  EXPECT_TRUE(rows[3].request_id.starts_with("chat_"));
  svc::BudgetStatus spent = Budget();
  EXPECT_EQ(spent.RequestsCount, 4);
  EXPECT_DOUBLE_EQ(spent.CurrentUsage, (100 + 100 + 200 + 300) / 10000.0);
}

TEST_P(AnalyticsHandlerTest, PairingBySecondWithoutTaskIds) {
  auto handler = Handler(false);
  // Cut to a whole second so that adding 300 ms stays inside it. From a time ending in .8 the chat
  // record would fall into the next second and not pair.
  const platform::time::Time t =
      platform::time::FromUnixSeconds(platform::time::ToUnixSeconds(platform::time::Now()));
  handler->RecordProxyLog({}, Log(t));
  handler->RecordChatRecord({}, Chat(t + std::chrono::milliseconds(300), 0));  // same second
  handler->RecordProxyLog({}, Log(t + seconds(5)));
  handler->RecordChatRecord({}, Chat(t + seconds(6), 100));  // next second: no match
  handler->Drain();
  auto rows = Events();
  // Four records leave three rows: the first pair shares one, while the log at second 5 and the
  // chat record at second 6 keep one each.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].total_tokens, 15);  // merged
  EXPECT_EQ(rows[1].total_tokens, 0);   // skeleton left waiting
  EXPECT_TRUE(rows[2].request_id.starts_with("chat_"));
  EXPECT_EQ(rows[2].endpoint, "/v1/chat/completions");
  // Only the priced record is charged.
  EXPECT_EQ(Budget().RequestsCount, 1);
}

// The four records share app and time but no task id. Four rows show that a record with a task id
// does not fall back to matching by second, and the differing request ids that the timestamp alone
// does not make the id.
TEST_P(AnalyticsHandlerTest, RecordsStampedAlikeKeepARowEach) {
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

// MaxBodySize keeps its default. A body of 5000 bytes is cut to 4096 and then gets the
// 15-character mark, so the stored text is longer than the limit; a body of exactly 4096 stays as
// it is. Response bodies were not asked for and stay empty.
TEST_P(AnalyticsHandlerTest, BodiesAreStoredOnlyWhenAskedAndCut) {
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

// With room for two, the third record is dropped as it is offered, before any Drain. It has no
// row, yet the budget counts three requests.
TEST_P(AnalyticsHandlerTest, FullQueueDropsRowsButNeverCharges) {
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

// The worker alone stores records that come in bursts with pauses shorter
// and longer than its gathering time, and after it fell asleep: none waits
// for a later record, a Drain or a Stop to be written and charged.
TEST_P(AnalyticsHandlerTest, TheWorkerStoresEveryBurstWithoutBeingPushed) {
  auto handler = Handler(true, 10000);
  // Polls for about five seconds at least before giving up. It waits for the charges as well as
  // the rows, because charges are applied only after the commit and may show up later.
  auto stored = [&](size_t rows) {
    for (int i = 0; i < 1000; ++i) {
      if (Events().size() >= rows && Budget().RequestsCount >= static_cast<int64_t>(rows)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(0),
                                              std::chrono::milliseconds(3),
                                              std::chrono::milliseconds(40),
                                              std::chrono::milliseconds(1500)};
  size_t sent = 0;
  for (std::chrono::milliseconds pause : pauses) {
    SCOPED_TRACE(pause.count());
    std::this_thread::sleep_for(pause);
    // `sent` runs on across the bursts, so the task ids stay unique and the expected row count
    // grows 3, 6, 9, 12.
    for (int j = 0; j < 3; ++j, ++sent) {
      handler->RecordChatRecord({"", "burst-" + std::to_string(sent)},
                                Chat(platform::time::Now(), 2));
    }
    ASSERT_TRUE(stored(sent)) << Events().size() << " of " << sent << " rows";
  }
  EXPECT_EQ(handler->dropped(), 0u);
}

TEST_P(AnalyticsHandlerTest, EightThreadsChargingOnePeriodLoseNothing) {
  auto handler = Handler(true, 10000);
  // The threads record through the facade's free functions, so this test covers that path too.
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
  // The writers must be done before Stop, since records that come after it are dropped and would
  // spoil the counts.
  for (auto& t : threads) t.join();
  SetHandler(nullptr);
  handler->Stop();
  EXPECT_EQ(handler->dropped(), 0u);
  svc::BudgetStatus b = Budget();
  // 8 threads with 40 pairs each give 320 charges, 4800 tokens and a usage of 0.096.
  EXPECT_EQ(b.RequestsCount, kThreads * kRecords);
  EXPECT_EQ(b.TokensUsed, 15 * kThreads * kRecords);
  EXPECT_DOUBLE_EQ(b.CurrentUsage, 3.0 * kThreads * kRecords / 10000);
  auto rows = Events();
  EXPECT_EQ(rows.size(), static_cast<size_t>(kThreads * kRecords));
  // The 640 records end up in 320 rows. A log left unmerged would show 0 tokens here, whichever
  // way the worker split the pairs between its runs.
  for (const auto& r : rows) EXPECT_EQ(r.total_tokens, 15) << r.id;
}

// A batch whose transaction fails on a real constraint (a row already holds
// the request id one of its records gets) leaves nothing behind; written
// again one by one, every record has its row, every pairing and routing
// decision holds, and every charge is taken once.
TEST_P(AnalyticsHandlerTest, FailedBatchIsWrittenAgainOneByOne) {
  auto handler = Handler(false);
  const platform::time::Time t = platform::time::Now();
  // Far enough ahead that no record of this process was stamped after it.
  const platform::time::Time clash = t + std::chrono::hours(1);
  db::AnalyticsEvent taken;
  // Builds the request id a chat record of this app stamped at `clash` gets: prefix, app id,
  // nanoseconds. It has to follow the handler's format, or the insert meets no conflict and the
  // batch does not fail.
  taken.request_id =
      "chat_" + std::to_string(app_) + "_" + std::to_string(platform::time::ToUnixNanos(clash));
  taken.app_id = app_;
  taken.time_stamp = t;
  ASSERT_TRUE(db::Insert(*tdb_->db, taken));

  // A proxy log written before, whose chat record comes in the failing batch.
  handler->RecordProxyLog({"", "split"}, Log(t));
  // Committed on its own, so this row outlives the rollback of the next batch; only the merge into
  // it is undone and has to be repeated.
  handler->Drain();
  auto& store = svc::GetRouterMetadataStore();
  const std::string decision = store.NewDecisionId();
  store.StoreDecision(
      decision, platform::time::ToUnixSeconds(t),
      svc::RouterMetadata{"router", "pool", "gpt-4o", "gpt-4o-x", "weighted", "llm", 1});
  handler->RecordChatRecord({"", "split"}, Chat(t, 1600));
  handler->RecordChatRecord({"", "before"}, Chat(t, 100));
  handler->RecordProxyLog({decision, "pair"}, Log(t));
  handler->RecordChatRecord({decision, "pair"}, Chat(t, 200));
  // Queued between other records, so that the failure touches neighbours on both sides. Its row is
  // still expected at index 4: written again, it no longer collides with the row that holds the
  // id.
  handler->RecordChatRecord({"", "clash"}, Chat(clash, 400));
  handler->RecordChatRecord({"", "after"}, Chat(t, 800));
  handler->Drain();

  auto rows = Events();
  ASSERT_EQ(rows.size(), 6u);  // the clashing row and five of the handler's
  EXPECT_TRUE(rows[1].request_id.starts_with("proxy_"));
  EXPECT_EQ(rows[1].cost, 1600);  // its pairing survived the rolled-back merge
  EXPECT_EQ(rows[2].cost, 100);
  EXPECT_TRUE(rows[3].request_id.starts_with("proxy_"));
  EXPECT_EQ(rows[3].cost, 200);  // merged although its first write was rolled back
  // The first, rolled-back write already took the decision from the store, so the second must
  // still have it at hand.
  EXPECT_EQ(rows[3].router_slug, "router");
  EXPECT_EQ(rows[4].cost, 400);
  EXPECT_EQ(rows[5].cost, 800);
  svc::BudgetStatus b = Budget();
  EXPECT_EQ(b.RequestsCount, 5);
  // The costs 100, 200, 400, 800 and 1600 double each time, so a lost or repeated charge cannot be
  // hidden by another in the sum of 3100.
  EXPECT_DOUBLE_EQ(b.CurrentUsage, 3100.0 / 10000);
}

// A record that can never be written costs the others of its batch
// nothing, and is still charged once; a refused commit leaves no row twice.
TEST_P(AnalyticsHandlerTest, BadRecordOrRefusedCommitLosesAndDoublesNothing) {
  struct Case {
    std::string name;
    bool poison;
    bool paired;  // the poisoned record merges into its proxy log's row
    int fail_commits;
    size_t want_rows;
  };
  // Six chat records are sent in each case. Poisoning one leaves five rows; when it has a proxy
  // log, that log keeps its own row and makes six. A refused commit costs nothing, as the second
  // try goes through.
  const Case cases[] = {{"poisoned record", true, false, 0, 5},
                        {"poisoned merge", true, true, 0, 6},
                        {"refused commit", false, false, 1, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and app, so rows and usage of the case before would be counted
    // again.
    ASSERT_TRUE(tdb_->db->Exec("DELETE FROM \"analytics_events\""));
    ASSERT_TRUE(tdb_->db->Exec("DELETE FROM \"budget_usage\""));
    auto failing = std::make_shared<FailingDatabase>(tdb_->db, "poison");
    failing->fail_commits = c.fail_commits;
    auto handler = Handler(false, 0, std::nullopt, failing);
    const platform::time::Time t = platform::time::Now();
    if (c.paired) handler->RecordProxyLog({"", "3"}, Log(t));
    for (int i = 0; i < 6; ++i) {
      models::LLMChatRecord r = Chat(t + std::chrono::microseconds(i), 10);
      if (c.poison && i == 3) r.Vendor = "poison";
      handler->RecordChatRecord({"", std::to_string(i)}, r);
    }
    handler->Drain();
    EXPECT_EQ(Events().size(), c.want_rows);
    // In the paired case the log's row must keep its own vendor, which shows that no part of the
    // failed merge was stored.
    for (const auto& row : Events()) EXPECT_NE(row.vendor, "poison");
    EXPECT_EQ(Budget().RequestsCount, 6);
    EXPECT_EQ(Budget().TokensUsed, 6 * 15);
  }
}

// Stopping writes everything still queued, in the order it was queued,
// across several transactions.
TEST_P(AnalyticsHandlerTest, StopWritesEveryQueuedRecordInOrder) {
  // Nothing here carries the marker; the wrapper only counts commits.
  auto failing = std::make_shared<FailingDatabase>(tdb_->db, "poison");
  auto handler = Handler(false, 5000, std::nullopt, failing);
  // 700 pairs are 1400 records, far more than the 256 one transaction takes, and few enough for
  // the queue of 5000 to drop none.
  constexpr int kPairs = 700;
  const platform::time::Time t = platform::time::Now();
  for (int i = 0; i < kPairs; ++i) {
    RecordContext ctx{"", "task-" + std::to_string(i)};
    models::ProxyLog log = Log(t);
    log.ResponseCode = 200 + i % 3;
    handler->RecordProxyLog(ctx, log);
    models::LLMChatRecord r = Chat(t, 2);
    // The token count comes from the chat record and the status code from the log, so checking
    // both in row i proves that the right two were joined. All share one timestamp, so only the
    // task id tells the pairs apart.
    r.TotalTokens = i;
    handler->RecordChatRecord(ctx, r);
  }
  // No worker was started, so Stop itself has to see to it that the queue is written.
  handler->Stop();
  EXPECT_EQ(handler->dropped(), 0u);
  EXPECT_GE(failing->commits.load(), 2);  // written in transactions of many records
  auto rows = Events();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kPairs));
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_EQ(rows[i].total_tokens, i) << i;
    EXPECT_EQ(rows[i].status_code, 200 + i % 3) << i;
  }
  EXPECT_EQ(Budget().RequestsCount, kPairs);
}

// Record batches of any size land once each, in order, across the
// statement shapes they are cut into; a batch with a row that cannot be
// written keeps all the others.
TEST_P(AnalyticsHandlerTest, RecordBatchesOfAnySizeKeepEveryRowOnce) {
  struct Case {
    std::string name;
    size_t records;
    bool proxy_logs;  // a batch of proxy logs, else of chat records
    std::optional<size_t> poisoned;
  };
  // The sizes lie on and just past 8 and 64. The poisoned rows sit at index 66 of 70, after the
  // first 64, and at index 0, the very first of its batch.
  const Case cases[] = {{"1 chat", 1, false, {}},        {"8 chat", 8, false, {}},
                        {"9 chat", 9, false, {}},        {"64 chat", 64, false, {}},
                        {"65 chat", 65, false, {}},      {"200 chat", 200, false, {}},
                        {"9 proxy", 9, true, {}},        {"200 proxy", 200, true, {}},
                        {"poisoned chat", 70, false, 66}, {"poisoned proxy", 9, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tdb_->db->Exec("DELETE FROM \"analytics_events\""));
    auto failing = std::make_shared<FailingDatabase>(tdb_->db, "poison");
    auto handler = Handler(false, 0, std::nullopt, failing);
    const platform::time::Time t = platform::time::Now();
    if (c.proxy_logs) {
      std::vector<models::ProxyLog> logs;
      for (size_t i = 0; i < c.records; ++i) {
        // All records of a batch share this time, so their request ids have to be told apart by
        // something else; the set of ids at the end checks that.
        models::ProxyLog log = Log(t);
        log.ResponseCode = static_cast<int64_t>(200 + i);
        // An empty optional equals no index, so cases without a poisoned row skip this.
        if (c.poisoned == i) log.Vendor = "poison";
        logs.push_back(std::move(log));
      }
      handler->RecordProxyLogsBatch({}, std::move(logs));
    } else {
      std::vector<models::LLMChatRecord> records;
      for (size_t i = 0; i < c.records; ++i) {
        models::LLMChatRecord r = Chat(t, 1);
        r.TotalTokens = static_cast<int64_t>(i);
        if (c.poisoned == i) r.Vendor = "poison";
        records.push_back(std::move(r));
      }
      handler->RecordChatRecordsBatch({}, std::move(records));
    }
    handler->Drain();
    auto rows = Events();
    std::vector<int64_t> want, got;
    for (size_t i = 0; i < c.records; ++i) {
      if (c.poisoned != i) want.push_back(static_cast<int64_t>(c.proxy_logs ? 200 + i : i));
    }
    for (const auto& row : rows) got.push_back(c.proxy_logs ? row.status_code : row.total_tokens);
    // Each row carries its index in the batch, so comparing the whole lists finds lost, doubled
    // and reordered rows at once.
    EXPECT_EQ(got, want);
    std::set<std::string> ids;
    for (const auto& row : rows) ids.insert(row.request_id);
    EXPECT_EQ(ids.size(), rows.size());
  }
}

// Runs each test once per backend; where a backend's database cannot be opened, SetUp skips its
// tests.
INSTANTIATE_TEST_SUITE_P(Backends, AnalyticsHandlerTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace pontrel::analytics
