#include "proxy/proxy.h"

#include <thread>

#include "analytics/analytics.h"
#include "logger/logger.h"
#include "pkg/corsutil/corsutil.h"
#include "pkg/netguard/netguard.h"
#include "platform/async/run_blocking.h"
#include "platform/http/client.h"
#include "platform/http/mux.h"
#include "platform/slug/slug.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "proxy/analysis_queue.h"
#include "proxy/anthropic_messages.h"
#include "proxy/body_limits.h"
#include "proxy/context.h"
#include "proxy/credential_validator.h"
#include "proxy/error_reply.h"
#include "proxy/failover.h"
#include "proxy/loopback_client.h"
#include "proxy/model_validator.h"
#include "proxy/openai_routes.h"
#include "proxy/path_rules.h"
#include "proxy/unified_router.h"
#include "services/budget_service_interface.h"
#include "services/service_interface.h"
#include "switches/switches.h"

namespace pontrel::proxy {
namespace {

namespace http = platform::http;
using platform::text::Sprintf;

// Threads that analyse answered requests, and analyses that may wait for
// them; beyond that they go to the blocking pool.
constexpr size_t kAnalysisWorkers = 2;
constexpr size_t kMaxQueuedAnalyses = 4096;

// The answer of a route whose feature has not been built into the gateway.
http::Handler NotImplemented(std::string what) {
  return [what = std::move(what)](http::Request&,
                                  http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    RespondWithError(w, 501, what + " not implemented");
    co_return;
  };
}

// The client the proxy makes its upstream calls with: every connection is
// checked by the upstream address guard at connect time.
std::shared_ptr<http::Client> NewUpstreamClient() {
  http::ClientOptions options = pkg::netguard::Guard().HTTPTransport();
  return http::Client::New(std::move(options));
}

}  // namespace

Proxy::Proxy(std::shared_ptr<services::ServiceInterface> gateway_service,
             std::shared_ptr<services::BudgetServiceInterface> budgets, Config config)
    : gateway_service_(std::move(gateway_service)),
      budgets_(std::move(budgets)),
      config_(std::move(config)),
      failover_token_(NewFailoverToken()),
      hooks_(std::make_shared<DefaultResponseHookManager>(config_.ResponseHookTimeout)),
      upstream_client_(NewUpstreamClient()),
      maps_(std::make_shared<const Maps>()),
      analyses_(std::make_unique<AnalysisQueue>(kAnalysisWorkers, kMaxQueuedAnalyses)) {
  credentials_ = std::make_unique<CredentialValidator>(*this);
  RegisterDefaultMessageCodecs(extractors_, reconstructors_);
}

Proxy::~Proxy() = default;

std::shared_ptr<Proxy> Proxy::New(std::shared_ptr<services::ServiceInterface> gateway_service,
                                  std::shared_ptr<services::BudgetServiceInterface> budgets,
                                  Config config) {
  return std::shared_ptr<Proxy>(
      new Proxy(std::move(gateway_service), std::move(budgets), std::move(config)));
}

Status Proxy::Reload() {
  logger::Debug().Msg("proxy reloading resources");
  Result<std::vector<models::LLM>> llms = gateway_service_->GetActiveLLMs();
  if (!llms) return Fail(Wrap("failed to get LLMs", llms.error()));
  Result<std::vector<models::Datasource>> datasources = gateway_service_->GetActiveDatasources();
  if (!datasources) return Fail(Wrap("failed to get datasources", datasources.error()));

  auto maps = std::make_shared<Maps>();
  for (models::LLM& llm : *llms) {
    auto loaded = std::make_shared<LoadedLLM>();
    loaded->slug = platform::slug::Make(llm.name);
    loaded->allowed_models = pkg::modelmatch::AllowList(llm.allowed_models);
    const auto& extractors = ModelExtractors();
    if (auto it = extractors.find(platform::text::ToLower(llm.vendor)); it != extractors.end()) {
      loaded->model_extractor = &it->second;
    }
    loaded->llm = std::move(llm);
    std::shared_ptr<const LoadedLLM> shared = loaded;
    maps->llms_by_id[shared->llm.id] = shared;
    maps->llms[shared->slug] = std::move(shared);
  }
  for (models::Datasource& d : *datasources) {
    std::string slug = platform::slug::Make(d.name);
    maps->datasources[std::move(slug)] = std::make_shared<const models::Datasource>(std::move(d));
  }
  std::shared_ptr<const Maps> fresh = std::move(maps);
  {
    std::unique_lock lock(mu_);
    maps_.swap(fresh);
  }
  // Tokens let in before the reload are looked up afresh.
  credentials_->ForgetCredentials();
  // The old maps (in `fresh` now) go here, outside the lock.
  return {};
}

std::shared_ptr<const Proxy::Maps> Proxy::Snapshot() const {
  std::shared_lock lock(mu_);
  return maps_;
}

std::shared_ptr<const LoadedLLM> Proxy::GetLLM(std::string_view slug) const {
  std::shared_ptr<const Maps> maps = Snapshot();
  auto it = maps->llms.find(std::string(slug));
  return it == maps->llms.end() ? nullptr : it->second;
}

std::shared_ptr<const LoadedLLM> Proxy::GetLLMByID(uint64_t id) const {
  std::shared_ptr<const Maps> maps = Snapshot();
  auto it = maps->llms_by_id.find(id);
  return it == maps->llms_by_id.end() ? nullptr : it->second;
}

std::shared_ptr<const models::Datasource> Proxy::GetDatasource(std::string_view slug) const {
  std::shared_ptr<const Maps> maps = Snapshot();
  auto it = maps->datasources.find(std::string(slug));
  return it == maps->datasources.end() ? nullptr : it->second;
}

std::string Proxy::UnifiedRouterBasePath() const {
  if (config_.DisableUnifiedRouter) return {};
  return NormalizeUnifiedRouterBasePath(config_.UnifiedRouterBasePath);
}

void Proxy::AddResponseHook(std::shared_ptr<ResponseHook> hook) {
  logger::Debugf("Added response hook: %s", hook->GetName());
  hooks_->AddHook(std::move(hook));
}

bool Proxy::HasResponseHooks() const { return hooks_->HasHooks(); }

void Proxy::SetAuthHooks(AuthHooks hooks) { credentials_->SetAuthHooks(std::move(hooks)); }

void Proxy::SetPostAuthCallback(PostAuthHook hook) {
  credentials_->SetPostAuthCallback(std::move(hook));
}

void Proxy::AddFilter(models::Filter filter) {
  std::unique_lock lock(mu_);
  filters_.push_back(std::move(filter));
}

void Proxy::GoAnalyze(std::function<void()> job) {
  analyzers_->fetch_add(1);
  // The count is shared, so that a job never touches the proxy itself: a
  // queued job may outlive it.
  std::function<void()> counted = [count = analyzers_, job = std::move(job)] {
    struct Done {
      std::atomic<int64_t>& n;
      ~Done() { n.fetch_sub(1); }
    } done{*count};
    job();
  };
  if (analyses_->TryPost(counted)) return;
  platform::async::PostBlocking([self = shared_from_this(), counted = std::move(counted)] {
    counted();
  });
}

std::shared_ptr<http::Client> Proxy::SharedLoopbackTransport() {
  std::call_once(loopback_once_, [this] { loopback_transport_ = NewLoopbackTransport(); });
  return loopback_transport_;
}

bool Proxy::WaitForAnalyzers(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (analyzers_->load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

http::Handler Proxy::ModelValidationMiddleware(http::Handler next) {
  return [this, next = std::move(next)](http::Request& r,
                                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    const std::string slug(r.Param("llmSlug"));
    std::shared_ptr<const LoadedLLM> llm = GetLLM(slug);
    if (llm == nullptr) {
      RespondWithError(w, 404, Sprintf("[modelValidator] LLM '%s' not found", slug));
      co_return;
    }
    if (llm->model_extractor == nullptr) {
      RespondWithError(w, 400, "no model extractor for this vendor");
      co_return;
    }
    if (std::optional<std::string> repeated = RepeatedBodyKey(r.body)) {
      RespondWithError(w, 400, Sprintf("Bad request: %s", *repeated));
      co_return;
    }
    Result<std::string> model = (*llm->model_extractor)(r, r.body);
    if (!model) {
      if (model.error().kind() == ErrorKind::kInvalidArgument) {
        RespondWithError(w, 400, Sprintf("Bad request: %s", model.error().message()));
      } else if (model.error().kind() == ErrorKind::kPermissionDenied) {
        RespondWithError(w, 403, Sprintf("Model validation failed: %s", model.error().message()));
      } else {
        RespondWithError(w, 500, "Internal server error", model.error());
      }
      co_return;
    }
    if (!llm->allowed_models.Allows(*model)) {
      RespondWithError(w, 403, Sprintf("model '%s' is not allowed", *model));
      co_return;
    }
    r.context.Set(kModelNameKey, std::move(*model));
    co_await next(r, w);
  };
}

http::Handler Proxy::StreamDetectionMiddleware(http::Handler next) {
  return [this, next = std::move(next)](http::Request& r,
                                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    const std::string slug(r.Param("llmSlug"));
    logger::Debug()
        .Str("path", r.path)
        .Str("llmSlug", slug)
        .Int("content_length", static_cast<int64_t>(r.body.size()))
        .Msg("streamDetectionMiddleware entry");
    std::shared_ptr<const LoadedLLM> llm = GetLLM(slug);
    if (llm == nullptr) {
      RespondWithError(w, 404, "LLM not found");
      co_return;
    }
    Result<bool> streaming = switches::DetectStreamingIntent(llm->llm.vendor, r);
    if (!streaming) {
      logger::Error()
          .Err(streaming.error())
          .Str("vendor", llm->llm.vendor)
          .Msg("Failed to detect streaming intent");
      RespondWithError(w, 400, "Failed to detect streaming intent", streaming.error());
      co_return;
    }
    logger::Debug()
        .Bool("isStreaming", *streaming)
        .Str("vendor", llm->llm.vendor)
        .Msg("streamDetectionMiddleware detected");
    r.context.Set(kIsStreamingKey, *streaming);
    co_await next(r, w);
  };
}

namespace {

void RespondLLMBodyTooLarge(http::ResponseWriter& w, int64_t max_bytes) {
  RespondWithError(w, 413, "request body too large",
                   Sprintf("request body exceeds %d bytes", max_bytes));
}

}  // namespace

http::Handler Proxy::Handler() {
  std::shared_ptr<Proxy> self = shared_from_this();
  const std::string unified = UnifiedRouterBasePath();

  auto route = [self](auto member) -> http::Handler {
    return [self, member](http::Request& r, http::ResponseWriter& w) {
      return ((*self).*member)(r, w);
    };
  };

  auto main = std::make_shared<http::Mux>();
  main->Handle("/.well-known/oauth-protected-resource", NotImplemented("the OAuth protected-resource document is"))
      .Methods({"GET", "OPTIONS"});
  main->Handle("/llm/rest/{llmSlug}/{rest:.*}",
               ModelValidationMiddleware(route(&Proxy::HandleLLMRequest)))
      .Methods({"POST"});
  main->Handle("/llm/stream/{llmSlug}/{rest:.*}",
               ModelValidationMiddleware(route(&Proxy::HandleStreamingLLMRequest)))
      .Methods({"POST"});
  main->Handle("/llm/call/{llmSlug}/{rest:.*}",
               StreamDetectionMiddleware(
                   ModelValidationMiddleware(route(&Proxy::HandleUnifiedLLMRequest))))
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
  ai->Handle("/ai/{routeId}/v1/chat/completions", route(&Proxy::CreateChatCompletionHandler))
      .Methods({"POST"});
  ai->Handle("/ai/{routeId}/v1/completions", route(&Proxy::CreateCompletionHandler))
      .Methods({"POST"});
  if (!unified.empty()) {
    ai->Handle(unified + "/models", route(&Proxy::HandleUnifiedListModels)).Methods({"GET"});
  }
  ai->Build();

  auto anthropic = std::make_shared<http::Mux>();
  anthropic->Handle("/anthropic/{routeId}/v1/messages",
                    [self](http::Request& r, http::ResponseWriter& w) {
                      return HandleAnthropicMessagesEntry(*self, r, w);
                    })
      .Methods({"POST"});
  anthropic->Build();

  http::Handler main_handler = credentials_->Middleware(http::Mux::AsHandler(main));
  http::Handler ai_handler = credentials_->Middleware(http::Mux::AsHandler(ai));
  http::Handler anthropic_handler = credentials_->Middleware(http::Mux::AsHandler(anthropic));
  http::Handler unified_handler =
      unified.empty() ? http::Handler() : NewUnifiedRouterHandler(ai_handler, unified);
  const int64_t max_llm_body = EffectiveLLMMaxBodyBytes(config_);

  const std::string unified_prefix = unified.empty() ? std::string() : unified + "/";
  return [self, unified_prefix, main_handler, ai_handler, anthropic_handler, unified_handler,
          max_llm_body](http::Request& r,
                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (r.path.find("//") != std::string::npos) r.path = FixDoubleSlash(r.path);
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
      if (!(marked != nullptr && *marked == decision) && !TokenMatches(r, self->failover_token())) {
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

http::BodyPolicyFn NewBodyPolicy(const Config& config) {
  const int64_t max_llm_body = EffectiveLLMMaxBodyBytes(config);
  const std::string unified = config.DisableUnifiedRouter
                                  ? std::string()
                                  : NormalizeUnifiedRouterBasePath(config.UnifiedRouterBasePath);
  return [max_llm_body, chat_path = unified + "/chat/completions",
          completion_path = unified + "/completions",
          unified_on = !unified.empty()](const http::Request& head) -> http::BodyPolicy {
    // Paths as the chain will see them.
    const std::string path =
        head.path.find("//") != std::string::npos ? FixDoubleSlash(head.path) : head.path;
    if (path.starts_with("/llm/")) {
      return {.max_bytes = static_cast<uint64_t>(max_llm_body),
              .too_large = [max_llm_body](http::Request&, http::ResponseWriter& w)
                  -> boost::asio::awaitable<void> {
                RespondLLMBodyTooLarge(w, max_llm_body);
                co_return;
              }};
    }
    if (unified_on && head.method == "POST" && (path == chat_path || path == completion_path)) {
      return {.max_bytes = kUnifiedRouterMaxBodyBytes,
              .too_large = [](http::Request&, http::ResponseWriter& w)
                  -> boost::asio::awaitable<void> {
                RespondWithOAIError(w, 413,
                                    Sprintf("request body exceeds the %d byte limit",
                                            kUnifiedRouterMaxBodyBytes));
                co_return;
              }};
    }
    return {};
  };
}

}  // namespace pontrel::proxy
