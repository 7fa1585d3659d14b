/*
 * Guards routes with a bearer token and a list of required scopes. RequireAuth takes the token
 * from the request, has the provider check it on the blocking pool and stores the result in the
 * request's keys while the rest of the chain runs; RequireScopes and the handlers read it from
 * there through GetAuthResult. RequireScopes therefore has to come after RequireAuth in a chain.
 */
#include "internal/auth/middleware.h"

#include <unordered_set>

#include "logger/logger.h"
#include "platform/async/run_blocking.h"
#include "platform/http/request.h"
#include "platform/json/writer.h"

namespace pontrel::internal::auth {
namespace {

namespace http = platform::http;

// Where the guard leaves its result in the router's per-request store.
constexpr std::string_view kAuthResultKey = "auth_result";
constexpr std::string_view kAppIDKey = "app_id";
constexpr std::string_view kScopesKey = "scopes";

// The result lives exactly as long as the request is inside the guarded
// chain.
struct StoredResult {
  http::Request& request;
  // Being a destructor, this also runs when the guarded handler throws, so no path out of the
  // chain leaves the result behind.
  ~StoredResult() {
    request.keys.Del(kAuthResultKey);
    request.keys.Del(kAppIDKey);
    request.keys.Del(kScopesKey);
  }
};

void WriteError(http::ResponseWriter& w, int status, std::string_view title,
                std::string_view message) {
  std::string body = "{\"error\":";
  platform::json::AppendString(body, title);
  body += ",\"message\":";
  platform::json::AppendString(body, message);
  body += '}';
  // The header has to be set before WriteHeader, which sends the status and headers on their way
  // ahead of the body.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  return http::QueryValue(raw_query, key);
}

// Looks at the header first and at the "token" query parameter only when the header is missing or
// empty. "Bearer abc" gives "abc", a header without that exact prefix is taken whole, and "Bearer
// " with nothing after it gives an empty token, which RequireAuth answers 401.
std::string ExtractToken(const http::Request& request) {
  std::string_view header = request.headers.Get("Authorization");
  if (header.empty()) return QueryValue(request.raw_query, "token");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.starts_with(kBearer)) return std::string(header.substr(kBearer.size()));
  return std::string(header);
}

// Every required scope must be held, unless the token holds "*" or "admin", which satisfy any
// list. An empty requirement passes even a token without scopes, because it is tested first.
bool HasRequiredScopes(const services::Scopes& held, const std::vector<std::string>& required) {
  if (required.empty()) return true;
  if (!held) return false;
  // The set holds views into the strings of `held` and so must not outlive it; here it ends with
  // the call.
  std::unordered_set<std::string_view> set(held->begin(), held->end());
  if (set.contains("*") || set.contains("admin")) return true;
  for (const std::string& scope : required) {
    if (!set.contains(scope)) return false;
  }
  return true;
}

http::Middleware RequireAuth(std::shared_ptr<services::AuthProvider> provider) {
  return [provider = std::move(provider)](http::Handler next) -> http::Handler {
    return [provider, next = std::move(next)](http::Request& r,
                                              http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      std::string token = ExtractToken(r);
      if (token.empty()) {
        WriteError(w, 401, "Unauthorized", "Missing or invalid authorization token");
        co_return;
      }
      // The job owns what it touches: it runs to its end even when this
      // request is cancelled.
      auto shared = std::make_shared<std::pair<std::string, std::optional<Result<services::AuthResult>>>>(
          std::move(token), std::nullopt);
      std::function<void()> job = [provider, shared] {
        shared->second.emplace(provider->ValidateToken(shared->first));
      };
      co_await platform::async::RunBlockingJob(std::move(job));
      Result<services::AuthResult>& result = *shared->second;
      // The cause goes to the log only, and the client gets a fixed text. A refused token, by
      // contrast, is answered with the provider's own message.
      if (!result) {
        logger::Error().Err(result.error()).Msg("Token validation failed");
        WriteError(w, 500, "Internal Server Error", "Failed to validate token");
        co_return;
      }
      if (!result->valid) {
        WriteError(w, 401, "Unauthorized", result->error);
        co_return;
      }
      // The app ID and scopes are stored before the whole result, since that last call moves it
      // away and `result` may not be read afterwards.
      r.keys.Set(kAppIDKey, result->app_id);
      r.keys.Set(kScopesKey, result->scopes);
      r.keys.Set(kAuthResultKey, std::move(*result));
      // Lives in this coroutine's frame, so the keys stay set until the awaited chain below has
      // ended.
      StoredResult stored{r};
      co_await next(r, w);
    };
  };
}

http::Middleware RequireScopes(std::vector<std::string> required) {
  return [required = std::move(required)](http::Handler next) -> http::Handler {
    return [required, next = std::move(next)](http::Request& r,
                                              http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      const services::AuthResult* result = GetAuthResult(r);
      // No stored result means that RequireAuth did not run before this guard, and the request is
      // refused rather than let through.
      if (result == nullptr) {
        WriteError(w, 401, "Unauthorized", "Authentication required");
        co_return;
      }
      if (!HasRequiredScopes(result->scopes, required)) {
        WriteError(w, 403, "Forbidden", "Insufficient permissions");
        co_return;
      }
      co_await next(r, w);
    };
  };
}

// The pointer refers to the value in the request's keys and is good only inside the guarded chain;
// outside it the result is null.
const services::AuthResult* GetAuthResult(const http::Request& request) {
  return request.keys.Get<services::AuthResult>(kAuthResultKey);
}

uint64_t GetAppID(const http::Request& request) {
  const services::AuthResult* result = GetAuthResult(request);
  // 0 stands for "not authenticated", so callers must not take it for an app.
  return result == nullptr ? 0 : result->app_id;
}

}  // namespace pontrel::internal::auth
