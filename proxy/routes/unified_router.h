#pragma once
// The unified router: one OpenAI-compatible base URL (by default "/v1") for
// every LLM of the gateway. A client names the model "<route slug>/<model>"
// ("openai/gpt-4o"); the router takes the LLM from that name, puts the bare
// model back into the body and hands the request on as if it had been sent
// to "/ai/<route slug>/v1/...", where the OpenAI-compatible handlers serve
// it. The model list under the base path ("<base>/models") is
// Proxy::HandleUnifiedListModels.
//
// The router keeps no state; a handler it returns may serve any number of
// requests at once.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/request_context.h"
#include "proxy/core/state.h"
#include "proxy/routes/unified_base_path.h"

namespace pontrel::proxy::routes {

// The two halves of a unified model name.
struct UnifiedModel {
  std::string route_slug;  // before the first "/"; non-empty
  std::string model;       // after it; non-empty, may hold further "/"
};

// Splits at the first "/", which must be neither the first nor the last
// character. Error: "model '<name>' is not in '<vendor>/<model>' format".
// The route slug's characters are not checked here.
Result<UnifiedModel> ParseUnifiedModel(std::string_view name);

// The largest body the router reads; a larger one is answered 413.
inline constexpr size_t kUnifiedRouterMaxBodyBytes = 10485760;

// The router's handler. A POST to exactly "<base>/chat/completions" or
// "<base>/completions" gets its body's "model" split, the body written
// again compactly (members sorted by name, every other member's value kept
// as sent, compacted) with the bare model, and goes to `next` under
// "/ai/<route slug>/v1/chat/completions" (or "/v1/completions") with its
// new Content-Length. Every other request goes to `next` unchanged.
// Refusals are OpenAI-shaped error answers (400, 413, 500). `base_path` is
// normalised once more here.
// GET "<unified base>/models": the "<route slug>/<model>" names the
// caller's app can send to the unified router, from the LLMs it is
// linked to directly.
// The last stage of its route; it answers the request.
boost::asio::awaitable<core::Next> HandleUnifiedListModels(core::State& state,
                                                           core::RequestContext& rc,
                                                           platform::http::Request& r,
                                                           platform::http::ResponseWriter& w);

platform::http::Handler NewUnifiedRouterHandler(platform::http::Handler next,
                                                std::string_view base_path);

}  // namespace pontrel::proxy::routes
