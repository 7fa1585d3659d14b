/*
 * Turns a finished proxied exchange into analytics records. The entry points differ in the kind of
 * answer they take, and those that still need usage extracted go through AnalyzeWhole or
 * AnalyzeStream, where the vendor switch reads it from the body. A proxy log is recorded first,
 * then AnalyzeCompletionResponse prices the usage, records a chat record and, when first-token
 * timing is present, feeds the output-token metric. If decoding a stream or reading the usage
 * fails, neither record is written.
 */
#include "proxy/stages/analyze.h"

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "proxy/core/context.h"
#include "proxy/stages/decompress.h"
#include "proxy/core/failover.h"
#include "proxy/core/stream_timing.h"
#include "services/service_interface.h"
#include "switches/switches.h"

namespace pontrel::proxy::stages {
using namespace pontrel::proxy::core;
namespace {

// Taking the smaller of the two lengths leaves a short body whole: 70000 bytes become 65535, while
// 200 stay 200. The result is an owned copy, so a log can outlive the buffer the view points into.
std::string Cut(std::string_view body) {
  return std::string(body.substr(0, std::min(body.size(), kMaxLoggedBodyBytes)));
}

// Fills the log fields shared by whole, streamed and direct answers. The caller passes the time,
// so it can stamp its chat record with the same value. With dont_log_bodies set, both body fields
// keep their defaults while status, model and ids are still logged.
models::ProxyLog NewProxyLog(const models::LLM& llm, const models::App& app, int status,
                             std::string_view request_body, std::string_view response_body,
                             platform::time::Time at) {
  models::ProxyLog log;
  log.AppID = app.id;
  log.UserID = app.user_id;
  log.TimeStamp = at;
  log.LLMID = llm.id;
  log.Vendor = llm.vendor;
  log.ModelName = llm.name;
  if (!llm.dont_log_bodies) {
    log.RequestBody = Cut(request_body);
    log.ResponseBody = Cut(response_body);
  }
  log.ResponseCode = status;
  return log;
}

}  // namespace

// Follows the same switch and cut as NewProxyLog. Passing the result on as a request body later is
// harmless, because cutting an already cut string changes nothing.
std::string RecordedRequestBody(std::string_view body, const models::LLM& llm) {
  return llm.dont_log_bodies ? std::string() : Cut(body);
}

namespace {

// The analysis's usage with the counts of events a digest left out.
class WithLeftOutCounts final : public responses::TokenResponse {
 public:
  // Takes ownership of the inner usage, so the wrapper has to live as long as anything reads the
  // usage through it.
  WithLeftOutCounts(std::unique_ptr<responses::TokenResponse> inner, int64_t choices,
                    int64_t tool_calls)
      : inner_(std::move(inner)), choices_(choices), tool_calls_(tool_calls) {}
  int64_t GetCacheReadPromptTokens() const override { return inner_->GetCacheReadPromptTokens(); }
  int64_t GetCacheWritePromptTokens() const override {
    return inner_->GetCacheWritePromptTokens();
  }
  // Choices and tool calls are summed over events, so those left out must be added back: 1 choice
  // found in the digest plus 4 left out reports 5. Token counts and the model pass through
  // unchanged.
  int64_t GetChoiceCount() const override { return inner_->GetChoiceCount() + choices_; }
  std::string GetModel() const override { return inner_->GetModel(); }
  int64_t GetPromptTokens() const override { return inner_->GetPromptTokens(); }
  int64_t GetResponseTokens() const override { return inner_->GetResponseTokens(); }
  int64_t GetToolCount() const override { return inner_->GetToolCount() + tool_calls_; }

 private:
  std::unique_ptr<responses::TokenResponse> inner_;
  int64_t choices_;
  int64_t tool_calls_;
};

// `analysed` goes to the vendor's analysis and `logged` to the proxy log. They are the same view
// for a complete answer and differ for a digest, whose text is not what the client received.
void AnalyzeWhole(services::ServiceInterface& service, const models::LLM& llm,
                  const models::App& app, int status, std::string_view analysed,
                  std::string_view logged, const RequestSnapshot& request,
                  std::string_view request_body) {
  auto usage = switches::AnalyzeResponse(llm, app, status, analysed, request.request);
  if (!usage) {
    // Without usage there is nothing to price, and returning here also skips the proxy log.
    logger::PrintLinef("failed to analyze response: %v", usage.error().message());
    return;
  }
  models::ProxyLog log = NewProxyLog(llm, app, status, request_body, logged, platform::time::Now());
  // The marker has to be set before the log is moved into the recorder on the next line.
  ApplyFailoverMarker(log, request.request.context);
  analytics::RecordProxyLog(request.record_context, std::move(log));
  AnalyzeCompletionResponse(service, llm, app, **usage, request, platform::time::Now());
}

void AnalyzeStream(services::ServiceInterface& service, const models::LLM& llm,
                   const models::App& app, int status, std::string_view body,
                   const std::optional<std::string>& recorded, std::string_view request_body,
                   const RequestSnapshot& request, const std::vector<std::string>& chunks,
                   int64_t more_choices, int64_t more_tool_calls, platform::time::Time timestamp,
                   std::string_view content_encoding) {
  // Only an encoded body is copied, into its decoding.
  std::string decoding;
  // `decoded` views either the caller's body or `decoding`. The string is declared outside the
  // branch so that the view stays valid until the function ends.
  std::string_view decoded = body;
  if (!content_encoding.empty()) {
    Result<std::string> d = DecompressResponseBody(body, content_encoding);
    if (!d) {
      // A stream that cannot be decoded is dropped without any record, whereas AnalyzeKeptResponse
      // falls back to the raw bytes.
      logger::Errorf("Failed to analyze streaming response: %v", d.error().message());
      return;
    }
    decoding = std::move(*d);
    decoded = decoding;
  }
  auto usage =
      switches::AnalyzeStreamingResponse(llm, app, status, decoded, request.request, chunks);
  if (!usage) {
    logger::Errorf("Failed to analyze streaming response: %v", usage.error().message());
    return;
  }
  // The test is whether `recorded` is set, not whether it has text: an empty recorded string is
  // logged as empty, and only an unset one falls back to the decoded body.
  models::ProxyLog log = NewProxyLog(llm, app, status, request_body,
                                     recorded ? std::string_view(*recorded) : decoded, timestamp);
  ApplyFailoverMarker(log, request.request.context);
  analytics::RecordProxyLog(request.record_context, std::move(log));
  if (more_choices == 0 && more_tool_calls == 0) {
    AnalyzeCompletionResponse(service, llm, app, **usage, request, timestamp);
    return;
  }
  // The usage is moved out of the result here, so `usage` must not be read after this line. The
  // wrapper is only built when there is something to add.
  const WithLeftOutCounts counted(std::move(*usage), more_choices, more_tool_calls);
  AnalyzeCompletionResponse(service, llm, app, counted, request, timestamp);
}

}  // namespace

void AnalyzeResponse(services::ServiceInterface& service, const models::LLM& llm,
                     const models::App& app, int status, std::string_view body,
                     const RequestSnapshot& request, std::string_view request_body) {
  AnalyzeWhole(service, llm, app, status, body, body, request, request_body);
}

void AnalyzeStreamingResponse(services::ServiceInterface& service, const models::LLM& llm,
                              const models::App& app, int status, std::string_view body,
                              std::string_view request_body, const RequestSnapshot& request,
                              const std::vector<std::string>& chunks,
                              platform::time::Time timestamp, std::string_view content_encoding) {
  // The body is complete, so there is no separate text to log and there are no left-out events to
  // add.
  AnalyzeStream(service, llm, app, status, body, std::nullopt, request_body, request, chunks, 0, 0,
                timestamp, content_encoding);
}

void AnalyzeKeptResponse(services::ServiceInterface& service, const models::LLM& llm,
                         const models::App& app, int status, const KeptAnswer& answer,
                         std::string_view content_encoding, const RequestSnapshot& request,
                         std::string_view request_body) {
  // A digest is analysed as it stands, with `content_encoding` ignored, and its recorded first
  // bytes go to the log.
  if (answer.recorded) {
    AnalyzeWhole(service, llm, app, status, answer.analysed, *answer.recorded, request,
                 request_body);
    return;
  }
  if (content_encoding.empty()) {
    AnalyzeWhole(service, llm, app, status, answer.analysed, answer.analysed, request,
                 request_body);
    return;
  }
  // A body that does not decode is analysed as it came.
  Result<std::string> decoded = DecompressResponseBody(answer.analysed, content_encoding);
  // The view may point into `decoded`, which therefore has to stay alive through the call below.
  // Analysis and log both use the same choice of text.
  const std::string_view body = decoded ? std::string_view(*decoded) : answer.analysed;
  AnalyzeWhole(service, llm, app, status, body, body, request, request_body);
}

void AnalyzeKeptStreamingResponse(services::ServiceInterface& service, const models::LLM& llm,
                                  const models::App& app, int status, const KeptAnswer& answer,
                                  std::string_view request_body, const RequestSnapshot& request,
                                  platform::time::Time timestamp,
                                  std::string_view content_encoding) {
  // For a digest the encoding is passed as empty, which makes AnalyzeStream skip decoding. A whole
  // kept stream still carries its encoding and is decoded there.
  AnalyzeStream(service, llm, app, status, answer.analysed, answer.recorded, request_body, request,
                answer.chunks, answer.more_choices, answer.more_tool_calls, timestamp,
                answer.recorded ? std::string_view() : content_encoding);
}

void AnalyzeDirectCompletion(services::ServiceInterface& service, const models::LLM& llm,
                             const models::App& app, int status, std::string_view request_body,
                             std::string_view response_body, const responses::TokenResponse& usage,
                             const RequestSnapshot& request) {
  // Read once, so the proxy log and the chat record carry the same time. The usage comes from the
  // caller, so no vendor analysis runs and no failover marker is applied.
  const platform::time::Time now = platform::time::Now();
  models::ProxyLog log = NewProxyLog(llm, app, status, request_body, response_body, now);
  analytics::RecordProxyLog(request.record_context, std::move(log));
  AnalyzeCompletionResponse(service, llm, app, usage, request, now);
}

void AnalyzeCompletionResponse(services::ServiceInterface& service, const models::LLM& llm,
                               const models::App& app, const responses::TokenResponse& usage,
                               const RequestSnapshot& request, platform::time::Time timestamp) {
  std::string model = usage.GetModel();
  // The fallback to the requested model comes before the price lookup, so the price, the chat
  // record and the metric all use the same name.
  if (model.empty()) model = request.model_name;
  int64_t prompt = usage.GetPromptTokens();
  const int64_t response = usage.GetResponseTokens();
  const models::ModelPrice price = service.GetModelPriceByModelNameAndVendor(model, llm.vendor);
  const int64_t cache_write = usage.GetCacheWritePromptTokens();
  const int64_t cache_read = usage.GetCacheReadPromptTokens();
  // Gemini counts cached prompt tokens inside its prompt count.
  if (switches::BehaviourOf(llm.vendor).prompt_includes_cached_tokens) {
    // Cached tokens have their own prices below. Left in the prompt, they would be charged twice
    // and counted twice in the total. With a prompt of 1000 and 300 read from cache, 700 remain at
    // the prompt price.
    prompt = prompt - cache_read - cache_write;
  }

  // Each token class is multiplied by its own per-token price, and the sum is scaled by 10000.
  // With cpt 0.00002, 100 response tokens and nothing else, the cost is 0.002 * 10000 = 20. Code
  // reading Cost has to expect the scaled value.
  const double cost = 10000.0 * (((price.cpt * static_cast<double>(response) +
                                   price.cpit * static_cast<double>(prompt)) +
                                  price.cache_write_pt * static_cast<double>(cache_write)) +
                                 price.cache_read_pt * static_cast<double>(cache_read));
  models::LLMChatRecord record;
  record.LLMID = llm.id;
  record.Vendor = llm.vendor;
  record.Name = model;
  record.PromptTokens = prompt;
  record.ResponseTokens = response;
  record.CacheWritePromptTokens = cache_write;
  record.CacheReadPromptTokens = cache_read;
  // Since `prompt` has been reduced where needed, the four classes do not overlap: 700 + 50 + 0 +
  // 300 gives 1050.
  record.TotalTokens = prompt + response + cache_write + cache_read;
  record.Choices = usage.GetChoiceCount();
  record.ToolCalls = usage.GetToolCount();
  record.TimeStamp = timestamp;
  record.AppID = app.id;
  record.UserID = app.user_id;
  record.Cost = cost;
  // A price without a currency is recorded as USD.
  record.Currency = price.currency.empty() ? "USD" : price.currency;
  record.InteractionType = std::string(models::kInteractionProxy);
  analytics::RecordChatRecord(request.record_context, std::move(record));

  // The timing pointer is null when the snapshot carries no stream timing, and SinceFirstToken may
  // yield no value; in both cases nothing is observed. The elapsed seconds and the response token
  // count are handed over separately, not divided here.
  if (const StreamTiming* timing = request.timing.get()) {
    if (auto since = timing->SinceFirstToken(timestamp)) {
      const double seconds = std::chrono::duration<double>(*since).count();
      metrics::ObserveTimePerOutputToken(llm.vendor, model, seconds, response);
    }
  }
}

}  // namespace pontrel::proxy::stages
