#pragma once
// Sampler: decides whether a new span is recorded and exported. The
// decision travels with the span's context (the sampled flag), so a
// parent-based sampler keeps one decision for a whole trace across
// processes. Thread-safe, immutable after construction.

#include <memory>
#include <string>
#include <string_view>

#include "platform/otel/span_context.h"

namespace pontrel::platform::otel {

class Sampler {
 public:
  virtual ~Sampler() = default;
  // `parent` is null for a root span.
  virtual bool ShouldSample(const SpanContext* parent, const TraceId& trace_id) const = 0;
  virtual std::string Description() const = 0;
};

std::unique_ptr<Sampler> NewAlwaysOnSampler();
std::unique_ptr<Sampler> NewAlwaysOffSampler();
// Samples the share `ratio` (clamped to 0..1) of traces, decided by the
// trace ID alone, so every process that uses the same ratio agrees.
std::unique_ptr<Sampler> NewTraceIdRatioSampler(double ratio);
// Follows a parent's decision (sampled parent: sampled; else dropped) and
// asks `root` for root spans.
std::unique_ptr<Sampler> NewParentBasedSampler(std::unique_ptr<Sampler> root);

// The sampler OTEL_TRACES_SAMPLER and OTEL_TRACES_SAMPLER_ARG name:
// "always_on", "always_off", "traceidratio", "parentbased_always_on" (also
// the default when `name` is empty), "parentbased_always_off",
// "parentbased_traceidratio"; the ratio from `arg` (1 when empty). An
// unknown name or a ratio that does not read as a number in 0..1 gives the
// default (or ratio 1) and a text for the warning in `problem`.
std::unique_ptr<Sampler> SamplerFromSettings(std::string_view name, std::string_view arg,
                                             std::string& problem);

}  // namespace pontrel::platform::otel
