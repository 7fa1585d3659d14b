#pragma once
// The vendor-native pass-through routes: the client speaks the vendor's
// own API to the gateway, which checks, forwards and accounts. Each
// expects the credential check and the model check to have run.

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::routes {

// POST "/llm/rest/{llmSlug}/...": the answer relayed whole (held back
// while response hooks or filters run).
boost::asio::awaitable<void> HandleLLMRequest(core::State& state, platform::http::Request& r,
                                              platform::http::ResponseWriter& w);
// POST "/llm/stream/{llmSlug}/...": the vendor's event stream relayed as it
// arrives.
boost::asio::awaitable<void> HandleStreamingLLMRequest(core::State& state,
                                                       platform::http::Request& r,
                                                       platform::http::ResponseWriter& w);
// POST "/llm/call/{llmSlug}/...": one of the two above, as the stream
// detection decided; the request path is rewritten for the call and put
// back after.
boost::asio::awaitable<void> HandleUnifiedLLMRequest(core::State& state,
                                                     platform::http::Request& r,
                                                     platform::http::ResponseWriter& w);

}  // namespace pontrel::proxy::routes
