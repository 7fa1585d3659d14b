/*
 * Works out from a request's credential which app it acts for, and answers the request itself when
 * it refuses. A request passes RunPreAuthHooks, then Authenticate or AuthenticateWithBudget, then
 * RunPostAuthHooks; RequestContext carries the hooks, app, tool, budget result and due
 * post-authentication hook between them. Inside, Check::Run sends a token after "Bearer " to one
 * path, which tries OAuth first, and other requests to a second path that looks where the
 * addressed resource expects its key. Service lookups go through RunBlocking, and API tokens that
 * were let in are kept in the state's credential cache so that later requests can skip the lookup.
 */
#include "proxy/stages/credential_validator.h"

#include <array>
#include <map>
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
#include "proxy/stages/credential_extractors.h"
#include "services/budget_service_interface.h"
#include "services/service_interface.h"

namespace pontrel::proxy::stages {
using namespace pontrel::proxy::core;
namespace {

namespace http = platform::http;
using platform::async::RunBlocking;


// Compares ids, not slugs or names, so the grant follows the LLM record itself.
bool HasLLM(const models::App& app, uint64_t id) {
  for (const models::LLM& l : app.llms) {
    if (l.id == id) return true;
  }
  return false;
}

// Needs an app to file the refusal under, so a token that leads to no app leaves no record here.
// The vendor "auth" sets these entries apart from those of a real LLM vendor.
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
  // Both results start out as failures, so a lookup that was never filled in reads as a refusal
  // and not as an empty credential or app.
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
  // The budget is only checked for a token that could be let in; an inactive credential or app is
  // refused by the caller anyway. The order of the tests matters, since credential and app may
  // only be dereferenced once they are known to hold a value.
  if (budget_llm != nullptr && out.credential && out.credential->active && out.app &&
      out.app->is_active) {
    Result<services::BudgetStatus> status = budgets.CheckBudget(*out.app, budget_llm);
    // Only pass or failure is kept. A failed check does not refuse the token: its error travels on
    // in the status for the stage that asks about the budget.
    out.budget = status ? Status() : Status(Fail(status.error()));
  }
  return out;
}

// A bearer token tried as an OAuth access token and, when it is none and
// no plugin hook has to be asked in between, as an API token: one trip to
// the pool for the common case.
struct BearerLookup {
  // Stays a failure when the token was found in the cache and no lookup ran, which is what makes
  // Bearer skip its OAuth branch then.
  Result<models::AccessToken> access = Fail("not looked up");
  // Empty when the token was an OAuth token, or when a custom hook has to be asked before API
  // tokens are tried.
  std::optional<TokenLookup> api;
};

// The first four pieces of the path split at "/" and how many pieces the
// whole split has; the check reads no further, and splits once.
struct PathParts {
  // These are views into the split path, so the path string must outlive them and stay unchanged.
  // Pieces the path does not have remain empty views.
  std::array<std::string_view, 4> head;
  size_t count = 0;
  size_t size() const { return count; }
  // Takes only indexes 0 to 3 and does not check them; size() may be larger than that, so test it
  // for the piece wanted but never loop up to it.
  std::string_view operator[](size_t i) const { return head[i]; }
};

// A leading "/" yields an empty first piece: "/llm/call/gpt/v1" gives "", "llm", "call", "gpt" and
// a count of 5, with "v1" counted but not kept. An empty path counts as one empty piece, and "/"
// as two.
PathParts SplitPath(std::string_view path) {
  PathParts parts;
  for (;;) {
    const size_t slash = path.find('/');
    if (parts.count < parts.head.size()) parts.head[parts.count] = path.substr(0, slash);
    ++parts.count;
    // The last piece has no slash after it; it has been stored and counted by now, so the count is
    // the number of slashes plus one.
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// What a request addresses: one of these is set (none on other paths).
struct Target {
  std::string datasource;
  std::string llm;
  std::string route;
  std::string tool;
};

// The vendors' own places for an app's key, by lower-case vendor name.
const std::map<std::string, CredentialExtractor, std::less<>>& Extractors() {
  // Built on first use and never destroyed, so requests still running at shutdown can read it. The
  // std::less<> comparator lets a lookup take a string_view without making a string.
  static const auto* table = new std::map<std::string, CredentialExtractor, std::less<>>{
      {"openai", OpenAIValidator},       {"anthropic", AnthropicValidator},
      {"google_ai", GoogleAIValidator},  {"vertex", VertexValidator},
      {"huggingface", HuggingFaceValidator}, {"ollama", OpenAIValidator},
      {"bedrock", BedrockValidator},     {"mock", MockValidator},
      {"dummy", DummyValidator},
  };
  return *table;
}

// The plugins' hooks receive the request itself, and their contract is the
// request's context: the app under "app" (and, on tool paths, the slug
// under "toolSlug") when they run, and an "upstream_override" a
// post-authentication hook may leave for the route. This is the one place
// the credential check writes there, and only when a hook will read it.
void ShowToHooks(const RequestContext& rc, http::Request& r) {
  if (rc.app != nullptr) r.context.Set(kAppKey, rc.app);
  if (!rc.tool_slug.empty()) r.context.Set(kToolSlugKey, rc.tool_slug);
}

// Reads the request's hooks and which of them run (once per request; the
// later stages find both in the context). Only an LLM path's LLM has
// plugins; one cached lookup answers for the three hooks.
void ReadHooks(State& state, RequestContext& rc, const PathParts& parts) {
  // A set hooks pointer marks the work as done, so the hooks and kinds the request started with
  // stay in force for its later stages, even if the state's hooks are replaced meanwhile.
  if (rc.plugins.hooks != nullptr) return;
  rc.plugins.hooks = state.auth_hooks();
  const AuthHooks& hooks = *rc.plugins.hooks;
  uint32_t kinds = kPreAuthHookBit | kCustomAuthHookBit | kPostAuthHookBit;
  // Without PluginKinds nobody can say which plugins the LLM has, so all three kinds count as
  // wanted. With it, the kinds start at none and only a loaded LLM on a path such as
  // "/llm/call/gpt" can add some.
  if (hooks.PluginKinds) {
    kinds = 0;
    if (parts.size() >= 4 && parts[0].empty() && parts[1] == "llm") {
      const std::shared_ptr<const LoadedLLM>& llm = RouteLLM(state, rc, parts[3]);
      if (llm != nullptr) kinds = hooks.PluginKinds(llm->llm.id);
    }
  }
  // A kind also needs its hook to be set, whatever the plugins ask for; the callers test only the
  // bit before they call the hook. With just PreAuth set, all three bits shrink to
  // kPreAuthHookBit.
  if (!hooks.PreAuth) kinds &= ~kPreAuthHookBit;
  if (!hooks.CustomAuth) kinds &= ~kCustomAuthHookBit;
  if (!hooks.PostAuth) kinds &= ~kPostAuthHookBit;
  rc.plugins.kinds = kinds;
}

// Paths the credential check answers or passes before any hook runs.
bool HooksSkip(const PathParts& parts) { return parts.size() < 2 || parts[1] == ".well-known"; }

// One request's credential check.
class Check {
 public:
  Check(State& state, RequestContext& rc, http::Request& r, http::ResponseWriter& w,
        bool budget_next)
      : state_(state), rc_(rc), r_(r), w_(w), cache_(state.credential_cache()),
        budget_next_(budget_next) {}

  boost::asio::awaitable<Next> Run();

 private:
  boost::asio::awaitable<Next> Bearer(const AuthHooks& hooks, const PathParts& parts,
                                      std::string token);
  boost::asio::awaitable<Next> Key(const AuthHooks& hooks, const PathParts& parts);
  // After a custom hook authenticated the app: load it, test it, hand on.
  boost::asio::awaitable<Next> HookApp(const PathParts& parts,
                                       uint64_t app_id, std::string_view tool_slug);
  // Grants the app the tool, putting it and its slug into the context, or
  // answers 401.
  boost::asio::awaitable<bool> AuthorizeToolAccess(const models::App& app,
                                                   std::string_view tool_slug);
  // The resource test of a validated app.
  boost::asio::awaitable<bool> ResourceGranted(const models::App& app, const Target& target);
  boost::asio::awaitable<bool> CheckAPICredential(std::string_view key, const Target& target);
  // The LLM whose budget the token lookup checks: the route's, on a
  // pass-through route; null elsewhere.
  const LoadedLLM* BudgetTarget(const PathParts& parts) {
    // The fourth piece is the LLM's slug, "gpt" in "/llm/call/gpt". The result is also null for an
    // LLM that is not loaded, and then the token lookup leaves the budget alone.
    if (!budget_next_ || parts.size() < 4) return nullptr;
    return RouteLLM(state_, rc_, parts[3]).get();
  }
  // Reads rc_.app, so the app must be in the context before this is called. After a cache hit
  // there is no budget result and nothing is kept. The app and LLM ids are stored with the status
  // to show which pair it was made for.
  void KeepBudget(std::optional<Status>& budget, const LoadedLLM* budget_llm) {
    if (!budget || budget_llm == nullptr) return;
    rc_.budget = BudgetCheckResult{
        .app_id = rc_.app->id, .llm_id = budget_llm->llm.id, .status = std::move(*budget)};
  }

  State& state_;
  RequestContext& rc_;
  http::Request& r_;
  http::ResponseWriter& w_;
  CredentialCache& cache_;
  // True when made by AuthenticateWithBudget: the lookup then fetches the budget result along with
  // the token.
  const bool budget_next_;
  // Whether the custom and post-authentication hooks run for this request
  // (set and, with AuthHooks::PluginKinds, wanted by the path's LLM).
  bool custom_ = false;
  bool post_ = false;
};

}  // namespace


// Gives "calc" for "/tools/calc/run" and an empty string for "/tools" or any path whose second
// piece is not "tools". Callers treat the empty string as "not a tool path".
std::string ToolSlugFromPath(std::string_view path) {
  PathParts parts = SplitPath(path);
  if (parts.size() >= 3 && parts[1] == "tools") return std::string(parts[2]);
  return {};
}

boost::asio::awaitable<Next> Authenticate(State& state, RequestContext& rc, http::Request& r,
                                          http::ResponseWriter& w) {
  Check check(state, rc, r, w, false);
  // The co_await here keeps `check` alive until Run is done. Handing back Run's awaitable instead
  // would destroy the object that the coroutine still works on.
  co_return co_await check.Run();
}

boost::asio::awaitable<Next> AuthenticateWithBudget(State& state, RequestContext& rc,
                                                    http::Request& r, http::ResponseWriter& w) {
  Check check(state, rc, r, w, true);
  co_return co_await check.Run();
}

boost::asio::awaitable<Next> RunPreAuthHooks(State& state, RequestContext& rc, http::Request& r,
                                             http::ResponseWriter& w) {
  const PathParts parts = SplitPath(r.path);
  if (HooksSkip(parts)) co_return Next::kContinue;
  ReadHooks(state, rc, parts);
  if ((rc.plugins.kinds & kPreAuthHookBit) == 0) co_return Next::kContinue;
  // A hook that reports the request as handled has taken over the answer, so the credential check
  // must not run after it.
  const bool handled = co_await rc.plugins.hooks->PreAuth(w, r);
  co_return handled ? Next::kAnswered : Next::kContinue;
}

boost::asio::awaitable<Next> RunPostAuthHooks(State&, RequestContext& rc, http::Request& r,
                                              http::ResponseWriter& w) {
  using From = RequestContext::PluginSlot::PostAuthFrom;
  const From from = rc.plugins.post_auth;
  // The credential check sets post_auth only on the ways in that call for this hook and when its
  // bit is set, so this one test stands for the check of the kinds.
  if (from == From::kNone) co_return Next::kContinue;
  const uint64_t app_id = rc.app == nullptr ? 0 : rc.app->id;
  if (from == From::kBearer) {
    logger::Debug().Uint("app_id", app_id).Msg("Bearer token auth: Calling post-auth hook");
  } else if (from == From::kKey) {
    logger::Debug().Uint("app_id", app_id).Msg("Calling post-auth hook with authenticated app_id");
  }
  // The hook sees the app; what it left for the route is taken into the
  // context.
  ShowToHooks(rc, r);
  const bool blocked = co_await rc.plugins.hooks->PostAuth(w, r, app_id);
  // Has to follow the hook call, since the hook is what leaves the value in the request's context.
  rc.upstream_override = std::string(TextOf(r, kUpstreamOverrideKey));
  if (from == From::kBearer) {
    logger::Debug().Msg(blocked ? "Bearer token auth: Post-auth hook blocked the request"
                                : "Bearer token auth: Post-auth hook completed");
  } else if (from == From::kKey) {
    logger::Debug().Msg(blocked ? "Post-auth hook blocked the request"
                                : "Post-auth hook completed successfully");
  }
  co_return blocked ? Next::kAnswered : Next::kContinue;
}

boost::asio::awaitable<Next> Check::Run() {
  // The pieces point into r_.path and are used after several suspensions, so the path must not
  // change while the check runs.
  const PathParts parts = SplitPath(r_.path);
  if (parts.size() < 2) {
    RespondWithError(w_, 400, "invalid request path");
    co_return Next::kAnswered;
  }
  if (parts[1] == ".well-known") co_return Next::kContinue;
  // Read by the pre-authentication stage before, on every route.
  ReadHooks(state_, rc_, parts);
  const std::shared_ptr<const AuthHooks>& hooks = rc_.plugins.hooks;
  custom_ = (rc_.plugins.kinds & kCustomAuthHookBit) != 0;
  post_ = (rc_.plugins.kinds & kPostAuthHookBit) != 0;

  constexpr std::string_view kBearer = "Bearer ";
  std::string_view authorization = r_.headers.Get("Authorization");
  // "Bearer abc" gives the token "abc". Any other Authorization value, or none, goes to Key, which
  // may find the key in another place.
  if (authorization.starts_with(kBearer)) {
    std::string token(authorization.substr(kBearer.size()));
    co_return co_await Bearer(*hooks, parts, std::move(token));
  }
  co_return co_await Key(*hooks, parts);
}

boost::asio::awaitable<Next> Check::Bearer(const AuthHooks& hooks, const PathParts& parts,
                                           std::string token) {
  services::ServiceInterface& service = state_.gateway_service();
  services::BudgetServiceInterface& budgets = state_.budgets();
  // A custom hook goes before the API tokens, so with one in play neither the cache nor the
  // combined lookup may let a token in ahead of it.
  const bool api_token_next = !custom_;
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
  // Read before the lookup starts, so that Store gets the generation the cache had at that moment.
  // Read afterwards, a change of generation during the lookup would be hidden from Store.
  const uint64_t generation = cache_.Generation();
  const LoadedLLM* budget_llm = nullptr;
  BearerLookup lookup;
  if (app == nullptr) {
    if (api_token_next) budget_llm = BudgetTarget(parts);
    const models::LLM* check = budget_llm == nullptr ? nullptr : &budget_llm->llm;
    // The captures by reference hold because this coroutine stays suspended, with its locals and
    // the token in its frame, until the blocking work is done.
    lookup = co_await RunBlocking([&service, &budgets, &token, api_token_next, check] {
      BearerLookup out;
      out.access = service.GetValidAccessTokenByToken(token);
      // The API token lookup runs only when the OAuth lookup fails, in the same trip; with a
      // custom hook it is left for after the hook.
      if (!out.access && api_token_next) out.api = LookUpAPIToken(service, budgets, token, check);
      return out;
    });
  }
  Result<models::AccessToken>& access = lookup.access;
  if (access) {
    // An OAuth token is decided here and never tried as an API token.
    std::string tool_slug = ToolSlugFromPath(r_.path);
    // OAuth tokens are good for tools only: "/llm/call/gpt" gives an empty slug and a 401 with the
    // same message an unknown token gets.
    if (tool_slug.empty()) {
      logger::Debug().Str("path", r_.path).Msg("OAuth token presented on a non-tool path");
      Unauthorized(w_, "Invalid or expired bearer token");
      co_return Next::kAnswered;
    }
    if (!pkg::oauthscope::Grants(access->Scope, "mcp")) {
      logger::Debug()
          .Str("scope", access->Scope)
          .Str("required", "mcp")
          .Msg("OAuth token rejected: scope does not grant MCP access");
      Unauthorized(w_, "insufficient scope for this resource");
      co_return Next::kAnswered;
    }
    // The app comes from the token's own binding. Without one there is nothing to test the tool
    // grant against, so the token is refused and no other app of the user is tried.
    if (!access->AppID) {
      logger::Warn()
          .Uint("token_id", access->ID)
          .Uint("user_id", access->UserID)
          .Msg("OAuth token rejected: no app binding");
      Unauthorized(w_, "invalid credential");
      co_return Next::kAnswered;
    }
    const uint64_t user_id = access->UserID;
    Result<services::User> user =
        co_await RunBlocking([&service, user_id] { return service.GetUserByID(user_id, {}); });
    if (!user) {
      // A user that cannot be loaded is answered with 500, as is a client below, while an app that
      // cannot be loaded counts as a bad credential and gets 401.
      RespondWithError(w_, 500, "Could not retrieve user for token", user.error());
      co_return Next::kAnswered;
    }
    if (user->Disabled) {
      logger::Warn()
          .Uint("token_id", access->ID)
          .Uint("user_id", user_id)
          .Msg("OAuth token rejected: user account is disabled");
      RespondWithError(w_, 403, "user account is disabled");
      co_return Next::kAnswered;
    }
    const std::string client_id = access->ClientID;
    Result<models::OAuthClient> client =
        co_await RunBlocking([&service, &client_id] { return service.GetOAuthClient(client_id); });
    if (!client) {
      RespondWithError(w_, 500, "Could not retrieve client for token", client.error());
      co_return Next::kAnswered;
    }
    const uint64_t app_id = *access->AppID;
    Result<models::App> bound =
        co_await RunBlocking([&service, app_id] { return service.GetAppByID(app_id); });
    if (!bound) {
      logger::Debug()
          .Err(bound.error())
          .Uint("app_id", app_id)
          .Msg("OAuth token references an app that could not be loaded");
      Unauthorized(w_, "invalid credential");
      co_return Next::kAnswered;
    }
    if (!bound->is_active) {
      RespondWithError(w_, 403, "app is inactive");
      co_return Next::kAnswered;
    }
    // The token must belong to the user who owns the app. If token and app name different users,
    // the request is refused although both were found and the app is active.
    if (bound->user_id != user_id) {
      logger::Warn()
          .Uint("token_id", access->ID)
          .Uint("token_user_id", user_id)
          .Uint("app_id", bound->id)
          .Uint("app_user_id", bound->user_id)
          .Msg("OAuth token rejected: bound app is not owned by the token's user");
      Unauthorized(w_, "invalid credential");
      co_return Next::kAnswered;
    }
    // Writes the 401 itself when it refuses, so nothing more may be sent here. When it grants, the
    // tool and its slug are already in the context.
    const bool granted = co_await AuthorizeToolAccess(*bound, tool_slug);
    if (!granted) co_return Next::kAnswered;
    // User, client, scope and app enter the context only after all tests have passed. The moves
    // come last because the tests above still read `user` and `bound`.
    rc_.user = std::make_shared<const services::User>(std::move(*user));
    rc_.oauth_client = std::move(*client);
    rc_.scope = access->Scope;
    rc_.app = std::make_shared<const models::App>(std::move(*bound));
    co_return Next::kContinue;
  }

  const bool tool_path = parts.size() >= 3 && parts[1] == "tools";
  if (custom_) {
    // A hook error ends the request. A hook that ran but did not authenticate the token lets it
    // fall through to the API token lookup below.
    Result<CustomAuthResult> custom = co_await hooks.CustomAuth(token, r_);
    if (!custom) {
      RespondWithError(w_, 500, "Authentication error", custom.error());
      co_return Next::kAnswered;
    }
    if (custom->authenticated) {
      const std::string hook_tool = tool_path ? ToolSlugFromPath(r_.path) : std::string();
      co_return co_await HookApp(parts, custom->app_id, hook_tool);
    }
  }

  std::optional<Status> budget;
  if (app == nullptr) {
    TokenLookup found;
    // Filled unless a custom hook was asked first; only in that case is a second trip needed, and
    // it checks no budget.
    if (lookup.api) {
      found = std::move(*lookup.api);
    } else {
      found = co_await RunBlocking([&service, &budgets, &token] {
        return LookUpAPIToken(service, budgets, token, nullptr);
      });
    }
    // An unknown token, an inactive credential and a missing app all get the same answer, so the
    // client can't tell them apart.
    if (!found.credential || !found.credential->active || !found.app) {
      Unauthorized(w_, "Invalid or expired bearer token");
      co_return Next::kAnswered;
    }
    app = std::make_shared<const models::App>(std::move(*found.app));
    budget = std::move(found.budget);
    // An inactive app is not stored, so it is looked up again on the next request and can be let
    // in once it is active. The entry vouches for the token only; the tool and LLM tests below
    // also run after a cache hit.
    if (cacheable && app->is_active) {
      cache_.Store(std::move(cache_key), generation,
                   {.credential_id = found.credential->id,
                    .key_id = found.credential->key_id,
                    .app = app},
                   found.expires_at);
    }
  }
  if (!app->is_active) {
    RespondWithError(w_, 403, "app is inactive");
    co_return Next::kAnswered;
  }
  if (tool_path) {
    const bool granted = co_await AuthorizeToolAccess(*app, parts[2]);
    if (!granted) co_return Next::kAnswered;
    rc_.app = std::move(app);
    co_return Next::kContinue;
  }
  if (parts.size() >= 3 && (parts[1] == "llm" || parts[1] == "ai" || parts[1] == "anthropic")) {
    Target target;
    if (parts[1] == "llm") {
      // "/llm/call/gpt" has four pieces and names "gpt" in the last; the short form "/llm/gpt" has
      // three and names it in the third.
      target.llm = std::string(parts.size() >= 4 ? parts[3] : parts[2]);
    } else {
      target.route = std::string(parts[2]);
    }
    const std::string& slug = target.llm.empty() ? target.route : target.llm;
    // An LLM that is not loaded is left to the route, which answers it.
    if (RouteLLM(state_, rc_, slug) != nullptr) {
      const bool granted = co_await ResourceGranted(*app, target);
      if (!granted) {
        Unauthorized(w_, "Invalid API key or insufficient permissions.");
        co_return Next::kAnswered;
      }
    }
  }
  // The app has to be in the context before KeepBudget, which takes the app id from there.
  rc_.app = std::move(app);
  KeepBudget(budget, budget_llm);
  if (post_) rc_.plugins.post_auth = RequestContext::PluginSlot::PostAuthFrom::kBearer;
  co_return Next::kContinue;
}

// Each kind of resource has its own place for the key, so the target is worked out from the path
// first, then the key is read, then tested against that target.
boost::asio::awaitable<Next> Check::Key(const AuthHooks& hooks, const PathParts& parts) {
  if (parts.size() < 3) {
    RespondWithError(w_, 400, "invalid request path for API key auth");
    co_return Next::kAnswered;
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
    co_return Next::kContinue;
  } else {
    RespondWithError(w_, 400, "invalid request path");
    co_return Next::kAnswered;
  }
  const std::string& named = !target.llm.empty()          ? target.llm
                             : !target.datasource.empty() ? target.datasource
                             : !target.tool.empty()       ? target.tool
                                                          : target.route;
  // Reached by paths that end in a slash, such as "/ai/", whose third piece exists but is empty.
  if (named.empty()) {
    Unauthorized(w_, "Missing or invalid authentication method.");
    co_return Next::kAnswered;
  }

  std::string key;
  if (!target.datasource.empty()) {
    // The whole header value is the key. Values starting with "Bearer " have already gone to the
    // bearer path.
    key = std::string(r_.headers.Get("Authorization"));
    if (key.empty()) {
      Unauthorized(w_, "Missing Authorization header for datasource");
      co_return Next::kAnswered;
    }
  } else if (!target.llm.empty()) {
    // The LLM must be loaded before the key can be read, since its vendor decides which extractor
    // applies. An unknown LLM is therefore answered with 404 whatever key was sent.
    const std::shared_ptr<const LoadedLLM>& llm = RouteLLM(state_, rc_, target.llm);
    if (llm == nullptr) {
      RespondWithError(w_, 404, "[cred validator] LLM not found " + target.llm);
      co_return Next::kAnswered;
    }
    const auto& extractors = Extractors();
    // The table's names are in lower case, so a vendor stored as "OpenAI" finds the "openai"
    // entry.
    auto extractor = extractors.find(platform::text::ToLower(llm->llm.vendor));
    if (extractor == extractors.end()) {
      RespondWithError(w_, 400, "no validator for this llm vendor");
      co_return Next::kAnswered;
    }
    Result<std::string> extracted = extractor->second(r_);
    if (!extracted) {
      Unauthorized(w_, "invalid API key for llm pass through", extracted.error().message());
      co_return Next::kAnswered;
    }
    key = std::move(*extracted);
  } else if (!target.tool.empty()) {
    key = std::string(r_.headers.Get("Authorization"));
    // The query parameter is only a fallback: when both are sent, the header wins and apiKey is
    // not read.
    if (key.empty()) key = http::QueryValue(r_.raw_query, "apiKey");
    if (key.empty()) {
      Unauthorized(w_, "missing Authorization header or apiKey query parameter for tool request");
      co_return Next::kAnswered;
    }
  } else {
    key = std::string(r_.headers.Get("Authorization"));
    // Only paths under "/anthropic/" accept x-api-key here, and only when Authorization is empty;
    // "/ai/" paths need the Authorization header.
    if (key.empty() && first == "anthropic") key = std::string(r_.headers.Get("x-api-key"));
    if (key.empty()) {
      Unauthorized(w_, "missing credentials for route");
      co_return Next::kAnswered;
    }
  }
  // The datasource, tool and route branches have already answered an empty key; this catches an
  // extractor that succeeded with an empty string.
  if (key.empty()) {
    Unauthorized(w_, "Missing or invalid API key.");
    co_return Next::kAnswered;
  }
  // Set before the custom hook runs, because ShowToHooks copies the slug from here into the
  // request's context.
  if (!target.tool.empty()) rc_.tool_slug = target.tool;

  if (custom_) {
    ShowToHooks(rc_, r_);
    Result<CustomAuthResult> custom = co_await hooks.CustomAuth(key, r_);
    if (!custom) {
      Unauthorized(w_, "Authentication failed", custom.error().message());
      co_return Next::kAnswered;
    }
    // An app named by the hook skips the API token test. Otherwise the same key is tried as an API
    // token next.
    if (custom->authenticated) {
      co_return co_await HookApp(parts, custom->app_id, target.tool);
    }
  }

  // The check returns only yes or no and logs the reason at debug level, so the client gets one
  // message for an unknown key and a missing grant alike.
  const bool valid = co_await CheckAPICredential(key, target);
  if (!valid) {
    Unauthorized(w_, "Invalid API key or insufficient permissions.");
    co_return Next::kAnswered;
  }
  if (post_) {
    rc_.plugins.post_auth = RequestContext::PluginSlot::PostAuthFrom::kKey;
  } else {
    logger::Debug().Msg("No post-auth hook registered");
  }
  co_return Next::kContinue;
}

// The hook supplies only an app id. The app is loaded afresh and must still be active, and on a
// tool path it must also hold the tool, exactly as for an API token.
boost::asio::awaitable<Next> Check::HookApp(const PathParts& parts,
                                            uint64_t app_id, std::string_view tool_slug) {
  services::ServiceInterface& service = state_.gateway_service();
  Result<models::App> loaded =
      co_await RunBlocking([&service, app_id] { return service.GetAppByID(app_id); });
  if (!loaded) {
    RespondWithError(w_, 500, "Failed to retrieve app", loaded.error());
    co_return Next::kAnswered;
  }
  auto app = std::make_shared<const models::App>(std::move(*loaded));
  if (!app->is_active) {
    RespondWithError(w_, 403, "app is inactive");
    co_return Next::kAnswered;
  }
  if (parts.size() >= 3 && parts[1] == "tools") {
    const bool granted = co_await AuthorizeToolAccess(*app, tool_slug);
    if (!granted) co_return Next::kAnswered;
    // Moved only after the tool test, which works on a reference to this app.
    rc_.app = std::move(app);
    co_return Next::kContinue;
  }
  rc_.app = std::move(app);
  if (post_) rc_.plugins.post_auth = RequestContext::PluginSlot::PostAuthFrom::kCustomAuth;
  co_return Next::kContinue;
}

boost::asio::awaitable<bool> Check::AuthorizeToolAccess(const models::App& app,
                                                        std::string_view tool_slug) {
  services::ServiceInterface& service = state_.gateway_service();
  // Copied so that the blocking call gets a std::string that lives in this frame until it is done.
  const std::string slug(tool_slug);
  Result<models::Tool> tool =
      co_await RunBlocking([&service, &slug] { return service.GetToolBySlug(slug); });
  if (tool) {
    for (const models::Tool& t : app.tools) {
      // The slug is turned into a tool record first and the grant is compared by id. An unknown
      // slug and a tool the app lacks both end in the same 401; only the debug log tells them
      // apart.
      if (t.id == tool->id) {
        rc_.tool = std::move(*tool);
        rc_.tool_slug = slug;
        co_return true;
      }
    }
    logger::Debug()
        .Uint("app_id", app.id)
        .Uint("tool_id", tool->id)
        .Str("tool_slug", slug)
        .Msg("Tool authorization denied: app is not entitled to this tool");
  }
  Unauthorized(w_, "invalid credential");
  co_return false;
}

boost::asio::awaitable<bool> Check::CheckAPICredential(std::string_view key,
                                                       const Target& target) {
  services::ServiceInterface& service = state_.gateway_service();
  services::BudgetServiceInterface& budgets = state_.budgets();
  const std::string secret(key);
  std::string cache_key;
  AppPtr app;
  if (cache_.enabled()) {
    cache_key = CredentialCache::KeyOf(secret);
    if (std::optional<CredentialCache::View> view = cache_.Find(cache_key)) {
      app = std::move(view->app);
    }
  }
  const LoadedLLM* budget_llm = nullptr;
  std::optional<Status> budget;
  if (app == nullptr) {
    // Taken before the lookup for the same reason as in Bearer: Store must get the generation from
    // before the data was read.
    const uint64_t generation = cache_.Generation();
    budget_llm = BudgetTarget(SplitPath(r_.path));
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
      // The app is known even though its credential is refused, so the refusal can be recorded for
      // that app. A token that matches no credential returned above without a record.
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
    // Reached only with an active credential and an active app. It comes before the resource test,
    // so a valid key aimed at an LLM the app lacks is still cached and is refused by that test
    // each time.
    cache_.Store(std::move(cache_key), generation,
                 {.credential_id = cred.id, .key_id = cred.key_id, .app = app},
                 found.expires_at);
  }
  logger::Debug()
      .Uint("app_id", app->id)
      .Str("app_name", app->name)
      .Int("llm_count", static_cast<int64_t>(app->llms.size()))
      .Msg("CheckAPICredential: Retrieved app for credential");
  // Copied, not moved, because the resource test below still reads the app. The context therefore
  // holds the app even when that test refuses the request.
  rc_.app = app;
  if (!target.tool.empty()) rc_.tool_slug = target.tool;
  KeepBudget(budget, budget_llm);
  co_return co_await ResourceGranted(*app, target);
}

// Tests the one field of the target that is set and returns without answering, leaving the 401 to
// the caller. A target with nothing set is refused.
boost::asio::awaitable<bool> Check::ResourceGranted(const models::App& app, const Target& target) {
  if (!target.datasource.empty()) {
    std::shared_ptr<const models::Datasource> ds = state_.GetDatasource(target.datasource);
    // A datasource that is not loaded counts as not granted.
    if (ds == nullptr) co_return false;
    for (const models::Datasource& d : app.datasources) {
      if (d.id == ds->id) co_return true;
    }
    co_return false;
  }
  if (!target.llm.empty()) {
    const std::shared_ptr<const LoadedLLM>& llm = RouteLLM(state_, rc_, target.llm);
    if (llm == nullptr) {
      logger::Debug().Str("llm_slug", target.llm).Msg(
          "CheckAPICredential: LLM not found in proxy cache");
      co_return false;
    }
    // Read once, so that with debug logging off the loop does nothing but compare ids.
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
    // The returned pointer shares ownership of the whole LoadedLLM while pointing at its llm
    // member, so the record stays valid for as long as the failover check holds it.
    LLMLookup lookup = [this](std::string_view slug) -> std::shared_ptr<const models::LLM> {
      auto loaded = state_.GetLLM(slug);
      if (loaded == nullptr) return nullptr;
      return std::shared_ptr<const models::LLM>(loaded, &loaded->llm);
    };
    // Tried only after no direct grant was found: a request that was passed on from another LLM
    // may get its access from that origin.
    if (FailoverGrantsAccess(r_, state_.failover_token(), lookup, &app, &llm->llm)) {
      logger::Debug()
          .Uint("app_id", app.id)
          .Uint("llm_id", llm->llm.id)
          .Str("origin_slug", r_.headers.Get(kFailoverOriginHeader))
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
    const std::shared_ptr<const LoadedLLM>& llm = RouteLLM(state_, rc_, target.route);
    // Routes need a direct grant; the failover rule above applies to "/llm/" targets only.
    co_return llm != nullptr && HasLLM(app, llm->llm.id);
  }
  if (!target.tool.empty()) {
    services::ServiceInterface& service = state_.gateway_service();
    const std::string slug = target.tool;
    Result<models::Tool> tool =
        co_await RunBlocking([&service, &slug] { return service.GetToolBySlug(slug); });
    if (!tool) co_return false;
    for (const models::Tool& t : app.tools) {
      if (t.id == tool->id) {
        // The tool record goes into the context only when it is granted; the slug was put there by
        // the caller.
        rc_.tool = std::move(*tool);
        co_return true;
      }
    }
    co_return false;
  }
  co_return false;
}

}  // namespace pontrel::proxy::stages
