#pragma once
// The API-token guard of the management API.
//
// RequireAuth finds the caller's token, validates it with the provider (on
// the blocking pool, since validation reads the database) and, when it is
// valid, records the result for the handlers behind it; RequireScopes then
// refuses tokens that lack the required scopes. Refusals answer in the
// management API's JSON error shape and stop the request.
//
// The result is kept in the request's router store ("auth_result", with
// "app_id" and "scopes" beside it) exactly as long as the request is inside
// the guarded chain: GetAuthResult and GetAppID read it there and see
// nothing outside it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/auth_provider.h"
#include "platform/http/handler.h"

namespace pontrel::internal::auth {

// The presented token: the "Authorization" header, without a leading
// "Bearer " (that exact case and one blank); any other non-empty header
// value whole; without a header, the query parameter "token".
std::string ExtractToken(const platform::http::Request& request);

// True when nothing is required, when `held` contains "*" or "admin", or
// when every required scope is held (exact, case-sensitive).
bool HasRequiredScopes(const services::Scopes& held, const std::vector<std::string>& required);

platform::http::Middleware RequireAuth(std::shared_ptr<services::AuthProvider> provider);
platform::http::Middleware RequireScopes(std::vector<std::string> required);

// The validation result recorded by RequireAuth for this request, or null.
const services::AuthResult* GetAuthResult(const platform::http::Request& request);
// The token's app, or 0 when the request passed no authentication.
uint64_t GetAppID(const platform::http::Request& request);

// The first value of a query parameter in a raw query ("+" and %XX
// decoded); empty when absent or malformed.
std::string QueryValue(std::string_view raw_query, std::string_view key);

}  // namespace pontrel::internal::auth
