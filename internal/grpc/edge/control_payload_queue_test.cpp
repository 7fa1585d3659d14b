/*
 * Exercises the queue against a real database and a fake control side reached over a gRPC channel.
 * Tests queue payloads, trigger sends directly, by threshold or by an edge client's heartbeats,
 * and then compare the batches received with the rows and statistics left behind. Threshold and
 * heartbeat sends run on other threads, so those tests poll with a time limit before they check
 * results. Queues made within one test share the database, and so see each other's rows.
 */
#include "internal/grpc/edge/control_payload_queue.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/database/test_db.h"
#include "internal/grpc/control_server.h"
#include "internal/grpc/edge/edge_client.h"
#include "proto/config_sync.pb.h"
#include "tests/fakes/control/fake_control.h"

namespace pontrel::internal::grpc::edge {
namespace {

namespace db = database;
using tests::fakes::FakeControl;
using namespace std::chrono_literals;

class ControlPayloadQueueTest : public db::testing::BackendTest {
 protected:
  // Returns a started queue without a connection, so a send fails until Attach is called. The
  // start is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<ControlPayloadQueue> NewQueue(config::ControlPayloadConfig c = {},
                                                ControlPayloadQueueOptions o = {}) {
    auto q = NewControlPayloadQueue(db_, c, "edge-1", "ns", o);
    Status s = q->Start();
    EXPECT_TRUE(s) << s.error().message();
    return q;
  }
  // The decorator adds a bearer token, which lets a test confirm that it ran on the outgoing call.
  void Attach(ControlPayloadQueue& q, const std::string& address) {
    q.SetGRPCClient(::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials()),
                    [](::grpc::ClientContext& ctx) { ctx.AddMetadata("authorization", "Bearer edge-secret"); });
  }
  // Ordered by id, so the rows come back in the order they were queued. A failed query yields an
  // empty vector, so callers check the size before they index.
  std::vector<db::ControlPayload> Rows() {
    auto rows = db::Find<db::ControlPayload>(*db_, db::SelectSql<db::ControlPayload>("", "ORDER BY \"id\""));
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<db::ControlPayload>{};
  }
  static std::string Of(const db::Bytes& b) { return std::string(b.begin(), b.end()); }
};

TEST_P(ControlPayloadQueueTest, QueuingChecksAndStoresThePayloadAsGiven) {
  config::ControlPayloadConfig c;
  c.MaxPayloadSizeBytes = 16;
  auto q = NewQueue(c);
  struct Case {
    const char* name;
    std::string payload;
    std::string want_error;  // empty: queued
  };
  // The limit is 16 bytes, tested on both sides. The binary case gives its length explicitly,
  // because the embedded zero byte would otherwise end the literal after "a".
  const Case cases[] = {
      {"empty", "", "payload cannot be empty"},
      {"exactly the maximum", std::string(16, 'x'), ""},
      {"one byte more", std::string(17, 'x'), "payload size 17 exceeds maximum 16 bytes"},
      {"binary bytes kept", std::string("a\0b\xff", 4), ""},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Status s = q->QueuePayload(7, cs.payload, "corr", {});
    if (cs.want_error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), cs.want_error);
    }
  }
  ASSERT_TRUE(q->QueuePayload(8, "m", "", {{"zeta", "1"}, {"alpha", "<&>"}}));
  auto rows = Rows();
  // Two payloads of the table were accepted and one was added after it; the refused ones left no
  // row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Of(rows[0].payload), std::string(16, 'x'));
  EXPECT_EQ(Of(rows[1].payload), std::string("a\0b\xff", 4));
  EXPECT_TRUE(rows[0].metadata.empty());  // NULL without metadata
  EXPECT_EQ(rows[2].metadata.text, R"({"alpha":"\u003c\u0026\u003e","zeta":"1"})");
  EXPECT_EQ(q->GetPendingCount(), 3);
  EXPECT_EQ(q->GetStats().total_queued, 3u);

  c.Enabled = false;
  // This queue uses the same database, so the unchanged count of 3 below proves that the refused
  // payload was not stored.
  auto off = NewQueue(c);
  Status s = off->QueuePayload(7, "x", "", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "control payload queue is disabled");
  EXPECT_EQ(Rows().size(), 3u);
}

// Follows rows through a whole accepted send: fields of the batch, credentials, marking in the
// database and the numbering of the next batch.
TEST_P(ControlPayloadQueueTest, AcceptedBatchCarriesRowsOldestFirstAndMarksThemSent) {
  FakeControl control;
  PluginPayloadError e;
  e.set_plugin_id(2);
  e.set_correlation_id("c2");
  e.set_error_message("bad payload");
  control.SetBatchErrors({e});  // per-payload errors do not keep rows unsent
  auto q = NewQueue();
  // Without a channel the flush reports an error even though there is nothing to send, since the
  // client is checked before the rows are selected.
  Status unattached = q->SendPendingBatch();
  ASSERT_FALSE(unattached);
  EXPECT_EQ(unattached.error().message(), "gRPC client not set");
  Attach(*q, control.address());
  ASSERT_TRUE(q->SendPendingBatch());  // nothing pending: no call, no number used
  EXPECT_TRUE(control.batches().empty());

  ASSERT_TRUE(q->QueuePayload(1, "one", "c1", {{"k", "v"}}));
  ASSERT_TRUE(q->QueuePayload(2, "two", "c2", {}));
  ASSERT_TRUE(q->QueuePayload(3, "three", "", {}));
  Status sent = q->SendPendingBatch();
  ASSERT_TRUE(sent) << sent.error().message();
  auto batches = control.batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& b = batches[0];
  EXPECT_EQ(b.edge_id(), "edge-1");
  EXPECT_EQ(b.edge_namespace(), "ns");
  // Number 1 confirms that the empty flush above did not use one up.
  EXPECT_EQ(b.sequence_number(), 1u);
  EXPECT_EQ(b.total_payloads(), 3);
  ASSERT_EQ(b.payloads_size(), 3);
  EXPECT_EQ(b.payloads(0).payload(), "one");
  EXPECT_EQ(b.payloads(0).plugin_id(), 1u);
  EXPECT_EQ(b.payloads(0).correlation_id(), "c1");
  EXPECT_EQ(b.payloads(0).edge_id(), "edge-1");
  EXPECT_EQ(b.payloads(0).metadata().at("k"), "v");
  EXPECT_TRUE(b.payloads(1).metadata().empty());
  EXPECT_EQ(b.payloads(2).payload(), "three");
  EXPECT_GT(b.payloads(0).timestamp().seconds(), 0);
  EXPECT_EQ(control.bearer_tokens().back(), "Bearer edge-secret");
  EXPECT_EQ(q->GetPendingCount(), 0);
  for (const auto& r : Rows()) {
    // All three rows are marked, including the one the control side reported as a bad payload.
    EXPECT_TRUE(r.sent);
    EXPECT_TRUE(r.sent_at.has_value());
  }
  ASSERT_TRUE(q->QueuePayload(4, "four", "", {}));
  ASSERT_TRUE(q->SendPendingBatch());
  ASSERT_EQ(control.batches().size(), 2u);
  EXPECT_EQ(control.batches()[1].sequence_number(), 2u);
  EXPECT_EQ(control.batches()[1].payloads_size(), 1);
  // Three rows from the first batch and one from the second.
  EXPECT_EQ(q->GetStats().total_sent, 4u);
}

// Covers both ways the byte limit shapes a batch: cutting the selection short, and letting a
// single row through that exceeds the limit alone.
TEST_P(ControlPayloadQueueTest, BatchesStayWithinTheByteLimitAndAnOversizedRowGoesAlone) {
  FakeControl control;
  config::ControlPayloadConfig c;
  c.MaxBatchSizeBytes = 10;
  auto q = NewQueue(c);
  Attach(*q, control.address());
  // Three rows of 4 bytes: two fit in 10 bytes, the third waits.
  for (const char* p : {"aaaa", "bbbb", "cccc"}) ASSERT_TRUE(q->QueuePayload(1, p, "", {}));
  ASSERT_TRUE(q->SendPendingBatch());
  ASSERT_TRUE(q->SendPendingBatch());
  auto batches = control.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].payloads_size(), 2);
  ASSERT_EQ(batches[1].payloads_size(), 1);
  EXPECT_EQ(batches[1].payloads(0).payload(), "cccc");

  // A row larger than the whole limit (queued before the limit fell) does
  // not block the rows behind it.
  c.MaxBatchSizeBytes = 3;
  auto small = NewQueue(c);
  Attach(*small, control.address());
  ASSERT_TRUE(small->QueuePayload(1, "dddd", "", {}));
  // The limit is now 3 bytes. "dddd" alone breaks it, so no row would fit and the count is raised
  // to one; "e" waits for the second flush.
  ASSERT_TRUE(small->QueuePayload(1, "e", "", {}));
  ASSERT_TRUE(small->SendPendingBatch());
  ASSERT_TRUE(small->SendPendingBatch());
  batches = control.batches();
  // The fake control side keeps the batches of both queues, so those of the second queue start at
  // index 2.
  ASSERT_EQ(batches.size(), 4u);
  ASSERT_EQ(batches[2].payloads_size(), 1);
  EXPECT_EQ(batches[2].payloads(0).payload(), "dddd");
  ASSERT_EQ(batches[3].payloads_size(), 1);
  EXPECT_EQ(batches[3].payloads(0).payload(), "e");
  EXPECT_EQ(small->GetPendingCount(), 0);
}

// No test code calls SendPendingBatch here, so the batch can come from the threshold trigger
// alone.
TEST_P(ControlPayloadQueueTest, TheThresholdStartsASendAtOnce) {
  FakeControl control;
  config::ControlPayloadConfig c;
  c.BatchThreshold = 5;
  auto q = NewQueue(c);
  Attach(*q, control.address());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q->QueuePayload(1, "p" + std::to_string(i), "", {}));
  std::this_thread::sleep_for(200ms);  // a send would have been started by now
  EXPECT_TRUE(control.batches().empty());
  // The fifth unsent row reaches the threshold of 5, and the batch carries all five because the
  // same setting limits how many rows are selected.
  ASSERT_TRUE(q->QueuePayload(1, "p4", "", {}));
  ASSERT_TRUE(control.WaitFor([&] { return control.batches().size() == 1; }));
  EXPECT_EQ(control.batches()[0].payloads_size(), 5);
  // The rows are marked after the answer arrives, so the pending count can lag behind the batch
  // seen by the control side.
  ASSERT_TRUE(control.WaitFor([&] { return q->GetPendingCount() == 0; }));
}

// Shows that failed calls neither lose rows nor turn into one attempt per queued payload.
TEST_P(ControlPayloadQueueTest, AFailingControlSideSeesBoundedAttemptsAndKeepsEveryRow) {
  FakeControl control;
  control.SetBatchAnswer(FakeControl::BatchAnswer::kFailStatus, 14);
  config::ControlPayloadConfig c;
  c.BatchThreshold = 5;
  // Base and cap are equal, so the delay stays at 300 ms however many attempts fail, and one fixed
  // sleep can outlast it.
  auto q = NewQueue(c, {.retry_base = 300ms, .retry_max = 300ms});
  Attach(*q, control.address());
  // The first send is requested at the fifth payload; the 35 after it request one each. A
  // selection holds at most five rows.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(q->QueuePayload(1, "p" + std::to_string(i), "", {}));
  // Every payload past the threshold asked for a send; one went out, and the
  // rest fell inside its back-off (or while it ran).
  ASSERT_TRUE(control.WaitFor([&] { return q->GetStats().total_failed >= 5; }));
  const size_t first_wave = control.batches().size();
  // Two are tolerated because queuing 40 rows may take longer than the 300 ms back-off.
  EXPECT_LE(first_wave, 2u);
  // A flush held back by the delay returns success, so the unchanged batch count is what shows
  // that no call was made.
  EXPECT_TRUE(q->SendPendingBatch());  // inside the back-off: no call
  EXPECT_EQ(control.batches().size(), first_wave);
  std::this_thread::sleep_for(350ms);
  Status again = q->SendPendingBatch();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("failed to send batch: rpc error: code = 14"), std::string::npos);
  auto stats = q->GetStats();
  EXPECT_EQ(stats.batches_attempted, first_wave + 1);
  // Each attempt counts its five rows again: with one batch in the first wave this is 10, while
  // all 40 rows are still pending.
  EXPECT_EQ(stats.total_failed, 5 * (first_wave + 1));
  EXPECT_EQ(stats.total_sent, 0u);
  EXPECT_EQ(q->GetPendingCount(), 40);
  // Every attempt offered the same oldest rows, each with its own number.
  auto batches = control.batches();
  for (size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i].sequence_number(), i + 1);
    EXPECT_EQ(batches[i].payloads(0).payload(), "p0");
  }
}

// Walks a refused batch through its retries up to the point where its rows are dropped, then
// checks that the queue works again.
TEST_P(ControlPayloadQueueTest, ARefusedBatchIsRetriedThenGivenUp) {
  FakeControl control;
  control.SetBatchAnswer(FakeControl::BatchAnswer::kRefuse);
  // A base of zero makes every delay zero, so the attempts can follow one another without
  // sleeping.
  auto q = NewQueue({}, {.retry_base = 0ms, .max_refused_attempts = 3});
  Attach(*q, control.address());
  ASSERT_TRUE(q->QueuePayload(1, "held", "", {}));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Status s = q->SendPendingBatch();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to send batch: control server refused batch: not now");
    EXPECT_EQ(q->GetPendingCount(), 1);
  }
  // The third refusal reaches the limit of 3. The flush now returns success and marks the row
  // sent, although the control side never accepted it.
  EXPECT_TRUE(q->SendPendingBatch());
  EXPECT_EQ(q->GetPendingCount(), 0);
  EXPECT_EQ(control.batches().size(), 3u);

  // Accepted again: the count of refusals starts anew.
  control.SetBatchAnswer(FakeControl::BatchAnswer::kAccept);
  // Giving up has cleared the refusal counter, and the accepted send clears it together with the
  // failure count.
  ASSERT_TRUE(q->QueuePayload(1, "next", "", {}));
  EXPECT_TRUE(q->SendPendingBatch());
  EXPECT_EQ(q->GetPendingCount(), 0);
}

// The ages are set directly in the database. Under the default retention the row sent 25 hours ago
// must go and the one sent 23 hours ago must stay.
TEST_P(ControlPayloadQueueTest, CleanupDropsOnlySentRowsPastTheRetention) {
  auto q = NewQueue();
  for (const char* p : {"old-sent", "young-sent", "old-unsent"}) ASSERT_TRUE(q->QueuePayload(1, p, "", {}));
  auto rows = Rows();
  const auto now = db::StampNow();
  ASSERT_TRUE(db_->Exec("UPDATE control_payloads SET sent = ?, sent_at = ? WHERE id = ?", true,
                        now - 25h, rows[0].id));
  ASSERT_TRUE(db_->Exec("UPDATE control_payloads SET sent = ?, sent_at = ? WHERE id = ?", true,
                        now - 23h, rows[1].id));
  // This row is far older than the retention but unsent, so it shows that age since creation does
  // not lead to deletion.
  ASSERT_TRUE(db_->Exec("UPDATE control_payloads SET created_at = ? WHERE id = ?", now - 48h, rows[2].id));
  ASSERT_TRUE(q->CleanupOldPayloads());
  rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Of(rows[0].payload), "young-sent");
  EXPECT_EQ(Of(rows[1].payload), "old-unsent");
}

// The edge client hands the queue its connection and flushes it after each
// heartbeat; against an accepting control side the rows go, against this
// system's control server (which implements no batches) they stay.
TEST_P(ControlPayloadQueueTest, HeartbeatsFlushThroughTheEdgeClient) {
  // Builds the same edge settings for both halves of the test, differing in the endpoint. A
  // heartbeat of 50 ms makes the flushes come quickly.
  auto options = [](const std::string& endpoint) {
    EdgeClientOptions o;
    o.hub.Mode = "edge";
    o.hub.ControlEndpoint = endpoint;
    o.hub.EdgeID = "edge-1";
    o.hub.EdgeNamespace = "ns";
    o.hub.ClientToken = "edge-secret";
    o.hub.ClientTLSEnabled = false;
    o.hub.AllowInsecure = true;
    o.hub.HeartbeatInterval = 50ms;
    o.hub.SyncTimeout = 2s;
    o.version = "1.0.0";
    return o;
  };
  {
    FakeControl control;
    auto q = NewQueue();
    // Queued before the client has a connection, so it must wait in the database until a flush
    // finds a channel.
    ASSERT_TRUE(q->QueuePayload(1, "before", "", {}));
    SimpleEdgeClient client(options(control.address()));
    client.SetControlPayloadQueue(q);
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(control.WaitFor([&] { return q->GetPendingCount() == 0; }));
    ASSERT_TRUE(q->QueuePayload(1, "after", "", {}));
    ASSERT_TRUE(control.WaitFor([&] { return q->GetPendingCount() == 0; }));
    // The test waits for the first payload to be marked before it queues the second, so each
    // travels in its own batch.
    EXPECT_EQ(control.batches().size(), 2u);
    EXPECT_EQ(control.batches()[0].payloads(0).payload(), "before");
    EXPECT_EQ(control.bearer_tokens().back(), "Bearer edge-secret");
    (void)client.Stop();
    // Leaves an empty table for the second half, which uses the same database.
    ASSERT_TRUE(db_->Exec("DELETE FROM control_payloads"));
  }
  config::HubSpokeConfig hub;
  hub.GRPCHost = "127.0.0.1";
  // Port 0 lets the system pick a free port; server->port() supplies the actual one for the
  // client's endpoint.
  hub.GRPCPort = 0;
  hub.AuthToken = "edge-secret";
  auto server = NewControlServer(hub, db_, {.stop_timeout = 500ms});
  ASSERT_TRUE(server->Listen());
  // The 10 s delay is far longer than the 500 ms wait below, so a second attempt within it would
  // mean that the back-off was ignored.
  auto q = NewQueue({}, {.retry_base = 10s});
  ASSERT_TRUE(q->QueuePayload(1, "kept", "", {}));
  SimpleEdgeClient client(options("127.0.0.1:" + std::to_string(server->port())));
  client.SetControlPayloadQueue(q);
  Status started = client.Start();
  ASSERT_TRUE(started) << started.error().message();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The sequence number is taken before the call is made, so this loop can end before the answer
  // is in. The sleep after it also gives the error time to be recorded.
  while (q->GetStats().batches_attempted == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);  // ten heartbeats more
  auto stats = q->GetStats();
  EXPECT_EQ(stats.batches_attempted, 1u);  // the back-off holds the heartbeats' flushes
  EXPECT_NE(stats.last_error.find("method SendPluginControlBatch not implemented"), std::string::npos);
  // An unimplemented method is a failed call, not a refusal, so it does not count toward giving
  // the row up.
  EXPECT_EQ(q->GetPendingCount(), 1);
  (void)client.Stop();
  server->Stop();
}

// Runs each parameterised test above once per backend, so the SQL is tried on both.
INSTANTIATE_TEST_SUITE_P(Database, ControlPayloadQueueTest, ::testing::Values("sqlite", "postgres"),
                         db::testing::BackendName);

}  // namespace
}  // namespace pontrel::internal::grpc::edge
