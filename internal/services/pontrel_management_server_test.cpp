/*
 * Drives the management service from end to end: the test sends a loaded plugin process a "mgmt"
 * call, the plugin forwards it over its own connection back into the gateway, and the answer
 * returns as JSON holding code, message and response. Each test gets a fixture with its own
 * temporary directory, database and service container, and is run once per database backend.
 * Rights come from the plugin's row, which the tests rewrite between calls, and effects are
 * checked both through the answers and directly in the database. A plugin must be stored, given
 * its scopes and loaded before it can call.
 */
#include "internal/services/pontrel_management_server.h"

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <boost/json.hpp>

#include "internal/database/mapper.h"
#include "internal/services/service_container.h"
#include "internal/services/test_database.h"
#include "platform/time/time.h"
#include "plugins/plugin_manager.h"
#include "plugins/pontrel_plugin_client.h"

namespace pontrel::internal::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using database::Time;

// Stands in for the edge's payload queue: keeps what it was given, or
// refuses with `refusal`.
class QueueDouble final : public plugins::interfaces::ControlPayloadQueueInterface {
 public:
  // One accepted call with its arguments copied, so the test can compare them after the RPC has
  // ended.
  struct Item {
    uint32_t plugin_id;
    std::string payload, correlation_id;
    std::map<std::string, std::string> metadata;
  };
  // The offset of 40 makes the count recognisable: one stored item reports 41, which neither a
  // default 0 nor a plain count of 1 could be taken for.
  int64_t GetPendingCount() override {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(items.size()) + 40;
  }
  // A non-empty `refusal` becomes the error text and nothing is stored, so a refused call leaves
  // the pending count as it was.
  Status QueuePayload(uint32_t plugin_id, const std::string& payload,
                      const std::string& correlation_id,
                      const std::map<std::string, std::string>& metadata) override {
    std::lock_guard lock(mu_);
    if (!refusal.empty()) return Fail(refusal);
    items.push_back({plugin_id, payload, correlation_id, metadata});
    return {};
  }
  // Public, because tests lock it themselves to read `items` or set `refusal` while the server may
  // call in from another thread. It is not recursive: neither method may be called with it held.
  std::mutex mu_;
  std::vector<Item> items;  // guarded by mu_
  std::string refusal;      // guarded by mu_
};

// The service container of a gateway over a real database, whose plugin
// manager starts the test plugin; the plugin calls the management service
// back through its broker on behalf of the test ("mgmt" calls).
class ManagementServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds everything up to the service container but loads no plugin. Working directory and
  // environment belong to the whole process, so the old directory is remembered for the
  // destructor, and the FAKE_PLUGIN variables are cleared before a plugin process could inherit
  // them.
  ManagementServerTest() {
    // A writable array rather than a literal, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/plugin-api-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    // The stored plugin command is the relative path "plugins/fake", which resolves only from this
    // directory.
    fs::current_path(root_);
    fs::create_directory("plugins");
    fs::copy_file(FAKE_PLUGIN_PATH, "plugins/fake");
    // Octal 0755 sets the execute bits, without which the copy could not be started as a process.
    fs::permissions("plugins/fake", fs::perms(0755));
    ::unsetenv("FAKE_PLUGIN_MODE");
    ::unsetenv("FAKE_PLUGIN_START_LOG");
    tdb_ = testing::OpenTestDatabase(GetParam(), "plugin_api");
    // A constructor cannot skip a test, so it stops here with container_ and manager_ still null;
    // SetUp turns the missing database into a skip.
    if (!tdb_->db) return;
    config::Config config;
    config.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
    config.OCIPlugins.CacheDir.clear();
    container_ = BuildServiceContainer(tdb_->db, config);
    // The container exposes the manager through a base type, while the tests need the concrete
    // class for LoadPlugin. A failed cast gives null, which SetUp reports.
    manager_ = dynamic_cast<plugins::PluginManager*>(container_->PluginManager.get());
  }
  // The order matters: plugins are shut down while the services they call back still exist, the
  // container goes before the database it was built over, and the working directory is restored
  // before the temporary tree beneath it is removed. This also runs for skipped tests, hence the
  // check on container_.
  ~ManagementServerTest() override {
    if (container_) (void)container_->PluginManager->Shutdown(5s);
    container_.reset();
    tdb_.reset();
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  void SetUp() override {
    // Skipping here keeps the test body from running, so bodies may use db() and manager_ without
    // checking them.
    if (!tdb_->db) GTEST_SKIP() << tdb_->skip_reason;
    ASSERT_NE(manager_, nullptr);
  }

  // Valid only with an open database, which SetUp guarantees to the test bodies.
  platform::sql::Database& db() { return *tdb_->db; }

  // A stored plugin of the test executable with the given scopes column
  // (written directly: nothing else in this system fills it), loaded.
  std::shared_ptr<plugins::LoadedPlugin> Plugin(const std::string& name, const std::string& scopes) {
    // Stores the row first because the scopes update and the load both need its id. Returns null
    // on failure, as a helper with a return value cannot use ASSERT; callers assert on the pointer
    // instead.
    auto stored = container_->PluginService->CreatePlugin(
        {.name = name, .command = "plugins/fake", .hook_type = "pre_auth", .is_active = true});
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    if (!stored) return nullptr;
    // Written before the load, so the plugin never runs with a scopes column other than the one
    // asked for.
    SetScopes(stored->id, scopes);
    auto loaded = manager_->LoadPlugin(stored->id);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return loaded ? *loaded : nullptr;
  }
  // Works on a loaded plugin too: the next call is judged by the new column with no reload, which
  // the scope test relies on when it goes through its cases with a single process.
  void SetScopes(uint64_t plugin_id, const std::string& scopes) {
    // An empty string stands for SQL NULL, a column never filled; an empty list has to be passed
    // as "[]". The view assigned below stays valid because `scopes` outlives the Exec call.
    platform::sql::Value v = platform::sql::Null{};
    if (!scopes.empty()) v = std::string_view(scopes);
    auto n = db().Exec("UPDATE plugins SET service_scopes = ? WHERE id = ?", v, plugin_id);
    ASSERT_TRUE(n.has_value()) << n.error().message();
  }

  // The plugin calls `rpc` with the request (protobuf JSON); {"code",
  // "message", "response"}.
  static boost::json::object Call(plugins::LoadedPlugin& p, const std::string& rpc,
                                  const std::string& request) {
    // Two statuses are involved. The gRPC status here covers only the hop from test to plugin and
    // must be OK even when the service refuses; the service's own status is the "code" inside the
    // returned JSON.
    grpc::ClientContext ctx;
    // Bounds the whole round trip, so a plugin or service that hangs fails the test after 20
    // seconds instead of blocking the run.
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    plugin::CallRequest req;
    req.set_method("mgmt");
    // The first line names the RPC and the rest is its request, for example "GetLLM", a newline,
    // then the JSON object.
    req.set_payload(rpc + "\n" + request);
    plugin::CallResponse resp;
    grpc::Status s = p.GRPCClient->Stub().Call(&ctx, req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    boost::system::error_code ec;
    auto v = boost::json::parse(resp.data(), ec);
    EXPECT_FALSE(ec) << resp.data();
    // Unparsable data yields an empty object, on which a later at("code") throws, so a broken
    // answer cannot pass for a result.
    return ec ? boost::json::object{} : v.as_object();
  }
  // The request with the plugin's own context and `fields` (JSON members
  // without braces).
  static std::string Req(const plugins::LoadedPlugin& p, const std::string& fields = "") {
    // With plugin id 7 and the field "key":"k" this gives {"context":{"plugin_id":7},"key":"k"}.
    // The leading comma is added only when there are fields, which keeps the bare request valid
    // JSON.
    std::string out = R"({"context":{"plugin_id":)" + std::to_string(p.ID) + "}";
    if (!fields.empty()) out += "," + fields;
    return out + "}";
  }
  static int Code(const boost::json::object& o) { return static_cast<int>(o.at("code").as_int64()); }
  static std::string Message(const boost::json::object& o) {
    return std::string(o.at("message").as_string());
  }
  // Returns a reference into the argument, so the object from Call must be kept in a variable for
  // as long as the body or anything taken from it is used.
  static const boost::json::object& Body(const boost::json::object& o) {
    return o.at("response").as_object();
  }

  uint64_t InsertLLM(const std::string& name, const std::string& vendor, bool active,
                     double budget = 0, const std::string& allowed = "") {
    database::LLM llm;
    llm.name = name;
    llm.slug = name;
    llm.vendor = vendor;
    // Only "openai" rows get a key, so the vendor decides what has_api_key should report. The text
    // is a placeholder that these tests never decrypt.
    llm.api_key_encrypted = vendor == "openai" ? "sealed" : "";
    llm.is_active = active;
    llm.monthly_budget = budget;
    llm.allowed_models.text = allowed;
    database::InsertOptions options;
    // False is the zero value of is_active; naming the column here makes the insert write it, so
    // that a row meant to be inactive really is stored as such.
    options.keep_zero = {"is_active"};
    EXPECT_TRUE(database::Insert(db(), llm, options).has_value());
    return llm.id;
  }

  int64_t CountRows(const std::string& sql, uint64_t id) {
    // Starts at -1 so that a query delivering no row cannot be mistaken for a count of zero.
    int64_t n = -1;
    // The single id is bound to the one placeholder in `sql`; the callback runs per row and reads
    // the first column.
    Status s = db().Query(
        sql,
        [&](const platform::sql::Row& r) -> Status {
          n = r.Int64(0);
          return {};
        },
        id);
    EXPECT_TRUE(s.has_value());
    return n;
  }

  fs::path root_, old_cwd_;
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::unique_ptr<ServiceContainer> container_;
  // Not owned: it points into container_ and is dangling once that is reset.
  plugins::PluginManager* manager_ = nullptr;
};

// Every RPC with the scope it requires and a request that passes the check.
struct RpcScope {
  const char* rpc;
  const char* scope;
};
// A new RPC belongs here with its scope, and that scope must also appear in all_scopes in the test
// below, because the text replacement there throws when it finds no match.
constexpr RpcScope kRpcs[] = {
    {"ListLLMs", "llms.read"},          {"GetLLM", "llms.read"},
    {"ListApps", "apps.read"},          {"GetApp", "apps.read"},
    {"StoreApp", "apps.write"},         {"GetBudgetStatus", "budget.read"},
    {"ListModelPrices", "pricing.read"}, {"GetModelPrice", "pricing.read"},
    {"ValidateCredential", "credentials.validate"},
    {"WritePluginKV", "kv.readwrite"},  {"ReadPluginKV", "kv.readwrite"},
    {"DeletePluginKV", "kv.readwrite"}, {"QueueControlPayload", "control.send"},
};

// Runs 8 refusals against each of the 13 RPCs, 104 calls in all. The requests carry at most a
// context and leave out required fields such as app_id, so the expected answers also show that
// identity and scope are checked before the arguments.
TEST_P(ManagementServerTest, EveryCallIsRefusedWithoutItsOwnScopeOrIdentity) {
  auto a = Plugin("alpha", "");
  auto b = Plugin("beta", R"(["llms.read"])");
  ASSERT_TRUE(a && b);
  const int kInvalid = grpc::StatusCode::INVALID_ARGUMENT;
  const int kUnauth = grpc::StatusCode::UNAUTHENTICATED;
  const int kDenied = grpc::StatusCode::PERMISSION_DENIED;
  const std::string all_scopes =
      R"(["llms.read","apps.read","apps.write","budget.read","pricing.read",)"
      R"("credentials.validate","kv.readwrite","control.send"])";

  for (const RpcScope& r : kRpcs) {
    SCOPED_TRACE(r.rpc);
    struct Case {
      std::string name, scopes, request;
      int code;
      std::string message;
    };
    // Swaps the scope under test for "other" instead of removing it, which keeps the list valid
    // JSON without a stray comma. The quotes are part of the match: for llms.read, 9 characters
    // plus 2 quotes are replaced.
    std::string all_but_own = all_scopes;
    all_but_own.replace(all_but_own.find("\"" + std::string(r.scope) + "\""),
                        std::string(r.scope).size() + 2, "\"other\"");
    // The identity cases hold all scopes, so only the context can cause their refusal. The other
    // plugin's id is a real, loaded one, which shows that existing is not enough: it must match
    // the connection. A column that is NULL, not a list or empty gives "not authorized", while a
    // list lacking the required entry gives "insufficient scope".
    const Case cases[] = {
        {"no context", all_scopes, "{}", kInvalid, "plugin context required"},
        {"plugin id 0", all_scopes, R"({"context":{}})", kUnauth, "plugin authentication required"},
        {"another plugin's id", all_scopes,
         R"({"context":{"plugin_id":)" + std::to_string(b->ID) + "}}", kUnauth,
         "plugin authentication required"},
        {"no scopes", "", Req(*a), kDenied, "service access not authorized for plugin alpha"},
        {"scopes not a list of texts", R"({"llms.read":true})", Req(*a), kDenied,
         "service access not authorized for plugin alpha"},
        {"empty list", "[]", Req(*a), kDenied, "service access not authorized for plugin alpha"},
        {"every scope but its own", all_but_own, Req(*a), kDenied,
         "insufficient scope: " + std::string(r.scope) + " (plugin: alpha)"},
        {"its scope in upper case", "[\"" + [&] {
           std::string up = r.scope;
           // The cast avoids passing a negative char to toupper, which is undefined. "llms.read"
           // becomes "LLMS.READ", which must not match, as scopes are compared with case.
           for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           return up;
         }() + "\"]",
         Req(*a), kDenied, "insufficient scope: " + std::string(r.scope) + " (plugin: alpha)"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SetScopes(a->ID, c.scopes);
      auto out = Call(*a, r.rpc, c.request);
      EXPECT_EQ(Code(out), c.code);
      EXPECT_EQ(Message(out), c.message);
    }
  }

  // An inactive plugin is refused even with the scope; a deleted one is
  // not found.
  SetScopes(a->ID, all_scopes);
  ASSERT_TRUE(db().Exec("UPDATE plugins SET is_active = ? WHERE id = ?", false, a->ID).has_value());
  auto inactive = Call(*a, "ListLLMs", Req(*a));
  EXPECT_EQ(Code(inactive), kDenied);
  EXPECT_EQ(Message(inactive), "plugin is not active");
  // Sets is_active back to true along with deleted_at, so the refusal can come only from the
  // deletion and not from the inactive check before it.
  ASSERT_TRUE(db().Exec("UPDATE plugins SET is_active = ?, deleted_at = ? WHERE id = ?", true,
                        database::StampNow(), a->ID)
                  .has_value());
  auto deleted = Call(*a, "ListLLMs", Req(*a));
  EXPECT_EQ(Code(deleted), kUnauth);
  EXPECT_EQ(Message(deleted), "plugin not found");

  // With the scope the call goes through.
  auto ok = Call(*b, "ListLLMs", Req(*b));
  EXPECT_EQ(Code(ok), 0) << Message(ok);
}

TEST_P(ManagementServerTest, ReadsLLMsAppsPricesAndBudgets) {
  auto p = Plugin("reader", R"(["llms.read","apps.read","pricing.read","budget.read","credentials.validate"])");
  ASSERT_TRUE(p);
  // Odd numbers become openai and even ones anthropic, 6 of each. With "rich" that makes 13 active
  // rows, 7 of them openai; "off" is the one inactive row.
  for (int i = 0; i < 12; ++i) InsertLLM("llm-" + std::to_string(i), i % 2 ? "openai" : "anthropic", true);
  uint64_t inactive = InsertLLM("off", "openai", false);
  uint64_t rich = InsertLLM("rich", "openai", true, 25, R"(["gpt-4","gpt-4o"])");

  struct ListCase {
    std::string name, fields;
    size_t want_rows;
    int64_t want_total;
  };
  // Page 0 and limit 0 fall back to page 1 with 10 rows. Page 2 then holds the remaining 13 - 10 =
  // 3, while the total stays 13 because it counts all matches, not the page. The vendor case finds
  // 7 and not 8, since "off" is left out unless is_active is given as false.
  const ListCase lists[] = {
      {"defaults: page 1, ten, active only", R"("page":0,"limit":0)", 10, 13},
      {"second page", R"("page":2,"limit":10)", 3, 13},
      {"one vendor", R"("vendor":"openai","limit":100)", 7, 7},
      {"inactive ones", R"("is_active":false)", 1, 1},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.name);
    auto out = Call(*p, "ListLLMs", Req(*p, c.fields));
    ASSERT_EQ(Code(out), 0) << Message(out);
    EXPECT_EQ(Body(out).at("llms").as_array().size(), c.want_rows);
    // Protobuf JSON writes 64-bit integers as strings, hence the conversion; 32-bit ids arrive as
    // plain numbers.
    EXPECT_EQ(std::stoll(std::string(Body(out).at("total_count").as_string())), c.want_total);
  }

  auto got = Call(*p, "GetLLM", Req(*p, R"("llm_id":)" + std::to_string(rich)));
  ASSERT_EQ(Code(got), 0) << Message(got);
  const auto& llm = Body(got).at("llm").as_object();
  EXPECT_EQ(llm.at("name").as_string(), "rich");
  EXPECT_TRUE(llm.at("has_api_key").as_bool());
  // The plugin learns that a key exists but is never given the stored column.
  EXPECT_FALSE(llm.contains("api_key_encrypted"));
  EXPECT_EQ(llm.at("allowed_models").as_array(), (boost::json::array{"gpt-4", "gpt-4o"}));
  EXPECT_EQ(llm.at("monthly_budget").to_number<double>(), 25);
  // Reading by id also finds an inactive LLM, unlike the default list. An empty model column comes
  // back as an empty list, whereas a budget of 0 leaves the field out altogether.
  auto plain = Call(*p, "GetLLM", Req(*p, R"("llm_id":)" + std::to_string(inactive)));
  ASSERT_EQ(Code(plain), 0);
  EXPECT_TRUE(Body(plain).at("llm").as_object().at("allowed_models").as_array().empty());
  EXPECT_FALSE(Body(plain).at("llm").as_object().contains("monthly_budget"));
  auto missing = Call(*p, "GetLLM", Req(*p, R"("llm_id":999999)"));
  EXPECT_EQ(Code(missing), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Message(missing), "LLM not found");

  uint64_t app = testing::InsertApp(db(), "app-one", true);
  // Fills columns that InsertApp takes no argument for. In the answer allowed_ips is decoded into
  // a list, while metadata is passed on as its raw JSON text.
  ASSERT_TRUE(db().Exec("UPDATE apps SET monthly_budget = ?, allowed_ips = ?, metadata = ? WHERE id = ?",
                        100.0, R"(["10.0.0.1"])", R"({"team":"x"})", app)
                  .has_value());
  // Must stay out of the result below: like the LLM list, ListApps returns active apps by default.
  testing::InsertApp(db(), "app-off", false);
  auto apps = Call(*p, "ListApps", Req(*p));
  ASSERT_EQ(Code(apps), 0) << Message(apps);
  ASSERT_EQ(Body(apps).at("apps").as_array().size(), 1u);
  const auto& a = Body(apps).at("apps").as_array()[0].as_object();
  EXPECT_EQ(a.at("name").as_string(), "app-one");
  EXPECT_EQ(a.at("allowed_ips").as_array(), (boost::json::array{"10.0.0.1"}));
  EXPECT_EQ(a.at("metadata").as_string(), R"({"team":"x"})");
  auto no_app = Call(*p, "GetApp", Req(*p, R"("app_id":424242)"));
  EXPECT_EQ(Code(no_app), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Message(no_app), "app not found");

  auto budget = Call(*p, "GetBudgetStatus", Req(*p, R"("app_id":)" + std::to_string(app)));
  ASSERT_EQ(Code(budget), 0) << Message(budget);
  EXPECT_EQ(Body(budget).at("monthly_budget").to_number<double>(), 100);
  // Nothing has been spent in this fresh database, so the remaining budget equals the monthly 100.
  EXPECT_EQ(Body(budget).at("remaining_budget").to_number<double>(), 100);
  // The answer names an LLM only if the request did, which tells an app-wide status from one for a
  // single LLM.
  EXPECT_FALSE(Body(budget).contains("llm_id"));
  auto per_llm = Call(*p, "GetBudgetStatus",
                      Req(*p, R"("app_id":)" + std::to_string(app) + R"(,"llm_id":)" +
                                  std::to_string(rich)));
  ASSERT_EQ(Code(per_llm), 0) << Message(per_llm);
  EXPECT_EQ(Body(per_llm).at("llm_id").as_int64(), static_cast<int64_t>(rich));

  // Spelling out std::tuple on the first entry fixes the element type for the bare braces after
  // it. "m1" exists for both vendors at different prices, so a lookup that ignored the vendor
  // could return 1.5 instead of 3.0.
  for (auto [model, vendor, cpt] : {std::tuple{"m1", "openai", 1.5}, {"m0", "openai", 2.0},
                                    {"m1", "anthropic", 3.0}}) {
    database::ModelPrice price;
    price.model_name = model;
    price.vendor = vendor;
    price.cpt = cpt;
    price.currency = "USD";
    ASSERT_TRUE(database::Insert(db(), price).has_value());
  }
  auto prices = Call(*p, "ListModelPrices", Req(*p, R"("vendor":"openai")"));
  ASSERT_EQ(Code(prices), 0) << Message(prices);
  const auto& rows = Body(prices).at("model_prices").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // "m1" was inserted before "m0", so finding "m0" first shows that the list is sorted by name and
  // not by insertion.
  EXPECT_EQ(rows[0].as_object().at("model_name").as_string(), "m0");
  auto price = Call(*p, "GetModelPrice", Req(*p, R"("model_name":"m1","vendor":"anthropic")"));
  ASSERT_EQ(Code(price), 0) << Message(price);
  EXPECT_EQ(Body(price).at("model_price").as_object().at("cpt").to_number<double>(), 3.0);
  auto no_price = Call(*p, "GetModelPrice", Req(*p, R"("model_name":"m9","vendor":"openai")"));
  EXPECT_EQ(Code(no_price), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Message(no_price), "model price not found");

  // Tokens are the only credentials of this gateway: no secret is valid.
  auto cred = Call(*p, "ValidateCredential", Req(*p, R"("secret":"anything")"));
  ASSERT_EQ(Code(cred), 0) << Message(cred);
  EXPECT_FALSE(Body(cred).at("valid").as_bool());
}

TEST_P(ManagementServerTest, StoreAppCreatesReplacesLinksAndRollsBackWhole) {
  auto p = Plugin("writer", R"(["apps.write"])");
  ASSERT_TRUE(p);
  uint64_t l1 = InsertLLM("one", "openai", true);
  uint64_t l2 = InsertLLM("two", "openai", true);
  const std::string kLinks = "SELECT count(*) FROM app_llms WHERE app_id = ?";

  // Zero is also what protobuf delivers when app_id is left out, so it cannot serve as an id. The
  // caller chooses the id, and the service does not assign one.
  auto zero = Call(*p, "StoreApp", Req(*p, R"("app_id":0,"name":"x")"));
  EXPECT_EQ(Code(zero), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(Message(zero), "app_id is required");

  // A new id creates the app with that id, inactive as asked.
  auto created = Call(*p, "StoreApp",
                      Req(*p, R"("app_id":7001,"name":"made","is_active":false,"monthly_budget":5,)"
                              R"("budget_start_date":"2026-01-02T03:04:05+01:00","metadata":"{\"k\":1}",)"
                              R"("llm_ids":[)" + std::to_string(l1) + "," + std::to_string(l2) + "]"));
  ASSERT_EQ(Code(created), 0) << Message(created);
  EXPECT_TRUE(Body(created).at("success").as_bool());
  EXPECT_EQ(Body(created).at("message").as_string(), "App 7001 stored successfully");
  // Read back through the gateway's own service, since this plugin holds only apps.write and that
  // does not allow GetApp.
  auto app = container_->Management->GetApp(7001);
  ASSERT_TRUE(app.has_value()) << app.error().message();
  EXPECT_EQ(app->name, "made");
  EXPECT_FALSE(app->is_active);
  EXPECT_EQ(app->monthly_budget, 5);
  ASSERT_TRUE(app->budget_start_date.has_value());
  // The offset must be applied: 03:04:05+01:00 is 02:04:05 UTC on 2 January 2026, which is
  // 1767319445.
  EXPECT_EQ(platform::time::ToUnixSeconds(*app->budget_start_date), 1767319445);
  EXPECT_EQ(CountRows(kLinks, 7001), 2);

  // The same id replaces the columns and the links; empty lists remove all.
  auto replaced = Call(*p, "StoreApp",
                       Req(*p, R"("app_id":7001,"name":"renamed","is_active":true,"llm_ids":[)" +
                                   std::to_string(l2) + "]"));
  ASSERT_EQ(Code(replaced), 0) << Message(replaced);
  app = container_->Management->GetApp(7001);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->name, "renamed");
  EXPECT_TRUE(app->is_active);
  // Storing replaces the app and does not patch it: the start date and metadata set by the first
  // call are gone because this request leaves them out.
  EXPECT_FALSE(app->budget_start_date.has_value());
  EXPECT_TRUE(app->metadata.empty());
  EXPECT_EQ(CountRows(kLinks, 7001), 1);

  // A duplicate link fails the whole call: neither the rename nor the
  // cleared links remain.
  auto dup = Call(*p, "StoreApp",
                  Req(*p, R"("app_id":7001,"name":"broken","llm_ids":[)" + std::to_string(l1) + "," +
                              std::to_string(l1) + "]"));
  EXPECT_EQ(Code(dup), grpc::StatusCode::INTERNAL);
  // Only the prefix is compared, as the text after it comes from the database and differs between
  // backends.
  EXPECT_TRUE(Message(dup).starts_with("failed to store app: failed to create app_llm (app=7001, llm=" +
                                       std::to_string(l1) + "): "))
      << Message(dup);
  app = container_->Management->GetApp(7001);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->name, "renamed");
  EXPECT_EQ(CountRows(kLinks, 7001), 1);

  // Leaving out llm_ids is the same as sending an empty list in protobuf, so a plugin that wants
  // to keep the links must send them each time.
  auto cleared = Call(*p, "StoreApp", Req(*p, R"("app_id":7001,"name":"renamed")"));
  ASSERT_EQ(Code(cleared), 0) << Message(cleared);
  EXPECT_EQ(CountRows(kLinks, 7001), 0);

  // A soft-deleted app keeps its id: storing it again fails, no revival.
  ASSERT_TRUE(container_->Management->DeleteApp(7001).has_value());
  auto revive = Call(*p, "StoreApp", Req(*p, R"("app_id":7001,"name":"again")"));
  EXPECT_EQ(Code(revive), grpc::StatusCode::INTERNAL);
  EXPECT_FALSE(container_->Management->GetApp(7001).has_value());
}

TEST_P(ManagementServerTest, KeyValueStoreIsPrivatePerPluginAndHonoursExpiry) {
  auto p = Plugin("kv-a", R"(["kv.readwrite"])");
  auto q = Plugin("kv-b", R"(["kv.readwrite"])");
  ASSERT_TRUE(p && q);
  auto write = [&](plugins::LoadedPlugin& who, const std::string& fields) {
    return Call(who, "WritePluginKV", Req(who, fields));
  };
  // Values are protobuf bytes, which JSON carries as base64. "created" tells a new key from an
  // overwritten one.
  auto first = write(*p, R"("key":"k","value":"aGVsbG8=")");
  ASSERT_EQ(Code(first), 0) << Message(first);
  EXPECT_TRUE(Body(first).at("created").as_bool());
  auto second = write(*p, R"("key":"k","value":"d29ybGQ=")");
  ASSERT_EQ(Code(second), 0) << Message(second);
  EXPECT_FALSE(Body(second).at("created").as_bool());
  auto read = Call(*p, "ReadPluginKV", Req(*p, R"("key":"k")"));
  ASSERT_EQ(Code(read), 0) << Message(read);
  EXPECT_EQ(Body(read).at("value").as_string(), "d29ybGQ=");  // "world"
  // The overwrite updated the existing row: one key, one row per plugin.
  EXPECT_EQ(CountRows("SELECT count(*) FROM plugin_kv WHERE plugin_id = ?", p->ID), 1);

  // The other plugin's same key is its own.
  auto foreign = Call(*q, "ReadPluginKV", Req(*q, R"("key":"k")"));
  EXPECT_EQ(Code(foreign), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Message(foreign), "key not found");
  // "created" is true although the first plugin already has a "k", because keys are looked up per
  // plugin.
  auto own = write(*q, R"("key":"k","value":"")");
  ASSERT_EQ(Code(own), 0) << Message(own);
  EXPECT_TRUE(Body(own).at("created").as_bool());
  // An empty value is stored empty and reads back empty.
  auto empty = Call(*q, "ReadPluginKV", Req(*q, R"("key":"k")"));
  ASSERT_EQ(Code(empty), 0) << Message(empty);
  EXPECT_EQ(Body(empty).at("value").as_string(), "");

  // Past its expiry a key reads as missing, still deletes, and an overwrite
  // without expiry revives it as an update.
  auto expired = write(*p, R"("key":"old","value":"eA==","expire_at":"2020-01-01T00:00:00Z")");
  ASSERT_EQ(Code(expired), 0) << Message(expired);
  auto gone = Call(*p, "ReadPluginKV", Req(*p, R"("key":"old")"));
  EXPECT_EQ(Code(gone), grpc::StatusCode::NOT_FOUND);
  // Reported as an update because the expired row is still in the table; reads hide it, and only a
  // purge or delete removes it. The read that follows succeeds because writing without an expiry
  // clears the old one.
  auto revived = write(*p, R"("key":"old","value":"eQ==")");
  EXPECT_FALSE(Body(revived).at("created").as_bool());
  auto back = Call(*p, "ReadPluginKV", Req(*p, R"("key":"old")"));
  ASSERT_EQ(Code(back), 0) << Message(back);
  write(*p, R"("key":"old","value":"eA==","expire_at":"2020-01-01T00:00:00Z")");
  auto del = Call(*p, "DeletePluginKV", Req(*p, R"("key":"old")"));
  ASSERT_EQ(Code(del), 0);
  // Deleting counts the row even though a read would call it missing. Deleting it once more is no
  // error and just reports false.
  EXPECT_TRUE(Body(del).at("deleted").as_bool());
  auto del_again = Call(*p, "DeletePluginKV", Req(*p, R"("key":"old")"));
  EXPECT_FALSE(Body(del_again).at("deleted").as_bool());

  // The periodic purge takes only what has expired.
  write(*p, R"("key":"stale","value":"eA==","expire_at":"2020-01-01T00:00:00Z")");
  write(*p, R"("key":"fresh","value":"eA==","expire_at":"2999-01-01T00:00:00Z")");
  // Called directly instead of waiting for the background interval. Exactly one entry qualifies:
  // "old" was deleted above, "fresh" expires in 2999, and both plugins' "k" have no expiry and
  // must survive.
  auto purged = container_->PluginManagementServer->PurgeExpiredPluginKV();
  ASSERT_TRUE(purged.has_value()) << purged.error().message();
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(Code(Call(*p, "ReadPluginKV", Req(*p, R"("key":"fresh")"))), 0);
  EXPECT_EQ(Code(Call(*p, "ReadPluginKV", Req(*p, R"("key":"k")"))), 0);
}

TEST_P(ManagementServerTest, QueueControlPayloadReportsTheQueueNeverAStatus) {
  auto p = Plugin("sender", R"(["control.send"])");
  ASSERT_TRUE(p);
  const std::string request =
      Req(*p, R"("payload":"cGF5","correlation_id":"c-1","metadata":{"kind":"usage"})");

  // No queue is attached yet. The call still ends with status OK, so a plugin has to look at
  // "success" and not at the RPC status to learn whether its payload was taken.
  auto none = Call(*p, "QueueControlPayload", request);
  ASSERT_EQ(Code(none), 0) << Message(none);
  EXPECT_FALSE(Body(none).at("success").as_bool());
  EXPECT_EQ(Body(none).at("error_message").as_string(),
            "control payload queue not available (edge mode may not be enabled)");
  EXPECT_EQ(Body(none).at("pending_count").as_string(), "0");

  auto queue = std::make_shared<QueueDouble>();
  // Attached while the plugin is already loaded and takes effect on its next call. The test keeps
  // its own reference in order to inspect the queue.
  container_->PluginManagementServer->SetControlPayloadQueue(queue);
  auto queued = Call(*p, "QueueControlPayload", request);
  ASSERT_EQ(Code(queued), 0) << Message(queued);
  EXPECT_TRUE(Body(queued).at("success").as_bool());
  EXPECT_EQ(Body(queued).at("pending_count").as_string(), "41");
  {
    // The block releases the lock before the next call; otherwise the server's thread would wait
    // on it inside the queue until the call ran into its deadline.
    std::lock_guard lock(queue->mu_);
    ASSERT_EQ(queue->items.size(), 1u);
    EXPECT_EQ(queue->items[0].plugin_id, p->ID);
    // The request carried "cGF5", the base64 form of these bytes, so the queue receives the
    // decoded payload.
    EXPECT_EQ(queue->items[0].payload, "pay");
    EXPECT_EQ(queue->items[0].correlation_id, "c-1");
    EXPECT_EQ(queue->items[0].metadata, (std::map<std::string, std::string>{{"kind", "usage"}}));
    queue->refusal = "queue is full";
  }
  auto refused = Call(*p, "QueueControlPayload", request);
  ASSERT_EQ(Code(refused), 0) << Message(refused);
  EXPECT_FALSE(Body(refused).at("success").as_bool());
  EXPECT_EQ(Body(refused).at("error_message").as_string(), "queue is full");
  // The count is reported on a refusal as well, and is still 40 + 1 because nothing was added.
  EXPECT_EQ(Body(refused).at("pending_count").as_string(), "41");
}

// The parameter is passed to OpenTestDatabase and also becomes the suffix of the test name, so a
// new backend name may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ManagementServerTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pontrel::internal::services
