#pragma once
// The filter scripts of an LLM on the pass-through routes: request filters
// (which may block a request or rewrite its body) and response filters
// (which may block an answer but never change it). Both run scripts, so
// both block: call them on the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>

#include "analytics/analytics.h"
#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "proxy/core/request_context.h"
#include "proxy/stages/message_registry.h"

namespace pontrel::services {
class ServiceInterface;
}

namespace pontrel::proxy::stages {

// True when at least one of the LLM's filters runs on requests / answers.
bool HasRequestFilters(const models::LLM& llm);
bool HasResponseFilters(const models::LLM& llm);

// Runs the LLM's request filters over the request body in order and then
// lets the vendor adapter screen the request. The body is replaced when a
// filter rewrites it (by payload, or by messages written back through the
// reconstructors). An error refuses the request; its text is the answer:
// "script error in filter '<name>': <cause>", "Policy error: <name> -
// <message>", "failed to reconstruct request in filter '<name>': <cause>",
// "vendor not found", or the vendor adapter's refusal.
// Scripts see the context's app and model.
Status ScreenProxyRequestByVendor(const models::LLM& llm, const core::RequestContext& rc,
                                  platform::http::Request& request,
                                  bool is_streaming_channel,
                                  const MessageExtractorRegistry& extractors,
                                  const MessageReconstructorRegistry& reconstructors,
                                  services::ServiceInterface* service,
                                  const analytics::RecordContext& record_context);

struct FilterVerdict {
  bool blocked = false;
  std::string message;
};

// What the response filters know of the request.
struct ResponseFilterRequest {
  std::string model_name;
  uint64_t app_id = 0;
  std::string request_id;  // the client's X-Request-ID header
  analytics::RecordContext record_context;
};
// `app` may be null (app ID 0 then); `model_name` may be empty.
ResponseFilterRequest ResponseFilterRequestOf(std::string_view model_name, const models::App* app,
                                              const platform::http::Request& request,
                                              analytics::RecordContext record_context);

// Runs the LLM's response filters over a whole answer (is_chunk false) or
// one stream piece. A script that fails lets the answer pass with the
// error "filter '<name>' error: <cause>"; an answer whose text cannot be
// read passes unfiltered.
Result<FilterVerdict> ExecuteResponseFilters(const models::LLM& llm,
                                             services::ServiceInterface* service,
                                             std::string_view body, int status_code,
                                             bool is_chunk, int64_t chunk_index,
                                             std::string_view stream_so_far,
                                             const ResponseFilterRequest& request);

}  // namespace pontrel::proxy::stages
