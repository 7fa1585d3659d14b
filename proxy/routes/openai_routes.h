#pragma once
// The OpenAI-compatible routes: chat completions with failover (whole or
// streamed) and the legacy text completion; and the pieces of them that
// other request paths share: the OpenAI error answer and the caller's app.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/context.h"
#include "proxy/core/request_context.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::openai {
struct ChatCompletionRequest;
}

namespace pontrel::proxy::routes {

// POST "/ai/{routeId}/v1/chat/completions": the request's LLM and its
// failover targets tried in turn, the answer whole or streamed.
// Each is the last stage of its route and answers the request.
boost::asio::awaitable<core::Next> CreateChatCompletionHandler(core::State& state,
                                                               core::RequestContext& rc,
                                                               platform::http::Request& r,
                                                               platform::http::ResponseWriter& w);
// POST "/ai/{routeId}/v1/completions": the legacy text completion.
boost::asio::awaitable<core::Next> CreateCompletionHandler(core::State& state,
                                                           core::RequestContext& rc,
                                                           platform::http::Request& r,
                                                           platform::http::ResponseWriter& w);
// The streamed chat completion, after the checks of the chat route
// (chat_stream.cpp).
boost::asio::awaitable<void> HandleChatCompletionStream(
    core::State& state, const core::RequestContext& rc, platform::http::Request& r,
    platform::http::ResponseWriter& w, std::shared_ptr<const core::LoadedLLM> llm,
    const openai::ChatCompletionRequest& request);

// Writes the OpenAI error object of `status` (openai_wire.h: type, code,
// the "[ERROR] msg: ... err: ..." message when `cause` is given) with
// Content-Type "application/json", followed by a line feed. A 401 with
// `challenge` also carries the bearer challenge naming the
// protected-resource document.
void RespondWithOAIError(platform::http::ResponseWriter& w, int status, std::string_view message,
                         const Error* cause = nullptr, bool challenge = false);

// The app the credential check put into the context, or "app context not
// found - authentication required".
Result<core::AppPtr> GetAppFromContext(const core::RequestContext& rc);

// The deadline of one attempt of the chat route: its own time-out, never
// past the request's overall deadline.
inline std::chrono::steady_clock::time_point AttemptDeadline(
    std::chrono::steady_clock::time_point overall, std::chrono::nanoseconds attempt_timeout) {
  return std::min(overall, std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   attempt_timeout));
}

// What is left until `deadline`, rounded up to whole milliseconds and at
// least one, for WithDeadline.
inline std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                           std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace pontrel::proxy::routes
