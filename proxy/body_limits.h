#pragma once
// The proxy's request-body limits, for the server to apply at a request's
// headers (platform/http/body_policy.h): the /llm routes take
// EffectiveLLMMaxBodyBytes and the unified router's two rewritten routes
// kUnifiedRouterMaxBodyBytes, each refused with the route's own 413
// answer; the datasource routes their body limit, refused with their 400
// "request body too large". The proxy's other routes have no limit of
// their own.

#include "platform/http/body_policy.h"
#include "proxy/core/config.h"

namespace pontrel::proxy {

platform::http::BodyPolicyFn NewBodyPolicy(const core::Config& config);

}  // namespace pontrel::proxy
