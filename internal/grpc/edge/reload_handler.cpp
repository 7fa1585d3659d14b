/*
 * Carries one configuration reload from request to final report. HandleReloadRequest notes the
 * version and checksum held before the pull, asks the client for a full sync, reads back what
 * arrived and compares the two; a difference goes through SafeUpdate, then the gateway callback,
 * then a plugin reconciliation thread. SafeUpdate brackets the sync with CreateBackups before it
 * and DropBackups or Restore after it. The mutex guarding the shared state is not recursive, so a
 * callback run during a reload must not call a setter or HandleReloadRequest.
 */
#include "internal/grpc/edge/reload_handler.h"

#include <array>
#include <string_view>
#include <thread>

#include "internal/grpc/edge/edge_client.h"
#include "internal/services/edge_sync_service.h"
#include "logger/logger.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "proto/config_sync.pb.h"

namespace pontrel::internal::grpc::edge {
namespace {

using platform::text::Errorf;
using platform::text::Sprintf;

// In the order the backups are made and the tables refilled: parents
// before the link tables.
constexpr std::array<std::string_view, 8> kTables = {
    "llms", "apps", "filters", "plugins", "model_prices", "app_llms", "llm_filters", "llm_plugins"};

// The link tables are emptied first.
constexpr std::array<std::string_view, 8> kEmptyOrder = {
    "app_llms", "llm_filters", "llm_plugins", "llms", "apps", "filters", "plugins", "model_prices"};

class ClientView final : public EdgeClientInterface {
 public:
  explicit ClientView(std::shared_ptr<SimpleEdgeClient> c) : c_(std::move(c)) {}
  std::shared_ptr<const ConfigurationSnapshot> GetCurrentConfiguration() const override {
    return c_->GetCurrentConfiguration();
  }
  Status RequestFullSync() override { return c_->RequestFullSync(); }

 private:
  std::shared_ptr<SimpleEdgeClient> c_;
};

// Splits the current time into whole seconds and a nanosecond remainder. floor rounds towards the
// past, so the remainder is never negative, as a protobuf Timestamp requires: 12.25 s gives 12 and
// 250000000, and -0.25 s gives -1 and 750000000.
void SetNow(google::protobuf::Timestamp* ts) {
  const auto now = platform::time::Now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  ts->set_seconds(secs.count());
  ts->set_nanos(static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()));
}

// Same snapshot: equal checksums when both sides carry one (the control
// side stamps a new version every second), else equal versions.
bool Unchanged(const std::string& checksum_before, const std::string& version_before,
               const ConfigurationSnapshot& now) {
  // Equal checksums win over differing versions, so v1 and v2 with one checksum count as
  // unchanged. If either checksum is empty the versions decide; on an edge that held nothing, an
  // empty version against v2 counts as changed.
  if (!checksum_before.empty() && !now.checksum().empty()) return checksum_before == now.checksum();
  return version_before == now.version();
}

}  // namespace

std::shared_ptr<EdgeClientInterface> NewEdgeClientView(std::shared_ptr<SimpleEdgeClient> client) {
  return std::make_shared<ClientView>(std::move(client));
}

EdgeReloadHandler::EdgeReloadHandler(std::shared_ptr<EdgeClientInterface> client,
                                     std::shared_ptr<platform::sql::Database> db, EdgeReloadOptions options)
    : client_(std::move(client)), db_(std::move(db)), options_(std::move(options)) {}

EdgeReloadHandler::~EdgeReloadHandler() {
  // Taking the lock first waits for a reload in progress. Each thread has to be joined because
  // destroying a joinable std::thread ends the process.
  std::lock_guard lock(reload_mu_);
  for (auto& t : reconciles_) {
    if (t.joinable()) t.join();
  }
}

void EdgeReloadHandler::SetStatusSender(StatusSender sender) {
  std::lock_guard lock(reload_mu_);
  send_ = std::move(sender);
}

void EdgeReloadHandler::SetGatewayReloader(Callback reloader) {
  std::lock_guard lock(reload_mu_);
  gateway_reloader_ = std::move(reloader);
  logger::Debug().Msg("Gateway reloader callback set for edge reload handler");
}

void EdgeReloadHandler::SetPluginReconciler(Callback reconciler) {
  std::lock_guard lock(reload_mu_);
  plugin_reconciler_ = std::move(reconciler);
  logger::Debug().Msg("Plugin reconciler callback set for edge reload handler");
}

// Expects reload_mu_ to be held, since it reads send_. phase is an int because the header does not
// see the ReloadPhase enum. With no sender set the report is only logged.
void EdgeReloadHandler::Report(const std::string& operation_id, int phase, bool success,
                               const std::string& message, const std::string& before,
                               const std::string& after) {
  ConfigurationReloadResponse r;
  r.set_operation_id(operation_id);
  r.set_edge_id(options_.edge_id);
  r.set_phase(static_cast<ReloadPhase>(phase));
  r.set_success(success);
  r.set_message(message);
  r.set_config_version_before(before);
  r.set_config_version_after(after);
  SetNow(r.mutable_timestamp());
  logger::Info()
      .Str("operation_id", operation_id)
      .Str("phase", ReloadPhase_Name(r.phase()))
      .Bool("success", success)
      .Str("message", message)
      .Msg("Sending reload status update to control");
  if (send_) send_(r);
}

void EdgeReloadHandler::HandleReloadRequest(const ConfigurationReloadRequest& request) {
  std::lock_guard lock(reload_mu_);
  const std::string& op = request.operation_id();
  logger::Info()
      .Str("operation_id", op)
      .Str("target_namespace", request.target_namespace())
      .Str("initiated_by", request.initiated_by())
      .Msg("Edge received configuration reload request");
  // Has to come before the pull, which replaces the client's snapshot. When the client holds none,
  // the values of the last applied reload stay, or empty strings on a first run.
  if (auto held = client_->GetCurrentConfiguration()) {
    current_version_ = held->version();
    current_checksum_ = held->checksum();
  }
  const std::string before = current_version_;
  Report(op, PONG, true, "Reload request acknowledged", before, "");
  Report(op, PULL_STARTED, true, "Pulling new configuration from control", before, "");
  if (Status s = client_->RequestFullSync(); !s) {
    Report(op, FAILED, false, "Failed to pull configuration: " + s.error().message(), before, "");
    return;
  }
  if (options_.pull_wait.count() > 0) std::this_thread::sleep_for(options_.pull_wait);
  auto pulled = client_->GetCurrentConfiguration();
  if (!pulled) {
    Report(op, FAILED, false, "No configuration received after sync request", before, "");
    return;
  }
  const std::string after = pulled->version();
  if (Unchanged(current_checksum_, before, *pulled)) {
    Report(op, READY, true, "Configuration up to date, no changes needed", before, after);
    return;
  }
  Report(op, UPDATING, true, "Updating local SQLite database", before, after);
  if (Status s = SafeUpdate(*pulled); !s) {
    Report(op, FAILED, false, "Failed to update SQLite: " + s.error().message(), before, "");
    return;
  }
  // A gateway failure is logged and does not fail the reload: the tables already hold the new
  // snapshot, so the phases still run on to UPDATED and READY.
  if (gateway_reloader_) {
    if (Status s = gateway_reloader_(); !s) {
      logger::Error().Err(s.error()).Msg("Failed to reload gateway after config sync");
    } else {
      logger::Info().Msg("Gateway reloaded with new configuration");
    }
  }
  if (plugin_reconciler_) {
    // The thread gets its own copy of the callback, so it never reads plugin_reconciler_ outside
    // the lock. The reload does not wait for it, and READY may be sent before it finishes.
    reconciles_.emplace_back([reconcile = plugin_reconciler_] {
      if (Status s = reconcile(); !s) {
        logger::Error().Err(s.error()).Msg("Failed to reconcile plugins after config sync");
      }
    });
  }
  Report(op, UPDATED, true, "Local SQLite database updated successfully", before, after);
  // Moved only after the apply succeeded. The READY report then gives the new version on both
  // sides, v2 and v2 for a move from v1 to v2.
  current_version_ = after;
  current_checksum_ = pulled->checksum();
  Report(op, READY, true, "Edge ready with new configuration", after, after);
  logger::Info()
      .Str("operation_id", op)
      .Str("version_before", current_version_)
      .Str("version_after", after)
      .Msg("Edge configuration reload completed successfully");
}

Status EdgeReloadHandler::SafeUpdate(const ConfigurationSnapshot& snapshot) {
  logger::Info()
      .Str("version", snapshot.version())
      .Int("llm_count", snapshot.llms_size())
      .Int("app_count", snapshot.apps_size())
      .Int("filter_count", snapshot.filters_size())
      .Int("plugin_count", snapshot.plugins_size())
      .Int("model_price_count", snapshot.model_prices_size())
      .Msg("Starting safe SQLite configuration update");
  if (Status s = CreateBackups(); !s) return Fail(Errorf("failed to create backup tables: %w", s.error()));
  services::EdgeSyncService sync(db_, {.namespace_ = options_.edge_namespace, .changes = options_.changes});
  Status synced = sync.SyncConfiguration(snapshot);
  if (synced) {
    // Leftover backups do not block later updates, since CreateBackups drops an old copy before
    // making a new one, so this failure does not turn a successful apply into an error.
    if (Status s = DropBackups(); !s) {
      logger::Warn().Err(s.error()).Msg("Failed to cleanup backup tables (non-critical)");
    }
    logger::Info().Str("version", snapshot.version()).Msg("Safe SQLite configuration update completed");
    return {};
  }
  logger::Error().Err(synced.error()).Msg("Configuration sync failed, attempting rollback");
  // When the restore fails too, both messages are returned, as the first tells why a restore was
  // needed at all. A restore that works still ends in an error, so the caller reports FAILED.
  if (Status r = Restore(); !r) {
    logger::Error().Err(r.error()).Msg("CRITICAL: Rollback failed - edge may be in inconsistent state");
    return Fail(Sprintf("sync failed and rollback failed: sync_error=%v, rollback_error=%v",
                        synced.error().message(), r.error().message()));
  }
  logger::Info().Msg("Successfully rolled back to previous configuration");
  return Fail(Errorf("configuration sync failed, rolled back: %w", synced.error()));
}

// All copies in one transaction, so that they show the tables at one moment.
Status EdgeReloadHandler::CreateBackups() {
  logger::Debug().Msg("Creating backup tables for safe configuration update");
  auto tx = db_->Begin();
  if (!tx) return Fail(Errorf("failed to create backup table: %w", tx.error()));
  for (std::string_view table : kTables) {
    const std::string backup = std::string(table) + "_backup";
    // Clears a copy kept from an earlier failed update, as CREATE TABLE would fail on an existing
    // name. Table names are joined into the text because SQL parameters cannot stand for
    // identifiers.
    if (auto r = (*tx)->Exec(platform::sql::Once("DROP TABLE IF EXISTS " + backup)); !r) {
      return Fail(Errorf("failed to create backup table: %w", r.error()));
    }
    // The copy has the rows and columns but no keys, constraints or triggers, so it serves as a
    // source of rows and not as a replacement table.
    if (auto r = (*tx)->Exec(
            platform::sql::Once("CREATE TABLE " + backup + " AS SELECT * FROM " + std::string(table)));
        !r) {
      return Fail(Errorf("failed to create backup table: %w", r.error()));
    }
  }
  if (Status s = (*tx)->Commit(); !s) return Fail(Errorf("failed to create backup table: %w", s.error()));
  logger::Debug().Msg("Backup tables created successfully");
  return {};
}

// One transaction: a restore that stops half-way would leave some tables
// emptied and others refilled.
Status EdgeReloadHandler::Restore() {
  logger::Info().Msg("Restoring configuration from backup tables");
  auto tx = db_->Begin();
  if (!tx) return Fail(Errorf("failed to restore from backup: %w", tx.error()));
  // Rows are deleted and the tables kept, so their keys, indexes and triggers survive. With the
  // link tables emptied first, no link row points at a parent that is already gone.
  for (std::string_view table : kEmptyOrder) {
    if (auto r = (*tx)->Exec(platform::sql::Once("DELETE FROM " + std::string(table))); !r) {
      return Fail(Errorf("failed to restore from backup: %w", r.error()));
    }
  }
  for (std::string_view table : kTables) {
    const std::string t(table);
    // Columns are matched by position, which works because the copy was made with SELECT * from
    // the same table.
    if (auto r = (*tx)->Exec(platform::sql::Once("INSERT INTO " + t + " SELECT * FROM " + t + "_backup"));
        !r) {
      return Fail(Errorf("failed to restore from backup: %w", r.error()));
    }
  }
  if (Status s = (*tx)->Commit(); !s) return Fail(Errorf("failed to restore from backup: %w", s.error()));
  logger::Info().Msg("Configuration restored from backup successfully");
  return {};
}

Status EdgeReloadHandler::DropBackups() {
  logger::Debug().Msg("Cleaning up backup tables");
  // Each drop stands alone, outside a transaction. If the third fails, llms_backup and apps_backup
  // are gone and the other six remain until a later update.
  for (std::string_view table : kTables) {
    if (auto r = db_->Exec(platform::sql::Once("DROP TABLE IF EXISTS " + std::string(table) + "_backup"));
        !r) {
      return Fail(Errorf("failed to drop backup table: %w", r.error()));
    }
  }
  logger::Debug().Msg("Backup tables cleaned up successfully");
  return {};
}

}  // namespace pontrel::internal::grpc::edge
