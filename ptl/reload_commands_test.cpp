// The namespace and edge reload commands against a scripted fake of a
// control instance: the bodies they send, what they print, their failures,
// and the watch over a scripted status sequence.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <sstream>

#include "ptl/client.h"
#include "ptl/ptl_runner.h"
#include "ptl/reload_watch.h"
#include "ptl/scripted_fake.h"

namespace pontrel::ptl {
namespace {

namespace json = boost::json;
using testing::FakeReply;
using testing::Outcome;
using testing::RunPtl;
using testing::ScriptedFake;

// Routes of the fake are keyed by method, a space and the path. This is the path that
// WatchReloadOperation polls.
constexpr char kStatusRoute[] = "GET /api/v1/namespace/reload/op-1/status";

// `extra` is pasted in after the status value, so it must bring its own leading comma, as in
// `,"message":"edge e1 failed"`.
std::string Operation(const std::string& status, const std::string& extra = "") {
  return R"({"data":{"operation_id":"op-1","status":")" + status + "\"" + extra + "}}";
}

// GoogleTest builds a new fixture for each test, so scripted routes and recorded requests do not
// carry over from one test to the next. Within a test they add up.
class PtlReloadCommands : public ::testing::Test {
 protected:
  // Runs the whole command line in process; the fake's address reaches it through the environment,
  // as it would for a user.
  Outcome Ptl(std::vector<std::string> args) {
    return RunPtl(args, {{"PTL_URL", fake_.url()}, {"PTL_TOKEN", "secret"}});
  }
  ScriptedFake fake_;
};

TEST_F(PtlReloadCommands, ReloadsSendTheirBodyAndPrintTheOperation) {
  // One answer serves both routes, since the commands read nothing from it but the operation ID
  // and otherwise print it as it is.
  const std::string accepted =
      R"({"message":"Namespace reload initiated successfully","data":{"operation_id":"op-1",
          "target_namespace":"tenant-a","target_edges":["e1","e2"],"initiated_by":"ptl-cli"}})";
  fake_.On("POST /api/v1/namespace/reload", 200, accepted);
  fake_.On("POST /api/v1/edge/reload", 200, accepted);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_route;
    std::string want_body;
    std::string want_head;  // the lines before the data
  };
  // The empty namespace has to arrive as an empty string, not be dropped or refused. The edges are
  // given as e2, e1 to show that they are not sorted on the way.
  const Case cases[] = {
      {"namespace with a timeout",
       {"namespace", "reload", "tenant-a", "--timeout", "60"},
       "POST /api/v1/namespace/reload",
       R"({"target_namespace":"tenant-a","timeout_seconds":60,"initiated_by":"ptl-cli"})",
       "✅ Reload operation initiated: op-1\n\nTo monitor progress, run: ptl namespace status "
       "op-1\n"},
      {"empty namespace by the alias, default timeout",
       {"ns", "reload", ""},
       "POST /api/v1/namespace/reload",
       R"({"target_namespace":"","timeout_seconds":300,"initiated_by":"ptl-cli"})",
       "✅ Reload operation initiated: op-1\n\nTo monitor progress, run: ptl namespace status "
       "op-1\n"},
      {"edges in the order given",
       {"edge", "reload", "e2", "e1"},
       "POST /api/v1/edge/reload",
       R"({"target_edges":["e2","e1"],"timeout_seconds":300,"initiated_by":"ptl-cli"})",
       "✅ Edge reload operation initiated: op-1\n\nTo monitor progress, run: ptl edge status "
       "op-1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps the requests of the earlier cases, so the count is compared with the one
    // before this run: exactly one more means no hidden second request.
    const size_t before = fake_.requests().size();
    const Outcome o = Ptl(c.args);
    // Stops here on failure, because the checks below read the last request and cut the output at
    // a fixed length.
    ASSERT_EQ(o.status, 0) << o.err;
    const auto seen = fake_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method + " " + seen.back().target, c.want_route);
    // Both sides are parsed first, so neither spacing nor member order in the text matters.
    EXPECT_EQ(json::parse(seen.back().body), json::parse(c.want_body));
    ASSERT_TRUE(o.out.starts_with(c.want_head)) << o.out;
    // The data follows as a listing, one line per member.
    const std::string listing = o.out.substr(c.want_head.size());
    // Looks for the name and the value separately, which leaves the layout of the listing to the
    // printer.
    EXPECT_NE(listing.find("operation_id"), std::string::npos) << listing;
    EXPECT_NE(listing.find("op-1"), std::string::npos) << listing;
  }

  // The format flag changes the data alone: the two leading texts still come first, so the output
  // as a whole is not JSON and the head must be cut off before parsing.
  const Outcome as_json = Ptl({"edge", "reload", "e1", "--format", "json"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  const std::string head =
      "✅ Edge reload operation initiated: op-1\n\nTo monitor progress, run: ptl edge status op-1\n";
  ASSERT_TRUE(as_json.out.starts_with(head));
  EXPECT_EQ(json::parse(as_json.out.substr(head.size())).at("target_namespace"), "tenant-a");
}

TEST_F(PtlReloadCommands, FailuresAndTheirTexts) {
  // An answer without "data" leaves the response data null, which the namespace form reports in
  // its own words. The edge answer below has data but no operation_id and so reaches the later
  // check.
  fake_.On("POST /api/v1/namespace/reload", 200, R"({"message":"ok"})");
  fake_.On("POST /api/v1/edge/reload", 200, R"({"message":"ok","data":{"target_edges":[]}})");
  fake_.On("GET /api/v1/edge/reload/op-9/status", 404,
           R"({"error":"Operation not found","message":"no such operation"})");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_error;
  };
  // The cases fail at different stages: some on the answer to the POST, some on the argument
  // rules, and the last on a 404 whose error and message are joined into one text. The two list
  // routes are not scripted here, and what the fake answers for them does not parse.
  const Case cases[] = {
      {"namespace answer without data", {"namespace", "reload", "a"}, "invalid response from server"},
      {"edge answer without an id", {"edge", "reload", "e1"}, "missing operation_id in response"},
      {"edge reload needs an edge", {"edge", "reload"}, "requires at least 1 arg(s), only received 0"},
      {"namespace reload needs its namespace", {"namespace", "reload"}, "accepts 1 arg(s), received 0"},
      {"status takes one id at most", {"namespace", "status", "a", "b"},
       "accepts at most 1 arg(s), received 2"},
      {"a standalone gateway serves no reload route", {"ns", "status"},
       "failed to get reload operations: failed to parse response: "},
      {"edge status of a standalone gateway", {"edge", "status"},
       "failed to get edge status: failed to parse response: "},
      {"a refused status", {"edge", "status", "op-9"},
       "failed to get operation status: API error (404): Operation not found - no such operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Ptl(c.args);
    EXPECT_EQ(o.status, 1);
    // Compared as a prefix, because the text after "failed to parse response: " is left open by
    // the cases.
    EXPECT_TRUE(o.err.starts_with("Error: " + c.want_error)) << o.err;
  }
}

TEST_F(PtlReloadCommands, StatusListsAsGenericTables) {
  // Nested values appear in the table as counts: two target edges give "[2 items]" and two edge
  // states "{2 keys}".
  fake_.On("GET /api/v1/namespace/reload/operations", 200,
           R"({"data":[{"operation_id":"op-1","target_edges":["e1","e2"],
                        "edge_status":{"e1":{},"e2":{}},"status":"in_progress"}],"count":1})");
  const Outcome ops = Ptl({"namespace", "status"});
  ASSERT_EQ(ops.status, 0) << ops.err;
  EXPECT_NE(ops.out.find("OPERATION_ID"), std::string::npos) << ops.out;
  EXPECT_NE(ops.out.find("[2 items]"), std::string::npos) << ops.out;
  EXPECT_NE(ops.out.find("{2 keys}"), std::string::npos) << ops.out;

  // Scripting the same route again replaces its earlier answer, so the second run sees the empty
  // list.
  fake_.On("GET /api/v1/namespace/reload/operations", 200, R"({"data":[],"count":0})");
  EXPECT_EQ(Ptl({"namespace", "status"}).out, "No items found\n");

  fake_.On("GET /api/v1/edge/status", 200,
           R"({"data":[{"edge_id":"e1","namespace":"","status":"active","connection":"connected",
                        "created_at":"2026-01-01T00:00:00Z"}],"total":1})");
  const Outcome edges = Ptl({"edge", "status"});
  ASSERT_EQ(edges.status, 0) << edges.err;
  // The printer picks the columns of the generic table: for this row CREATED_AT leads and EDGE_ID
  // is absent, although the data has an edge_id.
  EXPECT_TRUE(edges.out.starts_with("CREATED_AT")) << edges.out;
  EXPECT_EQ(edges.out.find("EDGE_ID"), std::string::npos) << edges.out;

  // With an ID the command goes to the reload route and prints the plain data. The status block
  // with its "Reload Status" heading belongs to the watch.
  fake_.On("GET /api/v1/edge/reload/op-1/status", 200, Operation("completed"));
  const Outcome one = Ptl({"edge", "status", "op-1", "--format", "yaml"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "operation_id: op-1\nstatus: completed\n");
}

// Calls the rendering directly, without a server. The expected texts include the trailing spaces,
// since the last column is padded to 30 as well.
TEST(PtlReloadStatusText, SummaryLinesAndThePerEdgeTable) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // In the first case edge-b comes before edge-a in the data but after it in the table; phases 4
  // and 5 become names, a missing phase "unknown" and 9 stays a number. In the second, "kante-ü"
  // is 7 code points but 8 bytes in UTF-8, so a width counted in bytes would pad it one space
  // short. The string among the edges yields no row.
  const Case cases[] = {
      {"the server's edge_status object, in edge order, phases by name",
       R"({"operation_id":"op-1","status":"in_progress","target_namespace":"a",
           "edge_status":{"edge-b":{"edge_id":"edge-b","current_phase":5,
                                    "success":false,"error_message":"database locked"},
                          "edge-a":{"edge_id":"edge-a","current_phase":4,
                                    "success":true},
                          "edge-c":{"edge_id":"edge-c"},
                          "edge-d":{"edge_id":"edge-d","current_phase":9}}})",
       "\n📊 Reload Status:\nOperation ID: op-1\nStatus: in_progress\n\nEdge Status:\n"
       "Edge ID              Status          Message                       \n"
       "-------              ------          -------                       \n"
       "edge-a               ready                                         \n"
       "edge-b               failed          database locked               \n"
       "edge-c               unknown                                       \n"
       "edge-d               9                                             \n"},
      {"an edges list; a missing status is unknown, long values are not cut",
       R"({"status":"failed","message":"1 of 2 failed","edges":[
            {"edge_id":"a-very-long-edge-identifier","status":"done","message":"ok"},
            {"edge_id":"e2"}, "not an object", {"edge_id":"kante-ü","status":"läuft"}]})",
       "\n📊 Reload Status:\nStatus: failed\nMessage: 1 of 2 failed\n\nEdge Status:\n"
       "Edge ID              Status          Message                       \n"
       "-------              ------          -------                       \n"
       "a-very-long-edge-identifier done            ok                            \n"
       "e2                   unknown                                       \n"
       "kante-ü              läuft                                         \n"},
      {"members that are not strings are left out",
       R"({"operation_id":7,"status":null})", "\n📊 Reload Status:\n"},
      {"data that is not an object", R"(["x"])", "\n📊 Reload Status:\n[\"x\"]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReloadStatusText(json::parse(c.data)), c.want);
  }
}

// The watch, with a short tick so that a sequence runs in milliseconds.
class PtlReloadWatch : public ::testing::Test {
 protected:
  // `requests` holds what the fake has seen since the test began, not just during this watch.
  struct Watched {
    bool ok;
    std::string out;
    std::vector<testing::SeenRequest> requests;
  };
  // Goes around the command line and calls the watch with its own client and session, because the
  // commands fix the tick at two seconds.
  Watched Watch(int64_t timeout_seconds, std::chrono::milliseconds tick) {
    Client client(ClientOptions{.base_url = fake_.url(), .token = "secret"});
    std::ostringstream out;
    Session session{client, "table", false, out, {}};
    const bool ok = WatchReloadOperation(session, "op-1", timeout_seconds, tick).has_value();
    return {ok, out.str(), fake_.requests()};
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Steps on by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  ScriptedFake fake_;
};

constexpr char kWatchHead[] =
    "\n🔄 Monitoring reload operation: op-1\nPress Ctrl+C to stop monitoring\n\n";

TEST_F(PtlReloadWatch, PrintsEachChangeOnceAndEndsWhenComplete) {
  // Reply 1 is printed, 2 is the same and stays silent, 3 has no data and is skipped, 4 prints an
  // error line. Reply 5 equals the last printed data despite the error in between, so it is silent
  // as well. Reply 6 is new and final.
  fake_.On(kStatusRoute, {{200, Operation("in_progress")},
                          {200, Operation("in_progress")},
                          {200, R"({"message":"no data yet"})"},
                          {500, R"({"error":"Internal error"})"},
                          {200, Operation("in_progress")},
                          {200, Operation("failed", R"(,"message":"edge e1 failed")")}});
  // The 60 seconds are far beyond six ticks of 10 ms, so it is the final status that ends the
  // watch, not the deadline.
  const Watched w = Watch(60, std::chrono::milliseconds(10));
  EXPECT_TRUE(w.ok);
  // One request per scripted reply: none is sent after the final status.
  EXPECT_EQ(w.requests.size(), 6u);
  EXPECT_EQ(w.out, std::string(kWatchHead) +
                       "\n📊 Reload Status:\nOperation ID: op-1\nStatus: in_progress\n"
                       "❌ Error getting status: API error (500): Internal error\n"
                       "\n📊 Reload Status:\nOperation ID: op-1\nStatus: failed\n"
                       "Message: edge e1 failed\n"
                       "\n✅ Reload operation completed!\n");
}

TEST_F(PtlReloadWatch, EveryFinalStatusEndsTheWatch) {
  for (const std::string status : {"completed", "failed", "timed_out"}) {
    SCOPED_TRACE(status);
    // Each round scripts the route anew, so the first request of the watch already meets a final
    // status.
    fake_.On(kStatusRoute, {{200, Operation(status)}});
    const Watched w = Watch(60, std::chrono::milliseconds(5));
    EXPECT_TRUE(w.ok);
    // The closing line is the same for the three statuses, and the watch returns without error for
    // "failed" and "timed_out" too.
    EXPECT_TRUE(w.out.ends_with("Status: " + status + "\n\n✅ Reload operation completed!\n"))
        << w.out;
  }
}

TEST_F(PtlReloadWatch, TheDeadlineEndsAWatchWithoutError) {
  // A single scripted reply answers every later request as well, which is how an operation that
  // does not end is played.
  fake_.On(kStatusRoute, {{200, Operation("in_progress")}});
  // A zero timeout ends before the first tick: no request at all.
  const Watched at_once = Watch(0, std::chrono::milliseconds(5));
  EXPECT_TRUE(at_once.ok);
  EXPECT_EQ(at_once.out, std::string(kWatchHead) + "\n⏰ Monitoring timeout reached\n");
  EXPECT_TRUE(at_once.requests.empty());

  // An operation that never ends is printed once, then the deadline comes.
  const auto started = std::chrono::steady_clock::now();
  // Ticks of 50 ms within one second allow at most 19 requests, from 50 to 950 ms. The bound of 5
  // below leaves room for a slow machine.
  const Watched w = Watch(1, std::chrono::milliseconds(50));
  // The watch sleeps up to the deadline even when no further tick fits before it, so it may not
  // return early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(w.ok);
  EXPECT_GE(w.requests.size(), 5u);
  // Many identical answers, one block: repeated data is not printed again.
  EXPECT_EQ(Count(w.out, "📊 Reload Status:"), 1u) << w.out;
  EXPECT_TRUE(w.out.ends_with("Status: in_progress\n\n⏰ Monitoring timeout reached\n")) << w.out;
}

TEST_F(PtlReloadWatch, ThroughTheCommandWithItsTwoSecondTick) {
  // The answer holds just the ID, which is all that a watched reload needs from it.
  fake_.On("POST /api/v1/edge/reload", 200, R"({"data":{"operation_id":"op-1"}})");
  fake_.On(kStatusRoute, {{200, Operation("in_progress")}, {200, Operation("completed")}});
  const auto started = std::chrono::steady_clock::now();
  // The timeout of 30 seconds leaves ample room for the two ticks, which end the watch after about
  // 4 seconds.
  const Outcome o = RunPtl({"edge", "reload", "e1", "--watch", "--timeout", "30"},
                           {{"PTL_URL", fake_.url()}, {"PTL_TOKEN", "secret"}});
  // Two ticks of 2000 ms make 4000 ms; the bound below sits 100 ms under that.
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(o.status, 0) << o.err;
  // Two ticks: the first status request comes with the first tick, not at once.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  // The whole output is compared, which also shows that with --watch neither the "To monitor
  // progress" hint nor the data listing appears.
  EXPECT_EQ(o.out, "✅ Edge reload operation initiated: op-1\n" + std::string(kWatchHead) +
                       "\n📊 Reload Status:\nOperation ID: op-1\nStatus: in_progress\n"
                       "\n📊 Reload Status:\nOperation ID: op-1\nStatus: completed\n"
                       "\n✅ Reload operation completed!\n");
  // The watch reads the namespace route, also for an edge reload.
  EXPECT_EQ(fake_.requests().back().target, "/api/v1/namespace/reload/op-1/status");
}

}  // namespace
}  // namespace pontrel::ptl
