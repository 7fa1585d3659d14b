// End to end on one edge: the test plugin executable queues payloads
// through the management service for plugins, the edge's queue stores
// them, the edge client's heartbeats send them in batches to an accepting
// control side, and sent rows are removed once past the retention.

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/database/mapper.h"
#include "internal/grpc/edge/control_payload_queue.h"
#include "internal/grpc/edge/edge_client.h"
#include "internal/services/pontrel_management_server.h"
#include "internal/services/service_container.h"
#include "internal/services/test_database.h"
#include "plugins/plugin_manager.h"
#include "plugins/pontrel_plugin_client.h"
#include "proto/config_sync.pb.h"
#include "tests/fakes/control/fake_control.h"

namespace pontrel::internal::grpc::edge {
namespace {

namespace fs = std::filesystem;
using tests::fakes::FakeControl;
using namespace std::chrono_literals;

// Gives each test its own temporary directory, database and service container; the parameter names
// the database backend. The working directory moves there because the plugin is registered by the
// relative path "plugins/fake". That directory belongs to the whole process, so these tests cannot
// share a process with others running in parallel.
class PluginPayloadTest : public ::testing::TestWithParam<std::string> {
 protected:
  PluginPayloadTest() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/plugin-payload-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    fs::create_directory("plugins");
    fs::copy_file(FAKE_PLUGIN_PATH, "plugins/fake");
    // The copy needs its execute bit, since the plugin runs as an executable.
    fs::permissions("plugins/fake", fs::perms(0755));
    ::unsetenv("FAKE_PLUGIN_MODE");
    tdb_ = services::testing::OpenTestDatabase(GetParam(), "plugin_payload");
    // Without a database the container and manager stay null; SetUp then skips the test, and the
    // destructor has to cope with both.
    if (!tdb_->db) return;
    config::Config config;
    config.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
    config.OCIPlugins.CacheDir.clear();
    container_ = services::BuildServiceContainer(tdb_->db, config);
    // Yields null if the container holds another implementation, which SetUp reports.
    manager_ = dynamic_cast<plugins::PluginManager*>(container_->PluginManager.get());
  }
  ~PluginPayloadTest() override {
    // Plugins are stopped while their services still exist. The container then goes before the
    // database it was built on, and the working directory is restored before the temporary one is
    // deleted.
    if (container_) (void)container_->PluginManager->Shutdown(5s);
    container_.reset();
    tdb_.reset();
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  void SetUp() override {
    if (!tdb_->db) GTEST_SKIP() << tdb_->skip_reason;
    ASSERT_NE(manager_, nullptr);
    ASSERT_TRUE(container_->PluginManagementServer);
  }

  // Stores the plugin, grants it the scope for sending payloads and loads it. Returns null after a
  // recorded failure, because ASSERT macros cannot be used in a function that returns a value.
  std::shared_ptr<plugins::LoadedPlugin> Plugin() {
    auto stored = container_->PluginService->CreatePlugin(
        {.name = "sender", .command = "plugins/fake", .hook_type = "pre_auth", .is_active = true});
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    if (!stored) return nullptr;
    // The scope is written straight to the table before LoadPlugin, so it is in place when the
    // plugin is loaded.
    auto n = tdb_->db->Exec("UPDATE plugins SET service_scopes = ? WHERE id = ?", R"(["control.send"])",
                            stored->id);
    EXPECT_TRUE(n.has_value());
    auto loaded = manager_->LoadPlugin(stored->id);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return loaded ? *loaded : nullptr;
  }

  // The plugin calls QueueControlPayload; the answer's response object.
  static boost::json::object Queue(plugins::LoadedPlugin& p, const std::string& payload_b64,
                                   const std::string& correlation) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    plugin::CallRequest req;
    req.set_method("mgmt");
    // The first line names the management method and the rest is its JSON request. The arguments
    // are inserted without escaping, so they must not contain quotes or backslashes.
    req.set_payload("QueueControlPayload\n{\"context\":{\"plugin_id\":" + std::to_string(p.ID) +
                    "},\"payload\":\"" + payload_b64 + "\",\"correlation_id\":\"" + correlation +
                    "\",\"metadata\":{\"kind\":\"usage\"}}");
    plugin::CallResponse resp;
    ::grpc::Status s = p.GRPCClient->Stub().Call(&ctx, req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    boost::system::error_code ec;
    auto v = boost::json::parse(resp.data(), ec);
    EXPECT_FALSE(ec) << resp.data();
    if (ec || !v.as_object().contains("response")) return {};
    // The outer call can succeed while the management call made by the plugin fails; that inner
    // status is in "code", where 0 means OK.
    EXPECT_EQ(v.as_object().at("code").as_int64(), 0) << resp.data();
    return v.as_object().at("response").as_object();
  }

  fs::path root_, old_cwd_;
  std::unique_ptr<services::testing::TestDatabase> tdb_;
  std::unique_ptr<services::ServiceContainer> container_;
  // Borrowed from container_, so it must not be used after the container is reset.
  plugins::PluginManager* manager_ = nullptr;
};

TEST_P(PluginPayloadTest, QueuedByAPluginBatchedToTheControlSideAndCleanedUp) {
  auto p = Plugin();
  ASSERT_TRUE(p);
  auto queue = NewControlPayloadQueue(tdb_->db, {}, "edge-1", "ns");
  ASSERT_TRUE(queue->Start());
  // The server stores payloads in the same queue object that the client is given below, which is
  // how a plugin's call reaches the control side.
  container_->PluginManagementServer->SetControlPayloadQueue(queue);

  FakeControl control;
  EdgeClientOptions o;
  o.hub.Mode = "edge";
  o.hub.ControlEndpoint = control.address();
  o.hub.EdgeID = "edge-1";
  o.hub.EdgeNamespace = "ns";
  o.hub.ClientToken = "edge-secret";
  o.hub.ClientTLSEnabled = false;
  o.hub.AllowInsecure = true;
  o.hub.HeartbeatInterval = 50ms;
  o.hub.SyncTimeout = 2s;
  // Payloads first, the edge client later: one batch holds all three.
  auto first = Queue(*p, "cGF5", "c-1");  // "pay"
  EXPECT_TRUE(first["success"].as_bool()) << boost::json::serialize(first);
  // A string because protobuf's JSON form writes 64-bit integers as strings.
  EXPECT_EQ(first["pending_count"].as_string(), "1");
  Queue(*p, "dHdv", "c-2");  // "two"
  auto third = Queue(*p, "dGhyZWU=", "c-3");  // "three"
  EXPECT_EQ(third["pending_count"].as_string(), "3");
  EXPECT_TRUE(control.batches().empty()) << "below the threshold, nothing is sent before a heartbeat";

  SimpleEdgeClient client(o);
  // Set before Start, so the queue already has the connection when the first heartbeat asks for a
  // flush.
  client.SetControlPayloadQueue(queue);
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(control.WaitFor([&] { return !control.batches().empty(); }));
  const auto batch = control.batches().front();
  ASSERT_EQ(batch.payloads_size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batch.payloads(i).plugin_id(), p->ID);
    // The batch keeps the queueing order: index 0 carries "c-1" and index 2 carries "c-3".
    EXPECT_EQ(batch.payloads(i).correlation_id(), "c-" + std::to_string(i + 1));
    EXPECT_EQ(batch.payloads(i).metadata().at("kind"), "usage");
  }
  // The plugin sent base64, and the control side receives the decoded bytes: "cGF5" arrives as
  // "pay".
  EXPECT_EQ(batch.payloads(0).payload(), "pay");
  EXPECT_EQ(batch.payloads(2).payload(), "three");
  // The control side can record the batch before the edge has marked its rows as sent. Waiting for
  // zero makes sure sent_at is written before the update below changes it.
  ASSERT_TRUE(control.WaitFor([&] { return queue->GetPendingCount() == 0; }));

  // Sent rows stay for the retention; older ones go with the next flush.
  auto aged = tdb_->db->Exec("UPDATE control_payloads SET sent_at = ? WHERE correlation_id = ?",
                             database::StampNow() - 25h, "c-1");
  ASSERT_TRUE(aged);
  // A heartbeat flushes only when rows are pending, so a new payload is needed to trigger the
  // removal of the aged row.
  Queue(*p, "Zm91cg==", "c-4");  // "four"
  ASSERT_TRUE(control.WaitFor([&] { return control.batches().size() == 2; }));
  auto count = [&](const char* where) {
    auto n = database::Count(*tdb_->db, std::string("SELECT count(*) FROM control_payloads WHERE ") + where);
    // A failed query gives -1, which matches neither of the counts expected below.
    return n ? *n : -1;
  };
  ASSERT_TRUE(control.WaitFor([&] { return count("correlation_id = 'c-1'") == 0; }));
  // The rows c-2, c-3 and c-4 remain, because only c-1 was moved 25 hours back.
  EXPECT_EQ(count("correlation_id <> 'c-1'"), 3);
  (void)client.Stop();
}

// Runs the test once per backend and uses the backend's name as the suffix, which may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, PluginPayloadTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pontrel::internal::grpc::edge
