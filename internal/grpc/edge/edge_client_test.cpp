/*
 * Drives the edge client against a FakeControl created in each test. A test scripts the control
 * side's answers, starts the client, pushes messages or breaks the stream, then polls with WaitFor
 * until frames or counters show the effect. Reconnection delays are recorded instead of slept, so
 * their exact sequence can be checked. Callbacks run on the client's own threads, so what they
 * share with the test body sits behind a mutex or an atomic. A snapshot has to be scripted before
 * the registration or sync meant to deliver it.
 */
#include "internal/grpc/edge/edge_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "pkg/eventbridge/eventbridge.h"
#include "proto/config_sync.pb.h"
#include "tests/fakes/control/fake_control.h"

namespace pontrel::internal::grpc::edge {
namespace {

using tests::fakes::FakeControl;
using namespace std::chrono_literals;

// The checksum is derived from the version, so "v1" gives "sum-v1" and a heartbeat's checksum
// tells which snapshot the client reports as applied.
ConfigurationSnapshot Snapshot(const std::string& version) {
  ConfigurationSnapshot s;
  s.set_version(version);
  s.set_checksum("sum-" + version);
  auto* llm = s.add_llms();
  llm->set_id(1);
  llm->set_slug("gpt");
  return s;
}

// Delays the client asked to wait, in order; the wait itself returns at
// once (or runs `on_wait` first), so reconnection runs without real time.
struct RecordedWaits {
  // Guards the delays, which a reconnecting client appends to while the test thread reads them.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> delays;
  // Receives the number of delays recorded so far, counted from 1 and not restarted when another
  // stream is lost.
  std::function<void(int)> on_wait;

  // Returns a copy, so the caller can compare it while the client goes on recording.
  std::vector<std::chrono::nanoseconds> Get() {
    std::lock_guard lock(mu);
    return delays;
  }
};

class EdgeClientTest : public ::testing::Test {
 protected:
  // Gives a client that connects in plaintext to the endpoint; tests change single fields of the
  // result before building the client.
  EdgeClientOptions Options(const std::string& endpoint) {
    EdgeClientOptions o;
    o.hub.Mode = "edge";
    o.hub.ControlEndpoint = endpoint;
    o.hub.EdgeID = "edge-1";
    o.hub.EdgeNamespace = "ns";
    o.hub.ClientToken = "edge-secret";
    o.hub.ClientTLSEnabled = false;
    // Needed because TLS is off: with this false, Start fails before it registers, as the
    // "plaintext not allowed" case shows.
    o.hub.AllowInsecure = true;
    o.hub.HeartbeatInterval = 50ms;
    o.hub.SyncTimeout = 2s;
    o.version = "1.2.3";
    o.build_hash = "abc";
    o.build_time = "2026-01-01T00:00:00Z";
    o.random = [] { return 0.5; };  // no jitter: delays are exactly base × 2^(n−1)
    // Captures the shared pointer rather than the fixture, so the recorder lives as long as any
    // copy of these options.
    o.wait = [w = waits_](std::chrono::nanoseconds d, const std::function<bool()>& stopped) {
      int n;
      std::function<void(int)> hook;
      {
        std::lock_guard lock(w->mu);
        w->delays.push_back(d);
        n = static_cast<int>(w->delays.size());
        // The hook is copied under the lock and called after its release, so a slow hook such as a
        // control restart does not block Get, and a hook may call Get itself.
        hook = w->on_wait;
      }
      if (hook) hook(n);
      // False ends the reconnection loop once Stop has been called; without it a loop whose waits
      // take no time would keep dialling.
      return !stopped();
    };
    return o;
  }

  std::shared_ptr<RecordedWaits> waits_ = std::make_shared<RecordedWaits>();
};

TEST_F(EdgeClientTest, RegistersStreamsAndHeartbeatsWithTheAppliedChecksumOnly) {
  FakeControl control;
  control.SetSnapshot(Snapshot("v1"));
  SimpleEdgeClient client(Options(control.address()));
  ASSERT_TRUE(client.Start());
  ASSERT_NE(client.GetCurrentConfiguration(), nullptr) << "the registration's snapshot is kept";
  EXPECT_EQ(client.GetCurrentConfiguration()->version(), "v1");

  // Three frames make the first two indexable here and guarantee that back() below has a frame to
  // read.
  ASSERT_TRUE(control.WaitFor([&] { return control.frames().size() >= 3; }));
  auto frames = control.frames();
  ASSERT_TRUE(frames[0].has_registration()) << "the registration frame goes first";
  EXPECT_EQ(frames[0].registration().edge_id(), "edge-1");
  EXPECT_EQ(frames[0].registration().health().message(), "Streaming connection established");
  EXPECT_EQ(frames[0].registration().metadata().at("test"), "true");
  EXPECT_EQ(frames[0].registration().metadata().at("build_time"), "2026-01-01T00:00:00Z");
  ASSERT_TRUE(frames[1].has_heartbeat());
  EXPECT_EQ(frames[1].heartbeat().loaded_config_checksum(), "")
      << "nothing applied yet: a received snapshot is not reported as loaded";

  // No snapshot callback is installed in this test, so only this call can mark v1 as applied.
  client.NoteApplied(*client.GetCurrentConfiguration());
  ASSERT_TRUE(control.WaitFor([&] {
    auto f = control.frames();
    // Only the newest frame is checked, because heartbeats sent before NoteApplied keep their
    // empty checksum in the recorded list.
    return f.back().has_heartbeat() && f.back().heartbeat().loaded_config_checksum() == "sum-v1";
  }));
  for (const std::string& bearer : control.bearer_tokens()) EXPECT_EQ(bearer, "Bearer edge-secret");
  EXPECT_TRUE(client.Stop());
  EXPECT_TRUE(client.Stop()) << "a second Stop is harmless";
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(control.registrations(), 1) << "Stop does not reconnect";
}

TEST_F(EdgeClientTest, StartFailuresSayWhichStepFailed) {
  FakeControl control;
  struct Case {
    const char* name;
    std::function<void(EdgeClientOptions&)> tweak;
    std::function<void()> script;
    const char* want_prefix;
  };
  // The prefixes tell the steps apart. A closed port fails at registration and not at the connect
  // step, since a gRPC channel connects lazily and the first call is what meets the refusal.
  const Case cases[] = {
      {"plaintext not allowed", [](EdgeClientOptions& o) { o.hub.AllowInsecure = false; }, {},
       "failed to connect to control server: 🔒 SECURITY: Insecure gRPC connections are disabled"},
      {"nobody listening",
       [](EdgeClientOptions& o) { o.hub.ControlEndpoint = "127.0.0.1:1"; }, {},
       "failed to register with control: registration failed: "},
      {"registration refused", {}, [&] { control.RejectRegistrations("unknown edge"); },
       "failed to register with control: registration rejected: unknown edge"},
      {"heartbeat interval zero", [](EdgeClientOptions& o) { o.hub.HeartbeatInterval = 0s; }, {},
       "edge heartbeat interval must be positive: 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeClientOptions o = Options(control.address());
    if (c.tweak) c.tweak(o);
    // The script changes the one FakeControl shared by all cases and the loop does not undo it, so
    // a new case that needs an accepting control belongs before the refusal.
    if (c.script) c.script();
    SimpleEdgeClient client(o);
    Status started = client.Start();
    ASSERT_FALSE(started);
    // rfind with position 0 matches only at the start of the string; the rest of the message may
    // hold transport details that vary.
    EXPECT_EQ(started.error().message().rfind(c.want_prefix, 0), 0u) << started.error().message();
    EXPECT_FALSE(client.IsConnected());
  }
}

TEST_F(EdgeClientTest, ShutdownNoticeAndUnknownEdgeAnswerBothLeadToANewRegistration) {
  FakeControl control;
  control.SetSnapshot(Snapshot("v1"));
  SimpleEdgeClient client(Options(control.address()));
  ASSERT_TRUE(client.Start());
  // Installed after Start, as the start-up does: the first snapshot is
  // the start-up's to apply.
  std::atomic<int> applied{0};
  client.SetOnConfigChange([&](std::shared_ptr<const ConfigurationSnapshot> s) {
    ++applied;
    return s->version() != "bad";
  });
  // Still empty although v1 was received: the callback came too late for it and nothing called
  // NoteApplied.
  EXPECT_EQ(client.AppliedVersion(), "");

  // Set before the notice goes out, so the registration that follows the notice is answered with
  // v2 and not v1.
  control.SetSnapshot(Snapshot("v2"));
  ControlMessage notice;
  notice.mutable_heartbeat_response()->set_acknowledged(true);
  notice.mutable_heartbeat_response()->set_shutdown_requested(true);
  control.Push(notice);
  // The control side has read the new stream's registration frame, so the
  // new stream is among those EndStreams ends below.
  auto stream_frames = [&] {
    // Counts registration frames over all streams so far; each stream opens with one, so two means
    // the second stream has been read.
    int n = 0;
    for (const auto& f : control.frames()) n += f.has_registration() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(control.WaitFor([&] {
    return control.registrations() == 2 && stream_frames() == 2;
  }));
  // One call, for v2 alone; v1 arrived during Start, before the callback existed.
  EXPECT_EQ(applied.load(), 1);
  EXPECT_EQ(client.AppliedVersion(), "v2") << "the new registration's snapshot was applied";

  control.SetSnapshot(Snapshot("bad"));
  control.EndStreams(5, "edge not registered");  // NOT_FOUND
  // The registration count rises before the client has handled the answer. Waiting for the open
  // stream as well means the "bad" snapshot has already been received and offered to the callback.
  ASSERT_TRUE(control.WaitFor([&] { return control.registrations() == 3 && client.IsStreaming(); }));
  EXPECT_EQ(client.GetCurrentConfiguration()->version(), "bad");
  EXPECT_EQ(client.AppliedVersion(), "v2") << "a snapshot the callback did not apply is not reported";
  // If the attempt counter survived a successful reconnection, the second entry would be 10s.
  EXPECT_EQ(waits_->Get(), (std::vector<std::chrono::nanoseconds>{5s, 5s}))
      << "each loss starts again at the first attempt";
  EXPECT_TRUE(client.Stop());
}

TEST_F(EdgeClientTest, ControlDownRetriesWithGrowingDelaysUntilItAnswers) {
  FakeControl control;
  control.SetSnapshot(Snapshot("v1"));
  SimpleEdgeClient client(Options(control.address()));
  ASSERT_TRUE(client.Start());
  // Set before the shutdown, so that receiving v2 proves the client registered anew with the
  // restarted control.
  control.SetSnapshot(Snapshot("v2"));
  // Down for the first four attempts; back before the fifth.
  waits_->on_wait = [&](int n) {
    // Runs inside the fifth wait, so the control is listening again before the fifth attempt
    // dials. The assertion leaves only this lambda when it fails.
    if (n == 5) ASSERT_TRUE(control.Restart());
  };
  control.Shutdown();
  // The recorded delays add up to 155 s but are not slept; the 20 s limit covers the real dial
  // attempts.
  ASSERT_TRUE(control.WaitFor([&] { return control.registrations() == 2 && client.IsStreaming(); },
                              20s));
  // Attempt n waits 5 s × 2^(n−1), so the fifth gives 5 × 16 = 80 s. The 300 s cap would first
  // apply at the seventh, where the formula gives 320 s.
  EXPECT_EQ(waits_->Get(), (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 80s}));
  EXPECT_EQ(client.GetCurrentConfiguration()->version(), "v2");
  EXPECT_TRUE(client.Stop());
}

TEST_F(EdgeClientTest, AFatalErrorFrameStopsTheClientForGood) {
  FakeControl control;
  SimpleEdgeClient client(Options(control.address()));
  ASSERT_TRUE(client.Start());
  ControlMessage soft;
  soft.mutable_error()->set_code("E1");
  soft.mutable_error()->set_message("just so you know");
  // Pushed ahead of the fatal frame on the same stream, so the client has to get past this one and
  // the empty message first.
  control.Push(soft);
  ControlMessage unknown;  // no kind set: logged, stream goes on
  control.Push(unknown);
  ControlMessage fatal;
  fatal.mutable_error()->set_code("E2");
  fatal.mutable_error()->set_message("go away");
  fatal.mutable_error()->set_fatal(true);
  control.Push(fatal);
  ASSERT_TRUE(control.WaitFor([&] { return !client.IsConnected(); }));
  EXPECT_FALSE(client.IsStreaming());
  std::this_thread::sleep_for(200ms);  // room for a reconnection that must not happen
  // Still one registration, so neither the non-fatal error nor the empty message caused a
  // reconnection either.
  EXPECT_EQ(control.registrations(), 1);
  // An empty list shows that the client did not even begin to wait for an attempt.
  EXPECT_TRUE(waits_->Get().empty());
  auto token = client.ValidateTokenOnDemand("tok");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "not connected to control instance");
  EXPECT_TRUE(client.Stop());
}

TEST_F(EdgeClientTest, FullSyncRequestWinsOverAShutdownNoticeInOneAnswer) {
  FakeControl control;
  control.SetSnapshot(Snapshot("v1"));
  SimpleEdgeClient client(Options(control.address()));
  client.SetOnConfigChange([](std::shared_ptr<const ConfigurationSnapshot>) { return true; });
  ASSERT_TRUE(client.Start());
  // Set after Start, so v3 can arrive only through a later sync or a new registration; the counts
  // below tell which of them it was.
  control.SetSnapshot(Snapshot("v3"));
  ControlMessage both;
  both.mutable_heartbeat_response()->set_request_full_sync(true);
  // Alone, this flag leads to a new registration, as the shutdown notice test shows.
  both.mutable_heartbeat_response()->set_shutdown_requested(true);
  control.Push(both);
  ASSERT_TRUE(control.WaitFor([&] { return control.full_syncs() == 1; }));
  ASSERT_TRUE(control.WaitFor([&] { return client.AppliedVersion() == "v3"; }));
  // Three heartbeat intervals. Reconnection waits return at once here, so a reconnection started
  // by the shutdown flag would have time to show up as a second registration.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(control.registrations(), 1);
  EXPECT_TRUE(client.IsStreaming());
  EXPECT_TRUE(client.Stop());
}

TEST_F(EdgeClientTest, TokenValidationAnswersOrFailsWithinTheDeadline) {
  FakeControl control;
  TokenValidationResponse ok;
  ok.set_valid(true);
  ok.set_app_id(7);
  control.SetTokenAnswer("good", ok);
  EdgeClientOptions o = Options(control.address());
  // Shortened from 2 s so that the stalled call below ends quickly.
  o.hub.SyncTimeout = 300ms;
  SimpleEdgeClient client(o);
  ASSERT_TRUE(client.Start());

  auto good = client.ValidateTokenOnDemand("good");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_TRUE(good->valid());
  EXPECT_EQ(good->app_id(), 7u);
  // No answer was scripted for this token. Callers have to check both levels: the Result for a
  // failed call, then valid() for a refused token.
  auto bad = client.ValidateTokenOnDemand("bad");
  ASSERT_TRUE(bad) << "a refusal is an answer, not an error";
  EXPECT_FALSE(bad->valid());

  control.StallTokenValidation(true);
  const auto started = std::chrono::steady_clock::now();
  auto stalled = client.ValidateTokenOnDemand("good");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message().rfind("token validation failed: ", 0), 0u);
  // Far above the 300 ms deadline, so a slow machine does not fail the test while a call without a
  // deadline still would.
  EXPECT_LT(took, 5s) << "a silent control side does not hold the request";
  control.StallTokenValidation(false);
  EXPECT_TRUE(client.Stop());
}

TEST_F(EdgeClientTest, EventsTravelBothWaysThroughTheBridge) {
  FakeControl control;
  SimpleEdgeClient client(Options(control.address()));
  std::mutex mu;
  std::vector<std::string> budget_events;
  client.SetBudgetSyncHandler([&](const pkg::eventbridge::Event& e) {
    std::lock_guard lock(mu);
    budget_events.push_back(e.id);
  });
  ASSERT_TRUE(client.Start());

  ControlMessage down;
  auto* f = down.mutable_event();
  f->set_id("b1");
  f->set_topic("budget.sync");
  // The direction decides the route: in this test 2 comes down from the control side, 1 travels up
  // to it and 0 stays on the edge's bus.
  f->set_dir(2);
  f->set_payload("{}");
  control.Push(down);
  ASSERT_TRUE(control.WaitFor([&] {
    std::lock_guard lock(mu);
    return budget_events.size() == 1;
  }));

  client.GetEventBus()->Publish({.id = "u1", .topic = "plugin.x", .origin = "edge-1", .dir = 1,
                                 .payload = "up"});
  client.GetEventBus()->Publish({.id = "l1", .topic = "plugin.x", .origin = "edge-1", .dir = 0,
                                 .payload = "local"});
  ASSERT_TRUE(control.WaitFor([&] {
    for (const auto& m : control.frames()) {
      if (m.has_event() && m.event().id() == "u1") return true;
    }
    return false;
  }));
  for (const auto& m : control.frames()) {
    EXPECT_FALSE(m.has_event() && m.event().id() == "l1") << "local events stay local";
  }
  EXPECT_TRUE(client.Stop());
}

TEST_F(EdgeClientTest, EventsBeyondAHundredWaitingAreDroppedWhileTheBusIsBehind) {
  FakeControl control;
  SimpleEdgeClient client(Options(control.address()));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;
  // The first event holds the bridge's publishing thread until released,
  // so the frames behind it wait in the adapter's queue.
  client.GetEventBus()->Subscribe("burst", [&](const pkg::eventbridge::Event& e) {
    std::unique_lock lock(mu);
    seen.push_back(e.id);
    cv.notify_all();
    // Waiting releases the mutex, so the test thread can inspect the list while this event is
    // held. Once release is set, later events pass straight through.
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(client.Start());
  auto frame = [](int i) {
    ControlMessage m;
    m.mutable_event()->set_id(std::to_string(i));
    m.mutable_event()->set_topic("burst");
    m.mutable_event()->set_dir(2);
    return m;
  };
  control.Push(frame(0));
  {
    std::unique_lock lock(mu);
    // Event 0 must already be inside the handler before the burst. Then it takes no queue place,
    // and events 1 to 100 fill the queue exactly.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 1; }));
  }
  for (int i = 1; i <= 150; ++i) control.Push(frame(i));
  // A snapshot after the burst: once its callback runs, every frame before
  // it has been handled (queued or dropped).
  bool marker_seen = false;
  client.SetOnConfigChange([&](std::shared_ptr<const ConfigurationSnapshot>) {
    std::lock_guard lock(mu);
    marker_seen = true;
    cv.notify_all();
    return true;
  });
  ControlMessage marker;
  marker.mutable_configuration()->set_version("after burst");
  control.Push(marker);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return marker_seen; }));
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  // Waits for at least 101, so that an event too many fails the exact check below and not this
  // wait.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() >= 101; }));
  // Stop joins the thread that runs the handler, and the handler takes this mutex; keeping it
  // locked here could deadlock.
  lock.unlock();
  EXPECT_TRUE(client.Stop());  // joins the bridge: nothing is published after this
  lock.lock();
  EXPECT_EQ(seen.size(), 101u) << "the one being published and the hundred queued";
  EXPECT_EQ(seen.back(), "100") << "frames 101 to 150 were dropped";
}

TEST_F(EdgeClientTest, TlsWithTheConfiguredCertificateAuthority) {
  auto tls = tests::fakes::MakeSelfSignedCertificate();
  FakeControl control(tls);
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("edge_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();
  // The temporary stream is closed at the end of the statement, so the certificate is fully
  // written before the client reads it.
  std::ofstream(ca) << tls.cert_pem;

  EdgeClientOptions o = Options(control.address());
  o.hub.ClientTLSEnabled = true;
  // With plaintext refused, a successful Start cannot come from an unencrypted connection.
  o.hub.AllowInsecure = false;
  o.hub.ClientTLSCAPath = ca;
  // The constructor takes the options by value, so later changes to o do not reach this client.
  SimpleEdgeClient trusting(o);
  Status started = trusting.Start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(trusting.Stop());

  o.hub.ClientTLSCAPath.clear();
  SimpleEdgeClient strict(o);
  EXPECT_FALSE(strict.Start()) << "the system roots do not know the test certificate";

  // The authority path is still empty, so this flag is the only difference from the client that
  // was just refused.
  o.hub.SkipTLSVerify = true;
  SimpleEdgeClient lenient(o);
  started = lenient.Start();
  EXPECT_TRUE(started) << started.error().message();
  EXPECT_TRUE(lenient.Stop());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pontrel::internal::grpc::edge
