#pragma once
// The credential check: who is calling, and may they use what they address.
//
// The first stage of every authenticated route. It runs the
// pre-authentication hook, accepts OAuth access tokens on tool paths, lets
// the custom authentication hook of the plugins authenticate, validates API
// tokens of apps (as bearer tokens or in the vendor's own header), tests
// that the app is active and may use the addressed LLM (directly or as the
// failover target of an LLM it may use), datasource, route or tool, puts
// the app into the request context and runs the post-authentication hook.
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
