// The management API of the real pontrel binary, over loopback HTTP: each
// resource's create, read, paged list, update and delete, the refusals and
// their texts, and the figures computed from rows this test writes into the
// gateway's SQLite file. One gateway process serves the whole suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/repository.h"
#include "internal/services/budget_service.h"
#include "platform/time/time.h"
#include "tests/integration/gateway_process.h"
#include "tests/integration/gateway_rows.h"

namespace pontrel::tests::integration {
namespace {

namespace json = boost::json;
namespace db = internal::database;
namespace ptime = platform::time;

// Looks up one member and falls back to a shared null when v is no object or lacks the key, so
// nested calls such as At(At(a.json, "pagination"), "limit") are fine on any answer. A missing
// member and a null one therefore look the same here; Has tells them apart. The result refers into
// v, so v must outlive it.
const json::value& At(const json::value& v, std::string_view key) {
  static const json::value kNull;
  if (!v.is_object()) return kNull;
  const json::value* m = v.get_object().if_contains(key);
  return m == nullptr ? kNull : *m;
}
// Needed wherever a test claims that a member is absent: At would give null both for an absent
// member and for one sent as null.
bool Has(const json::value& v, std::string_view key) {
  return v.is_object() && v.get_object().contains(key);
}
// Accepts the three number kinds a parsed JSON value can hold and cuts fractions off toward zero.
// Anything else, a missing member included, gives -999, a number no test here expects, so the
// comparison fails instead of passing on a silent 0.
int64_t Int(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  if (v.is_double()) return static_cast<int64_t>(v.get_double());
  return -999;
}
// Whole figures such as 240 may be parsed as integers, so whatever is not a double goes through
// Int. A value that is no number thus comes out as -999 here too.
double Num(const json::value& v) {
  if (v.is_double()) return v.get_double();
  return static_cast<double>(Int(v));
}
// A value that is not a string reads as "". An equality check against real text then fails, but a
// check for an empty string cannot tell an empty member from a missing one.
std::string Str(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }
// Null and the empty array both count 0. Where that difference matters, the tests compare the
// serialized text with "[]" instead.
size_t Size(const json::value& v) { return v.is_array() ? v.get_array().size() : 0; }
// Collects one member of each list item in the order of the answer, so callers can test the order
// itself or sort first when it is not under test. The key is spelled as the resource spells it:
// "ID" for LLMs and apps, "id" for filters. An item without the key adds -999.
std::vector<int64_t> IDs(const json::value& list, std::string_view key) {
  std::vector<int64_t> out;
  if (list.is_array()) {
    for (const json::value& item : list.get_array()) out.push_back(Int(At(item, key)));
  }
  return out;
}

// One counter serves all prefixes, so Unique("f") followed by Unique("req") might give f-7 and
// req-8. Names have to differ because the tests share one gateway and one database, and a second
// LLM with a name in use is refused with 409.
std::string Unique(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(++counter);
}

// The gateway and the database handle are static and live for the whole suite, so rows written by
// one test are visible to the next. Tests therefore work on apps, LLMs and vendors they create
// themselves, or state only lower bounds for figures that cover the whole gateway. A new test
// should keep to that, or its result will depend on which tests ran before it.
class ManagementAPI : public ::testing::Test {
 protected:
  // Runs once, before the first test. A failure is not reported here: an early return or a failed
  // open leaves database_ null, and SetUp turns that into a failure of each test.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    gateway_ = new GatewayProcess();
    if (!gateway_->error().empty()) return;
    // The handle is moved into a heap-allocated shared_ptr, so its lifetime ends where
    // TearDownTestSuite says and not during static destruction at exit.
    if (auto opened = OpenDatabaseOf(*gateway_)) {
      database_ = new std::shared_ptr<platform::sql::Database>(std::move(opened));
    }
  }
  // Undoes the set-up in reverse: this process closes and drops its own database handle first,
  // then the gateway object goes. The null test covers a suite whose gateway did not start or
  // whose database did not open; deleting a null gateway_ would be harmless as well.
  static void TearDownTestSuite() {
    if (database_ != nullptr) {
      (void)db::Close(**database_);
      delete database_;
      database_ = nullptr;
    }
    delete gateway_;
    gateway_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the bodies may use
  // gw() and Repo() without checking. The gateway's error is tested first because it also leaves
  // database_ null, and its text names the real cause.
  void SetUp() override {
    ASSERT_TRUE(gateway_->error().empty()) << gateway_->error();
    ASSERT_NE(database_, nullptr);
  }

  // Dereferences the static pointer, so it may be called only once SetUp has passed.
  static const GatewayProcess& gw() { return *gateway_; }
  // Builds a new repository over the same shared database on each call; callers need not keep one.
  static db::Repository Repo() { return db::NewRepository(*database_); }

  // Registers an LLM over HTTP and returns its ID. The name is pasted into the JSON unescaped, so
  // it must hold no quotes or backslashes. The check is EXPECT because ASSERT cannot be used in a
  // function that returns a value; after a failed creation the caller gets -999 cast to unsigned,
  // an ID that matches no row.
  static uint64_t NewLLM(const std::string& name, const std::string& vendor = "openai") {
    const Answer a = gw().Call(
        "POST", "/api/v1/llms",
        R"({"name":")" + name + R"(","vendor":")" + vendor +
            R"(","api_key":"sk-test","endpoint":"http://127.0.0.1:1","default_model":"gpt-4o"})");
    EXPECT_EQ(a.status, 201) << a.body;
    return static_cast<uint64_t>(Int(At(a.Data(), "ID")));
  }
  // The text in extra goes in just before the closing brace, so it has to begin with a comma, as
  // in ,"budget_reset_day":5. As in NewLLM, a failed creation is recorded but does not stop the
  // calling test.
  static uint64_t NewApp(const std::string& name, const std::string& extra = {}) {
    const Answer a =
        gw().Call("POST", "/api/v1/apps",
                  R"({"name":")" + name + R"(","owner_email":"ops@example.com")" + extra + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return static_cast<uint64_t>(Int(At(a.Data(), "ID")));
  }
  // The scopes argument is raw JSON, either null or an array such as ["read"]. The returned string
  // is the token's value, which tests must keep, since reads and lists do not show it again. After
  // a failure it is "".
  static std::string NewToken(uint64_t app_id, const std::string& scopes = "null") {
    const Answer a = gw().Call(
        "POST", "/api/v1/tokens",
        R"({"app_id":)" + std::to_string(app_id) + R"(,"name":"t","scopes":)" + scopes + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return Str(At(a.Data(), "token"));
  }
  // Writes the event straight into the gateway's SQLite file, which lets a test choose the time,
  // cost and status of each request without sending traffic through the gateway. Passing nullopt
  // as llm_id makes an event that belongs to no LLM. A failed insert ends only this helper, not
  // the test that called it; the wrong totals show up there.
  static void AddEvent(uint64_t app_id, std::optional<uint64_t> llm_id, ptime::Time created_at,
                       double cost = 10, int64_t status = 200, std::string request_body = {},
                       std::string response_body = {}) {
    db::AnalyticsEvent event;
    event.request_id = Unique("req");
    event.app_id = app_id;
    event.llm_id = llm_id;
    event.name = "gpt-4o";
    event.vendor = "openai";
    event.endpoint = "/v1/chat/completions";
    event.method = "POST";
    event.status_code = status;
    // Fixed, so token sums follow from the number of events: two events make 60. The 100 ms below
    // likewise fix the average latency at 100.
    event.total_tokens = 30;
    event.cost = cost;
    event.total_time_ms = 100;
    event.request_body = std::move(request_body);
    event.response_body = std::move(response_body);
    // Both time fields get the same moment, so a window or a sort gives the same result whichever
    // of the two it reads.
    event.time_stamp = created_at;
    event.created_at = created_at;
    ASSERT_TRUE(Repo().CreateAnalyticsEvent(event));
  }

  // Owned by the suite from SetUpTestSuite to TearDownTestSuite.
  static GatewayProcess* gateway_;
  // Null until the gateway has started and its database file has been opened; SetUp and
  // TearDownTestSuite both rely on that.
  static std::shared_ptr<platform::sql::Database>* database_;
};

GatewayProcess* ManagementAPI::gateway_ = nullptr;
std::shared_ptr<platform::sql::Database>* ManagementAPI::database_ = nullptr;

// The guard in front of every resource route.
TEST_F(ManagementAPI, ResourceRoutesNeedAnAdminToken) {
  // A token of app 1, the admin app, that has only the read scope. The caller is known but lacks
  // the right, which separates the 403 below from the 401 of a caller without a token.
  const std::string reader = NewToken(1, R"(["read"])");
  for (const char* path : {"/api/v1/llms", "/api/v1/apps", "/api/v1/tokens", "/api/v1/budgets",
                           "/api/v1/pricing", "/api/v1/filters", "/api/v1/analytics/events"}) {
    SCOPED_TRACE(path);
    // The last argument replaces the token that Call otherwise sends. With an empty one the
    // request counts as unauthenticated.
    const Answer none = gw().Call("GET", path, {}, "");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.Error(), "Unauthorized");
    const Answer weak = gw().Call("GET", path, {}, reader);
    EXPECT_EQ(weak.status, 403);
    EXPECT_EQ(weak.Message(), "Insufficient permissions");
  }
}

TEST_F(ManagementAPI, LLMLifecycle) {
  const std::string name = Unique("Lifecycle LLM");
  // Two members of this body are meant to have no effect: is_active false is overruled, and
  // unknown_member is ignored rather than refused.
  const Answer created = gw().Call(
      "POST", "/api/v1/llms",
      R"({"name":")" + name +
          R"(","vendor":"openai","api_key":"sk-secret-1","default_model":"gpt-4o","is_active":false,)"
          R"("metadata":{"team":"a"},"allowed_models":["gpt-4o"],"unknown_member":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Message(), "LLM created successfully");
  // A reference into created, so created has to stay alive as long as llm is used.
  const json::value& llm = created.Data();
  const std::string id = std::to_string(Int(At(llm, "ID")));
  EXPECT_TRUE(At(llm, "is_active").as_bool()) << "a new LLM is stored active";
  // This and the next two values were not in the request; they are the defaults filled in at
  // creation.
  EXPECT_EQ(Int(At(llm, "max_tokens")), 4096);
  EXPECT_EQ(Int(At(llm, "timeout_seconds")), 30);
  EXPECT_EQ(Int(At(llm, "retry_count")), 3);
  // The creation answer leaves the linked lists null, while the read below returns them as arrays.
  EXPECT_TRUE(At(llm, "Apps").is_null());
  // Searches the raw body and not one member, so the key would be found under whatever name it
  // leaked.
  EXPECT_EQ(created.body.find("sk-secret-1"), std::string::npos)
      << "the key travels encrypted only";
  EXPECT_FALSE(Str(At(llm, "api_key_encrypted")).empty());

  const Answer read = gw().Call("GET", "/api/v1/llms/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Str(At(read.Data(), "name")), name);
  EXPECT_TRUE(At(read.Data(), "Apps").is_array());
  EXPECT_TRUE(At(read.Data(), "Filters").is_array());
  // Reads carry data only; a message comes with creating, updating and deleting.
  EXPECT_FALSE(Has(read.json, "message"));

  // {} changes nothing; null leaves a member alone; vendor cannot change.
  const Answer same = gw().Call("PUT", "/api/v1/llms/" + id, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(Str(At(same.Data(), "name")), name);
  // Four rules in one request: a null name is skipped, max_tokens is replaced, the vendor is
  // ignored without an error, and the empty array is a real value that replaces ["gpt-4o"], unlike
  // null.
  const Answer changed =
      gw().Call("PUT", "/api/v1/llms/" + id,
                R"({"name":null,"max_tokens":100,"vendor":"anthropic","allowed_models":[]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.Message(), "LLM updated successfully");
  EXPECT_EQ(Str(At(changed.Data(), "name")), name);
  EXPECT_EQ(Int(At(changed.Data(), "max_tokens")), 100);
  EXPECT_EQ(Str(At(changed.Data(), "vendor")), "openai");
  EXPECT_EQ(json::serialize(At(changed.Data(), "allowed_models")), "[]");

  const Answer deleted = gw().Call("DELETE", "/api/v1/llms/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.Message(), "LLM deleted successfully");
  EXPECT_FALSE(Has(deleted.json, "data"));
  EXPECT_EQ(gw().Call("GET", "/api/v1/llms/" + id).status, 404);
  // Deleting what is not there is no error.
  EXPECT_EQ(gw().Call("DELETE", "/api/v1/llms/4000000000").status, 200);
}

TEST_F(ManagementAPI, LLMRefusals) {
  // This LLM stays alive, so its name is caught by the name test and answered with 409. The
  // deleted one below gets past that test and fails at the insert with 500.
  const std::string taken = Unique("Taken Name");
  NewLLM(taken);
  // A deleted LLM keeps its slug in the unique index: the name test passes,
  // the insert does not.
  const std::string gone = Unique("Gone Name");
  ASSERT_EQ(gw().Call("DELETE", "/api/v1/llms/" + std::to_string(NewLLM(gone))).status, 200);
  // One refused request per row. The error is compared whole but the message only as a substring,
  // so a row with an empty message checks no more than status and error.
  struct Case {
    std::string name, method, path, body;
    long status;
    std::string error, message;  // message: a piece of it
  };
  // Messages about a broken field rule use names like DefaultModel, while a value of the wrong
  // type is reported under its JSON name, max_tokens. The IDs sit on both sides of the 32-bit
  // limit: 4294967296 is 2^32 and fails to parse with 400, whereas 4000000000 still fits, reaches
  // the lookup and gives 404.
  const Case cases[] = {
      {"name taken", "POST", "/api/v1/llms",
       R"({"name":")" + taken + R"(","vendor":"openai","api_key":"k","default_model":"m"})", 409,
       "Conflict", "LLM with this name already exists"},
      {"slug of a deleted LLM", "POST", "/api/v1/llms",
       R"({"name":")" + gone + R"(","vendor":"openai","api_key":"k","default_model":"m"})", 500,
       "Failed to create LLM", "failed to create LLM: "},
      {"no default model", "POST", "/api/v1/llms",
       R"({"name":"x1","vendor":"openai","api_key":"k"})", 400, "Invalid request format",
       "DefaultModel"},
      {"no name", "POST", "/api/v1/llms", R"({"vendor":"openai","default_model":"m"})", 400,
       "Invalid request format", "'required'"},
      {"wrong type", "POST", "/api/v1/llms",
       R"({"name":"x2","vendor":"openai","default_model":"m","max_tokens":"many"})", 400,
       "Invalid request format", "max_tokens"},
      {"not JSON", "POST", "/api/v1/llms", "name=x", 400, "Invalid request format", ""},
      {"empty body", "POST", "/api/v1/llms", "", 400, "Invalid request format", ""},
      {"vendor the switch does not serve", "POST", "/api/v1/llms",
       R"({"name":"x3","vendor":"nosuchvendor","default_model":"m"})", 500, "Failed to create LLM",
       "unsupported vendor: nosuchvendor"},
      {"openai without key", "POST", "/api/v1/llms",
       R"({"name":"x4","vendor":"openai","default_model":"m"})", 500, "Failed to create LLM",
       "API key is required for OpenAI"},
      {"id not a number", "GET", "/api/v1/llms/abc", "", 400, "Invalid LLM ID",
       "ID must be a valid number"},
      {"negative id", "GET", "/api/v1/llms/-1", "", 400, "Invalid LLM ID",
       "ID must be a valid number"},
      {"id past 32 bits", "GET", "/api/v1/llms/4294967296", "", 400, "Invalid LLM ID", ""},
      {"id 0 reaches the service", "GET", "/api/v1/llms/0", "", 404, "LLM not found",
       "LLM not found: 0"},
      {"unknown id", "GET", "/api/v1/llms/4000000000", "", 404, "LLM not found", "not found"},
      {"update unknown id", "PUT", "/api/v1/llms/4000000000", "{}", 404, "LLM not found",
       "not found"},
      {"update with a bad body", "PUT", "/api/v1/llms/1", R"({"max_tokens":1.5})", 400,
       "Invalid request format", "max_tokens"},
      {"delete bad id", "DELETE", "/api/v1/llms/x", "", 400, "Invalid LLM ID", ""},
      {"stats of unknown id", "GET", "/api/v1/llms/4000000000/stats", "", 404, "LLM not found", ""},
      {"stats bad id", "GET", "/api/v1/llms/1.5/stats", "", 400, "Invalid LLM ID", ""},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure message, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    const Answer a = gw().Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Error(), c.error) << a.body;
    // Searching for an empty string succeeds at position 0, so rows without an expected message
    // pass this line.
    EXPECT_NE(a.Message().find(c.message), std::string::npos) << a.body;
  }
}

TEST_F(ManagementAPI, LLMListPagingAndFilters) {
  // Ollama LLMs are registered by this test only.
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    const Answer a = gw().Call(
        "POST", "/api/v1/llms",
        R"({"name":")" + Unique("Paged") +
            R"(","vendor":"ollama","endpoint":"http://127.0.0.1:1","default_model":"llama3"})");
    ASSERT_EQ(a.status, 201) << a.body;
    ids.push_back(static_cast<uint64_t>(Int(At(a.Data(), "ID"))));
  }
  // An LLM is stored active whatever the creation request says, so an inactive one takes a second
  // call.
  ASSERT_EQ(
      gw().Call("PUT", "/api/v1/llms/" + std::to_string(ids[2]), R"({"is_active":false})").status,
      200);

  // Without an active parameter the list holds active LLMs only: two of the three remain, and one
  // per page makes two pages.
  const Answer page1 = gw().Call("GET", "/api/v1/llms?vendor=ollama&limit=1");
  ASSERT_EQ(page1.status, 200) << page1.body;
  EXPECT_EQ(Size(page1.Data()), 1u);
  EXPECT_EQ(json::serialize(At(page1.json, "pagination")),
            R"({"limit":1,"page":1,"total":2,"total_pages":2})");
  const Answer page2 = gw().Call("GET", "/api/v1/llms?vendor=ollama&limit=1&page=2");
  EXPECT_EQ(Size(page2.Data()), 1u);
  // The two pages must hold different rows; which of them comes first is left open.
  EXPECT_NE(IDs(page1.Data(), "ID"), IDs(page2.Data(), "ID"));
  EXPECT_TRUE(At(page2.Data().as_array()[0], "Apps").is_array()) << "list rows carry their apps";

  // The want list has to be in ascending order, because the IDs received are sorted before the
  // comparison. The limit is the one the gateway reports, not the one in the query.
  struct Case {
    std::string query;
    std::vector<int64_t> want;
    int64_t limit;
  };
  // A limit outside 1 to 100 is not clamped but replaced by the default, so 101 gives 20 and not
  // 100; a page of -2 or x becomes 1. For active, False, True and 1 all select the inactive LLMs,
  // so only a query without the parameter gives the active ones here. The vendor is matched with
  // its case, and Ollama finds nothing.
  const Case cases[] = {
      {"vendor=ollama", {int64_t(ids[0]), int64_t(ids[1])}, 20},
      {"vendor=ollama&limit=101", {int64_t(ids[0]), int64_t(ids[1])}, 20},
      {"vendor=ollama&limit=0&page=-2", {int64_t(ids[0]), int64_t(ids[1])}, 20},
      {"vendor=ollama&limit=x&page=x", {int64_t(ids[0]), int64_t(ids[1])}, 20},
      {"vendor=ollama&limit=100", {int64_t(ids[0]), int64_t(ids[1])}, 100},
      {"vendor=ollama&active=false", {int64_t(ids[2])}, 20},
      {"vendor=ollama&active=True", {int64_t(ids[2])}, 20},
      {"vendor=ollama&active=1", {int64_t(ids[2])}, 20},
      {"vendor=Ollama", {}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = gw().Call("GET", "/api/v1/llms?" + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<int64_t> got = IDs(a.Data(), "ID");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Int(At(At(a.json, "pagination"), "limit")), c.limit);
    EXPECT_EQ(Int(At(At(a.json, "pagination"), "page")), 1);
    // Pages are rounded up: two rows at 20 per page make 1. With no rows there are 0 pages, though
    // the page reported is still 1.
    EXPECT_EQ(Int(At(At(a.json, "pagination"), "total_pages")), c.want.empty() ? 0 : 1);
  }
}

TEST_F(ManagementAPI, LLMStatsSumTheLLMsEvents) {
  const uint64_t llm = NewLLM(Unique("Stats LLM"));
  // An LLM without events has zero figures, not a 404 and not nulls.
  const Answer empty = gw().Call("GET", "/api/v1/llms/" + std::to_string(llm) + "/stats");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(json::serialize(empty.Data()),
            R"({"request_count":0,"total_tokens":0,"total_cost":0})");
  const ptime::Time now = ptime::Now();
  // The two events add up to 12.5 + 7.5 = 20 in cost and 2 * 30 = 60 tokens. The third belongs to
  // no LLM; if it were counted, the answer would show 3 requests, 90 tokens and a cost of 120.
  AddEvent(1, llm, now, 12.5);
  AddEvent(1, llm, now, 7.5);
  AddEvent(1, std::nullopt, now, 100);
  const Answer stats = gw().Call("GET", "/api/v1/llms/" + std::to_string(llm) + "/stats");
  EXPECT_EQ(json::serialize(stats.Data()),
            R"({"request_count":2,"total_tokens":60,"total_cost":20})");
}

TEST_F(ManagementAPI, AppLifecycleAndLLMSet) {
  // The first LLM created gets the lower ID, which the sorted comparison further down depends on.
  const uint64_t llm_a = NewLLM(Unique("App LLM"));
  const uint64_t llm_b = NewLLM(Unique("App LLM"));
  // A budget_reset_day of 0 is accepted here and stored as 1; the budget route, by contrast,
  // refuses days out of range such as 29 or -1.
  const Answer created = gw().Call(
      "POST", "/api/v1/apps",
      R"({"name":"shop","owner_email":"ops@example.com","budget_reset_day":0,"allowed_ips":["10.0.0.1"],)"
      R"("llm_ids":[)" +
          std::to_string(llm_a) + "]}");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Message(), "App created successfully");
  const std::string id = std::to_string(Int(At(created.Data(), "ID")));
  EXPECT_EQ(Int(At(created.Data(), "budget_reset_day")), 1);
  EXPECT_TRUE(At(created.Data(), "is_active").as_bool());
  EXPECT_TRUE(At(created.Data(), "LLMs").is_null()) << "the create answer loads no links";
  EXPECT_EQ(json::serialize(At(created.Data(), "allowed_ips")), R"(["10.0.0.1"])");

  // The token's value is in its creation answer only; the app shows the
  // token without it.
  const std::string token = NewToken(std::stoull(id), R"(["chat"])");
  const Answer read = gw().Call("GET", "/api/v1/apps/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  // Shows that the llm_ids of the creation request were linked, although the creation answer
  // itself had null there.
  EXPECT_EQ(IDs(At(read.Data(), "LLMs"), "ID"), std::vector<int64_t>{int64_t(llm_a)});
  ASSERT_EQ(Size(At(read.Data(), "Tokens")), 1u);
  // Tokens nested in an app use capitalised members, Name and Scopes, while the token routes
  // answer with name and scopes.
  const json::value& listed = At(read.Data(), "Tokens").as_array()[0];
  EXPECT_EQ(Str(At(listed, "Name")), "t");
  EXPECT_EQ(json::serialize(At(listed, "Scopes")), R"(["chat"])");
  // Checked with Has because the member must be absent, not merely null. The next line then
  // searches the whole body for the value.
  EXPECT_FALSE(Has(listed, "Token"));
  EXPECT_EQ(read.body.find(token), std::string::npos);

  // No field rule on update: a malformed address is stored.
  const Answer updated = gw().Call("PUT", "/api/v1/apps/" + id,
                                   R"({"owner_email":"not-an-address","description":null})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.Message(), "App updated successfully");
  EXPECT_EQ(Str(At(updated.Data(), "owner_email")), "not-an-address");
  EXPECT_FALSE(Has(At(updated.Data(), "Tokens").as_array()[0], "Token"));

  const std::string set = "/api/v1/apps/" + id + "/llms";
  // The request states the complete new set, not an addition: llm_a, already linked, is listed
  // again so that it stays.
  const Answer replaced = gw().Call(
      "PUT", set, R"({"llm_ids":[)" + std::to_string(llm_b) + "," + std::to_string(llm_a) + "]}");
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.Message(), "App LLMs updated successfully");
  std::vector<int64_t> linked = IDs(gw().Call("GET", set).Data(), "ID");
  // The order of the linked LLMs is not under test here, so it is removed before comparing.
  std::sort(linked.begin(), linked.end());
  EXPECT_EQ(linked, (std::vector<int64_t>{int64_t(llm_a), int64_t(llm_b)}));
  // A missing or null llm_ids is refused, so that only an explicit empty array clears the links.
  // The filter set of an LLM is laxer: there {} and null clear it as well.
  const Answer missing = gw().Call("PUT", set, "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.Error(), "Invalid request format");
  EXPECT_EQ(gw().Call("PUT", set, R"({"llm_ids":null})").status, 400);
  EXPECT_EQ(gw().Call("PUT", set, R"({"llm_ids":[]})").status, 200);
  EXPECT_EQ(json::serialize(gw().Call("GET", set).Data()), "[]");

  // Deactivated, it moves to the inactive list.
  ASSERT_EQ(gw().Call("PUT", "/api/v1/apps/" + id, R"({"is_active":false})").status, 200);
  // Looks for the name in the raw text, so it depends on the JSON being written without blanks.
  // The high limit keeps the app from falling onto a later page.
  EXPECT_NE(gw().Call("GET", "/api/v1/apps?active=false&limit=100").body.find("\"name\":\"shop\""),
            std::string::npos);

  const Answer deleted = gw().Call("DELETE", "/api/v1/apps/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.Message(), "App deleted successfully");
  EXPECT_EQ(gw().Call("GET", "/api/v1/apps/" + id).status, 404);
  EXPECT_EQ(gw().Call("DELETE", "/api/v1/apps/4000000000").status, 200);
}

TEST_F(ManagementAPI, AppRefusals) {
  // Works like the table in LLMRefusals: whole error, partial message, and an empty message
  // accepts any text.
  struct Case {
    std::string name, method, path, body;
    long status;
    std::string error, message;
  };
  // The e-mail rule applies at creation only; AppLifecycleAndLLMSet stores a malformed address
  // through an update. An ID must be a number to its last character, so 1x is refused and not read
  // as 1.
  const Case cases[] = {
      {"malformed e-mail", "POST", "/api/v1/apps",
       R"({"name":"a","owner_email":"ops.example.com"})", 400, "Invalid request format", "'email'"},
      {"no name", "POST", "/api/v1/apps", R"({"owner_email":"ops@example.com"})", 400,
       "Invalid request format", "Name"},
      {"llm ids not numbers", "POST", "/api/v1/apps",
       R"({"name":"a","owner_email":"ops@example.com","llm_ids":["1"]})", 400,
       "Invalid request format", ""},
      {"bad id", "GET", "/api/v1/apps/1x", "", 400, "Invalid app ID", "ID must be a valid number"},
      {"unknown app", "GET", "/api/v1/apps/4000000000", "", 404, "App not found",
       "app not found: 4000000000"},
      {"update unknown app", "PUT", "/api/v1/apps/4000000000", R"({"name":"n"})", 404,
       "App not found", "app not found: "},
      {"llms of unknown app", "GET", "/api/v1/apps/4000000000/llms", "", 404, "App not found",
       "app not found: "},
      {"update with a bad body", "PUT", "/api/v1/apps/1", R"({"is_active":"yes"})", 400,
       "Invalid request format", "is_active"},
      {"llm set with a bad id", "PUT", "/api/v1/apps/-3/llms", R"({"llm_ids":[]})", 400,
       "Invalid app ID", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = gw().Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Error(), c.error) << a.body;
    EXPECT_NE(a.Message().find(c.message), std::string::npos) << a.body;
  }
}

TEST_F(ManagementAPI, AppListPages) {
  for (int i = 0; i < 3; ++i) NewApp(Unique("paged-app"));
  const Answer all = gw().Call("GET", "/api/v1/apps?limit=100");
  ASSERT_EQ(all.status, 200) << all.body;
  // Other tests leave apps behind, so the total is not known in advance. The checks below use a
  // lower bound and figures derived from total itself.
  const int64_t total = Int(At(At(all.json, "pagination"), "total"));
  EXPECT_GE(total, 4);  // the admin app and these three at least
  // Holds while all active apps fit on one page of 100. A suite that leaves more than that behind
  // would make this comparison fail.
  EXPECT_EQ(static_cast<int64_t>(Size(all.Data())), total);
  const Answer page = gw().Call("GET", "/api/v1/apps?limit=2&page=2");
  // The second page is full because total is at least 4.
  EXPECT_EQ(Size(page.Data()), 2u);
  // Rounds up: 4 apps make 2 pages and 7 make 4.
  EXPECT_EQ(Int(At(At(page.json, "pagination"), "total_pages")), (total + 1) / 2);
  EXPECT_TRUE(At(page.Data().as_array()[0], "Credentials").is_array());
}

TEST_F(ManagementAPI, TokenLifecycle) {
  const uint64_t app = NewApp(Unique("token-app"));
  const std::string app_id = std::to_string(app);
  // An expires_in of 0 means no expiry, so expires_at is left out of the answer altogether.
  const Answer created =
      gw().Call("POST", "/api/v1/tokens",
                R"({"app_id":)" + app_id + R"(,"name":"ci","scopes":["admin"],"expires_in":0})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Message(), "Token created successfully");
  const std::string value = Str(At(created.Data(), "token"));
  // A fatal check, because the rest of the test puts the value into URLs and sends it as a token.
  // It consists of 64 lowercase hexadecimal digits.
  ASSERT_EQ(value.size(), 64u);
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(Has(created.Data(), "expires_at"));
  EXPECT_EQ(Int(At(created.Data(), "app_id")), int64_t(app));

  // The lifetime is given in nanoseconds: 60000000000 is 60 seconds. Without scopes in the request
  // the answer has null for them.
  const Answer timed =
      gw().Call("POST", "/api/v1/tokens",
                R"({"app_id":)" + app_id + R"(,"name":"minute","expires_in":60000000000})");
  ASSERT_EQ(timed.status, 201) << timed.body;
  EXPECT_TRUE(At(timed.Data(), "scopes").is_null());
  auto expires = ptime::ParseRFC3339(Str(At(timed.Data(), "expires_at")));
  auto made = ptime::ParseRFC3339(Str(At(timed.Data(), "created_at")));
  ASSERT_TRUE(expires && made) << timed.body;
  // Compares the two times of the answer with each other, so the result does not depend on this
  // process's clock or on how long the call took.
  EXPECT_EQ(*expires - *made, std::chrono::minutes(1));

  // Both tokens of the new app are listed, the later one first, without paging figures and without
  // the value.
  const Answer listed = gw().Call("GET", "/api/v1/tokens?app_id=" + app_id);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_FALSE(Has(listed.json, "pagination"));
  ASSERT_EQ(Size(listed.Data()), 2u);
  EXPECT_EQ(Str(At(listed.Data().as_array()[0], "name")), "minute") << "newest first";
  EXPECT_EQ(listed.body.find(value), std::string::npos);

  const Answer info = gw().Call("GET", "/api/v1/tokens/" + value);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(Str(At(info.Data(), "name")), "ci");
  EXPECT_TRUE(At(info.Data(), "is_active").as_bool());
  // The token has not yet been used to make a call, so the member is absent.
  EXPECT_FALSE(Has(info.Data(), "last_used"));
  EXPECT_EQ(info.body.find(value), std::string::npos);

  // The new admin token opens the API; revoked, it no longer does.
  EXPECT_EQ(gw().Call("GET", "/api/v1/llms", {}, value).status, 200);
  // Revoking twice gives the same answer both times, since revocation only marks the token and its
  // row remains. A value that was never issued gives 404, as TokenRefusalsAndTheCallersApp shows.
  for (int i = 0; i < 2; ++i) {
    const Answer revoked = gw().Call("DELETE", "/api/v1/tokens/" + value);
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(revoked.Message(), "Token revoked successfully");
  }
  EXPECT_EQ(gw().Call("GET", "/api/v1/llms", {}, value).status, 401);
  // A revoked token can still be looked up and shows as inactive.
  const Answer after = gw().Call("GET", "/api/v1/tokens/" + value);
  ASSERT_EQ(after.status, 200);
  EXPECT_FALSE(At(after.Data(), "is_active").as_bool());
  EXPECT_EQ(gw().Call("GET", "/api/v1/apps/" + app_id).body.find(value), std::string::npos);
}

TEST_F(ManagementAPI, TokenRefusalsAndTheCallersApp) {
  // Created active and then switched off, so that the first case below meets an app that exists
  // but may not receive tokens.
  const uint64_t inactive = NewApp(Unique("inactive-app"));
  ASSERT_EQ(
      gw().Call("PUT", "/api/v1/apps/" + std::to_string(inactive), R"({"is_active":false})").status,
      200);
  struct Case {
    std::string name, method, path, body;
    long status;
    std::string error, message;
  };
  // An inactive app and an unknown one get the same 404 and the same text. App 0 fails as a
  // missing field, because the required rule takes zero for absent. The lifetime has to be a whole
  // number; neither text like 720h nor 1.5 is converted.
  const Case cases[] = {
      {"inactive app", "POST", "/api/v1/tokens",
       R"({"app_id":)" + std::to_string(inactive) + R"(,"name":"x"})", 404, "App not found",
       "app not found or inactive"},
      {"unknown app", "POST", "/api/v1/tokens", R"({"app_id":4000000000,"name":"x"})", 404,
       "App not found", "app not found or inactive"},
      {"lifetime as text", "POST", "/api/v1/tokens",
       R"({"app_id":1,"name":"x","expires_in":"720h"})", 400, "Invalid request format",
       "expires_in"},
      {"lifetime with a fraction", "POST", "/api/v1/tokens",
       R"({"app_id":1,"name":"x","expires_in":1.5})", 400, "Invalid request format", "expires_in"},
      {"app 0", "POST", "/api/v1/tokens", R"({"app_id":0,"name":"x"})", 400,
       "Invalid request format", "AppID"},
      {"no name", "POST", "/api/v1/tokens", R"({"app_id":1})", 400, "Invalid request format",
       "Name"},
      {"bad app id", "GET", "/api/v1/tokens?app_id=one", "", 400, "Invalid app ID",
       "app_id must be a valid number"},
      {"unknown value", "GET", "/api/v1/tokens/" + std::string(64, 'a'), "", 404, "Token not found",
       "token not found"},
      {"revoke unknown value", "DELETE", "/api/v1/tokens/nope", "", 404, "Token not found",
       "token not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = gw().Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Error(), c.error) << a.body;
    EXPECT_NE(a.Message().find(c.message), std::string::npos) << a.body;
  }
  // Without app_id: the tokens of the caller's app (the admin app, 1).
  const Answer mine = gw().Call("GET", "/api/v1/tokens");
  ASSERT_EQ(mine.status, 200) << mine.body;
  // Fatal, because the loop below would pass on an empty list without checking anything.
  ASSERT_GE(Size(mine.Data()), 1u);
  for (const json::value& t : mine.Data().as_array()) EXPECT_EQ(Int(At(t, "app_id")), 1);
  // An explicit 0 is not treated like a missing app_id: it asks for the tokens of app 0 and finds
  // none.
  const Answer zero = gw().Call("GET", "/api/v1/tokens?app_id=0");
  EXPECT_EQ(zero.status, 200);
  EXPECT_EQ(json::serialize(zero.Data()), "[]");
}

TEST_F(ManagementAPI, AnalyticsWindows) {
  // A new app keeps the figures below free of events written by other tests, since each query is
  // limited to it.
  const uint64_t app = NewApp(Unique("analytics-app"));
  const std::string llm_name = Unique("Analytics LLM");
  const uint64_t llm = NewLLM(llm_name);
  const ptime::Time day = ptime::FromUTC(2024, 1, 1);
  // One event each half hour from 00:00 to 23:30. The 24 even ones belong to the LLM and the 24
  // odd ones to none; the first 40 succeed and the last 8 have status 500.
  for (int i = 0; i < 48; ++i) {
    AddEvent(app, i % 2 == 0 ? std::optional<uint64_t>(llm) : std::nullopt,
             day + std::chrono::minutes(30 * i), 5, i < 40 ? 200 : 500);
  }
  const std::string q = "app_id=" + std::to_string(app);
  const std::string window = "&start_time=2024-01-01T00:00:00Z&end_time=2024-01-02T00:00:00Z";

  const Answer summary = gw().Call("GET", "/api/v1/analytics/summary?" + q + window);
  ASSERT_EQ(summary.status, 200) << summary.body;
  const json::value& s = summary.Data();
  EXPECT_EQ(Int(At(s, "TotalRequests")), 48);
  EXPECT_EQ(Int(At(s, "SuccessfulRequests")), 40);
  EXPECT_EQ(Int(At(s, "FailedRequests")), 8);
  // 48 requests over a window of 24 hours.
  EXPECT_EQ(Num(At(s, "RequestsPerHour")), 2);
  // 48 events at a cost of 5 each.
  EXPECT_EQ(Num(At(s, "TotalCost")), 240);
  EXPECT_EQ(Num(At(s, "AverageLatency")), 100);
  EXPECT_TRUE(At(s, "TopEndpoints").is_null());
  EXPECT_TRUE(At(s, "ErrorStats").is_null());
  EXPECT_EQ(json::serialize(At(summary.json, "time_range")),
            R"({"end_time":"2024-01-02T00:00:00Z","start_time":"2024-01-01T00:00:00Z"})");

  const Answer costs = gw().Call("GET", "/api/v1/analytics/costs?" + q + window);
  ASSERT_EQ(costs.status, 200) << costs.body;
  EXPECT_EQ(Num(At(costs.Data(), "TotalCost")), 240);
  // The LLM's own 24 events cost 24 * 5 = 120. The other 120 count in TotalCost above but have no
  // entry here, as those events have no LLM.
  EXPECT_EQ(json::serialize(At(costs.Data(), "CostByLLM")), R"({")" + llm_name + R"(":120})");
  EXPECT_EQ(Num(At(costs.Data(), "AverageCostPerRequest")), 5);

  // Each path is appended to the analytics prefix. The total is read only for rows that expect
  // 200, so refused ones leave it at 0.
  struct Case {
    std::string name, path;
    long status;
    std::string error;
    int64_t total;  // TotalRequests on success
  };
  // Starting half a second past midnight drops just the first event, which leaves 47. 02:00 at
  // +02:00 is midnight UTC, so all 48 count, but the plus must be sent as %2B: a bare one in a
  // query stands for a blank and spoils the time. With several bad parameters the app is reported
  // first, then the start, then the end. A start after the end is an empty window, not an error.
  const Case cases[] = {
      {"a fraction of a second",
       "summary?" + q + "&start_time=2024-01-01T00:00:00.5Z&end_time=2024-01-02T00:00:00Z", 200, "",
       47},
      {"an encoded offset",
       "summary?" + q + "&start_time=2024-01-01T02:00:00%2B02:00&end_time=2024-01-02T00:00:00Z",
       200, "", 48},
      {"an unencoded plus", "summary?" + q + "&start_time=2024-01-01T02:00:00+02:00", 400,
       "Invalid start_time", 0},
      {"no zone", "summary?" + q + "&start_time=2024-01-01T00:00:00", 400, "Invalid start_time", 0},
      {"date only", "costs?" + q + "&start_time=2024-01-01", 400, "Invalid start_time", 0},
      {"bad end", "costs?" + q + "&end_time=tomorrow", 400, "Invalid end_time", 0},
      {"start checked before end", "summary?" + q + "&start_time=x&end_time=y", 400,
       "Invalid start_time", 0},
      {"app checked first", "summary?app_id=x&start_time=x", 400, "Invalid app ID", 0},
      {"start after end",
       "summary?" + q + "&start_time=2024-01-02T00:00:00Z&end_time=2024-01-01T00:00:00Z", 200, "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = gw().Call("GET", "/api/v1/analytics/" + c.path);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Error(), c.error) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(Int(At(a.Data(), "TotalRequests")), c.total);
      if (c.total == 0) {
        // Guards the division by the length of the window: a reversed one must give 0, not a
        // negative figure or something that is no number.
        EXPECT_EQ(Num(At(a.Data(), "RequestsPerHour")), 0);
      }
    } else if (c.error == "Invalid start_time") {
      EXPECT_EQ(a.Message(), "start_time must be in RFC3339 format");
    }
  }

  // Default windows end now, at whole seconds; the summary's spans seven
  // days, the cost analysis's one month.
  const Answer recent = gw().Call("GET", "/api/v1/analytics/summary?" + q);
  ASSERT_EQ(recent.status, 200) << recent.body;
  EXPECT_EQ(Int(At(recent.Data(), "TotalRequests")), 0);
  auto start = ptime::ParseRFC3339(Str(At(At(recent.json, "time_range"), "start_time")));
  auto end = ptime::ParseRFC3339(Str(At(At(recent.json, "time_range"), "end_time")));
  ASSERT_TRUE(start && end) << recent.body;
  EXPECT_EQ(*end - *start, std::chrono::hours(24 * 7));
  // Rounding down to seconds changes nothing only if the time has no fraction.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*end), *end);
  const Answer month = gw().Call("GET", "/api/v1/analytics/costs?" + q);
  ASSERT_EQ(month.status, 200) << month.body;
  EXPECT_EQ(json::serialize(At(month.Data(), "CostByLLM")), "{}");
  auto month_start = ptime::ParseRFC3339(Str(At(At(month.json, "time_range"), "start_time")));
  auto month_end = ptime::ParseRFC3339(Str(At(At(month.json, "time_range"), "end_time")));
  ASSERT_TRUE(month_start && month_end) << month.body;
  const ptime::CivilTime to = ptime::ToUTC(*month_end);
  // Expects the same day and time one calendar month earlier, not a fixed number of days. In
  // January this passes month 0, so it relies on FromUTC carrying that into December of the year
  // before.
  EXPECT_EQ(*month_start,
            ptime::FromUTC(to.year, to.month - 1, to.day, to.hour, to.minute, to.second));
}

TEST_F(ManagementAPI, AnalyticsEventsAndBodies) {
  const uint64_t app = NewApp(Unique("events-app"));
  const ptime::Time base = ptime::FromUTC(2024, 3, 1);
  // The index i shows in the second, the status and both bodies. The newest event is therefore the
  // one with status 202, req-2 and resp-2.
  for (int i = 0; i < 3; ++i) {
    AddEvent(app, std::nullopt, base + std::chrono::seconds(i), 1, 200 + i,
             "req-" + std::to_string(i), "resp-" + std::to_string(i));
  }
  const std::string q = "/api/v1/analytics/events?app_id=" + std::to_string(app);
  const Answer all = gw().Call("GET", q);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(json::serialize(At(all.json, "pagination")),
            R"({"limit":50,"page":1,"total":3,"total_pages":1})");
  ASSERT_EQ(Size(all.Data()), 3u);
  const json::value& newest = all.Data().as_array()[0];
  EXPECT_EQ(Int(At(newest, "StatusCode")), 202) << "newest first";
  EXPECT_TRUE(At(newest, "Metadata").is_null());
  // Bodies are left out of the list and have to be fetched per event through the request and
  // response routes below.
  EXPECT_FALSE(Has(newest, "RequestBody"));
  EXPECT_EQ(all.body.find("resp-2"), std::string::npos) << "the list carries no bodies";

  // Events allow up to 1000 per page. A limit beyond that, or 0, falls back to the default of 50
  // rather than to the nearest allowed value.
  for (const auto& [query, limit] : std::vector<std::pair<std::string, int64_t>>{
           {"&limit=1000", 1000}, {"&limit=1001", 50}, {"&limit=0", 50}, {"&limit=2&page=2", 2}}) {
    SCOPED_TRACE(query);
    const Answer a = gw().Call("GET", q + query);
    EXPECT_EQ(Int(At(At(a.json, "pagination"), "limit")), limit);
  }
  // Three events at two per page leave one for the second page.
  EXPECT_EQ(Size(gw().Call("GET", q + "&limit=2&page=2").Data()), 1u);
  // Without app_id: the caller's own app.
  EXPECT_EQ(gw().Call("GET", "/api/v1/analytics/events").status, 200);

  // The newest event is taken on, so the bodies and times that follow are those written for i = 2.
  const std::string id = std::to_string(Int(At(newest, "ID")));
  const Answer request = gw().Call("GET", "/api/v1/analytics/events/" + id + "/request");
  ASSERT_EQ(request.status, 200) << request.body;
  EXPECT_EQ(Str(At(request.Data(), "request_body")), "req-2");
  EXPECT_EQ(Str(At(request.Data(), "method")), "POST");
  // The base time plus two seconds, written in UTC.
  EXPECT_EQ(Str(At(request.Data(), "timestamp")), "2024-03-01T00:00:02Z");
  const Answer response = gw().Call("GET", "/api/v1/analytics/events/" + id + "/response");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Str(At(response.Data(), "response_body")), "resp-2");
  EXPECT_EQ(Int(At(response.Data(), "status_code")), 202);
  EXPECT_EQ(Int(At(response.Data(), "event_id")), Int(At(newest, "ID")));

  const Answer unknown = gw().Call("GET", "/api/v1/analytics/events/4000000000/request");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error(), "Event not found");
  const Answer bad = gw().Call("GET", "/api/v1/analytics/events/x/response");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Message(), "Event ID must be a valid number");
}

TEST_F(ManagementAPI, ModelPrices) {
  // A vendor of its own keeps the filtered list to the two prices of this test and makes the
  // vendor and model pair new.
  const std::string vendor = Unique("vendor");
  const std::string path = "/api/v1/pricing";
  // No currency is given, so USD is filled in.
  const Answer created =
      gw().Call("POST", path,
                R"({"vendor":")" + vendor + R"(","model_name":"m1","cpt":0.00002,"cpit":0.00001})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Message(), "Model price created successfully");
  EXPECT_EQ(Str(At(created.Data(), "Currency")), "USD");
  // An exact comparison: so small a price has to come back as the same double, neither rounded nor
  // cut.
  EXPECT_EQ(Num(At(created.Data(), "CPT")), 0.00002);
  const std::string id = std::to_string(Int(At(created.Data(), "ID")));
  // Added second but first by name, so the list below shows sorting by model and not by creation.
  ASSERT_EQ(gw().Call("POST", path,
                      R"({"vendor":")" + vendor +
                          R"(","model_name":"a0","cpt":1,"cpit":1,"currency":"EUR"})")
                .status,
            201);

  const Answer listed = gw().Call("GET", path + "?vendor=" + vendor);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_FALSE(Has(listed.json, "pagination"));
  ASSERT_EQ(Size(listed.Data()), 2u);
  EXPECT_EQ(Str(At(listed.Data().as_array()[0], "ModelName")), "a0") << "ordered by model name";
  EXPECT_EQ(json::serialize(gw().Call("GET", path + "?vendor=nobody-sells-this").Data()), "[]");

  EXPECT_EQ(Str(At(gw().Call("GET", path + "/" + id).Data(), "ModelName")), "m1");
  // An update may set a price to 0, although creating one with cpt 0 is refused below. The null
  // currency leaves USD in place.
  const Answer zeroed = gw().Call("PUT", path + "/" + id, R"({"cpt":0,"currency":null})");
  ASSERT_EQ(zeroed.status, 200) << zeroed.body;
  EXPECT_EQ(zeroed.Message(), "Model price updated successfully");
  EXPECT_EQ(Num(At(zeroed.Data(), "CPT")), 0);
  EXPECT_EQ(Str(At(zeroed.Data(), "Currency")), "USD");

  // Has to come before the table: two of its cases need this price to be deleted already.
  const Answer deleted = gw().Call("DELETE", path + "/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.Message(), "Model price deleted successfully");

  struct Case {
    std::string name, method, path, body;
    long status;
    std::string error, message;
  };
  // The deleted price still occupies its vendor and model pair, so adding the pair again fails at
  // the insert with 500. Statuses differ from the other resources: updating or deleting an unknown
  // price gives 500, while reading one gives 404, and deleting an unknown LLM or app gives 200.
  const Case cases[] = {
      {"cpt 0", "POST", path, R"({"vendor":"v","model_name":"m","cpt":0,"cpit":1})", 400,
       "Invalid request format", "CPT"},
      {"negative cpit", "POST", path, R"({"vendor":"v","model_name":"m","cpt":1,"cpit":-1})", 400,
       "Invalid request format", "'min'"},
      {"no model", "POST", path, R"({"vendor":"v","cpt":1,"cpit":1})", 400,
       "Invalid request format", "ModelName"},
      {"the same pair again, even after its deletion", "POST", path,
       R"({"vendor":")" + vendor + R"(","model_name":"m1","cpt":1,"cpit":1})", 500,
       "Failed to create model price", "failed to create model price: "},
      {"read deleted", "GET", path + "/" + id, "", 404, "Model price not found",
       "record not found"},
      {"update unknown", "PUT", path + "/4000000000", R"({"cpt":1})", 500,
       "Failed to update model price", "model price not found: "},
      {"delete unknown", "DELETE", path + "/4000000000", "", 500, "Failed to delete model price",
       "model price not found"},
      {"bad id", "GET", path + "/x", "", 400, "Invalid price ID", "ID must be a valid number"},
      {"update with a bad body", "PUT", path + "/1", R"({"cpt":"cheap"})", 400,
       "Invalid request format", "cpt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = gw().Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Error(), c.error) << a.body;
    EXPECT_NE(a.Message().find(c.message), std::string::npos) << a.body;
  }
}

TEST_F(ManagementAPI, FiltersAndTheirOrderOnAnLLM) {
  // Creates a filter and returns its ID. The request asks for is_active false, and the check shows
  // that this is overruled, as it is for LLMs.
  auto create = [](const std::string& name, int order) {
    const Answer a = gw().Call(
        "POST", "/api/v1/filters",
        R"({"name":")" + name + R"(","script":"output := true","is_active":false,"order_index":)" +
            std::to_string(order) + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.Message(), "Filter created successfully");
    EXPECT_TRUE(At(a.Data(), "is_active").as_bool()) << "a new filter is stored active";
    EXPECT_FALSE(At(a.Data(), "response_filter").as_bool());
    return Int(At(a.Data(), "id"));
  };
  // The filters are created with order_index 5, 3 and 9, so their IDs rise in an order that
  // differs from their order_index.
  const int64_t f5 = create(Unique("f"), 5);
  const int64_t f3 = create(Unique("f"), 3);
  const int64_t f9 = create(Unique("f"), 9);
  const uint64_t llm = NewLLM(Unique("Filtered LLM"));
  const std::string own = "/api/v1/llms/" + std::to_string(llm) + "/filters";

  const std::string ids = std::to_string(f5) + "," + std::to_string(f3) + "," + std::to_string(f9);
  const Answer replaced = gw().Call("PUT", own, R"({"filter_ids":[)" + ids + "]}");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.Message(), "LLM filters updated successfully");
  EXPECT_FALSE(Has(replaced.json, "data"));
  const Answer linked = gw().Call("GET", own);
  ASSERT_EQ(linked.status, 200) << linked.body;
  // Order by order_index would give f3, f5, f9. This order is also that of the IDs, which the
  // reorder further down rules out as the reason.
  EXPECT_EQ(IDs(linked.Data(), "id"), (std::vector<int64_t>{f5, f3, f9}))
      << "the order given, not order_index";
  EXPECT_FALSE(Has(linked.json, "pagination"));

  // An inactive filter drops out of the LLM's list; a reorder is kept.
  ASSERT_EQ(
      gw().Call("PUT", "/api/v1/filters/" + std::to_string(f3), R"({"is_active":false})").status,
      200);
  // The inactive f3 may still be part of the set; it is only left out when the list is read.
  ASSERT_EQ(gw().Call("PUT", own,
                      R"({"filter_ids":[)" + std::to_string(f9) + "," + std::to_string(f3) + "," +
                          std::to_string(f5) + "]}")
                .status,
            200);
  // f9 before f5 matches neither the order of the IDs nor order_index, so it can only come from
  // the request.
  EXPECT_EQ(IDs(gw().Call("GET", own).Data(), "id"), (std::vector<int64_t>{f9, f5}));
  // The global list, read with the filter's LLMs, orders by order_index.
  const Answer inactive = gw().Call("GET", "/api/v1/filters?active=false&limit=100");
  EXPECT_NE(IDs(inactive.Data(), "id"), std::vector<int64_t>{});
  std::vector<int64_t> active = IDs(gw().Call("GET", "/api/v1/filters?limit=100").Data(), "id");
  // Gives a filter's place in the list, or the length of the list when it is absent. A missing f5
  // would thus fail the comparison below.
  const auto pos = [&active](int64_t id) {
    return std::find(active.begin(), active.end(), id) - active.begin();
  };
  EXPECT_LT(pos(f5), pos(f9));
  const Answer read = gw().Call("GET", "/api/v1/filters/" + std::to_string(f9));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(IDs(At(read.Data(), "llms"), "ID"), std::vector<int64_t>{int64_t(llm)});

  // Unlike the LLM set of an app, a missing filter_ids is accepted and clears the links; null is
  // accepted too.
  EXPECT_EQ(gw().Call("PUT", own, "{}").status, 200);
  EXPECT_EQ(json::serialize(gw().Call("GET", own).Data()), "[]");
  EXPECT_EQ(gw().Call("PUT", own, R"({"filter_ids":null})").status, 200);
  // An unknown LLM gives an empty list here and not the 404 of its other routes.
  EXPECT_EQ(json::serialize(gw().Call("GET", "/api/v1/llms/4000000000/filters").Data()), "[]");

  // An update takes an empty script, although creating a filter with a blank one is refused below.
  const Answer emptied =
      gw().Call("PUT", "/api/v1/filters/" + std::to_string(f5), R"({"script":""})");
  EXPECT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(emptied.Message(), "Filter updated successfully");
  // f5 must be gone before the table runs, since two cases read and delete it again.
  const Answer deleted = gw().Call("DELETE", "/api/v1/filters/" + std::to_string(f5));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.Message(), "Filter deleted successfully");

  // Sets the links to f9 alone. The case with the repeated id tries to replace them and fails, and
  // the last line of the test compares against this state.
  ASSERT_EQ(gw().Call("PUT", own, R"({"filter_ids":[)" + std::to_string(f9) + "]}").status, 200);
  struct Case {
    std::string name, method, path, body;
    long status;
    std::string error, message;
  };
  // A script of blanks passes the required rule, because the string is not empty, and is refused
  // one step later under a different error. Deleting a filter that is gone gives 404, unlike LLMs
  // and apps, where it gives 200.
  const Case cases[] = {
      {"script of blanks", "POST", "/api/v1/filters", R"({"name":"b","script":"  \n\t "})", 400,
       "Failed to create filter", "script cannot be empty"},
      {"no script", "POST", "/api/v1/filters", R"({"name":"b"})", 400, "Invalid request format",
       "Script"},
      {"deleted filter", "DELETE", "/api/v1/filters/" + std::to_string(f5), "", 404,
       "Filter not found", "filter not found: " + std::to_string(f5)},
      {"read deleted", "GET", "/api/v1/filters/" + std::to_string(f5), "", 404, "Filter not found",
       "not found"},
      {"update unknown", "PUT", "/api/v1/filters/4000000000", R"({"name":"n"})", 404,
       "Filter not found", ""},
      {"bad filter id", "GET", "/api/v1/filters/f", "", 400, "Invalid filter ID",
       "ID must be a valid number"},
      {"bad llm id", "PUT", "/api/v1/llms/x/filters", "{}", 400, "Invalid LLM ID", ""},
      {"ids not numbers", "PUT", own, R"({"filter_ids":"1,2"})", 400, "Invalid request format",
       "filter_ids"},
      {"a repeated id", "PUT", own,
       R"({"filter_ids":[)" + std::to_string(f9) + "," + std::to_string(f9) + "]}", 500,
       "Failed to update LLM filters", "failed to create LLM-filter association"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = gw().Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Error(), c.error) << a.body;
    EXPECT_NE(a.Message().find(c.message), std::string::npos) << a.body;
  }
  // Filters are not run from the management API: that path is no route.
  const Answer test = gw().Call("POST", "/api/v1/filters/" + std::to_string(f9) + "/test", "{}");
  EXPECT_EQ(test.status, 404);
  // The answer is plain text and not JSON, so the raw body is compared.
  EXPECT_EQ(test.body, "404 page not found");
  // The failed replacement left the former links whole.
  EXPECT_EQ(IDs(gw().Call("GET", own).Data(), "id"), std::vector<int64_t>{f9});
}

TEST_F(ManagementAPI, BudgetFigures) {
  const uint64_t app = NewApp(Unique("budget-app"));
  const std::string id = std::to_string(app);
  // The reset day is left out and stays at 1, as the read below confirms.
  const Answer set = gw().Call("PUT", "/api/v1/budgets/" + id, R"({"monthly_budget":100})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.Message(), "Budget updated successfully");
  EXPECT_FALSE(Has(set.json, "data"));
  const Answer stored = gw().Call("GET", "/api/v1/apps/" + id);
  EXPECT_EQ(Num(At(stored.Data(), "monthly_budget")), 100);
  EXPECT_EQ(Int(At(stored.Data(), "budget_reset_day")), 1);

  // An app that has spent nothing has no usage row yet; the answer is zeros and the full budget,
  // not an error.
  const Answer none = gw().Call("GET", "/api/v1/budgets/" + id + "/usage");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(Num(At(none.Data(), "CurrentUsage")), 0);
  EXPECT_EQ(Num(At(none.Data(), "RemainingBudget")), 100);
  EXPECT_EQ(Num(At(none.Data(), "PercentageUsed")), 0);
  EXPECT_FALSE(At(none.Data(), "IsOverBudget").as_bool());
  EXPECT_TRUE(At(none.Data(), "LLMID").is_null());

  // A stored period cost of 1234567 ten-thousandths against 100.
  std::optional<ptime::Time> start_date;
  // Str gives "" when the app has no start date, and start_date then stays empty, which
  // CalculateBudgetPeriod accepts.
  if (auto text = Str(At(stored.Data(), "budget_start_date")); !text.empty()) {
    start_date = *ptime::ParseRFC3339(text);
  }
  // The row has to lie in exactly the period the gateway looks up, so its bounds come from the
  // service's own function and from the start date stored for the app.
  const internal::services::BudgetPeriod period =
      internal::services::CalculateBudgetPeriod(start_date, ptime::Now());
  db::Repository repo = Repo();
  // With nullopt for the LLM the row covers the whole app.
  auto row = repo.GetOrCreateBudgetUsage(app, std::nullopt, period.start, period.end);
  ASSERT_TRUE(row) << row.error().message();
  // 500 tokens, split into 300 and 200, 3 requests, and a cost of 1234567 / 10000 = 123.4567.
  ASSERT_TRUE(repo.UpdateBudgetUsage(row->id, 500, 3, 1234567, 300, 200));
  // And an older period that lies wholly inside the default history window.
  const ptime::CivilTime now = ptime::ToUTC(ptime::Now());
  // Twenty days back by subtracting from the day of the month. On the 5th this passes day -15, so
  // it relies on FromUTC carrying into the month before.
  const ptime::Time old_start = ptime::FromUTC(now.year, now.month, now.day - 20);
  auto old_row =
      repo.GetOrCreateBudgetUsage(app, std::nullopt, old_start, old_start + std::chrono::hours(24));
  ASSERT_TRUE(old_row);
  ASSERT_TRUE(repo.UpdateBudgetUsage(old_row->id, 10, 1, 50000, 5, 5));

  // The llm_id is echoed as LLMID, but the figures come from the row of the whole app. No LLM 77
  // has to exist, and the request without llm_id further down gives the same usage.
  const Answer usage = gw().Call("GET", "/api/v1/budgets/" + id + "/usage?llm_id=77");
  ASSERT_EQ(usage.status, 200) << usage.body;
  const json::value& u = usage.Data();
  EXPECT_EQ(Int(At(u, "AppID")), int64_t(app));
  EXPECT_EQ(Int(At(u, "LLMID")), 77);
  EXPECT_DOUBLE_EQ(Num(At(u, "CurrentUsage")), 123.4567);
  // Stops at 0 instead of going to 100 - 123.4567 = -23.4567; the excess shows in IsOverBudget.
  EXPECT_EQ(Num(At(u, "RemainingBudget")), 0);
  EXPECT_TRUE(At(u, "IsOverBudget").as_bool());
  // With a budget of 100 the percentage equals the amount spent. A small tolerance allows for
  // rounding in the division.
  EXPECT_NEAR(Num(At(u, "PercentageUsed")), 123.4567, 1e-9);
  EXPECT_EQ(Int(At(u, "TokensUsed")), 500);
  EXPECT_EQ(Int(At(u, "RequestsCount")), 3);
  const Answer without = gw().Call("GET", "/api/v1/budgets/" + id + "/usage");
  EXPECT_EQ(Num(At(without.Data(), "CurrentUsage")), Num(At(u, "CurrentUsage")));

  // The default history window ends now: the current period, which ends
  // later, is not in it.
  const Answer history = gw().Call("GET", "/api/v1/budgets/" + id + "/history");
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(IDs(history.Data(), "ID"), std::vector<int64_t>{int64_t(old_row->id)});
  // The history returns the stored number unchanged, 50000 ten-thousandths, while the usage route
  // converts to whole units.
  EXPECT_EQ(Num(At(history.Data().as_array()[0], "TotalCost")), 50000);
  EXPECT_TRUE(Has(At(history.json, "time_range"), "start_time"));
  // Wide enough to contain the end of the current period, so both rows appear.
  const std::string wide = "/history?start_time=2000-01-01T00:00:00Z&end_time=2100-01-01T00:00:00Z";
  EXPECT_EQ(IDs(gw().Call("GET", "/api/v1/budgets/" + id + wide).Data(), "ID"),
            (std::vector<int64_t>{int64_t(row->id), int64_t(old_row->id)}))
      << "latest period first";
  EXPECT_EQ(json::serialize(gw().Call("GET", "/api/v1/budgets/4000000000/history").Data()), "[]");

  const Answer summary = gw().Call("GET", "/api/v1/budgets");
  ASSERT_EQ(summary.status, 200) << summary.body;
  bool listed = false;
  // The summary covers all apps, and others may be over budget as well, so the loop picks out this
  // one and notes that it was found.
  for (const json::value& over : At(summary.Data(), "apps_over_budget").as_array()) {
    if (Int(At(over, "app_id")) != int64_t(app)) continue;
    listed = true;
    EXPECT_DOUBLE_EQ(Num(At(over, "current_spent")), 123.4567);
    // 123.4567 spent less the budget of 100.
    EXPECT_NEAR(Num(At(over, "over_by_amount")), 23.4567, 1e-9);
  }
  EXPECT_TRUE(listed) << summary.body;
  // Only lower bounds, since budgets and spending of other apps count here too.
  EXPECT_GE(Int(At(summary.Data(), "apps_with_budgets")), 1);
  EXPECT_GE(Num(At(summary.Data(), "total_spent_this_month")), 123.4567);

  // 28 is the highest reset day accepted; BudgetRefusals shows that 29 is not.
  ASSERT_EQ(
      gw().Call("PUT", "/api/v1/budgets/" + id, R"({"monthly_budget":50,"budget_reset_day":28})")
          .status,
      200);
  EXPECT_EQ(Int(At(gw().Call("GET", "/api/v1/apps/" + id).Data(), "budget_reset_day")), 28);
}

TEST_F(ManagementAPI, BudgetRefusals) {
  // Works like the table in LLMRefusals, with an empty message accepting any text.
  struct Case {
    std::string name, method, path, body;
    long status;
    std::string error, message;
  };
  // A budget of 0 is refused like a missing one, whereas -5 breaks the 'min' rule. A reset day
  // outside 1 to 28 has an error of its own and is not reported as a format error. In the history
  // route the times are checked before llm_id, so a request with both wrong reports end_time. The
  // requests naming app 1 are all refused, so its budget stays as it was.
  const Case cases[] = {
      {"budget 0", "PUT", "/api/v1/budgets/1", R"({"monthly_budget":0})", 400,
       "Invalid request format", "MonthlyBudget"},
      {"negative budget", "PUT", "/api/v1/budgets/1", R"({"monthly_budget":-5})", 400,
       "Invalid request format", "'min'"},
      {"no budget", "PUT", "/api/v1/budgets/1", R"({"budget_reset_day":3})", 400,
       "Invalid request format", ""},
      {"reset day 29", "PUT", "/api/v1/budgets/1", R"({"monthly_budget":5,"budget_reset_day":29})",
       400, "Invalid budget reset day", "reset_day must be between 1 and 28"},
      {"reset day 31", "PUT", "/api/v1/budgets/1", R"({"monthly_budget":5,"budget_reset_day":31})",
       400, "Invalid budget reset day", ""},
      {"reset day -1", "PUT", "/api/v1/budgets/1", R"({"monthly_budget":5,"budget_reset_day":-1})",
       400, "Invalid budget reset day", ""},
      {"unknown app", "PUT", "/api/v1/budgets/4000000000", R"({"monthly_budget":5})", 404,
       "App not found", "app not found: 4000000000"},
      {"bad app id", "GET", "/api/v1/budgets/x/usage", "", 400, "Invalid app ID",
       "app_id must be a valid number"},
      {"bad llm id", "GET", "/api/v1/budgets/1/usage?llm_id=-1", "", 400, "Invalid LLM ID",
       "llm_id must be a valid number"},
      {"usage of unknown app", "GET", "/api/v1/budgets/4000000000/usage", "", 404, "App not found",
       "app not found: "},
      {"history start", "GET", "/api/v1/budgets/1/history?start_time=2024-01-01T00:00:00", "", 400,
       "Invalid start_time", "start_time must be in RFC3339 format"},
      {"history end", "GET", "/api/v1/budgets/1/history?end_time=now", "", 400, "Invalid end_time",
       "end_time must be in RFC3339 format"},
      {"history times before llm id", "GET", "/api/v1/budgets/1/history?end_time=now&llm_id=x", "",
       400, "Invalid end_time", ""},
      {"history llm id", "GET", "/api/v1/budgets/1/history?llm_id=x", "", 400, "Invalid LLM ID",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = gw().Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Error(), c.error) << a.body;
    EXPECT_NE(a.Message().find(c.message), std::string::npos) << a.body;
  }
}

}  // namespace
}  // namespace pontrel::tests::integration
