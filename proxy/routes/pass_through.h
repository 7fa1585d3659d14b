#pragma once
// The vendor-native pass-through routes: the client speaks the vendor's
// own API to the gateway, which checks, forwards and accounts. Each route
// ends in two stages of its own, after the credential check and the model
// check: its opening (pass_through_opening.h), which leaves the route's
// state in the context's `pass_through`, and its relay, which expects the
// opening to have run before it and answers the request.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/request_context.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::routes {

// POST "/llm/rest/{llmSlug}/...": the opening, then the answer relayed
// whole (held back while response hooks or filters run).
boost::asio::awaitable<core::Next> OpenPassThroughWhole(core::State& state,
                                                        core::RequestContext& rc,
                                                        platform::http::Request& r,
                                                        platform::http::ResponseWriter& w);
boost::asio::awaitable<core::Next> RelayWholeAnswer(core::State& state, core::RequestContext& rc,
                                                    platform::http::Request& r,
                                                    platform::http::ResponseWriter& w);

// POST "/llm/stream/{llmSlug}/...": the opening, then the vendor's event
// stream relayed as it arrives.
boost::asio::awaitable<core::Next> OpenPassThroughStream(core::State& state,
                                                         core::RequestContext& rc,
                                                         platform::http::Request& r,
                                                         platform::http::ResponseWriter& w);
boost::asio::awaitable<core::Next> RelayStream(core::State& state, core::RequestContext& rc,
                                               platform::http::Request& r,
                                               platform::http::ResponseWriter& w);

// POST "/llm/call/{llmSlug}/...": runs `whole` or `stream` (the rest of
// one of the two routes above, from its opening on) over the same context,
// as the stream detection decided (the context's `is_streaming`). The
// request path is rewritten to that route's for them and put back after.
// The spans outlive the call.
boost::asio::awaitable<core::Next> HandleUnifiedLLMRequest(std::span<const core::Stage> whole,
                                                           std::span<const core::Stage> stream,
                                                           core::State& state,
                                                           core::RequestContext& rc,
                                                           platform::http::Request& r,
                                                           platform::http::ResponseWriter& w);

}  // namespace pontrel::proxy::routes
