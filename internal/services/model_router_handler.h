#pragma once
// The "/router/:routerSlug/v1/chat/completions" and ".../v1/completions"
// routes: choose a vendor for the body's model, record the decision for
// analytics, rewrite the request to the chosen LLM's OpenAI-compatible route
// ("/ai/{llm slug}/...") with the mapped model, and hand it to the proxy.
//
// The decision id travels with the rewritten request in kRouterDecisionHeader
// (set here, replacing whatever the client sent); the proxy takes it into its
// request context and hands it to the analytics facade with the proxy log.

#include <memory>
#include <string_view>

#include "analytics/analytics.h"
#include "internal/services/model_router_service.h"
#include "platform/http/engine.h"
#include "platform/http/handler.h"

namespace pontrel::internal::services {

using analytics::kRouterDecisionHeader;

class ModelRouterHandler {
 public:
  ModelRouterHandler(std::shared_ptr<ModelRouterService> routers,
                     platform::http::Handler chat_handler);

  boost::asio::awaitable<void> Serve(platform::http::Request& request,
                                     platform::http::ResponseWriter& w) const;
  // The handler and the routes refer to this object, which must outlive
  // them.
  platform::http::Handler AsHandler() const;
  // Mounts both routes on `group` (the server's root).
  Status Register(platform::http::RouterGroup& group) const;

 private:
  std::shared_ptr<ModelRouterService> routers_;
  platform::http::Handler chat_handler_;
};

std::shared_ptr<ModelRouterHandler> NewModelRouterHandler(
    std::shared_ptr<ModelRouterService> routers, platform::http::Handler chat_handler);

// The router error answer: {"error":{"code":..,"message":..,"type":"model_router_error"}}.
void RespondWithRouterError(platform::http::ResponseWriter& w, int status,
                            std::string_view message);

}  // namespace pontrel::internal::services
