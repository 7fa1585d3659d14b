/*
 * Checks how plugin handshake lines are parsed, then runs PluginClient against a real child
 * process. In the process tests, the fixture's Config selects the child's behaviour through an
 * environment variable and opens its executable, Connect starts it and completes the handshake,
 * and Kill ends it. Tests read the pid and socket paths they need before Kill, because the checks
 * afterwards are that the process is reaped and the socket files are gone. Failure cases follow
 * the same path and compare the error text as well.
 */
#include "platform/procplugin/plugin_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "logger/captured_log.h"
#include "platform/procplugin/handshake.h"
#include "proto/plugin.grpc.pb.h"
#include "proto/services/plugin_management_server.h"

namespace pontrel::platform::procplugin {
namespace {

using namespace std::chrono_literals;

TEST(ParseHandshakeLine, AcceptsOnlyWhatTheHostSpeaks) {
  struct Case {
    std::string_view name, line;
    // Matched as a substring of the error message, so a case can give only the telling part.
    std::string_view want_error;  // empty: accepted
  };
  const Case cases[] = {
      {"unix", "1|1|unix|/tmp/plugin1|grpc|\n", ""},
      {"tcp without cert field", "1|1|tcp|127.0.0.1:10001|grpc", ""},
      {"crlf", "1|1|tcp|127.0.0.1:10001|grpc|\r\n", ""},
      {"core 2", "2|1|unix|/tmp/p|grpc|", "incompatible plugin core protocol version 2"},
      {"app 2", "1|2|unix|/tmp/p|grpc|", "incompatible plugin app protocol version 2, this host speaks 1"},
      {"netrpc", "1|1|unix|/tmp/p|netrpc|", "unsupported plugin protocol \"netrpc\", only grpc is allowed"},
      {"udp", "1|1|udp|/tmp/p|grpc|", "unsupported plugin network \"udp\""},
      {"too few fields", "1|1|unix|/tmp/p", "want CORE|APP|NETWORK|ADDRESS|PROTOCOL"},
      {"words", "hello world", "want CORE|APP|NETWORK|ADDRESS|PROTOCOL"},
      {"core not a number", "x|1|unix|/tmp/p|grpc|", "core protocol version \"x\" is not a number"},
      {"empty address", "1|1|unix||grpc|", "empty address"},
      {"certificate", "1|1|unix|/tmp/p|grpc|MIIB", "connects without TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the app protocol version of the host, which is why the "app 2" line
    // fails with "this host speaks 1".
    Result<Handshake> h = ParseHandshakeLine(c.line, 1);
    if (c.want_error.empty()) {
      ASSERT_TRUE(h.has_value()) << h.error().message();
      EXPECT_EQ(h->protocol, "grpc");
      EXPECT_FALSE(h->address.empty());
    } else {
      ASSERT_FALSE(h.has_value());
      EXPECT_NE(h.error().message().find(c.want_error), std::string::npos) << h.error().message();
    }
  }
}

// Runs the test plugin executable with FAKE_PLUGIN_MODE set for this test.
class PluginClientTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole test process, so a mode left set would reach the next
  // test. The destructor also runs when an ASSERT ends a test early.
  ~PluginClientTest() override { ::unsetenv("FAKE_PLUGIN_MODE"); }

  // Call this before Connect, since the mode reaches the child through the environment. The setenv
  // call overwrites an earlier value, so a table-driven test can call it once per case.
  ClientConfig Config(std::string_view mode) {
    ::setenv("FAKE_PLUGIN_MODE", std::string(mode).c_str(), 1);
    ClientConfig config;
    config.handshake = {.protocol_version = 1,
                        .magic_cookie_key = "PONTREL_PLUGIN",
                        .magic_cookie_value = "pontrel-plugin-v1"};
    config.executable_fd = ::open(FAKE_PLUGIN_PATH, O_RDONLY | O_CLOEXEC);
    config.executable_name = FAKE_PLUGIN_PATH;
    return config;
  }

  // An outer limit for Connect, generous enough for a slow machine. The steady clock keeps it
  // unaffected by changes to the wall clock.
  static std::chrono::steady_clock::time_point Soon() {
    return std::chrono::steady_clock::now() + 20s;
  }

  // Gone and reaped: no such process, and not our zombie either.
  static void ExpectReaped(int pid) {
    // The guard matters because kill gives 0 and -1 a wider meaning (the process group, or every
    // process it may signal). Signal 0 delivers nothing and only tests for existence; an unreaped
    // zombie would still make it succeed.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }

  // Uses lstat, so it works on a socket file without opening it, and a dangling link still counts
  // as present.
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
};

TEST_F(PluginClientTest, StartsHandshakesServesAndLeavesNothingBehind) {
  PluginClient client(Config(""));
  ASSERT_TRUE(client.Connect(Soon()).has_value());
  int pid = client.pid();
  ASSERT_GT(pid, 0);
  // Kept in a local because the address is needed again after Kill, to check that the socket file
  // was removed.
  std::optional<ReattachConfig> where = client.ReattachInfo();
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->network, "unix");
  EXPECT_TRUE(Exists(where->address));

  auto stub = plugin::PluginService::NewStub(client.Channel());
  grpc::ClientContext ctx;
  plugin::PingRequest req;
  // An arbitrary value that must come back in the response, which shows that the answer belongs to
  // this request.
  req.set_timestamp(1234);
  plugin::PingResponse resp;
  ASSERT_TRUE(stub->Ping(&ctx, req, &resp).ok());
  EXPECT_TRUE(resp.healthy());
  EXPECT_EQ(resp.timestamp(), 1234);

  client.Kill();
  ExpectReaped(pid);
  EXPECT_FALSE(Exists(where->address));
  EXPECT_EQ(client.Channel(), nullptr);
}

// A plugin may be a script that starts the real program; what runs is
// still the checked file, opened without following links.
TEST_F(PluginClientTest, StartsAPluginWrittenAsAScript) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/pontrel-script-plugin-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string script = std::string(dir_template) + "/plugin.sh";
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // is started; Linux refuses to execute a file that is still open for writing. The shell's exec
  // keeps the same pid, so the process the client watches becomes the plugin itself, and "$@"
  // passes its arguments on.
  std::ofstream(script) << "#!/bin/sh\nexec '" << FAKE_PLUGIN_PATH << "' \"$@\"\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  // Config has already opened the plugin binary. That descriptor is closed before the script's
  // takes its place, or it would leak.
  ClientConfig config = Config("");
  ::close(config.executable_fd);
  // O_PATH yields a descriptor that refers to the file without opening it for reading, so the
  // client must be able to start a plugin from such a descriptor too.
  config.executable_fd = ::open(script.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  config.executable_name = script;
  PluginClient client(std::move(config));
  ASSERT_TRUE(client.Connect(Soon()).has_value());
  const int pid = client.pid();
  client.Kill();
  ExpectReaped(pid);
  ::unlink(script.c_str());
  ::rmdir(dir_template);
}

TEST_F(PluginClientTest, StartFailuresSayWhatWentWrongAndReapTheChild) {
  struct Case {
    // The mode selects what the child does and the cookie is what the host presents. Only the
    // first case changes the cookie, so the other failures come from the mode alone.
    std::string_view name, mode, cookie, want;
  };
  const Case cases[] = {
      {"wrong cookie", "", "other-value",
       "plugin exited before completing the handshake (exit status 1): This executable is a "
       "Pontrel plugin"},
      {"early exit", "exit", "pontrel-plugin-v1",
       "plugin exited before completing the handshake (exit status 3): fake plugin: exiting as "
       "told"},
      {"bad handshake line", "bad_line", "pontrel-plugin-v1",
       "invalid plugin handshake line \"this is not a handshake\""},
      {"wrong app version", "wrong_app", "pontrel-plugin-v1",
       "incompatible plugin app protocol version 2, this host speaks 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config = Config(c.mode);
    config.handshake.magic_cookie_value = std::string(c.cookie);
    PluginClient client(std::move(config));
    Status s = client.Connect(Soon());
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
    // The pid must still be available after a failed Connect, since ExpectReaped requires a
    // positive one.
    int pid = client.pid();
    client.Kill();
    ExpectReaped(pid);
  }
}

TEST_F(PluginClientTest, GivesUpOnASilentPluginAtTheStartTimeout) {
  ClientConfig config = Config("silent");
  // Far shorter than the 20s deadline from Soon, so the start timeout is the limit that expires
  // first, and the error has to name it.
  config.start_timeout = 300ms;
  PluginClient client(std::move(config));
  auto start = std::chrono::steady_clock::now();
  Status s = client.Connect(Soon());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "timed out after 300ms waiting for the plugin handshake");
  // The 10s bound lies between the two limits: waiting out the caller's 20s deadline would fail
  // here, while a slow machine has ample room beyond 300ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  int pid = client.pid();
  client.Kill();
  ExpectReaped(pid);
}

TEST_F(PluginClientTest, KillsAPluginThatIgnoresShutdownAtTheBound) {
  PluginClient client(Config("ignore_shutdown"));
  ASSERT_TRUE(client.Connect(Soon()).has_value());
  int pid = client.pid();
  auto start = std::chrono::steady_clock::now();
  client.Kill(300ms);
  // The lower bound shows that Kill gave the plugin its whole grace period before forcing it to
  // end.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ExpectReaped(pid);
  // Killed, it could not remove its socket; the host did.
  EXPECT_FALSE(Exists(client.ReattachInfo()->address));
}

TEST_F(PluginClientTest, BrokeredServerIsReachedByThePluginAndRemovedOnKill) {
  PluginClient client(Config(""));
  ASSERT_TRUE(client.Connect(Soon()).has_value());
  ASSERT_NE(client.broker(), nullptr);
  // The generated base class answers its methods with UNIMPLEMENTED. Getting that status back in
  // the plugin's report is therefore proof that the plugin's call reached this server.
  proto::services::UnimplementedPontrelManagementServiceServer management;
  uint32_t id = client.broker()->NextId();
  // The Initialize request below passes this id as the literal "1", so the two must agree.
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(client.broker()
                  ->AcceptAndServe(id, [&](grpc::ServerBuilder& b) {
                    proto::services::RegisterPontrelManagementServiceServer(b, management);
                  })
                  .has_value());
  std::vector<std::string> sockets = client.broker()->SocketPaths();
  ASSERT_EQ(sockets.size(), 1u);

  auto stub = plugin::PluginService::NewStub(client.Channel());
  {
    // A ClientContext serves a single RPC, so Initialize has one in its own scope and Call gets a
    // fresh one.
    grpc::ClientContext ctx;
    plugin::InitRequest init;
    (*init.mutable_config())["_service_broker_id"] = "1";
    (*init.mutable_config())["_plugin_id"] = "7";
    plugin::InitResponse resp;
    ASSERT_TRUE(stub->Initialize(&ctx, init, &resp).ok());
    ASSERT_TRUE(resp.success());
  }
  grpc::ClientContext ctx;
  plugin::CallRequest call;
  // The reply to this method carries, as JSON, the status code and message the plugin got when it
  // called the brokered server.
  call.set_method("report");
  plugin::CallResponse report;
  ASSERT_TRUE(stub->Call(&ctx, call, &report).ok());
  boost::json::object got = boost::json::parse(report.data()).as_object();
  EXPECT_EQ(got["broker_code"].as_int64(), static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  EXPECT_EQ(got["broker_message"].as_string(), "method ListLLMs not implemented");

  client.Kill();
  EXPECT_FALSE(Exists(sockets[0]));
  // Either outcome is accepted after Kill: the broker is gone, or it remains with no sockets left.
  EXPECT_TRUE(client.broker() == nullptr || client.broker()->SocketPaths().empty());
}

TEST_F(PluginClientTest, CopiesThePluginsStdioStreamAndLogsItsRawOutput) {
  // The log, the mutex and the strings are declared before the client and so outlive it; the sinks
  // hold references to the last three.
  logger::CapturedLog log;
  // The sinks may run on another thread while the test polls the strings, so both sides take this
  // lock.
  std::mutex mu;
  std::string out, err;
  ClientConfig config = Config("stdio");
  config.stdout_sink = [&](std::string_view d) {
    std::lock_guard lock(mu);
    out += d;
  };
  config.stderr_sink = [&](std::string_view d) {
    std::lock_guard lock(mu);
    err += d;
  };
  PluginClient client(std::move(config));
  ASSERT_TRUE(client.Connect(Soon()).has_value());
  auto stub = plugin::PluginService::NewStub(client.Channel());
  grpc::ClientContext ctx;
  plugin::InitRequest init;
  plugin::InitResponse resp;
  ASSERT_TRUE(stub->Initialize(&ctx, init, &resp).ok());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits until both streams have delivered something or 10s have passed. A timeout is not
  // reported here; it leaves the loop and shows up as a mismatch in the comparisons below.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if ((!out.empty() && !err.empty()) || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The comparisons that follow read the strings without the lock, so they count on the sinks
  // being quiet once Kill has returned.
  client.Kill();
  EXPECT_EQ(out, "fake plugin stdout\n");
  EXPECT_EQ(err, "fake plugin stderr\n");
  // What bypasses the stream reaches the process log at debug level.
  for (std::string_view raw : {"raw stdout line", "raw stderr line"}) {
    std::vector<std::string> lines = log.Lines(raw);
    // Exactly one line each: a second would mean that the raw output was logged twice.
    ASSERT_EQ(lines.size(), 1u) << raw;
    EXPECT_NE(lines[0].find(" DBG "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("logger=plugin"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace pontrel::platform::procplugin
