#pragma once
// SimpleEdgeClient: the spoke side of the hub-spoke protocol.
//
// Start dials the control side, registers (the answer may carry the first
// configuration snapshot) and opens the change stream; a failure of any of
// the three is returned and the process is expected to stop. From then on a
// supervisor thread owns the stream: it dispatches control messages, runs a
// heartbeat thread beside it, and when the stream ends for any reason other
// than Stop or a fatal error frame it reconnects (dial, register, reopen)
// after a growing, jittered delay until it succeeds.
//
// Every call carries "authorization: Bearer <EDGE_AUTH_TOKEN>". Registration,
// full sync and token validation carry the EDGE_SYNC_TIMEOUT deadline.
//
// The client keeps the last snapshot received apart from the last one
// applied: heartbeats report the applied one's checksum and version only.
// The snapshot callback runs on the supervisor thread and says whether it
// applied the snapshot; no further control message is read meanwhile.
//
// Thread-safe. Stop may be called from any thread, more than once, and from
// the client's own callbacks; it never joins the calling thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/services/hybrid_gateway_service.h"
#include "platform/base/error.h"

namespace pontrel {
class ConfigurationSnapshot;
class ConfigurationReloadRequest;
class ConfigurationReloadResponse;
class TokenValidationResponse;
class AnalyticsPulse;
class AnalyticsPulseResponse;
}  // namespace pontrel

namespace pontrel::pkg::eventbridge {
class Bus;
struct Event;
}  // namespace pontrel::pkg::eventbridge

namespace pontrel::internal::grpc::edge {

class ControlPayloadQueue;

struct EdgeClientOptions {
  // The hub-spoke section of the configuration (endpoint, edge id and
  // namespace, token, TLS, heartbeat interval, sync timeout).
  config::HubSpokeConfig hub;
  std::string version;
  std::string build_hash;
  std::string build_time;
  // Reconnection delays: base × 2^(attempt − 1), capped, ±10 %.
  std::chrono::nanoseconds reconnect_base = std::chrono::seconds(5);
  std::chrono::nanoseconds reconnect_max = std::chrono::seconds(300);
  // Uniform in [0, 1) for the jitter; null uses a process-wide generator.
  std::function<double()> random;
  // Waits `delay` before a reconnection attempt; returns false when `stop`
  // fired first. Null waits on the clock. Tests record the delays here.
  std::function<bool(std::chrono::nanoseconds delay, const std::function<bool()>& stopped)> wait;
};

// The snapshot callback: true when the snapshot was applied.
using SnapshotHandler = std::function<bool(std::shared_ptr<const ConfigurationSnapshot>)>;
using ReloadRequestHandler = std::function<void(const ConfigurationReloadRequest&)>;

class SimpleEdgeClient : public services::EdgeTokenValidator {
 public:
  // "edge heartbeat interval must be positive: %s" comes from Start.
  explicit SimpleEdgeClient(EdgeClientOptions options);
  ~SimpleEdgeClient() override;
  SimpleEdgeClient(const SimpleEdgeClient&) = delete;
  SimpleEdgeClient& operator=(const SimpleEdgeClient&) = delete;

  // "failed to connect to control server: %w", "failed to register with
  // control: %w", "failed to establish streaming: %w".
  Status Start();
  // Ends the stream and any reconnection; sends no unregistration.
  Status Stop();

  void SetOnConfigChange(SnapshotHandler handler);
  void SetReloadHandler(ReloadRequestHandler handler);
  // Subscribes the handler to "budget.sync" events of the bus.
  void SetBudgetSyncHandler(std::function<void(const pkg::eventbridge::Event&)> handler);
  // The plugin payload queue: it gets the connection now and after every
  // (re)dial, and is flushed after each heartbeat when rows are pending.
  void SetControlPayloadQueue(std::shared_ptr<ControlPayloadQueue> queue);

  // "not connected to control instance", "token validation failed: %w".
  Result<::pontrel::TokenValidationResponse> ValidateTokenOnDemand(std::string_view token) override;
  // "not connected to control server", "failed to request full sync: %w".
  Status RequestFullSync();
  // "no stream available for sending reload status", "failed to send
  // reload status: %w".
  Status SendReloadStatus(const ::pontrel::ConfigurationReloadResponse& status);

  // True while a connection is held (also between a lost stream and the
  // first reconnection attempt).
  bool IsConnected() const;
  // True while a stream is open and read.
  bool IsStreaming() const;
  // The last snapshot received by any path; null before the first.
  std::shared_ptr<const ConfigurationSnapshot> GetCurrentConfiguration() const;
  // Marks a snapshot applied (the start-up applies the first one itself).
  void NoteApplied(const ConfigurationSnapshot& snapshot);
  std::string AppliedChecksum() const;
  std::string AppliedVersion() const;
  std::shared_ptr<pkg::eventbridge::Bus> GetEventBus() const;
  // Sends analytics pulses over the connection held now, with the edge's
  // credentials and the given deadline; null while no connection is held.
  // A sender taken before a reconnection keeps using the old connection, so
  // the pulse plugin asks for a fresh one at every pulse.
  using PulseSender = std::function<Result<::pontrel::AnalyticsPulseResponse>(
      const ::pontrel::AnalyticsPulse&, std::chrono::milliseconds)>;
  PulseSender GetPulseSender() const;
  const std::string& GetEdgeID() const;
  const std::string& GetEdgeNamespace() const;
  // Successful registrations so far (the first one included).
  int registrations() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pontrel::internal::grpc::edge
