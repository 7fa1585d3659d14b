/*
 * Sends spans through the real gRPC exporter to a fake collector and checks what arrives, what an
 * absent collector does, and that Shutdown cuts a stalled call. The first test goes the whole way
 * from tracer through batch processor to exporter, while the other two call Export directly. All
 * share a fixture that finds the protocol definitions the fake needs and skips the test, giving
 * the reason, when there are none.
 */
#include "platform/otel/otlp_grpc_exporter.h"

#include <gtest/gtest.h>

#include "platform/otel/batch_span_processor.h"
#include "platform/otel/tracer_provider.h"
#include "tests/fakes/otlp/fake_collector.h"

namespace pontrel::platform::otel {
namespace {

using namespace std::chrono_literals;
using tests::fakes::FakeCollector;
using tests::fakes::ReceivedSpan;

class OtlpExport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    protos_ = tests::fakes::PublishedOtlpProtos(&why);
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on protos_
    // being set.
    if (protos_.empty()) GTEST_SKIP() << why;
  }
  std::string protos_;
};

// Every field the exporter writes, read back with the published
// definition: a wrong field number or type shows as a decode error or a
// wrong value.
TEST_F(OtlpExport, CollectorReadsEveryFieldWithThePublishedDefinition) {
  FakeCollector collector(protos_);
  ASSERT_TRUE(collector.ok()) << testing::PrintToString(collector.decode_errors());
  Result<std::unique_ptr<SpanExporter>> exporter =
      NewOtlpGrpcExporter({.endpoint = collector.endpoint(), .insecure = true});
  ASSERT_TRUE(exporter);
  Resource resource;
  // One attribute for each branch of SetValue. The negative count would read back wrong if the
  // integer field had a zigzag type, and 0.5 is exact in binary, so it can be compared with ==.
  resource.attributes = {{"service.name", std::string("norq-pontrel")},
                         {"flag", true},
                         {"count", int64_t{-7}},
                         {"ratio", 0.5}};
  auto provider = TracerProvider::New(
      {.resource = resource, .processor = NewBatchSpanProcessor(std::move(*exporter))});
  // The parent and its trace state come from headers, so the test can compare the received IDs
  // with known hex text.
  std::optional<SpanContext> parent = ParseTraceparent(
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "congo=t61rcWkgMzE");
  StartedSpan a = provider->GetTracer("loomdesk/proxy").Start("chat gpt-4o", SpanKind::kServer, &*parent);
  a.span->SetAttribute("gen_ai.request.model", std::string("gpt-4o"));
  a.span->SetAttribute("http.response.status_code", int64_t{429});
  a.span->SetStatus(StatusCode::kError, "Too Many Requests");
  a.span->End();
  StartedSpan b = provider->GetTracer("other").Start("root", SpanKind::kClient, nullptr);
  b.span->End();
  // Flushes both spans, which are too few to fill a batch of the default size.
  ASSERT_TRUE(provider->Shutdown(std::chrono::steady_clock::now() + 10s));

  std::vector<ReceivedSpan> got = collector.WaitForSpans(2, 10s);
  EXPECT_TRUE(collector.decode_errors().empty()) << testing::PrintToString(collector.decode_errors());
  ASSERT_EQ(got.size(), 2u);
  // The spans are told apart by scope, so the test does not depend on the order in which they
  // arrive.
  const ReceivedSpan& chat = got[0].scope == "loomdesk/proxy" ? got[0] : got[1];
  const ReceivedSpan& other = got[0].scope == "loomdesk/proxy" ? got[1] : got[0];
  EXPECT_EQ(chat.name, "chat gpt-4o");
  EXPECT_EQ(chat.kind, 2);  // SPAN_KIND_SERVER
  EXPECT_EQ(chat.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(chat.parent_span_id, "00f067aa0ba902b7");
  // The span ID is made at Start, so the expected hex comes from the 8 bytes of the returned
  // context.
  EXPECT_EQ(chat.span_id, HexOf(a.context.span_id.data(), 8));
  EXPECT_EQ(chat.trace_state, "congo=t61rcWkgMzE");
  EXPECT_EQ(std::get<std::string>(chat.attributes.at("gen_ai.request.model")), "gpt-4o");
  EXPECT_EQ(std::get<int64_t>(chat.attributes.at("http.response.status_code")), 429);
  // No status was set on this span, and an absent status reads as 0.
  EXPECT_EQ(chat.status_code, 2);
  EXPECT_EQ(chat.status_message, "Too Many Requests");
  EXPECT_GT(chat.start_unix_nano, 0u);
  EXPECT_GE(chat.end_unix_nano, chat.start_unix_nano);
  EXPECT_EQ(std::get<std::string>(chat.resource.at("service.name")), "norq-pontrel");
  EXPECT_EQ(std::get<bool>(chat.resource.at("flag")), true);
  EXPECT_EQ(std::get<int64_t>(chat.resource.at("count")), -7);
  EXPECT_EQ(std::get<double>(chat.resource.at("ratio")), 0.5);
  EXPECT_EQ(other.kind, 3);  // SPAN_KIND_CLIENT
  // The root has no parent, so the field must arrive empty and not as 16 zeros.
  EXPECT_EQ(other.parent_span_id, "");
  EXPECT_EQ(other.status_code, 0);
}

TEST_F(OtlpExport, UnreachableCollectorFailsTheExportNotTheExporter) {
  // The port is taken from a fake that is destroyed at the end of the block, which leaves an
  // address where no collector is expected to answer.
  int port = 0;
  {
    FakeCollector gone(protos_);
    port = std::stoi(gone.endpoint().substr(gone.endpoint().rfind(':') + 1));
  }
  Result<std::unique_ptr<SpanExporter>> exporter =
      NewOtlpGrpcExporter({.endpoint = "127.0.0.1:" + std::to_string(port), .insecure = true});
  // Creation succeeds because the channel does not connect until the first call.
  ASSERT_TRUE(exporter);
  SpanData d;
  d.name = "lost";
  // The result is checked directly, without a processor that would swallow the failure. The 5 s
  // deadline bounds the call if the connection does not fail at once.
  Status sent = (*exporter)->Export(std::span<const SpanData>(&d, 1),
                                    std::chrono::steady_clock::now() + 5s);
  EXPECT_FALSE(sent);
}

// The stopper waits until the collector has seen a call, so Shutdown meets an export in flight and
// not one that has yet to start.
TEST_F(OtlpExport, ShutdownEndsAStalledExport) {
  FakeCollector collector(protos_);
  ASSERT_TRUE(collector.ok());
  collector.Stall(true);
  Result<std::unique_ptr<SpanExporter>> exporter =
      NewOtlpGrpcExporter({.endpoint = collector.endpoint(), .insecure = true});
  ASSERT_TRUE(exporter);
  SpanData d;
  d.name = "held";
  std::thread stopper([&] {
    while (collector.calls() == 0) std::this_thread::sleep_for(10ms);
    (*exporter)->Shutdown();
  });
  const auto start = std::chrono::steady_clock::now();
  Status sent = (*exporter)->Export(std::span<const SpanData>(&d, 1), start + 30s);
  stopper.join();
  EXPECT_FALSE(sent);
  // The call's own deadline is 30 s, so an end within 5 s shows that the cancel cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace pontrel::platform::otel
