#pragma once
// The request-context values the proxy shares with code outside it, under
// the keys that code knows them by. Everything else a request establishes
// lives in its core::RequestContext (request_context.h).
//
//   "request_id"         set by the server's request-ID middleware; the
//                        proxy reads it (RunStages keeps a view)
//   "app"                the caller's app (std::shared_ptr<const
//                        models::App>), shown to the plugins' hooks while
//                        they run (the credential check sets it then)
//   "toolSlug"           the addressed tool's slug (tool paths), shown to
//                        the hooks likewise
//   "upstream_override"  a replacement upstream base URL (std::string) a
//                        post-authentication hook may place; the credential
//                        check takes it into the context
// Values under other types than these count as absent.

#include <memory>
#include <string>
#include <string_view>

#include "models/records.h"
#include "platform/http/request.h"
#include "proxy/core/request_context.h"

namespace pontrel::proxy::core {

inline constexpr std::string_view kAppKey = "app";
inline constexpr std::string_view kToolSlugKey = "toolSlug";
inline constexpr std::string_view kRequestIDKey = "request_id";
inline constexpr std::string_view kUpstreamOverrideKey = "upstream_override";

// The app a hook finds in the request, or null when none is there or the
// value is not an app.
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
