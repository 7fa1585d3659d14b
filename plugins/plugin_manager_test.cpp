/*
 * Runs a real plugin manager against separate plugin processes and checks how it loads, shares,
 * attaches to, unloads and shuts down plugins. A test stores a row, builds a manager and loads by
 * ID; the plugin then reports over gRPC what it received, and a start log of process IDs shows how
 * many processes ran and whether they are gone. The plugin's behaviour comes from an environment
 * variable that it inherits, so this has to be set before the load. Later tests replace parts of
 * this setup with an in-process gRPC server, a Go plugin, a service container with its own
 * database, or a second manager.
 */
#include "plugins/plugin_manager.h"

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "platform/procplugin/plugin_client.h"
#include "plugins/pontrel_plugin_client.h"
#include "proto/go_plugin/grpc_broker.grpc.pb.h"
#include "proto/go_plugin/grpc_controller.grpc.pb.h"
#include "proto/go_plugin/health.grpc.pb.h"
#include "proto/services/plugin_management_server.h"

namespace pontrel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only lookup by ID is backed by rows; the list calls return nothing because the tests here load
// plugins by ID. The mutex is needed since some tests load from several threads at once.
class MemorySource final : public PluginSource {
 public:
  void Put(PluginData p) {
    std::lock_guard lock(mu_);
    // Replaces a row with the same ID, which lets the table of failing loads use plugin 4 again
    // and again with another config.
    rows_[p.id] = std::move(p);
  }
  Result<PluginData> GetPlugin(uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    // This text shows up inside the manager's own error for an unknown ID, so a test below depends
    // on its wording.
    if (it == rows_.end()) return Fail(NotFoundErrorText());
    return it->second;
  }
  Result<std::vector<PluginData>> GetPluginsForLLM(uint64_t) override { return {}; }
  Result<std::vector<PluginData>> GetPluginsByLLMID(uint64_t) override { return {}; }
  Result<std::vector<PluginData>> GetAllPlugins() override { return {}; }
  Result<std::vector<PluginData>> GetAllActiveGatewayPlugins() override { return {}; }
  Result<std::vector<uint64_t>> GetAllLLMIDs() override { return {}; }

 private:
  static Error NotFoundErrorText() { return platform::base::NotFoundError("record not found"); }
  std::mutex mu_;
  std::map<uint64_t, PluginData> rows_;
};

// A working directory whose "plugins" directory holds the test plugin, and
// a manager over an in-memory plugin source.
class PluginManagerTest : public ::testing::Test {
 protected:
  PluginManagerTest() {
    // mkdtemp fills in the X characters in place, so the array must be writable.
    char tmpl[] = "/tmp/plugin-manager-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    // The relative command "plugins/fake" is resolved from here, and it is the "plugins" directory
    // below this one that the manager accepts executables from.
    fs::current_path(root_);
    fs::create_directory("plugins");
    fs::copy_file(FAKE_PLUGIN_PATH, "plugins/fake");
    fs::permissions("plugins/fake", fs::perms(0755));
    // Kept as an absolute path, because the plugin process writes to it and the test reads it.
    start_log_ = (root_ / "starts.log").string();
    ::setenv("FAKE_PLUGIN_START_LOG", start_log_.c_str(), 1);
    ::unsetenv("FAKE_PLUGIN_MODE");
    source_ = std::make_shared<MemorySource>();
  }
  // Drops the manager first, while the directory its plugins were started from still exists, then
  // leaves that directory so it can be removed.
  ~PluginManagerTest() override {
    manager_.reset();
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Replaces the manager of an earlier call, so a reference from that call is no longer valid.
  // Tests pass their own options here to shorten timeouts.
  PluginManager& Manager(PluginManagerOptions options = {}) {
    manager_ = NewPluginManager(source_, options);
    return *manager_;
  }

  void Put(uint64_t id, std::string config, std::string command = "plugins/fake",
           bool active = true) {
    source_->Put(PluginData{.id = id,
                            .name = "fake-" + std::to_string(id),
                            .hook_type = "pre_auth",
                            .command = std::move(command),
                            .config = std::move(config),
                            .checksum = "sum",
                            .is_active = active});
  }

  // One entry per process that got far enough to record itself, so the size counts starts and the
  // values serve to check for leftovers. A log that doesn't exist yet gives an empty list.
  std::vector<int> Starts() const {
    std::vector<int> pids;
    std::ifstream in(start_log_);
    int pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
  }

  // Signal 0 delivers nothing and only tests whether the process exists. A child that has exited
  // but was not yet waited for still counts as existing, so false also means that the manager has
  // reaped it.
  static bool Running(int pid) { return ::kill(pid, 0) == 0; }

  static boost::json::object Report(LoadedPlugin& p) {
    grpc::ClientContext ctx;
    // Keeps a plugin that doesn't answer from blocking the test run.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    plugin::CallRequest req;
    req.set_method("report");
    plugin::CallResponse resp;
    grpc::Status s = p.GRPCClient->Stub().Call(&ctx, req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return boost::json::parse(resp.data()).as_object();
  }

  fs::path root_, old_cwd_;
  std::string start_log_;
  std::shared_ptr<MemorySource> source_;
  std::shared_ptr<PluginManager> manager_;
};

// Takes one plugin through its whole life: load, configuration, broker connection, repeated load
// and unload.
TEST_F(PluginManagerTest, LoadsWithTheFlattenedConfigAndAManagementServerOnBrokerOne) {
  PluginManager& m = Manager();
  // Set before the load, because the plugin is told at initialisation which broker ID to dial.
  m.SetManagementServer(std::make_shared<proto::services::UnimplementedPontrelManagementServiceServer>());
  // One value of each JSON kind except an array, plus a "_plugin_id" that tries to take the place
  // of the manager's own.
  Put(5, R"({"s":"text","n":30,"b":true,"o":{"z":1,"a":"x"},"nil":null,"_plugin_id":"mine"})");

  auto loaded = m.LoadPlugin(5);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  boost::json::object report = Report(**loaded);
  // Every value reaches the plugin as text: 30 becomes "30", null becomes "null", and the nested
  // object becomes compact JSON with its keys sorted, so z,a turns into a,z. The configured
  // "_plugin_id" of "mine" loses to the real ID, 5.
  boost::json::object want = {{"s", "text"},         {"n", "30"},
                              {"b", "true"},         {"o", R"({"a":"x","z":1})"},
                              {"nil", "null"},       {"_plugin_id", "5"},
                              {"_service_broker_id", "1"}};
  EXPECT_EQ(report["config"].as_object(), want);
  // The plugin dialled broker 1 and reached the management service there,
  // whose default answers every call Unimplemented.
  EXPECT_EQ(report["broker_code"].as_int64(), static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  EXPECT_EQ(report["broker_message"].as_string(), "method ListLLMs not implemented");

  auto health = m.GetPluginHealth();
  ASSERT_TRUE(health.contains(5));
  EXPECT_EQ(health[5].Status, PluginStatus::kReady);
  EXPECT_EQ(health[5].Command, "plugins/fake");
  EXPECT_GT(health[5].LoadTime.count(), 0);

  // A second load returns the same instance and records "ready" without a
  // command.
  auto again = m.LoadPlugin(5);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), loaded->get());
  EXPECT_EQ(m.GetPluginHealth()[5].Command, "");
  // Two loads but one start, so the second call didn't launch a process that was then thrown away.
  EXPECT_EQ(Starts().size(), 1u);

  // The process ID and both socket paths are read now, since they can't be asked of the client
  // once the plugin is unloaded.
  int pid = (*loaded)->Client->pid();
  std::vector<std::string> sockets = (*loaded)->Client->broker()->SocketPaths();
  ASSERT_EQ(sockets.size(), 1u);
  std::string plugin_socket = (*loaded)->Client->ReattachInfo()->address;
  // Lets go of the test's own references, so that the instance isn't kept alive from here while it
  // is being unloaded.
  loaded->reset();
  again->reset();
  ASSERT_TRUE(m.UnloadPlugin(5).has_value());
  EXPECT_FALSE(Running(pid));
  EXPECT_FALSE(fs::exists(sockets[0]));
  EXPECT_FALSE(fs::exists(plugin_socket));
  EXPECT_EQ(m.GetPlugin(5), nullptr);
  // Unloading removes the instance but keeps the last recorded status, so "ready" here doesn't
  // mean that the plugin is still loaded.
  EXPECT_EQ(m.GetPluginHealth()[5].Status, PluginStatus::kReady);
  EXPECT_EQ(m.UnloadPlugin(5).error().message(), "plugin 5 is not loaded");
}

TEST_F(PluginManagerTest, WithoutAManagementServerThePluginLoadsWithoutABroker) {
  PluginManager& m = Manager();
  // An empty config text is accepted and counts as no settings, unlike the array further down,
  // which is an error.
  Put(3, "");
  auto loaded = m.LoadPlugin(3);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  boost::json::object report = Report(**loaded);
  // There is no "_service_broker_id" without a management server, and the plugin reports -1
  // because it dialled nothing.
  EXPECT_EQ(report["config"].as_object(), (boost::json::object{{"_plugin_id", "3"}}));
  EXPECT_EQ(report["broker_code"].as_int64(), -1);
}

// The slow initialisation leaves a wide gap in which the second call arrives while the first is
// still loading. Both must get the same instance, and the loser must not start a process of its
// own.
TEST_F(PluginManagerTest, ConcurrentLoadsOfOnePluginStartOneProcess) {
  ::setenv("FAKE_PLUGIN_MODE", "slow_init", 1);
  PluginManager& m = Manager();
  Put(9, "{}");
  // Each thread writes only its own result, and both are read after the joins.
  Result<std::shared_ptr<LoadedPlugin>> a, b;
  std::thread ta([&] { a = m.LoadPlugin(9); });
  std::thread tb([&] { b = m.LoadPlugin(9); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(PluginManagerTest, LoadsOfDifferentPluginsDoNotWaitForEachOther) {
  // A plugin that never answers Initialize must not hold up another load.
  PluginManager& m = Manager({.initialize_timeout = 3s});
  ::setenv("FAKE_PLUGIN_MODE", "hang_init", 1);
  Put(1, "{}");
  // The wait for a line in the start log shows that this process is running and has its copy of
  // the environment. Unsetting the mode before that could let plugin 1 start without hanging.
  std::thread hanging([&] { (void)m.LoadPlugin(1); });
  while (Starts().empty()) std::this_thread::sleep_for(10ms);
  ::unsetenv("FAKE_PLUGIN_MODE");
  Put(2, "{}");
  auto start = std::chrono::steady_clock::now();
  auto other = m.LoadPlugin(2);
  EXPECT_TRUE(other.has_value());
  // Waiting for plugin 1 would cost close to 3 s, so finishing under 2.5 s means the loads
  // overlapped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // Returns once the timeout has ended the hanging load. The thread uses the manager by reference,
  // so it must finish before the fixture drops it.
  hanging.join();
}

// Each row fails at a different stage of a load, and the same checks follow each one: the error,
// the recorded status, no instance and no process left.
TEST_F(PluginManagerTest, FailedLoadsSayWhyRecordItAndLeaveNoProcess) {
  struct Case {
    std::string name;
    std::string mode, config, command;
    bool active;
    // The two differ where a stage puts its own prefix on the returned error. The hanging plugin
    // returns "failed to initialize plugin: rpc error..." but records only the part from "rpc
    // error" on.
    std::string want_error, want_status;  // returned, and recorded
    // Tells failures before the launch, such as an inactive row or a refused path, from those
    // after it, where there is a process to clean up.
    bool starts_process;
  };
  // A program that exists and can be run, so the refusal comes from where it lies and not from a
  // missing file.
  const std::string outside = "/usr/bin/true";
  const std::string refused =
      "🔒 SECURITY: Plugin path '" + outside +
      "' is not in allowed directories. Use oci:// or grpc:// schemes for external plugins";
  const Case cases[] = {
      {"inactive", "", "{}", "plugins/fake", false, "plugin 4 is not active",
       "plugin 4 is not active", false},
      {"refuses initialisation", "refuse_init", "{}", "plugins/fake", true,
       "plugin initialization failed: refused by fake", "plugin initialization failed: refused by fake",
       true},
      {"config is an array", "", "[1,2]", "plugins/fake", true,
       "failed to parse plugin config: plugin config must be a JSON object, got array",
       "plugin config must be a JSON object, got array", true},
      {"initialize never answers", "hang_init", "{}", "plugins/fake", true,
       "failed to initialize plugin: rpc error: code = DeadlineExceeded desc = Deadline Exceeded",
       "rpc error: code = DeadlineExceeded desc = Deadline Exceeded", true},
      {"early exit", "exit", "{}", "plugins/fake", true,
       "failed to connect to plugin: plugin exited before completing the handshake (exit status 3): "
       "fake plugin: exiting as told",
       "plugin exited before completing the handshake (exit status 3): fake plugin: exiting as told",
       true},
      {"outside the plugin directories", "", "{}", outside, true,
       "failed to create plugin client: plugin security validation failed: " + refused,
       "plugin security validation failed: " + refused, false},
      {"oci without OCI support", "", "{}", "oci://registry.local/p@sha256:00", true,
       "failed to create plugin client: OCI client not initialized - pontrel must be configured "
       "with OCI support",
       "OCI client not initialized - pontrel must be configured with OCI support", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's process IDs, so that the count below is about this row. Removing a
    // file that isn't there is no error.
    fs::remove(start_log_);
    ::setenv("FAKE_PLUGIN_MODE", c.mode.c_str(), 1);
    // A fresh manager for each row, so the count of one failed plugin can't include earlier rows.
    // The short timeout is what the hanging row has to wait for.
    PluginManager& m = Manager({.initialize_timeout = 500ms});
    Put(4, c.config, c.command, c.active);
    auto got = m.LoadPlugin(4);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want_error);
    auto health = m.GetPluginHealth();
    EXPECT_EQ(health[4].Status, PluginStatus::kFailed);
    EXPECT_EQ(health[4].ErrorMessage, c.want_status);
    EXPECT_EQ(m.GetPlugin(4), nullptr);
    EXPECT_FALSE(m.IsAllPluginsReady());
    EXPECT_EQ(m.GetPluginHealthSummary()["failed_plugins"], 1);
    std::vector<int> starts = Starts();
    EXPECT_EQ(starts.size(), c.starts_process ? 1u : 0u);
    // Checked right after the failed call returns, so the cleanup has to be finished by then and
    // not merely under way.
    for (int pid : starts) EXPECT_FALSE(Running(pid)) << pid;
  }
  Manager();
  EXPECT_EQ(manager_->LoadPlugin(77).error().message(),
            "failed to get plugin from database: record not found");
  // The failure is recorded under ID 77 even though no such row exists.
  EXPECT_EQ(manager_->GetPluginHealth()[77].ErrorMessage, "record not found");
}

// Uses plugins that ignore the request to stop, which forces the manager to end them itself and
// makes the duration measurable.
TEST_F(PluginManagerTest, ShutdownStopsEveryPluginAndEmptiesTheManager) {
  // None of them stops when asked, so each takes the whole bound.
  ::setenv("FAKE_PLUGIN_MODE", "ignore_shutdown", 1);
  PluginManager& m = Manager();
  Put(1, "{}");
  Put(2, "{}");
  Put(3, "{}");
  ASSERT_TRUE(m.LoadPlugin(1).has_value());
  ASSERT_TRUE(m.LoadPlugin(2).has_value());
  ASSERT_TRUE(m.LoadPlugin(3).has_value());
  ASSERT_EQ(Starts().size(), 3u);
  std::vector<std::string> sockets;
  for (uint64_t id : m.LoadedPluginIDs()) {
    // The pointer lives for one turn of the loop only, so no plugin instance is still held here
    // when the shutdown begins.
    auto p = m.GetPlugin(id);
    sockets.push_back(p->Client->ReattachInfo()->address);
  }
  auto start = std::chrono::steady_clock::now();
  // Stopping three plugins in turn at 1 s each would take at least 3 s, over the 2.5 s allowed
  // below, while stopping them together takes about 1 s.
  EXPECT_TRUE(m.Shutdown(1s).has_value());
  // In parallel: one bound, not three in a row.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  for (int pid : Starts()) EXPECT_FALSE(Running(pid)) << pid;
  for (const std::string& socket : sockets) EXPECT_FALSE(fs::exists(socket)) << socket;
  EXPECT_TRUE(m.LoadedPluginIDs().empty());
  // Shutdown clears the status records too, whereas unloading a single plugin keeps its record.
  EXPECT_TRUE(m.GetPluginHealth().empty());
}

// A plugin that runs on its own and listens on TCP, as an operator would
// start one for a "grpc://" command.
class ExternalPlugin {
 public:
  ExternalPlugin() {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, and gRPC writes the chosen one to port_ when the
    // server starts.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&health_);
    b.RegisterService(&plugin_);
    b.RegisterService(&broker_);
    b.RegisterService(&controller_);
    server_ = b.BuildAndStart();
  }
  // The deadline is the present moment, so open calls are cancelled at once. Otherwise a broker
  // stream that is still open could hold up the shutdown.
  ~ExternalPlugin() { server_->Shutdown(std::chrono::system_clock::now()); }
  int port() const { return port_; }
  // Adds up both ways of asking a plugin to stop, its own Shutdown call and the one of the process
  // library's controller, so neither can slip through.
  int shutdowns() const { return plugin_.shutdowns + controller_.shutdowns; }

 private:
  struct Health : grpc::health::v1::Health::Service {
    grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                       grpc::health::v1::HealthCheckResponse* r) override {
      r->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
      return grpc::Status::OK;
    }
  };
  struct Plugin : plugin::PluginService::Service {
    // The handlers run on gRPC's threads while the test reads the count from its own, hence the
    // atomic.
    std::atomic<int> shutdowns{0};
    grpc::Status Initialize(grpc::ServerContext*, const plugin::InitRequest*,
                            plugin::InitResponse* r) override {
      r->set_success(true);
      return grpc::Status::OK;
    }
    grpc::Status Ping(grpc::ServerContext*, const plugin::PingRequest*,
                      plugin::PingResponse* r) override {
      r->set_healthy(true);
      return grpc::Status::OK;
    }
    grpc::Status Shutdown(grpc::ServerContext*, const plugin::ShutdownRequest*,
                          plugin::ShutdownResponse*) override {
      ++shutdowns;
      return grpc::Status::OK;
    }
  };
  struct Broker : plugin::GRPCBroker::Service {
    grpc::Status StartStream(grpc::ServerContext*,
                             grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* s) override {
      plugin::ConnInfo info;
      // Reads and discards until the client closes the stream. Returning earlier would end the
      // broker stream while the manager still expects it to be open.
      while (s->Read(&info)) {
      }
      return grpc::Status::OK;
    }
  };
  struct Controller : plugin::GRPCController::Service {
    std::atomic<int> shutdowns{0};
    grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
      ++shutdowns;
      return grpc::Status::OK;
    }
  };
  int port_ = 0;
  Health health_;
  Plugin plugin_;
  Broker broker_;
  Controller controller_;
  // Declared last and so destroyed first: the server keeps plain pointers to the services above
  // and must be gone before they are.
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(PluginManagerTest, AttachesToAnExternalPluginAndOnlyDetachesFromIt) {
  ExternalPlugin external;
  PluginManager& m = Manager();
  m.SetManagementServer(std::make_shared<proto::services::UnimplementedPontrelManagementServiceServer>());
  Put(6, "{}", "grpc://127.0.0.1:" + std::to_string(external.port()));
  auto loaded = m.LoadPlugin(6);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE((*loaded)->IsExternal);
  loaded->reset();
  // Loading again after the unload only works if the external plugin is still serving, and the
  // zero count at the end covers both this unload and the final shutdown.
  ASSERT_TRUE(m.UnloadPlugin(6).has_value());
  ASSERT_TRUE(m.LoadPlugin(6).has_value());
  EXPECT_TRUE(m.Shutdown(1s).has_value());
  EXPECT_EQ(external.shutdowns(), 0);
}

TEST_F(PluginManagerTest, GivesUpOnAnUnreachableExternalPluginAfterThreeAttempts) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // Binds a port only to learn its number; leaving the block stops the server and frees the port
    // again.
    ExternalPlugin gone;
    port = gone.port();
  }
  PluginManager& m = Manager(
      {.attach_attempts = 3, .attach_retry_delay = 100ms, .attach_attempt_timeout = 300ms});
  Put(8, "{}", "grpc://127.0.0.1:" + std::to_string(port));
  auto start = std::chrono::steady_clock::now();
  auto got = m.LoadPlugin(8);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with(
      "failed to connect to plugin: failed to connect to external gRPC plugin after 3 attempts: "))
      << got.error().message();
  // Three attempts have two pauses between them, so 2 x 100 ms is the least the load can take. A
  // quicker failure would mean that the retries were skipped.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

}  // namespace
}  // namespace pontrel::plugins

namespace pontrel::plugins {
namespace {

// Checks the handshake, the broker and the shutdown against the real Go library, where the other
// tests use a plugin of this project that could share a misunderstanding with the manager.
TEST_F(PluginManagerTest, RunsAPluginBuiltWithTheGoProcessPluginLibrary) {
  // Built now, against the library as Debian packages it; the Go build
  // cache under the build tree keeps later runs quick.
  std::string build = std::string(GO_PLUGIN_BUILD) + " " + (root_ / "plugins/goplugin").string() +
                      " " + GO_PLUGIN_WORK + " >" + (root_ / "go-build.log").string() + " 2>&1";
  int rc = std::system(build.c_str());
  if (rc != 0) {
    std::ifstream log(root_ / "go-build.log");
    FAIL() << "building the Go plugin failed:\n" << std::string(std::istreambuf_iterator<char>(log), {});
  }
  PluginManager& m = Manager();
  m.SetManagementServer(std::make_shared<proto::services::UnimplementedPontrelManagementServiceServer>());
  Put(11, R"({"greeting":"hi","n":30})", "plugins/goplugin");
  auto loaded = m.LoadPlugin(11);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();

  grpc::ClientContext ctx;
  plugin::PingRequest ping;
  ping.set_timestamp(99);
  plugin::PingResponse pong;
  ASSERT_TRUE((*loaded)->GRPCClient->Stub().Ping(&ctx, ping, &pong).ok());
  EXPECT_TRUE(pong.healthy());
  // The echoed timestamp shows that the answer came from the plugin's handler for this very
  // request.
  EXPECT_EQ(pong.timestamp(), 99);

  boost::json::object report = Report(**loaded);
  // The same flattening as for the test plugin: 30 arrives as "30", with the plugin ID and broker
  // ID added.
  EXPECT_EQ(report["config"].as_object(),
            (boost::json::object{{"greeting", "hi"}, {"n", "30"}, {"_plugin_id", "11"},
                                 {"_service_broker_id", "1"}}));
  EXPECT_EQ(report["broker_code"].as_int64(), static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  EXPECT_EQ(report["broker_message"].as_string(), "method ListLLMs not implemented");

  int pid = (*loaded)->Client->pid();
  std::string plugin_socket = (*loaded)->Client->ReattachInfo()->address;
  loaded->reset();
  ASSERT_TRUE(m.UnloadPlugin(11).has_value());
  EXPECT_FALSE(Running(pid));
  EXPECT_FALSE(fs::exists(plugin_socket));
}

}  // namespace
}  // namespace pontrel::plugins

#include "internal/database/database.h"
#include "internal/services/service_container.h"
#include "platform/sql/database.h"

namespace pontrel::plugins {
namespace {

// Uses the manager as the service container wires it, with rows in a database and the container's
// own management server, where the other tests hand in both by themselves.
TEST_F(PluginManagerTest, TheServiceContainersManagerLoadsStoredPluginsWithTheManagementServer) {
  auto opened = platform::sql::Open("sqlite", (root_ / "gateway.db").string());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<platform::sql::Database> db = std::move(*opened);
  // The tables must exist before the container is built and a plugin is stored.
  ASSERT_TRUE(internal::database::Migrate(*db).has_value());
  internal::config::Config config;
  config.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
  config.OCIPlugins.CacheDir.clear();  // no OCI plugin cache under /var/lib
  auto container = internal::services::NewServiceContainer(db, config);
  ASSERT_TRUE(container.has_value());
  // The container exposes only the interface; the cast proves that the real manager is behind it
  // and gives access to LoadPlugin.
  auto* manager = dynamic_cast<PluginManager*>((*container)->PluginManager.get());
  ASSERT_NE(manager, nullptr);

  auto stored = (*container)->PluginService->CreatePlugin(
      {.name = "stored",
       .command = "plugins/fake",
       .config = boost::json::object{{"level", 3}},
       .hook_type = "pre_auth",
       .is_active = true});
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The ID is whatever the database assigned, so it is read from the stored row here and again in
  // the expected config.
  auto loaded = manager->LoadPlugin(stored->id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  boost::json::object report = Report(**loaded);
  EXPECT_EQ(report["config"].as_object(),
            (boost::json::object{{"level", "3"},
                                 {"_plugin_id", boost::json::string(std::to_string(stored->id))},
                                 {"_service_broker_id", "1"}}));
  // The container's management server answers: a plugin without service
  // scopes may call nothing.
  EXPECT_EQ(report["broker_code"].as_int64(), static_cast<int>(grpc::StatusCode::PERMISSION_DENIED));
  EXPECT_EQ(report["broker_message"].as_string(), "service access not authorized for plugin stored");
  int pid = (*loaded)->Client->pid();
  loaded->reset();

  // The server's shutdown goes through the interface.
  EXPECT_TRUE((*container)->PluginManager->Shutdown(std::chrono::seconds(5)).has_value());
  EXPECT_FALSE(Running(pid));
  // Releases the container before the database it uses is closed.
  container->reset();
  (void)db->Close();
}

}  // namespace
}  // namespace pontrel::plugins

namespace pontrel::plugins {
namespace {

// Two managers share one process: the first started it and must be the one to stop it, while the
// second only connects and lets go.
TEST_F(PluginManagerTest, ReattachesToARunningPluginWithoutOwningIt) {
  PluginManager& owner = Manager();
  Put(1, R"({"k":"v"})");
  auto started = owner.LoadPlugin(1);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(owner.SaveReattachConfig(99).error().message(), "plugin 99 is not loaded");
  ASSERT_TRUE(owner.SaveReattachConfig(1).has_value());
  // Copied out by value, so it stays valid for the second manager independently of the first one's
  // client.
  platform::procplugin::ReattachConfig where = *(*started)->Client->ReattachInfo();
  int pid = (*started)->Client->pid();

  // A second manager (as after a restart of the gateway) attaches to it.
  auto other = NewPluginManager(source_, {});
  ASSERT_TRUE(other->ReattachPlugin(1, where).has_value());
  // Attaching again is an error, whereas loading a plugin twice returns the instance that is
  // already there.
  EXPECT_EQ(other->ReattachPlugin(1, where).error().message(), "plugin 1 is already loaded");
  auto attached = other->GetPlugin(1);
  ASSERT_NE(attached, nullptr);
  // The config comes straight from the row: unlike a plugin initialised through a load, there is
  // no "_plugin_id" added.
  EXPECT_EQ(attached->Config, (std::map<std::string, std::string>{{"k", "v"}}));
  {
    grpc::ClientContext ctx;
    plugin::PingRequest req;
    plugin::PingResponse resp;
    EXPECT_TRUE(attached->GRPCClient->Stub().Ping(&ctx, req, &resp).ok());
  }
  // Attaching writes no status record, so a plugin taken over this way is missing from the health
  // map although it is loaded.
  EXPECT_FALSE(other->GetPluginHealth().contains(1));
  attached.reset();
  // Detaching leaves the plugin to its owner, still serving.
  ASSERT_TRUE(other->UnloadPlugin(1).has_value());
  EXPECT_TRUE(Running(pid));
  {
    grpc::ClientContext ctx;
    plugin::PingRequest req;
    plugin::PingResponse resp;
    // Calls through the owner's original client, which shows that the detach disturbed neither the
    // process nor the other connection.
    EXPECT_TRUE((*started)->GRPCClient->Stub().Ping(&ctx, req, &resp).ok());
  }
  started->reset();
  ASSERT_TRUE(owner.UnloadPlugin(1).has_value());
  EXPECT_FALSE(Running(pid));
}

}  // namespace
}  // namespace pontrel::plugins
