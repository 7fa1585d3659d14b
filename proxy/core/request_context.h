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
// An empty context allocates nothing; the fields are filled as the stages
// go. One context per request, never shared between requests or threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace pontrel::services {
struct User;
}

namespace pontrel::proxy::core {

class State;
struct LoadedLLM;

using AppPtr = std::shared_ptr<const models::App>;

// A budget check already made for this request: its outcome for the app
// and LLM named.
struct BudgetCheckResult {
  uint64_t app_id = 0;
  uint64_t llm_id = 0;
  Status status;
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

  // The request's trace span, once tracing is built: a stage list entry
  // opens it, the runner closes it.
  struct TraceSlot {} trace;
  // Per-request state of the plugins' request hooks, once they are built.
  struct PluginSlot {} plugins;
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
