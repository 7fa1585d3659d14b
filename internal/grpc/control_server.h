#pragma once
// ControlServer: a control instance's side of the hub-spoke protocol
// (pontrel.ConfigurationSyncService over gRPC).
//
// Edges register (RegisterEdge answers with a full snapshot), keep one
// stream open (registration frame, heartbeats, configuration requests,
// reload reports), validate tokens they do not hold and send analytics
// pulses. Every call must carry "authorization: Bearer <token>" with the
// configured token or the next one (during a rotation); without any token
// configured every call is refused.
//
// The registry of edges lives in memory; each registration is also written
// to edge_instances. A sweep (every `sweep_interval`) forgets edges whose
// stream is gone or whose last heartbeat is older than `stale_after`; an
// edge that registered and has not opened its stream yet keeps its place
// for `registration_grace`. A frame from an edge the registry does not hold
// ends its stream with NOT_FOUND "edge not registered", so the edge
// registers again.
//
// Sends on a stream go one at a time through that stream's own queue, never
// under the registry lock, each within `send_timeout` (a send that cannot
// finish in time cancels its stream).
//
// Thread-safe. Construct, Listen/Start once, Stop once; Stop before the
// database goes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/services/reload_coordinator.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::internal::config {
struct HubSpokeConfig;
}

namespace pontrel::internal::grpc {

struct ControlServerOptions {
  // How often the stale-edge sweep runs.
  std::chrono::milliseconds sweep_interval = std::chrono::minutes(2);
  // A heartbeat older than this makes an edge dead; exactly this old still
  // counts as alive.
  std::chrono::milliseconds stale_after = std::chrono::minutes(10);
  // How long a registered edge without a stream is kept by the sweep.
  std::chrono::milliseconds registration_grace = std::chrono::minutes(2);
  // Heartbeats stamp edge_instances.last_heartbeat at most this often.
  std::chrono::milliseconds heartbeat_row_interval = std::chrono::minutes(1);
  // Longest one send on a stream may take.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(10);
  // Longest Stop waits for calls and streams to end before cutting them.
  std::chrono::milliseconds stop_timeout = std::chrono::seconds(10);
};

class ControlServer : public services::ControlServerInterface {
 public:
  ~ControlServer() override;

  // Binds GRPCHost:GRPCPort (port 0 picks a free one) and serves without
  // blocking. Errors: "failed to listen on <address>: ...",
  // "failed to load TLS credentials: ...".
  virtual Status Listen() = 0;
  // Listen, then block until Stop. Returns no error after Stop.
  virtual Status Start() = 0;
  // The bound port, 0 before Listen.
  virtual uint16_t port() const = 0;
  // Sends each streaming edge a shutdown notice, stops the sweep and the
  // server; bounded by `stop_timeout` plus one `send_timeout`.
  virtual void Stop() = 0;
};

// Starts the sweep at once. `db` must outlive the server.
std::unique_ptr<ControlServer> NewControlServer(const config::HubSpokeConfig& config,
                                                std::shared_ptr<platform::sql::Database> db,
                                                ControlServerOptions options = {});

}  // namespace pontrel::internal::grpc
