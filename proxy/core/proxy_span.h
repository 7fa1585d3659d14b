#pragma once
// The proxy's request span: "chat <model>", of kind server, under the
// tracer "loomdesk/proxy", child of the caller's trace context when the
// request carries one. Its context is what the upstream requests pass on.
//
// With tracing off nothing is recorded and nothing is allocated; the
// caller's trace headers (when sent) are read so that they are passed on.

#include <string>
#include <string_view>

#include "models/records.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "proxy/core/request_context.h"

namespace pontrel::proxy::core {

// The model the span names: the model check's finding, else the LLM's
// default model, else its name.
std::string_view RequestModelName(const RequestContext& rc, const models::LLM& llm);

// The provider name the span reports for a vendor: "bedrock" is
// "aws.bedrock", "google_ai" "gcp.gemini", "vertex" "gcp.vertex_ai", any
// other vendor its own name.
std::string_view ProviderName(std::string_view vendor);

// Starts the request's span "chat <model>" for the LLM (once per request;
// a second call does nothing). `status`, when given, is read at the end as
// the status to record (it must live as long as `rc`); otherwise the
// status the client was answered with counts.
void StartProxySpan(RequestContext& rc, const platform::http::Request& r, const models::LLM& llm,
                    std::string_view model, const int* status = nullptr);

// Ends the request's span, when one was started: a status of 400 or more
// marks it as an error with the status's reason phrase and sets
// "http.response.status_code". `answered` is the status the client got.
void EndProxySpan(RequestContext& rc, int answered);

// Writes the request span's trace context into an upstream request's
// headers (replacing the caller's "traceparent"); nothing when the request
// has no valid trace context.
void InjectTraceHeaders(const RequestContext& rc, platform::http::Headers& headers);

}  // namespace pontrel::proxy::core
