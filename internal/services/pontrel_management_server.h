#pragma once
// PontrelManagementServer: the service through which plugin processes call
// back into the gateway (pontrel_management.PontrelManagementService). A
// plugin may list and read LLMs, apps and model prices, read an app's
// budget status, validate a credential secret, store an app with its links,
// keep a private key/value store and, on an edge, queue payloads for the
// control side.
//
// One server per gateway process. The plugin manager registers, on each
// plugin's brokered connection, the instance BindToPlugin returns for that
// plugin; every call is first checked against that plugin's ID, its row
// (present, active) and the scope the call requires (its `service_scopes`
// column; no scope implies another). The server itself, registered without
// a binding, answers every call Unimplemented.
//
// Thread-safe: calls from every plugin arrive concurrently. Every call
// blocks on the database (the gRPC runtime's threads are the blocking
// ones). Expired key/value entries are purged by a background thread every
// kv_purge_interval until the server is destroyed.

#include <chrono>
#include <cstdint>
#include <memory>

#include "plugins/interfaces/control_payload_queue.h"
#include "plugins/interfaces/plugin_bound_service.h"
#include "platform/base/error.h"
#include "proto/services/plugin_management_server.h"

namespace pontrel::platform::sql {
class Database;
}

namespace pontrel::internal::services {

class GatewayServiceInterface;
class BudgetServiceInterface;
class ManagementServiceInterface;
class CryptoServiceInterface;

struct PontrelManagementServerOptions {
  // How often entries past their expiry are deleted from the plugin
  // key/value store (a read never answers them either way). Zero: never.
  std::chrono::milliseconds kv_purge_interval = std::chrono::minutes(10);
};

class PontrelManagementServer : public proto::services::UnimplementedPontrelManagementServiceServer,
                                public plugins::interfaces::PluginBoundService {
 public:
  // Attaches the edge's payload queue; until then QueueControlPayload
  // answers that no queue is available. Called once during start-up.
  virtual void SetControlPayloadQueue(
      std::shared_ptr<plugins::interfaces::ControlPayloadQueueInterface> queue) = 0;

  // Deletes the key/value entries whose expiry has passed; the number
  // deleted.
  virtual Result<int64_t> PurgeExpiredPluginKV() = 0;
};

// The crypto service is held and used by no call.
std::shared_ptr<PontrelManagementServer> NewPontrelManagementServer(
    std::shared_ptr<platform::sql::Database> db, std::shared_ptr<GatewayServiceInterface> gateway,
    std::shared_ptr<BudgetServiceInterface> budget,
    std::shared_ptr<ManagementServiceInterface> management,
    std::shared_ptr<CryptoServiceInterface> crypto, PontrelManagementServerOptions options = {});

}  // namespace pontrel::internal::services
