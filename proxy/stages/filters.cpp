/*
 * Runs an LLM's filter scripts over requests and answers and turns their output into a refusal, a
 * rewritten request body or a verdict. On requests, messages are extracted from the body, the
 * scripts run in list order on the body as earlier ones left it, and the vendor adapter screens
 * the result last. On answers, the scripts read one extracted text and can only block. Both paths
 * build a ScriptInput from the LLM, the app and the request ID, and pass compliance events to the
 * analytics once a script has succeeded.
 */
#include "proxy/stages/filters.h"

#include "logger/logger.h"
#include "platform/text/format.h"
#include "proxy/core/context.h"
#include "scripting/compliance_events.h"
#include "scripting/script_runner.h"
#include "switches/switches.h"

namespace pontrel::proxy::stages {
using namespace pontrel::proxy::core;
namespace {

using platform::text::Sprintf;
namespace tengo = platform::tengo;

std::string ScriptSource(const models::Filter& f) {
  return std::string(f.script.begin(), f.script.end());
}

// Files the compliance events of one script run under the filter, LLM, app and model they arose
// from; the scope tells requests ("proxy_request") from answers ("proxy_response"). Callers run it
// before they look at the script's block flag, so the events of a script that blocks are recorded
// too.
void RecordCompliance(const scripting::ScriptOutput& output, const models::Filter& filter,
                      std::string_view scope, uint64_t app_id, const models::LLM& llm,
                      std::string_view model, const analytics::RecordContext& ctx) {
  if (output.compliance_events.empty()) return;
  scripting::ComplianceScope where{.filter_name = filter.name,
                                   .filter_scope = std::string(scope),
                                   .app_id = app_id,
                                   .user_id = 0,
                                   .llm_id = llm.id,
                                   .vendor = llm.vendor,
                                   .model_name = std::string(model)};
  analytics::RecordComplianceEvents(
      ctx, scripting::ComplianceEventRecords(&output, where, platform::time::Now()));
}

// Scripts read their context by these keys, so renaming one breaks the scripts that use it.
// Request and response filters get the same map.
tengo::HostMap ScriptContext(const models::LLM& llm, uint64_t app_id,
                             std::string_view request_id) {
  tengo::HostMap context;
  context["llm_id"] = static_cast<int64_t>(llm.id);
  context["app_id"] = static_cast<int64_t>(app_id);
  context["request_id"] = std::string(request_id);
  return context;
}

}  // namespace

// One flag splits the list in two: a filter not marked response_filter runs on requests, and no
// filter runs on both sides. An LLM without filters gives false.
bool HasRequestFilters(const models::LLM& llm) {
  for (const models::Filter& f : llm.filters) {
    if (!f.response_filter) return true;
  }
  return false;
}

bool HasResponseFilters(const models::LLM& llm) {
  for (const models::Filter& f : llm.filters) {
    if (f.response_filter) return true;
  }
  return false;
}

Status ScreenProxyRequestByVendor(const models::LLM& llm, const RequestContext& rc,
                                  platform::http::Request& request,
                                  bool is_streaming_channel,
                                  const MessageExtractorRegistry& extractors,
                                  const MessageReconstructorRegistry& reconstructors,
                                  services::ServiceInterface* service,
                                  const analytics::RecordContext& record_context) {
  // Messages are only worth extracting for scripts to read.
  if (HasRequestFilters(llm)) {
    const std::string& model = rc.model_name;
    // Scripts and compliance records see app ID 0 when the context holds no app.
    const uint64_t app_id = rc.app == nullptr ? 0 : rc.app->id;

    scripting::ScriptInput input;
    input.raw_input = request.body;
    // A body whose messages cannot be read is not refused here: the scripts still run on
    // raw_input, with the messages left empty.
    if (auto messages = extractors.Extract(llm.vendor, request.body)) {
      input.messages = std::move(*messages);
    } else {
      logger::Stderr()
          .Warn()
          .Str("vendor", llm.vendor)
          .Str("error", messages.error().message())
          .Msg("Failed to extract messages for filter");
    }
    input.vendor_name = llm.vendor;
    input.model_name = model;
    input.context = ScriptContext(llm, app_id, request.headers.Get("X-Request-ID"));

    for (const models::Filter& filter : llm.filters) {
      if (filter.response_filter) continue;
      scripting::ScriptRunner runner(ScriptSource(filter));
      Result<scripting::ScriptOutput> output = runner.RunScript(input, service);
      if (!output) {
        return Fail(Sprintf("script error in filter '%s': %v", filter.name,
                            output.error().message()));
      }
      RecordCompliance(*output, filter, "proxy_request", app_id, llm, model, record_context);
      if (output->block) {
        // A script that blocks without a message still yields a full text: filter "pii" gives
        // "Policy error: pii - blocked by policy". Later filters and the vendor adapter do not
        // run.
        return Fail(Sprintf("Policy error: %s - %s", filter.name,
                            output->message.empty() ? std::string("blocked by policy")
                                                    : output->message));
      }
      // Messages take precedence: when a script returns both, its payload is ignored. The rebuild
      // starts from the current body, not the one that first came in, so the changes of earlier
      // filters stay in.
      if (!output->messages.empty()) {
        auto rebuilt = reconstructors.Reconstruct(llm.vendor, output->messages, request.body);
        if (!rebuilt) {
          return Fail(Sprintf("failed to reconstruct request in filter '%s': %v", filter.name,
                              rebuilt.error().message()));
        }
        request.body = std::move(*rebuilt);
        // raw_input has to follow the body, since the next script reads it and the payload
        // comparison is made against it.
        input.raw_input = request.body;
        if (auto messages = extractors.Extract(llm.vendor, request.body)) {
          input.messages = std::move(*messages);
        }
      } else if (!output->payload.empty() && output->payload != input.raw_input) {
        // A payload equal to the current input does not count as a rewrite, so a script may hand
        // back what it was given and the body stays as it is.
        request.body = output->payload;
        input.raw_input = request.body;
        if (auto messages = extractors.Extract(llm.vendor, request.body)) {
          input.messages = std::move(*messages);
        }
      }
    }
  }
  // Set after the loop because a rewrite changes the size: a body that shrinks from 120 to 95
  // bytes gets "95". It is set even when no filter ran.
  request.headers.Set("Content-Length", std::to_string(request.body.size()));

  // The only failure of the look-up is an unknown name, never the
  // not-implemented kind that the per-call constructor could pass on.
  vendors::VendorProvider* adapter = switches::SharedVendor(llm.vendor);
  if (adapter == nullptr) return Fail("vendor not found");
  // The adapter comes last so that it judges the body as the filters left it.
  return adapter->ProxyScreenRequest(llm, request, is_streaming_channel);
}

// The model name and request ID are copied and only the ID is taken from the app, so these fields
// stay valid after the request and the app are gone, as stream pieces may need.
ResponseFilterRequest ResponseFilterRequestOf(std::string_view model_name, const models::App* app,
                                              const platform::http::Request& request,
                                              analytics::RecordContext record_context) {
  return ResponseFilterRequest{.model_name = std::string(model_name),
                               .app_id = app == nullptr ? 0 : app->id,
                               .request_id = std::string(request.headers.Get("X-Request-ID")),
                               .record_context = std::move(record_context)};
}

Result<FilterVerdict> ExecuteResponseFilters(const models::LLM& llm,
                                             services::ServiceInterface* service,
                                             std::string_view body, int status_code,
                                             bool is_chunk, int64_t chunk_index,
                                             std::string_view stream_so_far,
                                             const ResponseFilterRequest& request) {
  // The default verdict is "not blocked"; returning here spares the text extraction when no script
  // would read it.
  if (!HasResponseFilters(llm)) return FilterVerdict{};
  std::string text;
  if (is_chunk) {
    // A stream piece has its own extractor, which reports no error; only a whole answer can take
    // the unreadable-text exit below.
    text = switches::ExtractStreamingChunkText(llm.vendor, body);
  } else {
    auto extracted = switches::ExtractResponseText(llm.vendor, body);
    if (!extracted) {
      logger::Stderr()
          .Warn()
          .Str("error", extracted.error().message())
          .Msg("failed to extract response text for filtering, allowing response");
      return FilterVerdict{};
    }
    text = std::move(*extracted);
  }

  scripting::ScriptInput input;
  // Scripts get the extracted text as raw_input, not the vendor's JSON, so a pattern in a script
  // matches the answer's words.
  input.raw_input = text;
  input.vendor_name = llm.vendor;
  input.model_name = request.model_name;
  input.context = ScriptContext(llm, request.app_id, request.request_id);
  input.is_response = true;
  input.is_chunk = is_chunk;
  input.chunk_index = chunk_index;
  // Lets a script judge a piece together with what the caller says came before it, for instance
  // when a word is split over two pieces.
  input.current_buffer = std::string(stream_so_far);
  input.status_code = status_code;

  for (const models::Filter& filter : llm.filters) {
    if (!filter.response_filter) continue;
    logger::Stderr()
        .Debug()
        .Str("filter_name", filter.name)
        .Bool("is_chunk", is_chunk)
        .Int("chunk_index", chunk_index)
        .Msg("executing response filter");
    scripting::ScriptRunner runner(ScriptSource(filter));
    Result<scripting::ScriptOutput> output = runner.RunScript(input, service);
    if (!output) {
      logger::Stderr()
          .Error()
          .Str("filter_name", filter.name)
          .Str("error", output.error().message())
          .Msg("response filter execution error");
      // The first failing script ends the run, so filters after it do not see this answer. The
      // cause is wrapped so that the caller can log it with the filter's name.
      return Fail(Wrap(Sprintf("filter '%s' error", filter.name), output.error()));
    }
    RecordCompliance(*output, filter, "proxy_response", request.app_id, llm, request.model_name,
                     request.record_context);
    if (output->block) {
      std::string message = output->message.empty()
                                ? Sprintf("Response blocked by filter: %s", filter.name)
                                : output->message;
      logger::Stderr()
          .Info()
          .Str("filter_name", filter.name)
          .Str("message", message)
          .Bool("is_chunk", is_chunk)
          .Msg("response blocked by filter");
      // The first block decides; later filters are not run.
      return FilterVerdict{true, std::move(message)};
    }
    if (!output->payload.empty() && output->payload != text) {
      // A changed payload is only logged. Since the text stays as it was, the next filter reads
      // the same input as this one.
      logger::Stderr()
          .Warn()
          .Str("filter_name", filter.name)
          .Msg("response filter attempted to modify payload (not supported)");
    }
  }
  return FilterVerdict{};
}

}  // namespace pontrel::proxy::stages
