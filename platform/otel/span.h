#pragma once
// Spans: what one recorded operation of this process holds (SpanData), the
// recording span a tracer hands out (Span), and the two interfaces that
// carry ended spans out of the process (SpanProcessor, SpanExporter).
//
// A Span has one owner and is not thread-safe; it may be ended on another
// thread than the one that started it. Ending hands its data to the
// provider's processor, which only enqueues; a span that is never ended is
// never exported.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/otel/span_context.h"

namespace pontrel::platform::otel {

// The values are the wire protocol's.
enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<std::string, bool, int64_t, double>;
struct Attribute {
  std::string key;
  AttributeValue value;
};

// Attributes describing the process (service name, version, ...).
struct Resource {
  std::vector<Attribute> attributes;
};
// The library that recorded a span (the tracer's name and version).
struct InstrumentationScope {
  std::string name;
  std::string version;
};

using Deadline = std::chrono::steady_clock::time_point;

struct SpanData {
  SpanContext context;  // the span's own
  SpanId parent_span_id{};  // all zero for a root span
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;  // only with kError
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const InstrumentationScope> scope;
};

// Sends batches of ended spans somewhere (a collector). Called from one
// thread at a time.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends `spans`, giving up at `deadline`. The spans are dropped either
  // way; the error says why they did not arrive.
  virtual Status Export(std::span<const SpanData> spans, Deadline deadline) = 0;
  // Ends an export in progress and refuses later ones. Thread-safe; may be
  // called while Export runs on another thread.
  virtual void Shutdown() = 0;
};

// Receives every sampled span when it ends. Thread-safe.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Takes an ended span; must not block.
  virtual void OnEnd(SpanData&& span) = 0;
  // Exports what is queued and stops; later spans are dropped. Returns
  // "context deadline exceeded" when `deadline` passes first, "context
  // canceled" when Cancel() came first.
  virtual Status Shutdown(Deadline deadline) = 0;
  // Makes a Shutdown in progress return at once (its caller gave up).
  virtual void Cancel() = 0;
};

// A sampled span being recorded. End() sends it to the processor once;
// later calls do nothing.
class Span {
 public:
  Span(SpanData data, std::shared_ptr<SpanProcessor> processor);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& context() const { return data_.context; }
  // Replaces an attribute of the same key.
  void SetAttribute(std::string_view key, AttributeValue value);
  // kError keeps its description; kOk is final; kUnset changes nothing.
  void SetStatus(StatusCode code, std::string_view description = {});
  void End();
  bool ended() const { return ended_; }
  // What the span holds so far (for tests and the caller's own checks).
  const SpanData& data() const { return data_; }

 private:
  SpanData data_;
  std::shared_ptr<SpanProcessor> processor_;
  bool ended_ = false;
};

// Nanoseconds since the Unix epoch, now.
uint64_t UnixNanoNow();

}  // namespace pontrel::platform::otel
