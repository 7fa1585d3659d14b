#pragma once
// The model and stream detection of the pass-through routes: which model a
// request asks for, whether the addressed LLM allows it, and whether the
// request asks for a stream. Each reads the LLM named by the route's
// "llmSlug" (core::RouteLLM), answers a refusal itself and otherwise leaves
// its finding in the context (`model_name`, `is_streaming`).

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/request_context.h"

namespace pontrel::proxy::stages {

// 404 for an unknown LLM, 400 for a vendor without a model extractor, a
// body that repeats a key the gateway reads or one the extractor cannot
// read, 403 for a refused model.
boost::asio::awaitable<core::Next> CheckModel(core::State& state, core::RequestContext& rc,
                                              platform::http::Request& r,
                                              platform::http::ResponseWriter& w);

// 404 for an unknown LLM, 400 when the vendor's detection fails.
boost::asio::awaitable<core::Next> DetectStream(core::State& state, core::RequestContext& rc,
                                                platform::http::Request& r,
                                                platform::http::ResponseWriter& w);

}  // namespace pontrel::proxy::stages
