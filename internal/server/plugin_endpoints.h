#pragma once
// The relay of the custom endpoints that plugins serve under
// "/plugins/<slug>/...": it checks the path, finds the plugin manager's
// route, reads the body (bounded before a byte is read: an oversized body
// answers 413 even on a route that requires a token), authenticates the
// caller with an app's API token when the route asks for it, and forwards
// the request to the plugin, answering with the plugin's whole answer or
// relaying its stream chunk by chunk.
//
// Refusals are {"error": text}: 404 "invalid plugin endpoint path", 400
// "path traversal not allowed", 404 "no endpoint registered for <METHOD>
// /plugins/<slug><sub>", 413 "request body too large (max 1MB)", 401
// "authentication required" or the token check's own text; a plugin that
// cannot be called answers 502 "plugin endpoint error: ..." (or "plugin
// streaming endpoint error: ...", "stream error: ..." for a stream that
// breaks before any output).
//
// What the plugin answers is its own except framing: the hop-by-hop
// headers it sets (Content-Length, Transfer-Encoding, Connection, ...) are
// dropped. An authenticated caller's token is not handed to the plugin
// (neither the Authorization header nor the "token" query parameter); the
// plugin gets the authenticated app instead, cached per app for
// `app_cache_ttl`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/body_policy.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace pontrel::plugins {
class PluginManager;
}
namespace pontrel::internal::services {
class GatewayServiceInterface;
class ManagementServiceInterface;
}  // namespace pontrel::internal::services

namespace pontrel::internal::server {

struct PluginEndpointOptions {
  std::shared_ptr<plugins::PluginManager> plugins;  // required
  // Validates the tokens of routes that require one (required for them).
  std::shared_ptr<services::GatewayServiceInterface> gateway;
  // Reads the authenticated app; null: plugins get no app.
  std::shared_ptr<services::ManagementServiceInterface> management;
  // The largest request body; 0 or less means 1 MiB.
  int64_t max_body_bytes = 1048576;
  // Bound of a whole answer, and of a whole stream (0: 300 s).
  std::chrono::milliseconds unary_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds stream_timeout = std::chrono::seconds(300);
  // How long an app read for an authenticated caller is handed on.
  std::chrono::milliseconds app_cache_ttl = std::chrono::seconds(30);
};

struct PluginEndpointRelay {
  platform::http::Handler handler;
  platform::http::BodyPolicyFn body_policy;
};

// The handler and body policy for "/plugins/*path". They share the app
// cache and hold the options' services.
PluginEndpointRelay NewPluginEndpointRelay(PluginEndpointOptions options);

// The caller's token: the Authorization header without a leading "Bearer ",
// the whole header when it has another form, else the "token" query
// parameter; empty when there is none.
std::string ExtractBearerToken(const platform::http::Request& request);

}  // namespace pontrel::internal::server
