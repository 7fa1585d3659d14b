// Rows below name only the fields each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/database/repository.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/database/mapper.h"
#include "internal/database/test_db.h"

namespace pontrel::internal::database {
namespace {

namespace sql = platform::sql;
using std::chrono::sys_days;
using std::chrono::year;

// Counts the statements that start with a prefix, and the rows they wrote.
class StatementCounter : public sql::StatementObserver {
 public:
  explicit StatementCounter(std::string prefix) : prefix_(std::move(prefix)) {}
  void Observe(const sql::StatementInfo& info) override {
    // Only the start of the text is compared, so an INSERT matches whether or not it ends in a
    // RETURNING clause. The prefix is not changed after construction and is read before the lock;
    // the mutex guards the two vectors.
    if (!info.sql.starts_with(prefix_)) return;
    std::lock_guard lock(mu_);
    rows_.push_back(info.rows);
    texts_.emplace_back(info.sql);
  }
  // Hands out a copy made under the lock, so a caller can compare it while other threads still
  // report statements.
  std::vector<int64_t> rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::string prefix_;
  std::mutex mu_;
  // Grows together with texts_ under one lock: entry i of both vectors belongs to the same
  // statement.
  std::vector<int64_t> rows_;
  std::vector<std::string> texts_;
};

// Each TEST_P case runs once per backend named at INSTANTIATE_TEST_SUITE_P below, so its
// expectations must hold for SQLite and PostgreSQL alike.
class RepositoryTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_.emplace(db_);
  }

  // An inactive app takes two writes: the insert fills in app.id, and the update then stores the
  // cleared flag in that same row. The checks are EXPECT because gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  App MakeApp(std::string name, bool active = true) {
    App app{.name = std::move(name)};
    EXPECT_TRUE(repo_->CreateApp(app));
    if (!active) {
      app.is_active = false;
      EXPECT_TRUE(repo_->UpdateApp(app));
    }
    return app;
  }

  // The slug doubles as the name. As in MakeApp, an inactive row is inserted first and switched
  // off by an update that relies on the new id.
  LLM MakeLLM(std::string slug, std::string vendor, bool active = true) {
    LLM llm{.name = slug, .slug = slug, .vendor = std::move(vendor)};
    EXPECT_TRUE(repo_->CreateLLM(llm));
    if (!active) {
      llm.is_active = false;
      EXPECT_TRUE(repo_->UpdateLLM(llm));
    }
    return llm;
  }

  // Optional because Repository has no default constructor and can only be built once SetUp has a
  // database handle.
  std::optional<Repository> repo_;
};

// Two vendors and one inactive LLM are enough to tell the filters apart: "gpt" and "old" share a
// vendor and differ in the active flag, while "claude" differs from "gpt" in the vendor.
TEST_P(RepositoryTest, LLMReadsFilterAndPreload) {
  App app = MakeApp("app");
  LLM gpt = MakeLLM("gpt", "openai");
  LLM claude = MakeLLM("claude", "anthropic");
  LLM old = MakeLLM("old", "openai", false);
  // Repository declares no call that links an app to an LLM, so the join row behind the "Apps"
  // preload is written directly.
  ASSERT_TRUE(db_->Exec("INSERT INTO app_llms (app_id, llm_id, is_active, custom_budget, created_at) "
                        "VALUES (?, ?, ?, ?, ?)",
                        app.id, gpt.id, true, 0.0, StampNow()));
  Filter filter{.name = "f", .script = "x"};
  ASSERT_TRUE(Insert(*db_, filter));
  // Both ids must already be filled in: MakeLLM and the Insert above leave them in their rows.
  LLMFilter link{.llm_id = gpt.id, .filter_id = filter.id};
  ASSERT_TRUE(Insert(*db_, link));

  auto by_slug = repo_->GetLLMBySlug("gpt");
  ASSERT_TRUE(by_slug) << by_slug.error().message();
  ASSERT_TRUE(by_slug->apps.has_value());
  ASSERT_EQ(by_slug->apps->size(), 1u);
  EXPECT_EQ((*by_slug->apps)[0].name, "app");
  ASSERT_EQ(by_slug->filters->size(), 1u);
  EXPECT_EQ((*by_slug->filters)[0].name, "f");
  EXPECT_FALSE(by_slug->usage.has_value()) << "not asked for, not loaded";

  auto inactive = repo_->GetLLMBySlug("old");
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(IsNotFound(inactive.error()));

  auto by_id = repo_->GetLLM(claude.id);
  ASSERT_TRUE(by_id);
  // A preload that finds nothing gives an engaged but empty list, which differs from the
  // disengaged optional of a relation that was not loaded.
  EXPECT_TRUE(by_id->apps.has_value() && by_id->apps->empty());

  struct Case {
    std::string name;
    std::string vendor;
    bool active;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"every vendor, active", "", true, {"gpt", "claude"}},
      {"inactive only", "", false, {"old"}},
      {"one vendor", "openai", true, {"gpt"}},
      {"one vendor, inactive", "openai", false, {"old"}},
      {"unknown vendor", "nobody", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = repo_->ListLLMs(1, 10, c.vendor, c.active);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> slugs;
    for (const auto& l : page->rows) slugs.push_back(l.slug);
    EXPECT_EQ(slugs, c.want);
    // The limit of 10 exceeds the three LLMs, so here the total over all pages equals the size of
    // the one page.
    EXPECT_EQ(page->total, static_cast<int64_t>(c.want.size()));
  }

  auto active = repo_->GetActiveLLMs();
  ASSERT_TRUE(active);
  // "gpt" and "claude". The size is asserted, not just expected, because the next lines index the
  // first element.
  ASSERT_EQ(active->size(), 2u);
  EXPECT_TRUE((*active)[0].filters.has_value());
  EXPECT_FALSE((*active)[0].apps.has_value());

  ASSERT_TRUE(repo_->DeleteLLM(gpt.id));
  EXPECT_FALSE(repo_->GetLLM(gpt.id));
  EXPECT_TRUE(repo_->GetApp(app.id)->llms->empty()) << "a deleted LLM is not preloaded";
}

TEST_P(RepositoryTest, AppPagesCountAndPreload) {
  for (int i = 1; i <= 5; ++i) MakeApp("app" + std::to_string(i));
  App off = MakeApp("off", false);
  // Copied out in the same statement, because the page that holds the row is a temporary destroyed
  // at its end. With a limit of 1 this is "app1".
  App first = *repo_->ListApps(1, 1, true)->rows.begin();
  Credential cred{.app_id = first.id, .key_id = "key", .secret_hash = "bcrypt:x"};
  ASSERT_TRUE(repo_->CreateCredential(cred));
  APIToken token{.token = TokenDigest("secret"), .name = "t", .app_id = first.id};
  ASSERT_TRUE(repo_->CreateAPIToken(token));

  struct Case {
    std::string name;
    int page, limit;
    bool active;
    std::vector<std::string> want;
    // Counts every app with the requested flag, so it stays 5 even where the page itself is empty.
    int64_t total;
  };
  // With five active apps and a limit of 2, page 3 comes after 4 rows and holds only "app5", and
  // page 4 would start after 6 rows and is empty. "off" appears only when inactive apps are asked
  // for.
  const Case cases[] = {
      {"page 0 is page 1", 0, 2, true, {"app1", "app2"}, 5},
      {"page 1", 1, 2, true, {"app1", "app2"}, 5},
      {"last page", 3, 2, true, {"app5"}, 5},
      {"past the end", 4, 2, true, {}, 5},
      {"limit 0", 1, 0, true, {}, 5},
      {"inactive", 1, 10, false, {"off"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = repo_->ListApps(c.page, c.limit, c.active);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> names;
    for (const auto& a : page->rows) names.push_back(a.name);
    EXPECT_EQ(names, c.want);
    EXPECT_EQ(page->total, c.total);
  }
  auto listed = repo_->ListApps(1, 1, true);
  ASSERT_TRUE(listed);
  // Refers into `listed`, which must stay alive as long as this is used.
  const App& a = listed->rows[0];
  ASSERT_TRUE(a.credentials.has_value());
  EXPECT_EQ(a.credentials->size(), 1u);
  EXPECT_FALSE(a.tokens.has_value()) << "the list does not load tokens";

  auto got = repo_->GetApp(first.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tokens->size(), 1u);
  EXPECT_EQ(got->credentials->size(), 1u);
  EXPECT_TRUE(got->llms->empty());

  ASSERT_TRUE(repo_->DeleteApp(off.id));
  EXPECT_TRUE(IsNotFound(repo_->GetApp(off.id).error()));
}

TEST_P(RepositoryTest, CredentialsAndTokens) {
  App app = MakeApp("app");
  Credential cred{.app_id = app.id, .key_id = "kid", .secret_hash = "sha256:abc"};
  ASSERT_TRUE(repo_->CreateCredential(cred));
  // The case never sets this flag. The look-up by secret sees active credentials only, so the
  // reads below depend on it being true after the insert.
  EXPECT_TRUE(cred.is_active);

  auto by_secret = repo_->GetCredentialBySecret("sha256:abc");
  ASSERT_TRUE(by_secret);
  ASSERT_TRUE(by_secret->app.has_value());
  EXPECT_EQ(by_secret->app->name, "app");
  EXPECT_FALSE(by_secret->last_used_at.has_value());
  ASSERT_TRUE(repo_->UpdateCredentialLastUsed(cred.id));
  // The update changes the stored row and not `cred`, so the new stamp shows only in a fresh read.
  EXPECT_TRUE(repo_->GetCredentialByKeyID("kid")->last_used_at.has_value());
  EXPECT_EQ(repo_->ListCredentials(app.id)->size(), 1u);
  ASSERT_TRUE(repo_->DeleteCredential(cred.id));
  EXPECT_TRUE(IsNotFound(repo_->GetCredentialByKeyID("kid").error()));
  EXPECT_TRUE(repo_->ListCredentials(app.id)->empty());

  // The value is itself 64 lower-case hexadecimal characters, the same form as a digest. Finding
  // it shows that the look-up hashes whatever it is given and does not take a digest-like value as
  // already hashed.
  const std::string value(64, 'a');
  APIToken token{.token = TokenDigest(value), .name = "t", .app_id = app.id};
  ASSERT_TRUE(repo_->CreateAPIToken(token));
  EXPECT_EQ(token.token.size(), 64u);
  auto found = repo_->GetAPIToken(value);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->id, token.id);
  EXPECT_EQ(found->app->id, app.id);
  // The stored digest is hashed once more by the look-up, and the result matches no row.
  EXPECT_TRUE(IsNotFound(repo_->GetAPIToken(token.token).error()))
      << "a stored digest is no token";
  ASSERT_TRUE(repo_->UpdateAPITokenLastUsed(token.id));
  EXPECT_TRUE(repo_->GetAPIToken(value)->last_used_at.has_value());
  EXPECT_EQ(repo_->ListAPITokens(app.id)->size(), 1u);

  EXPECT_TRUE(repo_->RevokeAPIToken("no such token"));
  ASSERT_TRUE(repo_->RevokeAPIToken(value));
  EXPECT_TRUE(IsNotFound(repo_->GetAPIToken(value).error()));
  // Revoking clears the active flag, and the list leaves inactive tokens out; it succeeds with no
  // rows instead of failing as a single-row read does.
  EXPECT_TRUE(repo_->ListAPITokens(app.id)->empty());
}

TEST_P(RepositoryTest, BudgetUsageIsOneRowPerAppAndPeriod) {
  App app = MakeApp("app");
  LLM llm = MakeLLM("l", "v");
  Time start = sys_days{year{2026} / 12 / 1};
  // One nanosecond before the new year, finer than the microseconds the databases keep. The calls
  // below pass this unrounded value and must still reach the stored row.
  Time end = sys_days{year{2027} / 1 / 1} - std::chrono::nanoseconds(1);

  // The plain read does not create the row, so it fails until GetOrCreateBudgetUsage has run.
  EXPECT_TRUE(IsNotFound(repo_->GetBudgetUsage(app.id, llm.id, start, end).error()));
  auto first = repo_->GetOrCreateBudgetUsage(app.id, llm.id, start, end);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->llm_id.has_value()) << "usage is per app; the LLM takes no part";
  // Asking without an LLM has to reach the row first requested with one; equal ids show that no
  // second row was made.
  auto second = repo_->GetOrCreateBudgetUsage(app.id, std::nullopt, start, end);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->id, second->id);

  // Two equal charges add up: cost 150 + 150 = 300 (0.03 of the currency unit), tokens 10 + 10 =
  // 20, prompt tokens 4 + 4 = 8 and completion tokens 6 + 6 = 12. A call that overwrote the
  // counters would leave the single amounts.
  ASSERT_TRUE(repo_->UpdateBudgetUsage(first->id, 10, 1, 150, 4, 6));
  ASSERT_TRUE(repo_->UpdateBudgetUsage(first->id, 10, 1, 150, 4, 6));
  auto read = repo_->GetBudgetUsage(app.id, std::nullopt, start, end);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->total_cost, 300);
  EXPECT_EQ(read->tokens_used, 20);
  EXPECT_EQ(read->requests_count, 2);
  EXPECT_EQ(read->prompt_tokens, 8);
  EXPECT_EQ(read->completion_tokens, 12);
  EXPECT_EQ(read->period_start, start);
  EXPECT_EQ(read->period_end, std::chrono::floor<std::chrono::microseconds>(end))
        << "times are kept to the microsecond on both backends";

  EXPECT_TRUE(repo_->UpdateBudgetUsage(999999, 1, 1, 1, 1, 1)) << "no row, no error";
  Time next = sys_days{year{2027} / 1 / 1};
  EXPECT_NE(repo_->GetOrCreateBudgetUsage(app.id, std::nullopt, next, next + std::chrono::hours(1))->id,
            first->id);
}

// No usage row exists when the threads start, so they compete first to create it and then to add
// to it. A lost insert race must still give the caller the row, and no addition may be lost.
TEST_P(RepositoryTest, ConcurrentChargesOfANewPeriodAreAllKept) {
  App app = MakeApp("app");
  Time start = sys_days{year{2026} / 11 / 1};
  Time end = sys_days{year{2026} / 12 / 1};
  constexpr int kThreads = 8;
  constexpr int kCharges = 25;
  // Carries the outcome to the main thread: a return inside a worker ends only that worker, so the
  // test stops at the assertion after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCharges; ++i) {
        auto usage = repo_->GetOrCreateBudgetUsage(app.id, std::nullopt, start, end);
        if (!usage) {
          ADD_FAILURE() << usage.error().message();
          ++failures;
          return;
        }
        Status s = repo_->UpdateBudgetUsage(usage->id, 3, 1, 150, 1, 2);
        if (!s) {
          ADD_FAILURE() << s.error().message();
          ++failures;
          return;
        }
      }
    });
  }
  // The workers use the locals above by reference, so they must end before the test returns, and
  // before the totals are read. Destroying a thread that is still joinable would terminate the
  // process.
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  auto usage = repo_->GetBudgetUsage(app.id, std::nullopt, start, end);
  ASSERT_TRUE(usage);
  // 8 threads with 25 charges each make 200 requests, 3 * 200 = 600 tokens and a cost of 150 * 200
  // = 30000.
  EXPECT_EQ(usage->requests_count, kThreads * kCharges);
  EXPECT_EQ(usage->tokens_used, 3 * kThreads * kCharges);
  EXPECT_EQ(usage->total_cost, 150.0 * kThreads * kCharges);
  // The sums alone do not show whether a second row for the period exists; the count does.
  EXPECT_EQ(*Count(*db_, CountSql<BudgetUsage>("app_id = ?"), app.id), 1);
}

TEST_P(RepositoryTest, AnalyticsBatchesAndPages) {
  App app = MakeApp("app");
  App other = MakeApp("other");
  LLM llm = MakeLLM("l", "v");
  auto counter = std::make_shared<StatementCounter>("INSERT INTO \"analytics_events\"");
  db_->SetObserver(counter);

  std::vector<AnalyticsEvent> events(250);
  Time base = sys_days{year{2026} / 6 / 1};
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].request_id = "req-" + std::to_string(i);
    // The first 25 events belong to `app` and the other 225 to `other`, so a total of 25 below
    // shows that the page counts one app's events only.
    events[i].app_id = i < 25 ? app.id : other.id;
    events[i].llm_id = llm.id;
    // Distinct seconds make "newest first" a definite order, and the equal time_stamp gives the
    // same order by either column.
    events[i].created_at = base + std::chrono::seconds(i);
    events[i].time_stamp = events[i].created_at;
  }
  Status s = repo_->CreateAnalyticsEventsBatch(events);
  ASSERT_TRUE(s) << s.error().message();
  // 250 rows at no more than 100 per statement: two full statements and one with the remaining 50.
  EXPECT_EQ(counter->rows(), (std::vector<int64_t>{100, 100, 50}));
  // The set drops repeats, so 250 entries without a 0 mean that each event got its own id back,
  // across all three statements.
  std::set<uint64_t> ids;
  for (const auto& e : events) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 250u);
  EXPECT_FALSE(ids.count(0));
  // Not set by the case: the insert leaves the stored value in the caller's row.
  EXPECT_EQ(events[0].interaction_type, "proxy");

  auto page = repo_->GetAnalyticsEvents(app.id, 2, 10);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total, 25);
  ASSERT_EQ(page->rows.size(), 10u);
  // Newest first: the 11th to 20th newest of req-0..req-24.
  EXPECT_EQ(page->rows.front().request_id, "req-14");
  EXPECT_EQ(page->rows.back().request_id, "req-5");
  ASSERT_TRUE(page->rows[0].app.has_value());
  EXPECT_EQ(page->rows[0].app->name, "app");
  ASSERT_TRUE(page->rows[0].llm.has_value());
  EXPECT_EQ(page->rows[0].llm->slug, "l");
  // This relation is among those loaded, but the events name no credential, so the optional stays
  // disengaged.
  EXPECT_FALSE(page->rows[0].credential.has_value());

  // "req-0" is already stored by the batch, and a repeated request_id must be refused.
  AnalyticsEvent dup{.request_id = "req-0", .app_id = app.id};
  EXPECT_FALSE(repo_->CreateAnalyticsEvent(dup));
  db_->SetObserver(nullptr);
}

// Rows written in the fixed statement shapes land once each, in their
// order, and the id each row got back is the id of its own stored row,
// wherever the count splits into statements of the fixed sizes.
TEST_P(RepositoryTest, FixedShapeInsertsKeepEveryRowOnce) {
  App app = MakeApp("app");
  Time base = sys_days{year{2026} / 6 / 1};
  struct Case {
    size_t rows;
    std::vector<int64_t> want_statements;  // rows per INSERT
  };
  // Sizes are powers of two up to 64, largest first: 200 = 64 + 64 + 64 + 8, and 63 = 32 + 16 + 8
  // + 4 + 2 + 1 uses every smaller size once.
  const Case cases[] = {{1, {1}},         {8, {8}},           {9, {8, 1}},
                        {63, {32, 16, 8, 4, 2, 1}}, {64, {64}}, {65, {64, 1}},
                        {200, {64, 64, 64, 8}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    // The read below takes the whole table, so rows of the previous case have to go first.
    ASSERT_TRUE(db_->Exec("DELETE FROM \"analytics_events\""));
    auto counter = std::make_shared<StatementCounter>("INSERT INTO \"analytics_events\"");
    db_->SetObserver(counter);
    std::vector<AnalyticsEvent> events(c.rows);
    for (size_t i = 0; i < events.size(); ++i) {
      events[i].request_id = "req-" + std::to_string(c.rows) + "-" + std::to_string(i);
      events[i].app_id = app.id;
      events[i].total_tokens = static_cast<int64_t>(i);
      events[i].time_stamp = base + std::chrono::seconds(i);
    }
    Status s = InsertInFixedShapes(*db_, std::span<AnalyticsEvent>(events));
    // Detached before the assertion, which returns from the test on failure, and before the
    // read-back.
    db_->SetObserver(nullptr);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(counter->rows(), c.want_statements);
    // Reading by id and comparing by position requires ids to rise in the order of the span, also
    // from one statement to the next.
    auto stored = Find<AnalyticsEvent>(*db_, SelectSql<AnalyticsEvent>("", "ORDER BY \"id\""));
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->size(), c.rows);
    for (size_t i = 0; i < c.rows; ++i) {
      EXPECT_EQ((*stored)[i].request_id, events[i].request_id) << i;
      EXPECT_EQ((*stored)[i].id, events[i].id) << i;
      EXPECT_EQ((*stored)[i].total_tokens, static_cast<int64_t>(i)) << i;
    }
  }

  // Rows that bring their ids keep them, and a later row without one gets
  // an id past them (PostgreSQL's sequence was moved on).
  std::vector<AnalyticsEvent> given(9);
  // Nine rows split into statements of 8 and 1, with ids 5000 to 5008; the last id therefore
  // travels in the second statement, and it is the one read back below.
  for (size_t i = 0; i < given.size(); ++i) {
    given[i].id = 5000 + i;
    given[i].request_id = "given-" + std::to_string(i);
    given[i].app_id = app.id;
  }
  ASSERT_TRUE(InsertInFixedShapes(*db_, std::span<AnalyticsEvent>(given)));
  AnalyticsEvent next{.request_id = "next", .app_id = app.id};
  ASSERT_TRUE(Insert(*db_, next));
  EXPECT_GT(next.id, 5008u);
  auto row = Get<AnalyticsEvent>(*db_, 5008);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->request_id, "given-8");
}

// A caller that does not want the new ids gets statements that return
// nothing; the rows are stored just the same and numbered by the database.
TEST_P(RepositoryTest, FixedShapeInsertsWithoutIdsStoreEveryRow) {
  App app = MakeApp("app");
  auto counter = std::make_shared<StatementCounter>("INSERT INTO \"analytics_events\"");
  db_->SetObserver(counter);
  // Nine rows again give a statement of 8 and one of 1, so both a multi-row and a single-row text
  // are checked for RETURNING.
  std::vector<AnalyticsEvent> events(9);
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].request_id = "quiet-" + std::to_string(i);
    events[i].app_id = app.id;
  }
  Status s = InsertInFixedShapes(*db_, std::span<AnalyticsEvent>(events),
                                 InsertOptions{.return_ids = false});
  db_->SetObserver(nullptr);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(counter->rows(), (std::vector<int64_t>{8, 1}));
  for (const std::string& text : counter->texts()) {
    EXPECT_EQ(text.find("RETURNING"), std::string::npos) << text;
  }
  // Nothing is written back: the caller's rows keep id 0, although the stored rows have ids of
  // their own.
  for (const AnalyticsEvent& e : events) EXPECT_EQ(e.id, 0u);
  auto stored = Find<AnalyticsEvent>(*db_, SelectSql<AnalyticsEvent>("", "ORDER BY \"id\""));
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ((*stored)[i].request_id, events[i].request_id) << i;
    EXPECT_GT((*stored)[i].id, 0u) << i;
  }
  // Asking for the ids again after that uses the returning statements.
  std::vector<AnalyticsEvent> one{{.request_id = "loud", .app_id = app.id}};
  ASSERT_TRUE(InsertInFixedShapes(*db_, std::span<AnalyticsEvent>(one)));
  // `stored` was read in id order, so its last row holds the highest id before this insert.
  EXPECT_GT(one[0].id, stored->back().id);
}

// Covers the three ways out of the callback: a returned error, an exception and success. The error
// and the exception must both reach the caller unchanged.
TEST_P(RepositoryTest, TransactionsCommitOrLeaveNothing) {
  Status failed = repo_->WithTransaction([](Repository& tx) -> Status {
    App app{.name = "rolled back"};
    if (Status s = tx.CreateApp(app); !s) return s;
    return Fail("changed my mind");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "changed my mind");

  EXPECT_THROW((void)repo_->WithTransaction([](Repository& tx) -> Status {
                 App app{.name = "thrown away"};
                 (void)tx.CreateApp(app);
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);

  uint64_t kept_id = 0;
  Status ok = repo_->WithTransaction([&](Repository& tx) -> Status {
    App app{.name = "kept"};
    if (Status s = tx.CreateApp(app); !s) return s;
    // Taken out through the capture because `app` ends with the callback; it is used for the read
    // after the commit.
    kept_id = app.id;
    // A nested call joins the open transaction.
    return tx.WithTransaction([&](Repository& inner) -> Status {
      // The credential points to an app that is not committed yet, so the two rows must be kept or
      // dropped together.
      Credential c{.app_id = app.id, .key_id = "k", .secret_hash = "h"};
      return inner.CreateCredential(c);
    });
  });
  ASSERT_TRUE(ok) << ok.error().message();
  auto page = repo_->ListApps(1, 10, true);
  ASSERT_TRUE(page);
  // Apps are created active, so either of the two abandoned ones would be counted here had it
  // survived.
  ASSERT_EQ(page->total, 1);
  EXPECT_EQ(page->rows[0].name, "kept");
  EXPECT_EQ(repo_->GetApp(kept_id)->credentials->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Database, RepositoryTest, ::testing::Values("sqlite", "postgres"),
                         testing::BackendName);

TEST(Connect, RefusesUnknownTypesBeforeConnecting) {
  for (std::string type : {"mysql", "SQLite", ""}) {
    // The path lies in a directory that should not exist, so trying to open it would give another
    // error. The exact message shows that the type is checked first, and "SQLite" shows that the
    // match is case-sensitive.
    auto db = Connect(ConnectOptions{.type = type, .dsn = "/nonexistent/dir/x.db"});
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "unsupported database type: " + type);
  }
}

// The type is a supported one, so this gets past the check tested above and fails on reaching the
// server. connect_timeout limits the wait to seconds.
TEST(Connect, ADownServerFailsAtThePing) {
  // Port 1 on loopback: nothing listens there.
  auto db = Connect(ConnectOptions{.type = "postgres",
                                   .dsn = "host=127.0.0.1 port=1 user=x dbname=x sslmode=disable "
                                          "connect_timeout=5"});
  ASSERT_FALSE(db);
  // Only the prefix is compared, since the rest is the driver's own text.
  EXPECT_TRUE(db.error().message().starts_with("failed to ping database: ")) << db.error().message();
}

// The well-known SHA-256 test value for "abc". It fixes the encoding as well as the hash: stored
// tokens are found by this exact string, so a change of letter case would make existing rows
// unreachable.
TEST(TokenDigest, IsLowerHexSha256) {
  EXPECT_EQ(TokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pontrel::internal::database
