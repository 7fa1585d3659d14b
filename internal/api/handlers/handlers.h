#pragma once
// The management API's resource handlers: LLMs, apps, API tokens,
// analytics, model prices, filters and budgets.
//
// Each handler is made once, when the router is built, from the service
// container, which must outlive the router; it keeps no state of its own.
// A request is parsed on its I/O thread, its one service call runs on the
// blocking pool, and it gets one JSON answer: "data" on success, "message"
// on writes, "pagination" on the paged lists, {"error", "message"} on
// failure. Service errors choose the status by their text: one containing
// "not found" answers 404 where a handler tests for it, one reporting that
// a name is taken answers 409.
//
// The routes belong behind the admin guard; the Register* functions add
// them to a group that already carries it (the "/api/v1" group).

#include "platform/base/error.h"
#include "platform/http/engine.h"
#include "platform/http/handler.h"

namespace pontrel::internal::services {
class ServiceContainer;
}

namespace pontrel::internal::api::handlers {

using platform::http::Handler;
using services::ServiceContainer;

// /llms
Handler ListLLMs(ServiceContainer& services);
Handler CreateLLM(ServiceContainer& services);
Handler GetLLM(ServiceContainer& services);
Handler UpdateLLM(ServiceContainer& services);
Handler DeleteLLM(ServiceContainer& services);
// 501 when the container's gateway service is not the database-backed one.
Handler GetLLMStats(ServiceContainer& services);

// /apps
Handler ListApps(ServiceContainer& services);
Handler CreateApp(ServiceContainer& services);
Handler GetApp(ServiceContainer& services);
Handler UpdateApp(ServiceContainer& services);
Handler DeleteApp(ServiceContainer& services);
Handler GetAppLLMs(ServiceContainer& services);
Handler UpdateAppLLMs(ServiceContainer& services);

// /tokens. The token's value appears only in CreateToken's answer; the
// other answers show the stored details, which hold no value.
Handler ListTokens(ServiceContainer& services);
Handler CreateToken(ServiceContainer& services);
Handler GetTokenInfo(ServiceContainer& services);
Handler RevokeToken(ServiceContainer& services);

// /analytics
Handler GetAnalyticsEvents(ServiceContainer& services);
Handler GetAnalyticsEventRequest(ServiceContainer& services);
Handler GetAnalyticsEventResponse(ServiceContainer& services);
Handler GetAnalyticsSummary(ServiceContainer& services);
Handler GetCostAnalysis(ServiceContainer& services);

// /pricing
Handler ListModelPrices(ServiceContainer& services);
Handler CreateModelPrice(ServiceContainer& services);
Handler GetModelPrice(ServiceContainer& services);
Handler UpdateModelPrice(ServiceContainer& services);
Handler DeleteModelPrice(ServiceContainer& services);

// /filters and /llms/:id/filters
Handler ListFilters(ServiceContainer& services);
Handler CreateFilter(ServiceContainer& services);
Handler GetFilter(ServiceContainer& services);
Handler UpdateFilter(ServiceContainer& services);
Handler DeleteFilter(ServiceContainer& services);
Handler GetLLMFilters(ServiceContainer& services);
Handler UpdateLLMFilters(ServiceContainer& services);

// /budgets. 501 for the summary when the container's budget service is
// not the database-backed one.
Handler ListBudgets(ServiceContainer& services);
Handler GetBudgetUsage(ServiceContainer& services);
Handler UpdateBudget(ServiceContainer& services);
Handler GetBudgetHistory(ServiceContainer& services);

// /plugins and /llms/:id/plugins (plugins.cpp). Stored changes are
// followed by a background reconciliation of the running plugins; the
// health, OCI status and pre-warm routes answer 503 "Plugin manager not
// available" without the plugin runtime's manager.
Handler ListPlugins(ServiceContainer& services);
Handler CreatePlugin(ServiceContainer& services);
Handler GetPlugin(ServiceContainer& services);
Handler UpdatePlugin(ServiceContainer& services);
Handler DeletePlugin(ServiceContainer& services);
Handler TestPlugin(ServiceContainer& services);
Handler GetLLMPlugins(ServiceContainer& services);
Handler UpdateLLMPlugins(ServiceContainer& services);
Handler GetPluginHealth(ServiceContainer& services);
Handler GetOCIPluginStatus(ServiceContainer& services);
Handler TriggerPluginPreWarm(ServiceContainer& services);

// Route registration on the guarded group; each fails only when a route
// collides with one already registered.
Status RegisterLLMRoutes(platform::http::RouterGroup& group, ServiceContainer& services);
Status RegisterAppRoutes(platform::http::RouterGroup& group, ServiceContainer& services);
Status RegisterBudgetRoutes(platform::http::RouterGroup& group, ServiceContainer& services);
Status RegisterTokenRoutes(platform::http::RouterGroup& group, ServiceContainer& services);
Status RegisterAnalyticsRoutes(platform::http::RouterGroup& group, ServiceContainer& services);
Status RegisterPricingRoutes(platform::http::RouterGroup& group, ServiceContainer& services);
Status RegisterFilterRoutes(platform::http::RouterGroup& group, ServiceContainer& services);
Status RegisterPluginRoutes(platform::http::RouterGroup& group, ServiceContainer& services);

// All of the above, in that order.
Status RegisterManagementRoutes(platform::http::RouterGroup& group, ServiceContainer& services);

}  // namespace pontrel::internal::api::handlers
