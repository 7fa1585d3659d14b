/*
 * Opens one tracing span per proxied request, closes it with the final status and hands its
 * context to upstream calls. The steps share rc.trace: StartProxySpan fills it, InjectTraceHeaders
 * reads its context, and EndProxySpan finishes and drops the span. Injection has to come after the
 * start, or rc.trace does not yet hold the context to pass on.
 */
#include "proxy/core/proxy_span.h"

#include "internal/tracing/tracing.h"
#include "platform/http/handler.h"
#include "platform/otel/tracer_provider.h"

namespace pontrel::proxy::core {

namespace otel = platform::otel;

std::string_view RequestModelName(const RequestContext& rc, const models::LLM& llm) {
  if (!rc.model_name.empty()) return rc.model_name;
  if (!llm.default_model.empty()) return llm.default_model;
  return llm.name;
}

std::string_view ProviderName(std::string_view vendor) {
  if (vendor == "bedrock") return "aws.bedrock";
  if (vendor == "google_ai") return "gcp.gemini";
  if (vendor == "vertex") return "gcp.vertex_ai";
  return vendor;
}

void StartProxySpan(RequestContext& rc, const platform::http::Request& r, const models::LLM& llm,
                    std::string_view model, const int* status) {
  internal::tracing::RequestSpan& trace = rc.trace;
  if (trace.started) return;
  // Set before the tracer is looked up, so with tracing off a second call does not read the
  // headers again either.
  trace.started = true;
  trace.status = status;
  trace.context = internal::tracing::ExtractIncoming(r.headers);
  const otel::Tracer* tracer = internal::tracing::Tracer();
  // No tracer provider: the span records nothing and carries its parent's
  // context, which is what goes upstream.
  if (tracer == nullptr) return;
  std::string name = "chat ";
  name += model;
  // Points into trace.context, so it is of use only until the new span's context is assigned over
  // that one below.
  const otel::SpanContext* parent =
      trace.context.span.IsValid() ? &trace.context.span : nullptr;
  otel::StartedSpan started = tracer->Start(name, otel::SpanKind::kServer, parent);
  trace.context.span = std::move(started.context);
  trace.span = std::move(started.span);
  if (trace.span) {
    trace.span->SetAttribute("gen_ai.operation.name", std::string("chat"));
    trace.span->SetAttribute("gen_ai.provider.name", std::string(ProviderName(llm.vendor)));
    trace.span->SetAttribute("gen_ai.request.model", std::string(model));
  }
}

void EndProxySpan(RequestContext& rc, int answered) {
  internal::tracing::RequestSpan& trace = rc.trace;
  if (!trace.span) return;
  // The pointer is followed now, not at the start: a client answered with 200 while the pointer
  // holds 502 gives an error span.
  const int status = trace.status != nullptr ? *trace.status : answered;
  if (status >= 400) {
    trace.span->SetStatus(otel::StatusCode::kError, platform::http::StatusText(status));
    trace.span->SetAttribute("http.response.status_code", static_cast<int64_t>(status));
  }
  trace.span->End();
  // Dropping the span makes a second call return at the check above.
  trace.span.reset();
}

void InjectTraceHeaders(const RequestContext& rc, platform::http::Headers& headers) {
  internal::tracing::InjectOutgoing(rc.trace.context, headers);
}

}  // namespace pontrel::proxy::core
