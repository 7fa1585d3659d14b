#pragma once
// Edge-mode start-up: the edge client before any service, then the joints
// between it and the hub-spoke services once they exist.

#include <memory>

#include "internal/config/config.h"
#include "internal/grpc/edge/edge_client.h"
#include "internal/services/hub_spoke_container.h"
#include "platform/sql/database.h"

namespace pontrel::cmd::pontrel {

// Creates and starts the edge client: dial, register, stream. An error
// ("failed to connect to control server: %w", ...) ends the start-up.
::pontrel::Result<std::shared_ptr<::pontrel::internal::grpc::edge::SimpleEdgeClient>> StartEdgeClient(
    const ::pontrel::internal::config::Config& config);

// Installs the snapshot handler (apply to the local database, reload the
// model routers, hand the snapshot to the provider), applies the first
// snapshot, and gives the edge client to the token-validating gateway
// service. No step fails the start-up; each failure is logged.
void WireEdge(::pontrel::internal::grpc::edge::SimpleEdgeClient& client,
              const std::shared_ptr<::pontrel::internal::grpc::edge::SimpleEdgeClient>& shared,
              ::pontrel::internal::services::HubSpokeServiceContainer& hub,
              std::shared_ptr<::pontrel::platform::sql::Database> db,
              const ::pontrel::internal::config::Config& config);

}  // namespace pontrel::cmd::pontrel
