/*
 * Checks endpoint parsing, the passing on of trace headers, and real exports to a fake collector.
 * The plain tests need no collector; the TracingOn tests are skipped when the OTLP protos cannot
 * be had. Init changes state for the whole process, and nothing sets the tracer back to null.
 * Tests that expect no tracer therefore have to run before the first successful Init with tracing
 * enabled, as they do in the order written here.
 */
#include "internal/tracing/tracing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/otel/tracer_provider.h"
#include "tests/fakes/otlp/fake_collector.h"

namespace pontrel::internal::tracing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::http::Headers;

// The last field, 01, marks the parent as sampled; the sampler test depends on it.
constexpr char kParent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(ParseEndpoint, ReadsHostAndTransport) {
  struct Case {
    std::string_view name, raw;
    std::string endpoint;
    bool insecure;
    std::string error;
  };
  const Case cases[] = {
      {"bare host:port", "collector:4317", "collector:4317", true, ""},
      {"blanks trimmed", "  collector:4317 \t", "collector:4317", true, ""},
      {"http", "http://collector:4317", "collector:4317", true, ""},
      {"https with path", "https://collector.example.com:443/v1/traces", "collector.example.com:443",
       false, ""},
      {"https without port", "https://collector.example.com", "collector.example.com", false, ""},
      {"user info and query dropped", "http://user:pw@collector:4317/x?y=1", "collector:4317", true, ""},
      {"other scheme", "grpc://collector:4317", "collector:4317", true, ""},
      {"scheme in capitals", "HTTPS://collector:4317", "collector:4317", false, ""},
      {"ipv6", "http://[::1]:4317", "[::1]:4317", true, ""},
      {"no host", " http:// ", "", false, "tracing endpoint \"http://\" has no host"},
      {"no host, path only", "https:///v1/traces", "", false,
       "tracing endpoint \"https:///v1/traces\" has no host"},
      {"does not parse", "http://[::1", "", false, "invalid tracing endpoint \"http://[::1\": parse \"http://[::1\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Endpoint> got = ParseEndpoint(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Compared by prefix, since the URL parser's own wording follows in the case that does not
      // parse.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->endpoint, c.endpoint);
    EXPECT_EQ(got->insecure, c.insecure);
  }
}

TEST(Init, ConfigurationErrorsLeaveTracingOff) {
  struct Case {
    std::string_view name;
    Config config;
    std::string error;
  };
  // Each case fails before an exporter is created, so no collector is needed.
  const Case cases[] = {
      {"empty endpoint", {.Enabled = true, .Endpoint = ""},
       "tracing is enabled but no endpoint is configured"},
      {"blank endpoint", {.Enabled = true, .Endpoint = "  \t "},
       "tracing is enabled but no endpoint is configured"},
      {"endpoint without host", {.Enabled = true, .Endpoint = "https://"},
       "tracing endpoint \"https://\" has no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitResult got = Init(c.config);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().message(), c.error);
    // Even after an error the shutdown can be called, and it reports success because there is
    // nothing to flush.
    ASSERT_TRUE(got.shutdown);
    EXPECT_TRUE(got.shutdown(Clock::now() + 1s, {}));
    // A failed Init leaves the pointer as it was, so this holds as long as no earlier Init in the
    // process has published a tracer.
    EXPECT_EQ(Tracer(), nullptr);
  }
}

// With tracing off the caller's trace context still goes on: the headers
// are read and written back, invalid ones are left alone.
TEST(Init, DisabledStillPassesTheCallersContextOn) {
  // The endpoint is not looked at when tracing is disabled, so this one need not exist.
  InitResult got = Init({.Enabled = false, .Endpoint = "ignored:1"});
  ASSERT_TRUE(got.status);
  EXPECT_EQ(Tracer(), nullptr);
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::pair<std::string, std::string>> want;  // after inject into a copy
  };
  // A version 01 parent is read by its known fields and written back as version 00 without the
  // trailing "-x". An invalid parent gives an invalid context, so nothing is set and the copied
  // headers stay as they came.
  const Case cases[] = {
      {"full context",
       {{"traceparent", kParent}, {"tracestate", "congo=t61rcWkgMzE"}, {"baggage", "k=v"}},
       {{"traceparent", kParent}, {"tracestate", "congo=t61rcWkgMzE"}, {"baggage", "k=v"}}},
      {"later version rewritten as 00",
       {{"traceparent", "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x"}},
       {{"traceparent", kParent}}},
      {"invalid traceparent left as it came",
       {{"traceparent", "00-zz-00f067aa0ba902b7-01"}, {"tracestate", "a=1"}},
       {{"traceparent", "00-zz-00f067aa0ba902b7-01"}, {"tracestate", "a=1"}}},
      {"invalid tracestate kept out of a valid context",
       {{"traceparent", kParent}, {"tracestate", "A=1"}},
       {{"traceparent", kParent}, {"tracestate", "A=1"}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers incoming;
    for (const auto& [k, v] : c.in) incoming.Add(k, v);
    const TraceContext context = ExtractIncoming(incoming);
    // Starts as a copy of the incoming headers, so the case also shows which of them
    // InjectOutgoing replaces and which it leaves.
    Headers outgoing = incoming;
    InjectOutgoing(context, outgoing);
    for (const auto& [k, v] : c.want) EXPECT_EQ(outgoing.Get(k), v) << k;
    // Catches headers that were added without being asked for; the loop above would not notice
    // them.
    EXPECT_EQ(outgoing.size(), c.want.size());
  }
  // A valid context replaces whatever the outgoing request had.
  Headers incoming;
  incoming.Add("traceparent", kParent);
  Headers outgoing;
  outgoing.Add("traceparent", "00-11111111111111111111111111111111-2222222222222222-00");
  InjectOutgoing(ExtractIncoming(incoming), outgoing);
  EXPECT_EQ(outgoing.Get("traceparent"), kParent);
}

class TracingOn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    protos_ = tests::fakes::PublishedOtlpProtos(&why);
    // Skipping in SetUp keeps the test body from running, so the bodies may rely on protos_ being
    // filled.
    if (protos_.empty()) GTEST_SKIP() << why;
  }
  std::string protos_;
};

TEST_F(TracingOn, ExportsSpansWithOurResourceOverTheEnvironments) {
  tests::fakes::FakeCollector collector(protos_);
  ASSERT_TRUE(collector.ok());
  ::setenv("OTEL_SERVICE_NAME", "from-env", 1);
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,service.version=0", 1);
  // The environment is read during Init, so the variables are set just before it and can be
  // removed straight after, out of the way of later tests. The path on the endpoint is there to be
  // dropped.
  InitResult got = Init({.Enabled = true,
                         .Endpoint = "http://" + collector.endpoint() + "/ignored/path",
                         .ServiceName = "norq-pontrel",
                         .ServiceVersion = "1.2.3"});
  ::unsetenv("OTEL_SERVICE_NAME");
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  ASSERT_TRUE(got.status) << got.status.error().message();
  ASSERT_NE(Tracer(), nullptr);
  EXPECT_EQ(Tracer()->scope().name, "loomdesk/proxy");
  platform::otel::StartedSpan s = Tracer()->Start("op", platform::otel::SpanKind::kServer, nullptr);
  ASSERT_TRUE(s.span);  // a root span is sampled by default
  // A span is exported once it has ended, so this must come before the shutdown that flushes it.
  s.span->End();
  ASSERT_TRUE(got.shutdown(Clock::now() + 10s, {}));
  std::vector<tests::fakes::ReceivedSpan> spans = collector.WaitForSpans(1, 10s);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_TRUE(collector.decode_errors().empty());
  // The first two keys are set on both sides and must show the config's values; the third comes
  // from the environment alone.
  EXPECT_EQ(std::get<std::string>(spans[0].resource.at("service.name")), "norq-pontrel");
  EXPECT_EQ(std::get<std::string>(spans[0].resource.at("service.version")), "1.2.3");
  EXPECT_EQ(std::get<std::string>(spans[0].resource.at("deployment.environment")), "test");
}

TEST_F(TracingOn, SamplerFromTheEnvironment) {
  tests::fakes::FakeCollector collector(protos_);
  ::setenv("OTEL_TRACES_SAMPLER", "parentbased_always_off", 1);
  // The endpoint is given without a scheme here, which takes the plain text branch of
  // ParseEndpoint.
  InitResult got = Init({.Enabled = true, .Endpoint = collector.endpoint(), .ServiceName = "x"});
  ::unsetenv("OTEL_TRACES_SAMPLER");
  ASSERT_TRUE(got.status);
  std::optional<platform::otel::SpanContext> parent =
      platform::otel::ParseTraceparent(kParent);
  // This sampler drops spans without a parent and otherwise follows the parent's sampled flag: the
  // root gets no recording span, the child of kParent does.
  EXPECT_FALSE(Tracer()->Start("root", platform::otel::SpanKind::kServer, nullptr).span);
  EXPECT_TRUE(Tracer()->Start("child", platform::otel::SpanKind::kServer, &*parent).span);
  EXPECT_TRUE(got.shutdown(Clock::now() + 10s, {}));
}

// A collector that takes the spans but never answers: the flush gives up
// after 5 s at most, sooner when the caller's deadline or stop comes first.
TEST_F(TracingOn, ShutdownIsBounded) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds deadline;
    std::optional<std::chrono::milliseconds> stop_after;
    std::chrono::milliseconds at_least, at_most;
    std::string error;
  };
  // With a deadline of 60 s the limit of 5 s comes first, hence the window from 4.5 to 7 s. The
  // other two must end near 500 ms and 300 ms, far below that limit, and a stop gives a different
  // error from a deadline.
  const Case cases[] = {
      {"own limit", 60s, std::nullopt, 4500ms, 7s, "context deadline exceeded"},
      {"caller's deadline", 500ms, std::nullopt, 400ms, 2500ms, "context deadline exceeded"},
      {"caller stops", 60s, 300ms, 200ms, 2500ms, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::fakes::FakeCollector collector(protos_);
    collector.Stall(true);
    // Every round installs a new provider and tracer, so Tracer() below belongs to this round's
    // collector.
    InitResult got = Init({.Enabled = true, .Endpoint = collector.endpoint(), .ServiceName = "x"});
    ASSERT_TRUE(got.status);
    Tracer()->Start("held", platform::otel::SpanKind::kServer, nullptr).span->End();
    std::stop_source stop;
    std::thread stopper;
    if (c.stop_after) {
      // The stop comes from another thread because the shutdown call blocks this one. The duration
      // is copied into the closure, while the stop source is used by reference and outlives the
      // thread.
      stopper = std::thread([&, after = *c.stop_after] {
        std::this_thread::sleep_for(after);
        stop.request_stop();
      });
    }
    // Taken after the stopper thread has started, so a stop at 300 ms may measure slightly less;
    // the lower bound of 200 ms leaves room for that.
    const auto start = Clock::now();
    Status done = got.shutdown(start + c.deadline, stop.get_token());
    const auto took = Clock::now() - start;
    // Joined before the assertion below, which returns on failure: destroying a thread that is
    // still joinable would end the whole program.
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    // Shows that the flush failed for want of an answer, not because the span was never sent.
    EXPECT_EQ(collector.WaitForSpans(0, 0ms).size(), 1u) << "the span reached the collector";
  }
}

}  // namespace
}  // namespace pontrel::internal::tracing
