#pragma once
// The request-context values the proxy sets and reads, under the keys other
// components know them by, with typed accessors.
//
//   "app"                  the caller's app (std::shared_ptr<const models::App>)
//   "tool", "toolSlug"     the addressed tool and its slug (tool paths)
//   "user", "oauthClient", "scope"   the OAuth caller (tool paths)
//   "model_name"           the model the request asks for (std::string)
//   "is_streaming_request" whether it asks for a stream (bool)
//   "request_id"           set by the server's request-ID middleware
//   "upstream_override"    a replacement upstream base URL (std::string),
//                          placed by a post-authentication plugin
//   "budget_check"         the budget check of the request's app and LLM,
//                          made in the credential check's trip to the
//                          blocking pool (BudgetCheckResult)
// Values under other types than these count as absent (or, for "app", as
// an invalid app).

#include <memory>
#include <string>
#include <string_view>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "proxy/core/request_context.h"

namespace pontrel::proxy::core {

inline constexpr std::string_view kAppKey = "app";
inline constexpr std::string_view kToolKey = "tool";
inline constexpr std::string_view kToolSlugKey = "toolSlug";
inline constexpr std::string_view kUserKey = "user";
inline constexpr std::string_view kOAuthClientKey = "oauthClient";
inline constexpr std::string_view kScopeKey = "scope";
inline constexpr std::string_view kModelNameKey = "model_name";
inline constexpr std::string_view kIsStreamingKey = "is_streaming_request";
inline constexpr std::string_view kRequestIDKey = "request_id";
inline constexpr std::string_view kUpstreamOverrideKey = "upstream_override";
inline constexpr std::string_view kBudgetCheckKey = "budget_check";

// The app of the request, or null when none is there or the value is not
// an app.
inline const models::App* AppOf(const platform::http::Request& r) {
  const AppPtr* app = r.context.Get<AppPtr>(kAppKey);
  return app == nullptr ? nullptr : app->get();
}

// A text value, or empty when absent or not a text.
inline std::string_view TextOf(const platform::http::Request& r, std::string_view key) {
  const std::string* s = r.context.Get<std::string>(key);
  return s == nullptr ? std::string_view{} : std::string_view(*s);
}

}  // namespace pontrel::proxy::core
