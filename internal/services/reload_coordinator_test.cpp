/*
 * Exercises the coordinator against an in-memory control server that records each request and can
 * refuse a send or answer from within it. Most tests initiate an operation, feed hand-made reports
 * into ProcessReloadResponse and read the outcome back through GetOperationStatus. Where the
 * background task does the work, a test polls for the result or sleeps past a deadline. The last
 * test needs no coordinator and compares the JSON text of a hand-built operation.
 */
#include "internal/services/reload_coordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "proto/config_sync.pb.h"

namespace pontrel::internal::services {
namespace {

using namespace std::chrono_literals;

// Stands in for the control server with public members, so that a test sets up edges and failures
// and inspects the requests directly. Configure it before initiating the operation that should see
// the change.
class FakeControlServer final : public ControlServerInterface {
 public:
  ConnectedEdges GetConnectedEdges() override {
    std::lock_guard lock(mu_);
    return edges;
  }
  Status SendReloadRequest(const std::string& edge_id,
                           const ::pontrel::ConfigurationReloadRequest& request) override {
    {
      std::lock_guard lock(mu_);
      // Recorded before the failure check, so `sent` counts attempts, including those that return
      // an error.
      sent.emplace_back(edge_id, request);
      if (failing.count(edge_id) != 0) return Fail("edge instance stream is not active: " + edge_id);
    }
    // Runs after the fake's lock is released and on the sending thread, so the callback may call
    // the coordinator or this fake again without blocking itself. It is skipped for a failing edge
    // and when no callback is set.
    if (on_send) on_send(edge_id, request);
    return {};
  }
  void SetReloadCoordinator(std::shared_ptr<ReloadResponseProcessor>) override {}

  // Adding an id again replaces its entry. Only "namespace" matters to the choice of targets; the
  // other keys complete the shape that the interface documents.
  void Add(const std::string& id, const std::string& ns) {
    edges[id] = {{"edge_id", id}, {"namespace", ns}, {"status", "connected"}, {"version", "1"}};
  }

  std::mutex mu_;
  ConnectedEdges edges;
  std::set<std::string> failing;
  std::vector<std::pair<std::string, ::pontrel::ConfigurationReloadRequest>> sent;
  std::function<void(const std::string&, const ::pontrel::ConfigurationReloadRequest&)> on_send;
};

::pontrel::ConfigurationReloadResponse Report(const std::string& op, const std::string& edge, int phase,
                                              bool success, const std::string& message = "") {
  ::pontrel::ConfigurationReloadResponse r;
  r.set_operation_id(op);
  r.set_edge_id(edge);
  // The tests pass the coordinator's own phase constants as int, which works because both enums
  // use the same numbers.
  r.set_phase(static_cast<::pontrel::ReloadPhase>(phase));
  r.set_success(success);
  r.set_message(message);
  return r;
}

// Polls every 5 ms instead of sleeping for a fixed time, so a test goes on as soon as the
// background task has done its part and the long timeout costs time only on failure.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return done();
}

// Two edges in "eu" and one in "us" allow for operations that need several reports and for ones
// that a single report settles. The coordinator has its default options, whose clean-up interval
// of ten minutes keeps removal out of these tests.
class ReloadCoordinatorTest : public ::testing::Test {
 protected:
  ReloadCoordinatorTest() {
    server_.Add("eu-1", "eu");
    server_.Add("eu-2", "eu");
    server_.Add("us-1", "us");
  }
  // Gives the status or the error message as one string, so that a missing operation shows up in a
  // failed comparison by its text.
  std::string Status(const std::string& id) {
    auto op = coordinator_.GetOperationStatus(id);
    return op ? op->Status : op.error().message();
  }

  // Declared before the coordinator, hence destroyed after it: the coordinator holds a reference
  // to the server and joins its task in its destructor.
  FakeControlServer server_;
  ReloadCoordinator coordinator_{server_};
};

TEST_F(ReloadCoordinatorTest, PicksTargetsByNamespace) {
  struct Case {
    std::string ns;
    std::vector<std::string> targets;
  };
  // The expected lists are sorted by id, since the targets follow the order of the map of
  // connected edges.
  const Case cases[] = {{"eu", {"eu-1", "eu-2"}}, {"us", {"us-1"}}, {"all", {"eu-1", "eu-2", "us-1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    // Requests pile up across cases, so the list is emptied for the size check and for sent[0] to
    // belong to this case.
    server_.sent.clear();
    auto op = coordinator_.InitiateNamespaceReload(c.ns, "ops", 60);
    ASSERT_TRUE(op) << op.error().message();
    EXPECT_EQ(op->TargetEdges, c.targets);
    EXPECT_EQ(op->TargetNamespace, c.ns);
    EXPECT_EQ(op->Status, "in_progress");
    // Exact equality holds because both times derive from the same clock reading.
    EXPECT_EQ(op->TimeoutAt - op->StartTime, 60s);
    ASSERT_EQ(server_.sent.size(), c.targets.size());
    const auto& req = server_.sent[0].second;
    EXPECT_EQ(req.operation_id(), op->OperationID);
    EXPECT_EQ(req.target_namespace(), c.ns);
    EXPECT_EQ(std::vector<std::string>(req.target_edges().begin(), req.target_edges().end()), c.targets);
    EXPECT_EQ(req.initiated_by(), "ops");
    EXPECT_EQ(req.timeout_seconds(), 60);
    EXPECT_TRUE(req.has_initiated_at());
    for (const auto& t : c.targets) {
      // No report has come in yet: the phase is the initial PONG and Success has no value, which
      // differs from a value of false.
      EXPECT_EQ(op->EdgeStatus.at(t).CurrentPhase, kPhasePong);
      EXPECT_FALSE(op->EdgeStatus.at(t).Success);
      EXPECT_TRUE(op->EdgeStatus.at(t).ResponseHistory.empty());
    }
  }
  auto none = coordinator_.InitiateNamespaceReload("asia", "ops", 60);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no connected edges found in namespace 'asia'");
  // One operation for each of the three cases; the "asia" call fails before anything is stored and
  // adds none.
  EXPECT_EQ(coordinator_.ListActiveOperations().size(), 3u);
}

TEST_F(ReloadCoordinatorTest, ListedEdgesKeepTheirOrderAndDuplicates) {
  // "gone" is not connected and drops out, while the second "us-1" stays.
  auto op = coordinator_.InitiateEdgeReload({"us-1", "gone", "eu-1", "us-1"}, "ops", 60);
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->TargetNamespace, "mixed");
  EXPECT_EQ(op->TargetEdges, (std::vector<std::string>{"us-1", "eu-1", "us-1"}));
  // Two statuses for three targets, because they are keyed by edge id. The duplicate still gets
  // its own request, so three were sent.
  EXPECT_EQ(op->EdgeStatus.size(), 2u);
  ASSERT_EQ(server_.sent.size(), 3u);
  // The operation says "mixed", but the request leaves the namespace empty.
  EXPECT_EQ(server_.sent[0].second.target_namespace(), "");
  EXPECT_EQ(std::regex_match(op->OperationID, std::regex(R"(edge-reload-\d{8}-\d{6}-\d{1,3}-[0-9a-f]{8})")), true)
      << op->OperationID;
  auto none = coordinator_.InitiateEdgeReload({"gone"}, "ops", 60);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no connected edges found in specified list");
}

TEST_F(ReloadCoordinatorTest, OperationIDsNeverCollide) {
  std::set<std::string> ids;
  // Fifty calls in quick succession mostly share the same second, so the ids must differ through
  // their nanosecond and random parts.
  for (int i = 0; i < 50; ++i) {
    auto op = coordinator_.InitiateNamespaceReload("us", "ops", 60);
    ASSERT_TRUE(op);
    EXPECT_TRUE(std::regex_match(op->OperationID, std::regex(R"(reload-\d{8}-\d{6}-\d{1,3}-[0-9a-f]{8})")))
        << op->OperationID;
    ids.insert(op->OperationID);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST_F(ReloadCoordinatorTest, SendFailures) {
  // With every send refused the call itself fails and leaves no operation behind, as the empty
  // list shows.
  server_.failing = {"eu-1", "eu-2"};
  auto none = coordinator_.InitiateNamespaceReload("eu", "ops", 60);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to send reload request to any edges");
  EXPECT_TRUE(coordinator_.ListActiveOperations().empty());

  // One refusal out of two is not an error of the call: the operation goes ahead and eu-1 already
  // counts as failed in the returned copy.
  server_.failing = {"eu-1"};
  auto op = coordinator_.InitiateNamespaceReload("eu", "ops", 60);
  ASSERT_TRUE(op);
  const EdgeReloadStatus& failed = op->EdgeStatus.at("eu-1");
  EXPECT_EQ(failed.CurrentPhase, kPhaseFailed);
  EXPECT_EQ(failed.Success, false);
  EXPECT_EQ(failed.ErrorMessage, "edge instance stream is not active: eu-1");
  coordinator_.ProcessReloadResponse(Report(op->OperationID, "eu-2", kPhaseReady, true));
  // eu-2 succeeds, yet the tally is one success and one failure, and a single failure decides the
  // operation.
  EXPECT_EQ(Status(op->OperationID), "failed");
}

// Each step feeds one report and checks the status right after it, so a case also shows that the
// operation does not settle too early.
TEST_F(ReloadCoordinatorTest, ReportsDecideTheOutcome) {
  struct Step {
    std::string edge;
    int phase;
    bool success;
    std::string want_status;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // An operation needs a final phase from both eu edges: the first READY leaves it "in_progress"
  // and the second settles it. READY without success fails it as FAILED does, and an edge that
  // falls back to PULL_STARTED does not reopen it.
  const Case cases[] = {
      {"both ready", {{"eu-1", kPhasePullStarted, false, "in_progress"},
                      {"eu-1", kPhaseReady, true, "in_progress"},
                      {"eu-2", kPhaseReady, true, "completed"}}},
      {"ready without success", {{"eu-1", kPhaseReady, true, "in_progress"},
                                 {"eu-2", kPhaseReady, false, "failed"}}},
      {"one failed", {{"eu-1", kPhaseFailed, false, "in_progress"}, {"eu-2", kPhaseReady, true, "failed"}}},
      {"going back after ready", {{"eu-1", kPhaseReady, true, "in_progress"},
                                  {"eu-2", kPhaseReady, true, "completed"},
                                  {"eu-1", kPhasePullStarted, false, "completed"}}},
      {"a report for an edge not targeted", {{"us-1", kPhaseReady, true, "in_progress"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = coordinator_.InitiateNamespaceReload("eu", "ops", 60);
    ASSERT_TRUE(op);
    for (const Step& s : c.steps) {
      coordinator_.ProcessReloadResponse(Report(op->OperationID, s.edge, s.phase, s.success, "m"));
      EXPECT_EQ(Status(op->OperationID), s.want_status) << s.edge << " phase " << s.phase;
    }
  }
  // A report for an unknown operation must be dropped and must not create one, hence the not-found
  // text below.
  coordinator_.ProcessReloadResponse(Report("reload-unknown", "eu-1", kPhaseReady, true));
  EXPECT_EQ(Status("reload-unknown"), "operation not found: reload-unknown");
}

TEST_F(ReloadCoordinatorTest, FailedReportKeepsItsMessageAndHistoryGrows) {
  auto op = coordinator_.InitiateNamespaceReload("us", "ops", 60);
  ASSERT_TRUE(op);
  // Two reports from the only target: the first leaves the edge unfinished, the second ends it.
  // The edge's fields must show the later report while the history holds both in order.
  auto pull = Report(op->OperationID, "us-1", kPhasePullStarted, false);
  pull.set_config_version_before("v1");
  coordinator_.ProcessReloadResponse(pull);
  auto fail = Report(op->OperationID, "us-1", kPhaseFailed, false, "apply failed");
  fail.set_config_version_before("v1");
  fail.set_config_version_after("v2");
  coordinator_.ProcessReloadResponse(fail);
  auto now = coordinator_.GetOperationStatus(op->OperationID);
  ASSERT_TRUE(now);
  const EdgeReloadStatus& st = now->EdgeStatus.at("us-1");
  EXPECT_EQ(st.CurrentPhase, kPhaseFailed);
  EXPECT_EQ(st.Success, false);
  EXPECT_EQ(st.ErrorMessage, "apply failed");
  EXPECT_EQ(st.ConfigVersionAfter, "v2");
  ASSERT_EQ(st.ResponseHistory.size(), 2u);
  EXPECT_EQ(st.ResponseHistory[0].phase, kPhasePullStarted);
  EXPECT_EQ(now->Status, "failed");
}

TEST_F(ReloadCoordinatorTest, TimesOutAndALateReportStillCounts) {
  // A timeout of 0 puts the deadline at the start time, so the background task expires the
  // operation as soon as it is woken for it.
  auto op = coordinator_.InitiateNamespaceReload("eu", "ops", 0);
  ASSERT_TRUE(op);
  ASSERT_TRUE(Eventually([&] { return Status(op->OperationID) == "timed_out"; }));
  auto timed = coordinator_.GetOperationStatus(op->OperationID);
  for (const auto& [id, st] : timed->EdgeStatus) {
    EXPECT_EQ(st.CurrentPhase, kPhaseFailed);
    EXPECT_EQ(st.Success, false);
    EXPECT_EQ(st.ErrorMessage, "Operation timed out");
  }
  // After the timeout both edges are marked failed, so every late report triggers a new tally. The
  // first turns eu-1 into a success, with eu-2 still failed, and the status moves from "timed_out"
  // to "failed"; the second leaves no failure and gives "completed".
  coordinator_.ProcessReloadResponse(Report(op->OperationID, "eu-1", kPhaseReady, true));
  EXPECT_EQ(Status(op->OperationID), "failed");
  coordinator_.ProcessReloadResponse(Report(op->OperationID, "eu-2", kPhaseReady, true));
  EXPECT_EQ(Status(op->OperationID), "completed");

  // An operation every edge finished in time is not timed out.
  auto quick = coordinator_.InitiateNamespaceReload("us", "ops", 1);
  ASSERT_TRUE(quick);
  coordinator_.ProcessReloadResponse(Report(quick->OperationID, "us-1", kPhaseReady, true));
  // Sleeps past the one-second deadline, so the task has had its chance to expire the operation.
  // It must pass over one that is no longer "in_progress".
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Status(quick->OperationID), "completed");
}

// The edge answers while the request is still being sent: the report must
// find its operation, and the send must not hold the coordinator's lock
// (the report would wait for it for ever).
TEST_F(ReloadCoordinatorTest, AReportDuringTheSendIsKept) {
  // The PONG leaves the operation open and the READY completes it, both before the send returns.
  // Initiate must then leave "completed" alone and not overwrite it with "in_progress".
  server_.on_send = [this](const std::string& edge, const ::pontrel::ConfigurationReloadRequest& req) {
    coordinator_.ProcessReloadResponse(Report(req.operation_id(), edge, kPhasePong, false));
    coordinator_.ProcessReloadResponse(Report(req.operation_id(), edge, kPhaseReady, true));
  };
  auto op = coordinator_.InitiateNamespaceReload("us", "ops", 60);
  ASSERT_TRUE(op);
  auto now = coordinator_.GetOperationStatus(op->OperationID);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Status, "completed");
  // Both reports were accepted although the operation was not visible yet.
  EXPECT_EQ(now->EdgeStatus.at("us-1").ResponseHistory.size(), 2u);
}

TEST(ReloadCoordinatorCleanup, FinishedOperationsGoAfterTheirRetention) {
  FakeControlServer server;
  server.Add("e1", "ns");
  server.Add("e2", "other");
  // Short intervals let the background task do the removal within the test: it looks every 20 ms
  // for finished operations that started more than 100 ms ago.
  ReloadCoordinator coordinator(server, {.cleanup_interval = 20ms, .retention = 100ms});
  auto done = coordinator.InitiateNamespaceReload("ns", "ops", 60);
  auto running = coordinator.InitiateNamespaceReload("other", "ops", 60);
  ASSERT_TRUE(done && running);
  coordinator.ProcessReloadResponse(Report(done->OperationID, "e1", kPhaseReady, true));
  ASSERT_TRUE(Eventually([&] { return !coordinator.GetOperationStatus(done->OperationID); }));
  // Started right after the removed operation, but still in progress, so its age does not matter.
  EXPECT_TRUE(coordinator.GetOperationStatus(running->OperationID));

  coordinator.ProcessReloadResponse(Report(running->OperationID, "e2", kPhaseFailed, false));
  coordinator.CleanupCompletedOperations(std::chrono::hours(1));
  EXPECT_TRUE(coordinator.GetOperationStatus(running->OperationID));
  // A max_age of zero moves the cutoff to the present, so a finished operation goes whatever its
  // age.
  coordinator.CleanupCompletedOperations(0ns);
  EXPECT_TRUE(coordinator.ListActiveOperations().empty());
}

TEST(ReloadOperationJson, WritesTheOperationAsTheAPIReturnsIt) {
  ReloadOperation op;
  op.OperationID = "reload-1";
  op.TargetNamespace = "eu";
  op.TargetEdges = {"e1", "e2"};
  op.InitiatedBy = "api-user";
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023, and the remaining 123456789 ns become
  // the nine fractional digits. The timeout, 300 seconds later, has no fraction and is written
  // without one.
  op.StartTime = platform::time::FromUnixNanos(1700000000123456789);
  op.TimeoutAt = platform::time::FromUnixSeconds(1700000300);
  op.Status = "in_progress";
  EdgeReloadStatus& e1 = op.EdgeStatus["e1"];
  e1.EdgeID = "e1";
  e1.LastUpdate = platform::time::FromUnixSeconds(1700000001);
  // A report at PONG: phase 0 is a zero value, so only the two ids appear in the expected text.
  e1.ResponseHistory.push_back({.operation_id = "reload-1", .edge_id = "e1"});
  // Here success false is left out of the report, although the edge's own Success, set below to
  // false, is written. The time stamp loses its zero nanoseconds and keeps only "seconds".
  e1.ResponseHistory.push_back({.operation_id = "reload-1",
                                .edge_id = "e1",
                                .phase = kPhaseFailed,
                                .success = false,
                                .message = "boom",
                                .config_version_before = "v1",
                                .timestamp = std::make_pair(int64_t{1700000002}, int32_t{0})});
  e1.CurrentPhase = kPhaseFailed;
  e1.Success = false;
  e1.ErrorMessage = "boom";
  // An edge without any report: "success" and "error_message" are absent, while the empty
  // versions, phase 0 and the empty history are written.
  EdgeReloadStatus& e2 = op.EdgeStatus["e2"];
  e2.EdgeID = "e2";
  e2.LastUpdate = platform::time::FromUnixSeconds(1700000000);
  EXPECT_EQ(ReloadOperationJson(op),
            R"({"operation_id":"reload-1","target_namespace":"eu","target_edges":["e1","e2"],)"
            R"("initiated_by":"api-user","start_time":"2023-11-14T22:13:20.123456789Z",)"
            R"("timeout_at":"2023-11-14T22:18:20Z","status":"in_progress","edge_status":{)"
            R"("e1":{"edge_id":"e1","current_phase":5,"success":false,"config_version_before":"",)"
            R"("config_version_after":"","last_update":"2023-11-14T22:13:21Z","error_message":"boom",)"
            R"("response_history":[{"operation_id":"reload-1","edge_id":"e1"},)"
            R"({"operation_id":"reload-1","edge_id":"e1","phase":5,"message":"boom",)"
            R"("config_version_before":"v1","timestamp":{"seconds":1700000002}}]},)"
            R"("e2":{"edge_id":"e2","current_phase":0,"config_version_before":"",)"
            R"("config_version_after":"","last_update":"2023-11-14T22:13:20Z","response_history":[]}}})");
}

}  // namespace
}  // namespace pontrel::internal::services
