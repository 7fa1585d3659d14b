/*
 * Runs the OCI plugin functions and the plugin manager against a fake registry, with a real cache
 * directory and the real test plugin executable. The fixture pushes the executable as an image,
 * and tests add plugin rows to an in-memory source whose commands point at that image. From there
 * a load, a pre-warm or a pre-fetch goes through an OCI client made by Client(), and the tests
 * look at the cache, the registry's request counts and the recorder's calls.
 */
#include "plugins/oci_plugins.h"

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "pkg/ociplugins/oci_plugin_client.h"
#include "platform/http/client.h"
#include "platform/procplugin/plugin_client.h"
#include "plugins/plugin_manager.h"
#include "plugins/pontrel_plugin_client.h"
#include "proto/services/plugin_management_server.h"
#include "tests/fakes/oci/fake_registry.h"

namespace pontrel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pkg::ociplugins::OCIPluginClient;
using tests::fakes::FakeRegistry;

// An in-memory plugin source that lists its rows in ascending ID order, because the map is keyed
// by ID; the pre-warming test relies on that order. The per-LLM queries answer with empty lists.
class ListSource final : public PluginSource {
 public:
  void Put(PluginData p) {
    std::lock_guard lock(mu_);
    // std::move is only a cast until the assignment runs, so p.id can still be read as the key. A
    // row with the same ID is replaced.
    rows_[p.id] = std::move(p);
  }
  Result<PluginData> GetPlugin(uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return Fail(platform::base::NotFoundError("record not found"));
    return it->second;
  }
  Result<std::vector<PluginData>> GetPluginsForLLM(uint64_t) override { return {}; }
  Result<std::vector<PluginData>> GetPluginsByLLMID(uint64_t) override { return {}; }
  Result<std::vector<PluginData>> GetAllPlugins() override {
    std::lock_guard lock(mu_);
    std::vector<PluginData> all;
    for (const auto& [id, p] : rows_) all.push_back(p);
    return all;
  }
  // Takes no lock itself: GetAllPlugins locks the mutex, which is not recursive.
  Result<std::vector<PluginData>> GetAllActiveGatewayPlugins() override { return GetAllPlugins(); }
  Result<std::vector<uint64_t>> GetAllLLMIDs() override { return {}; }

 private:
  std::mutex mu_;
  std::map<uint64_t, PluginData> rows_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fake registry holding the test plugin executable, a cache in a temp
// directory and a fake `cosign` that accepts every signature.
class OCIPluginsTest : public ::testing::Test {
 protected:
  // Each test gets its own registry and temp directory. Pushing the image here means the "v1" tag
  // and the manifest digest in image_ exist before a test body starts.
  OCIPluginsTest() : registry_({.auth = FakeRegistry::Auth::kBearer, .redirect_blobs = true}) {
    char tmpl[] = "/tmp/oci-plugins-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("FAKE_PLUGIN_START_LOG", (dir_ + "/starts.log").c_str(), 1);
    ::unsetenv("FAKE_PLUGIN_MODE");
    cosign_ = dir_ + "/cosign";
    // The script logs its arguments and exits with 0, which the client takes as a good signature
    // whatever it was given; the key file therefore needs no real key.
    std::ofstream(cosign_) << "#!/bin/sh\necho \"$@\" >> " << dir_ << "/cosign.log\nexit 0\n";
    fs::permissions(cosign_, fs::perms(0755));
    std::ofstream(dir_ + "/signer.pub") << "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n";
    image_ = registry_.PushPluginImage("plugins/fake", ReadFile(FAKE_PLUGIN_PATH), R"({"name":"fake","version":"0.1.0"})",
                                       "v1");
    source_ = std::make_shared<ListSource>();
  }
  ~OCIPluginsTest() override {
    // The manager goes before the client it may have been given, and both go before the directory
    // with the cache is deleted.
    manager_.reset();
    client_.reset();
    fs::remove_all(dir_);
  }

  // Makes a new client over the test's cache directory and keeps it in client_, so that a test can
  // ask the same client later what was cached. A test has to call it before using client_.
  std::shared_ptr<OCIPluginClient> Client() {
    pkg::ociplugins::OCIConfig config;
    config.cache_dir = dir_ + "/cache";
    config.gc_interval = 0ms;
    config.default_public_keys = {"file:" + dir_ + "/signer.pub"};
    auto c = pkg::ociplugins::NewOCIPluginClient(
        config, {.http_client = platform::http::Client::New(), .cosign_program = cosign_});
    EXPECT_TRUE(c) << c.error().message();
    client_ = *c;
    return client_;
  }

  void Put(uint64_t id, std::string command, std::string hook = "pre_auth") {
    source_->Put(PluginData{.id = id, .name = "oci-" + std::to_string(id), .hook_type = std::move(hook),
                            .command = std::move(command), .config = "{}", .checksum = "c", .is_active = true});
  }

  // `ref` is the tag or digest with its separator, and may carry parameters: ":v1", "@" plus a
  // digest, or ":v1?arch=linux/arm64".
  std::string Command(const std::string& ref) const { return "oci://" + registry_.registry() + "/plugins/fake" + ref; }

  FakeRegistry registry_;
  FakeRegistry::Image image_;
  std::string dir_, cosign_;
  std::shared_ptr<ListSource> source_;
  std::shared_ptr<OCIPluginClient> client_;
  std::shared_ptr<PluginManager> manager_;
};

TEST_F(OCIPluginsTest, TheManagerLoadsAndCallsAPluginFromARegistry) {
  manager_ = NewPluginManager(source_);
  Put(7, Command(":v1"));
  // Without a client the load has to fail, and the failure must not stick: the same ID loads
  // further down once the client is set.
  auto without = manager_->LoadPlugin(7);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(),
            "failed to create plugin client: OCI client not initialized - pontrel must be configured with OCI support");

  manager_->SetOCIClient(Client());
  manager_->SetManagementServer(std::make_shared<proto::services::UnimplementedPontrelManagementServiceServer>());
  EXPECT_TRUE(manager_->HasOCIClient());
  auto loaded = manager_->LoadPlugin(7);
  ASSERT_TRUE(loaded) << loaded.error().message();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  plugin::PingRequest ping;
  ping.set_timestamp(42);
  plugin::PingResponse pong;
  ASSERT_TRUE((*loaded)->GRPCClient->Stub().Ping(&ctx, ping, &pong).ok());
  EXPECT_EQ(pong.timestamp(), 42);
  EXPECT_TRUE(client_->HasPlugin(image_.manifest_digest, pkg::ociplugins::RuntimePlatform()));
  EXPECT_FALSE(registry_.storage_requests().empty());

  // Loaded again by digest, it comes from the cache without the registry.
  Put(8, Command("@" + image_.manifest_digest));
  // The count is taken after the first load and compared after the second. An equal count shows
  // that a digest reference is served from the cache without even a manifest lookup.
  const size_t requests = registry_.total_requests();
  auto cached = manager_->LoadPlugin(8);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(registry_.total_requests(), requests);
  EXPECT_TRUE(manager_->GetPluginHealth()[8].IsCached);
  EXPECT_TRUE(manager_->GetPluginHealth()[8].IsOCI);
  // The process ID is read first, because the reset below gives up the test's hold on the loaded
  // plugin before the manager shuts down.
  int pid = (*cached)->Client->pid();
  cached->reset();
  loaded->reset();
  EXPECT_TRUE(manager_->Shutdown(10s));
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for still counts as existing, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(OCIPluginsTest, PreWarmingFetchesGatewayPluginsAndReportsFailures) {
  Put(1, Command(":v1"));
  Put(2, Command(":missing"));
  Put(3, Command(":v1"), "scheduled_task");  // no gateway hook: skipped
  Put(4, "plugins/local");                    // not from a registry
  std::vector<std::pair<uint64_t, PluginStatus>> seen;
  OCIPrewarmRecorder record = [&](const PluginData& p, PluginStatus s, const Error* e, std::chrono::nanoseconds) {
    seen.emplace_back(p.id, s);
    // The error pointer is set exactly when the status is kFailed, so a recorder can go by either.
    EXPECT_EQ(e != nullptr, s == PluginStatus::kFailed);
  };
  // A null client is a success that records nothing, not even "loading".
  EXPECT_TRUE(PreWarmOCIPlugins(nullptr, *source_, record));
  EXPECT_TRUE(seen.empty());

  auto client = Client();
  Status s = PreWarmOCIPlugins(client.get(), *source_, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to pre-warm 1 out of 2 OCI plugins");
  // The recorder sees a plugin's result before the next one starts, in ID order. Plugins 3 and 4
  // never appear, and plugin 2's missing tag leaves plugin 1 cached.
  const std::vector<std::pair<uint64_t, PluginStatus>> want = {
      {1, PluginStatus::kLoading}, {1, PluginStatus::kReady}, {2, PluginStatus::kLoading}, {2, PluginStatus::kFailed}};
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(client->HasPlugin(image_.manifest_digest, pkg::ociplugins::RuntimePlatform()));
}

TEST_F(OCIPluginsTest, PreFetchAndStatistics) {
  EXPECT_EQ(PreFetchOCIPlugin(nullptr, Command(":v1")).error().message(), "OCI client not available");
  EXPECT_EQ(GetOCIStats(nullptr), (boost::json::object{{"enabled", false}}));
  EXPECT_EQ(ListCachedOCIPlugins(nullptr).error().message(), "OCI client not available");

  auto client = Client();
  Status bad = PreFetchOCIPlugin(client.get(), "oci://nothing");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse OCI command: invalid OCI reference"));
  ASSERT_TRUE(PreFetchOCIPlugin(client.get(), Command(":v1")));
  // The same tag for another architecture is a second cache entry, which gives the two entries
  // counted below.
  ASSERT_TRUE(PreFetchOCIPlugin(client.get(), Command(":v1?arch=linux/arm64")));
  boost::json::object stats = GetOCIStats(client.get());
  EXPECT_EQ(stats["enabled"], true);
  // Each entry has its own copy of the executable, so the cache must be larger than two of them;
  // the rest is what is stored beside them.
  EXPECT_GT(stats["cache_size_bytes"].as_int64(), 2 * static_cast<int64_t>(fs::file_size(FAKE_PLUGIN_PATH)));
  EXPECT_EQ(stats["cached_plugins_count"], 2);
  EXPECT_EQ(stats["plugins_by_registry"], (boost::json::object{{registry_.registry(), 2}}));
  // The first fetch named no architecture and was filed under linux/amd64, the second under the
  // one its command asked for.
  EXPECT_EQ(stats["plugins_by_architecture"],
            (boost::json::object{{"linux/amd64", 1}, {"linux/arm64", 1}}));
  EXPECT_EQ(ListCachedOCIPlugins(client.get())->size(), 2u);
}

}  // namespace
}  // namespace pontrel::plugins
