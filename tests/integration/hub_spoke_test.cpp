// Two pontrel processes on loopback, a control instance and an edge, sharing
// ENCRYPTION_KEY: the edge registers, serves the control's LLMs from its own
// SQLite, validates unknown tokens at the control side and keeps them, goes
// on serving while the control is down, and registers again (with the
// control's new snapshot) after a graceful stop and after a SIGKILL.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/sql/database.h"
#include "tests/fakes/fake_server.h"
#include "tests/integration/gateway_process.h"

namespace pontrel::tests::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Sends chat requests through an edge to a fake vendor after setting things up at the control: an
// LLM, an app that names the LLM's ID, then tokens that name the app's ID, so these calls cannot
// change places. They precede the edge's start, because LLMs reach it with a registration. Each
// test owns its vendor and processes as locals, which C++ destroys in reverse order: edge,
// control, vendor. What a process did is judged from its log and, through CountRows, from its own
// SQLite file, often by polling, as much of the work happens in the background.
constexpr char kChat[] = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";

// The port field stays 0 from the zeroed address, so bind picks a free port and getsockname reads
// it back. The number is needed before the control starts, because both processes get it in their
// settings.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Polls every 50 ms until `done` holds. The extra call after the deadline catches a condition that
// came true during the last sleep.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Counts over the whole text. A log keeps its earlier lines, so callers compare with a running
// total.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Returns a reference into `v`, or to a static null when `v` is no object or lacks the key. `v`
// must therefore outlive the result.
const json::value& At(const json::value& v, std::string_view key) {
  static const json::value kNull;
  if (!v.is_object()) return kNull;
  const json::value* m = v.as_object().if_contains(key);
  return m ? *m : kNull;
}

// Opens and closes its own connection for each count, so none stays open while a process is
// stopped. It gives -1 when the database cannot be opened or the query fails; that equals no real
// count, so a poll goes on and an expected 0 is not met by mistake.
int64_t CountRows(const GatewayProcess& gw, const std::string& sql) {
  auto db = platform::sql::Open("sqlite", gw.dsn());
  if (!db) return -1;
  int64_t n = -1;
  (void)(*db)->Query(platform::sql::Once(sql), [&](const platform::sql::Row& r) -> Status {
    n = r.Int64(0);
    return {};
  });
  (void)(*db)->Close();
  return n;
}

TEST(HubSpokeTest, EdgeServesTheControlsConfigurationAndOutlivesItsRestarts) {
  fakes::FakeServer vendor(2);
  vendor.Route("POST", "/v1/chat/completions", [](const fakes::FakeRequest&) {
    return fakes::FakeAnswer::Fixed(
        200, R"({"id":"c","model":"gpt-4o","choices":[],"usage":{"prompt_tokens":1,)"
             R"("completion_tokens":1,"total_tokens":2}})");
  });

  const int grpc_port = FreePort();
  GatewayProcess control({"GATEWAY_MODE=control", "GRPC_HOST=127.0.0.1",
                          "GRPC_PORT=" + std::to_string(grpc_port), "GRPC_AUTH_TOKEN=edge-secret"},
                         "control");
  ASSERT_TRUE(control.error().empty()) << control.error();
  const Answer llm = control.Call(
      "POST", "/api/v1/llms",
      json::serialize(json::object{{"name", "Hub LLM"},
                                   {"vendor", "openai"},
                                   {"api_key", "sk-hub"},
                                   {"endpoint", vendor.url() + "/v1"},
                                   {"default_model", "gpt-4o"}}));
  ASSERT_EQ(llm.status, 201) << llm.body;
  // The slug is taken from the answer and not computed here, since the chat path and the row
  // lookup both need the control's own value.
  const std::string slug(At(llm.Data(), "slug").as_string());
  const Answer app = control.Call(
      "POST", "/api/v1/apps",
      json::serialize(json::object{{"name", "hub app"},
                                   {"owner_email", "hub@example.com"},
                                   {"llm_ids", json::array{At(llm.Data(), "ID")}}}));
  ASSERT_EQ(app.status, 201) << app.body;
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, and this lambda has to return
  // a string.
  auto token = [&](const char* name) {
    const Answer t = control.Call(
        "POST", "/api/v1/tokens",
        json::serialize(json::object{{"app_id", At(app.Data(), "ID")}, {"name", name},
                                     {"scopes", nullptr}}));
    EXPECT_EQ(t.status, 201) << t.body;
    return std::string(At(t.Data(), "token").as_string());
  };
  // Two tokens on purpose: `first` is used before the outages and so ends up in the edge's cache,
  // while `second` is not shown to the edge until the control is down.
  const std::string first = token("first");
  const std::string second = token("second");

  GatewayProcess edge({"GATEWAY_MODE=edge", "CONTROL_ENDPOINT=127.0.0.1:" + std::to_string(grpc_port),
                       "EDGE_ID=edge-1", "EDGE_AUTH_TOKEN=edge-secret", "EDGE_TLS_ENABLED=false",
                       "EDGE_ALLOW_INSECURE=true", "EDGE_HEARTBEAT_INTERVAL=300ms",
                       "EDGE_SYNC_TIMEOUT=2s", "LOG_LEVEL=debug"},
                      "edge");
  ASSERT_TRUE(edge.error().empty()) << edge.error() << "\n" << control.log();
  EXPECT_EQ(CountRows(edge, "SELECT count(*) FROM llms WHERE slug = '" + slug + "'"), 1)
      << "the registration's snapshot is in the edge's own database";
  // Two heartbeats, not one, show that the edge keeps sending them.
  ASSERT_TRUE(Eventually([&] { return Occurrences(edge.log(), "Heartbeat sent with config checksum") >= 2; }))
      << edge.log();

  const std::string path = "/llm/rest/" + slug + "/v1/chat/completions";
  const Answer served = edge.Call("POST", path, kChat, first);
  // ASSERT, because back() below needs at least one request that reached the vendor.
  ASSERT_EQ(served.status, 200) << served.body << "\n" << edge.log();
  EXPECT_EQ(vendor.requests().back().headers.Get("Authorization"), "Bearer sk-hub")
      << "the vendor key, encrypted at the control side, decrypted at the edge";
  // The edge had to ask for this token once; the same count after the next request shows that it
  // did not ask again.
  EXPECT_EQ(Occurrences(edge.log(), "making on-demand token validation request to control"), 1u);
  ASSERT_EQ(edge.Call("POST", path, kChat, first).status, 200);
  EXPECT_EQ(Occurrences(edge.log(), "making on-demand token validation request to control"), 1u)
      << "the second request was answered from the cache";

  // Added while the edge runs: it arrives with the next registration only.
  const Answer later = control.Call(
      "POST", "/api/v1/llms",
      json::serialize(json::object{{"name", "Later LLM"},
                                   {"vendor", "openai"},
                                   {"api_key", "sk-later"},
                                   {"endpoint", vendor.url() + "/v1"},
                                   {"default_model", "gpt-4o"}}));
  ASSERT_EQ(later.status, 201) << later.body;
  // The missing row makes this LLM a marker: once it is there, the edge has applied a newer
  // snapshot than its first.
  EXPECT_EQ(CountRows(edge, "SELECT count(*) FROM llms WHERE name = 'Later LLM'"), 0);

  struct Outage {
    const char* name;
    int signal;
  };
  // SIGTERM lets the control shut down in order; SIGKILL cannot be caught and cuts it off.
  const Outage outages[] = {{"graceful stop", SIGTERM}, {"killed", SIGKILL}};
  size_t reconnects = 0;
  for (const Outage& o : outages) {
    SCOPED_TRACE(o.name);
    control.Stop(o.signal);
    EXPECT_EQ(edge.Call("POST", path, kChat, first).status, 200) << "a cached token still works";
    // Asked in the first round alone. With no control to validate the token, the edge must refuse
    // it, and the 5 second bound, above the EDGE_SYNC_TIMEOUT of 2 seconds, checks that it does so
    // without a long wait.
    if (reconnects == 0) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(edge.Call("POST", path, kChat, second).status, 401) << "an unknown one is refused";
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    EXPECT_EQ(edge.Call("GET", "/health", {}, {}).status, 200);
    ASSERT_TRUE(control.Restart()) << control.error();
    // Raised before the wait: the edge's log keeps the line of the first round, so round one needs
    // one such line and round two needs two.
    ++reconnects;
    // The first attempt comes 5 to 5.5 s after the loss; a refused one
    // waits 9 to 11 s more.
    ASSERT_TRUE(Eventually([&] {
      return Occurrences(edge.log(), "Successfully reconnected to control server attempts=") >= reconnects;
    }, 30s)) << edge.log();
    ASSERT_TRUE(Eventually([&] {
      return CountRows(edge, "SELECT count(*) FROM llms WHERE name = 'Later LLM'") == 1;
    })) << "the new registration's snapshot was applied\n" << edge.log();
  }
  // This token got a 401 in the first round; that refusal must not stick once the control can be
  // asked again.
  EXPECT_EQ(edge.Call("POST", path, kChat, second).status, 200)
      << "with the control side back, the other token is validated there";
}

// The built-in analytics pulse of an edge, named in its plugin list: what
// the edge served reaches the control side in a pulse, here the final one
// sent while the edge shuts down (the interval is an hour), with the edge's
// credentials over the connection it holds then.
TEST(HubSpokeTest, EdgeSendsItsAnalyticsInAFinalPulseWhenItStops) {
  fakes::FakeServer vendor(2);
  vendor.Route("POST", "/v1/chat/completions", [](const fakes::FakeRequest&) {
    return fakes::FakeAnswer::Fixed(
        200, R"({"id":"c","model":"gpt-4o","choices":[],"usage":{"prompt_tokens":1,)"
             R"("completion_tokens":1,"total_tokens":2}})");
  });
  const int grpc_port = FreePort();
  GatewayProcess control({"GATEWAY_MODE=control", "GRPC_HOST=127.0.0.1",
                          "GRPC_PORT=" + std::to_string(grpc_port), "GRPC_AUTH_TOKEN=edge-secret"},
                         "control");
  ASSERT_TRUE(control.error().empty()) << control.error();
  const Answer llm = control.Call(
      "POST", "/api/v1/llms",
      json::serialize(json::object{{"name", "Pulse LLM"},
                                   {"vendor", "openai"},
                                   {"api_key", "sk-pulse"},
                                   {"endpoint", vendor.url() + "/v1"},
                                   {"default_model", "gpt-4o"}}));
  ASSERT_EQ(llm.status, 201) << llm.body;
  const std::string slug(At(llm.Data(), "slug").as_string());
  const Answer app = control.Call(
      "POST", "/api/v1/apps",
      json::serialize(json::object{{"name", "pulse app"},
                                   {"owner_email", "pulse@example.com"},
                                   {"llm_ids", json::array{At(llm.Data(), "ID")}}}));
  ASSERT_EQ(app.status, 201) << app.body;
  const Answer t = control.Call(
      "POST", "/api/v1/tokens",
      json::serialize(json::object{{"app_id", At(app.Data(), "ID")}, {"name", "t"}, {"scopes", nullptr}}));
  ASSERT_EQ(t.status, 201) << t.body;
  const std::string token(At(t.Data(), "token").as_string());

  // The process id keeps the files of test runs in the same directory apart.
  const std::string list = ::testing::TempDir() + "pulse-plugins-" + std::to_string(::getpid()) + ".json";
  {
    // Written and closed before the edge starts, so that the buffered text is in the file when the
    // edge reads its plugin list.
    FILE* f = std::fopen(list.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"version":"1","data_collection_plugins":[{"name":"analytics_pulse","path":"builtin",)"
               R"("enabled":true,"hook_types":["analytics"],"config":{"interval_seconds":3600}}]})",
               f);
    std::fclose(f);
  }
  GatewayProcess edge({"GATEWAY_MODE=edge", "CONTROL_ENDPOINT=127.0.0.1:" + std::to_string(grpc_port),
                       "EDGE_ID=edge-pulse", "EDGE_AUTH_TOKEN=edge-secret", "EDGE_TLS_ENABLED=false",
                       "EDGE_ALLOW_INSECURE=true", "EDGE_HEARTBEAT_INTERVAL=300ms",
                       "EDGE_SYNC_TIMEOUT=2s", "PLUGINS_CONFIG_PATH=" + list, "LOG_LEVEL=debug"},
                      "edge");
  ASSERT_TRUE(edge.error().empty()) << edge.error() << "\n" << control.log();
  const Answer served = edge.Call("POST", "/llm/rest/" + slug + "/v1/chat/completions", kChat, token);
  ASSERT_EQ(served.status, 200) << served.body << "\n" << edge.log();
  // The record reaches the pulse's buffer through the edge's analytics worker.
  ASSERT_TRUE(Eventually([&] {
    return CountRows(edge, "SELECT count(*) FROM analytics_events") >= 1;
  })) << edge.log();
  // Checked once the edge has stored the event, or the zero would prove little. A control database
  // that cannot be read would give -1 and fail here.
  EXPECT_EQ(CountRows(control, "SELECT count(*) FROM analytics_events"), 0)
      << "nothing travels before the interval or the stop";

  // SIGTERM and not SIGKILL, because the final pulse is sent during an orderly shutdown. The
  // control must still be running to receive it.
  edge.Stop(SIGTERM);
  EXPECT_NE(edge.log().find("Stopping analytics pulse plugin"), std::string::npos) << edge.log();
  ASSERT_TRUE(Eventually([&] { return CountRows(control, "SELECT count(*) FROM analytics_events") == 1; }))
      << edge.log() << "\n" << control.log();
  // The row count above shows that the one served request arrived once; this shows that it took a
  // single pulse.
  EXPECT_EQ(Occurrences(control.log(), "Analytics pulse processed by pontrel control server"), 1u)
      << control.log();
  // The edge has stopped by now, so it no longer needs the list.
  std::remove(list.c_str());
}

}  // namespace
}  // namespace pontrel::tests::integration
