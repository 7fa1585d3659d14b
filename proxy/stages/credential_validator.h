#pragma once
// The credential check: who is calling, and may they use what they address.
//
// Every authenticated route runs three stages: the pre-authentication
// hook (RunPreAuthHooks), the check (Authenticate or AuthenticateWithBudget)
// and the post-authentication hook (RunPostAuthHooks). The check accepts
// OAuth access tokens on tool paths, lets the custom authentication hook of
// the plugins authenticate, validates API tokens of apps (as bearer tokens
// or in the vendor's own header), tests that the app is active and may use
// the addressed LLM (directly or as the failover target of an LLM it may
// use), datasource, route or tool, puts the app into the request context
// and notes whether the post-authentication hook runs (not on tool paths).
// Refusals are answered here with the proxy's error reply.
//
// Service lookups run on the blocking pool; the hooks are read once per
// request (core::State::auth_hooks). While no custom authentication hook
// runs for the request, API tokens let in lately are let in again from a
// short-lived cache (core::CredentialCache) without a trip to the pool.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/request_context.h"

namespace pontrel::proxy::stages {

// The pre-authentication hook, when set and wanted by the path's LLM; it
// may answer the request. Reads the request's hooks and which of them run
// into the context (RequestContext::plugins) for the two stages after it.
// Paths the check answers or passes at once (shorter than "/x", and
// "/.well-known/...") run no hook.
boost::asio::awaitable<core::Next> RunPreAuthHooks(core::State& state, core::RequestContext& rc,
                                                   platform::http::Request& r,
                                                   platform::http::ResponseWriter& w);

// The post-authentication hook, when the check let the app in on a way
// that runs it; it sees the app in the request's context and may answer
// the request or leave an "upstream_override" for the route.
boost::asio::awaitable<core::Next> RunPostAuthHooks(core::State& state, core::RequestContext& rc,
                                                    platform::http::Request& r,
                                                    platform::http::ResponseWriter& w);

// The check of any route; the LLM a path names is looked up once into the
// context (core::RouteLLM).
boost::asio::awaitable<core::Next> Authenticate(core::State& state, core::RequestContext& rc,
                                                platform::http::Request& r,
                                                platform::http::ResponseWriter& w);

// The same for a pass-through route ("/llm/rest/<slug>/...",
// "/llm/stream/<slug>/..."), whose budget check comes next: a token looked
// up on the blocking pool has the budget of the app on the route's LLM
// checked in the same trip, into the context's `budget`.
boost::asio::awaitable<core::Next> AuthenticateWithBudget(core::State& state,
                                                          core::RequestContext& rc,
                                                          platform::http::Request& r,
                                                          platform::http::ResponseWriter& w);

// The tool slug of a path "/tools/<slug>..." (possibly empty), else empty.
std::string ToolSlugFromPath(std::string_view path);

}  // namespace pontrel::proxy::stages
