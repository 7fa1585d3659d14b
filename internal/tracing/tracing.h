#pragma once
// The gateway's tracing: the process-wide set-up (Init, from the server's
// construction), the trace headers of incoming and outgoing requests, and
// the tracer the proxy starts its spans under.
//
// Until Init installs the propagators, ExtractIncoming reads nothing and
// InjectOutgoing writes nothing. With tracing disabled the propagators are
// still installed and Tracer() is null: spans are not recorded, but a
// caller's trace context is passed on. Init runs once, before requests;
// afterwards everything here is read-only and safe from any thread.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/tracing/request_trace.h"
#include "platform/base/error.h"
#include "platform/http/headers.h"

namespace pontrel::platform::otel {
class Tracer;
}

namespace pontrel::internal::tracing {

struct Config {
  bool Enabled = false;        // ENABLE_TRACING
  std::string Endpoint;        // TRACING_ENDPOINT: "host:port" or a URL
  std::string ServiceName;     // "service.name" of the resource
  std::string ServiceVersion;  // "service.version", left out when empty
};

// Flushes the spans still queued and stops the exporter, by `deadline` or
// within 5 seconds, whichever is sooner, or until `stop` is requested.
// Returns the flush's error ("context deadline exceeded", "context
// canceled"); the one Init returns after an error, or with tracing off,
// does nothing and returns no error.
using Shutdown = std::function<Status(std::chrono::steady_clock::time_point deadline,
                                      std::stop_token stop)>;

struct InitResult {
  Shutdown shutdown;  // never empty
  Status status;      // the set-up's error; tracing is then off
};

// Installs the W3C trace-context and baggage propagators (always), then,
// when enabled, the exporter to the endpoint and the tracer provider with
// the resource (ours merged over the environment's) and the sampler of
// OTEL_TRACES_SAMPLER. Errors: "tracing is enabled but no endpoint is
// configured", ParseEndpoint's, "creating OTLP trace exporter: ...".
InitResult Init(const Config& config);

struct Endpoint {
  std::string endpoint;  // host, with ":port" when one is given
  bool insecure = false;
};
// A bare "host:port" as it is, plain text; a URL's host and port, plain
// text unless the scheme is "https"; path, query and user information
// dropped. Errors: "invalid tracing endpoint %q: ..." for a URL that does
// not parse, "tracing endpoint %q has no host".
Result<Endpoint> ParseEndpoint(std::string_view raw);

// The trace context and baggage of "traceparent", "tracestate" and
// "baggage"; an invalid traceparent (or baggage) is ignored.
TraceContext ExtractIncoming(const platform::http::Headers& headers);

// Writes `context` into `headers`: "traceparent" (replacing any) when the
// span context is valid, with "tracestate" when its state is not empty;
// "baggage" when there is baggage. An invalid context leaves the trace
// headers as they are.
void InjectOutgoing(const TraceContext& context, platform::http::Headers& headers);

// The tracer "loomdesk/proxy", or null when no tracer provider is
// installed (tracing off): spans then record nothing.
const platform::otel::Tracer* Tracer();

}  // namespace pontrel::internal::tracing
