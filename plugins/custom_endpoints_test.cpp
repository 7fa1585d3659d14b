/*
 * Tests the path helpers, the route table and, with running plugin processes, how PluginManager
 * loads and reconciles plugins. The first tests are plain calls on values. ReconcileTest copies
 * the test plugin into a temporary directory and feeds the manager from DesiredSource, an
 * in-memory set of rows: a test changes rows, calls PrewarmAllPlugins or ReconcilePlugins, then
 * checks process ids and routes. An unchanged pid shows that a plugin was kept, a different one
 * that it was restarted.
 */
#include "plugins/custom_endpoints.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/procplugin/plugin_client.h"
#include "plugins/plugin_manager.h"
#include "proto/plugin.grpc.pb.h"

namespace pontrel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PluginEndpointPath, SplitsSlugAndSubPath) {
  struct Case {
    std::string_view path;
    bool ok;
    std::string_view slug, sub;
  };
  const Case cases[] = {
      {"/plugins/reports", true, "reports", "/"},
      {"/plugins/reports/", true, "reports", "/"},
      {"/plugins/reports/daily/csv", true, "reports", "/daily/csv"},
      {"/plugins/", false, "", ""},
      {"/plugins//x", false, "", ""},
      {"/plugin/x", false, "", ""},
      {"/other/plugins/x", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ParsePluginEndpointPath(c.path);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused path has no value to read, so its slug and sub columns stay unused.
    if (!c.ok) continue;
    EXPECT_EQ(got->slug, c.slug);
    EXPECT_EQ(got->sub_path, c.sub);
  }
}

TEST(PluginEndpointPath, SplitsSegmentsAndChecksRegistrations) {
  EXPECT_TRUE(SplitPathSegments("/").empty());
  EXPECT_TRUE(SplitPathSegments("").empty());
  EXPECT_EQ(SplitPathSegments("//a//b/"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitPathSegments("/daily/csv"), (std::vector<std::string>{"daily", "csv"}));

  for (std::string_view ok : {"/", "/*", "/a/b"}) EXPECT_TRUE(IsValidEndpointPath(ok)) << ok;
  for (std::string_view bad : {"", "a", "/a/../b", "/a..b"}) EXPECT_FALSE(IsValidEndpointPath(bad)) << bad;

  // TRACE drops out, while the repeated "get" stays twice and the order holds.
  EXPECT_EQ(ValidateHTTPMethods({"get", "Post", "TRACE", "get"}),
            (std::vector<std::string>{"GET", "POST", "GET"}));
  EXPECT_TRUE(ValidateHTTPMethods({"TRACE", "CONNECT"}).empty());
}

// Fields not named here keep their defaults, so neither auth nor streaming is set. The name is
// derived from the id: plugin 2 is "p2".
EndpointRoute Route(uint64_t plugin, std::string slug, std::string path,
                    std::vector<std::string> methods) {
  return EndpointRoute{.PluginID = plugin,
                       .PluginName = "p" + std::to_string(plugin),
                       .PluginSlug = std::move(slug),
                       .Path = std::move(path),
                       .Methods = std::move(methods)};
}

TEST(EndpointTable, ExactRouteBeforeCatchAllAndMethodsApart) {
  EndpointTable table;
  table.Store(1, {Route(1, "rep", "/a", {"GET"}), Route(1, "rep", "/*", {"GET", "POST"})});
  auto id_of = [&](std::string_view m, std::string_view sub) -> int {
    auto r = table.Lookup(m, "rep", sub);
    return r ? static_cast<int>(r->PluginID * 10 + (r->Path == "/*" ? 1 : 0)) : -1;
  };
  EXPECT_EQ(id_of("get", "/a"), 10);   // exact, method case-blind
  EXPECT_EQ(id_of("GET", "/a/"), 11);  // a trailing slash is another path
  EXPECT_EQ(id_of("POST", "/a"), 11);  // the exact route lists GET only
  EXPECT_EQ(id_of("PUT", "/a"), -1);
  EXPECT_EQ(table.Lookup("GET", "Rep", "/a"), nullptr);  // slugs compare exactly
  EXPECT_EQ(table.KeyCount(), 3u);
}

TEST(EndpointTable, UnloadingOnePluginLeavesTheRouteAnotherTookOver) {
  EndpointTable table;
  table.Store(1, {Route(1, "shared", "/x", {"GET"}), Route(1, "shared", "/only1", {"GET"})});
  // Plugin 2 takes the "/x" key, yet plugin 1's own list still names that route.
  table.Store(2, {Route(2, "shared", "/x", {"GET"})});
  ASSERT_EQ(table.Lookup("GET", "shared", "/x")->PluginID, 2u);

  // Two routes are counted though only the "/only1" key is erased, since "/x" now points at plugin
  // 2.
  EXPECT_EQ(table.Unregister(1), 2u);
  ASSERT_NE(table.Lookup("GET", "shared", "/x"), nullptr);
  EXPECT_EQ(table.Lookup("GET", "shared", "/x")->PluginID, 2u);
  EXPECT_EQ(table.Lookup("GET", "shared", "/only1"), nullptr);
  EXPECT_EQ(table.Unregister(1), 0u);

  // A route handed out stays usable after the table changes.
  auto kept = table.Lookup("GET", "shared", "/x");
  table.Clear();
  EXPECT_EQ(kept->PluginName, "p2");
  EXPECT_EQ(table.Lookup("GET", "shared", "/x"), nullptr);
}

// A source whose active gateway plugins the test sets.
class DesiredSource final : public PluginSource {
 public:
  void Put(PluginData p) {
    std::lock_guard lock(mu_);
    // std::move is only a cast; the row is moved inside the assignment, after p.id has been read
    // for the key. An existing row with that id is replaced, which is how a test changes a plugin.
    rows_[p.id] = std::move(p);
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    rows_.erase(id);
  }
  // While set, GetAllActiveGatewayPlugins fails before it looks at the rows; GetPlugin still
  // answers.
  void FailDesired(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  Result<PluginData> GetPlugin(uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return Fail("plugin not found");
    return it->second;
  }
  Result<std::vector<PluginData>> GetPluginsForLLM(uint64_t) override { return {}; }
  Result<std::vector<PluginData>> GetPluginsByLLMID(uint64_t) override { return {}; }
  Result<std::vector<PluginData>> GetAllPlugins() override { return {}; }
  Result<std::vector<PluginData>> GetAllActiveGatewayPlugins() override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail("database is locked");
    std::vector<PluginData> out;
    for (const auto& [id, p] : rows_) {
      if (p.is_active) out.push_back(p);
    }
    return out;
  }
  Result<std::vector<uint64_t>> GetAllLLMIDs() override { return {}; }

 private:
  // Guards rows_ and fail_; each method that touches them locks it.
  std::mutex mu_;
  std::map<uint64_t, PluginData> rows_;
  bool fail_ = false;
};

// The test plugin copied into a temporary working directory, processes
// logged by PID.
class ReconcileTest : public ::testing::Test {
 protected:
  ReconcileTest() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a string literal.
    char tmpl[] = "/tmp/plugin-reconcile-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    // The relative paths below resolve against this directory, so the change comes before them.
    fs::current_path(root_);
    fs::create_directory("plugins");
    fs::copy_file(FAKE_PLUGIN_PATH, "plugins/fake");
    fs::permissions("plugins/fake", fs::perms(0755));
    start_log_ = (root_ / "starts.log").string();
    ::setenv("FAKE_PLUGIN_START_LOG", start_log_.c_str(), 1);
    ::unsetenv("FAKE_PLUGIN_MODE");
    source_ = std::make_shared<DesiredSource>();
    manager_ = NewPluginManager(source_, {.stop_bound = 3s});
  }
  ~ReconcileTest() override {
    // The manager goes first, while its directory still exists; the old working directory is
    // restored before the temporary one is deleted.
    manager_.reset();
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  void Put(uint64_t id, std::string config, std::string checksum = "sum",
           std::string command = "plugins/fake") {
    source_->Put(PluginData{.id = id,
                            .name = "fake-" + std::to_string(id),
                            .hook_type = "custom_endpoint",
                            .command = std::move(command),
                            .config = std::move(config),
                            .checksum = std::move(checksum),
                            .is_active = true});
  }
  // Gives -1 for a plugin that is not loaded or has no client, so a check for a pid above 0 also
  // shows that it is loaded.
  int Pid(uint64_t id) {
    std::shared_ptr<LoadedPlugin> p = manager_->GetPlugin(id);
    return p && p->Client ? p->Client->pid() : -1;
  }
  // Signal 0 sends nothing and only asks whether the pid exists. An exited child counts as
  // existing until it is reaped, so the loop polls: 300 tries 10 ms apart, about 3 s.
  static bool Gone(int pid) {
    for (int i = 0; i < 300; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path root_, old_cwd_;
  std::string start_log_;
  std::shared_ptr<DesiredSource> source_;
  std::shared_ptr<PluginManager> manager_;
};

TEST_F(ReconcileTest, ReloadsChangedPluginsUnloadsRemovedOnesAndKeepsTheRest) {
  Put(1, R"({"slug":"one","endpoints":"GET /a","b":1})");
  Put(2, R"({"slug":"two","endpoints":"GET /b"})");
  Put(3, R"({"x":1})");
  ASSERT_TRUE(manager_->PrewarmAllPlugins());
  const int pid1 = Pid(1), pid2 = Pid(2), pid3 = Pid(3);
  ASSERT_GT(pid1, 0);
  ASSERT_GT(pid2, 0);
  ASSERT_GT(pid3, 0);
  ASSERT_NE(manager_->GetEndpointRoute("GET", "one", "/a"), nullptr);
  ASSERT_NE(manager_->GetEndpointRoute("GET", "two", "/b"), nullptr);

  // 1: same configuration in another member order and spacing; 2: a new
  // configuration; 3: a new checksum alone; 4: new.
  Put(1, R"({ "b": 1, "endpoints": "GET /a", "slug": "one" })");
  Put(2, R"({"slug":"two","endpoints":"GET /c"})");
  Put(3, R"({"x":1})", "other-sum");
  Put(4, R"({"slug":"four","endpoints":"POST /d"})");
  ASSERT_TRUE(manager_->ReconcilePlugins());
  EXPECT_EQ(Pid(1), pid1);
  EXPECT_GT(Pid(2), 0);
  EXPECT_NE(Pid(2), pid2);
  EXPECT_TRUE(Gone(pid2));
  EXPECT_NE(Pid(3), pid3);
  EXPECT_GT(Pid(4), 0);
  // The reload must also drop the route of the old configuration, not just add the new one.
  EXPECT_EQ(manager_->GetEndpointRoute("GET", "two", "/b"), nullptr);
  EXPECT_NE(manager_->GetEndpointRoute("GET", "two", "/c"), nullptr);
  EXPECT_NE(manager_->GetEndpointRoute("POST", "four", "/d"), nullptr);

  // Taken before the removal, since Pid(4) gives -1 once the plugin is unloaded.
  const int pid4 = Pid(4);
  source_->Remove(4);
  ASSERT_TRUE(manager_->ReconcilePlugins());
  EXPECT_FALSE(manager_->IsPluginLoaded(4));
  EXPECT_TRUE(Gone(pid4));
  EXPECT_EQ(manager_->GetEndpointRoute("POST", "four", "/d"), nullptr);
  EXPECT_EQ(Pid(1), pid1);
}

TEST_F(ReconcileTest, AnUnreadableDesiredStateChangesNothing) {
  Put(1, R"({"slug":"one","endpoints":"GET /a"})");
  ASSERT_TRUE(manager_->PrewarmAllPlugins());
  const int pid = Pid(1);
  source_->FailDesired(true);
  Status s = manager_->ReconcilePlugins();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "reconcile aborted: failed to get desired plugin state: database is locked");
  // A failed read is not an empty desired state: taking it as one would unload plugin 1.
  EXPECT_EQ(Pid(1), pid);
  EXPECT_FALSE(manager_->PrewarmAllPlugins());
}

TEST_F(ReconcileTest, AFailedLoadIsReportedPerPluginAndTheOthersStillLoad) {
  Put(1, R"({})");
  // Only "plugins/fake" was copied into the directory, so this command names no file.
  Put(7, R"({})", "sum", "plugins/missing");
  Status s = manager_->PrewarmAllPlugins();
  ASSERT_FALSE(s);
  // The message carries the plugin's id and name; only its beginning is compared.
  EXPECT_TRUE(s.error().message().starts_with("plugin 7 (fake-7): failed to "))
      << s.error().message();
  EXPECT_TRUE(manager_->IsPluginLoaded(1));
  // Reconciliation still completes; the failure shows in the health record.
  EXPECT_TRUE(manager_->ReconcilePlugins());
  EXPECT_EQ(manager_->GetPluginHealth().at(7).Status, PluginStatus::kFailed);
}

TEST_F(ReconcileTest, RegistrationsNeedASlugAValidPathAndAMethod) {
  Put(1, R"({"endpoints":"GET /a"})");  // no slug
  // Expected to survive are "/ok" with GET and POST, and "/s". TRACE is not an accepted method,
  // which leaves "/skipped" with none; "nope" lacks the leading slash, and "/bad/../x" holds "..".
  Put(2, R"({"slug":"two","endpoints":"get,Post,TRACE /ok;TRACE /skipped;GET nope;GET /bad/../x;GET /s stream,auth"})");
  ASSERT_TRUE(manager_->PrewarmAllPlugins());
  // Without a slug the routes are left out, not stored under an empty one.
  EXPECT_EQ(manager_->GetEndpointRoute("GET", "", "/a"), nullptr);
  EXPECT_NE(manager_->GetEndpointRoute("GET", "two", "/ok"), nullptr);
  EXPECT_NE(manager_->GetEndpointRoute("POST", "two", "/ok"), nullptr);
  EXPECT_EQ(manager_->GetEndpointRoute("TRACE", "two", "/ok"), nullptr);
  EXPECT_EQ(manager_->GetEndpointRoute("TRACE", "two", "/skipped"), nullptr);
  EXPECT_EQ(manager_->GetEndpointRoute("GET", "two", "nope"), nullptr);
  auto s = manager_->GetEndpointRoute("GET", "two", "/s");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->StreamResponse);
  EXPECT_TRUE(s->RequireAuth);
  EXPECT_EQ(s->PluginID, 2u);

  // Forwarding to a plugin that is not loaded names it.
  auto gone = manager_->HandleEndpointRequest(9, plugin::EndpointRequest(), 1s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "plugin 9 is not loaded");
  // Unloading a plugin also takes its routes out of the table.
  ASSERT_TRUE(manager_->UnloadPlugin(2));
  EXPECT_EQ(manager_->GetEndpointRoute("GET", "two", "/ok"), nullptr);
}

}  // namespace
}  // namespace pontrel::plugins
