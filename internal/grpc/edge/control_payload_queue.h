#pragma once
// ControlPayloadQueue: an edge's store-and-forward queue of plugin payloads
// meant for the control side.
//
// Each payload becomes a row of control_payloads in the edge's database, so
// it outlives lost connections and restarts. Unsent rows travel oldest first
// in batches of at most BatchThreshold rows and MaxBatchSizeBytes bytes with
// the SendPluginControlBatch call; sent rows are deleted once they are older
// than RetentionHours. Delivery is at least once.
//
// Sends are single-flight: a flush that finds another under way returns at
// once and leaves the rows to it. After a failed or refused send the queue
// backs off (doubling delays up to a cap) and every flush before the delay is
// over returns without a call, so a control side that refuses batches sees
// a bounded trickle of attempts, never one per queued payload. A batch
// answered with success false stays unsent and is retried; after
// `max_refused_attempts` refusals in a row its rows are marked sent and an
// error is logged, so one batch cannot block the queue for ever. A leading
// row larger than MaxBatchSizeBytes travels alone in a batch of its own.
//
// Thread-safe. Created by NewControlPayloadQueue; blocks on the database and
// on the send call (30 s deadline).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"
#include "plugins/interfaces/control_payload_queue.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace pontrel::internal::grpc::edge {

struct ControlPayloadQueueOptions {
  // First delay after a failed or refused send; doubles per failure in a row.
  std::chrono::milliseconds retry_base = std::chrono::seconds(1);
  // Longest delay between attempts while sends keep failing.
  std::chrono::milliseconds retry_max = std::chrono::minutes(5);
  // Refusals (success false) of the same rows before they are given up.
  int max_refused_attempts = 5;
  // Deadline of one send call.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
};

struct ControlPayloadStats {
  uint64_t total_queued = 0;
  uint64_t total_sent = 0;
  uint64_t total_failed = 0;
  // Batch numbers used so far (the next batch takes this plus one).
  uint64_t batches_attempted = 0;
  std::string last_error;  // empty when no send failed
};

// Adds the edge's credentials to an outgoing call.
using CallDecorator = std::function<void(::grpc::ClientContext&)>;

class ControlPayloadQueue : public plugins::interfaces::ControlPayloadQueueInterface {
 public:
  ~ControlPayloadQueue() override;

  // Migrates control_payloads: "failed to auto-migrate ControlPayload: %w".
  virtual Status Start() = 0;
  // Flushes once more; no send afterwards is started by the queue itself.
  virtual void Stop() = 0;

  // The channel to send on (replaced after every redial) and the decorator
  // that adds the credentials; either may be null.
  virtual void SetGRPCClient(std::shared_ptr<::grpc::Channel> channel, CallDecorator decorate) = 0;

  // "control payload queue is disabled", "payload cannot be empty",
  // "payload size %d exceeds maximum %d bytes", "failed to queue payload: %w".
  Status QueuePayload(uint32_t plugin_id, const std::string& payload, const std::string& correlation_id,
                      const std::map<std::string, std::string>& metadata) override = 0;
  int64_t GetPendingCount() override = 0;

  // Sends one batch of the oldest unsent rows, unless another send is under
  // way or the queue backs off. "gRPC client not set", "failed to fetch
  // pending payloads: %w", "failed to send batch: %w".
  virtual Status SendPendingBatch() = 0;
  // Deletes sent rows older than the retention: "failed to cleanup old
  // payloads: %w".
  virtual Status CleanupOldPayloads() = 0;
  virtual ControlPayloadStats GetStats() = 0;
};

std::shared_ptr<ControlPayloadQueue> NewControlPayloadQueue(
    std::shared_ptr<platform::sql::Database> db, config::ControlPayloadConfig config, std::string edge_id,
    std::string edge_namespace, ControlPayloadQueueOptions options = {});

}  // namespace pontrel::internal::grpc::edge
