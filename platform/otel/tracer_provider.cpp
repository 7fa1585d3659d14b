/*
 * Creates spans and their random IDs. Tracer::Start settles the trace ID first, because a sampler
 * may decide by it, then writes the decision into the context's flags and builds a recording Span
 * only if there is also a processor to take it. Each tracer shares ownership of the provider, so
 * the provider outlives its tracers.
 */
#include "platform/otel/tracer_provider.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace pontrel::platform::otel {
namespace {

std::mt19937_64& Generator() {
  // One generator per thread, so drawing IDs needs no lock; the seed joins two 32-bit draws.
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }()};
  return generator;
}

template <size_t N>
void Fill(std::array<uint8_t, N>& out) {
  // An all-zero ID counts as invalid, so it is drawn again. A trace ID takes two 8-byte words, a
  // span ID one.
  do {
    for (size_t i = 0; i < N; i += 8) {
      const uint64_t word = Generator()();
      std::memcpy(out.data() + i, &word, std::min<size_t>(8, N - i));
    }
  } while (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace

TraceId NewTraceId() {
  TraceId id;
  Fill(id);
  return id;
}

SpanId NewSpanId() {
  SpanId id;
  Fill(id);
  return id;
}

StartedSpan Tracer::Start(std::string_view name, SpanKind kind, const SpanContext* parent) const {
  const bool child = parent != nullptr && parent->IsValid();
  StartedSpan out;
  out.context.trace_id = child ? parent->trace_id : NewTraceId();
  out.context.span_id = NewSpanId();
  if (child) out.context.trace_state = parent->trace_state;
  const TracerProvider& p = *provider_;
  // After shutdown the sampler is not asked and the flag stays 0, so the context passed on says
  // unsampled.
  const bool sampled = !p.shut_down_.load(std::memory_order_relaxed) &&
                       p.sampler_->ShouldSample(child ? parent : nullptr, out.context.trace_id);
  out.context.flags = sampled ? 0x01 : 0x00;
  if (!sampled || p.processor_ == nullptr) return out;
  SpanData data;
  data.context = out.context;
  if (child) data.parent_span_id = parent->span_id;
  data.name = std::string(name);
  data.kind = kind;
  data.start_unix_nano = UnixNanoNow();
  data.resource = p.resource_;
  data.scope = scope_;
  out.span = std::make_unique<Span>(std::move(data), p.processor_);
  return out;
}

std::shared_ptr<TracerProvider> TracerProvider::New(TracerProviderOptions options) {
  // The private constructor rules out make_shared, and shared_from_this in GetTracer needs a
  // provider owned by a shared_ptr.
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(options)));
}

TracerProvider::TracerProvider(TracerProviderOptions options)
    : resource_(std::make_shared<const Resource>(std::move(options.resource))),
      sampler_(options.sampler ? std::move(options.sampler)
                               : NewParentBasedSampler(NewAlwaysOnSampler())),
      processor_(std::move(options.processor)) {}

Tracer TracerProvider::GetTracer(std::string_view name, std::string_view version) const {
  return Tracer(shared_from_this(), std::make_shared<const InstrumentationScope>(
                                        InstrumentationScope{std::string(name), std::string(version)}));
}

Status TracerProvider::Shutdown(Deadline deadline, std::stop_token stop) {
  if (shut_down_.exchange(true)) return {};
  if (processor_ == nullptr) return {};
  // If a stop was already requested, the callback runs right here, so Cancel() comes before the
  // processor's Shutdown.
  std::stop_callback on_stop(stop, [this] { processor_->Cancel(); });
  return processor_->Shutdown(deadline);
}

}  // namespace pontrel::platform::otel
