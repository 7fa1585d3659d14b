#pragma once
// ReloadCoordinator: a control instance's distributed configuration reloads.
//
// An operator's reload (of a namespace, or of listed edges) becomes an
// operation: the coordinator picks the target edges among those with a live
// stream, sends each a reload request through the control server, collects
// the phase reports the edges send back, decides when the operation has
// completed or failed, and times it out. Operations live in memory only; a
// background task times them out and forgets finished ones after
// `retention`.
//
// Thread-safe. The coordinator's lock is never held while it calls the
// control server, so no lock order joins the two.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/time/time.h"

namespace pontrel {
class ConfigurationReloadRequest;
class ConfigurationReloadResponse;
}  // namespace pontrel

namespace pontrel::internal::services {

using Time = platform::time::Time;

// Edge id to {"edge_id", "namespace", "status", "version"}.
using ConnectedEdges = std::map<std::string, std::map<std::string, std::string>>;

// Receives the reload reports that edges send on their streams.
class ReloadResponseProcessor {
 public:
  virtual ~ReloadResponseProcessor() = default;
  virtual void ProcessReloadResponse(const ::pontrel::ConfigurationReloadResponse& response) = 0;
};

// What the coordinator needs of the control server.
class ControlServerInterface {
 public:
  virtual ~ControlServerInterface() = default;
  // The edges whose stream is alive.
  virtual ConnectedEdges GetConnectedEdges() = 0;
  // Sends the request on the edge's stream, within the server's send
  // deadline. Errors: "edge instance not found: <id>", "edge instance
  // stream is not active: <id>", "failed to send reload request: ...".
  virtual Status SendReloadRequest(const std::string& edge_id,
                                   const ::pontrel::ConfigurationReloadRequest& request) = 0;
  // Where the server hands the reports; null makes them only logged.
  virtual void SetReloadCoordinator(std::shared_ptr<ReloadResponseProcessor> coordinator) = 0;
};

// Phases as the protocol numbers them.
enum ReloadPhase : int32_t {
  kPhasePong = 0,
  kPhasePullStarted = 1,
  kPhaseUpdating = 2,
  kPhaseUpdated = 3,
  kPhaseReady = 4,
  kPhaseFailed = 5,
};

// One report of an edge, as received.
struct ReloadReport {
  std::string operation_id;
  std::string edge_id;
  int32_t phase = 0;
  bool success = false;
  std::string message;
  std::string config_version_before;
  std::string config_version_after;
  // Seconds and nanoseconds of the report's time stamp, when it has one.
  std::optional<std::pair<int64_t, int32_t>> timestamp;
};

struct EdgeReloadStatus {
  std::string EdgeID;
  int32_t CurrentPhase = kPhasePong;
  std::optional<bool> Success;  // set with READY or FAILED
  std::string ConfigVersionBefore;
  std::string ConfigVersionAfter;
  Time LastUpdate{};
  std::string ErrorMessage;
  std::vector<ReloadReport> ResponseHistory;  // arrival order
};

struct ReloadOperation {
  std::string OperationID;
  // The namespace asked for ("all": every edge); "mixed" for listed edges.
  std::string TargetNamespace;
  std::vector<std::string> TargetEdges;
  std::string InitiatedBy;
  Time StartTime{};
  Time TimeoutAt{};
  // "in_progress", "completed", "failed" or "timed_out".
  std::string Status;
  std::map<std::string, EdgeReloadStatus> EdgeStatus;
};

// The operation as the management API returns it: keys in field order,
// "success" left out when unset, "error_message" when empty, every report
// of "response_history" with its zero values left out (a PONG report has no
// "phase"), times in RFC 3339 with up to nine fractional digits.
std::string ReloadOperationJson(const ReloadOperation& op);

struct ReloadCoordinatorOptions {
  // How often finished operations are looked at for removal.
  std::chrono::milliseconds cleanup_interval = std::chrono::minutes(10);
  // How long a finished (completed, failed, timed out) operation stays.
  std::chrono::milliseconds retention = std::chrono::hours(1);
};

class ReloadCoordinator final : public ReloadResponseProcessor {
 public:
  // `server` must outlive the coordinator. Starts the background task.
  ReloadCoordinator(ControlServerInterface& server, ReloadCoordinatorOptions options = {});
  ~ReloadCoordinator() override;

  // Errors: "no connected edges found in namespace '<ns>'", "failed to send
  // reload request to any edges" (nothing is kept then).
  Result<ReloadOperation> InitiateNamespaceReload(const std::string& ns,
                                                  const std::string& initiated_by,
                                                  int64_t timeout_seconds);
  // Errors: "no connected edges found in specified list", "failed to send
  // reload request to any edges".
  Result<ReloadOperation> InitiateEdgeReload(const std::vector<std::string>& edge_ids,
                                             const std::string& initiated_by,
                                             int64_t timeout_seconds);
  void ProcessReloadResponse(const ::pontrel::ConfigurationReloadResponse& response) override;
  // Copies. Error "operation not found: <id>" (a not-found error).
  Result<ReloadOperation> GetOperationStatus(const std::string& operation_id) const;
  std::vector<ReloadOperation> ListActiveOperations() const;
  // Removes finished operations that started more than `max_age` ago.
  void CleanupCompletedOperations(std::chrono::nanoseconds max_age);

 private:
  struct Held;
  Result<ReloadOperation> Initiate(std::string id, std::string target_namespace,
                                   std::vector<std::string> targets,
                                   const ::pontrel::ConfigurationReloadRequest& request,
                                   const std::string& initiated_by, int64_t timeout_seconds);
  void Run();
  void TimeOutDueLocked(Time now);

  ControlServerInterface& server_;
  const ReloadCoordinatorOptions options_;

  mutable std::shared_mutex mu_;
  // guarded by mu_; an operation is listed once its requests have gone out
  std::map<std::string, std::shared_ptr<Held>> operations_;

  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by wake_mu_
  uint64_t wakeups_ = 0;   // guarded by wake_mu_; a new deadline to look at
  std::thread task_;
};

}  // namespace pontrel::internal::services
