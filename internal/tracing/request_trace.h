#pragma once
// TraceContext: the trace context a request carries through the gateway,
// what the tracing package reads from incoming headers and writes into
// outgoing ones; RequestSpan: a request's span, with the context passed on.
//
// Light on purpose: the proxy's per-request context holds one RequestSpan,
// and with tracing off it stays empty unless the caller sent trace headers.

#include <memory>
#include <string>

#include "platform/otel/span.h"
#include "platform/otel/span_context.h"

namespace pontrel::internal::tracing {

struct TraceContext {
  // Invalid when there is none.
  platform::otel::SpanContext span;
  // The "baggage" header in canonical form; empty when none.
  std::string baggage;
};

struct RequestSpan {
  // The context of the request's span, passed on upstream; with tracing
  // off (or the span not sampled) still the incoming parent's or the
  // unsampled span's, so a caller's trace goes on through the gateway.
  TraceContext context;
  // The recording span; null when tracing is off or the span not sampled.
  std::unique_ptr<platform::otel::Span> span;
  // Whether a span was started for the request (and must be ended).
  bool started = false;
  // The status to record at the end, when the route keeps one; null means
  // the status the client was answered with.
  const int* status = nullptr;
};

}  // namespace pontrel::internal::tracing
