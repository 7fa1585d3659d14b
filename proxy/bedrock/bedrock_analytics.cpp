/*
 * Turns a Bedrock call into its analytics: a proxy log of the exchange and, when tokens were
 * counted, a chat record priced from them. The subject is built first, while the request is at
 * hand, and every record function reads the caller, the model and the start time from it. A whole
 * answer writes the log and then, given a usage, the chat record, whose cost the budget service is
 * then asked to take in. A failed attempt writes a log only.
 */
#include "proxy/bedrock/bedrock_analytics.h"

#include "analytics/analytics.h"
#include "logger/logger.h"
#include "models/vendor.h"
#include "platform/json/writer.h"
#include "proxy/core/failover.h"
#include "proxy/stages/upstream.h"
#include "services/budget_service_interface.h"
#include "services/service_interface.h"

namespace pontrel::proxy::bedrock {
using namespace pontrel::proxy::openai;
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::stages;
namespace {

// The limit counts bytes and keeps the front: a body of 70000 bytes comes out as its first 65535,
// a shorter one whole. The result is an owned copy, so it may outlive the view.
std::string Cut(std::string_view body) {
  return std::string(body.substr(0, std::min(body.size(), kMaxLoggedBodyBytes)));
}

// Fills what success and failure logs share. It applies no size limit itself: callers pass a body
// that is already cut or that they built.
models::ProxyLog NewBedrockProxyLog(const BedrockRecordSubject& s, int64_t status,
                                    std::string response_body) {
  models::ProxyLog log;
  log.AppID = s.app->id;
  log.UserID = s.app->user_id;
  log.TimeStamp = s.start;
  log.LLMID = s.llm->id;
  log.Vendor = s.llm->vendor;
  log.ModelName = s.model_id;
  // This check is what keeps an answer out of the log, since callers pass the response body
  // whatever the LLM's setting.
  if (!s.llm->dont_log_bodies) {
    log.RequestBody = s.request_body;
    log.ResponseBody = std::move(response_body);
  }
  log.ResponseCode = status;
  // Reads the marker from the request snapshot's context; without one the log keeps no origin and
  // attempt 0.
  ApplyFailoverMarker(log, s.request.request.context);
  return log;
}

}  // namespace

BedrockRecordSubject NewBedrockRecordSubject(std::shared_ptr<const models::LLM> llm,
                                             std::shared_ptr<const models::App> app,
                                             std::string model_id, std::string_view raw_body,
                                             const platform::http::Request& r,
                                             platform::time::Time start) {
  BedrockRecordSubject s;
  // Must run before the move of llm below, which leaves the pointer null.
  if (!llm->dont_log_bodies) s.request_body = Cut(raw_body);
  s.llm = std::move(llm);
  s.app = std::move(app);
  s.model_id = std::move(model_id);
  s.request = SnapshotOf(r, {});
  s.start = start;
  return s;
}

BedrockTokenCounts TokenCountsOf(const platform::aws::TokenUsage& usage) {
  return BedrockTokenCounts{.input = usage.inputTokens.value_or(0),
                            .output = usage.outputTokens.value_or(0),
                            .cache_write = usage.cacheWriteInputTokens.value_or(0),
                            .cache_read = usage.cacheReadInputTokens.value_or(0)};
}

void RecordBedrockProxyLog(const BedrockRecordSubject& subject, std::string_view response_text) {
  analytics::RecordProxyLog(subject.request.record_context,
                            NewBedrockProxyLog(subject, 200, Cut(response_text)));
}

void RecordBedrockChatRecord(services::ServiceInterface& service,
                             services::BudgetServiceInterface& budgets,
                             const BedrockRecordSubject& subject,
                             const BedrockTokenCounts& tokens) {
  // Returns before the price lookup, so an empty count costs no database read and no budget
  // analysis. One non-zero count, even a cache count alone, is enough to go on.
  if (tokens.empty()) return;
  const models::LLM& llm = *subject.llm;
  const models::ModelPrice price =
      service.GetModelPriceByModelNameAndVendor(subject.model_id, llm.vendor);
  // Summed in this order, as every other vendor's records are, so that the
  // same counts always give the same cost to the last bit.
  const double cost = 10000.0 * (((static_cast<double>(tokens.input) * price.cpit +
                                   static_cast<double>(tokens.output) * price.cpt) +
                                  static_cast<double>(tokens.cache_write) * price.cache_write_pt) +
                                 static_cast<double>(tokens.cache_read) * price.cache_read_pt);
  models::LLMChatRecord record;
  record.LLMID = llm.id;
  record.Vendor = llm.vendor;
  record.Name = subject.model_id;
  record.PromptTokens = tokens.input;
  record.ResponseTokens = tokens.output;
  // Cache tokens are counted apart and priced apart; they are not part of
  // the total Bedrock reports to its callers either.
  record.TotalTokens = tokens.input + tokens.output;
  record.CacheWritePromptTokens = tokens.cache_write;
  record.CacheReadPromptTokens = tokens.cache_read;
  // Holds 10000 times the price: 1000 input tokens at 0.000003 and 200 output tokens at 0.000015
  // come to 0.006, stored as 60.
  record.Cost = cost;
  record.Currency = price.currency;
  record.Choices = 1;
  // The start of the request, as in the proxy log, so both records of a call carry the same time.
  record.TimeStamp = subject.start;
  record.AppID = subject.app->id;
  record.UserID = subject.app->user_id;
  record.InteractionType = std::string(models::kInteractionProxy);
  analytics::RecordChatRecord(subject.request.record_context, record);
  // Comes after the record is handed over, so that the analysis can take this call's cost into
  // account.
  budgets.AnalyzeBudgetUsage(*subject.app, &llm);
}

void RecordBedrockAnalytics(services::ServiceInterface& service,
                            services::BudgetServiceInterface& budgets,
                            const BedrockRecordSubject& subject,
                            const platform::aws::TokenUsage* usage,
                            std::string_view response_body) {
  RecordBedrockProxyLog(subject, response_body);
  if (usage != nullptr) RecordBedrockChatRecord(service, budgets, subject, TokenCountsOf(*usage));
}

void RecordBedrockFailedAttempt(const BedrockRecordSubject& subject,
                                const AttemptFailure& failure) {
  std::string body = "{\"error\":{\"message\":";
  // AppendString adds the quotes and escapes the text, so quotes in an error cannot break the
  // JSON. Without an error the message is an empty string and the body still parses.
  platform::json::AppendString(body, failure.err ? failure.err->message() : std::string_view{});
  body += "}}";
  analytics::RecordProxyLog(subject.request.record_context,
                            NewBedrockProxyLog(subject, failure.status, std::move(body)));
}

}  // namespace pontrel::proxy::bedrock
