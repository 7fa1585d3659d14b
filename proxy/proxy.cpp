// The life of a proxied request, top to bottom:
//
//  1. Proxy::Handler's chain (at the end of this file) cleans the path,
//     sets the keep-alive, streaming and (tool paths) CORS headers, refuses
//     an LLM body over its limit, drops a router decision header the
//     gateway did not set itself, and hands the request by prefix to one
//     of three routers (the main one, "/ai/" with the unified router in
//     front, "/anthropic/").
//  2. The router's route runs its stage list (the k... lists below) with
//     core::RunStages, over one core::RequestContext that lives as long as
//     the list runs. Each stage reads what the ones before it left in the
//     context, adds its finding, or answers the client and ends the list.
//     The credential check comes first; a request no route takes meets it
//     too, before the router's own 301, 404 or 405.
//  3. The last stage answers. The analysis of the answer (the analytics
//     records, with the usage and spend they carry) is queued by the
//     stages (core::State::GoAnalyze), never done on the request.
//  4. The context ends when RunStages returns: what a stage kept in it for
//     the request's end goes then, as the request metrics of the
//     pass-through routes, which record the duration and final status.
//
// Adding a step (a span, a plugin hook) to a route is one entry in its
// list; a stage is a function of (State&, RequestContext&, Request&,
// ResponseWriter&), and one that needs per-request state keeps it in a
// slot of the context.

#include "proxy/proxy.h"

#include <algorithm>
#include <array>
#include <span>

#include "analytics/analytics.h"
#include "pkg/corsutil/corsutil.h"
#include "platform/http/mux.h"
#include "platform/http/path.h"
#include "platform/text/format.h"
#include "proxy/bedrock/anthropic_messages.h"
#include "proxy/body_limits.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/failover.h"
#include "proxy/core/path_rules.h"
#include "proxy/core/request_context.h"
#include "proxy/core/state.h"
#include "proxy/datasource/datasource_endpoints.h"
#include "proxy/mcp_tools/tool_servers.h"
#include "proxy/routes/openai_routes.h"
#include "proxy/routes/pass_through.h"
#include "proxy/routes/unified_router.h"
#include "proxy/stages/credential_validator.h"
#include "proxy/stages/model_check.h"
#include "proxy/tools/tool_endpoint.h"

namespace pontrel::proxy {
namespace {

namespace http = platform::http;
using core::Next;
using core::Stage;
using platform::text::Sprintf;

// One route's list made of two parts: `head`, then `tail`.
template <size_t N, size_t M>
constexpr std::array<Stage, N + M> Then(const Stage (&head)[N], const Stage (&tail)[M]) {
  std::array<Stage, N + M> out{};
  std::copy(head, head + N, out.begin());
  std::copy(tail, tail + M, out.begin() + N);
  return out;
}

// The routes, each as the stages a request runs through, in order. The
// credential check comes first on every route but the public document,
// between the plugins' pre- and post-authentication hooks, each a stage of
// its own (kPre, kPost). The plugins' authentication hook is no stage: it
// takes the place of the API-token lookup in the middle of the bearer and
// key checks, so it runs inside the credential check as its token step.
//
// Vendor-native pass-through, the answer relayed whole or streamed: the
// credential check, which makes the budget check of the route's LLM in its
// own trip to the blocking pool; the model check; then the route's own
// part: its opening (its LLM, the path check, the failover hop marker, the
// request metrics, the app, the budget check read back, the request
// filters and screening) and the relay to the vendor and back, which
// queues the analytics.
constexpr Stage kPre = &stages::RunPreAuthHooks;
constexpr Stage kPost = &stages::RunPostAuthHooks;
constexpr Stage kWholeAnswer[] = {&routes::OpenPassThroughWhole, &routes::RelayWholeAnswer};
constexpr Stage kStreamedAnswer[] = {&routes::OpenPassThroughStream, &routes::RelayStream};
constexpr auto kPassThroughWhole =
    Then({kPre, &stages::AuthenticateWithBudget, kPost, &stages::CheckModel}, kWholeAnswer);
constexpr auto kPassThroughStream =
    Then({kPre, &stages::AuthenticateWithBudget, kPost, &stages::CheckModel}, kStreamedAnswer);

// Pass-through to either of the two, as the body asks: its own checks
// (the budget check is left to the opening), then the whole or the
// streamed route's own part, under that route's path. Not a coroutine, so
// it costs the request no frame of its own.
boost::asio::awaitable<Next> ContinueWholeOrStream(core::State& state, core::RequestContext& rc,
                                                   http::Request& r, http::ResponseWriter& w) {
  return routes::HandleUnifiedLLMRequest(kWholeAnswer, kStreamedAnswer, state, rc, r, w);
}
constexpr Stage kPassThroughEither[] = {kPre, &stages::Authenticate, kPost, &stages::DetectStream,
                                        &stages::CheckModel, &ContinueWholeOrStream};
// OpenAI-compatible routes, and the unified router's model list.
constexpr Stage kChatCompletion[] = {kPre, &stages::Authenticate, kPost,
                                     &routes::CreateChatCompletionHandler};
constexpr Stage kCompletion[] = {kPre, &stages::Authenticate, kPost,
                                 &routes::CreateCompletionHandler};
constexpr Stage kUnifiedModels[] = {kPre, &stages::Authenticate, kPost,
                                    &routes::HandleUnifiedListModels};
// The Anthropic Messages API over Bedrock.
constexpr Stage kAnthropicMessages[] = {kPre, &stages::Authenticate, kPost,
                                        &bedrock::HandleAnthropicMessagesEntry};
// Tools: the OAuth protected-resource document (no credentials), and one
// operation call of a tool the app is entitled to.
constexpr Stage kProtectedResourceDocument[] = {&tools::HandleOAuthProtectedResourceMetadata};
constexpr Stage kTool[] = {kPre, &stages::Authenticate, kPost, &tools::HandleToolRequest};
// Datasources: text search, vector search, metadata query, embeddings.
constexpr Stage kDatasourceSearch[] = {kPre, &stages::Authenticate, kPost,
                                       &datasource::HandleDatasourceRequest};
constexpr Stage kDatasourceVector[] = {kPre, &stages::Authenticate, kPost,
                                       &datasource::HandleDatasourceVectorSearch};
constexpr Stage kDatasourceMetadata[] = {kPre, &stages::Authenticate, kPost,
                                         &datasource::HandleDatasourceMetadataQuery};
constexpr Stage kDatasourceEmbeddings[] = {kPre, &stages::Authenticate, kPost,
                                           &datasource::HandleDatasourceGenerateEmbedding};
// The MCP servers of the tools, over either transport.
constexpr Stage kToolServer[] = {kPre, &stages::Authenticate, kPost,
                                 &mcp_tools::ServeToolServer};
// A request no route takes meets the credential check all the same, before
// the router's 301, 404 or 405.
constexpr Stage kUnmatched[] = {kPre, &stages::Authenticate, kPost};

// Whether the router would redirect `path` to its clean form; the quick
// tests spare the clean paths (nearly all) the comparison's copy.
bool NeedsCleaning(std::string_view path) {
  if (!path.starts_with('/') || path.find("//") != std::string_view::npos ||
      path.find("/.") != std::string_view::npos) {
    return http::CleanPath(path) != path;
  }
  return false;
}

// One of the proxy's routers: its routes are stage lists run over the
// proxy's state. The chain of each route keeps the proxy alive.
class StageRouter {
 public:
  explicit StageRouter(std::shared_ptr<Proxy> proxy)
      : proxy_(std::move(proxy)),
        routes_(std::make_shared<http::Mux>()),
        unmatched_(std::make_shared<http::Mux>()) {}

  void Add(std::string_view path, std::span<const Stage> stages,
           std::initializer_list<std::string_view> methods) {
    routes_->Handle(path, [proxy = proxy_, stages](http::Request& r, http::ResponseWriter& w)
                              -> boost::asio::awaitable<void> {
      co_await core::RunStages(stages, proxy->state(), r, w);
    }).Methods(methods);
    // The same templates without handlers, for the router's own answer to
    // what no route takes.
    unmatched_->Handle(path, [](http::Request&, http::ResponseWriter&)
                                 -> boost::asio::awaitable<void> { co_return; })
        .Methods(methods);
  }

  http::Handler Build() {
    unmatched_->Build();
    routes_->Handle("/{unmatched:.*}", [proxy = proxy_, unmatched = unmatched_](
                                           http::Request& r, http::ResponseWriter& w)
                                           -> boost::asio::awaitable<void> {
      if (co_await core::RunStages(kUnmatched, proxy->state(), r, w) == Next::kAnswered) co_return;
      co_await unmatched->Serve(r, w);
    });
    routes_->Build();
    return [proxy = proxy_, routes = routes_](http::Request& r, http::ResponseWriter& w)
               -> boost::asio::awaitable<void> {
      if (NeedsCleaning(r.path) &&
          co_await core::RunStages(kUnmatched, proxy->state(), r, w) == Next::kAnswered) {
        co_return;
      }
      co_await routes->Serve(r, w);
    };
  }

 private:
  std::shared_ptr<Proxy> proxy_;
  std::shared_ptr<http::Mux> routes_;
  std::shared_ptr<http::Mux> unmatched_;
};

}  // namespace

Proxy::Proxy(std::shared_ptr<services::ServiceInterface> gateway_service,
             std::shared_ptr<services::BudgetServiceInterface> budgets, core::Config config)
    : state_(core::State::New(std::move(gateway_service), std::move(budgets), std::move(config))) {
  state_->SetToolServers(std::make_shared<mcp_tools::ToolServers>(state_->gateway_service_ptr()));
}

Proxy::~Proxy() = default;

std::shared_ptr<Proxy> Proxy::New(std::shared_ptr<services::ServiceInterface> gateway_service,
                                  std::shared_ptr<services::BudgetServiceInterface> budgets,
                                  core::Config config) {
  return std::shared_ptr<Proxy>(
      new Proxy(std::move(gateway_service), std::move(budgets), std::move(config)));
}

std::string Proxy::UnifiedRouterBasePath() const {
  const core::Config& config = state_->config();
  if (config.DisableUnifiedRouter) return {};
  return routes::NormalizeUnifiedRouterBasePath(config.UnifiedRouterBasePath);
}

void Proxy::SetAuthHooks(core::AuthHooks hooks) { state_->SetAuthHooks(std::move(hooks)); }

void Proxy::SetPostAuthCallback(core::PostAuthHook hook) {
  state_->SetAuthHooks(core::AuthHooks{.PostAuth = std::move(hook)});
}

namespace {

void RespondLLMBodyTooLarge(http::ResponseWriter& w, int64_t max_bytes) {
  core::RespondWithError(w, 413, "request body too large",
                         Sprintf("request body exceeds %d bytes", max_bytes));
}

}  // namespace

http::Handler Proxy::Handler() {
  std::shared_ptr<Proxy> self = shared_from_this();
  const std::string unified = UnifiedRouterBasePath();

  StageRouter main(self);
  main.Add("/.well-known/oauth-protected-resource", kProtectedResourceDocument, {"GET", "OPTIONS"});
  main.Add("/llm/rest/{llmSlug}/{rest:.*}", kPassThroughWhole, {"POST"});
  main.Add("/llm/stream/{llmSlug}/{rest:.*}", kPassThroughStream, {"POST"});
  main.Add("/llm/call/{llmSlug}/{rest:.*}", kPassThroughEither, {"POST"});
  main.Add("/datasource/{dsSlug}", kDatasourceSearch, {"POST"});
  main.Add("/datasource/{dsSlug}/vector", kDatasourceVector, {"POST"});
  main.Add("/datasource/{dsSlug}/metadata", kDatasourceMetadata, {"POST"});
  main.Add("/datasource/{dsSlug}/embeddings", kDatasourceEmbeddings, {"POST"});
  main.Add("/tools/{toolSlug}", kTool, {"GET", "POST", "PUT", "DELETE"});
  main.Add("/tools/{toolSlug}/mcp", kToolServer, {"POST"});
  main.Add("/tools/{toolSlug}/mcp/sse", kToolServer, {"GET"});
  main.Add("/tools/{toolSlug}/mcp/message", kToolServer, {"POST"});

  StageRouter ai(self);
  ai.Add("/ai/{routeId}/v1/chat/completions", kChatCompletion, {"POST"});
  ai.Add("/ai/{routeId}/v1/completions", kCompletion, {"POST"});
  if (!unified.empty()) ai.Add(unified + "/models", kUnifiedModels, {"GET"});

  StageRouter anthropic(self);
  anthropic.Add("/anthropic/{routeId}/v1/messages", kAnthropicMessages, {"POST"});

  http::Handler main_handler = main.Build();
  http::Handler ai_handler = ai.Build();
  http::Handler anthropic_handler = anthropic.Build();
  http::Handler unified_handler =
      unified.empty() ? http::Handler() : routes::NewUnifiedRouterHandler(ai_handler, unified);
  const int64_t max_llm_body = core::EffectiveLLMMaxBodyBytes(state_->config());

  const std::string unified_prefix = unified.empty() ? std::string() : unified + "/";
  return [self, unified_prefix, main_handler, ai_handler, anthropic_handler, unified_handler,
          max_llm_body](http::Request& r,
                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (r.path.find("//") != std::string::npos) r.path = core::FixDoubleSlash(r.path);
    if (r.proto_major < 2) {
      w.header().Set("Connection", "keep-alive");
      w.header().Set("Keep-Alive", "timeout=300");
    }
    w.header().Set("X-Accel-Buffering", "no");
    if (r.path.starts_with("/tools/")) {
      pkg::corsutil::SetCORSHeadersFor(
          w.header(), r.headers.Get("Origin"), "GET, POST, DELETE, OPTIONS",
          "Origin, Content-Type, Accept, Authorization, Mcp-Session-Id, MCP-Protocol-Version, "
          "Last-Event-ID",
          "Mcp-Session-Id, MCP-Protocol-Version, WWW-Authenticate");
      if (r.method == "OPTIONS") {
        w.WriteHeader(204);
        co_return;
      }
    }
    if (r.path.starts_with("/llm/") && static_cast<int64_t>(r.body.size()) > max_llm_body) {
      RespondLLMBodyTooLarge(w, max_llm_body);
      co_return;
    }
    // A router decision header is believed only from the gateway itself:
    // the model router marks what it forwards, and loopback hops carry the
    // failover token. One a client sent is dropped.
    if (std::string_view decision = r.headers.Get(analytics::kRouterDecisionHeader);
        !decision.empty()) {
      const std::string* marked = r.context.Get<std::string>(analytics::kRouterDecisionContextKey);
      if (!(marked != nullptr && *marked == decision) && !core::TokenMatches(r, self->failover_token())) {
        r.headers.Del(analytics::kRouterDecisionHeader);
      }
    }

    if (r.path.starts_with("/ai/")) {
      co_await ai_handler(r, w);
    } else if (!unified_prefix.empty() && r.path.starts_with(unified_prefix)) {
      co_await unified_handler(r, w);
    } else if (r.path.starts_with("/anthropic/")) {
      co_await anthropic_handler(r, w);
    } else {
      co_await main_handler(r, w);
    }
  };
}

http::BodyPolicyFn NewBodyPolicy(const core::Config& config) {
  const int64_t max_llm_body = core::EffectiveLLMMaxBodyBytes(config);
  const std::string unified = config.DisableUnifiedRouter
                                  ? std::string()
                                  : routes::NormalizeUnifiedRouterBasePath(config.UnifiedRouterBasePath);
  const int64_t max_datasource_body = datasource::EffectiveMaxBodyBytes(config);
  return [max_llm_body, max_datasource_body, chat_path = unified + "/chat/completions",
          completion_path = unified + "/completions",
          unified_on = !unified.empty()](const http::Request& head) -> http::BodyPolicy {
    // Paths as the chain will see them; only a path with "//" differs.
    std::string fixed;
    std::string_view path = head.path;
    if (path.find("//") != std::string_view::npos) {
      fixed = core::FixDoubleSlash(path);
      path = fixed;
    }
    if (path.starts_with("/llm/")) {
      return {.max_bytes = static_cast<uint64_t>(max_llm_body),
              .too_large = [max_llm_body](http::Request&, http::ResponseWriter& w)
                  -> boost::asio::awaitable<void> {
                RespondLLMBodyTooLarge(w, max_llm_body);
                co_return;
              }};
    }
    if (path.starts_with("/datasource/")) {
      return {.max_bytes = static_cast<uint64_t>(max_datasource_body),
              .too_large = [max_datasource_body](http::Request&, http::ResponseWriter& w)
                  -> boost::asio::awaitable<void> {
                datasource::RespondBodyTooLarge(w, max_datasource_body);
                co_return;
              }};
    }
    if (unified_on && head.method == "POST" && (path == chat_path || path == completion_path)) {
      return {.max_bytes = routes::kUnifiedRouterMaxBodyBytes,
              .too_large = [](http::Request&, http::ResponseWriter& w)
                  -> boost::asio::awaitable<void> {
                routes::RespondWithOAIError(w, 413,
                                    Sprintf("request body exceeds the %d byte limit",
                                            routes::kUnifiedRouterMaxBodyBytes));
                co_return;
              }};
    }
    return {};
  };
}

}  // namespace pontrel::proxy
