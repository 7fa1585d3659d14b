#include "proxy/proxy.h"

#include "analytics/analytics.h"
#include "pkg/corsutil/corsutil.h"
#include "platform/http/mux.h"
#include "platform/text/format.h"
#include "proxy/bedrock/anthropic_messages.h"
#include "proxy/body_limits.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/failover.h"
#include "proxy/core/path_rules.h"
#include "proxy/routes/openai_routes.h"
#include "proxy/routes/pass_through.h"
#include "proxy/routes/unified_router.h"
#include "proxy/stages/credential_validator.h"
#include "proxy/stages/model_check.h"

namespace pontrel::proxy {
namespace {

namespace http = platform::http;
using platform::text::Sprintf;

// The answer of a route whose feature has not been built into the gateway.
http::Handler NotImplemented(std::string what) {
  return [what = std::move(what)](http::Request&,
                                  http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    core::RespondWithError(w, 501, what + " not implemented");
    co_return;
  };
}

}  // namespace

Proxy::Proxy(std::shared_ptr<services::ServiceInterface> gateway_service,
             std::shared_ptr<services::BudgetServiceInterface> budgets, core::Config config)
    : state_(core::State::New(std::move(gateway_service), std::move(budgets), std::move(config))),
      credentials_(std::make_unique<stages::CredentialValidator>(*state_)) {}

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

void Proxy::SetAuthHooks(core::AuthHooks hooks) { credentials_->SetAuthHooks(std::move(hooks)); }

void Proxy::SetPostAuthCallback(core::PostAuthHook hook) {
  credentials_->SetPostAuthCallback(std::move(hook));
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

  core::State& state = *state_;
  // A route handler over the state; the chain keeps the proxy alive.
  using RouteFn = boost::asio::awaitable<void> (*)(core::State&, http::Request&,
                                                   http::ResponseWriter&);
  auto route = [self](RouteFn fn) -> http::Handler {
    return [self, fn](http::Request& r, http::ResponseWriter& w) { return fn(*self->state_, r, w); };
  };

  auto main = std::make_shared<http::Mux>();
  main->Handle("/.well-known/oauth-protected-resource", NotImplemented("the OAuth protected-resource document is"))
      .Methods({"GET", "OPTIONS"});
  main->Handle("/llm/rest/{llmSlug}/{rest:.*}",
               stages::CheckModel(state, route(&routes::HandleLLMRequest)))
      .Methods({"POST"});
  main->Handle("/llm/stream/{llmSlug}/{rest:.*}",
               stages::CheckModel(state, route(&routes::HandleStreamingLLMRequest)))
      .Methods({"POST"});
  main->Handle("/llm/call/{llmSlug}/{rest:.*}",
               stages::DetectStream(
                   state, stages::CheckModel(state, route(&routes::HandleUnifiedLLMRequest))))
      .Methods({"POST"});
  for (const char* path : {"/datasource/{dsSlug}", "/datasource/{dsSlug}/vector",
                           "/datasource/{dsSlug}/metadata", "/datasource/{dsSlug}/embeddings"}) {
    main->Handle(path, NotImplemented("datasource endpoints are")).Methods({"POST"});
  }
  main->Handle("/tools/{toolSlug}", NotImplemented("tool endpoints are"))
      .Methods({"GET", "POST", "PUT", "DELETE"});
  main->Handle("/tools/{toolSlug}/mcp", NotImplemented("MCP servers for tools are")).Methods({"POST"});
  main->Handle("/tools/{toolSlug}/mcp/sse", NotImplemented("MCP servers for tools are"))
      .Methods({"GET"});
  main->Handle("/tools/{toolSlug}/mcp/message", NotImplemented("MCP servers for tools are"))
      .Methods({"POST"});
  main->Build();

  auto ai = std::make_shared<http::Mux>();
  ai->Handle("/ai/{routeId}/v1/chat/completions", route(&routes::CreateChatCompletionHandler))
      .Methods({"POST"});
  ai->Handle("/ai/{routeId}/v1/completions", route(&routes::CreateCompletionHandler))
      .Methods({"POST"});
  if (!unified.empty()) {
    ai->Handle(unified + "/models", route(&routes::HandleUnifiedListModels)).Methods({"GET"});
  }
  ai->Build();

  auto anthropic = std::make_shared<http::Mux>();
  anthropic->Handle("/anthropic/{routeId}/v1/messages",
                    route(&bedrock::HandleAnthropicMessagesEntry))
      .Methods({"POST"});
  anthropic->Build();

  http::Handler main_handler = credentials_->Middleware(http::Mux::AsHandler(main));
  http::Handler ai_handler = credentials_->Middleware(http::Mux::AsHandler(ai));
  http::Handler anthropic_handler = credentials_->Middleware(http::Mux::AsHandler(anthropic));
  http::Handler unified_handler =
      unified.empty() ? http::Handler() : routes::NewUnifiedRouterHandler(ai_handler, unified);
  const int64_t max_llm_body = core::EffectiveLLMMaxBodyBytes(state.config());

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
  return [max_llm_body, chat_path = unified + "/chat/completions",
          completion_path = unified + "/completions",
          unified_on = !unified.empty()](const http::Request& head) -> http::BodyPolicy {
    // Paths as the chain will see them.
    const std::string path =
        head.path.find("//") != std::string::npos ? core::FixDoubleSlash(head.path) : head.path;
    if (path.starts_with("/llm/")) {
      return {.max_bytes = static_cast<uint64_t>(max_llm_body),
              .too_large = [max_llm_body](http::Request&, http::ResponseWriter& w)
                  -> boost::asio::awaitable<void> {
                RespondLLMBodyTooLarge(w, max_llm_body);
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
