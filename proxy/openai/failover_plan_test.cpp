// Failover planning, the classification of failed attempts, the decision
// to move on, and the served and hop headers of the chat route's attempts.

#include "proxy/openai/failover_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "logger/captured_log.h"
#include "logger/logger.h"
#include "platform/otel/span.h"
#include "platform/text/format.h"
#include "proxy/openai/attempt_failure.h"
#include "proxy/core/failover.h"
#include "proxy/proxy.h"
#include "proxy/stages/pass_through_common.h"
#include "services/budget_service_interface.h"
#include "services/service_interface.h"

namespace pontrel::proxy::openai {
using namespace pontrel::proxy::stages;
using namespace pontrel::proxy::core;
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using std::chrono::seconds;

using logger::CapturedLog;

// The order counts: slug is copied into llm.name before it is moved into l->slug, as a moved-from
// string could leave the name empty. allowed stays whole because both the record and the AllowList
// are built from it.
std::shared_ptr<const LoadedLLM> Loaded(uint64_t id, std::string slug,
                                        std::vector<std::string> allowed = {},
                                        std::vector<models::LLMFailoverTarget> targets = {}) {
  auto l = std::make_shared<LoadedLLM>();
  l->llm.id = id;
  l->llm.name = slug;
  l->llm.allowed_models = allowed;
  l->llm.failover.targets = std::move(targets);
  l->slug = std::move(slug);
  l->allowed_models = pkg::modelmatch::AllowList(allowed);
  return l;
}

// Runs `body` to its end on a fresh I/O context.
void RunCoroutine(std::function<asio::awaitable<void>()> body) {
  // co_spawn keeps the callable alive until its coroutine ends, and run() returns only when no
  // work is left, so lambdas may capture the test's locals by reference.
  asio::io_context io;
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

// Next() yields an empty optional once no usable target is left. Its values are dropped, because
// the plan records each attempt and attempts() returns them with the primary at the front.
std::vector<LLMAttempt> AllAttempts(FailoverPlan& plan) {
  RunCoroutine([&plan]() -> asio::awaitable<void> {
    while (co_await plan.Next()) {
    }
  });
  return plan.attempts();
}

// The budget service as the plan sees it: refuses the LLMs listed and
// remembers whom it was asked about.
struct FakeBudgets {
  std::set<uint64_t> exhausted;
  std::vector<uint64_t> asked;

  TargetBudgetCheck Check() {
    // The id is noted before the verdict, so refused targets show up in asked too. The closure
    // holds a bare this, so the FakeBudgets must outlive the plan.
    return [this](const models::App&, const models::LLM& target) -> asio::awaitable<Status> {
      asked.push_back(target.id);
      if (exhausted.contains(target.id)) co_return Fail("monthly budget of 10 reached");
      co_return Status{};
    };
  }
};

// The backups have ids 2 to 4, leaving 1 for the primary. Only backup-b restricts its models:
// ^gpt-4 admits gpt-4o and refuses claude-3.
class FailoverPlanTest : public ::testing::Test {
 protected:
  FailoverPlanTest() {
    auto app = std::make_shared<models::App>();
    app->id = 7;
    app_ = std::move(app);
    Add(Loaded(2, "backup-a"));
    Add(Loaded(3, "backup-b", {"^gpt-4"}));
    Add(Loaded(4, "backup-c"));
  }
  // std::move alone moves nothing, so the key is still read from a valid pointer.
  void Add(std::shared_ptr<const LoadedLLM> l) { llms_[l->llm.id] = std::move(l); }
  LLMByIDLookup Lookup() {
    // The closure reads the live map at each call, so a lookup made after a change to llms_ sees
    // it. Null means not loaded.
    return [this](uint64_t id) -> std::shared_ptr<const LoadedLLM> {
      auto it = llms_.find(id);
      return it == llms_.end() ? nullptr : it->second;
    };
  }
  FailoverPlan Plan(std::shared_ptr<const LoadedLLM> primary, AppPtr app,
                    TargetBudgetCheck check, std::chrono::nanoseconds llm_timeout = {}) {
    return FailoverPlan(std::move(primary), "asked-model", std::move(app), Lookup(), llm_timeout,
                        std::move(check));
  }

  AppPtr app_;
  std::map<uint64_t, std::shared_ptr<const LoadedLLM>> llms_;
  FakeBudgets budgets_;
};

TEST_F(FailoverPlanTest, PrimaryWithoutTargetsIsTheWholePlan) {
  FailoverPlan plan = Plan(Loaded(1, "main"), app_, budgets_.Check());
  // The primary can be read before Next() has run. Its index 0 and null origin tell it from a
  // fallback.
  EXPECT_EQ(plan.primary().slug, "main");
  EXPECT_EQ(plan.primary().model, "asked-model");
  EXPECT_EQ(plan.primary().index, 0);
  EXPECT_EQ(plan.primary().origin, nullptr);
  std::vector<LLMAttempt> attempts = AllAttempts(plan);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(budgets_.asked.empty());
  EXPECT_EQ(plan.triggers().status_codes, (std::set<int>{408, 429, 500, 502, 503, 504}));
}

TEST_F(FailoverPlanTest, SkipsUnusableTargetsAndNumbersTheRestWithoutGaps) {
  budgets_.exhausted = {4};
  auto primary = Loaded(1, "main", {},
                        {{99, "gone"},           // not loaded
                         {1, "self"},            // the primary itself
                         {3, "claude-3"},        // backup-b allows only gpt-4*
                         {4, "m4"},              // no budget left
                         {2, "m2"},              // ok
                         {3, "gpt-4o"},          // ok
                         {2, "m2-again"}});      // listed twice: tried twice
  // The primary must be in the map too, or id 1 would be dropped as not loaded and the rule
  // against falling back to the primary would go untested.
  Add(primary);
  // Capture begins before planning, because targets are resolved there and a skip noted then would
  // otherwise be missed.
  CapturedLog log;
  FailoverPlan plan = Plan(primary, app_, budgets_.Check());
  std::vector<LLMAttempt> attempts = AllAttempts(plan);

  ASSERT_EQ(attempts.size(), 4u);
  struct Want {
    std::string_view slug, model;
  };
  const Want want[] = {{"main", "asked-model"}, {"backup-a", "m2"}, {"backup-b", "gpt-4o"},
                       {"backup-a", "m2-again"}};
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    // Attempt numbers count usable entries only: m2 is fifth in the configured list but gets index
    // 1, gpt-4o gets 2 and m2-again gets 3.
    EXPECT_EQ(attempts[i].index, static_cast<int64_t>(i));
    EXPECT_EQ(attempts[i].slug, want[i].slug);
    EXPECT_EQ(attempts[i].model, want[i].model);
    EXPECT_EQ(attempts[i].origin, i == 0 ? nullptr : primary);
  }
  // Only the targets that passed the other rules cost a budget query.
  EXPECT_EQ(budgets_.asked, (std::vector<uint64_t>{4, 2, 3, 2}));

  std::vector<std::string> skipped = log.Lines("failover target skipped");
  ASSERT_EQ(skipped.size(), 4u);
  // target_index is the one-based place in the configured list, so it counts skipped entries,
  // unlike an attempt's index. The budget reason ends with the message the check returned.
  const std::string_view reasons[] = {
      "target_llm_id=99 target_index=1 reason=\"target LLM not loaded (deleted or inactive)\"",
      "target_llm_id=1 target_index=2 reason=\"target is the primary\"",
      "target_llm_id=3 target_index=3 reason=\"model is no longer in the target's allowed models\"",
      "target_llm_id=4 target_index=4 reason=\"budget exceeded: monthly budget of 10 reached\""};
  for (size_t i = 0; i < skipped.size(); ++i) {
    SCOPED_TRACE(skipped[i]);
    EXPECT_NE(skipped[i].find("WRN"), std::string::npos);
    EXPECT_NE(skipped[i].find("primary_llm_id=1 primary_slug=main"), std::string::npos);
    EXPECT_NE(skipped[i].find(reasons[i]), std::string::npos);
  }
}

TEST_F(FailoverPlanTest, BudgetIsAskedOnlyWhenTheRouteMovesOn) {
  auto primary = Loaded(1, "main", {}, {{2, "m2"}, {4, "m4"}});
  FailoverPlan plan = Plan(primary, app_, budgets_.Check());
  EXPECT_TRUE(budgets_.asked.empty());  // the primary may well serve
  std::optional<LLMAttempt> second;
  // The first Next() gives the first fallback, not the primary, which is why index 1 is expected
  // here.
  RunCoroutine([&]() -> asio::awaitable<void> { second = co_await plan.Next(); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, 1);
  // Target 4 goes unasked: budget checks run one step at a time, as the plan advances.
  EXPECT_EQ(budgets_.asked, (std::vector<uint64_t>{2}));
}

TEST_F(FailoverPlanTest, NoBudgetTestWithoutAppOrBudgetService) {
  // With each backup out of budget, a single stray query would shorten the plan, so a count of 3
  // (the primary plus two targets) shows that the check was left out.
  budgets_.exhausted = {2, 3, 4};
  auto primary = Loaded(1, "main", {}, {{2, "m2"}, {4, "m4"}});
  FailoverPlan without_app = Plan(primary, nullptr, budgets_.Check());
  EXPECT_EQ(AllAttempts(without_app).size(), 3u);
  EXPECT_TRUE(budgets_.asked.empty());
  // A null check is valid and switches the test off, so ids 2 and 4 stay in the plan.
  FailoverPlan without_service = Plan(primary, app_, nullptr);
  EXPECT_EQ(AllAttempts(without_service).size(), 3u);
}

TEST_F(FailoverPlanTest, TargetsAreResolvedWhenPlanning) {
  auto primary = Loaded(1, "main", {}, {{2, "m2"}, {5, "m5"}});
  FailoverPlan plan = Plan(primary, app_, nullptr);
  // A reload while the primary runs changes nothing for this request.
  llms_.erase(2);
  // Target 2 survives the erase because the plan shares ownership of what it resolved, and LLM 5
  // comes too late to revive the entry dropped in planning. That leaves the primary and backup-a.
  Add(Loaded(5, "late"));
  std::vector<LLMAttempt> attempts = AllAttempts(plan);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].slug, "backup-a");
}

TEST_F(FailoverPlanTest, AttemptTimeout) {
  auto with_trigger = [](int64_t seconds_value) {
    auto l = std::make_shared<LoadedLLM>(*Loaded(1, "main"));
    l->llm.failover.triggers = models::LLMFailoverTriggers{};
    l->llm.failover.triggers->attempt_timeout_seconds = seconds_value;
    return std::shared_ptr<const LoadedLLM>(l);
  };
  // The trigger's own limit wins when positive, then the llm_timeout argument when positive, then
  // 300 seconds. So 5 beats 45, a trigger of 0 falls back to 45, and -1 counts as not set.
  EXPECT_EQ(Plan(Loaded(1, "main"), app_, nullptr).attempt_timeout(), seconds(300));
  EXPECT_EQ(Plan(Loaded(1, "main"), app_, nullptr, seconds(-1)).attempt_timeout(), seconds(300));
  EXPECT_EQ(Plan(Loaded(1, "main"), app_, nullptr, seconds(45)).attempt_timeout(), seconds(45));
  EXPECT_EQ(Plan(with_trigger(5), app_, nullptr, seconds(45)).attempt_timeout(), seconds(5));
  EXPECT_EQ(Plan(with_trigger(0), app_, nullptr, seconds(45)).attempt_timeout(), seconds(45));
}

// The stored configuration a real proxy loads its LLMs from.
class StoredLLMs : public services::ServiceInterface {
 public:
  explicit StoredLLMs(std::vector<models::LLM> llms) : llms_(std::move(llms)) {}
  static Error NotFound() { return Error("record not found", ErrorKind::kNotFound); }

  Status AddUserToGroup(uint64_t, uint64_t) override { return {}; }
  Result<services::User> AuthenticateUser(std::string_view, std::string_view) override {
    return Fail(NotFound());
  }
  Result<universalclient::Answer> CallToolOperation(uint64_t, std::string_view,
                                                    const services::ValuesMap&,
                                                    const services::PayloadMap*,
                                                    const services::ValuesMap&) override {
    return Fail(NotFound());
  }
  Result<std::vector<models::Datasource>> GetActiveDatasources() override {
    return std::vector<models::Datasource>{};
  }
  // The one method that hands out test data. Other lists succeed empty, and single-record lookups
  // fail as not found.
  Result<std::vector<models::LLM>> GetActiveLLMs() override { return llms_; }
  Result<services::FilterPage> GetAllFilters(int, int, bool) override {
    return services::FilterPage{};
  }
  Result<models::App> GetAppByCredentialID(uint64_t) override { return Fail(NotFound()); }
  Result<models::App> GetAppByID(uint64_t) override { return Fail(NotFound()); }
  Result<models::Credential> GetCredentialBySecret(std::string_view) override {
    return Fail(NotFound());
  }
  Result<models::Datasource> GetDatasourceByID(uint64_t) override { return Fail(NotFound()); }
  Result<models::Filter> GetFilterByID(uint64_t) override { return Fail(NotFound()); }
  Result<models::LLM> GetLLMByID(uint64_t) override { return Fail(NotFound()); }
  Status GetLLMSettingsByID(uint64_t) override { return Fail(NotFound()); }
  models::ModelPrice GetModelPriceByModelNameAndVendor(std::string_view,
                                                       std::string_view) override {
    return {};
  }
  Result<models::OAuthClient> GetOAuthClient(std::string_view) override { return Fail(NotFound()); }
  Result<models::Tool> GetToolByID(uint64_t) override { return Fail(NotFound()); }
  Result<models::Tool> GetToolBySlug(std::string_view) override { return Fail(NotFound()); }
  Result<services::User> GetUserByAPIKey(std::string_view) override { return Fail(NotFound()); }
  Result<services::User> GetUserByEmail(std::string_view) override { return Fail(NotFound()); }
  Result<services::User> GetUserByID(uint64_t, const std::vector<std::string>&) override {
    return Fail(NotFound());
  }
  Result<models::AccessToken> GetValidAccessTokenByToken(std::string_view) override {
    return Fail(NotFound());
  }

 private:
  std::vector<models::LLM> llms_;
};

class ExhaustedFor : public services::BudgetServiceInterface {
 public:
  explicit ExhaustedFor(uint64_t llm_id) : llm_id_(llm_id) {}
  Result<services::BudgetStatus> CheckBudget(const models::App&, const models::LLM* llm) override {
    // A null llm must be ruled out before its id is read, and counts as within budget. The refusal
    // depends on the LLM alone, whichever app asks.
    if (llm != nullptr && llm->id == llm_id_) return Fail("budget exceeded: monthly budget");
    return services::BudgetStatus{};
  }
  void AnalyzeBudgetUsage(const models::App&, const models::LLM*) override {}

 private:
  uint64_t llm_id_;
};

TEST(PlanFailover, UsesTheProxysLLMsTimeoutAndTheRequestsApp) {
  auto stored = [](uint64_t id, std::string name, std::vector<models::LLMFailoverTarget> targets) {
    models::LLM l;
    l.id = id;
    l.name = std::move(name);
    l.active = true;
    l.failover.targets = std::move(targets);
    return l;
  };
  // Slugs are derived from the names on loading: Main LLM is later found as main-llm, and Backup C
  // shows up as backup-c.
  auto service = std::make_shared<StoredLLMs>(std::vector<models::LLM>{
      stored(1, "Main LLM", {{2, "b-model"}, {3, "c-model"}}), stored(2, "Backup B", {}),
      stored(3, "Backup C", {})});
  Config config;
  config.LLMTimeout = seconds(20);
  std::shared_ptr<Proxy> proxy =
      Proxy::New(service, std::make_shared<ExhaustedFor>(2), std::move(config));
  ASSERT_TRUE(proxy->Reload());
  std::shared_ptr<const LoadedLLM> primary = proxy->GetLLM("main-llm");
  ASSERT_NE(primary, nullptr);

  RequestContext rc;
  rc.app = std::make_shared<const models::App>();
  std::vector<LLMAttempt> attempts;
  RunCoroutine([&]() -> asio::awaitable<void> {
    FailoverPlan plan = PlanFailover(proxy->state(), primary, "gpt-4o", rc, stages::BudgetCheckOf(proxy->state()));
    // EXPECT is used here because the ASSERT macros contain a plain return, which a coroutine may
    // not have.
    EXPECT_EQ(plan.attempt_timeout(), seconds(20));
    while (co_await plan.Next()) {
    }
    attempts = plan.attempts();
  });
  // Backup B has no budget left for the app; the check ran on the pool.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].slug, "main-llm");
  EXPECT_EQ(attempts[1].slug, "backup-c");
  EXPECT_EQ(attempts[1].model, "c-model");
  EXPECT_EQ(attempts[1].index, 1);

  // Without an app in the context no budget is asked.
  RequestContext anonymous;
  RunCoroutine([&]() -> asio::awaitable<void> {
    FailoverPlan plan = PlanFailover(proxy->state(), primary, "gpt-4o", anonymous, stages::BudgetCheckOf(proxy->state()));
    while (co_await plan.Next()) {
    }
    attempts = plan.attempts();
  });
  // Backup B is back in the list, because nothing refuses it without an app.
  EXPECT_EQ(attempts.size(), 3u);
}

// ---- Classification and decision ---------------------------------------------

TEST(ClassifyDriverError, StatusTimeoutAndDriverSetup) {
  Error setup = DriverSetupError(Error("vendor mock does not support custom HTTP client"));
  EXPECT_EQ(setup.message(),
            "driver setup failed: failed to create LLM client: vendor mock does not support "
            "custom HTTP client");
  // The mark of a setup failure survives wrapping, and the same words in an ordinary error do not
  // produce it. An upstream answer that happens to contain the phrase is thus not taken for a
  // setup failure.
  EXPECT_TRUE(IsDriverSetupError(Wrap("attempt 2", setup)));
  EXPECT_FALSE(IsDriverSetupError(Error("driver setup failed")));
  EXPECT_FALSE(IsDriverSetupError(Error("status code: 500: driver setup failed")));
  // A setup failure is no connection error, whatever caused it.
  EXPECT_FALSE(IsConnectionErr(DriverSetupError(Error("dial", ErrorKind::kUnavailable))));

  struct Case {
    std::string_view name;
    Error error;
    bool deadline;
    int status;
    bool has_status, timed_out, driver_error;
  };
  // The rows pin the order of the tests. A setup failure wins over an expired deadline (500, not
  // 504), and the deadline wins over a status in the text (504, not 503). Only then does a status
  // in the message count, and 200 is no failure status, so that row ends as 502. has_status stays
  // false for each status filled in here, which lets the decision tell an upstream's own 502 from
  // this default.
  const Case cases[] = {
      {"driver setup", Wrap("x", setup), true, 500, false, false, true},
      {"own deadline", Error("context deadline exceeded", ErrorKind::kDeadlineExceeded), true, 504,
       false, true, false},
      {"deadline beats a status", Error("status code: 503"), true, 504, false, true, false},
      {"upstream status", Error("API returned unexpected status code: 503: busy"), false, 503, true,
       false, false},
      {"status out of range", Error("status 200 but bad body"), false, 502, false, false, false},
      {"error word", Error("googleapi: Error 429: quota"), false, 429, true, false, false},
      {"nothing", Error("network error: failed to reach API server", ErrorKind::kUnavailable),
       false, 502, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptFailure f = ClassifyDriverError(c.error, c.deadline);
    ASSERT_TRUE(f.err);
    EXPECT_EQ(f.err->message(), c.error.message());
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.has_status, c.has_status);
    EXPECT_EQ(f.timed_out, c.timed_out);
    EXPECT_EQ(f.driver_error, c.driver_error);
  }

  // A Bedrock status arrives as a number instead of being read from the message, which here names
  // none.
  AttemptFailure throttled = ClassifyBedrockError(Error("ThrottlingException"), false, 429);
  EXPECT_EQ(throttled.status, 429);
  EXPECT_TRUE(throttled.has_status);
  // Only 400 to 599 counts as a failure status: 399 and 600 sit just outside, and all four values
  // end as 502 without has_status.
  for (int outside : {0, 200, 399, 600}) {
    SCOPED_TRACE(outside);
    AttemptFailure f = ClassifyBedrockError(Error("aws"), false, outside);
    EXPECT_EQ(f.status, 502);
    EXPECT_FALSE(f.has_status);
  }
  EXPECT_EQ(ClassifyBedrockError(Error("aws"), true, 429).status, 504);
  EXPECT_TRUE(ClassifyBedrockError(setup, false, 429).driver_error);
}

// An empty optional leaves that switch for EffectiveTriggers() to settle, whereas false turns it
// off explicitly.
models::ResolvedFailoverTriggers Triggers(std::vector<int> codes, std::optional<bool> on_timeout,
                                          std::optional<bool> on_connection_error) {
  models::LLMFailover f;
  f.triggers = models::LLMFailoverTriggers{std::move(codes), on_timeout, on_connection_error, 0};
  return f.EffectiveTriggers();
}

TEST(ShouldFailover, FollowsTheTriggersInOrder) {
  const models::ResolvedFailoverTriggers defaults = models::LLMFailover{}.EffectiveTriggers();
  // 404 is listed on purpose: a case below shows that configuration cannot turn it into a reason
  // to move on.
  const models::ResolvedFailoverTriggers only_500 = Triggers({500, 404}, {}, {});
  const models::ResolvedFailoverTriggers all_off = Triggers({500}, false, false);
  // The text holds a status that would move on by default, so the case passes only if the
  // cancellation outranks it.
  const Error canceled_with_status("request cancelled: status code: 503", ErrorKind::kCanceled);
  // Used both with the deadline flag and without it. In the second case timed_out is false, and
  // the reason timeout must come from the error's kind.
  const Error net_timeout("request timeout: API call exceeded deadline",
                          ErrorKind::kDeadlineExceeded);
  const Error refused("network error: failed to reach API server", ErrorKind::kUnavailable);

  auto status = [](int code) {
    return ClassifyDriverError(Error(platform::text::Sprintf("status code: %d", code)), false);
  };
  struct Case {
    std::string_view name;
    AttemptFailure failure;
    models::ResolvedFailoverTriggers triggers;
    bool move_on;
    std::string_view reason;
  };
  // A setup failure moves on even with the triggers off. The last row is classified as 502, which
  // is among the default codes, but the classifier filled that value in with has_status false, so
  // no code matches and the request stays. The wrapped connection error checks that the kind is
  // still found below an added message. When the answer is no, the reason is empty.
  const Case cases[] = {
      {"no failure", AttemptFailure{}, defaults, false, ""},
      {"503 by default", status(503), defaults, true, "status_503"},
      {"429 by default", status(429), defaults, true, "status_429"},
      {"501 is not a default", status(501), defaults, false, ""},
      {"503 outside [500]", status(503), only_500, false, ""},
      {"500 inside [500]", status(500), only_500, true, "status_500"},
      {"404 never, even when listed", status(404), only_500, false, ""},
      {"401 never", status(401), defaults, false, ""},
      {"own deadline", ClassifyDriverError(net_timeout, true), defaults, true, "timeout"},
      {"own deadline, on_timeout off", ClassifyDriverError(net_timeout, true), all_off, false, ""},
      {"driver setup with every trigger off",
       ClassifyDriverError(DriverSetupError(Error("no client")), false), all_off, true,
       "driver_error"},
      {"cancellation carrying a status", ClassifyDriverError(canceled_with_status, false),
       defaults, false, ""},
      {"network time-out", ClassifyDriverError(net_timeout, false), defaults, true, "timeout"},
      {"network time-out, on_timeout off", ClassifyDriverError(net_timeout, false), all_off,
       false, ""},
      {"connection error", ClassifyDriverError(refused, false), defaults, true,
       "connection_error"},
      {"connection error, wrapped",
       ClassifyDriverError(Wrap("failed to generate content", refused), false), defaults, true,
       "connection_error"},
      {"connection error, trigger off", ClassifyDriverError(refused, false), all_off, false, ""},
      {"anything else", ClassifyDriverError(Error("empty response"), false), defaults, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailoverDecision d = ShouldFailover(c.failure, c.triggers);
    EXPECT_EQ(d.move_on, c.move_on);
    EXPECT_EQ(d.reason, c.reason);
  }
}

// ---- Headers, attempt requests, the record of a move ---------------------------

class AttemptHeadersTest : public ::testing::Test {
 protected:
  AttemptHeadersTest() {
    primary_.llm = origin_;
    primary_.slug = "main";
    primary_.model = "gpt-4o";
    fallback_.llm = Loaded(2, "backup-a");
    fallback_.slug = "backup-a";
    fallback_.model = "claude-3";
    fallback_.index = 1;
    fallback_.origin = origin_;
  }
  std::shared_ptr<const LoadedLLM> origin_ = Loaded(11, "main");
  LLMAttempt primary_;
  LLMAttempt fallback_;
};

TEST_F(AttemptHeadersTest, ServedHeaders) {
  http::Headers h;
  h.Set("x-norq-failover", "true");  // left from an earlier attempt
  // For the primary the failover header has to be removed, not merely left unset, or a value from
  // before would claim a fallback.
  SetServedHeaders(h, primary_);
  EXPECT_EQ(h.Get("X-Norq-Served-LLM"), "main");
  EXPECT_EQ(h.Get("X-Norq-Served-Model"), "gpt-4o");
  EXPECT_FALSE(h.Has("X-Norq-Failover"));

  SetServedHeaders(h, fallback_);
  EXPECT_EQ(h.Get("x-norq-served-llm"), "backup-a");
  EXPECT_EQ(h.Get("X-Norq-Served-Model"), "claude-3");
  EXPECT_EQ(h.Get("X-Norq-Failover"), "true");
  // The second call replaces the values of the first; appending would leave two LLMs named as
  // having served.
  EXPECT_EQ(h.Values("X-Norq-Served-LLM").size(), 1u);
  std::vector<std::string> names;
  for (const auto& field : h) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Norq-Served-LLM", "X-Norq-Served-Model",
                                             "X-Norq-Failover"}));

  h.Set("Content-Type", "application/json");
  // Clearing removes just the three served headers, so whatever else the response holds stays.
  ClearServedHeaders(h);
  EXPECT_EQ(h.size(), 1u);
  EXPECT_TRUE(h.Has("Content-Type"));
}

TEST_F(AttemptHeadersTest, HopHeadersOnlyForFallbacks) {
  const std::string token(64, 'a');
  EXPECT_FALSE(FailoverHeaders(primary_, token));
  std::optional<http::Headers> hop = FailoverHeaders(fallback_, token);
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->size(), 3u);
  EXPECT_EQ(hop->Get("X-Norq-Failover-Origin"), "main");
  EXPECT_EQ(hop->Get("X-Norq-Failover-Attempt"), "1");
  EXPECT_EQ(hop->Get("X-Norq-Failover-Token"), token);

  // The loopback side trusts exactly what the planning side sends.
  http::Request loopback;
  for (const auto& field : *hop) loopback.headers.Add(field.name, field.value);
  // The origin travels as a slug, and the receiving side turns it into an id through this lookup:
  // main gives LLM 11. Any other slug yields null here.
  LLMLookup by_slug = [this](std::string_view slug) {
    return slug == "main" ? std::make_shared<const models::LLM>(origin_->llm) : nullptr;
  };
  std::optional<FailoverMarker> marker = ParseFailoverMarker(loopback, token, by_slug);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->from_llm_id, 11u);
  EXPECT_EQ(marker->attempt, 1);
}

TEST_F(AttemptHeadersTest, RequestForAttemptMarksFallbacksOnly) {
  http::Request r;
  r.body = "{}";
  r.context.Set(kRequestIDKey, std::string("req-1"));
  http::Request storage;
  EXPECT_EQ(&RequestForAttempt(r, primary_, storage), &r);
  EXPECT_FALSE(r.context.Has(kFailoverMarkerKey));

  // For a fallback the result refers to storage, which must stay alive as long as the reference is
  // used. Body and request id are copied along, and the marker is added to the copy alone, so a
  // later attempt can start from an unmarked request.
  const http::Request& copy = RequestForAttempt(r, fallback_, storage);
  EXPECT_EQ(&copy, &storage);
  EXPECT_EQ(copy.body, "{}");
  EXPECT_EQ(TextOf(copy, kRequestIDKey), "req-1");
  EXPECT_FALSE(r.context.Has(kFailoverMarkerKey));  // the caller's request stays as it was
  models::ProxyLog log;
  ApplyFailoverMarker(log, copy.context);
  EXPECT_EQ(log.FailoverFromLLMID, 11u);
  EXPECT_EQ(log.FailoverAttempt, 1);
}

TEST_F(AttemptHeadersTest, NoteFailoverLogsTheMove) {
  CapturedLog log;
  http::Request r;
  r.context.Set(kRequestIDKey, std::string("req-9"));
  AttemptFailure failure =
      ClassifyDriverError(Error("API returned unexpected status code: 503"), false);
  // The attempt number logged is that of the LLM moved to, while status and error describe the
  // attempt that failed. The span argument is left out, so the log line does not depend on one.
  NoteFailover(r, primary_, fallback_, failure, "status_503");
  std::vector<std::string> lines = log.Lines("LLM failover");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WRN"), std::string::npos);
  EXPECT_NE(lines[0].find("request_id=req-9 from_llm=main from_model=gpt-4o to_llm=backup-a "
                          "to_model=claude-3 attempt=1 reason=status_503 status=503 "
                          "error=\"API returned unexpected status code: 503\""),
            std::string::npos)
      << lines[0];
}

// The route's span keeps the last move only.
TEST_F(AttemptHeadersTest, NoteFailoverMarksTheSpan) {
  CapturedLog log;
  http::Request r;
  platform::otel::Span span(platform::otel::SpanData{}, nullptr);
  AttemptFailure failure = ClassifyDriverError(Error("status code: 503"), false);
  LLMAttempt second = fallback_;
  second.slug = "backup-b";
  second.index = 2;
  NoteFailover(r, primary_, fallback_, failure, "status_503", &span);
  // The failure still holds a 503 while the reason says timeout, so the expected attribute shows
  // that the reason is recorded as passed in.
  NoteFailover(r, fallback_, second, failure, "timeout", &span);
  std::map<std::string, platform::otel::AttributeValue> got;
  // Loading the attributes into a map would hide a key recorded twice, which is why the raw count
  // is compared as well.
  for (const platform::otel::Attribute& a : span.data().attributes) got[a.key] = a.value;
  const std::map<std::string, platform::otel::AttributeValue> want = {
      {"loomdesk.failover.reason", std::string("timeout")},
      {"loomdesk.failover.to", std::string("backup-b")},
      {"loomdesk.failover.attempt", int64_t{2}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(span.data().attributes.size(), 3u);
}

}  // namespace
}  // namespace pontrel::proxy::openai
