#pragma once
// BudgetSyncHandler: folds the spending that a control plane publishes on
// the "budget.sync" topic into an edge's own budget_usage rows, so that the
// local budget check also counts what other edges spent.
//
// Events are accepted at most once and in rising order of their sequence
// number; the last accepted number is kept in sync_states and survives
// restarts. A synchronisation never lowers a period's stored total cost and
// never touches its token and request counters; it only raises the cost to
// the control side's figure, in a write that cannot lose a charge made at the
// same moment by the budget service.
//
// Thread-safe: events are handled one at a time. Blocks on the database.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/sql/database.h"

namespace pontrel::pkg::eventbridge {
struct Event;
}

namespace pontrel::internal::services {

class BudgetSyncHandler {
 public:
  explicit BudgetSyncHandler(std::shared_ptr<platform::sql::Database> db);

  // Reads the stored sequence number; call once after construction. A
  // missing row leaves 0; a failed read is logged and leaves 0.
  void LoadSequenceNumber();

  // The subscriber of "budget.sync": only the event's payload is read.
  // Failures are logged, never returned.
  void HandleBudgetSync(const pkg::eventbridge::Event& event);
  // The same for a bare payload.
  void HandlePayload(std::string_view payload);

  uint64_t GetLastSequenceNumber() const;

 private:
  void UpdateLocalBudget(uint64_t app_id, platform::sql::Time period_start,
                         platform::sql::Time period_end, double usage_units);
  void PersistSequenceNumber(uint64_t sequence);

  std::shared_ptr<platform::sql::Database> db_;
  mutable std::mutex mu_;        // serialises event handling
  uint64_t last_sequence_ = 0;   // guarded by mu_
};

std::shared_ptr<BudgetSyncHandler> NewBudgetSyncHandler(std::shared_ptr<platform::sql::Database> db);

}  // namespace pontrel::internal::services
