/*
 * Checks pattern matching, vendor selection, the decision store and the HTTP handler. The fixture
 * opens a SQLite test database for each test, and its helpers insert routers, pools, vendors and
 * mappings row by row. Rows become visible to the service only through LoadRouters, so each test
 * inserts first, loads, then selects. The store test replaces the clock with a settable one, and
 * the handler test puts a recording function in the proxy's place.
 */
#include "internal/services/model_router_service.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/database/mapper.h"
#include "internal/services/model_router_handler.h"
#include "internal/services/test_database.h"
#include "platform/http/recorder.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
namespace http = platform::http;

// Covers slash handling, lists, classes, quoting and letter case. Cases marked as errors must fail
// as malformed rather than just not match. The last two share one pattern: "test" fits "*" before
// the broken piece is reached, while the slash in "meta/x" forces matching on into it.
TEST(MatchModelPatternTest, Globs) {
  struct Case {
    const char* pattern;
    const char* model;
    bool match;
    bool error = false;
  };
  const Case cases[] = {
      {"*", "gpt-4o", true},
      {"*", "", true},
      {"*", "meta/llama-3", false},
      {"llama*", "meta/llama-3", false},
      {"meta/*", "meta/llama-3", true},
      {"*/*", "meta/llama-3", true},
      {"gpt-4*, claude-*", "claude-3", true},
      {"gpt-4*, claude-*", "gpt-4o", true},
      {"gpt-4*,  ,claude-*", "mistral", false},
      {"gpt-?", "gpt-4", true},
      {"gpt-?", "gpt-40", false},
      {"gpt-[0-9]o", "gpt-4o", true},
      {"gpt-[^0-9]", "gpt-x", true},
      {"gpt-[^0-9]", "gpt-4", false},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"GPT*", "gpt-4", false},
      {"gpt-[", "test", false, true},
      {"x[a-", "test", false, true},
      {"abc\\", "test", false, true},
      {"*, gpt-[", "test", true},
      {"*, gpt-[", "meta/x", false, true},
  };
  for (const Case& c : cases) {
    auto got = MatchModelPattern(c.pattern, c.model);
    if (c.error) {
      EXPECT_FALSE(got) << c.pattern << " ~ " << c.model;
      // Skips the value checks, as a failed result holds no bool to compare.
      continue;
    }
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().message();
    EXPECT_EQ(*got, c.match) << c.pattern << " ~ " << c.model;
  }
}

// Shared setup for tests that need rows. The helpers return the new row's id, which the next level
// takes as its parent: router, then pool, then vendor, then mapping.
class ModelRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, which keeps the databases of different tests apart.
    tdb_ = testing::OpenTestDatabase(
        "sqlite", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(tdb_->db);
    service_ = NewModelRouterService(tdb_->db);
  }
  uint64_t Router(const std::string& slug, bool active = true, const std::string& ns = "") {
    db::ModelRouter r;
    r.name = slug;
    r.slug = slug;
    r.is_active = active;
    r.namespace_ = ns;
    db::InsertOptions o;
    // Listed so that an explicit false is written as given; the inactive router case depends on
    // it.
    o.keep_zero = {"is_active"};
    EXPECT_TRUE(db::Insert(*tdb_->db, r, o));
    return r.id;
  }
  uint64_t Pool(uint64_t router, const std::string& pattern, const std::string& algo,
                int64_t priority, const std::string& name = "pool") {
    db::ModelPool p;
    p.router_id = router;
    p.name = name;
    p.model_pattern = pattern;
    p.selection_algorithm = algo;
    p.priority = priority;
    EXPECT_TRUE(db::Insert(*tdb_->db, p));
    return p.id;
  }
  uint64_t Vendor(uint64_t pool, const std::string& slug, int64_t weight, bool active = true) {
    db::LLM llm;
    // The running number keeps LLM names and slugs distinct when two vendors use the same slug.
    // The vendor row keeps the plain slug, and that is what the tests compare.
    llm.name = slug + std::to_string(++llms_);
    llm.slug = slug + std::to_string(llms_);
    EXPECT_TRUE(db::Insert(*tdb_->db, llm));
    db::PoolVendor v;
    v.pool_id = pool;
    v.llm_id = llm.id;
    v.llm_slug = slug;
    v.weight = weight;
    v.is_active = active;
    db::InsertOptions o;
    // Weight is listed too, because one case needs a stored weight of 0.
    o.keep_zero = {"is_active", "weight"};
    EXPECT_TRUE(db::Insert(*tdb_->db, v, o));
    return v.id;
  }
  void Mapping(uint64_t vendor, const std::string& from, const std::string& to) {
    db::ModelMapping m;
    m.vendor_id = vendor;
    m.source_model = from;
    m.target_model = to;
    EXPECT_TRUE(db::Insert(*tdb_->db, m));
  }
  // Selects n times and tallies the vendors by slug. A failed selection is reported and left out,
  // so the counts can add up to less than n.
  std::map<std::string, int> Count(const std::string& router, const std::string& model, int n) {
    std::map<std::string, int> seen;
    for (int i = 0; i < n; ++i) {
      auto s = service_->SelectVendor(router, model);
      EXPECT_TRUE(s) << s.error().message();
      if (s) ++seen[s->vendor->llm_slug];
    }
    return seen;
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<ModelRouterService> service_;
  int llms_ = 0;
};

// Four routers, each with one catch-all pool, separate the selection rules: plain rotation,
// weighted draws, weights of zero and below, and an algorithm name in the wrong case.
TEST_F(ModelRouterTest, RotationAndWeights) {
  uint64_t r = Router("rr");
  uint64_t p = Pool(r, "*", "round_robin", 0);
  Vendor(p, "a", 1);
  // Sits between active vendors, so the expected a, b, c order also shows that inactive ones take
  // no turn.
  Vendor(p, "off", 1, false);
  Vendor(p, "b", 1);
  Vendor(p, "c", 1);
  uint64_t w = Router("weighted");
  uint64_t wp = Pool(w, "*", "weighted", 0);
  Vendor(wp, "heavy", 3);
  Vendor(wp, "light", 1);
  uint64_t z = Router("zero");
  uint64_t zp = Pool(z, "*", "weighted", 0);
  Vendor(zp, "zero", 0);
  Vendor(zp, "negative", -5);
  uint64_t cap = Router("capital");
  uint64_t cp = Pool(cap, "*", "Weighted", 0);
  Vendor(cp, "x", 100);
  Vendor(cp, "y", 1);
  ASSERT_TRUE(service_->LoadRouters(""));
  EXPECT_EQ(service_->GetRouterCount(), 4u);

  std::vector<std::string> order;
  // Seven picks over three vendors go round twice and start a third time.
  for (int i = 0; i < 7; ++i) order.push_back(service_->SelectVendor("rr", "m")->vendor->llm_slug);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "a", "b", "c", "a"}));
  // A reload compiles new pools with counters at zero. After seven picks the old counter would
  // have given "b", so getting "a" proves the restart.
  ASSERT_TRUE(service_->LoadRouters(""));
  EXPECT_EQ(service_->SelectVendor("rr", "m")->vendor->llm_slug, "a");

  // Weights 3 and 1 give about 3000 of 4000 draws to the heavy vendor. The limits of 2800 and 3200
  // lie some seven standard deviations away, so a chance failure is very unlikely.
  constexpr int kDraws = 4000;
  auto weighted = Count("weighted", "m", kDraws);
  EXPECT_GT(weighted["heavy"], kDraws * 70 / 100);
  EXPECT_LT(weighted["heavy"], kDraws * 80 / 100);
  // Weights 0 and -5 both count as 1, so each vendor expects about 2000 draws, well above the
  // limit of 1600.
  auto zero = Count("zero", "m", kDraws);
  EXPECT_GT(zero["zero"], kDraws * 40 / 100);
  EXPECT_GT(zero["negative"], kDraws * 40 / 100);
  // Anything but exactly "weighted" rotates.
  auto rotated = Count("capital", "m", 10);
  // Ten turns between two vendors split evenly; weights of 100 and 1 would have favoured "x"
  // heavily.
  EXPECT_EQ(rotated["x"], 5);
  EXPECT_EQ(rotated["y"], 5);
}

// One router with three pools checks priority, mappings and a pool without active vendors, while
// the other routers check what a load leaves out.
TEST_F(ModelRouterTest, PoolsByPriorityMappingsAndLoadRules) {
  uint64_t r = Router("main");
  // Inserted before the high pool and also matches "gpt-4o", so picking "high" later shows that
  // priority decides, not insertion order.
  uint64_t low = Pool(r, "gpt-*", "round_robin", 1, "low");
  Vendor(low, "fallback", 1);
  uint64_t high = Pool(r, "gpt-4*", "round_robin", 10, "high");
  uint64_t v = Vendor(high, "primary", 1);
  Mapping(v, "gpt-4o", "gpt-4o-2024");
  // A second mapping for the same source model; the first one has to win.
  Mapping(v, "gpt-4o", "ignored");
  uint64_t empty = Pool(r, "claude-*", "round_robin", 5, "empty");
  Vendor(empty, "off", 1, false);
  Router("inactive", false);
  Router("other-ns", true, "team-b");
  uint64_t bad = Router("bad");
  // A malformed pattern keeps its whole router out of the table without failing the load.
  Pool(bad, "gpt-[", "round_robin", 0);
  // Loads for "team-a": "main" has no namespace and is included, while the router of "team-b" is
  // not.
  ASSERT_TRUE(service_->LoadRouters("team-a"));
  EXPECT_TRUE(service_->RouterExists("main"));
  EXPECT_FALSE(service_->RouterExists("inactive"));
  EXPECT_FALSE(service_->RouterExists("other-ns"));
  EXPECT_FALSE(service_->RouterExists("bad"));

  auto s = service_->SelectVendor("main", "gpt-4o");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pool->name, "high");
  EXPECT_EQ(s->target_model, "gpt-4o-2024");
  EXPECT_EQ(service_->SelectVendor("main", "gpt-3.5")->pool->name, "low");
  // The claude pool matches but its one vendor is off, which gives a different error from "llama",
  // where no pattern fits.
  EXPECT_EQ(service_->SelectVendor("main", "claude-3").error().message(), kErrNoActiveVendors);
  EXPECT_EQ(service_->SelectVendor("main", "llama").error().message(), kErrNoMatchingPool);
  EXPECT_EQ(service_->SelectVendor("nope", "x").error().message(), kErrRouterNotFound);
}

// Global because the store takes a plain function pointer as its clock, and that cannot capture a
// local variable.
platform::time::Time fake_now;
platform::time::Time FakeNow() { return fake_now; }

// Moves the clock by hand to show that ids keep decisions of one second apart, that each is handed
// out once, and that expiry touches only its own entry.
TEST(RouterMetadataStoreTest, DecisionsByIdAndBySecond) {
  RouterMetadataStore store;
  fake_now = platform::time::FromUnixSeconds(1'000'000);
  store.SetClockForTesting(&FakeNow);
  std::string a = store.NewDecisionId();
  std::string b = store.NewDecisionId();
  ASSERT_NE(a, b);
  store.StoreDecision(a, 100, RouterMetadata{"r", "p", "m", "t", "round_robin", "a", 1});
  // Same second as the decision before, so the alias for 100 now points to b.
  store.StoreDecision(b, 100, RouterMetadata{"r", "p", "m", "t", "round_robin", "b", 1});
  // Two decisions of one second both survive under their ids.
  EXPECT_EQ(store.TakeDecision(a, 0)->SelectedLLM, "a");
  // The first take removed it. The 0 passed as the second plays no part when an id is given.
  EXPECT_FALSE(store.TakeDecision(a, 0));
  // Without an id, the newest decision of the second is found, once.
  EXPECT_EQ(store.TakeDecision("", 100)->SelectedLLM, "b");
  // Taking b by its second removed the alias as well.
  EXPECT_FALSE(store.TakeDecision("", 100));
  EXPECT_FALSE(store.TakeDecision("", 101));

  store.StoreDecision("old", 200, RouterMetadata{.SelectedLLM = "old"});
  // At 59 s "old" is still kept, and "new" takes over the alias for second 200. Two seconds later
  // "old" is 61 s old and expired, while "new" is only 2 s old.
  fake_now += std::chrono::seconds(59);
  store.StoreDecision("new", 200, RouterMetadata{.SelectedLLM = "new"});
  fake_now += std::chrono::seconds(2);
  // The old entry's expiry does not take the newer one with it.
  EXPECT_FALSE(store.TakeDecision("old", 0));
  EXPECT_EQ(store.TakeDecision("", 200)->SelectedLLM, "new");
  fake_now += std::chrono::seconds(61);
  store.StoreDecision("late", 300, RouterMetadata{});
  // Exactly 60 s after storing, which tests the edge: the limit itself already counts as expired.
  fake_now += std::chrono::seconds(60);
  EXPECT_FALSE(store.TakeDecision("late", 0));
}

// Sends requests through a real engine with both routes mounted. First come the error answers,
// then one rewritten request with its stored decision, and last a request that needs no model
// change.
TEST_F(ModelRouterTest, HandlerAnswersAndRewrites) {
  uint64_t r = Router("main");
  uint64_t p = Pool(r, "gpt-*", "round_robin", 0, "gpts");
  uint64_t v = Vendor(p, "openai-prod", 2);
  Mapping(v, "gpt-4o", "gpt-4o-2024");
  ASSERT_TRUE(service_->LoadRouters(""));

  http::Request handed;
  // Stands in for the proxy: copies the request it is handed, so the test can inspect what the
  // router produced, and answers 200.
  auto chat = [&handed](http::Request& req,
                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    handed = req;
    w.WriteHeader(200);
    co_return;
  };
  // Has to stay alive until the last request, since the mounted routes refer to this object.
  auto handler = NewModelRouterHandler(service_, chat);
  auto engine = std::make_shared<http::Engine>();
  ASSERT_TRUE(handler->Register(*engine));
  http::Handler serve = http::Engine::AsHandler(engine);

  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* answer;
  };
  // A null answer means only the start of the message is checked. The unknown router with body
  // "[]" expects 400, not 404, so a bad body is reported before the router is looked up. The body
  // "null" counts as valid with an empty model name, and "<" and ">" come back as JSON escapes.
  const Case cases[] = {
      {"/router/nope/v1/chat/completions", R"({"model":"gpt-4o"})", 404,
       R"({"error":{"code":404,"message":"Router not found","type":"model_router_error"}})"},
      {"/router/nope/v1/chat/completions", "[]", 400, nullptr},
      {"/router/main/v1/chat/completions", "", 400, nullptr},
      {"/router/main/v1/chat/completions", R"({"model":"<llama>"})", 400,
       R"({"error":{"code":400,"message":"No pool matches model: \u003cllama\u003e","type":"model_router_error"}})"},
      {"/router/main/v1/chat/completions", R"({"model":5})", 400, nullptr},
      {"/router/main/v1/completions", "null", 400,
       R"({"error":{"code":400,"message":"No pool matches model: ","type":"model_router_error"}})"},
  };
  for (const Case& c : cases) {
    http::Request req = http::NewRequest("POST", c.target, c.body);
    auto rec = http::ServeRecorded(serve, req);
    EXPECT_EQ(rec.code, c.status) << c.target << " " << c.body;
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
    if (c.answer) {
      // The JSON answer ends with a line feed, which the table leaves out.
      EXPECT_EQ(rec.body, std::string(c.answer) + "\n");
    } else {
      EXPECT_TRUE(rec.body.starts_with(R"({"error":{"code":400,"message":"Invalid request body: )"))
          << rec.body;
    }
  }

  http::Request req = http::NewRequest("POST", "/router/main/v1/chat/completions?x=1",
                                       R"({"model":"gpt-4o","stream":true})");
  // A value sent by the client must be replaced by the router's own id, as checked below.
  req.headers.Set(kRouterDecisionHeader, "forged");
  auto rec = http::ServeRecorded(serve, req);
  EXPECT_EQ(rec.code, 200);
  EXPECT_EQ(handed.path, "/ai/openai-prod/v1/chat/completions");
  EXPECT_EQ(handed.raw_query, "x=1");
  // Only the model value changes; the other field keeps its place and value.
  EXPECT_EQ(handed.body, R"({"model":"gpt-4o-2024","stream":true})");
  // The mapped name is five bytes longer than "gpt-4o", so the client's original length would no
  // longer fit.
  EXPECT_EQ(handed.headers.Get("Content-Length"), std::to_string(handed.body.size()));
  std::string id(handed.headers.Get(kRouterDecisionHeader));
  ASSERT_NE(id, "forged");
  // Looks in the process-wide store under the id from the header; the second is irrelevant here.
  auto decision = GetRouterMetadataStore().TakeDecision(id, 0);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->RouterSlug, "main");
  EXPECT_EQ(decision->PoolName, "gpts");
  EXPECT_EQ(decision->SourceModel, "gpt-4o");
  EXPECT_EQ(decision->TargetModel, "gpt-4o-2024");
  // The weight comes from the vendor row, even though this pool rotates and does not use it for
  // selection.
  EXPECT_EQ(decision->SelectedWeight, 2);

  // A model without mapping leaves the client's bytes as they were.
  http::Request plain =
      http::NewRequest("POST", "/router/main/v1/completions", R"({ "model" : "gpt-3" })");
  http::ServeRecorded(serve, plain);
  EXPECT_EQ(handed.body, R"({ "model" : "gpt-3" })");
  // The second route keeps its own ending, so a plain completion request is not turned into a chat
  // one.
  EXPECT_EQ(handed.path, "/ai/openai-prod/v1/completions");
}

}  // namespace
}  // namespace pontrel::internal::services
