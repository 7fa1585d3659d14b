#pragma once
// RequestContext: what one proxied request has established so far, and the
// stage list that establishes it.
//
// Each route of the proxy is a list of stages (proxy/proxy.cpp) run in
// order by RunStages over one RequestContext, which lives on the runner's
// coroutine frame for the whole request: a stage may keep views into it and
// into the request for as long as the request runs. Each stage reads what
// the stages before it set and adds its own finding; a stage that answered
// the client (a refusal, or the route's answer) returns Next::kAnswered and
// the rest of the list is skipped.
//
// State a route carries from one of its stages to the next lives in a slot
// of the context (`pass_through`), held inline; the context ends when
// RunStages returns, after the last stage ran, and what it holds goes then
// (the pass-through's request metrics record at that point). Whatever must
// outlive the request (an analysis job) takes copies, never references
// into the context.
//
// An empty context allocates nothing; the fields are filled as the stages
// go. One context per request, never shared between requests or threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "analytics/analytics.h"
#include "internal/tracing/request_trace.h"
#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/request_metrics.h"
#include "proxy/core/stream_timing.h"

namespace pontrel::services {
struct User;
}

namespace pontrel::proxy::core {

class State;
struct LoadedLLM;
struct AuthHooks;

using AppPtr = std::shared_ptr<const models::App>;

// A budget check already made for this request: its outcome for the app
// and LLM named.
struct BudgetCheckResult {
  uint64_t app_id = 0;
  uint64_t llm_id = 0;
  Status status;
};

// What the opening of a pass-through route established for its relay:
// the route's slug, the analytics record's context, the body to record,
// the stream's timing and the request metrics. The LLM and the app are the
// context's own (`llm`, `app`).
struct PassThroughState {
  PassThroughState(std::string vendor, std::string model, bool streaming)
      : metrics(std::move(vendor), std::move(model), streaming) {}

  // The route's "llmSlug"; a view of the request's path parameter.
  std::string_view slug;
  // Pairs the proxy log with its chat record in the analytics.
  analytics::RecordContext record_context;
  // The body as the client sent it, before any rewrite: what the analytics
  // record keeps of it, or all of it on a stream whose end-of-stream hooks
  // read it. The relay moves it into the analysis.
  std::string request_body;
  // Streams only: when the route began, for the time to first token;
  // shared with the analysis of the answer, on another thread.
  std::shared_ptr<StreamTiming> timing;
  // Counts the request from the opening on and records its duration and
  // `metrics.status` when the context ends, after the last stage.
  RequestMetrics metrics;
};

struct RequestContext {
  // The caller's app, once the credential check let it in.
  AppPtr app;
  // The LLM the route names, as looked up once for the request (see
  // RouteLLM); null until then or when none is loaded under the slug.
  std::shared_ptr<const LoadedLLM> llm;
  // The model the request asks for (the model check's finding).
  std::string model_name;
  // Whether the request asks for a stream; empty until the stream detection
  // ran.
  std::optional<bool> is_streaming;
  // The budget check of the app and the route's LLM, when the credential
  // check made it in its own trip to the blocking pool.
  std::optional<BudgetCheckResult> budget;
  // A replacement upstream base URL placed by a post-authentication hook
  // (copied: the hook's code owns what it left in the request).
  std::string upstream_override;
  // The request ID the server's request-ID middleware set (empty when none
  // did); a view of the request's context value, which the server sets once
  // before the proxy runs.
  std::string_view request_id;

  // Tool paths: the addressed tool and its slug, and for an OAuth caller
  // its user, client and granted scope.
  std::optional<models::Tool> tool;
  std::string tool_slug;
  std::shared_ptr<const services::User> user;
  std::optional<models::OAuthClient> oauth_client;
  std::string scope;

  // The pass-through routes' state from their opening to the end of their
  // relay; empty until the opening found the route's LLM and checked the
  // path. Inline, so that it costs the request no allocation of its own.
  std::optional<PassThroughState> pass_through;

  // The request's trace span and the trace context passed upstream: a
  // route opens it (proxy_span.h), the runner closes it when the request
  // ends, however it ends.
  internal::tracing::RequestSpan trace;
  // The plugins' authentication hooks for this request: read once by the
  // first of the hook stages (RunPreAuthHooks) for the credential check and
  // the post-authentication stage after it, with the one cached answer of
  // which hook kinds the route's LLM has (AuthHooks::PluginKinds), so that
  // the later stages ask neither again.
  struct PluginSlot {
    std::shared_ptr<const AuthHooks> hooks;  // null until read
    uint32_t kinds = 0;                      // kPreAuthHookBit... that run here
    // Which way of the credential check let the app in and left the
    // post-authentication hook to run (kNone: it does not run).
    enum class PostAuthFrom : uint8_t { kNone, kBearer, kKey, kCustomAuth };
    PostAuthFrom post_auth = PostAuthFrom::kNone;
  } plugins;
};

// What the stages after a stage do.
enum class Next { kContinue, kAnswered };

// One step of a route. It may answer the client (then kAnswered) or leave
// its finding in the context and hand on (kContinue).
using Stage = boost::asio::awaitable<Next> (*)(State& state, RequestContext& rc,
                                                platform::http::Request& r,
                                                platform::http::ResponseWriter& w);

// Runs `stages` in order over a fresh context until one answers
// (kAnswered) or the list ends (kContinue: the request is still to be
// answered). `state` outlives the call.
boost::asio::awaitable<Next> RunStages(std::span<const Stage> stages, State& state,
                                       platform::http::Request& r,
                                       platform::http::ResponseWriter& w);

// The LLM loaded under `slug`, looked up once per request: the context's
// when it is that slug's, else looked up in `state` and kept in the
// context when found. Null when none is loaded.
const std::shared_ptr<const LoadedLLM>& RouteLLM(const State& state, RequestContext& rc,
                                                 std::string_view slug);

}  // namespace pontrel::proxy::core
