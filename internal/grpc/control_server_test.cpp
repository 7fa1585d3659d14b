/*
 * Runs a control server on loopback and talks to it as an edge would, through unary calls and
 * streams, then compares the answers with the registry view, the database rows and the
 * coordinator's reports. A test first adjusts `config_`, then calls `Serve`, which listens on a
 * free port and points `edge_` at it; teardown stops the server before the database goes. Stream
 * checks lean on the order of frames: an answered heartbeat shows that the frames sent before it
 * were handled. Server work that finishes in its own time is polled with `Eventually`, while state
 * that must stay unchanged is read after a fixed pause. Each suite runs on SQLite and on
 * PostgreSQL.
 */
#include "internal/grpc/control_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/database/test_db.h"
#include "internal/grpc/test_edge.h"
#include "internal/services/crypto_service.h"
#include "platform/time/time.h"
#include "proto/config_sync.pb.h"

namespace pontrel::internal::grpc {
namespace {

namespace db = database;
using testing::TestEdge;
using testing::TestEdgeStream;
using namespace std::chrono_literals;

// `TestEdge` is built with the current token; the next one counts as equally valid, as during a
// rotation, and is presented explicitly where that matters.
constexpr char kToken[] = "tok-current";
constexpr char kNextToken[] = "tok-next";

// Polls `done` about every 10 ms and returns at the first true. A running `done` is not
// interrupted, so a slow one can overrun `timeout`. It may be called many times, so whatever it
// does besides checking (connecting, sending a heartbeat) must bear repetition.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a zero timeout still checks once.
  return done();
}

// Collects the reports the server hands over.
class RecordingCoordinator final : public services::ReloadResponseProcessor {
 public:
  // Called from the server's side while the test thread may be reading, hence the lock. The report
  // is copied because the reference is not ours to keep after the call.
  void ProcessReloadResponse(const ::pontrel::ConfigurationReloadResponse& r) override {
    std::lock_guard lock(mu_);
    reports_.push_back(r);
  }
  // Hands out a copy, so the caller can inspect it without the lock while further reports arrive.
  std::vector<::pontrel::ConfigurationReloadResponse> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<::pontrel::ConfigurationReloadResponse> reports_;
};

// Shared fixture, run once per database backend. `SetUp` only fills `config_`; no server exists
// until the test calls `Serve`, which leaves room to change tokens, limits or rows first. A test
// that needs several servers stops and resets `server_` between the rounds.
class ControlServerTest : public db::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure inside the base `SetUp` only returns from that function, so it has
    // to be checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    config_.GRPCHost = "127.0.0.1";
    // Port 0 lets the system choose, so runs side by side do not fight over a port. The real
    // number comes from `port()` after `Listen`.
    config_.GRPCPort = 0;
    config_.AuthToken = kToken;
    config_.NextAuthToken = kNextToken;
  }
  void TearDown() override {
    // The server goes first because it uses the database until it has stopped, and the base class
    // takes the database down. `server_` is null when the test was skipped or has already reset
    // it.
    if (server_) server_->Stop();
    server_.reset();
    BackendTest::TearDown();
  }

  // Starts a server with the fixture's configuration and `options`.
  void Serve(ControlServerOptions options = {}) {
    // These two override whatever the caller passed; the other options are kept. Short limits keep
    // teardown quick even with a stream still open: 500 ms for the calls plus one send of 1 s
    // bounds `Stop` at about 1.5 s.
    options.stop_timeout = 500ms;
    options.send_timeout = 1s;
    server_ = NewControlServer(config_, db_, options);
    Status s = server_->Listen();
    ASSERT_TRUE(s) << s.error().message();
    // Has to follow `Listen`, since `port()` is 0 until then. Each `Serve` replaces the edge, so
    // `edge_` belongs to the latest server.
    edge_ = std::make_unique<TestEdge>(server_->port(), kToken);
  }

  // Reads the stored row, which can differ from the in-memory registry: an edge the registry has
  // forgotten still has its row. Whatever keeps `First` from delivering a row becomes nullopt, so
  // an absent row and a failed query look alike here.
  std::optional<db::EdgeInstance> Row(const std::string& edge_id) {
    static const std::string kSql = db::SelectSql<db::EdgeInstance>("\"edge_id\" = ?", "ORDER BY \"id\" LIMIT 1");
    auto row = db::First<db::EdgeInstance>(*db_, kSql, edge_id);
    if (!row) return std::nullopt;
    return *row;
  }

  ::grpc::Status Heartbeat(const std::string& edge_id) {
    ::pontrel::HeartbeatRequest req;
    // The unary heartbeat, which needs no open stream. `TestEdgeStream::Heartbeat` sends the same
    // signal as a stream frame, and the two are refused differently: this call with "edge instance
    // not found", the stream by ending with "edge not registered".
    req.set_edge_id(edge_id);
    ::pontrel::HeartbeatResponse resp;
    auto ctx = edge_->Context();
    return edge_->stub().SendHeartbeat(ctx.get(), req, &resp);
  }

  config::HubSpokeConfig config_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<TestEdge> edge_;
};

// Each RPC once, with a valid request where it matters, answered by status.
std::vector<std::pair<std::string, ::grpc::Status>> CallEveryRpc(TestEdge& edge, const std::string& authorization) {
  // `authorization` is the complete header value, scheme included, so malformed headers can be
  // sent as they are. The results keep the RPC name beside the status, which lets callers name the
  // failing call in a trace.
  std::vector<std::pair<std::string, ::grpc::Status>> out;
  auto& stub = edge.stub();
  {
    ::pontrel::EdgeRegistrationRequest req;
    // This request is valid on purpose. If a refused call got past the token check, it would leave
    // a row for "e1", which a caller can look for afterwards.
    req.set_edge_id("e1");
    req.set_version("1");
    // Touching the mutable accessor is enough to make the submessage present, even with no field
    // set. Without it the registration is refused for lacking a health status.
    req.mutable_health();
    ::pontrel::EdgeRegistrationResponse resp;
    auto ctx = edge.Context(authorization);
    out.emplace_back("RegisterEdge", stub.RegisterEdge(ctx.get(), req, &resp));
  }
  {
    ::pontrel::ConfigurationRequest req;
    ::pontrel::ConfigurationSnapshot resp;
    auto ctx = edge.Context(authorization);
    out.emplace_back("GetFullConfiguration", stub.GetFullConfiguration(ctx.get(), req, &resp));
  }
  {
    ::pontrel::HeartbeatRequest req;
    ::pontrel::HeartbeatResponse resp;
    auto ctx = edge.Context(authorization);
    out.emplace_back("SendHeartbeat", stub.SendHeartbeat(ctx.get(), req, &resp));
  }
  {
    ::pontrel::EdgeUnregistrationRequest req;
    ::google::protobuf::Empty resp;
    auto ctx = edge.Context(authorization);
    out.emplace_back("UnregisterEdge", stub.UnregisterEdge(ctx.get(), req, &resp));
  }
  {
    ::pontrel::TokenValidationRequest req;
    ::pontrel::TokenValidationResponse resp;
    auto ctx = edge.Context(authorization);
    out.emplace_back("ValidateToken", stub.ValidateToken(ctx.get(), req, &resp));
  }
  {
    ::pontrel::AnalyticsPulse req;
    ::pontrel::AnalyticsPulseResponse resp;
    auto ctx = edge.Context(authorization);
    out.emplace_back("SendAnalyticsPulse", stub.SendAnalyticsPulse(ctx.get(), req, &resp));
  }
  {
    ::pontrel::PluginControlBatch req;
    ::pontrel::PluginControlBatchResponse resp;
    auto ctx = edge.Context(authorization);
    out.emplace_back("SendPluginControlBatch", stub.SendPluginControlBatch(ctx.get(), req, &resp));
  }
  {
    // "-" is this helper's mark for sending no header. The stream wrapper takes an empty string
    // for that, so the mark is translated here.
    TestEdgeStream stream(stub, authorization == "-" ? "" : authorization);
    out.emplace_back("SubscribeToChanges", stream.Finish());
  }
  return out;
}

TEST_P(ControlServerTest, WithoutTokensEveryCallIsRefused) {
  config_.AuthToken.clear();
  config_.NextAuthToken.clear();
  Serve();
  for (const auto& [rpc, status] : CallEveryRpc(*edge_, "Bearer anything")) {
    SCOPED_TRACE(rpc);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(), "authentication required but no tokens configured");
  }
  // The refusal must come before any work: the registration among these calls was valid and still
  // left no row.
  EXPECT_FALSE(Row("e1"));
}

// Checks each header against a fresh server over all eight RPCs, the stream included, so no call
// can have a looser check than the others. The comparison is exact: scheme case, a second space, a
// trailing space or one missing byte each lead to refusal.
TEST_P(ControlServerTest, AcceptsTheCurrentAndTheNextTokenExactly) {
  struct Case {
    std::string name, current, next, header;
    std::string want;  // empty: accepted
  };
  // An unset current token needs its own case: "Bearer " followed by nothing would equal an empty
  // configured token if the two were simply compared. A missing header has a different message
  // from a wrong one.
  const Case cases[] = {
      {"current", kToken, kNextToken, "Bearer tok-current", ""},
      {"next during rotation", kToken, kNextToken, "Bearer tok-next", ""},
      {"only next configured", "", kNextToken, "Bearer tok-next", ""},
      {"empty current never matches", "", kNextToken, "Bearer ", "invalid authorization token"},
      {"lower-case scheme", kToken, kNextToken, "bearer tok-current", "invalid authorization token"},
      {"no scheme", kToken, kNextToken, "tok-current", "invalid authorization token"},
      {"trailing space", kToken, kNextToken, "Bearer tok-current ", "invalid authorization token"},
      {"two spaces", kToken, kNextToken, "Bearer  tok-current", "invalid authorization token"},
      {"prefix of the token", kToken, kNextToken, "Bearer tok-curren", "invalid authorization token"},
      {"no header", kToken, kNextToken, "-", "missing authorization token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.AuthToken = c.current;
    config_.NextAuthToken = c.next;
    Serve();
    for (const auto& [rpc, status] : CallEveryRpc(*edge_, c.header)) {
      SCOPED_TRACE(rpc);
      if (c.want.empty()) {
        // Accepted means only that the token check was passed. Most of these requests are empty,
        // so they may well be turned down for another reason, and demanding OK would be wrong
        // here.
        EXPECT_NE(status.error_code(), ::grpc::StatusCode::UNAUTHENTICATED) << status.error_message();
      } else {
        EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
        EXPECT_EQ(status.error_message(), c.want);
      }
    }
    // The next round configures other tokens and needs a new server. Resetting the pointer also
    // tells `TearDown` that nothing is left to stop.
    server_->Stop();
    server_.reset();
  }
}

TEST_P(ControlServerTest, RegistrationLimits) {
  Serve();
  // Starts from a request that would be accepted and applies one change, so a refusal can be
  // traced to that change and not to some other missing field.
  const auto with = [](std::function<void(::pontrel::EdgeRegistrationRequest&)> change) {
    ::pontrel::EdgeRegistrationRequest req;
    req.set_edge_id("edge-1");
    req.set_version("1.0.0");
    req.mutable_health();
    change(req);
    return req;
  };
  const auto entries = [](int n, size_t key_len, size_t value_len) {
    return [=](::pontrel::EdgeRegistrationRequest& r) {
      for (int i = 0; i < n; ++i) {
        std::string key = std::to_string(i);
        // The index at the front keeps keys distinct, and the maximum keeps it whole. With
        // `entries(11, 1, 1)` the key for 10 is two bytes long; cut to one it would become "1",
        // overwrite an earlier entry and leave ten, which is within the limit.
        key.resize(std::max(key_len, key.size()), 'k');
        (*r.mutable_metadata())[key] = std::string(value_len, 'v');
      }
    };
  };
  struct Case {
    std::string name;
    ::pontrel::EdgeRegistrationRequest req;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", with([](auto&) {}), ""},
      {"edge_id of 64 bytes", with([](auto& r) { r.set_edge_id(std::string(64, 'e')); }), ""},
      {"edge_id of 65 bytes", with([](auto& r) { r.set_edge_id(std::string(65, 'e')); }),
       "edge_id must be 64 characters or less"},
      {"no edge_id", with([](auto& r) { r.clear_edge_id(); }), "edge_id is required"},
      {"namespace of 65 bytes", with([](auto& r) { r.set_edge_namespace(std::string(65, 'n')); }),
       "edge_namespace must be 64 characters or less"},
      {"version of 32 bytes", with([](auto& r) { r.set_version(std::string(32, 'v')); }), ""},
      {"version of 33 bytes", with([](auto& r) { r.set_version(std::string(33, 'v')); }),
       "version must be 32 characters or less"},
      {"no version", with([](auto& r) { r.clear_version(); }), "version is required"},
      {"no health", with([](auto& r) { r.clear_health(); }), "health status is required"},
      {"ten entries of 256 bytes", with(entries(10, 64, 256)), ""},
      {"eleven entries", with(entries(11, 1, 1)), "metadata cannot have more than 10 entries"},
      {"key of 65 bytes", with(entries(1, 65, 1)), "metadata key must be 64 characters or less"},
      {"value of 257 bytes", with(entries(1, 1, 257)), "metadata value must be 256 characters or less"},
      // Multi-byte text counts bytes: 22 three-byte characters are 66.
      {"edge_id counted in bytes", with([](auto& r) {
         std::string id;
         for (int i = 0; i < 22; ++i) id += "\xe2\x82\xac";
         r.set_edge_id(id);
       }),
       "edge_id must be 64 characters or less"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::pontrel::EdgeRegistrationResponse resp;
    auto ctx = edge_->Context();
    // The counts around the call show that a refused registration writes nothing. They are not
    // compared for accepted ones, because most of those reuse "edge-1" and update its row, leaving
    // the count as it was.
    const int64_t rows_before = *db::Count(*db_, "SELECT count(*) FROM edge_instances");
    ::grpc::Status s = edge_->stub().RegisterEdge(ctx.get(), c.req, &resp);
    const int64_t rows_after = *db::Count(*db_, "SELECT count(*) FROM edge_instances");
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.error_message();
      EXPECT_TRUE(resp.success());
      EXPECT_EQ(resp.message(), "Registration successful");
      EXPECT_EQ(resp.session_id().size(), 36u);
      EXPECT_TRUE(resp.has_initial_config());
    } else {
      EXPECT_EQ(s.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(s.error_message(), c.want);
      EXPECT_EQ(rows_after, rows_before);
    }
  }
}

// Registers the same edge twice with the row altered in between. It separates what a new
// registration replaces (version, status, session) from what it preserves (the row itself, and
// fields the edge left empty).
TEST_P(ControlServerTest, RegistrationWritesTheRowAndARegistrationAgainUpdatesIt) {
  Serve();
  ::pontrel::EdgeRegistrationRequest req;
  req.set_edge_id("edge-1");
  req.set_edge_namespace("eu");
  req.set_version("1.0.0");
  req.set_build_hash("abc");
  (*req.mutable_metadata())["region"] = "eu-west";
  req.mutable_health();
  ::pontrel::EdgeRegistrationResponse first;
  auto ctx = edge_->Context();
  ASSERT_TRUE(edge_->stub().RegisterEdge(ctx.get(), req, &first).ok());
  auto row = Row("edge-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->namespace_, "eu");
  EXPECT_EQ(row->version, "1.0.0");
  EXPECT_EQ(row->build_hash, "abc");
  EXPECT_EQ(row->status, "registered");
  EXPECT_EQ(row->session_id, first.session_id());
  // Looks for the entry as a piece of the stored JSON text, so other metadata may stand beside it.
  // The match does depend on there being no space after the colon.
  EXPECT_EQ(row->metadata.text.find("\"region\":\"eu-west\"") != std::string::npos, true) << row->metadata.text;
  ASSERT_TRUE(row->last_heartbeat);

  // A return with an empty namespace and build hash keeps the stored ones.
  ASSERT_TRUE(db_->Exec("UPDATE edge_instances SET status = ? WHERE edge_id = ?", "disconnected", "edge-1"));
  req.clear_edge_namespace();
  req.clear_build_hash();
  req.set_version("1.1.0");
  ::pontrel::EdgeRegistrationResponse second;
  auto ctx2 = edge_->Context();
  ASSERT_TRUE(edge_->stub().RegisterEdge(ctx2.get(), req, &second).ok());
  // Each registration opens a new session, even for an edge already known. The row must follow,
  // which the last check of this test covers.
  EXPECT_NE(second.session_id(), first.session_id());
  auto again = Row("edge-1");
  ASSERT_TRUE(again);
  // The same id and creation time show that the row was updated in place, not deleted and inserted
  // again.
  EXPECT_EQ(again->id, row->id);
  EXPECT_EQ(again->created_at, row->created_at);
  EXPECT_EQ(again->namespace_, "eu");
  EXPECT_EQ(again->build_hash, "abc");
  EXPECT_EQ(again->version, "1.1.0");
  EXPECT_EQ(again->status, "registered");
  EXPECT_EQ(again->session_id, second.session_id());
}

// A snapshot holds the global objects plus those of one namespace. The registration and the unary
// request take the namespace from the request, whereas the stream uses the one stored at
// registration.
TEST_P(ControlServerTest, SnapshotsFollowTheAskedNamespace) {
  for (const auto& [name, ns] : std::vector<std::pair<std::string, std::string>>{
           {"global", ""}, {"in-a", "A"}, {"in-b", "B"}}) {
    db::LLM l{.name = name, .slug = name, .vendor = "openai", .is_active = true, .namespace_ = ns};
    ASSERT_TRUE(db::Insert(*db_, l));
  }
  Serve();
  // Keeps the order of the snapshot, and the comparisons below are on whole vectors, so both the
  // selection and the order are checked.
  const auto names = [](const ::pontrel::ConfigurationSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& l : s.llms()) out.push_back(l.name());
    return out;
  };
  ::pontrel::EdgeRegistrationResponse reg;
  ASSERT_TRUE(edge_->Register("edge-a", "A", &reg).ok());
  EXPECT_EQ(reg.initial_config().edge_namespace(), "A");
  EXPECT_EQ(names(reg.initial_config()), (std::vector<std::string>{"global", "in-a"}));

  ::pontrel::ConfigurationRequest req;
  req.set_edge_namespace("B");
  ::pontrel::ConfigurationSnapshot full;
  auto ctx = edge_->Context();
  ASSERT_TRUE(edge_->stub().GetFullConfiguration(ctx.get(), req, &full).ok());
  EXPECT_EQ(names(full), (std::vector<std::string>{"global", "in-b"}));

  // On the stream the edge gets its registered namespace, whatever it asks.
  auto stream = edge_->OpenStream();
  stream->Register("edge-a");
  // Takes the attach answer off the stream; otherwise the next read would return it in place of
  // the configuration.
  ASSERT_TRUE(stream->Next());
  ::pontrel::EdgeMessage ask;
  ask.mutable_config_request()->set_edge_namespace("B");
  stream->Send(ask);
  auto answer = stream->Next();
  ASSERT_TRUE(answer && answer->has_configuration());
  EXPECT_EQ(names(answer->configuration()), (std::vector<std::string>{"global", "in-a"}));
  // Nothing changed in between, so the stream and the registration must yield the same checksum
  // for the same namespace. An edge can then compare the two without seeing a difference that is
  // not there.
  EXPECT_EQ(answer->configuration().checksum(), reg.initial_config().checksum());
}

TEST_P(ControlServerTest, AFailedSnapshotIsAnsweredAsSuch) {
  Serve();
  // Has to connect before the table is dropped: registering builds a snapshot too, and would fail
  // afterwards.
  auto stream = edge_->Connect("edge-1");
  ASSERT_TRUE(stream);
  ASSERT_TRUE(db_->Exec(platform::sql::Once("DROP TABLE model_prices")));

  ::pontrel::EdgeRegistrationResponse reg;
  ::grpc::Status s = edge_->Register("edge-2", "", &reg);
  EXPECT_EQ(s.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "failed to get initial configuration");
  // The edge is registered all the same.
  EXPECT_TRUE(Row("edge-2"));
  EXPECT_TRUE(Heartbeat("edge-2").ok());

  ::pontrel::ConfigurationRequest req;
  ::pontrel::ConfigurationSnapshot full;
  auto ctx = edge_->Context();
  s = edge_->stub().GetFullConfiguration(ctx.get(), req, &full);
  EXPECT_EQ(s.error_code(), ::grpc::StatusCode::INTERNAL);
  // `rfind` with position 0 tests for a prefix. The rest of the message is the database's own
  // text, which differs between the backends.
  EXPECT_EQ(s.error_message().rfind("failed to get configuration: failed to query ModelPrices: ", 0), 0u)
      << s.error_message();

  ::pontrel::EdgeMessage ask;
  ask.mutable_config_request();
  stream->Send(ask);
  auto frame = stream->Next();
  ASSERT_TRUE(frame && frame->has_error());
  EXPECT_EQ(frame->error().code(), "CONFIG_ERROR");
  EXPECT_EQ(frame->error().message().rfind("Failed to get configuration: failed to query ModelPrices: ", 0), 0u)
      << frame->error().message();
  // Not fatal means the edge may keep using the stream; the heartbeat that follows shows the
  // server does the same.
  EXPECT_FALSE(frame->error().fatal());
  // The stream goes on.
  stream->Heartbeat("edge-1");
  auto hb = stream->Next();
  EXPECT_TRUE(hb && hb->has_heartbeat_response());
}

TEST_P(ControlServerTest, StreamFramesAndTheirAnswers) {
  Serve();
  ::pontrel::EdgeRegistrationResponse reg;
  ASSERT_TRUE(edge_->Register("edge-1", "eu", &reg).ok());
  auto stream = edge_->OpenStream();

  // Before the registration frame nothing is answered.
  ::pontrel::EdgeMessage ask;
  ask.mutable_config_request();
  // If this early request were answered, its answer would be read first below, and the check for a
  // registration response would fail. It is dropped, not held back until the edge has attached.
  stream->Send(ask);
  stream->Register("edge-1");
  auto attached = stream->Next();
  ASSERT_TRUE(attached);
  ASSERT_TRUE(attached->has_registration_response()) << attached->DebugString();
  EXPECT_TRUE(attached->registration_response().success());
  EXPECT_EQ(attached->registration_response().message(), "Stream connected");
  // Attaching continues the session opened by `RegisterEdge` and does not start another. The
  // snapshot is left out because the registration call has already delivered it.
  EXPECT_EQ(attached->registration_response().session_id(), reg.session_id());
  EXPECT_FALSE(attached->registration_response().has_initial_config());

  // A second registration frame, an event and an empty frame get nothing;
  // the heartbeat after them is the next answer.
  stream->Register("edge-1");
  ::pontrel::EdgeMessage event;
  event.mutable_event()->set_topic("t");
  stream->Send(event);
  stream->Send(::pontrel::EdgeMessage());
  stream->Heartbeat("edge-1");
  auto hb = stream->Next();
  ASSERT_TRUE(hb);
  ASSERT_TRUE(hb->has_heartbeat_response()) << hb->DebugString();
  EXPECT_TRUE(hb->heartbeat_response().acknowledged());
  EXPECT_EQ(hb->heartbeat_response().message(), "Heartbeat received");
  EXPECT_FALSE(hb->heartbeat_response().shutdown_requested());
  EXPECT_FALSE(hb->heartbeat_response().request_full_sync());

  services::ConnectedEdges edges = server_->GetConnectedEdges();
  ASSERT_EQ(edges.count("edge-1"), 1u);
  EXPECT_EQ(edges["edge-1"]["namespace"], "eu");
  EXPECT_EQ(edges["edge-1"]["status"], "connected");
  EXPECT_EQ(edges["edge-1"]["version"], "1.0.0");

  EXPECT_TRUE(stream->Finish().ok());
  // The server notices the end of the stream in its own time, hence the polling. What goes is the
  // connection, not the registration.
  EXPECT_TRUE(Eventually([&] { return server_->GetConnectedEdges().empty(); }));
  ::pontrel::ConfigurationReloadRequest reload;
  // The record outlives its stream, since the default sweep is minutes away. That gives two
  // distinct errors: a known edge without a stream, and an edge the registry does not hold.
  Status sent = server_->SendReloadRequest("edge-1", reload);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "edge instance stream is not active: edge-1");
  sent = server_->SendReloadRequest("nobody", reload);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "edge instance not found: nobody");
}

TEST_P(ControlServerTest, FramesFromUnknownEdgesEndTheStream) {
  Serve();
  ASSERT_TRUE(edge_->Register("known").ok());
  struct Case {
    std::string name;
    std::function<void(TestEdgeStream&)> act;
  };
  const Case cases[] = {
      {"registration frame of an unregistered edge", [](TestEdgeStream& s) { s.Register("stranger"); }},
      {"heartbeat of an unregistered edge", [](TestEdgeStream& s) { s.Heartbeat("stranger"); }},
      {"heartbeat after the edge was unregistered",
       [this](TestEdgeStream& s) {
         s.Register("known");
         // Waits until the stream is attached before unregistering. The unary call travels
         // separately and could otherwise overtake the registration frame, which would repeat the
         // first case instead of testing a lost registration.
         ASSERT_TRUE(s.Next());
         ::pontrel::EdgeUnregistrationRequest req;
         req.set_edge_id("known");
         ::google::protobuf::Empty empty;
         auto ctx = edge_->Context();
         ASSERT_TRUE(edge_->stub().UnregisterEdge(ctx.get(), req, &empty).ok());
         s.Heartbeat("known");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = edge_->OpenStream();
    c.act(*stream);
    // Lets the server end the stream first, so the status read next is its verdict and not the
    // result of the edge closing.
    ASSERT_TRUE(stream->WaitEnded());
    ::grpc::Status s = stream->Finish();
    EXPECT_EQ(s.error_code(), ::grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "edge not registered");
  }
  // Unregistering removes the edge from the registry but keeps the row with a new status, which is
  // why the reload below reports "not found".
  EXPECT_EQ(Row("known")->status, "unregistered");
  Status sent = server_->SendReloadRequest("known", {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "edge instance not found: known");
}

TEST_P(ControlServerTest, ReloadTravelsBothWaysOnlyForTheAttachedEdge) {
  Serve();
  auto coordinator = std::make_shared<RecordingCoordinator>();
  server_->SetReloadCoordinator(coordinator);
  auto stream = edge_->Connect("edge-1");
  ASSERT_TRUE(stream);

  ::pontrel::ConfigurationReloadRequest reload;
  reload.set_operation_id("reload-1");
  reload.add_target_edges("edge-1");
  ASSERT_TRUE(server_->SendReloadRequest("edge-1", reload));
  auto frame = stream->Next();
  ASSERT_TRUE(frame && frame->has_reload_request());
  EXPECT_EQ(frame->reload_request().operation_id(), "reload-1");

  ::pontrel::EdgeMessage report;
  report.mutable_reload_response()->set_operation_id("reload-1");
  report.mutable_reload_response()->set_edge_id("someone-else");
  // Sent on the stream of "edge-1" but naming another edge, so it must not reach the coordinator.
  // Otherwise one edge could report on another's behalf.
  stream->Send(report);
  report.mutable_reload_response()->set_edge_id("edge-1");
  report.mutable_reload_response()->set_phase(::pontrel::READY);
  stream->Send(report);
  // A heartbeat answer proves both reports were handled.
  stream->Heartbeat("edge-1");
  ASSERT_TRUE(stream->Next());
  auto reports = coordinator->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].edge_id(), "edge-1");
  EXPECT_EQ(reports[0].phase(), ::pontrel::READY);

  // A report on a stream that no registration frame attached is dropped.
  auto loose = edge_->OpenStream();
  loose->Send(report);
  loose->Register("edge-1");
  // The attach answer comes after the loose report has been handled, so the unchanged count below
  // is a real result and not just an early look.
  ASSERT_TRUE(loose->Next());
  EXPECT_EQ(coordinator->reports().size(), 1u);
}

TEST_P(ControlServerTest, StreamLimitCountsLiveStreams) {
  config_.MaxConcurrentStreams = 2;
  Serve();
  // Registered records without streams take no place.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(edge_->Register(id).ok());
  auto a = edge_->Connect("a");
  auto b = edge_->Connect("b");
  ASSERT_TRUE(a && b);
  // No registration frame is sent: the limit applies as soon as the stream opens. "a" and "b" hold
  // both places, although three edges are registered.
  auto c = edge_->OpenStream();
  ASSERT_TRUE(c->WaitEnded());
  ::grpc::Status refused = c->Finish();
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "maximum concurrent streams exceeded");

  ASSERT_TRUE(a->Finish().ok());
  std::unique_ptr<TestEdgeStream> again;
  // The place of "a" is free only once the server has dealt with the end of its stream, so an
  // attempt may still be refused. Each attempt registers "c" again, which does no harm. Afterwards
  // "b" and "c" are the two connected edges.
  ASSERT_TRUE(Eventually([&] {
    again = edge_->Connect("c");
    return again != nullptr;
  }));
  EXPECT_EQ(server_->GetConnectedEdges().size(), 2u);
}

TEST_P(ControlServerTest, ARegistrationAgainOutlivesTheOldStream) {
  Serve();
  auto old_stream = edge_->Connect("edge-1");
  ASSERT_TRUE(old_stream);
  auto new_stream = edge_->Connect("edge-1");
  ASSERT_TRUE(new_stream);
  // What must not happen cannot be polled for, so a fixed pause follows to give the server time to
  // clean up after the old stream. That cleanup must touch the record only if it still belongs to
  // that stream.
  ASSERT_TRUE(old_stream->Finish().ok());
  // The end of the old stream leaves the new record connected.
  std::this_thread::sleep_for(100ms);
  services::ConnectedEdges edges = server_->GetConnectedEdges();
  ASSERT_EQ(edges.count("edge-1"), 1u);
  EXPECT_EQ(edges["edge-1"]["status"], "connected");
  EXPECT_TRUE(server_->SendReloadRequest("edge-1", {}));
  auto frame = new_stream->Next();
  EXPECT_TRUE(frame && frame->has_reload_request());
}

// Unlike the case of a new registration, both streams here share one session, so neither edge id
// nor session tells them apart. Detaching has to compare the stream itself; going by the id would
// cut off the second stream when the first one ends.
TEST_P(ControlServerTest, ASecondStreamOfOneRegistrationSurvivesTheFirstsEnd) {
  Serve();
  ASSERT_TRUE(edge_->Register("edge-1").ok());
  auto first = edge_->OpenStream();
  first->Register("edge-1");
  ASSERT_TRUE(first->Next());
  auto second = edge_->OpenStream();
  second->Register("edge-1");
  ASSERT_TRUE(second->Next());
  ASSERT_TRUE(first->Finish().ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->GetConnectedEdges().count("edge-1"), 1u);
  EXPECT_TRUE(server_->SendReloadRequest("edge-1", {}));
  auto frame = second->Next();
  EXPECT_TRUE(frame && frame->has_reload_request());
}

// An edge that stops reading cannot hold a send for longer than its
// deadline: the stream is cut and the edge no longer counts as connected.
TEST_P(ControlServerTest, ASendThatCannotFinishCutsTheStream) {
  db::LLM big{.name = "big", .slug = "big", .vendor = "openai", .is_active = true};
  // `4 << 20` is 4,194,304 bytes of padding, so a snapshot carrying this row is far larger than
  // the receive window set below.
  big.metadata.text = R"({"pad":")" + std::string(4 << 20, 'x') + R"("})";
  ASSERT_TRUE(db::Insert(*db_, big));
  Serve();
  // A small receive window that does not grow: what the edge does not
  // read stays on the control side.
  ::grpc::ChannelArguments args;
  // Lifts the receive limit, which gRPC sets to 4 MB by default. The answer to `RegisterEdge`
  // already contains the large snapshot and would be refused by the client without this.
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // 65,536 bytes is one sixty-fourth of the padding alone. With window probing turned off the
  // window stays small, so the server's write has to wait for a reader.
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 65536);
  auto channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                             ::grpc::InsecureChannelCredentials(), args);
  auto stub = ::pontrel::ConfigurationSyncService::NewStub(channel);
  {
    ::pontrel::EdgeRegistrationRequest req;
    req.set_edge_id("slow");
    req.set_version("1");
    req.mutable_health();
    ::pontrel::EdgeRegistrationResponse resp;
    ::grpc::ClientContext reg;
    reg.AddMetadata("authorization", std::string("Bearer ") + kToken);
    ::grpc::Status s = stub->RegisterEdge(&reg, req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  ::grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", std::string("Bearer ") + kToken);
  auto rw = stub->SubscribeToChanges(&ctx);
  ::pontrel::EdgeMessage m;
  m.mutable_registration()->set_edge_id("slow");
  ASSERT_TRUE(rw->Write(m));
  ::pontrel::ControlMessage answer;
  // Confirms the attachment before the stall begins; from here on nothing more is read from this
  // stream.
  ASSERT_TRUE(rw->Read(&answer));
  ASSERT_TRUE(answer.has_registration_response());
  // Ask for the large snapshot and never read it.
  ::pontrel::EdgeMessage ask;
  ask.mutable_config_request();
  ASSERT_TRUE(rw->Write(ask));
  // `Serve` sets the send limit to 1 s, so 10 s leaves ample room for a slow machine. The edge
  // must drop out of the connected list without closing anything itself.
  EXPECT_TRUE(Eventually([&] { return server_->GetConnectedEdges().empty(); }, 10s));
  Status sent = server_->SendReloadRequest("slow", {});
  EXPECT_FALSE(sent);
  // Cancelling lets `Finish` return even though the large answer was never read.
  ctx.TryCancel();
  (void)rw->Finish();
}

TEST_P(ControlServerTest, ListenFailuresSayWhatFailed) {
  Serve();
  const uint16_t taken = server_->port();
  config_.GRPCPort = taken;
  // The first server still holds the port. gRPC can let several servers share one port where the
  // system supports it, so this also checks that the control server asks for the port to itself.
  auto clash = NewControlServer(config_, db_, {});
  Status s = clash->Listen();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to listen on 127.0.0.1:" + std::to_string(taken) + ": bind failed");
  clash->Stop();

  // Back to a free port, so that the certificate is the one thing that can fail here.
  config_.GRPCPort = 0;
  config_.TLSEnabled = true;
  config_.TLSCertPath = "/nonexistent/cert.pem";
  config_.TLSKeyPath = "/nonexistent/key.pem";
  auto tls = NewControlServer(config_, db_, {});
  // `Start` blocks when listening succeeds; it returns here because the failure of its listening
  // step is passed on. Both paths are missing, and the certificate is reported first.
  s = tls->Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to load TLS credentials: open /nonexistent/cert.pem: no such file or directory");
  tls->Stop();
}

TEST_P(ControlServerTest, HeartbeatsStampTheRowAtMostOncePerInterval) {
  struct Case {
    std::string name;
    std::chrono::milliseconds interval;
    bool stamped;
  };
  // Registration already stamps the row, so with an interval of one hour the heartbeats that
  // follow leave the time alone. An interval of zero lets each heartbeat stamp.
  const Case cases[] = {{"within the interval", std::chrono::hours(1), false}, {"past the interval", 0ms, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({.heartbeat_row_interval = c.interval});
    // The first four letters of the case name give "edge-with" and "edge-past". Both rounds share
    // one database, and separate ids keep their rows apart.
    auto stream = edge_->Connect("edge-" + c.name.substr(0, 4));
    ASSERT_TRUE(stream);
    const std::string id = "edge-" + c.name.substr(0, 4);
    const db::Time registered = *Row(id)->last_heartbeat;
    // Moves the clock on a little, so a new stamp is strictly later than the one from registration
    // and the comparison below can tell them apart.
    std::this_thread::sleep_for(5ms);
    stream->Heartbeat(id);
    ASSERT_TRUE(stream->Next());
    // Sends the second heartbeat by the unary call, so the interval is checked for both ways of
    // sending one. Reading the stream's answer first makes sure that heartbeat has been handled.
    ASSERT_TRUE(Heartbeat(id).ok());
    const db::Time after = *Row(id)->last_heartbeat;
    EXPECT_EQ(after > registered, c.stamped);
    stream->Finish();
    server_->Stop();
    server_.reset();
  }
}

TEST_P(ControlServerTest, SweepForgetsDeadEdgesAfterTheirGrace) {
  // `stale_after` keeps its default of ten minutes, so within this test an edge can be forgotten
  // only for having no stream. After the 100 ms pause several sweeps have run, yet the 400 ms of
  // grace are not over.
  Serve({.sweep_interval = 20ms, .registration_grace = 400ms});
  ASSERT_TRUE(edge_->Register("idle").ok());
  auto live = edge_->Connect("live");
  ASSERT_TRUE(live);
  // Within its grace the idle edge is kept.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Heartbeat("idle").ok());
  // The polling itself sends a heartbeat about every 10 ms, and the edge is still forgotten. So
  // heartbeats do not extend the grace: an edge must open its stream in time.
  ASSERT_TRUE(Eventually([&] { return Heartbeat("idle").error_code() == ::grpc::StatusCode::NOT_FOUND; }));
  EXPECT_EQ(Heartbeat("idle").error_message(), "edge instance not found");
  EXPECT_EQ(Row("idle")->status, "disconnected");
  EXPECT_TRUE(Heartbeat("live").ok());
  // The row keeps "registered" while the stream is open; "connected" is the status in the view
  // from `GetConnectedEdges`.
  EXPECT_EQ(Row("live")->status, "registered");
  EXPECT_EQ(server_->GetConnectedEdges().count("live"), 1u);
}

TEST_P(ControlServerTest, SweepForgetsEdgesWithStaleHeartbeats) {
  // The grace of 5 s is far longer than the 300 ms allowed between heartbeats, and the stream
  // stays open, so the silence alone must be what removes the edge.
  Serve({.sweep_interval = 20ms, .stale_after = 300ms, .registration_grace = 5s});
  auto stream = edge_->Connect("quiet");
  ASSERT_TRUE(stream);
  EXPECT_EQ(server_->GetConnectedEdges().count("quiet"), 1u);
  ASSERT_TRUE(Eventually([&] { return Row("quiet")->status == "disconnected"; }));
  // Read without polling: by the time the row says "disconnected", the registry must already have
  // let the edge go.
  EXPECT_TRUE(server_->GetConnectedEdges().empty());
  // Its next frame tells it to register again.
  stream->Heartbeat("quiet");
  ASSERT_TRUE(stream->WaitEnded());
  EXPECT_EQ(stream->Finish().error_code(), ::grpc::StatusCode::NOT_FOUND);
}

TEST_P(ControlServerTest, StopSendsEachStreamingEdgeAShutdownNotice) {
  Serve();
  auto stream = edge_->Connect("edge-1");
  ASSERT_TRUE(stream);
  const auto started = std::chrono::steady_clock::now();
  // The edge keeps its stream open: Stop must not wait for it for ever.
  server_->Stop();
  // The configured limits add up to about 1.5 s; 5 s leaves room for a slow machine while still
  // catching a `Stop` that waits for the edge.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The notice can still be read after `Stop` has returned. It takes the form of a heartbeat
  // response with the shutdown flag set, not a frame type of its own, and comes before the end of
  // the stream.
  auto notice = stream->Next();
  ASSERT_TRUE(notice && notice->has_heartbeat_response());
  EXPECT_TRUE(notice->heartbeat_response().acknowledged());
  EXPECT_TRUE(notice->heartbeat_response().shutdown_requested());
  EXPECT_EQ(notice->heartbeat_response().message(), "Control server shutting down");
  EXPECT_TRUE(stream->WaitEnded());
}

TEST_P(ControlServerTest, PluginControlBatchesAreNotImplemented) {
  Serve();
  ::pontrel::PluginControlBatch req;
  req.set_edge_id("edge-1");
  ::pontrel::PluginControlBatchResponse resp;
  auto ctx = edge_->Context();
  ::grpc::Status s = edge_->stub().SendPluginControlBatch(ctx.get(), req, &resp);
  // A valid token gets this answer; without one the call is refused like any other, as the token
  // tests show.
  EXPECT_EQ(s.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "method SendPluginControlBatch not implemented");
}

class ValidateTokenTest : public ControlServerTest {
 protected:
  uint64_t AddApp(const std::string& name, bool active) {
    db::App app{.name = name, .is_active = active};
    // The inactive cases depend on a false flag really reaching the row, hence the explicit entry
    // in `keep_zero`.
    EXPECT_TRUE(db::Insert(*db_, app, {.keep_zero = {"is_active"}}));
    return app.id;
  }
  void AddToken(const std::string& value, uint64_t app, const std::string& ns, bool active,
                std::optional<db::Time> expires, const std::string& scopes) {
    // Stores the SHA-256 digest as the token, so the server has to hash what an edge presents
    // before looking it up. The plain value is kept as the name merely to tell rows apart.
    db::APIToken t{.token = services::Sha256Hex(value), .name = value, .app_id = app, .is_active = active,
                   .expires_at = expires, .namespace_ = ns};
    // Written as raw text, so a test can store scopes that are empty or of the wrong shape.
    t.scopes.text = scopes;
    Status s = db::Insert(*db_, t, {.keep_zero = {"is_active"}});
    ASSERT_TRUE(s) << s.error().message();
  }
};

// A token is visible to an edge if it is global or belongs to the edge's own namespace; an edge
// without a namespace sees global tokens alone. Wrong namespace, inactive and unknown share one
// message, whereas an expired token and an inactive app are named. Malformed requests fail with a
// status; a token that is merely not valid is an OK call with `valid` false.
TEST_P(ValidateTokenTest, Answers) {
  const uint64_t app = AddApp("shop", true);
  const uint64_t dead = AddApp("closed", false);
  const db::Time later = platform::time::Now() + std::chrono::hours(1);
  AddToken("tok-global", app, "", true, std::nullopt, R"(["chat","admin"])");
  AddToken("tok-a", app, "A", true, later, "");
  AddToken("tok-b", app, "B", true, std::nullopt, "");
  AddToken("tok-expired", app, "", true, platform::time::Now() - std::chrono::seconds(1), "");
  AddToken("tok-off", app, "", false, std::nullopt, "");
  AddToken("tok-dead-app", dead, "", true, std::nullopt, "");
  // Valid JSON, but numbers where strings belong. The token is still accepted and simply carries
  // no scopes.
  AddToken("tok-bad-scopes", app, "", true, std::nullopt, "[1,2]");
  Serve();

  struct Case {
    std::string name, token, edge_id, ns;
    ::grpc::StatusCode code;
    std::string text;  // status text, or the answer's error_message
    bool valid;
    std::vector<std::string> scopes;
  };
  const std::string long_token(129, 't');
  // Presenting the stored digest must fail: it is hashed once more and matches no row, so someone
  // who can read the table cannot use what it holds. The length cases sit one byte over their
  // limits, 129 for 128 and 65 for 64.
  const Case cases[] = {
      {"global token from a namespace", "tok-global", "e", "A", ::grpc::StatusCode::OK, "", true, {"chat", "admin"}},
      {"namespace token from its namespace", "tok-a", "e", "A", ::grpc::StatusCode::OK, "", true, {}},
      {"token of another namespace", "tok-b", "e", "A", ::grpc::StatusCode::OK,
       "Token not found or not accessible from this namespace", false, {}},
      {"namespace token from a global edge", "tok-a", "e", "", ::grpc::StatusCode::OK,
       "Token not found or not accessible from this namespace", false, {}},
      {"expired a second ago", "tok-expired", "e", "", ::grpc::StatusCode::OK, "Token is expired", false, {}},
      {"inactive token", "tok-off", "e", "", ::grpc::StatusCode::OK,
       "Token not found or not accessible from this namespace", false, {}},
      {"unknown token", "tok-none", "e", "", ::grpc::StatusCode::OK,
       "Token not found or not accessible from this namespace", false, {}},
      {"stored digest presented as the token", services::Sha256Hex("tok-global"), "e", "", ::grpc::StatusCode::OK,
       "Token not found or not accessible from this namespace", false, {}},
      {"inactive app", "tok-dead-app", "e", "", ::grpc::StatusCode::OK, "Associated app is inactive", false, {}},
      {"unreadable scopes", "tok-bad-scopes", "e", "", ::grpc::StatusCode::OK, "", true, {}},
      {"no token", "", "e", "", ::grpc::StatusCode::INVALID_ARGUMENT, "token is required", false, {}},
      {"token of 129 bytes", long_token, "e", "", ::grpc::StatusCode::INVALID_ARGUMENT,
       "token must be 128 characters or less", false, {}},
      {"no edge id", "tok-global", "", "", ::grpc::StatusCode::INVALID_ARGUMENT, "edge_id is required", false, {}},
      {"edge id of 65 bytes", "tok-global", std::string(65, 'e'), "", ::grpc::StatusCode::INVALID_ARGUMENT,
       "edge_id must be 64 characters or less", false, {}},
      {"namespace of 65 bytes", "tok-global", "e", std::string(65, 'n'), ::grpc::StatusCode::INVALID_ARGUMENT,
       "edge_namespace must be 64 characters or less", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::pontrel::TokenValidationRequest req;
    req.set_token(c.token);
    req.set_edge_id(c.edge_id);
    req.set_edge_namespace(c.ns);
    ::pontrel::TokenValidationResponse resp;
    auto ctx = edge_->Context();
    ::grpc::Status s = edge_->stub().ValidateToken(ctx.get(), req, &resp);
    ASSERT_EQ(s.error_code(), c.code) << s.error_message();
    if (c.code != ::grpc::StatusCode::OK) {
      EXPECT_EQ(s.error_message(), c.text);
      continue;
    }
    EXPECT_EQ(resp.valid(), c.valid);
    EXPECT_EQ(resp.error_message(), c.text);
    if (!c.valid) continue;
    EXPECT_EQ(resp.app_id(), app);
    EXPECT_EQ(resp.app_name(), "shop");
    EXPECT_EQ(std::vector<std::string>(resp.scopes().begin(), resp.scopes().end()), c.scopes);
    EXPECT_EQ(resp.user_id(), 0u);
    EXPECT_FALSE(resp.has_app());
    // This is the one accepted token with an expiry. The comparison is in whole seconds, since
    // `later` is taken from the clock and may carry a fraction; the other accepted tokens must
    // leave the field unset rather than send a zero time.
    if (c.token == "tok-a") {
      EXPECT_EQ(resp.expires_at().seconds(), platform::time::ToUnixSeconds(later));
    } else {
      EXPECT_FALSE(resp.has_expires_at());
    }
  }
}

class AnalyticsPulseTest : public ControlServerTest {
 protected:
  // Builds a pulse that passes validation, with a total matching its three lists. Code that adds
  // further records must correct `total_records` itself, and the generated request ids start at
  // "req-0".
  static ::pontrel::AnalyticsPulse Pulse(int events, int budgets, int summaries) {
    ::pontrel::AnalyticsPulse p;
    p.set_edge_id("edge-1");
    p.set_sequence_number(9);
    p.mutable_pulse_timestamp()->set_seconds(2000);
    p.mutable_data_from()->set_seconds(1000);
    p.mutable_data_to()->set_seconds(2000);
    for (int i = 0; i < events; ++i) p.add_analytics_events()->set_request_id("req-" + std::to_string(i));
    for (int i = 0; i < budgets; ++i) p.add_budget_events();
    for (int i = 0; i < summaries; ++i) p.add_proxy_summaries();
    p.set_total_records(static_cast<uint32_t>(events + budgets + summaries));
    return p;
  }
  ::grpc::Status Send(const ::pontrel::AnalyticsPulse& p, ::pontrel::AnalyticsPulseResponse* resp) {
    auto ctx = edge_->Context();
    return edge_->stub().SendAnalyticsPulse(ctx.get(), p, resp);
  }
};

TEST_P(AnalyticsPulseTest, ValidationAndCounts) {
  Serve();
  const auto with = [](::pontrel::AnalyticsPulse p, std::function<void(::pontrel::AnalyticsPulse&)> f) {
    f(p);
    return p;
  };
  struct Case {
    std::string name;
    ::pontrel::AnalyticsPulse pulse;
    std::string want;  // empty: accepted
  };
  // The total may match either the three counted lists or all five. With ten budget events, one
  // compliance event and one tool call, 12 is accepted as the sum of five; 11 fits neither 10 nor
  // 12 and is refused. The cap is inclusive: 8000 + 2000 passes, 8000 + 2001 does not. A period
  // that starts and ends at the same second is allowed.
  const Case cases[] = {
      {"no edge id", with(Pulse(0, 1, 0), [](auto& p) { p.clear_edge_id(); }), "edge_id is required"},
      {"edge id of 65 bytes", with(Pulse(0, 1, 0), [](auto& p) { p.set_edge_id(std::string(65, 'e')); }),
       "edge_id must be 64 characters or less"},
      {"no pulse time", with(Pulse(0, 1, 0), [](auto& p) { p.clear_pulse_timestamp(); }),
       "pulse_timestamp is required"},
      {"no data_from", with(Pulse(0, 1, 0), [](auto& p) { p.clear_data_from(); }), "data_from is required"},
      {"no data_to", with(Pulse(0, 1, 0), [](auto& p) { p.clear_data_to(); }), "data_to is required"},
      {"from after to", with(Pulse(0, 1, 0), [](auto& p) { p.mutable_data_from()->set_seconds(2001); }),
       "data_from must be before data_to"},
      {"from equal to", with(Pulse(0, 1, 0), [](auto& p) { p.mutable_data_from()->set_seconds(2000); }), ""},
      {"10001 counted records", Pulse(0, 8000, 2001), "pulse cannot contain more than 10000 total records"},
      {"10000 counted records", Pulse(0, 8000, 2000), ""},
      {"total one short", with(Pulse(0, 8000, 2000), [](auto& p) { p.set_total_records(9999); }),
       "total_records field does not match actual record count"},
      // The cap is on the three counted lists; the edge may count all five.
      {"total over five lists", with(Pulse(0, 10, 0), [](auto& p) {
         p.add_compliance_events();
         p.add_tool_calls();
         p.set_total_records(12);
       }),
       ""},
      {"total over three lists with extras", with(Pulse(0, 10, 0), [](auto& p) {
         p.add_compliance_events();
         p.set_total_records(10);
       }),
       ""},
      {"total over four lists", with(Pulse(0, 10, 0), [](auto& p) {
         p.add_compliance_events();
         p.add_tool_calls();
         p.set_total_records(11);
       }),
       "total_records field does not match actual record count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::pontrel::AnalyticsPulseResponse resp;
    ::grpc::Status s = Send(c.pulse, &resp);
    if (c.want.empty()) {
      ASSERT_TRUE(s.ok()) << s.error_message();
      EXPECT_TRUE(resp.success());
      EXPECT_EQ(resp.message(), "Analytics pulse processed successfully");
      // These pulses carry no analytics events, so the budget events and summaries make up the
      // whole figure. Compliance events and tool calls are not counted, even where the total
      // includes them.
      EXPECT_EQ(resp.processed_records(),
                static_cast<uint64_t>(c.pulse.budget_events_size() + c.pulse.proxy_summaries_size()));
      EXPECT_EQ(resp.sequence_number(), 9u);
      EXPECT_TRUE(resp.has_processed_at());
    } else {
      EXPECT_EQ(s.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(s.error_message(), c.want);
    }
  }
}

TEST_P(AnalyticsPulseTest, StoresEventsOnceByRequestID) {
  db::App app{.name = "shop", .is_active = true};
  ASSERT_TRUE(db::Insert(*db_, app));
  db::LLM llm{.name = "gpt", .slug = "gpt", .vendor = "openai", .is_active = true};
  ASSERT_TRUE(db::Insert(*db_, llm));
  Serve();

  ::pontrel::AnalyticsPulse pulse = Pulse(0, 2, 1);
  auto* e = pulse.add_analytics_events();
  e->set_request_id("req-full");
  e->set_app_id(static_cast<uint32_t>(app.id));
  e->set_llm_id(static_cast<uint32_t>(llm.id));
  e->set_model_name("gpt-4o");
  e->set_vendor("openai");
  e->set_interaction_type("chat");
  e->set_request_tokens(10);
  e->set_response_tokens(20);
  e->set_total_tokens(30);
  e->set_cost(1234.5);
  e->set_latency_ms(77);
  e->set_status_code(200);
  e->mutable_timestamp()->set_seconds(1700000000);
  e->set_request_body("{\"q\":1}");
  // Has just a request id and an app, to show what the server fills in for the rest.
  auto* bare = pulse.add_analytics_events();
  bare->set_request_id("req-bare");
  bare->set_app_id(static_cast<uint32_t>(app.id));
  // An event the database refuses fails alone (a trigger stands in for
  // whatever a database may refuse; analytics rows have no foreign keys).
  if (db_->dialect() == platform::sql::Dialect::kSqlite) {
    ASSERT_TRUE(db_->Exec(platform::sql::Once(
        "CREATE TRIGGER refuse_event BEFORE INSERT ON analytics_events "
        "WHEN NEW.request_id = 'req-refused' BEGIN SELECT RAISE(ABORT, 'refused'); END")));
  } else {
    ASSERT_TRUE(db_->Exec(platform::sql::Once(
        "CREATE OR REPLACE FUNCTION refuse_event() RETURNS trigger AS $$ BEGIN "
        "IF NEW.request_id = 'req-refused' THEN RAISE EXCEPTION 'refused'; END IF; "
        "RETURN NEW; END $$ LANGUAGE plpgsql")));
    ASSERT_TRUE(db_->Exec(platform::sql::Once(
        "CREATE TRIGGER refuse_event BEFORE INSERT ON analytics_events "
        "FOR EACH ROW EXECUTE FUNCTION refuse_event()")));
  }
  auto* refused = pulse.add_analytics_events();
  refused->set_request_id("req-refused");
  refused->set_app_id(static_cast<uint32_t>(app.id));
  pulse.set_total_records(6);

  ::pontrel::AnalyticsPulseResponse first;
  ASSERT_TRUE(Send(pulse, &first).ok());
  // Six records less the refused event. When the same pulse is sent again, the two stored events
  // are recognised by request id and not counted, and the refused one fails once more, which
  // leaves the 3 budget and summary records.
  EXPECT_EQ(first.processed_records(), 5u);
  ::pontrel::AnalyticsPulseResponse second;
  ASSERT_TRUE(Send(pulse, &second).ok());
  EXPECT_EQ(second.processed_records(), 3u);

  // Ordered by id, which follows the order of insertion, so the full event comes first and the
  // bare one second. Two rows after two pulses also show that the repeat added nothing.
  auto rows = db::Find<db::AnalyticsEvent>(*db_, db::SelectSql<db::AnalyticsEvent>("", "ORDER BY \"id\""));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const db::AnalyticsEvent& full = (*rows)[0];
  EXPECT_EQ(full.request_id, "req-full");
  EXPECT_EQ(full.llm_id, llm.id);
  // Some fields change names on the way into the row: the model name becomes `name`, request
  // tokens become `prompt_tokens` and the latency becomes `total_time_ms`.
  EXPECT_EQ(full.name, "gpt-4o");
  EXPECT_EQ(full.interaction_type, "chat");
  EXPECT_EQ(full.prompt_tokens, 10);
  EXPECT_EQ(full.response_tokens, 20);
  EXPECT_EQ(full.total_tokens, 30);
  EXPECT_DOUBLE_EQ(full.cost, 1234.5);
  EXPECT_EQ(full.total_time_ms, 77);
  EXPECT_EQ(full.status_code, 200);
  EXPECT_EQ(full.request_body, "{\"q\":1}");
  EXPECT_EQ(full.time_stamp, platform::time::FromUnixSeconds(1700000000));
  // The creation time follows the event's own timestamp, not its arrival, so pulses that come late
  // still land in the right period.
  EXPECT_EQ(full.created_at, full.time_stamp);
  const db::AnalyticsEvent& defaults = (*rows)[1];
  EXPECT_EQ(defaults.request_id, "req-bare");
  EXPECT_FALSE(defaults.llm_id);
  EXPECT_EQ(defaults.interaction_type, "proxy");
  EXPECT_EQ(defaults.currency, "USD");
  // An event without a timestamp is stored at the Unix epoch; the time of arrival is not put in
  // its place.
  EXPECT_EQ(defaults.time_stamp, platform::time::FromUnixSeconds(0));
}

// Parameterized tests belong to the suite that declares them and are not inherited, so each
// derived fixture needs its own instantiation below. The string selects the backend, and
// `BackendName` makes the test name from it.
INSTANTIATE_TEST_SUITE_P(Database, ControlServerTest, ::testing::Values("sqlite", "postgres"),
                         db::testing::BackendName);
INSTANTIATE_TEST_SUITE_P(Database, ValidateTokenTest, ::testing::Values("sqlite", "postgres"),
                         db::testing::BackendName);
INSTANTIATE_TEST_SUITE_P(Database, AnalyticsPulseTest, ::testing::Values("sqlite", "postgres"),
                         db::testing::BackendName);

}  // namespace
}  // namespace pontrel::internal::grpc
