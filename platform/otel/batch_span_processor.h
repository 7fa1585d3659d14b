#pragma once
// BatchSpanProcessor: queues ended spans and exports them in batches from
// a thread of its own, so that ending a span on the request path costs a
// lock and a move, never I/O.
//
// A full queue drops the new span (counted in dropped()); a failed export
// drops its batch and reports once per failure kind through `on_error`,
// never to the span's owner.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/otel/span.h"

namespace pontrel::platform::otel {

struct BatchOptions {
  // Spans held at most; more are dropped until the thread catches up.
  size_t max_queue_size = 2048;
  // Spans per export call; a full batch is sent at once.
  size_t max_export_batch_size = 512;
  // How long a span may wait for a batch to fill.
  std::chrono::milliseconds schedule_delay{5000};
  // Time limit of one export call.
  std::chrono::milliseconds export_timeout{30000};
  // Told of export failures (from the processor's thread); may be empty.
  std::function<void(std::string_view)> on_error;
};

std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                                     BatchOptions options = {});

// Spans the processor dropped because its queue was full (for tests and
// the shutdown's log); 0 for another kind of processor.
uint64_t DroppedSpans(const SpanProcessor& processor);

}  // namespace pontrel::platform::otel
