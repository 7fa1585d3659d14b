#pragma once
// The analysis of a proxied exchange, after the client has been served:
// the vendor adapter reads the usage, a proxy log and a priced chat record
// go to the analytics facade (whose handler merges them and charges the
// budget), and streamed answers feed the time-per-output-token metric.
// Runs on the blocking pool (the price lookup reads the database); never
// on the request path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "models/records.h"
#include "platform/http/request.h"
#include "platform/time/time.h"
#include "proxy/core/stream_timing.h"
#include "responses/responses.h"

namespace pontrel::services {
class ServiceInterface;
}

namespace pontrel::proxy::stages {

// What an analysis needs of the request once the handler has returned: a
// copy of its method, path, query and context, the model the request asked
// for and, for a stream, its timing. The vendors' analyses read the path
// (and the context, the failover marker); the headers stay behind, the
// client's credentials among them, and so does the body.
struct RequestSnapshot {
  platform::http::Request request;
  analytics::RecordContext record_context;
  std::string model_name;
  std::shared_ptr<const core::StreamTiming> timing;
};
// Bodies in proxy logs are cut to this many bytes.
inline constexpr size_t kMaxLoggedBodyBytes = 65535;

// The request body as the proxy log will store it: its first
// kMaxLoggedBodyBytes bytes, or nothing when the LLM's bodies are not
// logged. What a route keeps of the client's body for its record.
std::string RecordedRequestBody(std::string_view body, const models::LLM& llm);

void AnalyzeResponse(services::ServiceInterface& service, const models::LLM& llm,
                     const models::App& app, int status, std::string_view body,
                     const RequestSnapshot& request, std::string_view request_body);

void AnalyzeStreamingResponse(services::ServiceInterface& service, const models::LLM& llm,
                              const models::App& app, int status, std::string_view body,
                              std::string_view request_body, const RequestSnapshot& request,
                              const std::vector<std::string>& chunks,
                              platform::time::Time timestamp, std::string_view content_encoding);

// An answer as a relay kept it (proxy/stages/usage_scan.h).
struct KeptAnswer {
  // The whole answer, or the digest the vendor's analysis reads.
  std::string analysed;
  // Set when `analysed` is a digest: the answer's first bytes, what the
  // proxy log stores (empty when the LLM's bodies are not logged).
  std::optional<std::string> recorded;
  // Streams: the relayed pieces (the last few of a digest).
  std::vector<std::string> chunks;
  // Streams: the choices and tool calls in events the digest left out.
  int64_t more_choices = 0;
  int64_t more_tool_calls = 0;
};

// AnalyzeResponse and AnalyzeStreamingResponse of a kept answer: the
// vendor's analysis reads `analysed` (decoded by `content_encoding`, as
// there) and the proxy log stores `recorded` when it is set. The counts
// of the left-out events are added to the analysis's own.
void AnalyzeKeptResponse(services::ServiceInterface& service, const models::LLM& llm,
                         const models::App& app, int status, const KeptAnswer& answer,
                         std::string_view content_encoding, const RequestSnapshot& request,
                         std::string_view request_body);
void AnalyzeKeptStreamingResponse(services::ServiceInterface& service, const models::LLM& llm,
                                  const models::App& app, int status, const KeptAnswer& answer,
                                  std::string_view request_body, const RequestSnapshot& request,
                                  platform::time::Time timestamp,
                                  std::string_view content_encoding);

// A call the gateway made to the vendor itself (the legacy completion
// route): a proxy log of the exchange, then the priced chat record.
void AnalyzeDirectCompletion(services::ServiceInterface& service, const models::LLM& llm,
                             const models::App& app, int status, std::string_view request_body,
                             std::string_view response_body, const responses::TokenResponse& usage,
                             const RequestSnapshot& request);

// Prices the usage and records the chat record (and, for a stream, the
// time per output token).
void AnalyzeCompletionResponse(services::ServiceInterface& service, const models::LLM& llm,
                               const models::App& app, const responses::TokenResponse& usage,
                               const RequestSnapshot& request, platform::time::Time timestamp);

}  // namespace pontrel::proxy::stages
