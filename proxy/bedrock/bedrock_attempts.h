#pragma once
// The Bedrock attempts of the OpenAI-compatible chat route. A Bedrock LLM
// is not reached through the loopback: the route calls Converse (whole) or
// ConverseStream (streamed) directly with the LLM's own AWS client and
// turns the answer into OpenAI's shapes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/openai/attempt_failure.h"
#include "proxy/openai/failover_plan.h"
#include "proxy/openai/openai_records.h"

namespace pontrel::proxy::core {
class State;
}

namespace pontrel::proxy::bedrock {


// A whole Bedrock attempt: `body` is the finished chat.completion JSON when
// `failure.err` is absent; the route writes it unchanged with status 200.
struct BedrockChatAttemptResult {
  std::string body;
  openai::AttemptFailure failure;
};

// `app` is the caller's (null: refused with 401); `r` is the request for
// this attempt (RequestForAttempt); `attempt_timeout` bounds the Converse
// call, whose expiry is reported as timed out.
boost::asio::awaitable<BedrockChatAttemptResult> BedrockChatCompletionAttempt(
    core::State& proxy, const core::AppPtr& app, const platform::http::Request& r,
    const openai::ChatCompletionRequest& request,
    std::string_view raw_body, const openai::LLMAttempt& attempt,
    std::chrono::nanoseconds attempt_timeout);

// A streamed Bedrock attempt. `streamed` is true when the attempt opened the
// event stream and wrote the whole answer (possibly ending in an error
// frame and "[DONE]"); the route stops then. Otherwise `failure` is set and
// nothing has been written. The route has set the event-stream headers and
// the served headers on `w`.
struct BedrockStreamAttemptResult {
  bool streamed = false;
  openai::AttemptFailure failure;
};

boost::asio::awaitable<BedrockStreamAttemptResult> BedrockStreamAttempt(
    core::State& proxy, const core::AppPtr& app, platform::http::ResponseWriter& w,
    const platform::http::Request& r,
    const openai::ChatCompletionRequest& request, std::string_view completion_id,
    const openai::LLMAttempt& attempt, std::string_view raw_body, int64_t created);

}  // namespace pontrel::proxy::bedrock
