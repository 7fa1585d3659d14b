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

std::string Cut(std::string_view body) {
  return std::string(body.substr(0, std::min(body.size(), kMaxLoggedBodyBytes)));
}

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

void AnalyzeResponse(services::ServiceInterface& service, const models::LLM& llm,
                     const models::App& app, int status, std::string_view body,
                     const RequestSnapshot& request, std::string_view request_body) {
  auto usage = switches::AnalyzeResponse(llm, app, status, body, request.request);
  if (!usage) {
    logger::PrintLinef("failed to analyze response: %v", usage.error().message());
    return;
  }
  models::ProxyLog log = NewProxyLog(llm, app, status, request_body, body, platform::time::Now());
  ApplyFailoverMarker(log, request.request.context);
  analytics::RecordProxyLog(request.record_context, log);
  AnalyzeCompletionResponse(service, llm, app, **usage, request, platform::time::Now());
}

void AnalyzeStreamingResponse(services::ServiceInterface& service, const models::LLM& llm,
                              const models::App& app, int status, std::string_view body,
                              std::string_view request_body, const RequestSnapshot& request,
                              const std::vector<std::string>& chunks,
                              platform::time::Time timestamp, std::string_view content_encoding) {
  auto decoded = DecompressResponseBody(body, content_encoding);
  if (!decoded) {
    logger::Errorf("Failed to analyze streaming response: %v", decoded.error().message());
    return;
  }
  auto usage =
      switches::AnalyzeStreamingResponse(llm, app, status, *decoded, request.request, chunks);
  if (!usage) {
    logger::Errorf("Failed to analyze streaming response: %v", usage.error().message());
    return;
  }
  models::ProxyLog log = NewProxyLog(llm, app, status, request_body, *decoded, timestamp);
  ApplyFailoverMarker(log, request.request.context);
  analytics::RecordProxyLog(request.record_context, log);
  AnalyzeCompletionResponse(service, llm, app, **usage, request, timestamp);
}

void AnalyzeDirectCompletion(services::ServiceInterface& service, const models::LLM& llm,
                             const models::App& app, int status, std::string_view request_body,
                             std::string_view response_body, const responses::TokenResponse& usage,
                             const RequestSnapshot& request) {
  const platform::time::Time now = platform::time::Now();
  models::ProxyLog log = NewProxyLog(llm, app, status, request_body, response_body, now);
  analytics::RecordProxyLog(request.record_context, log);
  AnalyzeCompletionResponse(service, llm, app, usage, request, now);
}

void AnalyzeCompletionResponse(services::ServiceInterface& service, const models::LLM& llm,
                               const models::App& app, const responses::TokenResponse& usage,
                               const RequestSnapshot& request, platform::time::Time timestamp) {
  std::string model = usage.GetModel();
  if (model.empty()) model = request.model_name;
  int64_t prompt = usage.GetPromptTokens();
  const int64_t response = usage.GetResponseTokens();
  const models::ModelPrice price = service.GetModelPriceByModelNameAndVendor(model, llm.vendor);
  const int64_t cache_write = usage.GetCacheWritePromptTokens();
  const int64_t cache_read = usage.GetCacheReadPromptTokens();
  // Gemini counts cached prompt tokens inside its prompt count.
  if (llm.vendor == models::kVendorGoogleAI) prompt = prompt - cache_read - cache_write;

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
  record.TotalTokens = prompt + response + cache_write + cache_read;
  record.Choices = usage.GetChoiceCount();
  record.ToolCalls = usage.GetToolCount();
  record.TimeStamp = timestamp;
  record.AppID = app.id;
  record.UserID = app.user_id;
  record.Cost = cost;
  record.Currency = price.currency.empty() ? "USD" : price.currency;
  record.InteractionType = std::string(models::kInteractionProxy);
  analytics::RecordChatRecord(request.record_context, record);

  if (const StreamTiming* timing = request.timing.get()) {
    if (auto since = timing->SinceFirstToken(timestamp)) {
      const double seconds = std::chrono::duration<double>(*since).count();
      metrics::ObserveTimePerOutputToken(llm.vendor, model, seconds, response);
    }
  }
}

}  // namespace pontrel::proxy::stages
