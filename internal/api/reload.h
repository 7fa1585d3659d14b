#pragma once
// The management routes of a control instance: distributed reloads of
// namespaces and edges, the status of reload operations, and the stored
// edge instances. They exist only on a router built with a reload
// coordinator, behind the admin guard:
//   POST /namespace/reload, GET /namespace/reload/operations,
//   GET /namespace/reload/:operation_id/status, POST /edge/reload,
//   GET /edge/reload/:operation_id/status, GET /edge/status,
//   GET /edge/:edge_id/status.

#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/engine.h"
#include "platform/sql/database.h"

namespace pontrel::internal::services {
class ReloadCoordinator;
}

namespace pontrel::internal::api {

// Registers the seven routes on `group` (the admin group under /api/v1).
Status RegisterReloadRoutes(platform::http::RouterGroup& group,
                            std::shared_ptr<services::ReloadCoordinator> coordinator,
                            std::shared_ptr<platform::sql::Database> db);

// Empty when valid, else the validation text ("🔒 SECURITY: ...").
Status ValidateEdgeID(std::string_view id);
Status ValidateOperationID(std::string_view id);

}  // namespace pontrel::internal::api
