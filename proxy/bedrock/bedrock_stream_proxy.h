#pragma once
// The streamed pass-through of Bedrock LLMs: a client that speaks Bedrock's
// own ConverseStream protocol posts to /llm/stream/<slug>/model/<id>/
// converse-stream; the gateway calls ConverseStream with the LLM's own AWS
// client and writes every event back in the AWS event-stream framing
// ("application/vnd.amazon.eventstream"), one message per event, each sent
// as soon as it arrives. Response filters see each event; the proxy log and
// chat record are written after the stream.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/context.h"
#include "proxy/core/request_context.h"
#include "proxy/core/state.h"

namespace pontrel::platform::aws {
struct ConverseStreamEvent;
}

namespace pontrel::proxy::bedrock {


// Answers the request completely. The streaming route has authenticated the
// app, checked the budget and run the request filters; `r.body` is the
// body as the filters left it, `raw_body` the client's own (for the log).
boost::asio::awaitable<void> HandleBedrockStreamingProxy(core::State& proxy,
                                                         const core::RequestContext& rc,
                                                         platform::http::Request& r,
                                                         platform::http::ResponseWriter& w,
                                                         const std::shared_ptr<const core::LoadedLLM>& llm,
                                                         const core::AppPtr& app,
                                                         const std::string& raw_body);

// The ":event-type" and JSON payload an event is written with (members in
// name order; a missing name, tool use ID or input as null; an event of an
// unknown kind as "unknown" with "{}").
struct BedrockStreamEventFrame {
  std::string event_type;
  std::string payload;
};
BedrockStreamEventFrame MarshalEventForBinaryStream(const platform::aws::ConverseStreamEvent& ev);

// One event message: headers ":message-type" "event", ":event-type",
// ":content-type" "application/json", in that order.
Status AppendBedrockEventMessage(std::string& out, const BedrockStreamEventFrame& frame);

// One exception message: ":message-type" "exception", ":exception-type"
// "validationException", ":content-type", and {"message":<message>}.
std::string BedrockValidationExceptionMessage(std::string_view message);

}  // namespace pontrel::proxy::bedrock
