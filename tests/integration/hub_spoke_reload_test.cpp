// A control process and an edge process from the same binary: a reload
// started through the control's management API makes the edge pull, apply
// and reload and report each phase; a reload with nothing new ends early; a
// second apply that fails leaves the configuration tables as the backups
// hold them; a reload that outlasts its timeout is reported so; and plugin
// payloads stay queued against this control, which takes no batches,
// without a send per heartbeat.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "platform/sql/database.h"
#include "platform/time/time.h"
#include "tests/integration/gateway_process.h"

namespace pontrel::tests::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Drives edge reloads through the control's HTTP API and checks them against the operation's
// status, the edge's log and the edge's SQLite tables. One control and one edge serve the whole
// suite through static pointers, so LLMs and log lines that one test leaves are there for the
// next; tests therefore use a new LLM name or count from a baseline. StartReload gives the
// operation id, Finished polls it to its end, and Messages takes the reported phases out of it.
// The tables listed here each have a twin named with `_backup`, which the failing-apply test
// compares too.
constexpr const char* kTables[] = {"llms",         "apps",     "filters",     "plugins",
                                   "model_prices", "app_llms", "llm_filters", "llm_plugins"};

// Binds a loopback socket to port 0, which makes the kernel pick a free port, and reads that port
// back. It is not reserved after the close, so it is meant for immediate use.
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

// Calls `done` until it holds or the timeout has passed, then once more, for a condition that came
// true during the last sleep. A slow `done` can run past the timeout.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s,
                std::chrono::milliseconds step = 50ms) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the last hit, so overlapping hits count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives a shared null for a non-object or a missing key, so calls can be nested over an answer of
// unexpected shape. The result may refer into `v`, which must outlive it.
const json::value& At(const json::value& v, std::string_view key) {
  static const json::value kNull;
  if (!v.is_object()) return kNull;
  const json::value* m = v.as_object().if_contains(key);
  return m ? *m : kNull;
}

std::string Text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

class EdgeDb {
 public:
  explicit EdgeDb(const GatewayProcess& gw) {
    auto db = platform::sql::Open("sqlite", gw.dsn());
    EXPECT_TRUE(db) << db.error().message();
    if (db) db_ = std::move(*db);
  }
  ~EdgeDb() {
    if (db_) (void)db_->Close();
  }
  platform::sql::Database* operator->() { return db_.get(); }
  // Gives the first column of the result, from the last row if there are several, and -1 when the
  // query fails or finds no row. The error is dropped, so under Eventually a failed read counts as
  // "not yet".
  int64_t Int(const std::string& sql) {
    int64_t n = -1;
    (void)db_->Query(platform::sql::Once(sql), [&](const platform::sql::Row& r) -> Status {
      n = r.Int64(0);
      return {};
    });
    return n;
  }
  // Turns each row into one string so that two states of a table compare with ==. The sort by the
  // first two columns is needed because SQL promises no row order without one.
  std::vector<std::string> Dump(const std::string& table) {
    std::vector<std::string> rows;
    Status s = db_->Query(platform::sql::Once("SELECT * FROM " + table + " ORDER BY 1, 2"),
                          [&](const platform::sql::Row& r) -> Status {
                            std::string line;
                            for (int c = 0; c < r.ColumnCount(); ++c) {
                              // NULL is spelled out to keep it apart from an empty text: the row
                              // (1, NULL, '') becomes "1|NULL||".
                              line += (r.IsNull(c) ? "NULL" : std::string(r.Text(c))) + "|";
                            }
                            rows.push_back(line);
                            return {};
                          });
    EXPECT_TRUE(s) << table << ": " << s.error().message();
    return rows;
  }

 private:
  std::unique_ptr<platform::sql::Database> db_;
};

class HubSpokeReloadTest : public ::testing::Test {
 protected:
  // The control comes first, with one LLM, because the edge is pointed at its port. An ASSERT that
  // fails here leaves a null pointer or a process with an error, and SetUp skips the tests on
  // either.
  static void SetUpTestSuite() {
    grpc_port_ = FreePort();
    control_ = new GatewayProcess({"GATEWAY_MODE=control", "GRPC_HOST=127.0.0.1",
                                   "GRPC_PORT=" + std::to_string(grpc_port_), "GRPC_AUTH_TOKEN=edge-secret"},
                                  "control");
    ASSERT_TRUE(control_->error().empty()) << control_->error();
    AddLLM("First LLM");
    // EDGE_AUTH_TOKEN carries the same value as the control's GRPC_AUTH_TOKEN, and EDGE_ID is the
    // name that StartReload targets and Messages looks up. The payload test's wait for sixteen
    // heartbeats relies on the 250 ms interval.
    edge_ = new GatewayProcess(
        {"GATEWAY_MODE=edge", "CONTROL_ENDPOINT=127.0.0.1:" + std::to_string(grpc_port_), "EDGE_ID=edge-1",
         "EDGE_AUTH_TOKEN=edge-secret", "EDGE_TLS_ENABLED=false", "EDGE_ALLOW_INSECURE=true",
         "EDGE_HEARTBEAT_INTERVAL=250ms", "EDGE_SYNC_TIMEOUT=2s", "LOG_LEVEL=debug"},
        "edge");
    ASSERT_TRUE(edge_->error().empty()) << edge_->error() << "\n" << control_->log();
  }
  static void TearDownTestSuite() {
    delete edge_;
    delete control_;
    edge_ = nullptr;
    control_ = nullptr;
  }
  void SetUp() override {
    if (!control_ || !edge_ || !control_->error().empty() || !edge_->error().empty()) {
      GTEST_SKIP() << "processes did not start";
    }
  }

  // Creates the LLM at the control only. No test here sends a chat request, so nothing has to
  // listen at the endpoint.
  static void AddLLM(const std::string& name) {
    const Answer a = control_->Call("POST", "/api/v1/llms",
                                    json::serialize(json::object{{"name", name},
                                                                 {"vendor", "openai"},
                                                                 {"api_key", "sk-hub"},
                                                                 {"endpoint", "http://127.0.0.1:9/v1"},
                                                                 {"default_model", "gpt-4o"}}));
    ASSERT_EQ(a.status, 201) << a.body;
  }

  // Starts an edge reload and returns its operation id.
  std::string StartReload(int64_t timeout_seconds = 60) {
    const Answer a = control_->Call(
        "POST", "/api/v1/edge/reload",
        json::serialize(json::object{{"target_edges", json::array{"edge-1"}},
                                     {"initiated_by", "reload-test"},
                                     {"timeout_seconds", timeout_seconds}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return Text(At(a.Data(), "operation_id"));
  }
  // The operation once it is no longer in progress.
  json::value Finished(const std::string& op) {
    // Stays null if the status call never answers 200, and holds the last answer, perhaps still in
    // progress, if the 30 seconds run out. The caller's check of the status then fails and prints
    // it.
    json::value last;
    Eventually([&] {
      const Answer a = control_->Call("GET", "/api/v1/edge/reload/" + op + "/status");
      if (a.status != 200) return false;
      last = a.Data();
      return Text(At(last, "status")) != "in_progress";
    }, 30s);
    return last;
  }
  // The messages the edge reported, in order.
  static std::vector<std::string> Messages(const json::value& op) {
    std::vector<std::string> out;
    const auto& edge = At(At(op, "edge_status"), "edge-1");
    const auto& history = At(edge, "response_history");
    if (!history.is_array()) return out;
    for (const auto& r : history.as_array()) out.push_back(Text(At(r, "message")));
    return out;
  }

  static int grpc_port_;
  static GatewayProcess* control_;
  static GatewayProcess* edge_;
};

int HubSpokeReloadTest::grpc_port_ = 0;
GatewayProcess* HubSpokeReloadTest::control_ = nullptr;
GatewayProcess* HubSpokeReloadTest::edge_ = nullptr;

TEST_F(HubSpokeReloadTest, AReloadAppliesNewConfigurationAndReportsEachPhase) {
  EdgeDb db(*edge_);
  AddLLM("Second LLM");
  // Still absent although the control has it, so the row found further down came with the reload.
  EXPECT_EQ(db.Int("SELECT count(*) FROM llms WHERE name = 'Second LLM'"), 0);
  const json::value op = Finished(StartReload());
  EXPECT_EQ(Text(At(op, "status")), "completed") << json::serialize(op) << "\n" << edge_->log();
  const std::vector<std::string> want = {"Reload request acknowledged", "Pulling new configuration from control",
                                         "Updating local SQLite database",
                                         "Local SQLite database updated successfully",
                                         "Edge ready with new configuration"};
  // The whole list is compared, so a missing, extra or reordered phase fails.
  EXPECT_EQ(Messages(op), want) << json::serialize(op);
  EXPECT_EQ(db.Int("SELECT count(*) FROM llms WHERE name = 'Second LLM'"), 1);
  EXPECT_NE(edge_->log().find("Gateway reloaded with new configuration"), std::string::npos);

  // Nothing changed at the control side since: the edge stops after the pull.
  const json::value again = Finished(StartReload());
  EXPECT_EQ(Text(At(again, "status")), "completed") << json::serialize(again);
  const std::vector<std::string> short_want = {"Reload request acknowledged",
                                               "Pulling new configuration from control",
                                               "Configuration up to date, no changes needed"};
  EXPECT_EQ(Messages(again), short_want) << json::serialize(again);
}

TEST_F(HubSpokeReloadTest, AFailedSecondApplyLeavesTheTablesAsTheBackupsHoldThem) {
  EdgeDb db(*edge_);
  AddLLM("Third LLM");
  const std::string op = StartReload();
  // The pull applies the snapshot once; between it and the second apply the
  // edge waits two seconds, in which the fault goes in: the apply clears the
  // OAuth clients, and a trigger now refuses that. No restore touches them.
  ASSERT_TRUE(Eventually([&] { return db.Int("SELECT count(*) FROM llms WHERE name = 'Third LLM'") == 1; },
                         10s, 10ms));
  // The reference state, taken after the first apply and before the fault. The 10 ms polling above
  // leaves most of the pause for it.
  std::map<std::string, std::vector<std::string>> after_first;
  for (const char* t : kTables) after_first[t] = db.Dump(t);
  const platform::sql::Time now = std::chrono::floor<std::chrono::microseconds>(platform::time::Now());
  // SQLite fires a delete trigger once per deleted row, so with an empty table the clear would
  // succeed and the fault would never show.
  ASSERT_TRUE(db->Exec("INSERT INTO oauth_clients (client_id, client_secret, client_name, user_id, created_at, "
                       "updated_at) VALUES ('c1', 's', 'n', 1, ?, ?)",
                       now, now));
  ASSERT_TRUE(db->Exec(platform::sql::Once(
      "CREATE TRIGGER fail_clear BEFORE DELETE ON oauth_clients BEGIN SELECT RAISE(ABORT, 'injected failure'); END")));
  const json::value status = Finished(op);
  EXPECT_EQ(Text(At(status, "status")), "failed") << json::serialize(status);
  const auto messages = Messages(status);
  ASSERT_FALSE(messages.empty());
  // A search with rfind from position 0 can match only at the start, so 0 means the message begins
  // with this text. The cause after the colon is left open.
  EXPECT_EQ(messages.back().rfind("Failed to update SQLite: configuration sync failed, rolled back: ", 0), 0u)
      << messages.back() << "\n" << edge_->log();
  for (const char* t : kTables) {
    SCOPED_TRACE(t);
    EXPECT_EQ(db.Dump(t), after_first[t]);
    EXPECT_EQ(db.Dump(std::string(t) + "_backup"), after_first[t]);
  }
  // The edge is shared with the tests that follow. The trigger goes before the row, or this DELETE
  // would be refused as well.
  ASSERT_TRUE(db->Exec(platform::sql::Once("DROP TRIGGER fail_clear")));
  ASSERT_TRUE(db->Exec("DELETE FROM oauth_clients"));
}

// The one-second limit runs out inside the edge's pause, so the operation ends as timed out. The
// last check reads the edge's own database instead, because the operation's status is settled by
// then.
TEST_F(HubSpokeReloadTest, AReloadThatOutlastsItsTimeoutIsReportedSo) {
  AddLLM("Fourth LLM");
  // The edge pauses two seconds after its pull: longer than the operation.
  const json::value op = Finished(StartReload(1));
  EXPECT_EQ(Text(At(op, "status")), "timed_out") << json::serialize(op);
  // The edge still finishes its reload afterwards.
  EdgeDb db(*edge_);
  EXPECT_TRUE(Eventually([&] { return db.Int("SELECT count(*) FROM llms WHERE name = 'Fourth LLM'") == 1; }));
}

TEST_F(HubSpokeReloadTest, PayloadsStayQueuedWithoutASendStorm) {
  EdgeDb db(*edge_);
  const platform::sql::Time now = std::chrono::floor<std::chrono::microseconds>(platform::time::Now());
  // The log covers the whole suite, so both counts are taken before the payloads go in and only
  // the growth is judged.
  const size_t failures_before = Occurrences(edge_->log(), "Failed to send control payload batch");
  const size_t heartbeats_before = Occurrences(edge_->log(), "Heartbeat sent with config checksum");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db->Exec("INSERT INTO control_payloads (plugin_id, payload, correlation_id, sent, created_at) "
                         "VALUES (7, ?, '', ?, ?)",
                         platform::sql::Blob{"payload"}, false, now));
  }
  // Waits for the first failure, so that the upper bound below cannot pass merely because no send
  // was tried.
  ASSERT_TRUE(Eventually([&] {
    return Occurrences(edge_->log(), "Failed to send control payload batch") > failures_before;
  })) << edge_->log();
  ASSERT_TRUE(Eventually([&] {
    return Occurrences(edge_->log(), "Heartbeat sent with config checksum") >= heartbeats_before + 16;
  }, 30s));
  // Waits of 1, 2 and 4 seconds put the attempts at 0, 1, 3 and 7 seconds, while a send per
  // heartbeat would give about sixteen.
  const size_t attempts = Occurrences(edge_->log(), "Failed to send control payload batch") - failures_before;
  // Sixteen heartbeats in four seconds and more; the back-off doubles from
  // one second, so a handful of attempts at most.
  EXPECT_LE(attempts, 5u) << edge_->log();
  EXPECT_NE(edge_->log().find("method SendPluginControlBatch not implemented"), std::string::npos);
  // The three must still be unsent: a failed send may neither drop a payload nor mark it sent.
  EXPECT_EQ(db.Int("SELECT count(*) FROM control_payloads WHERE sent = 0"), 3);
}

}  // namespace
}  // namespace pontrel::tests::integration
