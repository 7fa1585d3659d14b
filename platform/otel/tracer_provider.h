#pragma once
// TracerProvider: the process's span factory, with its resource, sampler
// and processor; Tracer: a named handle of it under which spans start.
//
// Thread-safe: any number of threads start spans at once; each Span has
// one owner. Spans started after Shutdown are not recorded (they carry a
// context but go nowhere).

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/otel/sampler.h"
#include "platform/otel/span.h"

namespace pontrel::platform::otel {

struct TracerProviderOptions {
  // Attributes of every span's process.
  Resource resource;
  // Null: follow the parent, sample every root span.
  std::unique_ptr<Sampler> sampler;
  // Receives the sampled spans; null records nothing.
  std::shared_ptr<SpanProcessor> processor;
};

// What a tracer hands out for a new span: its context (always, so that it
// can be passed on), and the recording span when the sampler kept it.
struct StartedSpan {
  SpanContext context;
  std::unique_ptr<Span> span;  // null when not sampled
};

class TracerProvider;

class Tracer {
 public:
  // A child of `parent` when it is valid (same trace, the parent's trace
  // state), else the root of a new trace. The new span gets a fresh span
  // ID whether sampled or not, so the context passed on names it.
  StartedSpan Start(std::string_view name, SpanKind kind, const SpanContext* parent) const;
  const InstrumentationScope& scope() const { return *scope_; }

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<const TracerProvider> provider,
         std::shared_ptr<const InstrumentationScope> scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  std::shared_ptr<const TracerProvider> provider_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  static std::shared_ptr<TracerProvider> New(TracerProviderOptions options);

  Tracer GetTracer(std::string_view name, std::string_view version = {}) const;

  // Stops recording, exports what is queued and stops the exporter, by
  // `deadline` or until `stop` is requested, whichever comes first. Errors:
  // the processor's ("context deadline exceeded", "context canceled").
  // Only the first call does the work; later ones return no error.
  Status Shutdown(Deadline deadline, std::stop_token stop = {});

  const Resource& resource() const { return *resource_; }

 private:
  friend class Tracer;
  explicit TracerProvider(TracerProviderOptions options);
  std::shared_ptr<const Resource> resource_;
  std::unique_ptr<Sampler> sampler_;
  std::shared_ptr<SpanProcessor> processor_;
  std::atomic<bool> shut_down_{false};
};

// Random, non-zero IDs (a per-thread generator seeded from the system).
TraceId NewTraceId();
SpanId NewSpanId();

}  // namespace pontrel::platform::otel
