#pragma once
// The edge's hub-spoke services beside the edge client: the reload handler,
// the budget synchronisation, the plugin payload queue and the built-in
// plugins, built once the service container exists and installed on the
// client.

#include <functional>
#include <memory>

#include "internal/config/config.h"
#include "internal/grpc/edge/control_payload_queue.h"
#include "internal/grpc/edge/edge_client.h"
#include "internal/grpc/edge/reload_handler.h"
#include "internal/services/budget_sync_handler.h"
#include "internal/services/service_container.h"
#include "platform/sql/database.h"

namespace pontrel::cmd::pontrel {

struct EdgeServices {
  std::shared_ptr<::pontrel::internal::grpc::edge::EdgeReloadHandler> reload;
  std::shared_ptr<::pontrel::internal::services::BudgetSyncHandler> budget_sync;
  // Null when CONTROL_PAYLOAD_ENABLED is false or the queue did not start.
  std::shared_ptr<::pontrel::internal::grpc::edge::ControlPayloadQueue> payload_queue;
  // Stops the built-in plugins (the analytics pulse sends its last pulse);
  // the shutdown calls it while the edge client still runs. Null without
  // the plugin runtime.
  std::function<void()> stop_builtin_plugins;
};

// Builds the three and installs them on the client; the queue also goes to
// the management service for plugins. The client's callbacks
// refer to them weakly: the caller keeps the returned services for as long
// as the client runs. No step fails the start-up; failures are logged.
EdgeServices WireEdgeServices(const std::shared_ptr<::pontrel::internal::grpc::edge::SimpleEdgeClient>& client,
                              std::shared_ptr<::pontrel::platform::sql::Database> db,
                              const ::pontrel::internal::config::Config& config,
                              ::pontrel::internal::services::ServiceContainer& container);

}  // namespace pontrel::cmd::pontrel
