/*
 * Tests the reload and edge status routes from the outside. HTTP requests go in through curl,
 * reload requests come out at test edges on the gRPC side, and the edges' reports travel back
 * until the status routes show them. Reports arrive independently of the HTTP calls, so a test
 * polls a status route before it checks their effect. The route tests share one fixture that
 * starts a whole control instance and run once per database backend. The identifier rules are
 * checked separately, by calling the validators without a server.
 */
#include "internal/api/reload.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/value.hpp>

#include "internal/api/router.h"
#include "internal/config/config.h"
#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/database/test_db.h"
#include "internal/grpc/control_server.h"
#include "internal/grpc/test_edge.h"
#include "internal/services/reload_coordinator.h"
#include "internal/services/service_container.h"
#include "platform/http/server.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"

namespace pontrel::internal::api {
namespace {

namespace db = database;
using namespace std::chrono_literals;

// The defaults mark a failure: `status` stays 0 when the transfer itself fails, and `json` stays
// null when the body does not parse. `body` keeps the raw text for assertion messages.
struct Answer {
  long status = 0;
  std::string body;
  boost::json::value json;
};

// curl may call this several times for one response, so the data is appended. Returning a number
// other than size * n would make curl abort the transfer with a write error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Walks down nested objects by key. A missing key or a step into a non-object gives nullptr, while
// a key that is present with JSON null gives a pointer to a null value; the tests rely on this
// difference. The result points into `v`, which must outlive it.
const boost::json::value* At(const boost::json::value& v, std::initializer_list<std::string_view> path) {
  const boost::json::value* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().if_contains(key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// A missing value and a value that is not a string both read as "<absent>", so a comparison fails
// with a readable text instead of dereferencing nullptr, and an empty string stays distinguishable
// from a missing one.
std::string Text(const boost::json::value& v, std::initializer_list<std::string_view> path) {
  const boost::json::value* found = At(v, path);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : "<absent>";
}

// A control instance in one process: its database, the gRPC control
// server, the coordinator and the management API on real loopback
// listeners; edges are the test client of internal/grpc.
class ReloadRoutesTest : public db::testing::BackendTest {
 protected:
  // The order follows the dependencies: services and admin token, then the control server, the
  // coordinator built on it, the router that needs both, and last the test edge, which needs the
  // port the control server is listening on.
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal assertion in the base SetUp returns from that function alone, so it has to
    // be checked here before `db_` is used.
    if (IsSkipped() || HasFatalFailure()) return;
    config::Config cfg;
    cfg.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
    cfg.OCIPlugins.CacheDir.clear();  // no OCI plugin cache under /var/lib
    auto container = services::NewServiceContainer(db_, cfg);
    ASSERT_TRUE(container) << container.error().message();
    services_ = std::move(*container);
    auto app = services_->Management->CreateApp({.name = "ops", .owner_email = "ops@example.invalid"});
    ASSERT_TRUE(app) << app.error().message();
    auto admin = services_->AuthProvider->GenerateToken(app->id, "admin", std::vector<std::string>{"admin"}, {});
    ASSERT_TRUE(admin);
    admin_ = *admin;

    config::HubSpokeConfig hub;
    hub.GRPCHost = "127.0.0.1";
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The real
    // number is read back through port() once the listener is up; the HTTP server below does the
    // same.
    hub.GRPCPort = 0;
    hub.AuthToken = "edge-secret";
    control_ = grpc::NewControlServer(hub, db_, {.send_timeout = 2s, .stop_timeout = 500ms});
    ASSERT_TRUE(control_->Listen());
    coordinator_ = std::make_shared<services::ReloadCoordinator>(*control_);
    // The link runs both ways: the coordinator was built from a reference to the control server,
    // and the server now gets the coordinator. TearDown undoes this second link before it releases
    // either of them.
    control_->SetReloadCoordinator(coordinator_);

    // The router gets the service container as a raw pointer, so `services_` has to stay alive for
    // as long as the HTTP server can run handlers.
    RouterConfig rc{.AuthProvider = services_->AuthProvider, .Services = services_.get(),
                    .ReloadCoordinator = coordinator_};
    auto engine = SetupRouter(rc);
    ASSERT_TRUE(engine) << engine.error().message();
    auto http = platform::http::Server::New({.host = "127.0.0.1", .port = 0, .io_threads = 2},
                                            platform::http::Engine::AsHandler(*engine));
    ASSERT_TRUE(http) << http.error().message();
    http_ = std::move(*http);
    ASSERT_TRUE(http_->Start());
    edge_ = std::make_unique<grpc::testing::TestEdge>(control_->port(), "edge-secret");
  }

  // GoogleTest calls this even when SetUp failed or was skipped, hence the null checks. HTTP goes
  // first so that no handler is still using the coordinator or the services; the control server is
  // stopped and detached before the coordinator is released, and the services go last.
  void TearDown() override {
    if (http_) (void)http_->Shutdown(1s);
    http_.reset();
    if (control_) {
      control_->Stop();
      control_->SetReloadCoordinator(nullptr);
    }
    coordinator_.reset();
    control_.reset();
    services_.reset();
    BackendTest::TearDown();
  }

  // Performs one blocking request on a fresh curl handle. An empty `body` sends no payload, and
  // `with_token` = false leaves out the Authorization header to reach the router as an
  // unauthenticated client.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = {},
              bool with_token = true) {
    Answer a;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(http_->port()) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // curl keeps the pointer and does not copy the payload, so `body` must stay valid until
    // curl_easy_perform returns. It belongs to the caller, which is blocked here until then.
    if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // Without this header curl would label the POST payload as a URL-encoded form.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string auth = "Authorization: Bearer " + admin_;
    if (with_token) headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    // Bounds a request whose handler hangs, so the suite fails instead of blocking. The L suffix
    // matters because curl_easy_setopt is variadic and reads a long here.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    // curl does not copy the header list either, so it is freed only after the transfer is over.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (auto v = platform::json::Parse(a.body)) a.json = *v;
    return a;
  }

  std::unique_ptr<services::ServiceContainer> services_;
  std::string admin_;
  std::unique_ptr<grpc::ControlServer> control_;
  std::shared_ptr<services::ReloadCoordinator> coordinator_;
  std::unique_ptr<platform::http::Server> http_;
  std::unique_ptr<grpc::testing::TestEdge> edge_;
};

// Follows one operation through its life: started for namespace "eu", received by that namespace's
// edge, in progress after two interim reports, and completed after READY.
TEST_P(ReloadRoutesTest, AReloadReachesTheEdgeAndItsPhasesAreRecorded) {
  auto eu = edge_->Connect("edge-eu", "eu");
  auto us = edge_->Connect("edge-us", "us");
  ASSERT_TRUE(eu && us);

  // The body leaves out the time-out and the initiator, so the 300 seconds and "api-user" checked
  // below are the defaults.
  const Answer started = Call("POST", "/api/v1/namespace/reload", R"({"target_namespace":"eu"})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Text(started.json, {"message"}), "Namespace reload initiated successfully");
  const std::string id = Text(started.json, {"data", "operation_id"});
  EXPECT_EQ(Text(started.json, {"data", "target_namespace"}), "eu");
  EXPECT_EQ(Text(started.json, {"data", "initiated_by"}), "api-user");
  EXPECT_EQ(platform::json::Write(*At(started.json, {"data", "target_edges"})), R"(["edge-eu"])");

  auto request = eu->Next();
  ASSERT_TRUE(request && request->has_reload_request()) << (request ? request->DebugString() : "none");
  EXPECT_EQ(request->reload_request().operation_id(), id);
  EXPECT_EQ(request->reload_request().timeout_seconds(), 300);
  // Absence can only be shown for a limited wait. The request for "eu" has already arrived at this
  // point, so 200 ms is extra time for a stray one.
  EXPECT_FALSE(us->Next(200ms)) << "the other namespace's edge got a request";

  // Sends one phase report as "edge-eu" for the operation started above. Versions and timestamp go
  // out with READY alone, so the values checked at the end must come from that last report.
  const auto report = [&](::pontrel::ReloadPhase phase, bool success, const std::string& message) {
    ::pontrel::EdgeMessage m;
    auto* r = m.mutable_reload_response();
    r->set_operation_id(id);
    r->set_edge_id("edge-eu");
    r->set_phase(phase);
    r->set_success(success);
    r->set_message(message);
    if (phase == ::pontrel::READY) {
      r->set_config_version_before("v1.0.0-1");
      r->set_config_version_after("v1.0.0-2");
      r->mutable_timestamp()->set_seconds(1700000000);
      r->mutable_timestamp()->set_nanos(5);
    }
    eu->Send(m);
  };
  report(::pontrel::PONG, false, "");
  report(::pontrel::PULL_STARTED, false, "pulling");
  Answer midway;
  // Polls up to 200 times with 10 ms pauses, about 2 seconds plus the requests. It waits for two
  // history entries and not for the status, because "in_progress" alone would not prove that both
  // reports had been handled. `midway` keeps the last answer for the checks that follow.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      midway = Call("GET", "/api/v1/namespace/reload/" + id + "/status");
      const auto* history = At(midway.json, {"data", "edge_status", "edge-eu", "response_history"});
      if (history != nullptr && history->as_array().size() == 2) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }()) << midway.body;
  EXPECT_EQ(Text(midway.json, {"data", "status"}), "in_progress");
  // Both reports carried success = false, yet the edge has no "success" at all while the operation
  // is running: an interim report is not an outcome.
  EXPECT_EQ(At(midway.json, {"data", "edge_status", "edge-eu", "success"}), nullptr) << midway.body;
  // A PONG report keeps only what is set: no "phase", no "success".
  const auto& history = At(midway.json, {"data", "edge_status", "edge-eu", "response_history"})->as_array();
  EXPECT_EQ(platform::json::Write(history[0]), R"({"edge_id":"edge-eu","operation_id":")" + id + R"("})");
  EXPECT_EQ(history[1].as_object().at("phase").as_int64(), 1);

  // "edge-eu" is the sole target, so its successful READY completes the whole operation.
  report(::pontrel::READY, true, "ready");
  Answer done;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      // Asks through the edge route although the operation was started through the namespace
      // route: both status routes find the same operations by ID.
      done = Call("GET", "/api/v1/edge/reload/" + id + "/status");
      if (Text(done.json, {"data", "status"}) == "completed") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }()) << done.body;
  const boost::json::value& edge = *At(done.json, {"data", "edge_status", "edge-eu"});
  // Phases appear as their enum numbers: 4 for READY here, as 1 for PULL_STARTED in the history
  // above.
  EXPECT_EQ(At(edge, {"current_phase"})->as_int64(), 4);
  EXPECT_EQ(At(edge, {"success"})->as_bool(), true);
  EXPECT_EQ(Text(edge, {"config_version_after"}), "v1.0.0-2");
  EXPECT_EQ(At(edge, {"error_message"}), nullptr);
  const auto& last = At(edge, {"response_history"})->as_array().back();
  EXPECT_EQ(platform::json::Write(*At(last, {"timestamp"})), R"({"nanos":5,"seconds":1700000000})");

  const Answer list = Call("GET", "/api/v1/namespace/reload/operations");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(At(list.json, {"count"})->as_int64(), 1);
}

// Sends bad requests through the table, then checks the missing token and the defaults of an edge
// reload. The status tells where a request stopped: 400 at parsing or validation, 500 when the
// coordinator finds no edge to reload, 404 when the operation is unknown.
TEST_P(ReloadRoutesTest, RequestsAreCheckedBeforeTheCoordinator) {
  // With an edge connected in "eu", the "asia" case fails because of its namespace and not because
  // there are no edges at all. The same edge serves the valid reloads at the end.
  auto eu = edge_->Connect("edge-eu", "eu");
  ASSERT_TRUE(eu);
  struct Case {
    std::string name, method, path, body;
    long status;
    std::string error, message;  // "message" is matched as a prefix
  };
  // Null and empty edge lists differ: null counts as missing and fails validation with 400, while
  // [] passes it and gets 500 from the coordinator. Likewise "edge_01" is refused for its
  // underscore, but "reload-x" is well formed and gets as far as the lookup.
  const Case cases[] = {
      {"empty namespace", "POST", "/api/v1/namespace/reload", R"({"target_namespace":""})", 400,
       "Invalid request format", "Key: 'NamespaceReloadRequest.TargetNamespace' Error:Field validation"},
      {"no body", "POST", "/api/v1/namespace/reload", "", 400, "Invalid request format", ""},
      {"namespace of the wrong type", "POST", "/api/v1/namespace/reload", R"({"target_namespace":5})", 400,
       "Invalid request format", "json: cannot unmarshal number"},
      {"fractional time-out", "POST", "/api/v1/namespace/reload",
       R"({"target_namespace":"eu","timeout_seconds":1.5})", 400, "Invalid request format",
       "json: cannot unmarshal number"},
      {"no connected edge there", "POST", "/api/v1/namespace/reload", R"({"target_namespace":"asia"})", 500,
       "Failed to initiate namespace reload", "no connected edges found in namespace 'asia'"},
      {"edges missing", "POST", "/api/v1/edge/reload", R"({"initiated_by":"ops"})", 400, "Invalid request format",
       "Key: 'EdgeReloadRequest.TargetEdges' Error:Field validation"},
      {"edges null", "POST", "/api/v1/edge/reload", R"({"target_edges":null})", 400, "Invalid request format",
       "Key: 'EdgeReloadRequest.TargetEdges'"},
      {"edges empty", "POST", "/api/v1/edge/reload", R"({"target_edges":[]})", 500, "Failed to initiate edge reload",
       "no connected edges found in specified list"},
      {"operation id with an underscore", "GET", "/api/v1/namespace/reload/edge_01/status", "", 400,
       "Invalid operation ID", "🔒 SECURITY: operation_id contains invalid characters. Must be alphanumeric with hyphens"},
      {"unknown operation", "GET", "/api/v1/edge/reload/reload-x/status", "", 404, "Operation not found",
       "operation not found: reload-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(Text(a.json, {"error"}), c.error) << a.body;
    // rfind with position 0 can match only at the start, which makes it a prefix test. An empty
    // expected message matches whatever was sent, so the "no body" case leaves the wording open.
    EXPECT_EQ(Text(a.json, {"message"}).rfind(c.message, 0), 0u) << a.body;
  }
  EXPECT_EQ(Call("GET", "/api/v1/namespace/reload/operations", "", false).status, 401);

  // Defaults: time-out 300 s for 0 or less, and "api-user".
  for (const char* timeout : {"0", "-5"}) {
    SCOPED_TRACE(timeout);
    // "gone" is not connected and is dropped from the targets without failing the request, since
    // one listed edge remains.
    const Answer a = Call("POST", "/api/v1/edge/reload",
                          std::string(R"({"target_edges":["edge-eu","gone"],"timeout_seconds":)") + timeout + "}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Text(a.json, {"message"}), "Edge reload initiated successfully");
    EXPECT_EQ(At(a.json, {"data", "target_namespace"}), nullptr);
    EXPECT_EQ(platform::json::Write(*At(a.json, {"data", "target_edges"})), R"(["edge-eu"])");
    const Answer op = Call("GET", "/api/v1/edge/reload/" + Text(a.json, {"data", "operation_id"}) + "/status");
    auto start = platform::time::ParseRFC3339(Text(op.json, {"data", "start_time"}));
    auto until = platform::time::ParseRFC3339(Text(op.json, {"data", "timeout_at"}));
    ASSERT_TRUE(start && until) << op.body;
    // The cast cuts off fractions, so a time-out even slightly under 300 seconds would show as 299
    // and fail.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*until - *start).count(), 300);
    EXPECT_EQ(Text(op.json, {"data", "initiated_by"}), "api-user");
    // A reload by edge list has no namespace of its own: the start answer omits the field, and the
    // stored operation says "mixed".
    EXPECT_EQ(Text(op.json, {"data", "target_namespace"}), "mixed");
    // Takes this round's request off the stream, so the next round cannot pass on a leftover. The
    // edge sends no report, so the second reload is accepted while the first is still open.
    auto frame = eu->Next();
    EXPECT_TRUE(frame && frame->has_reload_request());
  }
}

TEST_P(ReloadRoutesTest, EdgeStatusViews) {
  const db::Time now = platform::time::Now();
  struct Row {
    std::string id, ns;
    std::optional<std::chrono::seconds> age;
    std::string metadata, want_connection;
  };
  // The ages sit on both sides of the two limits: below 300 seconds is connected, from 300 up to
  // 900 is stale, and from 900 on is disconnected. A row without a heartbeat counts as
  // disconnected too.
  const Row rows[] = {
      {"edge-299", "", 299s, R"({"zone":"a"})", "connected"},
      {"edge-300", "eu", 300s, "", "stale"},
      {"edge-899", "", 899s, "[1]", "stale"},
      {"edge-900", "eu", 900s, "", "disconnected"},
      {"edge-none", "", std::nullopt, "", "disconnected"},
  };
  for (const Row& r : rows) {
    db::EdgeInstance e{.edge_id = r.id, .namespace_ = r.ns, .version = "1", .status = "registered",
                       .session_id = "s-" + r.id};
    e.metadata.text = r.metadata;
    // PostgreSQL stores timestamps in microseconds. Rounding down can only move the heartbeat
    // earlier, so the row meant to be 300 seconds old never falls just below the limit.
    if (r.age) e.last_heartbeat = std::chrono::floor<std::chrono::microseconds>(now - *r.age);
    ASSERT_TRUE(db::Insert(*db_, e));
  }
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // in answer order; rows without a heartbeat are left out
    size_t total;
  };
  // An empty namespace parameter filters nothing, like a missing one, while "global" selects the
  // rows stored with an empty namespace. The order is newest heartbeat first. "edge-none" is
  // counted in the total but not in the ids, so "global" lists two ids and a total of 3.
  const Case cases[] = {
      {"", {"edge-299", "edge-300", "edge-899", "edge-900"}, 5},
      {"?namespace=", {"edge-299", "edge-300", "edge-899", "edge-900"}, 5},
      {"?namespace=global", {"edge-299", "edge-899"}, 3},
      {"?namespace=eu", {"edge-300", "edge-900"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = Call("GET", "/api/v1/edge/status" + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(static_cast<size_t>(At(a.json, {"total"})->as_int64()), c.total);
    std::vector<std::string> ids;
    for (const auto& e : At(a.json, {"data"})->as_array()) {
      const std::string id = Text(e, {"edge_id"});
      // The list leaves metadata out; the single-edge route further down returns it.
      EXPECT_EQ(At(e, {"metadata"}), nullptr);
      // Looks up the expected connection by ID. An ID that is not in `rows` passes this loop
      // unchecked, but it lands in `ids` and fails the comparison below.
      for (const Row& r : rows) {
        if (r.id == id) {
          EXPECT_EQ(Text(e, {"connection"}), r.want_connection) << id;
        }
      }
      if (id != "edge-none") ids.push_back(id);
    }
    EXPECT_EQ(ids, c.ids);
  }

  struct Single {
    std::string id;
    long status;
    std::string error, message;
  };
  // One character is too short but gets the character message, while 65 characters get the length
  // message. The last ID uses a hyphen, a dot and an underscore, so it passes validation and gets
  // 404 from the lookup.
  const Single singles[] = {
      {"a", 400, "Invalid edge ID",
       "🔒 SECURITY: edge_id contains invalid characters. Must be alphanumeric with hyphens, underscores, or dots"},
      {std::string(65, 'e'), 400, "Invalid edge ID", "🔒 SECURITY: edge_id exceeds maximum length of 64 characters"},
      {"edge-01.eu_west", 404, "Edge instance not found", "No edge instance found with ID: edge-01.eu_west"},
  };
  for (const Single& s : singles) {
    SCOPED_TRACE(s.id);
    const Answer a = Call("GET", "/api/v1/edge/" + s.id + "/status");
    EXPECT_EQ(a.status, s.status) << a.body;
    EXPECT_EQ(Text(a.json, {"error"}), s.error);
    EXPECT_EQ(Text(a.json, {"message"}), s.message);
  }
  const Answer one = Call("GET", "/api/v1/edge/edge-299/status");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(platform::json::Write(*At(one.json, {"data", "metadata"})), R"({"zone":"a"})");
  EXPECT_EQ(Text(one.json, {"data", "connection"}), "connected");
  EXPECT_EQ(Text(one.json, {"data", "session_id"}), "s-edge-299");
  const Answer odd = Call("GET", "/api/v1/edge/edge-899/status");
  // The stored text "[1]" is valid JSON but not an object, and the route answers with an empty
  // object in its place.
  EXPECT_EQ(platform::json::Write(*At(odd.json, {"data", "metadata"})), "{}");
  const Answer never = Call("GET", "/api/v1/edge/edge-none/status");
  // A missing heartbeat is sent as an explicit null, not left out, so At finds the key here.
  EXPECT_TRUE(At(never.json, {"data", "last_heartbeat"})->is_null()) << never.body;
}

// Runs the route tests above once on each backend. Without an instantiation, GoogleTest would
// report the parameterized suite as a failure.
INSTANTIATE_TEST_SUITE_P(Database, ReloadRoutesTest, ::testing::Values("sqlite", "postgres"),
                         db::testing::BackendName);

// Both kinds of ID take 2 to 64 characters and may not begin or end with a hyphen; dots and
// underscores are accepted in edge IDs alone. The 64 and 65 character rows pin the upper limit
// from both sides.
TEST(ReloadIdentifiers, FollowTheirCharacterRules) {
  struct Case {
    std::string id;
    bool edge_ok, operation_ok;
  };
  const Case cases[] = {
      {"edge-01.eu_west", true, false}, {"edge_01", true, false}, {"reload-20260101-120000-5-ab", true, true},
      {"a", false, false},             {"ab", true, true},       {"-ab", false, false},
      {"ab-", false, false},           {"a b", false, false},    {std::string(64, 'x'), true, true},
      {std::string(65, 'x'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(static_cast<bool>(ValidateEdgeID(c.id)), c.edge_ok);
    EXPECT_EQ(static_cast<bool>(ValidateOperationID(c.id)), c.operation_ok);
  }
  // Empty and overlong IDs have messages of their own, so these checks fix which rule is reported
  // and not just that the ID is refused.
  EXPECT_EQ(ValidateEdgeID("").error().message(), "🔒 SECURITY: edge_id cannot be empty");
  EXPECT_EQ(ValidateOperationID("").error().message(), "🔒 SECURITY: operation_id cannot be empty");
  EXPECT_EQ(ValidateOperationID(std::string(65, 'x')).error().message(),
            "🔒 SECURITY: operation_id exceeds maximum length of 64 characters");
}

}  // namespace
}  // namespace pontrel::internal::api
