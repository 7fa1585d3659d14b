/*
 * Runs the container on a migrated SQLite database that each test opens for itself. The tests
 * cover the standalone build, the order of health errors, the timing and stopping of the token
 * clean-up, and the OCI client with both usable and unusable cache directories. A fake plugin
 * manager enters through the seam where a test must control plugin health; elsewhere the real one
 * is used.
 */
#include "internal/services/service_container.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/services/test_database.h"

namespace pontrel::internal::services {
namespace {

// A plugin manager whose readiness and health summary both come from two public counters, so a
// test sets the health it wants by writing `failed` and `loading`, even after the container is
// built. Data handed to it is accepted and dropped.
class FakePlugins final : public PluginManagerInterface {
 public:
  int64_t failed = 0, loading = 0;
  Status ExecuteDataCollection(const ProxyLogData&) override { return {}; }
  Status ExecuteDataCollection(const AnalyticsData&) override { return {}; }
  Status ExecuteDataCollection(const BudgetUsageData&) override { return {}; }
  bool ShouldReplaceDatabaseStorage(std::string_view) override { return false; }
  void BufferToolCalls(std::vector<ToolCallBuffer>) override {}
  void BufferComplianceEvents(std::vector<ComplianceEventBuffer>) override {}
  bool IsAllPluginsReady() override { return failed == 0 && loading == 0; }
  std::map<std::string, int64_t> GetPluginHealthSummary() override {
    return {{"failed_plugins", failed}, {"loading_plugins", loading}};
  }
  bool HasOCIClient() override { return false; }
};

class ServiceContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name becomes part of the directory name, which keeps tests of one process apart.
    tdb_ = testing::OpenTestDatabase(
        "sqlite", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A fatal failure in SetUp keeps the test body from running with a null database.
    ASSERT_TRUE(tdb_->db);
    config_.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
    config_.OCIPlugins.CacheDir.clear();  // no OCI plugin cache under /var/lib
    config_.HubSpoke.EdgeNamespace = "ns";
  }
  std::unique_ptr<testing::TestDatabase> tdb_;
  config::Config config_;
};

TEST_F(ServiceContainerTest, StandaloneHasEveryServiceAndIsHealthy) {
  auto c = NewServiceContainer(tdb_->db, config_);
  ASSERT_TRUE(c);
  ServiceContainer& s = **c;
  EXPECT_TRUE(s.DB && s.Repository && s.GatewayService && s.BudgetService && s.AnalyticsService &&
              s.Management && s.Token && s.FilterService && s.PluginService && s.AuthProvider &&
              s.Crypto && s.PluginManager && s.ModelRouterService);
  // Without seams the factory must pick the database-backed gateway service, so the concrete type
  // is checked.
  EXPECT_NE(dynamic_cast<DatabaseGatewayService*>(s.GatewayService.get()), nullptr);
  EXPECT_EQ(s.GetEdgeNamespace(), "ns");
  EXPECT_TRUE(s.Health());
  auto stats = s.GetStats();
  // The optional must be filled even though the count is 0: empty would mean that the count
  // failed.
  ASSERT_TRUE(stats.tokens);
  EXPECT_EQ(stats.tokens->TotalTokens, 0);
  EXPECT_EQ(stats.analytics.max_buffer_size, 1000);
}

TEST_F(ServiceContainerTest, HealthReportsFailedBeforeLoadingPlugins) {
  auto plugins = std::make_shared<FakePlugins>();
  ServiceContainerSeams seams;
  // Returns the object the test also holds, so the counters can be changed after the build.
  seams.plugin_manager = [plugins](std::shared_ptr<PluginSource>) { return plugins; };
  auto c = BuildServiceContainer(tdb_->db, config_, seams);
  // Both counters are 1, so either error would apply; getting the "failed" text proves which check
  // comes first. Clearing `failed` then uncovers the loading error.
  plugins->failed = 1;
  plugins->loading = 1;
  auto h = c->Health();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "plugin health check failed: 1 plugins failed");
  plugins->failed = 0;
  EXPECT_EQ(c->Health().error().message(), "plugin health check failed: 1 plugins still loading");
}

TEST_F(ServiceContainerTest, TokenCleanupRunsEachIntervalAndEndsWithItsToken) {
  auto c = BuildServiceContainer(tdb_->db, config_);
  std::stop_source stop;
  c->StartBackgroundTasks(stop.get_token());
  // Ends before the first (hourly) clean-up.
  stop.request_stop();
  // The destructor joins the task, so if the stop did not wake the wait, this would block for up
  // to an hour.
  c.reset();

  auto fast = BuildServiceContainer(tdb_->db, config_);
  // Must come before StartBackgroundTasks, which copies the interval.
  fast->SetCleanupIntervalForTesting(std::chrono::milliseconds(5));
  std::stop_source stop2;
  fast->StartBackgroundTasks(stop2.get_token());
  // Two rounds need little more than 10 ms; the 10 s limit keeps a stuck task from hanging the
  // test and leaves room for a slow machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fast->cleanups_run() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(fast->cleanups_run(), 2);
  stop2.request_stop();
}

}  // namespace
}  // namespace pontrel::internal::services

namespace pontrel::internal::services {
namespace {

TEST_F(ServiceContainerTest, WiresAnOCIClientWhenItsCacheCanBeMade) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/container-oci-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // A regular file used as a parent directory below: creating a directory under it fails whatever
  // the user's permissions are.
  std::ofstream(dir + "/a-file") << "x";
  struct Case {
    const char* name;
    std::string cache_dir;
    bool want_client;
  };
  const Case cases[] = {{"cache in a temp dir", dir + "/cache", true},
                        {"cache that cannot be made", dir + "/a-file/cache", false},
                        {"no cache dir", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = config_;
    config.OCIPlugins.CacheDir = c.cache_dir;
    auto container = BuildServiceContainer(tdb_->db, config);
    EXPECT_EQ(container->PluginManager->HasOCIClient(), c.want_client);
    // Health holds in all three cases, since a client that cannot be made does not count as a
    // failed plugin.
    EXPECT_TRUE(container->Health());
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/cache/bins"));

  // An OCI plugin that cannot be fetched at start leaves a failed record.
  {
    // This container has no OCI cache and serves to store the plugin row. The row outlives it in
    // the shared database, where the next build finds it for the pre-warm.
    auto first = BuildServiceContainer(tdb_->db, config_);
    ASSERT_TRUE(first->PluginService->CreatePlugin({.name = "remote",
                                                    .command = "oci://127.0.0.1:1/team/p:v1",
                                                    .hook_type = "pre_auth",
                                                    .is_active = true}));
  }
  config::Config config = config_;
  config.OCIPlugins.CacheDir = dir + "/cache";
  // Nothing is expected to listen on the row's local port 1, so the fetch fails without outside
  // network access, and the build still returns a container.
  auto container = BuildServiceContainer(tdb_->db, config);
  Status health = container->Health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "plugin health check failed: 1 plugins failed");
  EXPECT_EQ(container->PluginManager->GetPluginHealthSummary()["oci_plugins"], 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pontrel::internal::services
