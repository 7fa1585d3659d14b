#pragma once
// The vendor-native pass-through routes: the client speaks the vendor's
// own API to the gateway, which checks, forwards and accounts. Each is the
// last stage of its route and expects the credential check and the model
// check to have run before it; each answers the request.

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/request_context.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::routes {

// POST "/llm/rest/{llmSlug}/...": the answer relayed whole (held back
// while response hooks or filters run).
boost::asio::awaitable<core::Next> HandleLLMRequest(core::State& state, core::RequestContext& rc,
                                                    platform::http::Request& r,
                                                    platform::http::ResponseWriter& w);
// POST "/llm/stream/{llmSlug}/...": the vendor's event stream relayed as it
// arrives.
boost::asio::awaitable<core::Next> HandleStreamingLLMRequest(core::State& state,
                                                             core::RequestContext& rc,
                                                             platform::http::Request& r,
                                                             platform::http::ResponseWriter& w);
// POST "/llm/call/{llmSlug}/...": one of the two above, as the stream
// detection decided (the context's `is_streaming`); the request path is
// rewritten for the call and put back after.
boost::asio::awaitable<core::Next> HandleUnifiedLLMRequest(core::State& state,
                                                           core::RequestContext& rc,
                                                           platform::http::Request& r,
                                                           platform::http::ResponseWriter& w);

}  // namespace pontrel::proxy::routes
