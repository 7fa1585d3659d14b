#pragma once
// EdgeSyncService: writes one configuration snapshot from the control side
// into an edge's local database.
//
// One call is one transaction: it removes the configuration rows of the
// edge's namespace and of no namespace (and every OAuth client and access
// token), then writes the snapshot's rows with the control side's ids. After
// a success the configuration tables hold, for the edge's namespace and the
// global scope, exactly what the snapshot held; after a failure they hold what
// they held before. Budget usage, credentials, API tokens and analytics are
// never deleted.
//
// A snapshot row of another namespace is skipped, together with every link
// row that names it: the next apply could not remove it, and its id would
// then fail that apply for good.
//
// Calls are serialised process-wide (one apply at a time), whatever instance
// they come through. Blocks on the database; no deadline of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel {
class ConfigurationSnapshot;
}

namespace pontrel::services {
class RecordGeneration;
}

namespace pontrel::internal::services {

struct EdgeSyncOptions {
  // The edge's namespace (EDGE_NAMESPACE); empty serves global objects only.
  std::string namespace_;
  // Bumped after each successful apply, so the proxy drops its credential
  // and app views; null bumps nothing.
  std::shared_ptr<pontrel::services::RecordGeneration> changes;
  // The current time; null reads the system clock. Tests fix it to check
  // budget periods.
  std::function<platform::sql::Time()> now;
};

class EdgeSyncService {
 public:
  EdgeSyncService(std::shared_ptr<platform::sql::Database> db, EdgeSyncOptions options);

  // "failed to start transaction: %w", "failed to clear existing data: %w",
  // "failed to sync LLMs: %w", "failed to sync Apps: %w", ...,
  // "failed to commit sync transaction: %w".
  Status SyncConfiguration(const ::pontrel::ConfigurationSnapshot& snapshot);

 private:
  std::shared_ptr<platform::sql::Database> db_;
  EdgeSyncOptions options_;
};

}  // namespace pontrel::internal::services
