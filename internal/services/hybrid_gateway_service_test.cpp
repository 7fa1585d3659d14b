/*
 * Tests the token service against a scripted control side and a test database. The fixture opens
 * the database for the backend named by the test parameter, and Service() builds a service on it
 * that asks control_ and reads its time from clock_. A test fills the scripted answers, validates
 * tokens, then checks the results, the number of control calls or the rows written. The service's
 * time moves only when a test moves clock_, so expiry is tested without waiting.
 */
#include "internal/services/hybrid_gateway_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "internal/database/mapper.h"
#include "internal/services/test_database.h"
#include "proto/config_sync.pb.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using namespace std::chrono_literals;

// The control side as the service sees it: scripted answers per token,
// counted calls, and an outage switch.
class ScriptedControl : public EdgeTokenValidator {
 public:
  Result<TokenValidationResponse> ValidateTokenOnDemand(std::string_view token) override {
    // Counted before the outage check, so a call that fails because the control side is down still
    // counts as asked.
    ++calls;
    if (down) return Fail("not connected to control instance");
    auto it = answers.find(std::string(token));
    if (it == answers.end()) {
      // An unknown token is a successful call whose answer says "not valid". Only an outage comes
      // back as a failed Result, and the service words the two differently.
      TokenValidationResponse no;
      no.set_valid(false);
      no.set_error_message("unknown token");
      return no;
    }
    return it->second;
  }
  std::map<std::string, TokenValidationResponse> answers;
  std::atomic<int> calls{0};
  std::atomic<bool> down{false};
};

// An accepted answer without an app record. The service then has nothing to write and depends on
// the app row already being in the database.
TokenValidationResponse Valid(uint32_t app_id) {
  TokenValidationResponse r;
  r.set_valid(true);
  r.set_app_id(app_id);
  r.set_app_name("app");
  return r;
}

class HybridGatewayTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name goes into the database name, so tests do not share rows.
    t_ = testing::OpenTestDatabase(GetParam(), std::string("hybrid_") + info->name());
    // A skip here also keeps the test body from running, which would otherwise use a control_ that
    // is still null.
    if (!t_->skip_reason.empty()) GTEST_SKIP() << t_->skip_reason;
    control_ = std::make_shared<ScriptedControl>();
  }

  std::shared_ptr<HybridGatewayService> Service(HybridGatewayOptions o = {}) {
    // The lambda reads clock_ through the fixture at each call, so moving clock_ later also
    // affects a service already built.
    if (!o.now) o.now = [this] { return clock_; };
    auto s = NewHybridGatewayService(t_->db, db::Repository(t_->db), o);
    EXPECT_TRUE(s) << s.error().message();
    (*s)->SetEdgeClient(control_);
    return *s;
  }

  // Returns -1 when the query fails or gives no row, so a broken statement cannot pass for a count
  // of 0.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    (void)t_->db->Query(platform::sql::Once(sql), [&](const platform::sql::Row& r) -> Status {
      n = r.Int64(0);
      return {};
    });
    return n;
  }

  std::unique_ptr<testing::TestDatabase> t_;
  std::shared_ptr<ScriptedControl> control_;
  std::chrono::system_clock::time_point clock_ = std::chrono::system_clock::now();
};

TEST_P(HybridGatewayTest, CachesOnlySuccessesAndServesThemThroughAnOutage) {
  const uint64_t app = testing::InsertApp(*t_->db, "app", true);
  control_->answers["good"] = Valid(static_cast<uint32_t>(app));
  auto svc = Service();

  auto first = svc->ValidateAPIToken("good");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->AppID, app);
  EXPECT_EQ(first->TokenID, app) << "an edge's token id is the app id";
  EXPECT_EQ(first->TokenName, "on-demand-validated");
  // From here an answer for "good" can come only from the cache, and the call count must stay at
  // 1.
  control_->down = true;
  EXPECT_TRUE(svc->ValidateAPIToken("good")) << "a fresh entry outlives the control side";
  EXPECT_EQ(control_->calls.load(), 1);

  auto fresh = svc->ValidateAPIToken("never-seen");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), "token validation failed: not connected to control instance");
  control_->down = false;
  // The outage attempt above was call 2, and these two refusals are calls 3 and 4. Had either
  // outcome been cached, the count would stay lower.
  for (int i = 0; i < 2; ++i) {
    auto refused = svc->ValidateAPIToken("never-seen");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid token: unknown token");
  }
  EXPECT_EQ(control_->calls.load(), 4) << "failures and refusals are asked again every time";

  // One second past five minutes makes the entry for "good" stale under the default options.
  clock_ += 5min + 1s;
  EXPECT_TRUE(svc->ValidateAPIToken("good"));
  EXPECT_EQ(control_->calls.load(), 5) << "a stale entry asks again";
}

TEST_P(HybridGatewayTest, CacheLimitsTtlZeroAndTurnedOff) {
  for (int i = 1; i <= 3; ++i) {
    const uint64_t app = testing::InsertApp(*t_->db, "app" + std::to_string(i), true);
    control_->answers["t" + std::to_string(i)] = Valid(static_cast<uint32_t>(app));
  }
  struct Case {
    const char* name;
    HybridGatewayOptions options;
    // Three distinct tokens cost three calls in each case. The fourth request repeats t1, so 3
    // means it was still cached and 4 means it was asked again.
    int want_calls;  // for t1, t2, t3, t1
  };
  const Case cases[] = {
      {"two entries: t1, the oldest, goes for t3", {.cache_max_size = 2}, 4},
      {"limit 0 keeps one", {.cache_max_size = 0}, 4},
      {"ttl 0 is stale at once", {.cache_ttl = 0s}, 4},
      {"cache off", {.cache_enabled = false}, 4},
      {"room for all", {.cache_max_size = 10}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_->calls = 0;
    // Each case gets a new service and so starts with an empty cache.
    auto svc = Service(c.options);
    for (const char* token : {"t1", "t2", "t3", "t1"}) {
      ASSERT_TRUE(svc->ValidateAPIToken(token));
      // Gives each entry its own age, so "oldest" is well defined, and lets an entry with a TTL of
      // 0 grow older than its limit.
      clock_ += 1ms;
    }
    EXPECT_EQ(control_->calls.load(), c.want_calls);
    svc->Stop();
    // The second call checks that stopping a stopped service does no harm.
    svc->Stop();
  }
}

TEST_P(HybridGatewayTest, PulledAppIsWrittenAsGivenWithItsLinks) {
  const uint64_t app = testing::InsertApp(*t_->db, "old name", true);
  // A link to LLM 99 that the pulled record does not list. It must be gone afterwards, which shows
  // that links are replaced and not merely added to.
  ASSERT_TRUE(t_->db->Exec("INSERT INTO app_llms (app_id, llm_id, is_active, custom_budget, "
                           "created_at) VALUES (?, 99, true, 0, ?)",
                           app, db::StampNow()));
  TokenValidationResponse answer = Valid(static_cast<uint32_t>(app));
  auto* rec = answer.mutable_app();
  rec->set_id(static_cast<uint32_t>(app));
  rec->set_name("new name");
  rec->set_is_active(false);
  rec->add_llm_ids(1);
  rec->add_llm_ids(2);
  rec->add_tool_ids(5);
  control_->answers["tok"] = answer;

  // App 77 has no row yet, so this answer takes the insert path, while "tok" updates an existing
  // row.
  TokenValidationResponse fresh = Valid(77);
  fresh.mutable_app()->set_id(77);
  fresh.mutable_app()->set_name("pulled");
  fresh.mutable_app()->set_is_active(false);
  control_->answers["new"] = fresh;

  auto svc = Service();
  auto got = svc->ValidateAPIToken("tok");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->App->name, "new name");
  EXPECT_FALSE(got->App->is_active) << "the control side judged the token; the flag is kept";
  EXPECT_EQ(Count("SELECT count(*) FROM app_llms WHERE app_id = " + std::to_string(app)), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM app_llms WHERE llm_id = 99"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM app_tools WHERE tool_id = 5"), 1);

  ASSERT_TRUE(svc->ValidateAPIToken("new"));
  EXPECT_EQ(Count("SELECT count(*) FROM apps WHERE id = 77 AND is_active = false"), 1)
      << "a new row keeps false too, not the column default";

  // Accepted by the control side but sent without an app record, and no row 4242 exists, so
  // validation must fail at the local lookup.
  control_->answers["orphan"] = Valid(4242);
  auto orphan = svc->ValidateAPIToken("orphan");
  ASSERT_FALSE(orphan);
  // Finding the text at position 0 makes this a prefix check. The cause after it is left open.
  EXPECT_EQ(orphan.error().message().rfind("app 4242 not found in synced SQLite: ", 0), 0u)
      << orphan.error().message();

  // An edge's token ID is its app ID, so 77 finds the pulled app, inactive or not.
  auto by_id = svc->GetAppByTokenID(77);
  ASSERT_TRUE(by_id);
  EXPECT_FALSE(by_id->is_active);
  auto none = svc->GetAppByTokenID(4242);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "app not found: 4242");
}

TEST(HybridGatewayConfigTest, CleanupIntervalMustBePositive) {
  // No database is passed, so the error must come from checking the options.
  auto s = NewHybridGatewayService(nullptr, db::Repository(nullptr), {.cleanup_interval = 0s});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "edge token cache cleanup interval must be positive: 0s");
}

// Runs each fixture test once per backend and uses the backend's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Backends, HybridGatewayTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pontrel::internal::services
