/*
 * Turns a reload request into an operation that tracks several edges, and gives out its state as a
 * copy or as JSON. Both public initiate calls choose targets among the connected edges and hand
 * them to Initiate, which stores the operation, sends the requests and then makes it visible. Edge
 * reports enter through ProcessReloadResponse, which updates one edge and settles the operation
 * once every edge is in a final phase; the background task in Run settles those whose deadline
 * passes. mu_ guards the operations and wake_mu_ the task's wake-up state; where both are held,
 * wake_mu_ is taken first.
 */
#include "internal/services/reload_coordinator.h"

#include <algorithm>
#include <ctime>

#include "internal/services/crypto_service.h"
#include "logger/logger.h"
#include "platform/json/writer.h"
#include "proto/config_sync.pb.h"

namespace pontrel::internal::services {
namespace {

namespace rjson = ::pontrel::platform::json;

// Used for log text only; the JSON carries the number. Phases are cast from the received message,
// so a value outside the enum can arrive and is logged as "UNKNOWN".
std::string_view ReloadPhaseName(int32_t phase) {
  switch (phase) {
    case kPhasePong: return "PONG";
    case kPhasePullStarted: return "PULL_STARTED";
    case kPhaseUpdating: return "UPDATING";
    case kPhaseUpdated: return "UPDATED";
    case kPhaseReady: return "READY";
    case kPhaseFailed: return "FAILED";
    default: return "UNKNOWN";
  }
}

// Final means that the operation no longer waits for this edge, not that the edge succeeded: READY
// with success false is final too and counts as a failure.
bool PhaseIsFinal(int32_t phase) { return phase == kPhaseReady || phase == kPhaseFailed; }

// "<prefix>-YYYYMMDD-HHMMSS-<ns mod 1000>-<8 random hex>": the time keeps
// IDs readable, the random part keeps two of one second apart.
std::string NewOperationID(std::string_view prefix) {
  const Time now = platform::time::Now();
  const std::time_t secs = static_cast<std::time_t>(platform::time::ToUnixSeconds(now));
  std::tm local{};
  // localtime_r fills the caller's own tm, so operations initiated on several threads at once do
  // not share a static buffer.
  localtime_r(&secs, &local);
  // The stamp takes 16 bytes: eight digits, a dash, six digits and the terminating zero.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  unsigned char random[4] = {};
  if (Status s = FillRandom(random, sizeof random); !s) {
    logger::Fatal().Err(s.error()).Msg("failed to read random bytes for an operation id");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  // High half first, so the byte 0xa7 becomes "a7" and 0x05 becomes "05"; four bytes give exactly
  // eight digits.
  for (unsigned char b : random) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 0x0f];
  }
  // The nanosecond part is not padded and has one to three digits: a time ending in 789 ns gives
  // "789", one ending in 007 gives "7".
  return std::string(prefix) + "-" + stamp + "-" +
         std::to_string(platform::time::ToUnixNanos(now) % 1000) + "-" + suffix;
}

void AppendTime(std::string& out, Time t) {
  out += '"';
  platform::time::AppendRFC3339Nano(out, t, /*utc=*/false);
  out += '"';
}

// A PONG report that carries nothing but its ids comes out as
// {"operation_id":"reload-1","edge_id":"e1"}: phase 0, success false and the empty strings leave
// no trace.
void AppendReport(std::string& out, const ReloadReport& r) {
  // Zero values are left out, as the protocol's own JSON form does.
  out += '{';
  bool first = true;
  // Writes the separator together with the key, so a field that is left out cannot leave a stray
  // comma behind.
  const auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    rjson::AppendString(out, k);
    out += ':';
  };
  const auto text = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    rjson::AppendString(out, v);
  };
  text("operation_id", r.operation_id);
  text("edge_id", r.edge_id);
  if (r.phase != 0) {
    key("phase");
    rjson::AppendInt(out, r.phase);
  }
  if (r.success) {
    key("success");
    out += "true";
  }
  text("message", r.message);
  text("config_version_before", r.config_version_before);
  text("config_version_after", r.config_version_after);
  // Presence decides here, not the value: a time stamp of zero seconds and zero nanoseconds is
  // still written, as an empty object, while a report without one has no "timestamp" key.
  if (r.timestamp) {
    key("timestamp");
    out += '{';
    bool inner = false;
    if (r.timestamp->first != 0) {
      out += "\"seconds\":";
      rjson::AppendInt(out, r.timestamp->first);
      inner = true;
    }
    if (r.timestamp->second != 0) {
      if (inner) out += ',';
      out += "\"nanos\":";
      rjson::AppendInt(out, r.timestamp->second);
    }
    out += '}';
  }
  out += '}';
}

// Copies the message into a plain struct, so that the history does not depend on the lifetime of
// the received response and the header needs no protobuf include.
ReloadReport ToReport(const ::pontrel::ConfigurationReloadResponse& r) {
  ReloadReport out{.operation_id = r.operation_id(),
                   .edge_id = r.edge_id(),
                   .phase = static_cast<int32_t>(r.phase()),
                   .success = r.success(),
                   .message = r.message(),
                   .config_version_before = r.config_version_before(),
                   .config_version_after = r.config_version_after()};
  // Reading an unset sub-message yields zeros, so presence has to be asked for to tell a missing
  // time stamp from one at the epoch.
  if (r.has_timestamp()) out.timestamp.emplace(r.timestamp().seconds(), r.timestamp().nanos());
  return out;
}

}  // namespace

// The text is built by hand, so each literal carries the comma and the closing quote that its
// neighbours rely on; a new field must keep that chain intact. Unlike the reports in the history,
// the operation and its edges write empty strings and a phase of 0 as they are.
std::string ReloadOperationJson(const ReloadOperation& op) {
  std::string out = "{\"operation_id\":";
  rjson::AppendString(out, op.OperationID);
  out += ",\"target_namespace\":";
  rjson::AppendString(out, op.TargetNamespace);
  out += ",\"target_edges\":[";
  for (size_t i = 0; i < op.TargetEdges.size(); ++i) {
    if (i > 0) out += ',';
    rjson::AppendString(out, op.TargetEdges[i]);
  }
  out += "],\"initiated_by\":";
  rjson::AppendString(out, op.InitiatedBy);
  out += ",\"start_time\":";
  AppendTime(out, op.StartTime);
  out += ",\"timeout_at\":";
  AppendTime(out, op.TimeoutAt);
  out += ",\"status\":";
  rjson::AppendString(out, op.Status);
  out += ",\"edge_status\":{";
  bool first = true;
  // The map yields the edges sorted by id, whatever order "target_edges" has. An edge listed twice
  // there appears here once, since a JSON object should not repeat a key.
  for (const auto& [id, st] : op.EdgeStatus) {
    if (!first) out += ',';
    first = false;
    rjson::AppendString(out, id);
    out += ":{\"edge_id\":";
    rjson::AppendString(out, st.EdgeID);
    out += ",\"current_phase\":";
    rjson::AppendInt(out, st.CurrentPhase);
    // Three states: no key while the edge has no outcome, then true or false. A reader can so tell
    // "still running" from "failed".
    if (st.Success) out += *st.Success ? ",\"success\":true" : ",\"success\":false";
    out += ",\"config_version_before\":";
    rjson::AppendString(out, st.ConfigVersionBefore);
    out += ",\"config_version_after\":";
    rjson::AppendString(out, st.ConfigVersionAfter);
    out += ",\"last_update\":";
    AppendTime(out, st.LastUpdate);
    if (!st.ErrorMessage.empty()) {
      out += ",\"error_message\":";
      rjson::AppendString(out, st.ErrorMessage);
    }
    out += ",\"response_history\":[";
    for (size_t i = 0; i < st.ResponseHistory.size(); ++i) {
      if (i > 0) out += ',';
      AppendReport(out, st.ResponseHistory[i]);
    }
    out += "]}";
  }
  out += "}}";
  return out;
}

// An operation held by the coordinator. It is stored before its requests
// go out, so that a report racing the send finds it, and shown only once
// they have gone (`visible`).
struct ReloadCoordinator::Held {
  ReloadOperation op;
  bool visible = false;
};

ReloadCoordinator::ReloadCoordinator(ControlServerInterface& server, ReloadCoordinatorOptions options)
    : server_(server), options_(options) {
  // Started in the body, when the members are initialized, because Run uses the mutexes, the
  // options and the operations at once.
  task_ = std::thread([this] { Run(); });
}

ReloadCoordinator::~ReloadCoordinator() {
  {
    // The flag changes under wake_mu_ so that the task cannot test it, find it false and go to
    // sleep just as the notification passes. The lock is released before the join, since the task
    // needs it to leave its wait.
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (task_.joinable()) task_.join();
}

Result<ReloadOperation> ReloadCoordinator::InitiateNamespaceReload(const std::string& ns,
                                                                   const std::string& initiated_by,
                                                                   int64_t timeout_seconds) {
  // The id is made before the targets are known, so the log lines of a call that ends without
  // targets still belong to an id.
  std::string id = NewOperationID("reload");
  logger::Info()
      .Str("operation_id", id)
      .Str("target_namespace", ns)
      .Str("initiated_by", initiated_by)
      .Msg("Initiating distributed configuration reload");
  const ConnectedEdges edges = server_.GetConnectedEdges();
  logger::Debug().Int("total_connected_edges", static_cast<int64_t>(edges.size())).Msg("Filtering edges by namespace");
  std::vector<std::string> targets;
  for (const auto& [edge_id, info] : edges) {
    auto it = info.find("namespace");
    // An edge without a "namespace" entry is treated as having an empty one, so "all" includes it
    // but a named namespace does not.
    const std::string edge_ns = it == info.end() ? "" : it->second;
    logger::Debug().Str("edge_id", edge_id).Str("edge_namespace", edge_ns).Msg("Evaluating edge for namespace match");
    if (ns == "all" || ns == edge_ns) {
      logger::Debug().Str("edge_id", edge_id).Msg("Edge included in reload target");
      // The edges come from a map, so the targets, and with them the sends, are in order of edge
      // id.
      targets.push_back(edge_id);
    } else {
      logger::Debug().Str("edge_id", edge_id).Msg("Edge excluded from reload target");
    }
  }
  std::string listed;
  for (const auto& t : targets) listed += (listed.empty() ? "" : ",") + t;
  logger::Info()
      .Int("total_edges", static_cast<int64_t>(edges.size()))
      .Int("target_edges", static_cast<int64_t>(targets.size()))
      .Str("target_edge_ids", listed)
      .Msg("Namespace filtering completed");
  if (targets.empty()) return Fail("no connected edges found in namespace '" + ns + "'");
  ::pontrel::ConfigurationReloadRequest request;
  request.set_target_namespace(ns);
  return Initiate(std::move(id), ns, std::move(targets), request, initiated_by, timeout_seconds);
}

Result<ReloadOperation> ReloadCoordinator::InitiateEdgeReload(const std::vector<std::string>& edge_ids,
                                                              const std::string& initiated_by,
                                                              int64_t timeout_seconds) {
  std::string id = NewOperationID("edge-reload");
  std::string listed;
  for (const auto& t : edge_ids) listed += (listed.empty() ? "" : ",") + t;
  logger::Info()
      .Str("operation_id", id)
      .Str("target_edges", listed)
      .Str("initiated_by", initiated_by)
      .Msg("Initiating edge-specific configuration reload");
  const ConnectedEdges edges = server_.GetConnectedEdges();
  std::vector<std::string> targets;
  // Walks the caller's list rather than the connected edges, which keeps its order and duplicates
  // and drops unknown ids: us-1, gone, eu-1, us-1 becomes us-1, eu-1, us-1.
  for (const auto& e : edge_ids) {
    if (edges.count(e) != 0) targets.push_back(e);
  }
  if (targets.empty()) return Fail("no connected edges found in specified list");
  // "mixed" labels only the operation; the request itself goes out with no target namespace set.
  return Initiate(std::move(id), "mixed", std::move(targets), ::pontrel::ConfigurationReloadRequest(),
                  initiated_by, timeout_seconds);
}

Result<ReloadOperation> ReloadCoordinator::Initiate(std::string id, std::string target_namespace,
                                                    std::vector<std::string> targets,
                                                    const ::pontrel::ConfigurationReloadRequest& base,
                                                    const std::string& initiated_by,
                                                    int64_t timeout_seconds) {
  // A single reading of the clock serves the start, the deadline and the request's initiated_at,
  // so TimeoutAt minus StartTime is exactly the timeout. The time spent sending counts against it.
  const Time now = platform::time::Now();
  // This local pointer keeps `op` valid during the sends, when the lock is not held and the map
  // entry alone would not guarantee it.
  auto held = std::make_shared<Held>();
  ReloadOperation& op = held->op;
  op.OperationID = id;
  op.TargetNamespace = std::move(target_namespace);
  op.TargetEdges = targets;
  op.InitiatedBy = initiated_by;
  op.StartTime = now;
  op.TimeoutAt = now + std::chrono::seconds(timeout_seconds);
  op.Status = "initiated";
  // emplace ignores a key that is already there, so a repeated target shares one status: three
  // targets with one duplicate give two entries. Each starts at PONG with Success unset.
  for (const auto& t : targets) op.EdgeStatus.emplace(t, EdgeReloadStatus{.EdgeID = t, .LastUpdate = now});

  ::pontrel::ConfigurationReloadRequest request = base;
  request.set_operation_id(id);
  for (const auto& t : targets) request.add_target_edges(t);
  request.set_initiated_by(initiated_by);
  request.set_timeout_seconds(timeout_seconds);
  request.mutable_initiated_at()->set_seconds(platform::time::ToUnixSeconds(now));
  // The remainder is the part below a second: 1700000000123456789 ns splits into 1700000000
  // seconds and 123456789 nanoseconds.
  request.mutable_initiated_at()->set_nanos(static_cast<int32_t>(platform::time::ToUnixNanos(now) % 1000000000));

  {
    std::unique_lock lock(mu_);
    operations_[id] = held;
  }
  // Sends go out without the coordinator's lock: a slow edge delays only
  // this operation, and the server's send deadline bounds each one.
  std::vector<std::pair<std::string, std::string>> failures;
  size_t sent = 0;
  for (const auto& t : targets) {
    if (Status s = server_.SendReloadRequest(t, request); !s) {
      logger::Error().Err(s.error()).Str("edge_id", t).Msg("Failed to send reload request to edge");
      failures.emplace_back(t, s.error().message());
    } else {
      ++sent;
    }
  }

  std::unique_lock lock(mu_);
  // With no request sent no report can be expected, so the entry is removed instead of waiting for
  // its deadline. Since it was not yet visible, no status query has returned it.
  if (sent == 0) {
    operations_.erase(id);
    return Fail("failed to send reload request to any edges");
  }
  // Edges that could not be reached get their final phase here, because no report will do it.
  // Their outcome then counts as a failure when the reports of the others are tallied.
  for (const auto& [edge, text] : failures) {
    EdgeReloadStatus& st = op.EdgeStatus[edge];
    st.CurrentPhase = kPhaseFailed;
    st.Success = false;
    st.ErrorMessage = text;
    st.LastUpdate = platform::time::Now();
  }
  // A report may have finished the operation meanwhile.
  if (op.Status == "initiated") op.Status = "in_progress";
  held->visible = true;
  logger::Info()
      .Str("operation_id", id)
      .Int("target_edge_count", static_cast<int64_t>(targets.size()))
      .Int("requests_sent", static_cast<int64_t>(sent))
      .Msg("Distributed reload operation initiated");
  // Copied while the lock is held, since a report on another thread may change `op` as soon as it
  // is released.
  ReloadOperation copy = op;
  // mu_ must be released before wake_mu_ is taken. Run takes them in the opposite order, wake_mu_
  // and then mu_, so holding both here could deadlock.
  lock.unlock();
  {
    std::lock_guard wake(wake_mu_);
    // Counting, rather than only notifying, keeps the signal when the task is not asleep: it
    // compares the count with the one it read before its scan.
    ++wakeups_;
  }
  wake_.notify_all();
  return copy;
}

void ReloadCoordinator::ProcessReloadResponse(const ::pontrel::ConfigurationReloadResponse& response) {
  std::unique_lock lock(mu_);
  // Looks the operation up without regard to `visible`, so that a report arriving during the sends
  // is taken.
  auto it = operations_.find(response.operation_id());
  if (it == operations_.end()) {
    logger::Warn().Str("operation_id", response.operation_id()).Msg("Received reload response for unknown operation");
    return;
  }
  ReloadOperation& op = it->second->op;
  auto edge = op.EdgeStatus.find(response.edge_id());
  if (edge == op.EdgeStatus.end()) {
    logger::Warn()
        .Str("operation_id", response.operation_id())
        .Str("edge_id", response.edge_id())
        .Msg("Received reload response for edge not in operation");
    return;
  }
  EdgeReloadStatus& st = edge->second;
  st.CurrentPhase = static_cast<int32_t>(response.phase());
  st.LastUpdate = platform::time::Now();
  st.ConfigVersionBefore = response.config_version_before();
  st.ConfigVersionAfter = response.config_version_after();
  // Each accepted report is kept, whatever its phase, while the fields above hold only the latest
  // one.
  st.ResponseHistory.push_back(ToReport(response));
  if (st.CurrentPhase == kPhaseReady) {
    st.Success = response.success();
    if (response.success()) {
      logger::Info()
          .Str("operation_id", op.OperationID)
          .Str("edge_id", st.EdgeID)
          .Str("version_after", st.ConfigVersionAfter)
          .Msg("Edge reload completed successfully");
    }
  } else if (st.CurrentPhase == kPhaseFailed) {
    st.Success = response.success();
    st.ErrorMessage = response.message();
    logger::Error()
        .Str("operation_id", op.OperationID)
        .Str("edge_id", st.EdgeID)
        .Str("error", response.message())
        .Msg("Edge reload failed");
  }
  logger::Debug()
      .Str("operation_id", op.OperationID)
      .Str("edge_id", st.EdgeID)
      .Str("phase", ReloadPhaseName(st.CurrentPhase))
      .Str("message", response.message())
      .Msg("Edge reload status updated");

  // Recounts all edges on every report instead of keeping running totals, so an edge that reports
  // again is not counted twice. With eu-1 READY and successful and eu-2 READY without success, the
  // counts are 1 and 1 and the operation fails.
  int64_t succeeded = 0;
  int64_t failed = 0;
  for (const auto& [id, s] : op.EdgeStatus) {
    // One edge still under way leaves the status as it was. This also holds for a settled
    // operation: if an edge goes back to PULL_STARTED after "completed", the status stays
    // "completed".
    if (!PhaseIsFinal(s.CurrentPhase)) return;
    if (s.Success.value_or(false)) {
      ++succeeded;
    } else {
      ++failed;
    }
  }
  if (failed > 0) {
    op.Status = "failed";
    logger::Warn()
        .Str("operation_id", op.OperationID)
        .Int("success_count", succeeded)
        .Int("failure_count", failed)
        .Msg("Distributed reload operation completed with failures");
  } else {
    op.Status = "completed";
    logger::Info()
        .Str("operation_id", op.OperationID)
        .Int("success_count", succeeded)
        .Msg("Distributed reload operation completed successfully");
  }
}

Result<ReloadOperation> ReloadCoordinator::GetOperationStatus(const std::string& operation_id) const {
  std::shared_lock lock(mu_);
  auto it = operations_.find(operation_id);
  // An operation whose requests are still going out gets the same not-found answer as an unknown
  // id.
  if (it == operations_.end() || !it->second->visible) {
    return Fail(platform::base::NotFoundError("operation not found: " + operation_id));
  }
  return it->second->op;
}

// Returns finished operations as well, until the clean-up removes them; only those still being
// sent are held back.
std::vector<ReloadOperation> ReloadCoordinator::ListActiveOperations() const {
  std::shared_lock lock(mu_);
  std::vector<ReloadOperation> out;
  out.reserve(operations_.size());
  for (const auto& [id, held] : operations_) {
    if (held->visible) out.push_back(held->op);
  }
  return out;
}

// Age runs from StartTime, not from the finish: with a max_age of one hour, an operation started
// at 10:00 that is finished can go in the first pass after 11:00. One still in progress stays
// however old it is.
void ReloadCoordinator::CleanupCompletedOperations(std::chrono::nanoseconds max_age) {
  std::unique_lock lock(mu_);
  const Time cutoff = platform::time::Now() - max_age;
  int64_t cleaned = 0;
  for (auto it = operations_.begin(); it != operations_.end();) {
    const ReloadOperation& op = it->second->op;
    const bool done = op.Status == "completed" || op.Status == "failed" || op.Status == "timed_out";
    if (done && op.StartTime < cutoff) {
      // erase returns the next entry; advancing the erased iterator instead would be undefined
      // behaviour.
      it = operations_.erase(it);
      ++cleaned;
    } else {
      ++it;
    }
  }
  if (cleaned > 0) logger::Debug().Int("cleaned_count", cleaned).Msg("Cleaned up old reload operations");
}

// The caller must hold mu_ exclusively, since statuses are changed here. A deadline equal to `now`
// is already due, so a timeout of 0 seconds expires at the first look.
void ReloadCoordinator::TimeOutDueLocked(Time now) {
  for (auto& [id, held] : operations_) {
    ReloadOperation& op = held->op;
    if (!held->visible || op.TimeoutAt > now) continue;
    if (op.Status != "in_progress") continue;
    op.Status = "timed_out";
    for (auto& [edge, st] : op.EdgeStatus) {
      // Edges that reached an outcome in time keep it; only the unfinished ones are marked as
      // failed. Afterwards every edge is final, so a late report makes ProcessReloadResponse tally
      // the operation again.
      if (PhaseIsFinal(st.CurrentPhase)) continue;
      st.CurrentPhase = kPhaseFailed;
      st.Success = false;
      st.ErrorMessage = "Operation timed out";
    }
    logger::Warn().Str("operation_id", id).Str("target_namespace", op.TargetNamespace).Msg("Reload operation timed out");
  }
}

// One task for every operation's deadline and for the clean-up: it sleeps
// until the nearest deadline or the next clean-up, whichever comes first,
// and never holds the operations' lock while it sleeps.
void ReloadCoordinator::Run() {
  auto next_cleanup = std::chrono::steady_clock::now() + options_.cleanup_interval;
  std::unique_lock wake(wake_mu_);
  while (!stopping_) {
    // Read before the scan and under wake_mu_. An operation made visible after the scan can raise
    // the count only once the wait gives up the lock, or during the clean-up below, so its
    // deadline is not overlooked.
    const uint64_t seen = wakeups_;
    std::optional<Time> nearest;
    {
      std::unique_lock lock(mu_);
      const Time now = platform::time::Now();
      // Runs before the search for the nearest deadline, so the operations it expires no longer
      // take part in it.
      TimeOutDueLocked(now);
      for (const auto& [id, held] : operations_) {
        if (!held->visible || held->op.Status != "in_progress") continue;
        if (!nearest || held->op.TimeoutAt < *nearest) nearest = held->op.TimeoutAt;
      }
    }
    if (std::chrono::steady_clock::now() >= next_cleanup) {
      // The clean-up needs only mu_, so wake_mu_ is let go and neither an initiating call nor the
      // destructor waits for it.
      wake.unlock();
      CleanupCompletedOperations(options_.retention);
      wake.lock();
      next_cleanup = std::chrono::steady_clock::now() + options_.cleanup_interval;
      // Starts over, because stopping_, wakeups_ and the nearest deadline may all have changed
      // while the lock was released.
      continue;
    }
    auto until = next_cleanup;
    if (nearest) {
      // Deadlines are kept in the time service's clock and the wait uses the steady one, so the
      // remaining span is carried over. If the deadline has passed meanwhile, the span is
      // negative, the wait ends at once and the next round expires the operation.
      const auto left = *nearest - platform::time::Now();
      until = std::min(until, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    }
    // The predicate absorbs spurious wake-ups, which would otherwise cause needless scans.
    wake_.wait_until(wake, until, [&] { return stopping_ || wakeups_ != seen; });
  }
}

}  // namespace pontrel::internal::services
