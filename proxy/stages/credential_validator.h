#pragma once
// CredentialValidator: who is calling, and may they use what they address.
//
// Wraps each of the proxy's routers. It runs the pre-authentication hook,
// accepts OAuth access tokens on tool paths, lets the custom
// authentication hook of the plugins authenticate, validates API tokens of
// apps (as bearer tokens or in the vendor's own header), tests that the app
// is active and may use the addressed LLM (directly or as the failover
// target of an LLM it may use), datasource, route or tool, puts the app
// into the request context, runs the post-authentication hook and calls
// the router. Refusals are answered here with the proxy's error reply.
//
// Service lookups run on the blocking pool; the hooks record is replaced
// whole (SetAuthHooks) and read once per request. While no custom
// authentication hook is set, API tokens let in lately are let in again
// from a short-lived cache (core::CredentialCache) without a trip to the pool;
// on a pass-through route the first trip also makes the route's budget
// check, which the route then takes from the request context.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "models/records.h"
#include "platform/http/handler.h"
#include "proxy/core/auth_hooks.h"
#include "proxy/core/credential_cache.h"
#include "proxy/core/state.h"
#include "proxy/stages/credential_extractors.h"

namespace pontrel::proxy::stages {


class CredentialValidator {
 public:
  explicit CredentialValidator(core::State& proxy);

  platform::http::Handler Middleware(platform::http::Handler next);

  void SetAuthHooks(core::AuthHooks hooks);
  void SetPostAuthCallback(core::PostAuthHook hook);
  // Stores the extractor under the lower-cased vendor name.
  void RegisterValidator(std::string_view vendor, CredentialExtractor extractor);

 private:
  struct Target;
  boost::asio::awaitable<void> Serve(platform::http::Request& r, platform::http::ResponseWriter& w,
                                     const platform::http::Handler& next);
  boost::asio::awaitable<void> ServeBearer(platform::http::Request& r,
                                           platform::http::ResponseWriter& w,
                                           const platform::http::Handler& next,
                                           const core::AuthHooks& hooks, std::string token);
  boost::asio::awaitable<void> ServeKey(platform::http::Request& r,
                                        platform::http::ResponseWriter& w,
                                        const platform::http::Handler& next,
                                        const core::AuthHooks& hooks);
  // After a custom hook authenticated the app: load it, test it, hand on.
  boost::asio::awaitable<void> ServeHookApp(platform::http::Request& r,
                                            platform::http::ResponseWriter& w,
                                            const platform::http::Handler& next,
                                            const core::AuthHooks& hooks, uint64_t app_id,
                                            std::string_view tool_slug);
  // Grants the app the tool, putting "tool" and "toolSlug" into the
  // context, or answers 401.
  boost::asio::awaitable<bool> AuthorizeToolAccess(platform::http::Request& r,
                                                   platform::http::ResponseWriter& w,
                                                   const models::App& app,
                                                   std::string_view tool_slug);
  // The resource test of a validated app.
  boost::asio::awaitable<bool> ResourceGranted(platform::http::Request& r, const models::App& app,
                                               const Target& target);
  boost::asio::awaitable<bool> CheckAPICredential(platform::http::Request& r,
                                                  std::string_view key, const Target& target);
  // The LLM of a pass-through route ("/llm/rest/<slug>/...",
  // "/llm/stream/<slug>/..."), whose budget check the credential check
  // makes; null on other paths.
  std::shared_ptr<const core::LoadedLLM> BudgetTargetOf(std::string_view path) const;

  core::State& proxy_;
  std::map<std::string, CredentialExtractor, std::less<>> validators_;
  std::atomic<std::shared_ptr<const core::AuthHooks>> hooks_;
  core::CredentialCache& cache_;  // the state's
};

// The tool slug of a path "/tools/<slug>..." (possibly empty), else empty.
std::string ToolSlugFromPath(std::string_view path);

}  // namespace pontrel::proxy::stages
