#pragma once
// The Anthropic Messages API for Bedrock LLMs: POST
// /anthropic/<slug>/v1/messages. An Anthropic-shaped request is turned into
// a Bedrock Converse call with the LLM's own AWS client, and the answer
// comes back as one Anthropic message or, for "stream": true, as
// Anthropic's server-sent events (anthropic_stream.cpp). Only Bedrock LLMs
// are served; the model called is always the LLM's default model, the
// request's "model" is only echoed.
//
// Failures are Anthropic error objects: {"error":{"message","type"},
// "type":"error"} and a line feed: 404 not_found_error (no such LLM), 400
// invalid_request_error (not a Bedrock LLM, a body that is not the request,
// no messages, no default model, content that is neither text nor blocks,
// an answer a response filter blocked), 401 authentication_error (no app),
// 403 permission_error (budget, default model not allowed), 500 api_error
// (no client for the LLM), 502 api_error (Converse failed). Once a stream
// has begun they are "error" events on the 200 stream instead. Refused
// requests are not recorded; a blocked answer is.

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/request_context.h"

namespace pontrel::proxy::core {
class State;
}

namespace pontrel::proxy::bedrock {


// The route's last stage; it answers the request.
boost::asio::awaitable<core::Next> HandleAnthropicMessagesEntry(core::State& proxy,
                                                                core::RequestContext& rc,
                                                                platform::http::Request& r,
                                                                platform::http::ResponseWriter& w);

}  // namespace pontrel::proxy::bedrock
