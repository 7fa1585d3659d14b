#pragma once
// The proxy's authentication hooks over the plugin runtime: "pre_auth"
// before the credential check, "auth" in place of the API-token check and
// "post_auth" after it, each running the plugins linked to the LLM a path
// "/llm/<kind>/<slug>/..." names (other paths pass untouched).
//
//   PreAuth   a plugin may block (its status, or 403, its headers and body)
//             or change the request's headers and body.
//   CustomAuth  a plugin may authenticate the request as an app (its
//             "app_id", a decimal number above 0) or refuse it; the reason
//             is the hook's error. An authenticating answer without a
//             usable app ID is the refusal "no app_id on a
//             plugin-authenticated request".
//   PostAuth  as PreAuth; besides, the plugins' context updates become
//             text values of the request's context, except under the keys
//             the proxy itself sets there ("app", "user", "tool", ...).
// A chain that fails, or a linked plugin that cannot be loaded, answers
// 500 {"error": "Plugin execution failed"} (the auth hook: its error).
//
// The hooks run their look-ups and plugin calls on the blocking pool. The
// proxy asks PluginKinds first, so that an LLM without plugins of a kind
// costs its requests one cached lookup and no hook call.

#include <memory>

#include "proxy/core/auth_hooks.h"

namespace pontrel::internal::services {
class GatewayServiceInterface;
}
namespace pontrel::plugins {
class PluginManager;
}

namespace pontrel::internal::server {

struct AuthHookServices {
  std::shared_ptr<services::GatewayServiceInterface> gateway;
  std::shared_ptr<plugins::PluginManager> plugins;
  std::string edge_id;         // may be empty
  std::string edge_namespace;  // may be empty
};

proxy::core::AuthHooks CreateAuthHooks(AuthHookServices services);

}  // namespace pontrel::internal::server
