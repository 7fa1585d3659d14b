/*
 * Sets up span export for the process and carries trace headers from incoming to outgoing
 * requests. Init turns the header functions on first, then builds exporter, sampler, processor and
 * provider, and last publishes a tracer through an atomic pointer. Requests read that pointer and
 * the propagator flag without a lock; the mutex guards just the list that keeps tracers alive. A
 * set-up error leaves header passing on and publishes no tracer.
 */
#include "internal/tracing/tracing.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/url/parse.hpp>

#include "logger/logger.h"
#include "platform/otel/baggage.h"
#include "platform/otel/batch_span_processor.h"
#include "platform/otel/otlp_grpc_exporter.h"
#include "platform/otel/resource.h"
#include "platform/otel/sampler.h"
#include "platform/otel/tracer_provider.h"
#include "platform/text/format.h"

namespace pontrel::internal::tracing {
namespace {

namespace otel = platform::otel;
using platform::text::Sprintf;

constexpr std::string_view kTracerName = "loomdesk/proxy";
constexpr auto kShutdownLimit = std::chrono::seconds(5);

// Set by Init, before any request runs; read by every request after.
std::atomic<bool> propagators_installed{false};
// Does not own the tracer: the list in Installed does, which is why entries must not be removed
// from it.
std::atomic<const otel::Tracer*> tracer{nullptr};

// Every installed tracer (and its provider) lives as long as the process:
// a request may still hold one while the server shuts down, or while a
// later Init replaces it.
struct Installed {
  std::mutex mu;
  std::vector<std::unique_ptr<otel::Tracer>> tracers;  // guarded by mu
};
// Allocated once and never freed, so destruction of statics at exit cannot take a tracer from a
// thread still using it.
Installed& InstalledState() {
  static Installed* state = new Installed();
  return *state;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An unset variable reads as an empty one. The view points into the environment, so it must be
// used before the variable changes.
std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

// Lets callers run the shutdown without first asking whether tracing was started.
Status NoopShutdown(std::chrono::steady_clock::time_point, std::stop_token) { return {}; }

// The exporter's failures go to the log, thinned: the first of a run of
// failures, then every hundredth.
void ReportExportError(std::string_view message) {
  static std::atomic<uint64_t> failures{0};
  const uint64_t n = failures.fetch_add(1, std::memory_order_relaxed);
  // n is the count before this failure, so failures 1, 101 and 201 are logged, each with its
  // running number. The count is shared by every provider in the process.
  if (n % 100 == 0) {
    logger::Warn().Str("error", message).Uint("failures", n + 1).Msg("Failed to export spans");
  }
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view raw) {
  const std::string_view trimmed = TrimBlanks(raw);
  // Decided before the URL parser sees the text, because "collector:4317" would read as a URL with
  // the scheme "collector".
  if (trimmed.find("://") == std::string_view::npos) {
    return Endpoint{.endpoint = std::string(trimmed), .insecure = true};
  }
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) {
    const Error cause("parse \"" + std::string(trimmed) + "\": " + parsed.error().message(),
                      ErrorKind::kInvalidArgument);
    return Fail(Error(Sprintf("invalid tracing endpoint %q: %w", trimmed, cause),
                      ErrorKind::kInvalidArgument));
  }
  if (parsed->host().empty()) {
    return Fail(Error(Sprintf("tracing endpoint %q has no host", trimmed),
                      ErrorKind::kInvalidArgument));
  }
  // Schemes are case-insensitive: "HTTPS://" asks for TLS as "https://" does.
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Endpoint{.endpoint = std::string(parsed->encoded_host_and_port()),
                  .insecure = scheme != "https"};
}

InitResult Init(const Config& config) {
  // Comes before every early return, so the caller's trace headers are passed on even when tracing
  // is off or its set-up fails.
  propagators_installed.store(true, std::memory_order_release);
  InitResult out{.shutdown = &NoopShutdown, .status = {}};
  if (!config.Enabled) return out;
  // ParseEndpoint would accept blank text as a bare endpoint with an empty name, so it has to be
  // caught here.
  if (TrimBlanks(config.Endpoint).empty()) {
    out.status = Fail("tracing is enabled but no endpoint is configured");
    return out;
  }
  Result<Endpoint> endpoint = ParseEndpoint(config.Endpoint);
  if (!endpoint) {
    out.status = std::unexpected(endpoint.error());
    return out;
  }
  Result<std::unique_ptr<otel::SpanExporter>> exporter = otel::NewOtlpGrpcExporter(
      {.endpoint = endpoint->endpoint, .insecure = endpoint->insecure});
  if (!exporter) {
    out.status = std::unexpected(Wrap("creating OTLP trace exporter", exporter.error()));
    return out;
  }

  std::string problem;
  otel::Resource ours;
  ours.attributes.push_back({"service.name", config.ServiceName});
  // Left out when empty, so that a version from the environment is not overwritten by a blank.
  if (!config.ServiceVersion.empty()) {
    ours.attributes.push_back({"service.version", config.ServiceVersion});
  }
  const otel::Resource from_env = otel::ResourceFromSettings(
      Env("OTEL_RESOURCE_ATTRIBUTES"), Env("OTEL_SERVICE_NAME"), problem);
  if (!problem.empty()) logger::Warn().Str("error", problem).Msg("Ignoring resource attributes");
  std::unique_ptr<otel::Sampler> sampler = otel::SamplerFromSettings(
      Env("OTEL_TRACES_SAMPLER"), Env("OTEL_TRACES_SAMPLER_ARG"), problem);
  if (!problem.empty()) logger::Warn().Str("error", problem).Msg("Ignoring sampler settings");

  std::shared_ptr<otel::SpanProcessor> processor =
      otel::NewBatchSpanProcessor(std::move(*exporter), {.on_error = &ReportExportError});
  // The second resource wins on equal keys: service.version=0 in the environment and "1.2.3" in
  // the config give "1.2.3", while keys found just in the environment stay.
  std::shared_ptr<otel::TracerProvider> provider = otel::TracerProvider::New(
      {.resource = otel::MergeResources(from_env, ours),
       .sampler = std::move(sampler),
       .processor = std::move(processor)});
  auto installed_tracer = std::make_unique<otel::Tracer>(provider->GetTracer(kTracerName));
  // The release store pairs with the acquire load in Tracer(), so a thread that sees the pointer
  // sees a finished tracer. Moving the unique_ptr into the list below does not move the tracer, so
  // the pointer stays good.
  tracer.store(installed_tracer.get(), std::memory_order_release);
  {
    Installed& installed = InstalledState();
    std::lock_guard lock(installed.mu);
    installed.tracers.push_back(std::move(installed_tracer));
  }

  // The closure shares ownership of the provider, which keeps it alive for the flush after Init
  // has returned.
  out.shutdown = [provider](std::chrono::steady_clock::time_point deadline,
                            std::stop_token stop) -> Status {
    // Counted from the shutdown call, not from Init: a deadline 60 s away is cut to 5 s, one 500
    // ms away is kept.
    const auto limit = std::chrono::steady_clock::now() + kShutdownLimit;
    return provider->Shutdown(std::min(deadline, limit), std::move(stop));
  };
  return out;
}

TraceContext ExtractIncoming(const platform::http::Headers& headers) {
  TraceContext out;
  if (!propagators_installed.load(std::memory_order_acquire)) return out;
  // The tracestate counts only beside a valid traceparent. Baggage is read on its own below, so it
  // survives a missing or invalid traceparent.
  if (const std::string_view parent = headers.Get("traceparent"); !parent.empty()) {
    if (std::optional<otel::SpanContext> span =
            otel::ParseTraceparent(parent, headers.Get("tracestate"))) {
      out.span = std::move(*span);
    }
  }
  if (const std::string_view baggage = headers.Get("baggage"); !baggage.empty()) {
    if (std::optional<std::string> normal = otel::NormalizeBaggage(baggage)) {
      out.baggage = std::move(*normal);
    }
  }
  return out;
}

void InjectOutgoing(const TraceContext& context, platform::http::Headers& headers) {
  if (!propagators_installed.load(std::memory_order_acquire)) return;
  if (context.span.IsValid()) {
    headers.Set("traceparent", otel::FormatTraceparent(context.span));
    // With an empty state, a tracestate already in the headers is left there.
    if (!context.span.trace_state.empty()) headers.Set("tracestate", context.span.trace_state);
  }
  if (!context.baggage.empty()) headers.Set("baggage", context.baggage);
}

const platform::otel::Tracer* Tracer() { return tracer.load(std::memory_order_acquire); }

}  // namespace pontrel::internal::tracing
