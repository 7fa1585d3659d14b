#pragma once
// The analytics of the proxy's Bedrock paths (the OpenAI route's Bedrock
// attempts, the Bedrock stream pass-through, the Anthropic Messages route).
// They call Bedrock themselves rather than through the reverse proxy, so
// no vendor adapter reads their answers: they hand what they counted to
// these functions, which write the proxy log and the priced chat record
// through the analytics facade and have the budget re-read.
//
// Every function blocks (the price lookup and the budget service read the
// database): call them from a background job (Proxy::GoAnalyze or
// platform::async::PostBlocking), after the client has been answered. They
// report nothing back.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "models/records.h"
#include "platform/aws/bedrock_types.h"
#include "platform/http/request.h"
#include "platform/time/time.h"
#include "proxy/stages/analyze.h"
#include "proxy/openai/attempt_failure.h"

namespace pontrel::services {
class ServiceInterface;
class BudgetServiceInterface;
}  // namespace pontrel::services

namespace pontrel::proxy::bedrock {

// Who called which Bedrock model, when, with what: the part every record of
// one call shares. Owns copies, so a background job can keep it.
struct BedrockRecordSubject {
  std::shared_ptr<const models::LLM> llm;
  std::shared_ptr<const models::App> app;
  std::string model_id;      // the Bedrock model ID that was called
  std::string request_body;  // the client's body, already cut for the log
  stages::RequestSnapshot request;   // context values (failover marker, record context)
  platform::time::Time start{};  // when the request reached the handler
};

// The subject of a call; `raw_body` is cut to kMaxLoggedBodyBytes (and
// left out for an LLM that keeps no bodies).
BedrockRecordSubject NewBedrockRecordSubject(std::shared_ptr<const models::LLM> llm,
                                             std::shared_ptr<const models::App> app,
                                             std::string model_id, std::string_view raw_body,
                                             const platform::http::Request& r,
                                             platform::time::Time start);

struct BedrockTokenCounts {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_write = 0;
  int64_t cache_read = 0;

  bool empty() const { return input == 0 && output == 0 && cache_write == 0 && cache_read == 0; }
};
// The counts of a Converse usage; a missing count is 0.
BedrockTokenCounts TokenCountsOf(const platform::aws::TokenUsage& usage);

// A proxy log with status 200 and `response_text` (cut) as its answer.
void RecordBedrockProxyLog(const BedrockRecordSubject& subject, std::string_view response_text);

// A chat record priced by the model's price, then the budget re-read.
// Nothing at all when every count is 0.
void RecordBedrockChatRecord(services::ServiceInterface& service,
                             services::BudgetServiceInterface& budgets,
                             const BedrockRecordSubject& subject, const BedrockTokenCounts& tokens);

// A whole answer: the proxy log with `response_body`, and the chat record
// when the answer carried a usage (`usage` may be null).
void RecordBedrockAnalytics(services::ServiceInterface& service,
                            services::BudgetServiceInterface& budgets,
                            const BedrockRecordSubject& subject,
                            const platform::aws::TokenUsage* usage,
                            std::string_view response_body);

// A call that failed: a proxy log with the failure's status and the body
// {"error":{"message":<error text>}}. No chat record, no budget charge.
void RecordBedrockFailedAttempt(const BedrockRecordSubject& subject,
                                const openai::AttemptFailure& failure);

}  // namespace pontrel::proxy::bedrock
