#pragma once
// EdgeReloadHandler: the edge's side of a distributed reload.
//
// On a reload request it pulls a full snapshot from the control side, and
// unless that snapshot is the one it already held, applies it to the local
// database a second time under backup copies of the eight configuration
// tables (llms, apps, filters, plugins, model_prices, app_llms, llm_filters,
// llm_plugins, each copied to <table>_backup), reloads the gateway, starts a
// plugin reconciliation and reports each phase to the control side
// (PONG, PULL_STARTED, then FAILED, or READY, or UPDATING, UPDATED, READY).
//
// When the apply fails the eight tables are restored from the backups in one
// transaction, so they hold exactly the backups' rows or, if the restore
// fails, what they held before it; the backups stay for a later attempt and
// are replaced by the next update.
//
// A reload holds the handler's lock from start to end (pull, wait, database
// work and gateway reload), so reloads run strictly one after another; the
// setters take the same lock. The reports are sent while it is held. The
// plugin reconciliation runs on a thread of its own, outside the lock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel {
class ConfigurationSnapshot;
class ConfigurationReloadRequest;
class ConfigurationReloadResponse;
}  // namespace pontrel

namespace pontrel::services {
class RecordGeneration;
}

namespace pontrel::internal::grpc::edge {

class SimpleEdgeClient;

// What the handler needs of the edge client.
class EdgeClientInterface {
 public:
  virtual ~EdgeClientInterface() = default;
  // The last snapshot the client received; null before the first.
  virtual std::shared_ptr<const ConfigurationSnapshot> GetCurrentConfiguration() const = 0;
  // Pulls a full snapshot (the client caches it and hands it to its
  // snapshot callback).
  virtual Status RequestFullSync() = 0;
};

std::shared_ptr<EdgeClientInterface> NewEdgeClientView(std::shared_ptr<SimpleEdgeClient> client);

struct EdgeReloadOptions {
  // EDGE_ID: the edge_id of every report.
  std::string edge_id;
  // EDGE_NAMESPACE: the namespace the snapshot is applied for.
  std::string edge_namespace;
  // Pause between the pull and reading the pulled snapshot.
  std::chrono::milliseconds pull_wait = std::chrono::seconds(2);
  // Bumped after each successful apply, so the proxy drops its credential
  // and app views; may be null.
  std::shared_ptr<pontrel::services::RecordGeneration> changes;
};

class EdgeReloadHandler {
 public:
  using StatusSender = std::function<void(const ConfigurationReloadResponse&)>;
  using Callback = std::function<Status()>;

  EdgeReloadHandler(std::shared_ptr<EdgeClientInterface> client,
                    std::shared_ptr<platform::sql::Database> db, EdgeReloadOptions options);
  // Waits for a reconciliation thread still running.
  ~EdgeReloadHandler();
  EdgeReloadHandler(const EdgeReloadHandler&) = delete;
  EdgeReloadHandler& operator=(const EdgeReloadHandler&) = delete;

  // Runs one reload to its end; called on the edge client's receive thread.
  void HandleReloadRequest(const ConfigurationReloadRequest& request);

  void SetStatusSender(StatusSender sender);
  void SetGatewayReloader(Callback reloader);
  void SetPluginReconciler(Callback reconciler);

  // The backup-guarded apply: "failed to create backup tables: %w",
  // "configuration sync failed, rolled back: %w", "sync failed and rollback
  // failed: sync_error=%v, rollback_error=%v".
  Status SafeUpdate(const ConfigurationSnapshot& snapshot);

 private:
  void Report(const std::string& operation_id, int phase, bool success, const std::string& message,
              const std::string& before, const std::string& after);
  Status CreateBackups();
  Status Restore();
  Status DropBackups();

  std::shared_ptr<EdgeClientInterface> client_;
  std::shared_ptr<platform::sql::Database> db_;
  EdgeReloadOptions options_;

  std::mutex reload_mu_;                  // held for a whole reload
  std::string current_version_;           // guarded by reload_mu_
  std::string current_checksum_;          // guarded by reload_mu_
  StatusSender send_;                     // guarded by reload_mu_
  Callback gateway_reloader_;             // guarded by reload_mu_
  Callback plugin_reconciler_;            // guarded by reload_mu_
  std::vector<std::thread> reconciles_;   // guarded by reload_mu_
};

}  // namespace pontrel::internal::grpc::edge
