/*
 * Stores plugin payloads as database rows and sends them in batches to the control side over gRPC.
 * A queued payload is inserted first; once enough rows are pending, a background thread runs the
 * same flush that callers can start themselves. The flush selects the oldest unsent rows, trims
 * them to the byte limit, makes the call and marks the rows sent, or records a failure that delays
 * later attempts. Connection, counters and back-off state are shared under one mutex, while a
 * second mutex admits one flush at a time. The table must have been migrated by the start step
 * before rows are queued, and a channel must be set before anything can be sent.
 */
#include "internal/grpc/edge/control_payload_queue.h"

#include <grpcpp/grpcpp.h>

#include <boost/json/object.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "proto/config_sync.grpc.pb.h"

namespace pontrel::internal::grpc::edge {
namespace {

namespace db = internal::database;
using platform::sql::Time;
using Clock = std::chrono::steady_clock;
using platform::text::Errorf;

// The code is written as its number, as in "rpc error: code = 14 desc = ...". The text ends up in
// the returned error, the log and last_error_.
Error FromStatus(const ::grpc::Status& status) {
  return Error(platform::text::Sprintf("rpc error: code = %d desc = %s",
                                       static_cast<int>(status.error_code()), status.error_message()));
}

void SetTimestamp(google::protobuf::Timestamp* ts, Time t) {
  const auto ns = t.time_since_epoch();
  // Rounding down rather than toward zero keeps nanos non-negative, as a protobuf Timestamp
  // requires: −0.5 s becomes seconds −1 and nanos 500000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  ts->set_seconds(secs.count());
  ts->set_nanos(static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns - secs).count()));
}

// Works all or nothing: text that does not parse, a non-object or a single non-string value yields
// an empty map. The payload then still travels, without metadata, instead of holding up its batch.
std::map<std::string, std::string> DecodeMetadata(const db::Json& json) {
  std::map<std::string, std::string> out;
  if (json.empty()) return out;
  auto parsed = platform::json::Parse(json.text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [k, v] : parsed->get_object()) {
    if (!v.is_string()) return {};
    out.emplace(std::string(k), std::string(v.get_string()));
  }
  return out;
}

// Lock order is flight_mu_ before mu_; no method takes flight_mu_ while holding mu_. Flush holds
// mu_ just long enough to copy or update fields, so statistics and queuing do not wait for a
// running call.
class Queue final : public ControlPayloadQueue {
 public:
  Queue(std::shared_ptr<platform::sql::Database> db, config::ControlPayloadConfig config,
        std::string edge_id, std::string edge_namespace, ControlPayloadQueueOptions options)
      : db_(std::move(db)),
        config_(config),
        edge_id_(std::move(edge_id)),
        edge_namespace_(std::move(edge_namespace)),
        options_(options) {}

  // The trigger thread uses this object, so it must end before the members go. It is moved out and
  // joined outside the lock because it needs mu_ itself to finish; joining under mu_ would
  // deadlock. Setting closed_ in the same critical section prevents a new trigger from starting in
  // between.
  ~Queue() override {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      t = std::move(trigger_);
    }
    if (t.joinable()) t.join();
  }

  // A repeated call succeeds without work. A failed migration leaves started_ false, so the caller
  // may try again. mu_ is held across the migration, which keeps two concurrent calls from both
  // running it.
  Status Start() override {
    std::lock_guard lock(mu_);
    if (started_) return {};
    if (Status s = db::AutoMigrate<db::ControlPayload>(*db_); !s) {
      return Fail(Errorf("failed to auto-migrate ControlPayload: %w", s.error()));
    }
    started_ = true;
    logger::Debug()
        .Str("edge_id", edge_id_)
        .Bool("enabled", config_.Enabled)
        .Int("max_payload_size", config_.MaxPayloadSizeBytes)
        .Int("batch_threshold", config_.BatchThreshold)
        .Msg("Control payload queue started");
    return {};
  }

  // Does nothing unless the queue was started, so a second call is harmless. The trigger is joined
  // before the last flush, because a send still in flight would make that flush return at once.
  // The last flush ignores the back-off but sends a single batch; further rows stay unsent in the
  // database.
  void Stop() override {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (!started_) return;
      started_ = false;
      closed_ = true;
      t = std::move(trigger_);
    }
    if (t.joinable()) t.join();
    if (Status s = Flush(false); !s) {
      logger::Error().Err(s.error()).Msg("Failed to flush control payload queue on shutdown");
    }
    ControlPayloadStats st = GetStats();
    logger::Debug()
        .Uint("total_queued", st.total_queued)
        .Uint("total_sent", st.total_sent)
        .Uint("total_failed", st.total_failed)
        .Msg("Control payload queue stopped");
  }

  void SetGRPCClient(std::shared_ptr<::grpc::Channel> channel, CallDecorator decorate) override {
    // A null channel yields a null stub, which makes later flushes fail with "gRPC client not
    // set". The stub is shared, so a send already running keeps the old one alive until it ends.
    auto stub = channel ? std::shared_ptr<::pontrel::ConfigurationSyncService::Stub>(
                              ::pontrel::ConfigurationSyncService::NewStub(channel))
                        : nullptr;
    std::lock_guard lock(mu_);
    stub_ = std::move(stub);
    decorate_ = std::move(decorate);
    // A new connection is a new chance: the delay earned on the old one
    // does not carry over.
    failures_in_a_row_ = 0;
    // The clock's epoch lies in the past, so the next flush passes the back-off check.
    // refused_in_a_row_ is not reset here, so refusals add up across reconnects.
    next_attempt_ = Clock::time_point{};
  }

  // Success means the row is stored, not that it was sent; errors of a send started from here go
  // to the log. The size limit is inclusive: with a maximum of 16 bytes, 16 are accepted and 17
  // refused.
  Status QueuePayload(uint32_t plugin_id, const std::string& payload, const std::string& correlation_id,
                      const std::map<std::string, std::string>& metadata) override {
    if (!config_.Enabled) return Fail("control payload queue is disabled");
    if (payload.empty()) return Fail("payload cannot be empty");
    const auto size = static_cast<int64_t>(payload.size());
    if (size > config_.MaxPayloadSizeBytes) {
      return Fail(platform::text::Sprintf("payload size %d exceeds maximum %d bytes", size,
                                          config_.MaxPayloadSizeBytes));
    }
    db::ControlPayload row;
    row.plugin_id = plugin_id;
    row.payload.assign(payload.begin(), payload.end());
    row.correlation_id = correlation_id;
    if (!metadata.empty()) {
      boost::json::object o;
      for (const auto& [k, v] : metadata) o[k] = v;
      row.metadata.text = platform::json::Write(o);
    }
    row.sent = false;
    row.created_at = db::StampNow();
    if (Status s = db::Insert(*db_, row); !s) {
      return Fail(Errorf("failed to queue payload: %w", s.error()));
    }
    // Counted after the insert, so this row is included: with a threshold of 5 the fifth unsent
    // row starts a send. The query runs before mu_ is taken, to keep database time out of the
    // lock.
    const int64_t pending = GetPendingCount();
    {
      std::lock_guard lock(mu_);
      ++queued_;
    }
    logger::Debug()
        .Uint("plugin_id", plugin_id)
        .Int("payload_size", size)
        .Str("correlation_id", correlation_id)
        .Int("pending_count", pending)
        .Msg("Control payload queued");
    if (pending >= config_.BatchThreshold) StartThresholdSend();
    return {};
  }

  // A failed query also returns 0, so 0 does not prove that the queue is empty. In QueuePayload it
  // means no threshold send for that payload, while the row stays stored.
  int64_t GetPendingCount() override {
    auto n = db::Count(*db_, "SELECT count(*) FROM \"control_payloads\" WHERE \"sent\" = ?", false);
    return n ? *n : 0;
  }

  Status SendPendingBatch() override { return Flush(true); }

  Status CleanupOldPayloads() override {
    // The age is measured from sent_at, not from creation, and unsent rows do not match however
    // old they are. Rows given up after repeated refusals carry a sent_at as well and are removed
    // by the same rule.
    const Time cutoff = db::StampNow() - std::chrono::hours(config_.RetentionHours);
    auto deleted = db_->Exec(
        "DELETE FROM \"control_payloads\" WHERE \"sent\" = ? AND \"sent_at\" < ?", true, cutoff);
    if (!deleted) return Fail(Errorf("failed to cleanup old payloads: %w", deleted.error()));
    if (*deleted > 0) {
      logger::Debug()
          .Int("deleted", *deleted)
          .Int("retention_hours", config_.RetentionHours)
          .Msg("Cleaned up old control payloads");
    }
    return {};
  }

  ControlPayloadStats GetStats() override {
    std::lock_guard lock(mu_);
    // sequence_ holds the next number and starts at 1, so after two batches it is 3 and the result
    // is 2.
    return {queued_, sent_, failed_, sequence_ - 1, last_error_};
  }

 private:
  // One send at a time, started from a queued payload, while none runs and
  // the queue does not back off.
  void StartThresholdSend() {
    std::lock_guard lock(mu_);
    // closed_ is read under the lock that Stop and the destructor set it under, so no thread can
    // be started after they have taken trigger_ away. A dropped request loses nothing, since the
    // row waits for a later flush.
    if (closed_ || trigger_running_ || Clock::now() < next_attempt_) return;
    // The previous trigger has cleared its flag and only has to return.
    if (trigger_.joinable()) trigger_.join();
    trigger_running_ = true;
    // Assigning to a std::thread that is still joinable terminates the process, which is why the
    // finished one is joined first. That join cannot deadlock under mu_: the old thread clears its
    // flag as its last step under the lock and needs no lock afterwards.
    trigger_ = std::thread([this] {
      if (Status s = Flush(true); !s) {
        logger::Error().Err(s.error()).Msg("Failed to send batch after threshold reached");
      }
      std::lock_guard done(mu_);
      trigger_running_ = false;
    });
  }

  // The caller must hold mu_. failed_ counts rows per attempt, so five rows that fail twice add
  // 10.
  void NoteFailureLocked(uint64_t rows, const Error& err) {
    failed_ += rows;
    last_error_ = err.message();
    ++failures_in_a_row_;
    // With a base of 1 s the delays run 1, 2, 4 ... 256 s, and the tenth failure in a row reaches
    // the 300 s cap. Limiting the shift to 20 keeps the multiplication from overflowing after many
    // failures.
    const int shift = std::min(failures_in_a_row_ - 1, 20);
    auto delay = std::min<std::chrono::milliseconds>(options_.retry_base * (int64_t{1} << shift),
                                                     options_.retry_max);
    next_attempt_ = Clock::now() + delay;
  }

  // Success does not imply that a batch was accepted: it is also returned when another send is
  // running, when the back-off holds, when nothing is pending and when refused rows are given up.
  Status Flush(bool respect_backoff) {
    std::unique_lock flight(flight_mu_, std::try_to_lock);
    if (!flight.owns_lock()) {
      logger::Debug().Msg("Control payload send already under way");
      return {};
    }
    std::shared_ptr<::pontrel::ConfigurationSyncService::Stub> stub;
    CallDecorator decorate;
    {
      std::lock_guard lock(mu_);
      // Copies let the call run without mu_ while SetGRPCClient swaps the connection. A missing
      // stub skips the back-off check, so that error is reported even during a delay.
      stub = stub_;
      decorate = decorate_;
      if (stub && respect_backoff && Clock::now() < next_attempt_) {
        logger::Debug().Msg("Control payload send backing off after a failed attempt");
        return {};
      }
    }
    if (!stub) return Fail("gRPC client not set");

    // The id breaks ties between rows with equal created_at, so a retry offers the rows in the
    // same order.
    static const std::string kSelect = db::SelectSql<db::ControlPayload>(
        "\"sent\" = ?", "ORDER BY \"created_at\" ASC, \"id\" ASC LIMIT ?");
    auto rows = db::Find<db::ControlPayload>(*db_, kSelect, false,
                                             static_cast<int64_t>(std::max(config_.BatchThreshold, 1)));
    if (!rows) return Fail(Errorf("failed to fetch pending payloads: %w", rows.error()));
    if (rows->empty()) return {};

    int64_t total_size = 0;
    for (const auto& r : *rows) total_size += static_cast<int64_t>(r.payload.size());
    size_t keep = rows->size();
    // Only payload bytes count, not metadata or message overhead. With a limit of 10 and three
    // rows of 4 bytes, the running sum goes 4, 8, 12 and two rows are kept; the third stays unsent
    // for a later flush.
    if (total_size > config_.MaxBatchSizeBytes) {
      int64_t running = 0;
      keep = 0;
      for (const auto& r : *rows) {
        running += static_cast<int64_t>(r.payload.size());
        if (running > config_.MaxBatchSizeBytes) break;
        ++keep;
      }
      // A leading row beyond the limit on its own would otherwise hold up
      // every row behind it.
      if (keep == 0) keep = 1;
    }
    rows->resize(keep);

    ::pontrel::PluginControlBatch batch;
    batch.set_edge_id(edge_id_);
    batch.set_edge_namespace(edge_namespace_);
    std::vector<uint64_t> ids;
    ids.reserve(keep);
    for (const auto& r : *rows) {
      auto* p = batch.add_payloads();
      p->set_plugin_id(static_cast<uint32_t>(r.plugin_id));
      p->set_payload(std::string(r.payload.begin(), r.payload.end()));
      p->set_correlation_id(r.correlation_id);
      p->set_edge_id(edge_id_);
      p->set_edge_namespace(edge_namespace_);
      SetTimestamp(p->mutable_timestamp(), r.created_at);
      for (auto& [k, v] : DecodeMetadata(r.metadata)) (*p->mutable_metadata())[k] = v;
      ids.push_back(r.id);
    }
    uint64_t sequence;
    {
      std::lock_guard lock(mu_);
      // The number is taken once there are rows to send, so an empty flush uses none. A failed
      // attempt keeps its number and the retry gets a new one.
      sequence = sequence_++;
    }
    batch.set_sequence_number(sequence);
    SetTimestamp(batch.mutable_batch_timestamp(), platform::time::Now());
    batch.set_total_payloads(static_cast<int32_t>(keep));
    logger::Debug()
        .Uint("sequence", sequence)
        .Int("payload_count", static_cast<int64_t>(keep))
        .Int("total_size", total_size)
        .Msg("Sending plugin control batch to control server");

    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + options_.send_timeout);
    if (decorate) decorate(ctx);
    ::pontrel::PluginControlBatchResponse answer;
    ::grpc::Status st = stub->SendPluginControlBatch(&ctx, batch, &answer);
    // A failed call leaves the rows unsent and does not touch refused_in_a_row_, so an outage of
    // any length never causes rows to be dropped.
    if (!st.ok()) {
      Error err = FromStatus(st);
      {
        std::lock_guard lock(mu_);
        NoteFailureLocked(keep, err);
      }
      logger::Error().Err(err).Uint("sequence", sequence).Int("payload_count", static_cast<int64_t>(keep))
          .Msg("Failed to send plugin control batch");
      return Fail(Errorf("failed to send batch: %w", err));
    }
    // Errors on single payloads are logged and nothing more; if the batch as a whole succeeded,
    // these rows are marked sent too.
    for (const auto& e : answer.errors()) {
      logger::Warn()
          .Uint("plugin_id", e.plugin_id())
          .Str("correlation_id", e.correlation_id())
          .Str("error", e.error_message())
          .Msg("Control server reported error for payload");
    }
    if (!answer.success()) {
      Error err("control server refused batch: " + answer.message());
      bool give_up;
      {
        std::lock_guard lock(mu_);
        NoteFailureLocked(keep, err);
        // With a limit of 5, refusals one to four return an error and the fifth gives the rows up.
        // A limit of zero or less acts as 1. The counter is then cleared so that the next batch
        // gets its full number of attempts.
        give_up = ++refused_in_a_row_ >= std::max(options_.max_refused_attempts, 1);
        if (give_up) refused_in_a_row_ = 0;
      }
      if (!give_up) {
        logger::Error().Err(err).Uint("sequence", sequence)
            .Int("payload_count", static_cast<int64_t>(keep)).Msg("Failed to send plugin control batch");
        return Fail(Errorf("failed to send batch: %w", err));
      }
      logger::Error().Err(err).Uint("sequence", sequence).Int("payload_count", static_cast<int64_t>(keep))
          .Msg("Control server refused plugin control batch repeatedly, dropping its payloads");
      // These rows count in failed_ and not in sent_. The back-off noted above stays in force, so
      // the rows behind them wait for it too.
      MarkSent(ids);
      return {};
    }
    // flight_mu_ is still held here, so no other flush of this queue can select the same rows
    // before they are marked.
    MarkSent(ids);
    {
      std::lock_guard lock(mu_);
      sent_ += keep;
      failures_in_a_row_ = 0;
      refused_in_a_row_ = 0;
      next_attempt_ = Clock::time_point{};
    }
    logger::Debug()
        .Uint("sequence", sequence)
        .Uint("processed", answer.processed_count())
        .Bool("success", answer.success())
        .Int("errors", answer.errors_size())
        .Msg("Plugin control batch sent successfully");
    return {};
  }

  // Expects at least one id, which Flush ensures by returning early on an empty selection. Three
  // ids produce "IN (?, ?, ?)", with the arguments in the order flag, time, ids. A failed update
  // is only logged; the rows stay unsent and are sent again, which is why delivery is at least
  // once.
  void MarkSent(const std::vector<uint64_t>& ids) {
    std::string sql = "UPDATE \"control_payloads\" SET \"sent\" = ?, \"sent_at\" = ? WHERE \"id\" IN (";
    std::vector<platform::sql::Value> args;
    args.reserve(ids.size() + 2);
    args.emplace_back(true);
    args.emplace_back(db::StampNow());
    for (size_t i = 0; i < ids.size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      args.emplace_back(static_cast<int64_t>(ids[i]));
    }
    sql += ")";
    if (auto r = db_->Execute(sql, args); !r) {
      logger::Error().Err(r.error()).Msg("Failed to mark payloads as sent");
    }
  }

  const std::shared_ptr<platform::sql::Database> db_;
  const config::ControlPayloadConfig config_;
  const std::string edge_id_;
  const std::string edge_namespace_;
  const ControlPayloadQueueOptions options_;

  // Held for a whole send, from the selection of rows to their marking.
  std::mutex flight_mu_;

  std::mutex mu_;
  std::shared_ptr<::pontrel::ConfigurationSyncService::Stub> stub_;  // guarded by mu_
  CallDecorator decorate_;                                          // guarded by mu_
  uint64_t sequence_ = 1;                                           // guarded by mu_
  bool started_ = false;                                            // guarded by mu_
  bool closed_ = false;                                             // guarded by mu_
  uint64_t queued_ = 0, sent_ = 0, failed_ = 0;                     // guarded by mu_
  std::string last_error_;                                          // guarded by mu_
  int failures_in_a_row_ = 0;                                       // guarded by mu_
  int refused_in_a_row_ = 0;                                        // guarded by mu_
  Clock::time_point next_attempt_{};                                // guarded by mu_
  std::thread trigger_;                                             // guarded by mu_
  bool trigger_running_ = false;                                    // guarded by mu_
};

}  // namespace

ControlPayloadQueue::~ControlPayloadQueue() = default;

// Does no database work itself; Start must be called to create the table.
std::shared_ptr<ControlPayloadQueue> NewControlPayloadQueue(std::shared_ptr<platform::sql::Database> db,
                                                            config::ControlPayloadConfig config,
                                                            std::string edge_id, std::string edge_namespace,
                                                            ControlPayloadQueueOptions options) {
  return std::make_shared<Queue>(std::move(db), config, std::move(edge_id), std::move(edge_namespace),
                                 options);
}

}  // namespace pontrel::internal::grpc::edge
