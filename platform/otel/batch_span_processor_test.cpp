/*
 * Runs the batch processor against an in-memory exporter and checks batching, dropping, shutdown
 * and the tracer's sampling choices. RecordingExporter keeps its records in a Shared block that
 * the test also holds, because the processor takes ownership of the exporter itself. Tests read
 * that block under its mutex, and wait on its condition variable or call Shutdown first so that
 * the worker has delivered. Setting hang turns the exporter into one that never succeeds, which
 * drives the shutdown paths.
 */
#include "platform/otel/batch_span_processor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/otel/tracer_provider.h"

namespace pontrel::platform::otel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records the batches it is given; can be told to hang until shut down.
class RecordingExporter final : public SpanExporter {
 public:
  // mu guards the other fields once a processor runs, since its worker writes them while the test
  // reads. batches holds the size of each export and names the spans in the order they came.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<size_t> batches;
    std::vector<std::string> names;
    bool hang = false;
    bool shut_down = false;
  };
  explicit RecordingExporter(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Status Export(std::span<const SpanData> spans, Deadline deadline) override {
    std::unique_lock lock(s_->mu);
    if (s_->hang) {
      // Waits on the deadline it was given, so a hung export lasts as long as the processor allows
      // or until Shutdown wakes it. It fails either way and records nothing.
      s_->cv.wait_until(lock, deadline, [&] { return s_->shut_down; });
      return Fail("export gave up");
    }
    s_->batches.push_back(spans.size());
    for (const SpanData& d : spans) s_->names.push_back(d.name);
    s_->cv.notify_all();
    return {};
  }
  void Shutdown() override {
    std::lock_guard lock(s_->mu);
    s_->shut_down = true;
    // Wakes a hung Export as well as a waiting test, since both use the same condition variable.
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

SpanData Named(std::string name) {
  SpanData d;
  d.name = std::move(name);
  return d;
}

// 25 spans in batches of 10 give 10, 10 and 5. The first two leave because the batch is full, the
// last because 300 ms pass with no further span.
TEST(BatchSpanProcessor, SendsFullBatchesAtOnceAndTheRestOnTheTimer) {
  auto shared = std::make_shared<RecordingExporter::Shared>();
  auto processor = NewBatchSpanProcessor(std::make_unique<RecordingExporter>(shared),
                                         {.max_queue_size = 100,
                                          .max_export_batch_size = 10,
                                          .schedule_delay = std::chrono::milliseconds(300)});
  const auto start = Clock::now();
  for (int i = 0; i < 25; ++i) processor->OnEnd(Named("s" + std::to_string(i)));
  {
    std::unique_lock lock(shared->mu);
    // Two full batches go before the timer; the last five wait for it.
    ASSERT_TRUE(shared->cv.wait_for(lock, 5s, [&] { return shared->batches.size() >= 2; }));
    // The limit sits 50 ms under the 300 ms delay, so batches that had waited for the timer would
    // miss it.
    EXPECT_LT(Clock::now() - start, 250ms);
    ASSERT_TRUE(shared->cv.wait_for(lock, 5s, [&] { return shared->batches.size() >= 3; }));
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_EQ(shared->batches, (std::vector<size_t>{10, 10, 5}));
    ASSERT_EQ(shared->names.size(), 25u);
    // Names are compared in order: one queue and one worker keep the spans in the order they
    // ended.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(shared->names[i], "s" + std::to_string(i));
  }
  EXPECT_TRUE(processor->Shutdown(Clock::now() + 5s));
}

// The one-hour delay rules out the timer, so a span leaves only in a full batch of 8 or through
// the drain at shutdown.
TEST(BatchSpanProcessor, DropsWhatAFullQueueCannotHoldAndFlushesTheRestAtShutdown) {
  auto shared = std::make_shared<RecordingExporter::Shared>();
  auto processor = NewBatchSpanProcessor(std::make_unique<RecordingExporter>(shared),
                                         {.max_queue_size = 8,
                                          .max_export_batch_size = 8,
                                          .schedule_delay = std::chrono::hours(1)});
  {
    // The thread cannot take a batch while the exporter holds the lock.
    std::lock_guard hold(shared->mu);
    for (int i = 0; i < 20; ++i) processor->OnEnd(Named("s"));
  }
  // At most 8 spans are in the worker's hands, stuck in Export, and 8 more in the queue, so at
  // least 20 - 16 = 4 are dropped. If the worker never wakes during the loop it is 20 - 8 = 12,
  // hence a lower bound and not an exact count.
  EXPECT_GE(DroppedSpans(*processor), 4u);
  ASSERT_TRUE(processor->Shutdown(Clock::now() + 5s));
  std::lock_guard lock(shared->mu);
  size_t exported = 0;
  for (size_t n : shared->batches) exported += n;
  // Holds however the threads interleave: each of the 20 spans was either exported or counted as
  // dropped.
  EXPECT_EQ(exported + DroppedSpans(*processor), 20u);
  // After shutdown spans go nowhere.
  processor->OnEnd(Named("late"));
  // OnEnd turns the span away before it reaches the exporter, so calling it with shared->mu held
  // cannot block.
  EXPECT_EQ(std::count(shared->names.begin(), shared->names.end(), "late"), 0);
}

// The exporter hangs in both cases, so the queue cannot drain with success. What differs is what
// ends the wait first, the 300 ms deadline or a stop request after 200 ms.
TEST(BatchSpanProcessor, ShutdownKeepsItsDeadlineAndEndsOnCancel) {
  struct Case {
    std::string_view name;
    bool cancel;
    std::string_view want;
  };
  const Case cases[] = {{"deadline", false, "context deadline exceeded"},
                        {"cancel", true, "context canceled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<RecordingExporter::Shared>();
    shared->hang = true;
    auto provider = TracerProvider::New(
        {.processor = NewBatchSpanProcessor(std::make_unique<RecordingExporter>(shared))});
    StartedSpan s = provider->GetTracer("t").Start("op", SpanKind::kServer, nullptr);
    ASSERT_TRUE(s.span);
    s.span->End();
    std::stop_source stop;
    std::thread canceller;
    if (c.cancel) {
      // The request comes from a second thread because Shutdown blocks this one.
      canceller = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
    }
    const auto start = Clock::now();
    // The cancel case gets 10 s, so finishing within the 2 s checked below can only come from the
    // stop request and not from the deadline.
    Status done = provider->Shutdown(start + (c.cancel ? 10s : 300ms), stop.get_token());
    const auto took = Clock::now() - start;
    // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
    // joinable thread terminates the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.want);
    EXPECT_LT(took, 2s);
    // A second call has nothing left to do.
    EXPECT_TRUE(provider->Shutdown(Clock::now() + 1s));
  }
}

// Covers three starts: under a sampled parent (flags 01), under an unsampled one (flags 00), and
// with no parent. The first and last record a span; the middle one yields only a context.
TEST(Tracer, ChildrenKeepTheTraceAndTheParentsDecision) {
  auto shared = std::make_shared<RecordingExporter::Shared>();
  auto provider = TracerProvider::New(
      {.processor = NewBatchSpanProcessor(std::make_unique<RecordingExporter>(shared))});
  const Tracer tracer = provider->GetTracer("loomdesk/proxy");
  std::optional<SpanContext> parent = ParseTraceparent(
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "congo=t61rcWkgMzE");
  ASSERT_TRUE(parent);
  StartedSpan child = tracer.Start("chat gpt-4o", SpanKind::kServer, &*parent);
  ASSERT_TRUE(child.span);
  // A child shares its parent's trace ID but takes a span ID of its own, and the parent's goes
  // into parent_span_id.
  EXPECT_EQ(child.context.trace_id, parent->trace_id);
  EXPECT_NE(child.context.span_id, parent->span_id);
  EXPECT_EQ(child.context.trace_state, "congo=t61rcWkgMzE");
  EXPECT_EQ(child.span->data().parent_span_id, parent->span_id);
  // The parent was read from a header, whereas this context was made here.
  EXPECT_FALSE(child.context.remote);

  // An unsampled parent: a context of its own to pass on, nothing recorded.
  std::optional<SpanContext> dropped =
      ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  StartedSpan quiet = tracer.Start("chat gpt-4o", SpanKind::kServer, &*dropped);
  EXPECT_FALSE(quiet.span);
  EXPECT_EQ(quiet.context.trace_id, dropped->trace_id);
  EXPECT_NE(quiet.context.span_id, dropped->span_id);
  EXPECT_FALSE(quiet.context.IsSampled());

  StartedSpan root = tracer.Start("chat gpt-4o", SpanKind::kServer, nullptr);
  ASSERT_TRUE(root.span);
  EXPECT_NE(root.context.trace_id, parent->trace_id);
  EXPECT_TRUE(root.context.IsSampled());

  // Status: an error keeps its description, a later unset changes nothing.
  child.span->SetStatus(StatusCode::kError, "Too Many Requests");
  child.span->SetStatus(StatusCode::kUnset);
  EXPECT_EQ(child.span->data().status, StatusCode::kError);
  EXPECT_EQ(child.span->data().status_description, "Too Many Requests");
  child.span->SetAttribute("k", int64_t{1});
  child.span->SetAttribute("k", int64_t{2});
  // Setting a key again replaces its value, so one attribute remains, holding 2.
  ASSERT_EQ(child.span->data().attributes.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(child.span->data().attributes[0].value), 2);
  child.span->End();
  root.span->End();
  EXPECT_TRUE(provider->Shutdown(Clock::now() + 5s));
  std::lock_guard lock(shared->mu);
  // The child and the root; the quiet start had no span to end.
  EXPECT_EQ(shared->names.size(), 2u);
}

}  // namespace
}  // namespace pontrel::platform::otel
