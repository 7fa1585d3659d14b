#include "proxy/stages/credential_validator.h"

#include <vector>

#include "analytics/analytics.h"
#include "logger/logger.h"
#include "pkg/oauthscope/oauthscope.h"
#include "platform/async/run_blocking.h"
#include "platform/text/strings.h"
#include "proxy/core/context.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/failover.h"
#include "proxy/core/state.h"
#include "services/budget_service_interface.h"
#include "services/service_interface.h"

namespace pontrel::proxy::stages {
using namespace pontrel::proxy::core;
namespace {

namespace http = platform::http;
using platform::async::RunBlocking;


bool HasLLM(const models::App& app, uint64_t id) {
  for (const models::LLM& l : app.llms) {
    if (l.id == id) return true;
  }
  return false;
}

void RecordRefusal(const models::App& app, int code, std::string_view body) {
  models::ProxyLog log;
  log.AppID = app.id;
  log.UserID = app.user_id;
  log.ResponseCode = code;
  log.TimeStamp = platform::time::Now();
  log.Vendor = "auth";
  log.ResponseBody = std::string(body);
  analytics::RecordProxyLog({}, log);
}

void Unauthorized(http::ResponseWriter& w, std::string_view message, std::string_view cause = {}) {
  RespondWithError(w, 401, message, cause, true);
}

// A validated API token with its app, looked up in one trip to the pool,
// and the budget check of the addressed LLM when one was asked for.
struct TokenLookup {
  Result<models::Credential> credential = Fail("not looked up");
  Result<models::App> app = Fail("not looked up");
  std::optional<platform::time::Time> expires_at;
  std::optional<Status> budget;
};

// `budget_llm`, when given, is checked for the app of an active token: the
// pass-through routes need that check next, and it costs no extra trip.
TokenLookup LookUpAPIToken(services::ServiceInterface& service,
                           services::BudgetServiceInterface& budgets, const std::string& secret,
                           const models::LLM* budget_llm) {
  services::APITokenLookup found = service.LookUpAPIToken(secret);
  TokenLookup out{.credential = std::move(found.credential),
                  .app = std::move(found.app),
                  .expires_at = found.expires_at};
  if (budget_llm != nullptr && out.credential && out.credential->active && out.app &&
      out.app->is_active) {
    Result<services::BudgetStatus> status = budgets.CheckBudget(*out.app, budget_llm);
    out.budget = status ? Status() : Status(Fail(status.error()));
  }
  return out;
}

// A bearer token tried as an OAuth access token and, when it is none and
// no plugin hook has to be asked in between, as an API token: one trip to
// the pool for the common case.
struct BearerLookup {
  Result<models::AccessToken> access = Fail("not looked up");
  std::optional<TokenLookup> api;
};

}  // namespace

// What a request addresses: one of these is set (none on other paths).
struct CredentialValidator::Target {
  std::string datasource;
  std::string llm;
  std::string route;
  std::string tool;
};

std::string ToolSlugFromPath(std::string_view path) {
  std::vector<std::string_view> parts = platform::text::Split(path, "/");
  if (parts.size() >= 3 && parts[1] == "tools") return std::string(parts[2]);
  return {};
}

CredentialValidator::CredentialValidator(core::State& proxy)
    : proxy_(proxy), cache_(proxy.credential_cache()) {
  RegisterValidator("openai", OpenAIValidator);
  RegisterValidator("anthropic", AnthropicValidator);
  RegisterValidator("google_ai", GoogleAIValidator);
  RegisterValidator("vertex", VertexValidator);
  RegisterValidator("huggingface", HuggingFaceValidator);
  RegisterValidator("ollama", OpenAIValidator);
  RegisterValidator("bedrock", BedrockValidator);
  RegisterValidator("mock", MockValidator);
  RegisterValidator("dummy", DummyValidator);
  hooks_.store(std::make_shared<const AuthHooks>());
}

std::shared_ptr<const LoadedLLM> CredentialValidator::BudgetTargetOf(std::string_view path) const {
  std::vector<std::string_view> parts = platform::text::Split(path, "/");
  if (parts.size() < 4 || parts[1] != "llm" || (parts[2] != "rest" && parts[2] != "stream")) {
    return nullptr;
  }
  return proxy_.GetLLM(parts[3]);
}

void CredentialValidator::RegisterValidator(std::string_view vendor, CredentialExtractor extractor) {
  validators_.insert_or_assign(platform::text::ToLower(vendor), std::move(extractor));
}

void CredentialValidator::SetAuthHooks(AuthHooks hooks) {
  hooks_.store(std::make_shared<const AuthHooks>(std::move(hooks)));
}

void CredentialValidator::SetPostAuthCallback(PostAuthHook hook) {
  hooks_.store(std::make_shared<const AuthHooks>(AuthHooks{.PostAuth = std::move(hook)}));
}

http::Handler CredentialValidator::Middleware(http::Handler next) {
  return [this, next = std::move(next)](http::Request& r,
                                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    co_await Serve(r, w, next);
  };
}

boost::asio::awaitable<void> CredentialValidator::Serve(http::Request& r, http::ResponseWriter& w,
                                                        const http::Handler& next) {
  std::vector<std::string_view> parts = platform::text::Split(r.path, "/");
  if (parts.size() < 2) {
    RespondWithError(w, 400, "invalid request path");
    co_return;
  }
  if (parts[1] == ".well-known") {
    co_await next(r, w);
    co_return;
  }
  std::shared_ptr<const AuthHooks> hooks = hooks_.load();
  if (hooks->PreAuth) {
    const bool handled = co_await hooks->PreAuth(w, r);
    if (handled) co_return;
  }

  constexpr std::string_view kBearer = "Bearer ";
  std::string_view authorization = r.headers.Get("Authorization");
  if (authorization.starts_with(kBearer)) {
    std::string token(authorization.substr(kBearer.size()));
    co_await ServeBearer(r, w, next, *hooks, std::move(token));
  } else {
    co_await ServeKey(r, w, next, *hooks);
  }
}

boost::asio::awaitable<void> CredentialValidator::ServeBearer(http::Request& r,
                                                              http::ResponseWriter& w,
                                                              const http::Handler& next,
                                                              const AuthHooks& hooks,
                                                              std::string token) {
  services::ServiceInterface& service = proxy_.gateway_service();
  services::BudgetServiceInterface& budgets = proxy_.budgets();
  const bool api_token_next = !hooks.CustomAuth;
  // With no hook to ask before the API tokens, a token let in lately is let
  // in from the cache. What the cache holds are API tokens, whose secrets
  // are never those of OAuth tokens, so the OAuth lookup is not missed.
  const bool cacheable = api_token_next && cache_.enabled();
  std::string cache_key;
  AppPtr app;
  if (cacheable) {
    cache_key = CredentialCache::KeyOf(token);
    if (std::optional<CredentialCache::View> view = cache_.Find(cache_key)) {
      app = std::move(view->app);
    }
  }
  const uint64_t generation = cache_.Generation();
  std::shared_ptr<const LoadedLLM> budget_llm;
  BearerLookup lookup;
  if (app == nullptr) {
    if (api_token_next) budget_llm = BudgetTargetOf(r.path);
    const models::LLM* check = budget_llm == nullptr ? nullptr : &budget_llm->llm;
    lookup = co_await RunBlocking([&service, &budgets, &token, api_token_next, check] {
      BearerLookup out;
      out.access = service.GetValidAccessTokenByToken(token);
      if (!out.access && api_token_next) out.api = LookUpAPIToken(service, budgets, token, check);
      return out;
    });
  }
  Result<models::AccessToken>& access = lookup.access;
  if (access) {
    // An OAuth token is decided here and never tried as an API token.
    std::string tool_slug = ToolSlugFromPath(r.path);
    if (tool_slug.empty()) {
      logger::Debug().Str("path", r.path).Msg("OAuth token presented on a non-tool path");
      Unauthorized(w, "Invalid or expired bearer token");
      co_return;
    }
    if (!pkg::oauthscope::Grants(access->Scope, "mcp")) {
      logger::Debug()
          .Str("scope", access->Scope)
          .Str("required", "mcp")
          .Msg("OAuth token rejected: scope does not grant MCP access");
      Unauthorized(w, "insufficient scope for this resource");
      co_return;
    }
    if (!access->AppID) {
      logger::Warn()
          .Uint("token_id", access->ID)
          .Uint("user_id", access->UserID)
          .Msg("OAuth token rejected: no app binding");
      Unauthorized(w, "invalid credential");
      co_return;
    }
    const uint64_t user_id = access->UserID;
    Result<services::User> user =
        co_await RunBlocking([&service, user_id] { return service.GetUserByID(user_id, {}); });
    if (!user) {
      RespondWithError(w, 500, "Could not retrieve user for token", user.error());
      co_return;
    }
    if (user->Disabled) {
      logger::Warn()
          .Uint("token_id", access->ID)
          .Uint("user_id", user_id)
          .Msg("OAuth token rejected: user account is disabled");
      RespondWithError(w, 403, "user account is disabled");
      co_return;
    }
    const std::string client_id = access->ClientID;
    Result<models::OAuthClient> client =
        co_await RunBlocking([&service, &client_id] { return service.GetOAuthClient(client_id); });
    if (!client) {
      RespondWithError(w, 500, "Could not retrieve client for token", client.error());
      co_return;
    }
    const uint64_t app_id = *access->AppID;
    Result<models::App> app =
        co_await RunBlocking([&service, app_id] { return service.GetAppByID(app_id); });
    if (!app) {
      logger::Debug()
          .Err(app.error())
          .Uint("app_id", app_id)
          .Msg("OAuth token references an app that could not be loaded");
      Unauthorized(w, "invalid credential");
      co_return;
    }
    if (!app->is_active) {
      RespondWithError(w, 403, "app is inactive");
      co_return;
    }
    if (app->user_id != user_id) {
      logger::Warn()
          .Uint("token_id", access->ID)
          .Uint("token_user_id", user_id)
          .Uint("app_id", app->id)
          .Uint("app_user_id", app->user_id)
          .Msg("OAuth token rejected: bound app is not owned by the token's user");
      Unauthorized(w, "invalid credential");
      co_return;
    }
    const bool granted = co_await AuthorizeToolAccess(r, w, *app, tool_slug);
    if (!granted) co_return;
    r.context.Set(kUserKey, std::move(*user));
    r.context.Set(kOAuthClientKey, std::move(*client));
    r.context.Set(kScopeKey, access->Scope);
    r.context.Set(kAppKey, AppPtr(std::make_shared<const models::App>(std::move(*app))));
    co_await next(r, w);
    co_return;
  }

  std::vector<std::string_view> parts = platform::text::Split(r.path, "/");
  const bool tool_path = parts.size() >= 3 && parts[1] == "tools";
  if (hooks.CustomAuth) {
    Result<CustomAuthResult> custom = co_await hooks.CustomAuth(token, r);
    if (!custom) {
      RespondWithError(w, 500, "Authentication error", custom.error());
      co_return;
    }
    if (custom->authenticated) {
      const std::string hook_tool = tool_path ? ToolSlugFromPath(r.path) : std::string();
      co_await ServeHookApp(r, w, next, hooks, custom->app_id, hook_tool);
      co_return;
    }
  }

  std::optional<Status> budget;
  if (app == nullptr) {
    TokenLookup found;
    if (lookup.api) {
      found = std::move(*lookup.api);
    } else {
      found = co_await RunBlocking([&service, &budgets, &token] {
        return LookUpAPIToken(service, budgets, token, nullptr);
      });
    }
    if (!found.credential || !found.credential->active || !found.app) {
      Unauthorized(w, "Invalid or expired bearer token");
      co_return;
    }
    app = std::make_shared<const models::App>(std::move(*found.app));
    budget = std::move(found.budget);
    if (cacheable && app->is_active) {
      cache_.Store(std::move(cache_key), generation,
                   {.credential_id = found.credential->id,
                    .key_id = found.credential->key_id,
                    .app = app},
                   found.expires_at);
    }
  }
  if (!app->is_active) {
    RespondWithError(w, 403, "app is inactive");
    co_return;
  }
  if (tool_path) {
    const bool granted = co_await AuthorizeToolAccess(r, w, *app, parts[2]);
    if (!granted) co_return;
    r.context.Set(kAppKey, AppPtr(app));
    co_await next(r, w);
    co_return;
  }
  if (parts.size() >= 3 && (parts[1] == "llm" || parts[1] == "ai" || parts[1] == "anthropic")) {
    Target target;
    if (parts[1] == "llm") {
      target.llm = std::string(parts.size() >= 4 ? parts[3] : parts[2]);
    } else {
      target.route = std::string(parts[2]);
    }
    const std::string& slug = target.llm.empty() ? target.route : target.llm;
    // An LLM that is not loaded is left to the route, which answers it.
    if (proxy_.GetLLM(slug) != nullptr) {
      const bool granted = co_await ResourceGranted(r, *app, target);
      if (!granted) {
        Unauthorized(w, "Invalid API key or insufficient permissions.");
        co_return;
      }
    }
  }
  r.context.Set(kAppKey, AppPtr(app));
  if (budget && budget_llm != nullptr) {
    r.context.Set(kBudgetCheckKey, BudgetCheckResult{.app_id = app->id,
                                                     .llm_id = budget_llm->llm.id,
                                                     .status = std::move(*budget)});
  }
  if (hooks.PostAuth) {
    logger::Debug().Uint("app_id", app->id).Msg("Bearer token auth: Calling post-auth hook");
    const bool blocked = co_await hooks.PostAuth(w, r, app->id);
    if (blocked) {
      logger::Debug().Msg("Bearer token auth: Post-auth hook blocked the request");
      co_return;
    }
    logger::Debug().Msg("Bearer token auth: Post-auth hook completed");
  }
  co_await next(r, w);
}

boost::asio::awaitable<void> CredentialValidator::ServeKey(http::Request& r,
                                                           http::ResponseWriter& w,
                                                           const http::Handler& next,
                                                           const AuthHooks& hooks) {
  std::vector<std::string_view> parts = platform::text::Split(r.path, "/");
  if (parts.size() < 3) {
    RespondWithError(w, 400, "invalid request path for API key auth");
    co_return;
  }
  Target target;
  std::string_view first = parts[1];
  if (first == "llm") {
    target.llm = std::string(parts.size() >= 4 ? parts[3] : parts[2]);
  } else if (first == "datasource") {
    target.datasource = std::string(parts[2]);
  } else if (first == "tools") {
    target.tool = std::string(parts[2]);
  } else if (first == "ai" || first == "anthropic") {
    target.route = std::string(parts[2]);
  } else if (first == ".well-known") {
    co_await next(r, w);
    co_return;
  } else {
    RespondWithError(w, 400, "invalid request path");
    co_return;
  }
  const std::string& named = !target.llm.empty()          ? target.llm
                             : !target.datasource.empty() ? target.datasource
                             : !target.tool.empty()       ? target.tool
                                                          : target.route;
  if (named.empty()) {
    Unauthorized(w, "Missing or invalid authentication method.");
    co_return;
  }

  std::string key;
  if (!target.datasource.empty()) {
    key = std::string(r.headers.Get("Authorization"));
    if (key.empty()) {
      Unauthorized(w, "Missing Authorization header for datasource");
      co_return;
    }
  } else if (!target.llm.empty()) {
    std::shared_ptr<const LoadedLLM> llm = proxy_.GetLLM(target.llm);
    if (llm == nullptr) {
      RespondWithError(w, 404, "[cred validator] LLM not found " + target.llm);
      co_return;
    }
    auto extractor = validators_.find(platform::text::ToLower(llm->llm.vendor));
    if (extractor == validators_.end()) {
      RespondWithError(w, 400, "no validator for this llm vendor");
      co_return;
    }
    Result<std::string> extracted = extractor->second(r);
    if (!extracted) {
      Unauthorized(w, "invalid API key for llm pass through", extracted.error().message());
      co_return;
    }
    key = std::move(*extracted);
  } else if (!target.tool.empty()) {
    key = std::string(r.headers.Get("Authorization"));
    if (key.empty()) key = http::QueryValue(r.raw_query, "apiKey");
    if (key.empty()) {
      Unauthorized(w, "missing Authorization header or apiKey query parameter for tool request");
      co_return;
    }
  } else {
    key = std::string(r.headers.Get("Authorization"));
    if (key.empty() && first == "anthropic") key = std::string(r.headers.Get("x-api-key"));
    if (key.empty()) {
      Unauthorized(w, "missing credentials for route");
      co_return;
    }
  }
  if (key.empty()) {
    Unauthorized(w, "Missing or invalid API key.");
    co_return;
  }
  if (!target.tool.empty()) r.context.Set(kToolSlugKey, target.tool);

  if (hooks.CustomAuth) {
    Result<CustomAuthResult> custom = co_await hooks.CustomAuth(key, r);
    if (!custom) {
      Unauthorized(w, "Authentication failed", custom.error().message());
      co_return;
    }
    if (custom->authenticated) {
      co_await ServeHookApp(r, w, next, hooks, custom->app_id, target.tool);
      co_return;
    }
  }

  const bool valid = co_await CheckAPICredential(r, key, target);
  if (!valid) {
    Unauthorized(w, "Invalid API key or insufficient permissions.");
    co_return;
  }
  if (hooks.PostAuth) {
    const models::App* app = AppOf(r);
    const uint64_t app_id = app == nullptr ? 0 : app->id;
    logger::Debug().Uint("app_id", app_id).Msg("Calling post-auth hook with authenticated app_id");
    const bool blocked = co_await hooks.PostAuth(w, r, app_id);
    if (blocked) {
      logger::Debug().Msg("Post-auth hook blocked the request");
      co_return;
    }
    logger::Debug().Msg("Post-auth hook completed successfully");
  } else {
    logger::Debug().Msg("No post-auth hook registered");
  }
  co_await next(r, w);
}

boost::asio::awaitable<void> CredentialValidator::ServeHookApp(http::Request& r,
                                                               http::ResponseWriter& w,
                                                               const http::Handler& next,
                                                               const AuthHooks& hooks,
                                                               uint64_t app_id,
                                                               std::string_view tool_slug) {
  services::ServiceInterface& service = proxy_.gateway_service();
  Result<models::App> loaded =
      co_await RunBlocking([&service, app_id] { return service.GetAppByID(app_id); });
  if (!loaded) {
    RespondWithError(w, 500, "Failed to retrieve app", loaded.error());
    co_return;
  }
  auto app = std::make_shared<const models::App>(std::move(*loaded));
  if (!app->is_active) {
    RespondWithError(w, 403, "app is inactive");
    co_return;
  }
  std::vector<std::string_view> parts = platform::text::Split(r.path, "/");
  if (parts.size() >= 3 && parts[1] == "tools") {
    const bool granted = co_await AuthorizeToolAccess(r, w, *app, tool_slug);
    if (!granted) co_return;
    r.context.Set(kAppKey, AppPtr(app));
    co_await next(r, w);
    co_return;
  }
  r.context.Set(kAppKey, AppPtr(app));
  if (hooks.PostAuth) {
    const bool blocked = co_await hooks.PostAuth(w, r, app->id);
    if (blocked) co_return;
  }
  co_await next(r, w);
}

boost::asio::awaitable<bool> CredentialValidator::AuthorizeToolAccess(http::Request& r,
                                                                      http::ResponseWriter& w,
                                                                      const models::App& app,
                                                                      std::string_view tool_slug) {
  services::ServiceInterface& service = proxy_.gateway_service();
  const std::string slug(tool_slug);
  Result<models::Tool> tool =
      co_await RunBlocking([&service, &slug] { return service.GetToolBySlug(slug); });
  if (tool) {
    for (const models::Tool& t : app.tools) {
      if (t.id == tool->id) {
        r.context.Set(kToolKey, std::move(*tool));
        r.context.Set(kToolSlugKey, slug);
        co_return true;
      }
    }
    logger::Debug()
        .Uint("app_id", app.id)
        .Uint("tool_id", tool->id)
        .Str("tool_slug", slug)
        .Msg("Tool authorization denied: app is not entitled to this tool");
  }
  Unauthorized(w, "invalid credential");
  co_return false;
}

boost::asio::awaitable<bool> CredentialValidator::CheckAPICredential(http::Request& r,
                                                                     std::string_view key,
                                                                     const Target& target) {
  services::ServiceInterface& service = proxy_.gateway_service();
  services::BudgetServiceInterface& budgets = proxy_.budgets();
  const std::string secret(key);
  std::string cache_key;
  AppPtr app;
  if (cache_.enabled()) {
    cache_key = CredentialCache::KeyOf(secret);
    if (std::optional<CredentialCache::View> view = cache_.Find(cache_key)) {
      app = std::move(view->app);
    }
  }
  std::shared_ptr<const LoadedLLM> budget_llm;
  std::optional<Status> budget;
  if (app == nullptr) {
    const uint64_t generation = cache_.Generation();
    budget_llm = BudgetTargetOf(r.path);
    const models::LLM* check = budget_llm == nullptr ? nullptr : &budget_llm->llm;
    // The credential and its app in one trip to the pool; an inactive
    // credential's app is loaded too, for the refusal's record.
    TokenLookup found = co_await RunBlocking([&service, &budgets, &secret, check] {
      return LookUpAPIToken(service, budgets, secret, check);
    });
    if (!found.credential) {
      logger::Debug().Err(found.credential.error()).Msg(
          "CheckAPICredential: GetCredentialBySecret failed");
      co_return false;
    }
    const models::Credential& cred = *found.credential;
    if (!cred.active) {
      logger::Debug().Uint("cred_id", cred.id).Msg("CheckAPICredential: Credential is inactive");
      if (found.app) {
        RecordRefusal(*found.app, 401,
                      R"({"error":"credential_inactive","detail":"API credential is inactive"})");
      }
      co_return false;
    }
    logger::Debug()
        .Uint("cred_id", cred.id)
        .Int("cred_id_signed", static_cast<int64_t>(cred.id))
        .Str("key_id", cred.key_id)
        .Msg("CheckAPICredential: Credential found and active");
    if (!found.app) {
      logger::Debug()
          .Err(found.app.error())
          .Uint("cred_id", cred.id)
          .Int("cred_id_signed", static_cast<int64_t>(cred.id))
          .Msg("CheckAPICredential: GetAppByCredentialID failed");
      co_return false;
    }
    app = std::make_shared<const models::App>(std::move(*found.app));
    if (!app->is_active) {
      logger::Debug().Uint("app_id", app->id).Msg("CheckAPICredential: App is inactive");
      RecordRefusal(*app, 403, R"({"error":"app_inactive","detail":"app is inactive"})");
      co_return false;
    }
    budget = std::move(found.budget);
    cache_.Store(std::move(cache_key), generation,
                 {.credential_id = cred.id, .key_id = cred.key_id, .app = app},
                 found.expires_at);
  }
  logger::Debug()
      .Uint("app_id", app->id)
      .Str("app_name", app->name)
      .Int("llm_count", static_cast<int64_t>(app->llms.size()))
      .Msg("CheckAPICredential: Retrieved app for credential");
  r.context.Set(kAppKey, AppPtr(app));
  if (!target.tool.empty()) r.context.Set(kToolSlugKey, target.tool);
  if (budget && budget_llm != nullptr) {
    r.context.Set(kBudgetCheckKey, BudgetCheckResult{.app_id = app->id,
                                                     .llm_id = budget_llm->llm.id,
                                                     .status = std::move(*budget)});
  }
  co_return co_await ResourceGranted(r, *app, target);
}

boost::asio::awaitable<bool> CredentialValidator::ResourceGranted(http::Request& r,
                                                                  const models::App& app,
                                                                  const Target& target) {
  if (!target.datasource.empty()) {
    std::shared_ptr<const models::Datasource> ds = proxy_.GetDatasource(target.datasource);
    if (ds == nullptr) co_return false;
    for (const models::Datasource& d : app.datasources) {
      if (d.id == ds->id) co_return true;
    }
    co_return false;
  }
  if (!target.llm.empty()) {
    std::shared_ptr<const LoadedLLM> llm = proxy_.GetLLM(target.llm);
    if (llm == nullptr) {
      logger::Debug().Str("llm_slug", target.llm).Msg(
          "CheckAPICredential: LLM not found in proxy cache");
      co_return false;
    }
    const bool debug = logger::Enabled(logger::Level::kDebug);
    if (debug) {
      logger::Debug()
          .Uint("llm_id", llm->llm.id)
          .Str("llm_slug", target.llm)
          .Uint("app_id", app.id)
          .Int("app_llm_count", static_cast<int64_t>(app.llms.size()))
          .Msg("CheckAPICredential: Checking if app has access to LLM");
    }
    for (size_t i = 0; i < app.llms.size(); ++i) {
      if (debug) {
        logger::Debug()
            .Int("index", static_cast<int64_t>(i))
            .Uint("app_llm_id", app.llms[i].id)
            .Uint("required_llm_id", llm->llm.id)
            .Msg("CheckAPICredential: Comparing LLM IDs");
      }
      if (app.llms[i].id == llm->llm.id) {
        logger::Debug().Msg("CheckAPICredential: App has access to LLM - validation PASSED");
        co_return true;
      }
    }
    LLMLookup lookup = [this](std::string_view slug) -> std::shared_ptr<const models::LLM> {
      auto loaded = proxy_.GetLLM(slug);
      if (loaded == nullptr) return nullptr;
      return std::shared_ptr<const models::LLM>(loaded, &loaded->llm);
    };
    if (FailoverGrantsAccess(r, proxy_.failover_token(), lookup, &app, &llm->llm)) {
      logger::Debug()
          .Uint("app_id", app.id)
          .Uint("llm_id", llm->llm.id)
          .Str("origin_slug", r.headers.Get(kFailoverOriginHeader))
          .Msg("CheckAPICredential: access inherited via failover origin - validation PASSED");
      co_return true;
    }
    logger::Debug()
        .Uint("app_id", app.id)
        .Uint("required_llm_id", llm->llm.id)
        .Str("llm_slug", target.llm)
        .Int("app_llms_count", static_cast<int64_t>(app.llms.size()))
        .Msg("CheckAPICredential: App does not have access to this LLM - validation FAILED");
    co_return false;
  }
  if (!target.route.empty()) {
    std::shared_ptr<const LoadedLLM> llm = proxy_.GetLLM(target.route);
    co_return llm != nullptr && HasLLM(app, llm->llm.id);
  }
  if (!target.tool.empty()) {
    services::ServiceInterface& service = proxy_.gateway_service();
    const std::string slug = target.tool;
    Result<models::Tool> tool =
        co_await RunBlocking([&service, &slug] { return service.GetToolBySlug(slug); });
    if (!tool) co_return false;
    for (const models::Tool& t : app.tools) {
      if (t.id == tool->id) {
        r.context.Set(kToolKey, std::move(*tool));
        co_return true;
      }
    }
    co_return false;
  }
  co_return false;
}

}  // namespace pontrel::proxy::stages
