#pragma once
// The loopback client of the OpenAI-compatible chat route. A non-Bedrock
// attempt is not sent to the vendor directly: the vendor client library
// turns the OpenAI-shaped request into the vendor's own request and sends
// it back to this gateway, under "/llm/call/<slug>", so that every attempt
// (fallbacks included) runs the whole pass-through road: credential check,
// model check, budget, filters, hooks, the vendor's real key, analytics.
//
// Only the caller's "Authorization" header travels with a loopback call;
// whatever key the vendor client put in "Authorization" or "x-api-key" is
// removed first, and a fallback's call carries the failover hop headers.
// The call is an ordinary asynchronous HTTP request: the attempt waits for
// it without holding an I/O thread or a blocking-pool thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/tracing/request_trace.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "proxy/core/config.h"
#include "proxy/openai/failover_plan.h"
#include "proxy/openai/openai_records.h"
#include "quillet/httputil/doer.h"
#include "quillet/llms/call_options.h"
#include "quillet/llms/messages.h"

namespace pontrel::proxy::core {
class State;
}

namespace pontrel::proxy::openai {


// The key put into the LLM record copy of a loopback attempt, only so that
// vendor clients that insist on a key can be built; it never leaves.
inline constexpr std::string_view kLoopbackPlaceholderKey = "loopback-placeholder-value";

// "<http|https>://127.0.0.1:<port>/llm/call/<slug>", with "/v1" for the
// vendors whose clients expect it in the base URL
// (switches::VendorBehaviour).
std::string InternalLLMBaseURL(const core::Config& config, std::string_view slug,
                               std::string_view vendor);

// The transport of one attempt: drops "x-api-key" and "Authorization",
// sets "Authorization" to `original_auth` when it is not empty, sets every
// header of `extra` (replacing same-named ones), skips certificate checks
// when `tls` (the gateway's own certificate), and sends through
// `underlying`.
std::shared_ptr<quillet::httputil::Doer> NewInternalRoutingTransport(
    std::shared_ptr<platform::http::Client> underlying, std::string original_auth,
    std::optional<platform::http::Headers> extra, bool tls);

// One non-Bedrock attempt: a vendor client of the attempt's LLM aimed at
// the loopback, called with the request's messages and options (the model
// set to the attempt's). `streaming_func` may be empty; every call streams
// regardless, and a non-streamed route gets the assembled answer. A client
// that cannot be built gives DriverSetupError; call errors come back as
// the vendor client gives them. The loopback call carries the trace
// context of `trace` (the route's span), so the pass-through's span is its
// child. `r`, `request`, `attempt` and `trace` must outlive the call.
boost::asio::awaitable<Result<quillet::llms::ContentResponse>> RunDriverAttempt(
    core::State& proxy, const platform::http::Request& r, const openai::ChatCompletionRequest& request,
    quillet::llms::StreamingFunc streaming_func, const LLMAttempt& attempt,
    const internal::tracing::TraceContext& trace);

}  // namespace pontrel::proxy::openai
