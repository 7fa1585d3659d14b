// The plugin administration API through the whole server: stored records,
// LLM links, and the views onto the running plugin manager. Writes are
// followed by a reconciliation, watched here through the plugins' processes.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <signal.h>

#include <thread>

#include "internal/server/server.h"
#include "internal/server/server_fixture_test.h"
#include "platform/procplugin/plugin_client.h"
#include "plugins/plugin_manager.h"

namespace pontrel::internal::server {
namespace {

using namespace std::chrono_literals;

// What Call brings back. The status stays 0 when the transfer itself failed, and json is null when
// the body is not valid JSON, so body is what the assertions print.
struct AdminReply {
  long status = 0;
  boost::json::value json;
  std::string body;
};

// Runs a real server on its own thread and talks to it over HTTP with an admin token, while the
// tests also reach into services_ directly to create records and to look at the plugin manager.
class PluginAdminTest : public ServerTest {
 protected:
  void SetUp() override {
    ::setenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS", "1", 1);
    // Comes after the variable is set, so that the services built by the base fixture already run
    // with it.
    ServerTest::SetUp();
    // A token belongs to an app, so the app has to exist before the admin token is generated.
    auto app = services_->Management->CreateApp({.name = "admin-app", .owner_email = "a@example.com"});
    ASSERT_TRUE(app) << app.error().message();
    auto admin = services_->Token->GenerateToken(
        {.app_id = app->id, .name = "admin", .scopes = std::vector<std::string>{"admin"}});
    ASSERT_TRUE(admin) << admin.error().message();
    bearer_ = "Authorization: Bearer " + admin->token;
    auto server = Server::New(config_, *services_, {});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // Listening is done here, before the thread enters Start, so a failure to bind ends the set-up
    // at once and the port is read without waiting for that thread.
    ASSERT_TRUE(server_->Listen());
    http_ = std::thread([this] { (void)server_->Start(); });
    port_ = server_->port();
  }
  // Stops the server, then joins its thread, then lets the base fixture go, because the server
  // works on services_. Start returns only after the shutdown, so joining first would hang.
  // server_ is null when SetUp stopped at an assertion before assigning it, and then there is no
  // thread to join.
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(20s));
      http_.join();
      server_.reset();
    }
    ServerTest::TearDown();
    ::unsetenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS");
    ::unsetenv("PLUGIN_BLOCK_INTERNAL_URLS");
  }

  // Sends one blocking request as the admin and returns whatever came back; it asserts nothing
  // itself, so it can also be used inside a polled condition.
  AdminReply Call(const std::string& method, const std::string& path, const std::string& body = {}) {
    AdminReply a;
    CURL* curl = curl_easy_init();
    curl_slist* list = curl_slist_append(nullptr, bearer_.c_str());
    list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl keeps only the pointer to the body, which the caller's string outlives here. Setting
    // a body would by itself make the request a POST; the custom request above keeps the verb, so
    // a PUT stays a PUT.
    if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // On a failed transfer the status is left at 0, which equals none of the expected codes.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_cleanup(curl);
    // The header list is used by the handle without being copied, so it is freed after the handle
    // and not before.
    curl_slist_free_all(list);
    boost::system::error_code ec;
    a.json = boost::json::parse(a.body, ec);
    return a;
  }

  std::shared_ptr<plugins::PluginManager> Runtime() {
    return std::dynamic_pointer_cast<plugins::PluginManager>(services_->PluginManager);
  }
  // Gives 0 when the plugin is not loaded or has no client, a value no plugin process can have, so
  // callers test for a pid above 0.
  int PidOf(uint64_t id) {
    auto p = Runtime()->GetPlugin(id);
    return p && p->Client ? p->Client->pid() : 0;
  }
  // Waits until `pred` holds (or 60 s passed).
  template <class F>
  bool Eventually(F pred) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The condition is tried before the clock is looked at, so one that already holds returns
    // without a sleep. A slow condition can run past the deadline, as the time is checked only
    // between tries.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string bearer_;
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread http_;
};

std::string Str(const boost::json::value& v, std::string_view key) {
  if (!v.is_object() || !v.as_object().contains(key) || !v.as_object().at(key).is_string()) return "<none>";
  return std::string(v.as_object().at(key).as_string());
}

TEST_F(PluginAdminTest, ListsPageByNormalisedParametersAndFilterByActiveFlag) {
  // Makes 22 active plugins, p0 to p21, and 3 inactive ones, p22 to p24. The three with the hook
  // "auth", p0 to p2, are all active.
  for (int i = 0; i < 25; ++i) {
    auto p = services_->PluginService->CreatePlugin({.name = "p" + std::to_string(i),
                                                     .command = "plugins/p",
                                                     .hook_type = i < 3 ? "auth" : "pre_auth",
                                                     .is_active = i < 22});
    ASSERT_TRUE(p) << p.error().message();
  }
  struct Case {
    std::string query;
    size_t count;
    int64_t page, limit, total, total_pages;
  };
  // With no "active" parameter only active records count, hence the total of 22. A limit of 0, 101
  // or "abc" falls back to 20, and a page below 1 becomes 1. total_pages rounds up: 22 records at
  // 5 a page make 5 pages, at 20 a page 2, the second holding 22 - 20 = 2, and no records make 0
  // pages.
  const Case cases[] = {
      {"", 20, 1, 20, 22, 2},
      {"?limit=0", 20, 1, 20, 22, 2},
      {"?limit=101", 20, 1, 20, 22, 2},
      {"?limit=abc", 20, 1, 20, 22, 2},
      {"?limit=100", 22, 1, 100, 22, 1},
      {"?page=0&limit=5", 5, 1, 5, 22, 5},
      {"?page=-3", 20, 1, 20, 22, 2},
      {"?page=2", 2, 2, 20, 22, 2},
      {"?active=false", 3, 1, 20, 3, 1},
      {"?active=TRUE", 3, 1, 20, 3, 1},
      {"?active=1", 3, 1, 20, 3, 1},
      {"?hook_type=auth", 3, 1, 20, 3, 1},
      {"?hook_type=on_response", 0, 1, 20, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    AdminReply r = Call("GET", "/api/v1/plugins" + c.query);
    // Fatal, because the lookups below throw on a reply that lacks these members.
    ASSERT_EQ(r.status, 200) << r.body;
    const auto& o = r.json.as_object();
    EXPECT_EQ(o.at("data").as_array().size(), c.count);
    const auto& pg = o.at("pagination").as_object();
    EXPECT_EQ(pg.at("page").to_number<int64_t>(), c.page);
    EXPECT_EQ(pg.at("limit").to_number<int64_t>(), c.limit);
    EXPECT_EQ(pg.at("total").to_number<int64_t>(), c.total);
    EXPECT_EQ(pg.at("total_pages").to_number<int64_t>(), c.total_pages);
  }
}

TEST_F(PluginAdminTest, RefusesBadInputBeforeStoringAnything) {
  struct Case {
    std::string name, method, path, body;
    long status;
    std::string error, message;  // message "*": any
  };
  // 4294967296 is 2 to the power of 32, the first number that no longer fits in 32 bits. The
  // update names id 1, which this test has not created, and still expects 400 instead of 404: the
  // command is checked before the record is looked up.
  const Case cases[] = {
      {"dangerous command", "POST", "/api/v1/plugins",
       R"({"name":"x","command":"run.sh & echo","hook_type":"auth"})", 400,
       "Security validation failed",
       "🔒 SECURITY: plugin command contains potentially dangerous character sequence: run.sh & echo"},
      {"file outside", "POST", "/api/v1/plugins",
       R"({"name":"x","command":"file:///tmp/p","hook_type":"auth"})", 400,
       "Security validation failed",
       "🔒 SECURITY: file:// command path not in allowed directories: file:///tmp/p"},
      {"no name", "POST", "/api/v1/plugins", R"({"command":"plugins/p","hook_type":"auth"})", 400,
       "Invalid request format", "*"},
      {"not json", "POST", "/api/v1/plugins", "{", 400, "Invalid request format", "*"},
      {"unknown hook", "POST", "/api/v1/plugins",
       R"({"name":"x","command":"plugins/p","hook_type":"sideways"})", 500,
       "Failed to create plugin", "invalid hook type: sideways"},
      {"letters id", "GET", "/api/v1/plugins/abc", "", 400, "Invalid plugin ID", "ID must be a valid number"},
      {"33-bit id", "GET", "/api/v1/plugins/4294967296", "", 400, "Invalid plugin ID",
       "ID must be a valid number"},
      {"missing", "GET", "/api/v1/plugins/999", "", 404, "Plugin not found", "*"},
      {"delete missing", "DELETE", "/api/v1/plugins/999", "", 404, "Plugin not found", "*"},
      {"empty command on update", "PUT", "/api/v1/plugins/1", R"({"command":""})", 400,
       "Security validation failed", "🔒 SECURITY: plugin command cannot be empty"},
      {"bad LLM id", "GET", "/api/v1/llms/x/plugins", "", 400, "Invalid LLM ID", "ID must be a valid number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminReply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Str(r.json, "error"), c.error);
    // Only the wording is skipped for "*"; the status and the error title are compared in each
    // case.
    if (c.message != "*") EXPECT_EQ(Str(r.json, "message"), c.message);
  }
  // None of the refused bodies sets "is_active", and such a record would be stored inactive, so a
  // record that slipped through would show up in this inactive count.
  AdminReply list = Call("GET", "/api/v1/plugins?active=false");
  EXPECT_EQ(list.json.as_object().at("pagination").as_object().at("total").to_number<int64_t>(), 0);

  // Created without "is_active": stored inactive.
  AdminReply created =
      Call("POST", "/api/v1/plugins", R"({"name":"quiet","command":"plugins/p","hook_type":"auth"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Str(created.json, "message"), "Plugin created successfully");
  EXPECT_EQ(created.json.as_object().at("data").as_object().at("is_active"), false);
}

TEST_F(PluginAdminTest, LinksHealthOCIStatusAndPreWarmAnswerByHTTP) {
  // Only a record to hang links on; the test sends no chat request to its endpoint.
  auto llm = services_->Management->CreateLLM(
      {.name = "L", .vendor = "openai", .endpoint = "http://127.0.0.1:1/v1", .api_key = "k",
       .default_model = "gpt-4o"});
  ASSERT_TRUE(llm) << llm.error().message();
  const std::string links = "/api/v1/llms/" + std::to_string(llm->id) + "/plugins";
  std::vector<uint64_t> ids;
  for (const char* name : {"first", "second"}) {
    auto p = services_->PluginService->CreatePlugin(
        {.name = name, .command = "plugins/none", .hook_type = "pre_auth", .is_active = true});
    ASSERT_TRUE(p);
    ids.push_back(p->id);
  }
  // The ids go in reversed, second before first, so that the listing below proves the order of the
  // request is kept and not the order of the ids.
  AdminReply put = Call("PUT", links,
                        "{\"plugin_ids\":[" + std::to_string(ids[1]) + "," + std::to_string(ids[0]) + "]}");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Str(put.json, "message"), "LLM plugins updated successfully");
  AdminReply got = Call("GET", links);
  ASSERT_EQ(got.status, 200);
  const auto& data = got.json.as_object().at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(Str(data[0], "name"), "second");
  EXPECT_EQ(Str(data[1], "name"), "first");

  // The links made the reconciliation try both plugins; their executable
  // does not exist, so health shows two failures.
  AdminReply health;
  // The reconciliation runs after the PUT has been answered, so the health view is polled. Each
  // try overwrites health, which leaves the last reply for the checks below and for the failure
  // text. The status is tested first because an error reply would lack "summary" and throw.
  ASSERT_TRUE(Eventually([&] {
    health = Call("GET", "/api/v1/plugins/health");
    return health.status == 200 &&
           health.json.as_object().at("summary").as_object().at("failed_plugins").to_number<int64_t>() == 2;
  })) << health.body;
  const auto& summary = health.json.as_object().at("summary").as_object();
  EXPECT_EQ(summary.at("all_ready"), false);
  EXPECT_EQ(summary.at("total_plugins").to_number<int64_t>(), 2);
  const auto& records = health.json.as_object().at("plugins").as_object();
  ASSERT_TRUE(records.contains(std::to_string(ids[0])));
  EXPECT_EQ(Str(records.at(std::to_string(ids[0])), "status"), "failed");
  // Health puts its members at the top level, unlike the list replies, which wrap theirs in
  // "data".
  EXPECT_FALSE(health.json.as_object().contains("data"));

  // An empty list is a valid request that removes the links; it does not mean "leave unchanged".
  EXPECT_EQ(Call("PUT", links, R"({"plugin_ids":[]})").status, 200);
  EXPECT_EQ(Call("GET", links).json.as_object().at("data").as_array().size(), 0u);

  AdminReply oci = Call("GET", "/api/v1/plugins/oci/status");
  EXPECT_EQ(oci.status, 200);
  EXPECT_EQ(oci.json, boost::json::parse(R"({"enabled":false,"message":"OCI plugin support not enabled"})"));

  // This command passes the security check and fails only later, because there is no OCI client:
  // hence 500 and not 400.
  AdminReply prewarm = Call("POST", "/api/v1/plugins/prewarm", R"({"command":"oci://registry.example.com/p:1"})");
  EXPECT_EQ(prewarm.status, 500);
  EXPECT_EQ(Str(prewarm.json, "error"), "Failed to pre-warm plugin");
  EXPECT_EQ(Str(prewarm.json, "message"), "OCI client not available");
  ::setenv("PLUGIN_BLOCK_INTERNAL_URLS", "true", 1);
  // The variable was set while the server was running, so it has to be read per request. The 400
  // also shows that the address is checked before the missing client is noticed.
  AdminReply refused = Call("POST", "/api/v1/plugins/prewarm", R"({"command":"oci://127.0.0.1:5000/p:1"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Str(refused.json, "error"), "Security validation failed");
  EXPECT_EQ(Str(refused.json, "message"),
            "🔒 SECURITY: plugin command targets internal network address: oci://127.0.0.1:5000/p:1");
  EXPECT_EQ(Call("POST", "/api/v1/plugins/prewarm", "{").status, 400);
}

// Follows one plugin through create, update and delete by its routes and process ids. The replies
// show only that the record was written; the running state follows later and is polled.
TEST_F(PluginAdminTest, WritesReconcileTheRunningPlugins) {
  AdminReply created = Call("POST", "/api/v1/plugins",
                            std::string(R"({"name":"ep","command":")") + FAKE_PLUGIN_PATH +
                                R"(","hook_type":"custom_endpoint","is_active":true,)"
                                R"("config":{"slug":"one","endpoints":"GET /a"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const uint64_t id = created.json.as_object().at("data").as_object().at("id").to_number<uint64_t>();
  // The route appears once the plugin is up, so the pid is read only after it.
  ASSERT_TRUE(Eventually([&] { return Runtime()->GetEndpointRoute("GET", "one", "/a") != nullptr; }));
  const int first_pid = PidOf(id);
  ASSERT_GT(first_pid, 0);

  // Only the config changes, yet a new process is expected: the new slug and endpoint have to come
  // from a fresh start.
  AdminReply updated = Call("PUT", "/api/v1/plugins/" + std::to_string(id),
                            R"({"config":{"slug":"two","endpoints":"GET /b"}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  ASSERT_TRUE(Eventually([&] { return Runtime()->GetEndpointRoute("GET", "two", "/b") != nullptr; }));
  // Checked without polling: once the new route can be found, the old one must already be gone.
  EXPECT_EQ(Runtime()->GetEndpointRoute("GET", "one", "/a"), nullptr);
  const int second_pid = PidOf(id);
  EXPECT_GT(second_pid, 0);
  EXPECT_NE(second_pid, first_pid);
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for still counts as existing, so this passes only once the old process has
  // been reaped too.
  EXPECT_TRUE(Eventually([&] { return ::kill(first_pid, 0) != 0; }));

  AdminReply deleted = Call("DELETE", "/api/v1/plugins/" + std::to_string(id));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Str(deleted.json, "message"), "Plugin deleted successfully");
  // The delete is answered before the plugin is unloaded, so unloading and the end of the process
  // are each waited for.
  EXPECT_TRUE(Eventually([&] { return !Runtime()->IsPluginLoaded(id); }));
  EXPECT_TRUE(Eventually([&] { return ::kill(second_pid, 0) != 0; }));
  EXPECT_EQ(Runtime()->GetEndpointRoute("GET", "two", "/b"), nullptr);
}

}  // namespace
}  // namespace pontrel::internal::server
