/*
 * Puts the management route sets on the one group it is given, in a fixed order, and stops at the
 * first set that fails, returning its error; the sets registered before it stay on the group.
 */
#include "internal/api/handlers/handlers.h"

namespace pontrel::internal::api::handlers {

Status RegisterManagementRoutes(platform::http::RouterGroup& group, ServiceContainer& services) {
  if (Status s = RegisterLLMRoutes(group, services); !s) return s;
  if (Status s = RegisterAppRoutes(group, services); !s) return s;
  if (Status s = RegisterBudgetRoutes(group, services); !s) return s;
  if (Status s = RegisterTokenRoutes(group, services); !s) return s;
  if (Status s = RegisterAnalyticsRoutes(group, services); !s) return s;
  if (Status s = RegisterPricingRoutes(group, services); !s) return s;
  if (Status s = RegisterFilterRoutes(group, services); !s) return s;
  return RegisterPluginRoutes(group, services);
}

}  // namespace pontrel::internal::api::handlers
